// The X display of a test, with what a window manager would do; Xlib stays out of the
// test's own sources (its macros clash with GoogleTest).
#pragma once

#include <string>
#include <utility>

struct _XDisplay;

namespace servertest {

class Screen {
public:
    Screen();  // the display named by DISPLAY
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    bool ok() const { return d_ != nullptr; }
    // The window whose name is `name` (with `prefix`: begins with it) anywhere under the
    // root window, or 0.
    unsigned long find(const std::string& name, bool prefix = false);
    // Sends the window manager's close request (WM_DELETE_WINDOW) to w.
    void close(unsigned long w);
    // Width and height of the first picture in w's _NET_WM_ICON (the icon a window manager
    // shows); {0, 0} when w has none.
    std::pair<unsigned long, unsigned long> icon_size(unsigned long w);
    // Whether a window manager runs (the root window names its check window).
    bool has_window_manager();

private:
    _XDisplay* d_;
};

}  // namespace servertest
