// Writes into the receive folder that cannot leave it: the subfolder is resolved beneath the
// receive folder one component at a time, and every file lands through a fresh temporary file
// renamed onto its name.
#pragma once

#include "core/result.hpp"
#include "core/unique_fd.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn::commands {

// Creates `base` with its missing parents, then walks `destination` ("/"-separated, no ".."
// components) beneath it, creating missing folders. A link that leads outside `base` is refused.
// The error is the system's text.
core::Result<core::UniqueFd> open_receive_folder(const std::string& base, std::string_view destination);

// Replaces `name` inside the folder with `bytes`: an existing symlink of that name is replaced,
// never followed, an existing file the user may not write is refused and a replaced one keeps its
// permissions, and a failed write leaves what was there untouched.
core::Status write_file_replacing(int dir_fd, const std::string& name, std::span<const std::uint8_t> bytes);

}  // namespace vorn::commands
