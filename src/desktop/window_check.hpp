// Asking the X server whether a window id names a window, before any tool is pointed at it: a tool
// given an id that is no window may fall back to letting the user pick one (ImageMagick's import
// then grabs the whole server). libX11 is loaded at run time; the query runs on a thread of its
// own, so a server that does not answer holds no pool thread and the request stops waiting at
// the desktop tool limit.
#pragma once

#include "core/runtime.hpp"

#include <cstdint>
#include <string>

namespace vorn::desktop {

struct WindowCheck {
    bool usable = false;  // the id names a window, or no X display could be opened to ask
    std::string why;      // why not, when not usable
};

core::Task<WindowCheck> check_window(std::int64_t hwnd);

}  // namespace vorn::desktop
