#include "commands/path_norm.hpp"

#include <algorithm>

namespace vorn::commands {

std::string normalize_path(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

namespace {
bool looks_like_drive_path(const std::string& s) {
    if (s.size() < 3) return false;
    const unsigned char c = static_cast<unsigned char>(s[0]);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return letter && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}
}  // namespace

void normalize_paths_in_json(nlohmann::json& value) {
    if (value.is_string()) {
        auto& s = value.get_ref<std::string&>();
        if (looks_like_drive_path(s)) std::replace(s.begin(), s.end(), '\\', '/');
    } else if (value.is_array() || value.is_object()) {
        for (auto& v : value) normalize_paths_in_json(v);
    }
}

}  // namespace vorn::commands
