#include "shell/embedded.hpp"

#include <brotli/decode.h>

namespace vorn::shell {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::optional<std::string> decompress(const EmbeddedFile& f) {
    std::string out(f.original_size, '\0');
    std::size_t out_size = out.size();
    if (BrotliDecoderDecompress(f.size, f.data, &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != f.original_size)
        return std::nullopt;
    return out;
}

std::string_view raw_icon(std::string_view name) {
    auto set = shell_files();
    for (std::size_t i = 0; i < set.count; ++i)
        if (name == set.files[i].path)
            return {reinterpret_cast<const char*>(set.files[i].data), set.files[i].size};
    return {};
}

}  // namespace

std::string mime_type_for(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},          {".png", "image/png"},      {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},      {".json", "application/json"}, {".woff2", "font/woff2"},
        {".woff", "font/woff"},        {".ttf", "font/ttf"},       {".otf", "font/otf"},
        {".txt", "text/plain"},        {".jpg", "image/jpeg"},     {".webp", "image/webp"},
    };
    for (auto& [ext, type] : types)
        if (ends_with(path, ext)) return std::string(type);
    return "application/octet-stream";
}

std::optional<Asset> find_asset(const EmbeddedSet& set, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    for (std::size_t i = 0; i < set.count; ++i) {
        const auto& f = set.files[i];
        if (path != f.path) continue;
        Asset a;
        a.mime_type = mime_type_for(path);
        if (set.compressed) {
            auto d = decompress(f);
            if (!d) return std::nullopt;
            a.bytes = std::move(*d);
        } else {
            a.bytes.assign(reinterpret_cast<const char*>(f.data), f.size);
        }
        return a;
    }
    return std::nullopt;
}

std::string_view app_icon_png() { return raw_icon("app-icon.png"); }
std::string_view tray_icon_png() { return raw_icon("tray-icon.png"); }
std::string_view page_api_script() { return raw_icon("page_api.js"); }

}  // namespace vorn::shell
