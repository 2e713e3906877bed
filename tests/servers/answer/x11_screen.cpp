/*
 * Wraps an Xlib display connection for tests that find, close and inspect top-level windows. A
 * search walks the window tree from the root and matches names. A close request is sent as a
 * WM_DELETE_WINDOW client message, and the icon and window-manager checks read window properties.
 * While searching or reading an icon, an IgnoreErrors guard installs a handler that drops X
 * errors, then syncs before restoring the old one. A window vanishing mid-call therefore gives 0
 * or {0, 0}.
 */
#include "x11_screen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace servertest {

namespace {

// Returns 0 and does nothing, so errors raised while a guard is alive are dropped.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// A window can go while a test looks at it (a splash closing): the BadWindow that follows
// would make Xlib's default handler end the test, so errors are ignored meanwhile and the
// call sees "no such window".
class IgnoreErrors {
public:
    explicit IgnoreErrors(Display* d) : d_(d), old_(XSetErrorHandler(ignore_error)) {}
    ~IgnoreErrors() {
        // XSync first, so errors from requests made under the guard arrive while ignore_error is
        // still installed.
        XSync(d_, False);
        XSetErrorHandler(old_);
    }
    IgnoreErrors(const IgnoreErrors&) = delete;
    IgnoreErrors& operator=(const IgnoreErrors&) = delete;

private:
    Display* d_;
    XErrorHandler old_;
};

// Depth-first: the window's own name is checked first, then each child in order, stopping at the
// first match. A failed XFetchName or XQueryTree on a vanished window simply leaves 0.
Window find_window(Display* d, Window w, const std::string& name, bool prefix) {
    char* wm_name = nullptr;
    if (XFetchName(d, w, &wm_name) && wm_name) {
        const std::string got = wm_name;
        const bool hit = prefix ? got.rfind(name, 0) == 0 : got == name;
        XFree(wm_name);
        if (hit) return w;
    }
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i) found = find_window(d, kids[i], name, prefix);
        if (kids) XFree(kids);
    }
    return found;
}

}  // namespace

Screen::Screen() : d_(XOpenDisplay(nullptr)) {}

Screen::~Screen() {
    if (d_) XCloseDisplay(d_);
}

unsigned long Screen::find(const std::string& name, bool prefix) {
    IgnoreErrors ignore(d_);
    return find_window(d_, DefaultRootWindow(d_), name, prefix);
}

// Sent with no event mask, so it goes to the client that created w, like a window manager's delete
// request. XFlush pushes it out at once since no reply is awaited.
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

std::pair<unsigned long, unsigned long> Screen::icon_size(unsigned long w) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::pair<unsigned long, unsigned long> size{0, 0};
    IgnoreErrors ignore(d_);
    // The first two values: width and height of the first picture.
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL, &type, &format, &n,
                           &after, &data) == Success &&
        type == XA_CARDINAL && format == 32 && n == 2) {
        const unsigned long* v = reinterpret_cast<const unsigned long*>(data);  // format 32: one long each
        size = {v[0], v[1]};
    }
    // data is freed on every path where Xlib set it, including a type, format or count mismatch.
    if (data) XFree(data);
    return size;
}

bool Screen::has_window_manager() {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for a single WINDOW value from the root's _NET_SUPPORTING_WM_CHECK; any other type or
    // count counts as no window manager.
    const bool found = XGetWindowProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False),
                                          0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
                       type == XA_WINDOW && n == 1;
    if (data) XFree(data);
    return found;
}

}  // namespace servertest
