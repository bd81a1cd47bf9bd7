#include "desktop/window_check.hpp"

#include "core/oneshot.hpp"
#include "core/timings.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <dlfcn.h>

#include <memory>

// Last: its macros (Status, Bool, None) would change every name after it.
#include <X11/Xlib.h>

namespace vorn::desktop {

namespace {

using ErrorHandler = int (*)(Display*, XErrorEvent*);

struct Xlib {
    void* lib = nullptr;
    std::string problem;
    Display* (*open_display)(const char*) = nullptr;
    int (*close_display)(Display*) = nullptr;
    ErrorHandler (*set_error_handler)(ErrorHandler) = nullptr;
    Status (*get_window_attributes)(Display*, Window, XWindowAttributes*) = nullptr;
    int (*sync)(Display*, Bool) = nullptr;
    int (*get_error_text)(Display*, int, char*, int) = nullptr;

    Xlib() {
        lib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* e = ::dlerror();
            problem = e ? e : "libX11.so.6 could not be loaded";
            return;
        }
        open_display = reinterpret_cast<decltype(open_display)>(::dlsym(lib, "XOpenDisplay"));
        close_display = reinterpret_cast<decltype(close_display)>(::dlsym(lib, "XCloseDisplay"));
        set_error_handler = reinterpret_cast<decltype(set_error_handler)>(::dlsym(lib, "XSetErrorHandler"));
        get_window_attributes =
            reinterpret_cast<decltype(get_window_attributes)>(::dlsym(lib, "XGetWindowAttributes"));
        sync = reinterpret_cast<decltype(sync)>(::dlsym(lib, "XSync"));
        get_error_text = reinterpret_cast<decltype(get_error_text)>(::dlsym(lib, "XGetErrorText"));
        if (!open_display || !close_display || !set_error_handler || !get_window_attributes || !sync ||
            !get_error_text)
            problem = "libX11.so.6 lacks its functions";
    }
};

const Xlib& xlib() {
    static const Xlib x;
    return x;
}

// Every query runs on this one thread, so the error handler's state below is only ever touched
// from it. Errors of displays the process opened elsewhere (the window toolkit's) are handed on
// to the handler that was in place before.
boost::asio::thread_pool& check_thread() {
    static boost::asio::thread_pool pool(1);
    return pool;
}

Display* checking = nullptr;
int error_code = 0;
ErrorHandler previous_handler = nullptr;

int on_error(Display* d, XErrorEvent* e) {
    if (d == checking) {
        if (error_code == 0) error_code = e->error_code;
        return 0;
    }
    return previous_handler ? previous_handler(d, e) : 0;
}

WindowCheck query(std::int64_t hwnd) {
    const Xlib& x = xlib();
    if (!x.problem.empty()) return {false, x.problem};
    Display* d = x.open_display(nullptr);
    // Without a display no tool can reach one either, so none of them can grab it.
    if (!d) return {true, ""};
    checking = d;
    error_code = 0;
    previous_handler = x.set_error_handler(on_error);
    XWindowAttributes attrs{};
    const Status got = x.get_window_attributes(d, static_cast<Window>(hwnd), &attrs);
    x.sync(d, False);
    x.set_error_handler(previous_handler);
    WindowCheck out{got != 0 && error_code == 0, ""};
    if (!out.usable) {
        char text[256] = "";
        if (error_code != 0) x.get_error_text(d, error_code, text, sizeof text);
        out.why = text[0] ? text : "no such window";
    }
    checking = nullptr;
    x.close_display(d);
    return out;
}

}  // namespace

core::Task<WindowCheck> check_window(std::int64_t hwnd) {
    // X resource ids have 29 bits; 0 is None, and a negative id is never one.
    if (hwnd <= 0 || hwnd > 0x1fffffff) co_return WindowCheck{false, "BadWindow (invalid Window parameter)"};
    auto [tx, rx] = core::make_oneshot<WindowCheck>();
    auto sender = std::make_shared<core::OneshotSender<WindowCheck>>(std::move(tx));
    boost::asio::post(check_thread(), [sender, hwnd] { sender->send(query(hwnd)); });
    auto waited = co_await core::with_timeout(core::timings().desktop_tool_limit, rx.wait());
    if (waited) {
        if (auto answer = rx.try_recv()) co_return std::move(*answer);
    }
    co_return WindowCheck{false, "the X server did not answer"};
}

}  // namespace vorn::desktop
