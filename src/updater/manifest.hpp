// The vendor's update manifest (version.json): its records, the strict reader and the writer that
// keeps the declared key order.
#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::updater {

struct PlatformInfo {
    std::string installer_url;
    std::optional<std::string> installer_filename;
    std::string installer_sha256;
    std::optional<std::uint64_t> installer_size;
    std::optional<std::string> arch;
    bool operator==(const PlatformInfo&) const = default;
};

struct VersionManifest {
    std::uint32_t manifest_version = 0;
    std::string version;
    std::optional<std::string> released_at;
    std::optional<PlatformInfo> windows;
    std::optional<PlatformInfo> macos;
    std::optional<PlatformInfo> linux_;  // the manifest's "linux" section
    std::optional<std::string> changelog_url;
    std::optional<std::string> minimum_required;
    bool operator==(const VersionManifest&) const = default;
};

// Required keys must be there with exactly their type, no key may appear twice in a record,
// unknown keys are skipped. Errors carry the JSON reader's position.
core::Result<VersionManifest> parse_manifest(std::string_view text);

// Keys in declaration order, absent values as null.
nlohmann::ordered_json to_json(const PlatformInfo& p);
nlohmann::ordered_json to_json(const VersionManifest& m);

}  // namespace vorn::updater
