// The path this program was started from, taken once while the file is still the one running.
#pragma once

#include <filesystem>
#include <optional>

namespace vorn::core {

// The running executable's path as the system reported it at the first call (call it early, at
// start-up). A later replacement of the file (a package upgrade, a rebuild, an installed update)
// turns the system's link text into "<path> (deleted)"; the path taken at start stays the one the
// program was started from. Nothing when the system cannot tell.
std::optional<std::filesystem::path> program_path();

// The same rule applied to one reading of /proc/self/exe: a " (deleted)" ending the kernel added is
// dropped, a file that is really named so keeps it.
std::filesystem::path program_path_from_link(std::filesystem::path link_text);

}  // namespace vorn::core
