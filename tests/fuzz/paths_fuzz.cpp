// Path normalisation and the checks of server-given paths, on any text and any JSON value.
#include "commands/path_norm.hpp"
#include "commands/server_path.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorn::commands;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto once = normalize_path(text);
    if (normalize_path(once) != once) std::abort();

    auto parts = path_components(text);
    for (auto p : parts) {
        if (p.empty() || p.data() < text.data() || p.data() + p.size() > text.data() + text.size()) std::abort();
    }
    (void)is_absolute_path(text);
    (void)has_dotdot_component(text);
    if (auto last = final_component(text); last && last->empty()) std::abort();

    auto v = nlohmann::json::parse(text, nullptr, false);
    if (!v.is_discarded()) normalize_paths_in_json(v);
    return 0;
}
