// Whole-file reads of the small files the desktop room looks at (captures, profile files).
#pragma once

#include "core/result.hpp"

#include <string>

namespace vorn::desktop {

// The file's bytes, or the system's error text.
core::Result<std::string> read_file_bytes(const std::string& path);

}  // namespace vorn::desktop
