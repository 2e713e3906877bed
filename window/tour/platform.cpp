// The tour's window-manager layer: Tk's attributes, and on X11 the Shape extension,
// which cuts windows to any outline where the server has no compositor for opacity.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <tk.h>

#include "walkthrough.hpp"

namespace zelvo::walkthrough {

namespace {

class TkPlatform : public Platform {
public:
    explicit TkPlatform(tk::Interp& tk) : tk_(tk) {}
    void set_alpha(const tk::Widget& top, double alpha) override {
        top.tcl({"wm", "attributes", top, "-alpha", alpha});
    }
    void set_colour_key(const tk::Widget& top, const std::string& colour) override {
        top.tcl({"wm", "attributes", top, "-transparentcolor", colour});
    }
    std::string state(const tk::Widget& top) override { return top.tcl({"wm", "state", top}).str(); }
    void withdraw(const tk::Widget& top) override { top.tcl({"wm", "withdraw", top}); }
    void deiconify(const tk::Widget& top) override { top.tcl({"wm", "deiconify", top}); }

    bool can_shape() override {
        // Shaping is opt-in for now: raising a shaped override-redirect window can wait
        // for ever on a server without a window manager (seen under Xvfb).
        const char* opt = std::getenv("ZELVO_TOUR_SHAPE");
        if (!opt || std::string(opt) != "1") return false;
        if (!tried_) {
            tried_ = true;
            // Tk's own connection, so the shapes and Tk's requests stay in order.
            Tk_Window main = tk_.has_tk() ? Tk_MainWindow(tk_.raw()) : nullptr;
            Display* d = main ? Tk_Display(main) : nullptr;
            int event = 0, error = 0;
            if (d && XShapeQueryExtension(d, &event, &error)) display_ = d;
        }
        return display_ != nullptr;
    }

    void shape(const tk::Widget& top, int w, int h, const std::function<bool(int, int)>& keep) override {
        if (!can_shape() || w <= 0 || h <= 0) return;
        // The outer (wrapper) window is the one the X server stacks and shows.
        top.tcl({"update", "idletasks"});
        const std::string frame = top.tcl({"wm", "frame", top}).str();
        const ::Window win = ::Window(std::strtoul(frame.c_str(), nullptr, 0));
        if (!win) return;
        const int row = (w + 7) / 8;
        std::vector<char> bits(std::size_t(row) * std::size_t(h), 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (keep(x, y)) bits[std::size_t(y) * row + x / 8] |= char(1 << (x % 8));
        Pixmap mask = XCreateBitmapFromData(display_, win, bits.data(), unsigned(w), unsigned(h));
        XShapeCombineMask(display_, win, ShapeBounding, 0, 0, mask, ShapeSet);
        XFreePixmap(display_, mask);
        XFlush(display_);
    }

private:
    tk::Interp& tk_;
    bool tried_ = false;
    Display* display_ = nullptr;
};

}  // namespace

std::unique_ptr<Platform> make_platform(tk::Interp& tk) { return std::make_unique<TkPlatform>(tk); }

}  // namespace zelvo::walkthrough
