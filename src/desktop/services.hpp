// How the desktop room joins the command dispatcher.
#pragma once

#include "commands/services.hpp"

namespace vorn::desktop {

// Fills the desktop dispatcher and the caption request into their slots.
void add_services(commands::Services& services);

}  // namespace vorn::desktop
