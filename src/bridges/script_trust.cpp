#include "bridges/script_trust.hpp"

#include "bridges/python_bridge.hpp"
#include "core/errno_text.hpp"
#include "core/log.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vorn::bridges {

namespace fs = std::filesystem;
using namespace vorn::core;

namespace {

// `folder` is `inner` or one of its ancestors.
bool holds(const fs::path& folder, const fs::path& inner) {
    if (inner.empty()) return false;
    auto [f, i] = std::mismatch(folder.begin(), folder.end(), inner.begin(), inner.end());
    return f == folder.end();
}

std::optional<std::string> unsafe(const fs::path& p, const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != ::getuid())
        return fmt::format("{} belongs to another user (uid {})", p.string(), st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return fmt::format("{} is writable by group or others", p.string());
    return std::nullopt;
}

fs::path resolved(const fs::path& p) {
    if (p.empty()) return {};
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? fs::path() : c;
}

}  // namespace

std::optional<std::string> script_refusal(const fs::path& canonical, const fs::path& home, const fs::path& exe_dir) {
    struct stat st{};
    if (::stat(canonical.c_str(), &st) != 0)
        return fmt::format("{} cannot be examined: {}", canonical.string(), errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fmt::format("{} is not a regular file", canonical.string());
    if (auto why = unsafe(canonical, st)) return why;
    fs::path folder = canonical.parent_path();
    for (;;) {
        if (::stat(folder.c_str(), &st) != 0)
            return fmt::format("{} cannot be examined: {}", folder.string(), errno_text(errno));
        if (auto why = unsafe(folder, st)) return why;
        if ((!home.empty() && folder == home) || holds(folder, exe_dir)) return std::nullopt;
        if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
        folder = folder.parent_path();
    }
}

std::optional<fs::path> trusted_script(const std::string& prefix, const fs::path& candidate) {
    std::error_code ec;
    fs::path canonical = fs::canonical(candidate, ec);
    std::optional<std::string> why;
    if (ec) {
        why = fmt::format("{} cannot be resolved: {}", candidate.string(), ec.message());
    } else {
        auto exe = executable_path();
        why = script_refusal(canonical, resolved(home_folder_text()),
                             exe && exe->has_parent_path() ? resolved(exe->parent_path()) : fs::path());
    }
    if (why) {
        spdlog::warn("{} Skipping {}: {}", prefix, candidate.string(), *why);
        return std::nullopt;
    }
    return canonical;
}

}  // namespace vorn::bridges
