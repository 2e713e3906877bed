#include "x11_screen.hpp"

#include <X11/Xlib.h>

namespace servertest {

namespace {

Window find_window(Display* d, Window w, const std::string& name) {
    char* wm_name = nullptr;
    if (XFetchName(d, w, &wm_name) && wm_name) {
        bool hit = name == wm_name;
        XFree(wm_name);
        if (hit) return w;
    }
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i) found = find_window(d, kids[i], name);
        if (kids) XFree(kids);
    }
    return found;
}

}  // namespace

Screen::Screen() : d_(XOpenDisplay(nullptr)) {}

Screen::~Screen() {
    if (d_) XCloseDisplay(d_);
}

unsigned long Screen::find(const std::string& name) { return find_window(d_, DefaultRootWindow(d_), name); }

void Screen::close(unsigned long w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
}

}  // namespace servertest
