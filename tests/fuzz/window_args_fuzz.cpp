// The readers of the page's command arguments on any JSON value: a value or the page's error text,
// never a crash; a text read comes back as the member's own text.
#include "core/window_command.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>

namespace {

template <class R>
void check(const R& r) {
    if (!r && r.error().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorn::core;
    auto v = nlohmann::json::parse(data, data + size, nullptr, false);
    if (v.is_discarded()) return 0;
    std::vector<std::string> keys{"id", "serverId", "enabled", "duration_secs", "config", ""};
    if (v.is_object())
        for (auto it = v.begin(); it != v.end() && keys.size() < 16; ++it) keys.push_back(it.key());
    for (const auto& k : keys) {
        auto t = arg_text(v, k, "fuzz");
        check(t);
        if (t && v[k] != nlohmann::json(*t)) std::abort();
        check(arg_bool(v, k, "fuzz"));
        check(arg_uint(v, k, "fuzz"));
        check(arg_value(v, k, "fuzz"));
    }
    (void)answer_text(v);
    (void)answer_text(ordered_result(v.dump()));
    return 0;
}
