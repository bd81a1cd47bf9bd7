// The program's life on the main thread: start-up record and switches, panic hook, desktop
// integration, the shell and its set-up, the event loop, and the shutdown record.
#pragma once

#include "shell/embedded.hpp"

namespace vorn::shell {

// The page the executable embeds (generated at build time).
EmbeddedSet page_assets();

// Returns only after the event loop has ended and the shutdown record is written; the switches
// end the process from inside it.
void run(int argc, char** argv, EmbeddedSet page);

}  // namespace vorn::shell
