// Which bridge scripts the agent runs. A script runs with all of the user's rights, so it must be
// one that nobody but the user and root can change (the rule OpenSSH applies to its key files):
// the script and every folder above it, up to the trusted root, belong to the user or to root and
// are writable by neither group nor others. The trusted root is the first folder on the way up
// that is the home folder or holds the running executable (whoever can replace that folder could
// replace the agent itself), else /.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorn::bridges {

// Why the script at `canonical` (a resolved path) must not run, or nothing when it may. `home`
// and `exe_dir` are resolved paths too; an empty one is no trusted root.
std::optional<std::string> script_refusal(const std::filesystem::path& canonical, const std::filesystem::path& home,
                                          const std::filesystem::path& exe_dir);

// The candidate's resolved path when it may run, against the user's home folder and the running
// executable's folder; otherwise logs the warning "{prefix} Skipping {candidate}: {reason}" and
// gives nothing, so the search goes on with the next candidate. The resolved path is what runs,
// so no link can be turned elsewhere between the check and the start.
std::optional<std::filesystem::path> trusted_script(const std::string& prefix, const std::filesystem::path& candidate);

}  // namespace vorn::bridges
