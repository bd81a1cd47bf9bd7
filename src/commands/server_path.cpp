#include "commands/server_path.hpp"

#include <algorithm>

namespace vorn::commands {

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        auto c = path.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(c);
        i = j + 1;
    }
    return out;
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool has_dotdot_component(std::string_view path) {
    auto cs = path_components(path);
    return std::find(cs.begin(), cs.end(), std::string_view("..")) != cs.end();
}

std::optional<std::string> final_component(std::string_view path) {
    auto cs = path_components(path);
    if (cs.empty() || cs.back() == "..") return std::nullopt;
    return std::string(cs.back());
}

}  // namespace vorn::commands
