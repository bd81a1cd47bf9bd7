// A real X desktop for the window tests: the display named by VORN_TEST_DISPLAY, else DISPLAY,
// else a private Xvfb on a display number the server picks itself (-displayfd); openbox started
// when no window manager runs there yet, and one xlogo window of a title of its own. Tests skip
// only when one of the X programs is not installed. The waits are for events, with ceilings far
// above what a loaded machine needs.
#pragma once

#include "core/process.hpp"
#include "core/timings.hpp"
#include "desktop/tool_run.hpp"
#include "desktop/windows.hpp"
#include "support/async_test.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
        const char* given = std::getenv("VORN_TEST_DISPLAY");
        if (!given || !*given) given = std::getenv("DISPLAY");
        if (given && *given) {
            display_ = given;
            ::setenv("DISPLAY", display_.c_str(), 1);
            if (!answers()) return "no X server answers on " + display_;
        } else if (auto problem = start_own_xvfb(); !problem.empty()) {
            return problem;
        }
        if (!desktop::run_tool_sync({"wmctrl", "-m"}, 5s).succeeded()) {
            // openbox answers `wmctrl -m`, and even `wmctrl -l`, before it manages new windows: a
            // window mapped in between is never managed. It runs its --startup command once it
            // does, which here leaves a mark in a folder of the test's own.
            // An openbox of the previous test may still hold the display's window-manager selection
            // while it shuts down: `--replace` takes it over, and one that gave up anyway is
            // started again until the ceiling.
            char dir[] = "/tmp/vorn-x11-XXXXXX";
            if (!::mkdtemp(dir)) return "no folder for the window manager's mark";
            marks_ = dir;
            const auto end = std::chrono::steady_clock::now() + 60s;
            bool managed = false;
            for (int attempt = 0; !managed && std::chrono::steady_clock::now() < end; ++attempt) {
                const std::string mark = marks_ + "/running-" + std::to_string(attempt);
                auto wm = start_child({"openbox", "--replace", "--startup", "touch " + mark});
                if (!wm) return "openbox did not start";
                wm_ = std::move(*wm);
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                bool gone = false;
                auto settled = [&] {
                    if (!gone && wm_->try_wait()) gone = true;
                    struct stat st {};
                    return gone || ::stat(mark.c_str(), &st) == 0;
                };
                managed = wait_for(settled, left) && !gone;
                if (gone) wm_.reset();
            }
            if (!managed) return "openbox did not take over the display";
        }
        if (!wait_for([&] { return desktop::run_tool_sync({"wmctrl", "-l"}, 5s).succeeded(); }, 60s))
            return "the window manager never published its client list";
        title_ = "vorn-xlogo-" + std::to_string(::getpid());
        auto logo = start_child({"xlogo", "-geometry", "200x150+30+40", "-title", title_});
        if (!logo) return "xlogo did not start";
        logo_ = std::move(*logo);
        if (!wait_for([&] { return window().has_value(); }, 60s)) {
            auto listing = desktop::run_tool_sync({"wmctrl", "-l", "-G", "-p"}, 5s);
            std::string why = "the xlogo window never appeared; wmctrl listed: " + listing.out + listing.err;
            if (wm_ && wm_->try_wait()) why += " (the openbox started here has ended)";
            if (logo_->try_wait()) why += " (xlogo has ended)";
            return why;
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
        if (!marks_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(marks_, ec);
            marks_.clear();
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

    // Xvfb writes the display number it took to the -displayfd descriptor once it accepts clients.
    std::string start_own_xvfb() {
        core::SpawnOptions o;
        o.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"};
        o.stdout_mode = core::Stdio::pipe;
        auto x = core::spawn_process(o);
        if (!x) return "Xvfb did not start: " + x.error();
        xvfb_ = std::move(*x);
        const int fd = xvfb_->take_stdout();
        std::string number;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[32];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
        if (number.empty()) return "Xvfb gave no display number";
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        if (!answers()) return "Xvfb did not answer on " + display_;
        return {};
    }

    static std::optional<core::ChildProcess> start_child(std::vector<std::string> argv) {
        core::SpawnOptions o;
        o.argv = std::move(argv);
        o.stderr_mode = core::Stdio::inherit;
        auto c = core::spawn_process(o);
        if (!c) return std::nullopt;
        return std::move(*c);
    }

    std::string display_, title_, marks_;
    std::optional<core::ChildProcess> xvfb_, wm_, logo_;
};

}  // namespace vorn::test
