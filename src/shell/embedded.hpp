// Files compiled into the executable: the control page's assets (brotli-compressed) and the icons.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::shell {

struct EmbeddedFile {
    const char* path;  // relative to the embedded folder, '/'-separated
    const unsigned char* data;
    std::size_t size;           // stored bytes
    std::size_t original_size;  // bytes once decompressed
};

struct EmbeddedSet {
    const EmbeddedFile* files;
    std::size_t count;
    bool compressed;
};

struct Asset {
    std::string bytes;
    std::string mime_type;
};

// The file at `path` (a leading '/' is ignored; "" and "/" mean index.html), decompressed.
std::optional<Asset> find_asset(const EmbeddedSet& set, std::string_view path);

std::string mime_type_for(std::string_view path);

// The shell's own files, stored raw: the two icons and the page API script.
EmbeddedSet shell_files();
std::string_view app_icon_png();
std::string_view tray_icon_png();
std::string_view page_api_script();

}  // namespace vorn::shell
