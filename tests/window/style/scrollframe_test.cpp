// The scrollable page under Xvfb: bars, the wheel, and who keeps it.
#include "deskstyle.hpp"
#include "window_test_util.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zelvo::desk;
using zelvo::tk::Interp;
using zelvo::tk::Value;
using zelvo::tk::Widget;

// Each case gets its own interpreter with a 400 x 300 main window and the dark sleek style; every
// Tk background error is collected, and any one fails the case at TearDown.
class ScrollFrameTest : public ::testing::Test {
protected:
    Interp tk;
    std::vector<std::string> errors;
    void SetUp() override {
        tk.set_error_sink([this](const std::string& m) { errors.push_back(m); });
        tk.call({"wm", "geometry", ".", "400x300+0+0"});
        apply_style(tk, "dark", "sleek");
    }
    void TearDown() override { EXPECT_TRUE(errors.empty()) << errors.front(); }

    // winfo manager is empty for a widget that no geometry manager holds, so "" means the bar is
    // hidden.
    static std::string manager(const Widget& w) { return w.tcl({"winfo", "manager", w}).str(); }
    // The first number of yview or xview is the fraction scrolled off the start: 0.0 means at the
    // top or left edge.
    static double first(const Widget& w, const char* view) { return w.call({view}).to_list()[0].to_double(); }
    void wheel(const Widget& over, int delta, bool shift = false) {
        tk.call({"event", "generate", over, shift ? "<Shift-MouseWheel>" : "<MouseWheel>", "-delta", delta});
    }
    // X11 delivers the wheel as buttons 4 and 5, so both a press and a release are generated.
    void button(const Widget& over, int number) {
        tk.call({"event", "generate", over, "<ButtonPress-" + std::to_string(number) + ">"});
        tk.call({"event", "generate", over, "<ButtonRelease-" + std::to_string(number) + ">"});
    }
};

TEST_F(ScrollFrameTest, TallPageShowsOnlyTheVerticalBarAndTheWheelScrollsIt) {
    ScrollFrame page(tk, tk.root());
    page.frame().pack({"-fill", "both", "-expand", 1});
    Widget label = page.inner().make("ttk::label", {"-text", "top of a tall page"});
    label.pack();
    page.inner().make("ttk::frame", {"-width", 200, "-height", 1000}).pack();
    // Not laid out yet: the canvas is 1 pixel and no bar shows.
    page.fit();
    EXPECT_EQ(manager(page.vbar()), "");
    tk.update();
    EXPECT_EQ(manager(page.vbar()), "pack");
    EXPECT_EQ(manager(page.hbar()), "");
    EXPECT_EQ(page.vbar().tcl({"dict", "get", page.vbar().tcl({"pack", "info", page.vbar()}), "-side"}).str(),
              "right");
    // The scroll region is exactly the window item, which is at least the canvas.
    const std::string region = page.canvas().cget("-scrollregion").str();
    // Item 1 is the window item that holds inner(); the scroll region must match its size, and its
    // width is at least the canvas width so the content fills the view.
    const int item_w = page.canvas().call({"itemcget", 1, "-width"}).to_int();
    const int item_h = page.canvas().call({"itemcget", 1, "-height"}).to_int();
    EXPECT_EQ(region, "0 0 " + std::to_string(item_w) + " " + std::to_string(item_h));
    EXPECT_GE(item_w, page.canvas().winfo_int("width"));
    EXPECT_GT(item_h, 1000);
    // page_of walks up from a widget to the page holding it; a widget in no page gives nullptr.
    EXPECT_EQ(ScrollFrame::page_of(label), &page);
    EXPECT_EQ(ScrollFrame::page_of(page.inner()), &page);
    EXPECT_EQ(ScrollFrame::page_of(tk.root()), nullptr);

    // Outside the page the wheel does nothing.
    wheel(label, -120);
    // Before <Enter> on the frame no wheel binding exists, so the view stays at 0.
    EXPECT_EQ(first(page.canvas(), "yview"), 0.0);
    // Entering the frame installs the wheel binding on all; leaving removes it again.
    tk.call({"event", "generate", page.frame(), "<Enter>"});
    wheel(label, -120);
    const double after_one = first(page.canvas(), "yview");
    EXPECT_GT(after_one, 0.0);
    wheel(label, -360);  // the size of the delta does not matter
    // Each event moves one fixed step, so a delta three times as large still only doubles the
    // position.
    EXPECT_NEAR(first(page.canvas(), "yview"), 2 * after_one, 1e-9);
    wheel(label, 120);
    EXPECT_NEAR(first(page.canvas(), "yview"), after_one, 1e-9);
    // X11 wheel buttons: 5 is down, 4 is up.
    button(label, 5);
    EXPECT_NEAR(first(page.canvas(), "yview"), 2 * after_one, 1e-9);
    button(label, 4);
    button(label, 4);
    // Two steps up from twice after_one return to the top.
    EXPECT_EQ(first(page.canvas(), "yview"), 0.0);
    zelvo::testing::screenshot(tk, "scrollframe-tall");
    tk.call({"event", "generate", page.frame(), "<Leave>"});
    wheel(label, -120);
    EXPECT_EQ(first(page.canvas(), "yview"), 0.0);
    // After <Leave> the all-level binding is empty again.
    EXPECT_EQ(tk.call({"bind", "all", "<MouseWheel>"}).str(), "");
}

// A pointer warp makes the server send real crossing events, not generated ones, to switch the
// binding.
TEST_F(ScrollFrameTest, TheRealPointerEnteringAndLeavingMovesTheWheel) {
    ScrollFrame page(tk, tk.root());
    page.frame().pack({"-fill", "both", "-expand", 1});
    page.inner().make("ttk::frame", {"-width", 200, "-height", 1000}).pack();
    tk.update();
    auto warp = [&](int x, int y) {
        tk.call({"event", "generate", tk.root(), "<Motion>", "-warp", 1, "-x", x, "-y", y});
        // Repeated updates let the crossing events arrive and their handlers run before the check.
        for (int i = 0; i < 20; ++i) tk.update();
    };
    warp(100, 100);
    EXPECT_NE(tk.call({"bind", "all", "<MouseWheel>"}).str(), "");
    warp(1275, 795);  // outside the window, in a corner no test window covers
    EXPECT_EQ(tk.call({"bind", "all", "<MouseWheel>"}).str(), "");
}

// A text widget and a canvas with its own scroll region take the wheel themselves, so the page
// stays put while the log moves.
TEST_F(ScrollFrameTest, WidgetsThatScrollThemselvesKeepTheWheel) {
    ScrollFrame page(tk, tk.root());
    page.frame().pack({"-fill", "both", "-expand", 1});
    Widget log = page.inner().make("text", {"-height", 5, "-width", 30});
    log.pack();
    for (int i = 0; i < 60; ++i) log.call({"insert", "end", "line " + std::to_string(i) + "\n"});
    Widget map = page.inner().make("canvas", {"-width", 200, "-height", 100, "-scrollregion", "0 0 200 900"});
    map.pack();
    page.inner().make("ttk::frame", {"-width", 200, "-height", 900}).pack();
    tk.update();
    tk.call({"event", "generate", page.frame(), "<Enter>"});
    wheel(log, -120);
    button(log, 5);
    EXPECT_EQ(first(page.canvas(), "yview"), 0.0);
    EXPECT_GT(first(log, "yview"), 0.0);
    wheel(map, -120);
    EXPECT_EQ(first(page.canvas(), "yview"), 0.0);
    // The wheel over the bare inner frame still scrolls the page.
    wheel(page.inner(), -120);
    EXPECT_GT(first(page.canvas(), "yview"), 0.0);
}

// Over a readonly combobox the wheel scrolls the page, and the combobox's variable keeps "two".
TEST_F(ScrollFrameTest, TheWheelOverAClosedDropDownScrollsThePageAndKeepsItsValue) {
    ScrollFrame page(tk, tk.root());
    page.frame().pack({"-fill", "both", "-expand", 1});
    zelvo::tk::Var picked = tk.variable("two");
    Widget combo = page.inner().make("ttk::combobox", {"-values", Value::list({"one", "two", "three"}),
                                                        "-textvariable", picked.name(), "-state", "readonly"});
    combo.pack();
    page.inner().make("ttk::frame", {"-width", 200, "-height", 1000}).pack();
    tk.update();
    tk.call({"event", "generate", page.frame(), "<Enter>"});
    wheel(combo, -120);
    const double after_one = first(page.canvas(), "yview");
    EXPECT_GT(after_one, 0.0);
    button(combo, 5);
    EXPECT_GT(first(page.canvas(), "yview"), after_one);
    button(combo, 4);
    wheel(combo, 120);
    EXPECT_EQ(first(page.canvas(), "yview"), 0.0);
    EXPECT_EQ(picked.str(), "two");
}

TEST_F(ScrollFrameTest, WidePageGetsTheHorizontalBarAndShiftWheel) {
    ScrollFrame page(tk, tk.root());
    page.frame().pack({"-fill", "both", "-expand", 1});
    page.inner().make("ttk::frame", {"-width", 1500, "-height", 50}).pack();
    tk.update();
    EXPECT_EQ(manager(page.hbar()), "pack");
    EXPECT_EQ(manager(page.vbar()), "");
    // Shift and the wheel move every page that is wider than its view, pointer or not.
    wheel(tk.root(), -120, true);
    // Shift and the wheel use the all-level binding even without an <Enter> on the page.
    EXPECT_GT(first(page.canvas(), "xview"), 0.0);
    wheel(tk.root(), 120, true);
    EXPECT_EQ(first(page.canvas(), "xview"), 0.0);
    // X11: Shift with wheel buttons 5 (right) and 4 (left).
    tk.call({"event", "generate", tk.root(), "<Shift-ButtonPress-5>"});
    const double right = first(page.canvas(), "xview");
    EXPECT_GT(right, 0.0);
    tk.call({"event", "generate", tk.root(), "<Shift-ButtonPress-4>"});
    EXPECT_EQ(first(page.canvas(), "xview"), 0.0);
    // Growing the window until the content fits hides the bar again.
    tk.call({"wm", "geometry", ".", "1600x300"});
    // Once the window is wider than the 1500-pixel content, the horizontal bar is unpacked.
    tk.update();
    EXPECT_EQ(manager(page.hbar()), "");
}

TEST_F(ScrollFrameTest, SmallContentFillsTheViewWithoutBars) {
    ScrollFrame page(tk, tk.root());
    page.frame().pack({"-fill", "both", "-expand", 1});
    page.inner().make("ttk::label", {"-text", "short"}).pack();
    tk.update();
    EXPECT_EQ(manager(page.vbar()), "");
    EXPECT_EQ(manager(page.hbar()), "");
    // The inner frame is stretched to the canvas height when its content is shorter.
    EXPECT_EQ(page.inner().winfo_int("height"), page.canvas().winfo_int("height"));
    tk.call({"event", "generate", page.frame(), "<Enter>"});
    // With nothing to scroll the wheel leaves the view at 0.
    wheel(page.inner(), -120);
    EXPECT_EQ(first(page.canvas(), "yview"), 0.0);
}

TEST_F(ScrollFrameTest, AGonePageLeavesNoBindingBehind) {
    auto page = std::make_unique<ScrollFrame>(tk, tk.root());
    ScrollFrame other(tk, tk.root());
    Widget frame = page->frame();
    // Destroying the page destroys its frame and must drop its own all-level handlers.
    page.reset();
    EXPECT_FALSE(frame.exists());
    // Only the other page's handler is left, and Shift+wheel runs without errors.
    EXPECT_EQ(tk.call({"bind", "all", "<Shift-MouseWheel>"}).str().find('\n'), std::string::npos);
    // The binding text held no newline, so one handler is left; a Shift-wheel now runs it, and an
    // error from a left-over handler would reach TearDown.
    wheel(tk.root(), -120, true);
    tk.update();
}

}  // namespace
