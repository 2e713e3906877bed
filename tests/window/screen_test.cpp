// The main window on small screens, with and without a window manager: every tab keeps
// the whole window, its bottom bar included, on the screen. Each case starts its own
// virtual X server (and openbox) and leaves a screenshot of every tab.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "desk_fixture.hpp"

extern char** environ;

namespace desktest {
namespace {

struct ScreenCase {
    int width;
    int height;
    bool window_manager;
    std::string name() const {
        return std::to_string(width) + "x" + std::to_string(height) + (window_manager ? "_openbox" : "_bare");
    }
};

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// What a program prints on standard output (for xprop and xwininfo).
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// A virtual X server of the case's size, and openbox on it when asked; DISPLAY points at
// it from construction on, so the window under test opens there. The toolkit keeps its
// display connection until the process ends, so the servers are stopped at exit (and a
// second case in the same process gets a server of its own).
class VirtualScreen {
public:
    explicit VirtualScreen(const ScreenCase& c) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                       std::to_string(c.width) + "x" + std::to_string(c.height) + "x24", "-dpi", "96",
                       "-nolisten", "tcp"});
        ::close(fds[1]);
        std::string number;
        char ch;
        while (xvfb_ > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
        ::close(fds[0]);
        if (number.empty()) return;
        display = ":" + number;
        ::setenv("DISPLAY", display.c_str(), 1);
        if (!c.window_manager) return;
        wm_ = spawn({"openbox", "--sm-disable"});
        for (int i = 0; i < 100 && wm_ > 0; ++i) {
            if (output_of("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos) {
                wm_ready = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~VirtualScreen() {
        stop(wm_);
        stop(xvfb_);
    }
    VirtualScreen(const VirtualScreen&) = delete;
    VirtualScreen& operator=(const VirtualScreen&) = delete;
    // A screen that lives until the process ends.
    static VirtualScreen& start(const ScreenCase& c) {
        static std::vector<std::unique_ptr<VirtualScreen>> running;
        running.push_back(std::make_unique<VirtualScreen>(c));
        return *running.back();
    }
    std::string display;
    bool wm_ready = false;

private:
    pid_t xvfb_ = -1, wm_ = -1;
};

// Outer edges of a top-level window on the screen, its window manager's frame included.
struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};
Box outer_box(zelvo::tk::Interp& tk) {
    std::string frame = tk.call({"wm", "frame", "."}).str();
    std::string info = output_of("xwininfo -id " + frame + " 2>/dev/null");
    auto field = [&](const std::string& key) {
        std::size_t at = info.find(key);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
    };
    return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

class ScreenHolder {
protected:
    ScreenHolder() : screen(VirtualScreen::start(::testing::WithParamInterface<ScreenCase>::GetParam())) {}
    VirtualScreen& screen;
};

class ScreenTest : public ScreenHolder, public DeskTest, public ::testing::WithParamInterface<ScreenCase> {
protected:
    // Lets the X server and the window manager catch up.
    void settle() {
        for (int i = 0; i < 10; ++i) {
            tk.update();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

TEST_P(ScreenTest, EveryTabKeepsTheWholeWindowOnTheScreen) {
    const ScreenCase c = GetParam();
    ASSERT_FALSE(screen.display.empty()) << "Xvfb did not start";
    if (c.window_manager) ASSERT_TRUE(screen.wm_ready) << "openbox did not start";
    make();
    settle();
    const std::vector<std::string> tabs = app->nb.call({"tabs"}).to_strings();
    ASSERT_EQ(tabs.size(), 8u);
    std::optional<std::pair<int, int>> size;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        const std::string tab = zelvo::strip(app->nb.call({"tab", tabs[i], "-text"}).str());
        SCOPED_TRACE(tab);
        app->nb.call({"select", static_cast<long long>(i)});
        settle();
        const Box box = outer_box(tk);
        EXPECT_GE(box.x, 0);
        EXPECT_GE(box.y, 0);
        EXPECT_LE(box.x + box.w, c.width);
        EXPECT_LE(box.y + box.h, c.height);
        // The window does not change size from tab to tab.
        const std::pair<int, int> now{app->root.winfo_int("width"), app->root.winfo_int("height")};
        if (!size) size = now;
        EXPECT_EQ(now, *size);
        // The bottom bar is inside the window, so on the screen.
        for (const zelvo::tk::Widget* w : {&app->id_btn, &app->id_status_label}) {
            EXPECT_LE(w->winfo_int("rooty") + w->winfo_int("height"),
                      app->root.winfo_int("rooty") + app->root.winfo_int("height"));
            EXPECT_GT(w->winfo_int("height"), 1);
        }
        // A page taller than its view can be scrolled to its end.
        ScrollFrame& page = *app->_scrolls[i];
        if (page.inner().winfo_int("reqheight") > page.canvas().winfo_int("height"))
            EXPECT_TRUE(page.vbar().winfo_int("ismapped")) << "content cut off without a scroll bar";
        zelvo::testing::screenshot(tk, "screen-" + c.name() + "-" + std::to_string(i + 1) + "-" + tab);
    }
    // The Transmit button is reachable: scrolled to, it lies inside the page's view.
    app->nb.call({"select", 0});
    const zelvo::tk::Widget& view = app->_scrolls[0]->canvas();
    view.call({"yview", "moveto", 1.0});
    settle();
    EXPECT_GE(app->tx_btn.winfo_int("rooty"), view.winfo_int("rooty"));
    EXPECT_LE(app->tx_btn.winfo_int("rooty") + app->tx_btn.winfo_int("height"),
              view.winfo_int("rooty") + view.winfo_int("height"));
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenTest,
                         ::testing::Values(ScreenCase{1280, 800, false}, ScreenCase{1280, 800, true},
                                           ScreenCase{1024, 600, false}, ScreenCase{1024, 600, true}),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) { return info.param.name(); });

}  // namespace
}  // namespace desktest
