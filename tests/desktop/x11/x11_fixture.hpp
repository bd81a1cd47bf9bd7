// A real X desktop for the window tests: the display named by VORN_TEST_DISPLAY (":113" unless
// set), with Xvfb and openbox started when they are not running yet, and one xlogo window of a
// title of its own. Tests skip only when one of the X programs is not installed.
#pragma once

#include "core/process.hpp"
#include "core/timings.hpp"
#include "desktop/tool_run.hpp"
#include "desktop/windows.hpp"
#include "support/async_test.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <signal.h>
#include <optional>
#include <string>
#include <thread>

namespace vorn::test {

using namespace std::chrono_literals;

class X11Desktop {
public:
    // Empty when everything runs, else why the tests cannot.
    std::string start() {
        for (const char* p : {"Xvfb", "xwininfo", "openbox", "xlogo", "wmctrl", "xdotool", "import"})
            if (!installed(p)) return std::string(p) + " is not installed";
        display_ = std::getenv("VORN_TEST_DISPLAY") ? std::getenv("VORN_TEST_DISPLAY") : ":113";
        ::setenv("DISPLAY", display_.c_str(), 1);
        if (!answers()) {
            auto x = start_child({"Xvfb", display_, "-screen", "0", "800x600x24", "-nolisten", "tcp"});
            if (!x) return "Xvfb did not start";
            xvfb_ = std::move(*x);
            if (!wait_for([&] { return answers(); }, 10s)) return "Xvfb did not answer on " + display_;
        }
        if (!desktop::run_tool_sync({"wmctrl", "-m"}, 5s).succeeded()) {
            auto wm = start_child({"openbox"});
            if (!wm) return "openbox did not start";
            wm_ = std::move(*wm);
            if (!wait_for([&] { return desktop::run_tool_sync({"wmctrl", "-m"}, 5s).succeeded(); }, 10s))
                return "openbox did not take over the display";
        }
        // openbox answers `wmctrl -m` before it keeps a client list; a window mapped in between
        // is never listed.
        if (!wait_for([&] { return desktop::run_tool_sync({"wmctrl", "-l"}, 5s).succeeded(); }, 10s))
            return "the window manager never published its client list";
        title_ = "vorn-xlogo-" + std::to_string(::getpid());
        auto logo = start_child({"xlogo", "-geometry", "200x150+30+40", "-title", title_});
        if (!logo) return "xlogo did not start";
        logo_ = std::move(*logo);
        if (!wait_for([&] { return window().has_value(); }, 10s)) {
            auto listing = desktop::run_tool_sync({"wmctrl", "-l", "-G", "-p"}, 5s);
            return "the xlogo window never appeared; wmctrl listed: " + listing.out + listing.err;
        }
        return {};
    }

    // Ends what start() started and waits for it, so the next test process never finds a
    // server that is still shutting down.
    void stop() {
        for (auto* c : {&logo_, &wm_, &xvfb_}) {
            if (!*c) continue;
            ::kill(c->value().pid(), SIGTERM);
            if (!wait_for([&] { return (*c)->try_wait().has_value(); }, 5s)) {
                (*c)->kill();
                wait_for([&] { return (*c)->try_wait().has_value(); }, 5s);
            }
            c->reset();
        }
    }

    // The xlogo window as wmctrl lists it.
    std::optional<desktop::WindowInfo> window() const {
        for (auto& w : run_async(desktop::list_windows()))
            if (w.title == title_) return w;
        return std::nullopt;
    }

    const std::string& title() const { return title_; }

    static bool installed(const std::string& program) {
        for (const char* d : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
            struct stat st {};
            if (::stat((std::string(d) + program).c_str(), &st) == 0) return true;
        }
        return false;
    }

    static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return pred();
    }

private:
    bool answers() const { return desktop::run_tool_sync({"xwininfo", "-root"}, 5s).succeeded(); }

    static std::optional<core::ChildProcess> start_child(std::vector<std::string> argv) {
        core::SpawnOptions o;
        o.argv = std::move(argv);
        o.stderr_mode = core::Stdio::inherit;
        auto c = core::spawn_process(o);
        if (!c) return std::nullopt;
        return std::move(*c);
    }

    std::string display_, title_;
    std::optional<core::ChildProcess> xvfb_, wm_, logo_;
};

}  // namespace vorn::test
