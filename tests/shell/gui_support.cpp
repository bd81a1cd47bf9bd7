// The X side of the GUI test peers (kept apart: Xlib's macros clash with everything else).
#include "gui_support.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vorn::test {

#define D static_cast<Display*>(d_)

// A window can go away between listing and reading it; Xlib's default handler would end the test
// program for that.
XClient::XClient() : d_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}
XClient::~XClient() {
    if (d_) XCloseDisplay(D);
}

std::vector<XClient::Window> XClient::windows(const std::string& title, pid_t pid) {
    std::vector<Window> out;
    walk(DefaultRootWindow(D), title, pid, out);
    return out;
}

bool XClient::viewable(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(D, w, &a)) return false;
    return a.map_state == IsViewable;
}

bool XClient::any_viewable(const std::string& title, pid_t pid) {
    for (auto w : windows(title, pid))
        if (viewable(w)) return true;
    return false;
}

void XClient::request_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(D, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(D, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(D, w, False, NoEventMask, &e);
    XFlush(D);
}

void XClient::raise(Window w) {
    XRaiseWindow(D, w);
    XSync(D, False);
}

XClient::Image XClient::capture(Window w) {
    Image out;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(D, w, &a) || a.map_state != IsViewable) return out;
    XImage* img = XGetImage(D, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!img) return out;
    out.width = a.width;
    out.height = a.height;
    out.rgb.resize(static_cast<std::size_t>(a.width) * a.height);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            out.rgb[static_cast<std::size_t>(y) * a.width + x] = static_cast<std::uint32_t>(p & 0xFFFFFF);
        }
    XDestroyImage(img);
    return out;
}

void XClient::walk(Window w, const std::string& title, pid_t pid, std::vector<Window>& out) {
    char* name = nullptr;
    if (XFetchName(D, w, &name) && name) {
        if (title == name && pid_of(w) == pid) out.push_back(w);
        XFree(name);
    }
    ::Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(D, w, &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n; ++i) walk(kids[i], title, pid, out);
        if (kids) XFree(kids);
    }
}

pid_t XClient::pid_of(Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    pid_t pid = -1;
    if (XGetWindowProperty(D, w, XInternAtom(D, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                           &after, &data) == Success &&
        data && n == 1)
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
}

}  // namespace vorn::test
