// The X display of a test, with what a window manager would do; Xlib stays out of the
// test's own sources (its macros clash with GoogleTest).
#pragma once

#include <string>

struct _XDisplay;

namespace servertest {

class Screen {
public:
    Screen();  // the display named by DISPLAY
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    bool ok() const { return d_ != nullptr; }
    // The window whose name is `name` anywhere under the root window, or 0.
    unsigned long find(const std::string& name);
    // Sends the window manager's close request (WM_DELETE_WINDOW) to w.
    void close(unsigned long w);

private:
    _XDisplay* d_;
};

}  // namespace servertest
