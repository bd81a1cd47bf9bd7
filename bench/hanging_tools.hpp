#pragma once
// Stand-in screen tools for the benches that keep desktop tools hanging.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace vorn::bench {

// Writes the capture tools into `bin`: the screen tool records its pid in `started` and hangs,
// idle, until the round ends it; the other two fail at once.
inline void write_hanging_screen_tools(const std::filesystem::path& bin, const std::filesystem::path& started) {
    {
        std::ofstream t(bin / "gnome-screenshot");
        t << "#!/bin/sh\necho $$ >> '" << started.string() << "'\nexec sleep 600\n";
    }
    ::chmod((bin / "gnome-screenshot").c_str(), 0755);
    for (const char* other : {"scrot", "import"}) {
        std::ofstream(bin / other) << "#!/bin/sh\nexit 1\n";
        ::chmod((bin / other).c_str(), 0755);
    }
}

}  // namespace vorn::bench
