// The "bridge-status" window event shared by the three bridges.
#pragma once

#include "core/app_handle.hpp"

#include <string>

namespace vorn::bridges {

// {"name","port","status"}; a window that does not take it is ignored.
void raise_bridge_status(core::AppHandle& app, const std::string& name, const std::string& status,
                         const std::string& port);

}  // namespace vorn::bridges
