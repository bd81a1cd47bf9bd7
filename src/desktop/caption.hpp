// The caption request: a short text a server asks to show on screen, hide, or clear. No overlay
// window exists on this desktop, so a show always ends unseen; the request is still read whole.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/ws_message.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::desktop {

struct CaptionArgs {
    std::optional<std::string> text;
    std::optional<std::string> action;
    std::optional<std::string> id;
    std::optional<std::string> position;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<std::string> size;
    std::optional<std::int32_t> font_size;
    std::optional<std::uint64_t> duration;
};

// An object (unknown keys ignored, null as absent) or an array of exactly nine values.
core::Result<CaptionArgs> read_caption_args(const nlohmann::json& args);

// "Some(12.0)" / "Some(1.5)" / "None": how the caption log line writes an optional number.
std::string optional_float_text(const std::optional<double>& v);

// Answers the request with one command_result.
core::Task<void> handle_caption(std::string request_id, nlohmann::json args, core::WsContext ctx);

}  // namespace vorn::desktop
