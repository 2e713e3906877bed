// The tour's window-manager layer: Tk's attributes, and on X11 the Shape extension,
// which cuts windows to any outline where the server has no compositor for opacity.
#include <cstdlib>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <tk.h>

#include "walkthrough.hpp"

namespace zelvo::walkthrough {

namespace {

// X errors raised while it lives (a window destroyed under us) are dropped instead of
// reaching Xlib's default handler, which ends the process.
class XErrorGuard {
public:
    explicit XErrorGuard(Display* d) : h_(Tk_CreateErrorHandler(d, -1, -1, -1, &ignore, nullptr)) {}
    ~XErrorGuard() { Tk_DeleteErrorHandler(h_); }  // syncs, so every error is in by then
    XErrorGuard(const XErrorGuard&) = delete;
    XErrorGuard& operator=(const XErrorGuard&) = delete;

private:
    static int ignore(ClientData, XErrorEvent*) { return 0; }
    Tk_ErrorHandler h_;
};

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

    void shape(const tk::Widget& top, const std::vector<Rect>& keep) override {
        if (!can_shape()) return;
        // The geometry and the mapping that Tk has pending come first.
        top.tcl({"update", "idletasks"});
        XErrorGuard guard(display_);
        const ::Window win = outer(top);
        if (!win) return;
        std::vector<XRectangle> rects;
        rects.reserve(keep.size());
        for (const Rect& r : keep)
            if (r.w > 0 && r.h > 0)
                rects.push_back({short(r.x), short(r.y), static_cast<unsigned short>(r.w),
                                 static_cast<unsigned short>(r.h)});
        XShapeCombineRectangles(display_, win, ShapeBounding, 0, 0, rects.data(), int(rects.size()), ShapeSet,
                                YXBanded);
    }

    std::optional<std::vector<Rect>> outline(const tk::Widget& top) override {
        if (!can_shape()) return std::nullopt;
        top.tcl({"update", "idletasks"});
        XErrorGuard guard(display_);
        const ::Window win = outer(top);
        if (!win) return std::nullopt;
        Bool bounding = False, clip = False;
        int bx, by, cx, cy;
        unsigned bw, bh, cw, ch;
        if (!XShapeQueryExtents(display_, win, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch) ||
            !bounding)
            return std::nullopt;
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(display_, win, ShapeBounding, &count, &ordering);
        std::vector<Rect> out;
        for (int k = 0; k < count; ++k) out.push_back({rects[k].x, rects[k].y, rects[k].width, rects[k].height});
        if (rects) XFree(rects);
        return out;
    }

private:
    // The X window that the server stacks and shows for a top-level: Tk puts each
    // top-level into a wrapper window of its own, a child of the screen's root window.
    ::Window outer(const tk::Widget& top) const {
        ::Window win = ::Window(std::strtoul(top.tcl({"winfo", "id", top}).str().c_str(), nullptr, 0));
        while (win) {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(display_, win, &root, &parent, &children, &n)) return 0;
            if (children) XFree(children);
            if (!parent || parent == root) break;
            win = parent;
        }
        return win;
    }

    tk::Interp& tk_;
    bool tried_ = false;
    Display* display_ = nullptr;
};

}  // namespace

std::unique_ptr<Platform> make_platform(tk::Interp& tk) { return std::make_unique<TkPlatform>(tk); }

}  // namespace zelvo::walkthrough
