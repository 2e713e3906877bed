// Splash picture, window icons and browser pages under Xvfb.
#include "deskstyle.hpp"
#include "window_test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace {

using namespace zelvo::desk;
using zelvo::tk::Interp;
using zelvo::tk::Value;
namespace fs = std::filesystem;

class ShellTest : public ::testing::Test {
protected:
    Interp tk;
    fs::path dir;
    std::vector<std::string> errors;
    void SetUp() override {
        tk.set_error_sink([this](const std::string& m) { errors.push_back(m); });
        dir = fs::temp_directory_path() /
              ("zelvo-shell-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override {
        fs::remove_all(dir);
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
    // Images made here (Tk has a few of its own under ::tk::).
    std::vector<std::string> own_images() {
        std::vector<std::string> out;
        for (const std::string& name : tk.call({"image", "names"}).to_strings())
            if (name.rfind("::tk::", 0) != 0) out.push_back(name);
        return out;
    }
    int num(std::initializer_list<Value> args) { return static_cast<int>(tk.call(args).to_int()); }
    void picture(const std::string& name, int w, int h) {
        std::string img = tk.unique_name("pic");
        tk.call({"image", "create", "photo", img, "-width", w, "-height", h});
        tk.call({img, "put", "#3060c0", "-to", 0, 0, w, h});
        tk.call({img, "write", (dir / name).string(), "-format", "png"});
        tk.call({"image", "delete", img});
    }
    // The splash's size and position, read while it is up.
    struct Seen {
        int width = 0, height = 0, x = 0, y = 0;
        bool topmost = false, borderless = false;
    };
    // Looks at the splash once it is on the screen and placed (a busy machine maps it late).
    Seen show(double seconds, const std::string& shot = {}) {
        Seen seen;
        zelvo::tk::TimerId timer = 0;
        std::function<void()> look = [&] {
            for (const std::string& w : tk.call({"winfo", "children", "."}).to_strings()) {
                if (tk.call({"winfo", "class", w}).str() != "Toplevel") continue;
                // Mapped and placed (neither splash here sits at the corner).
                const bool placed = num({"winfo", "rootx", w}) != 0 || num({"winfo", "rooty", w}) != 0;
                if (!tk.call({"winfo", "ismapped", w}).to_bool() || !placed) {
                    timer = tk.after(10, look);
                    return;
                }
                seen = {num({"winfo", "width", w}), num({"winfo", "height", w}), num({"winfo", "rootx", w}),
                        num({"winfo", "rooty", w}),
                        tk.call({"wm", "attributes", w, "-topmost"}).to_bool(),
                        tk.call({"wm", "overrideredirect", w}).to_bool()};
                if (!shot.empty()) zelvo::testing::screenshot(tk, shot);
            }
        };
        timer = tk.after(50, look);
        show_splash(tk, seconds, dir);
        tk.cancel(timer);
        return seen;
    }
};

TEST_F(ShellTest, SplashShowsCentredAndClosesOnTime) {
    tk.call({"wm", "withdraw", "."});
    picture(std::string(SPLASH_PNG), 399, 100);
    const auto start = std::chrono::steady_clock::now();
    Seen seen = show(0.5, "splash");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(elapsed, 0.5);
    EXPECT_LT(elapsed, 10.0);
    // 399 pixels wide: shown twice as large, inside a 2-pixel frame.
    EXPECT_EQ(seen.width, 798 + 4);
    EXPECT_EQ(seen.height, 200 + 4);
    EXPECT_EQ(seen.x, (1280 - 802) / 2);
    EXPECT_EQ(seen.y, (800 - 204) / 2);
    EXPECT_TRUE(seen.topmost);
    EXPECT_TRUE(seen.borderless);
    // Gone afterwards, and its picture with it.
    for (const std::string& w : tk.call({"winfo", "children", "."}).to_strings())
        EXPECT_NE(tk.call({"winfo", "class", w}).str(), "Toplevel");
    EXPECT_TRUE(own_images().empty());
}

TEST_F(ShellTest, WideSplashKeepsItsSizeAndMayStartLeftOfTheScreen) {
    picture(std::string(SPLASH_PNG), 1480, 50);
    Seen seen = show(0.2);
    EXPECT_EQ(seen.width, 1484);
    // (1280 - 1484) / 2 = -102: the offset goes past the left edge.
    EXPECT_EQ(seen.x, -102);
}

TEST_F(ShellTest, NoPictureNoSplash) {
    const auto start = std::chrono::steady_clock::now();
    show_splash(tk, 3.0, dir);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    EXPECT_EQ(tk.call({"winfo", "children", "."}).str(), "");
    // A file that is no picture ends it quietly as well.
    zelvo::write_file_atomic(dir / SPLASH_PNG, "not a picture");
    show_splash(tk, 3.0, dir);
    EXPECT_EQ(tk.call({"winfo", "children", "."}).str(), "");
}

TEST_F(ShellTest, IconFallsBackToThePicture) {
    // No icon file this toolkit takes: the PNG becomes every window's icon.
    picture(std::string(ICON_PNG), 64, 64);
    set_app_icon(tk, dir);
    std::vector<std::string> images = own_images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(tk.call({"image", "width", images[0]}).to_int(), 64);
    set_app_icon(tk, dir);  // safe to call again, after the window is shown too
    tk.update();
}

TEST_F(ShellTest, NoIconFilesLeaveTheDefaultIcon) {
    EXPECT_NO_THROW(set_app_icon(tk, dir));
    EXPECT_TRUE(own_images().empty());
    hide_console();
    set_app_id();
}

// The pictures the build ships: the splash at its own size, and the icon file beside the
// picture still gives every window the picture here.
TEST_F(ShellTest, ShippedPicturesShow) {
    for (std::string_view name : {SPLASH_PNG, ICON_ICO, ICON_PNG})
        fs::copy_file(fs::path(ZELVO_BIN_DIR) / name, dir / name);
    Seen seen = show(0.3, "splash-shipped");
    EXPECT_EQ(seen.width, 480 + 4);
    EXPECT_EQ(seen.height, 280 + 4);
    set_app_icon(tk, dir);
    std::vector<std::string> images = own_images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(tk.call({"image", "width", images[0]}).to_int(), 128);
}

TEST(Browser, OnlyWebPagesAreOpened) {
    for (const char* url : {"file:///etc/passwd", "-a evil", "javascript:alert(1)", "/tmp/page.html", ""})
        EXPECT_FALSE(open_browser(url)) << url;
}

TEST(ModuleDir, IsTheProgramFolder) {
    EXPECT_TRUE(fs::exists(module_dir() / "libdeskstyle.so"));
}

}  // namespace

namespace {

TEST(ScreenFit, ATooTallWindowIsShrunkAndPlacedBelowTheTop) {
    zelvo::tk::Interp tk;
    // No window manager on the test's X server: the whole screen is the work area.
    EXPECT_EQ(work_area(tk.root()), (Rect{0, 0, 1280, 800}));
    tk.make("ttk::frame", tk.root(), {"-width", 900, "-height", 1000}).pack();
    fit_window_to_screen(tk.root());
    tk.update();
    EXPECT_EQ(tk.call({"wm", "minsize", "."}).str(), "480 360");
    EXPECT_EQ(tk.call({"wm", "geometry", "."}).str(), "900x704+190+24");
}

TEST(ScreenFit, AWindowThatFitsKeepsItsSizeWhenItsContentGrows) {
    zelvo::tk::Interp tk;
    zelvo::tk::Widget content = tk.make("ttk::frame", tk.root(), {"-width", 300, "-height", 200});
    content.pack();
    fit_window_to_screen(tk.root());
    EXPECT_EQ(tk.call({"wm", "minsize", "."}).str(), "300 200");
    tk.update();
    EXPECT_EQ(tk.call({"wm", "geometry", "."}).str().rfind("300x200+", 0), 0u);  // natural size
    // Content that asks for more later (a page laid out when its tab is first shown)
    // does not take the window past the screen: the window keeps its size.
    content.configure({"-height", 2000});
    tk.update();
    EXPECT_EQ(tk.call({"wm", "geometry", "."}).str().rfind("300x200+", 0), 0u);
    // A window already destroyed is a Tk error that stops the fitting quietly.
    zelvo::tk::Widget gone = tk.make("toplevel", tk.root());
    gone.destroy();
    EXPECT_NO_THROW(fit_window_to_screen(gone));
}

}  // namespace
