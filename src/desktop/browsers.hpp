// The desktop's web browsers: the default one (xdg-settings), where each is installed (which),
// and the profiles of the Chromium family ("Local State") and of Firefox ("profiles.ini").
// The tools are awaited on the runtime; the small profile files are read directly.
#pragma once

#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::desktop {

struct ProfileDescriptor {
    std::string id;
    std::string name;
    std::optional<std::string> gaia;
    bool is_default = false;
};

struct BrowserDescriptor {
    std::string name;  // "chrome", "edge", "brave" or "firefox"
    std::string display_name;
    std::string exe_path;
    std::optional<std::string> version;  // never known here
    std::vector<ProfileDescriptor> profiles;
};

// {gaia?, id, isDefault (only when true), name}
nlohmann::json to_json(const ProfileDescriptor& p);
// {displayName, exePath, name, profiles, version}
nlohmann::json to_json(const BrowserDescriptor& b);

// The browser key of an `xdg-settings get default-web-browser` answer; "unknown" when none fits.
std::string browser_of_desktop_file(std::string_view answer);
// The key of the default browser, or "unknown".
core::Task<std::string> detect_default_browser();

// The executable of a browser key; nothing for an unknown key (without running anything) or a
// browser that is not installed.
core::Task<std::optional<std::string>> find_browser_exe(std::string browser);

core::Task<std::optional<BrowserDescriptor>> describe_chromium_browser(std::string browser, std::string display_name);
core::Task<std::optional<BrowserDescriptor>> describe_firefox();

// The profiles of a Chromium "Local State" file, sorted; empty on any failure.
std::vector<ProfileDescriptor> read_chromium_profiles(const std::string& path);
// The profiles of a Firefox "profiles.ini" text, sorted.
std::vector<ProfileDescriptor> parse_firefox_profiles(std::string_view text);

// Default profiles first, then by name byte by byte; equal ones keep their order.
void sort_profiles(std::vector<ProfileDescriptor>& profiles);

}  // namespace vorn::desktop
