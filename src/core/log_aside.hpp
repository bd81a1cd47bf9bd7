// Log excerpts of values that may be large, made where they do not hold up the runtime thread.
#pragma once

#include "core/log.hpp"
#include "core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace vorn::core {

// `json_log_excerpt(value)`: an excerpt still writes the whole value out to count its bytes, so a
// large value is written on the blocking pool while the caller waits.
inline Task<std::string> json_log_excerpt_aside(const nlohmann::json& value) {
    if (!json_is_large(value)) co_return json_log_excerpt(value);
    co_return co_await run_blocking([&value] { return json_log_excerpt(value); });
}

}  // namespace vorn::core
