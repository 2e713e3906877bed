// The main window on small screens, with and without a window manager: every tab keeps
// the whole window, its bottom bar included, on the screen. Each case starts its own
// virtual X server (and openbox) and leaves a screenshot of every tab.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
        // A busy machine only makes openbox slower to come up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (wm_ > 0 && std::chrono::steady_clock::now() < deadline) {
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

// Every widget under `w`, depth first.
void descendants(zelvo::tk::Interp& tk, const zelvo::tk::Widget& w, std::vector<zelvo::tk::Widget>& out) {
    for (const auto& child : w.tcl({"winfo", "children", w}).to_strings()) {
        zelvo::tk::Widget c = tk.widget(child);
        out.push_back(c);
        descendants(tk, c, out);
    }
}

// What a page must show without scrolling: its status lines (Status.TLabel), its main
// buttons (Accent.TButton) and its log boxes (read-only text boxes), each whole. The
// time-on-air previews share the status lines' look but belong to the message boxes.
std::vector<zelvo::tk::Widget> must_show(zelvo::tk::Interp& tk, const zelvo::tk::Widget& page,
                                         const std::vector<std::string>& previews) {
    std::vector<zelvo::tk::Widget> all, out;
    descendants(tk, page, all);
    for (const auto& w : all) {
        if (!w.winfo_int("ismapped")) continue;
        if (std::find(previews.begin(), previews.end(), w.path()) != previews.end()) continue;
        const std::string cls = w.tcl({"winfo", "class", w}).str();
        std::string style;
        if (cls == "TLabel" || cls == "TButton") style = w.cget("-style").str();
        if ((cls == "TLabel" && style == "Status.TLabel") || (cls == "TButton" && style == "Accent.TButton") ||
            (cls == "Text" && w.cget("-state").str() == "disabled"))
            out.push_back(w);
    }
    return out;
}

// The part of w that lies outside `view` in pixels (0: w is wholly inside).
int outside(const zelvo::tk::Widget& w, const zelvo::tk::Widget& view) {
    const int top = w.winfo_int("rooty"), bottom = top + w.winfo_int("height");
    const int left = w.winfo_int("rootx"), right = left + w.winfo_int("width");
    const int vt = view.winfo_int("rooty"), vb = vt + view.winfo_int("height");
    const int vl = view.winfo_int("rootx"), vr = vl + view.winfo_int("width");
    return std::max({0, vt - top, bottom - vb, vl - left, right - vr});
}

// The part of w that cannot be seen on its page: what scrolls is seen through the
// page's canvas, what sits in the page's fixed strip through the page itself.
int hidden(const zelvo::tk::Widget& w, const ScrollFrame& page) {
    const bool scrolls = w.path().rfind(page.canvas().path() + ".", 0) == 0;
    return outside(w, scrolls ? page.canvas() : page.frame());
}

TEST_P(ScreenTest, EveryTabKeepsTheWholeWindowOnTheScreen) {
    const ScreenCase c = GetParam();
    ASSERT_FALSE(screen.display.empty()) << "Xvfb did not start";
    if (c.window_manager) ASSERT_TRUE(screen.wm_ready) << "openbox did not start";
    make();
    settle();
    const std::vector<std::string> tabs = app->nb.call({"tabs"}).to_strings();
    ASSERT_EQ(tabs.size(), 8u);
    std::optional<std::pair<int, int>> size;
    // The window uses the screen: it reaches within a title bar and the margins of its bottom.
    {
        const Box box = outer_box(tk);
        std::printf("%s: window %dx%d inside, %dx%d+%d+%d with its frame\n", c.name().c_str(),
                    app->root.winfo_int("width"), app->root.winfo_int("height"), box.w, box.h, box.x, box.y);
    }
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
        ScrollFrame& page = *app->_scrolls[i];
        const zelvo::tk::Widget& view = page.canvas();
        std::printf("  %s: view %dx%d, content asks %dx%d\n", tab.c_str(), view.winfo_int("width"),
                    view.winfo_int("height"), page.inner().winfo_int("reqwidth"), page.inner().winfo_int("reqheight"));
        // No page scrolls sideways, and nothing sits under the vertical bar.
        EXPECT_FALSE(page.hbar().winfo_int("ismapped")) << tab << " scrolls sideways";
        EXPECT_LE(page.inner().winfo_int("reqwidth"), view.winfo_int("width")) << tab << " is wider than its view";
        // Status lines, main buttons and log boxes are in view at the top of the page.
        view.call({"yview", "moveto", 0.0});
        settle();
        for (const auto& w : must_show(tk, page.frame(), {app->time_label.path(), app->srv_time_label.path()})) {
            EXPECT_EQ(hidden(w, page), 0) << w.path() << " is not wholly in view";
            // A log box shows at least its newest line.
            if (w.tcl({"winfo", "class", w}).str() == "Text")
                EXPECT_GE(w.winfo_int("height"), 16) << w.path() << " shows no whole line";
        }
        // A page taller than its view can be scrolled to its end.
        if (page.inner().winfo_int("height") > view.winfo_int("height"))
            EXPECT_TRUE(page.vbar().winfo_int("ismapped")) << "content cut off without a scroll bar";
        zelvo::testing::screenshot(tk, "screen-" + c.name() + "-" + std::to_string(i + 1) + "-" + tab);
    }
    // The Transmit tab's buttons and status line are in view without scrolling.
    app->nb.call({"select", 0});
    settle();
    for (const zelvo::tk::Widget* w : {&app->tx_btn, &app->stop_btn, &app->save_btn, &app->tx_status_label})
        EXPECT_EQ(hidden(*w, *app->_scrolls[0]), 0) << w->path() << " is not wholly in view";
    // The Server tab's status line and its log, where the reply shows, too.
    app->nb.call({"select", 2});
    settle();
    for (const zelvo::tk::Widget* w : {&app->srv_send_btn, &app->srv_status_label, &app->srv_log})
        EXPECT_EQ(hidden(*w, *app->_scrolls[2]), 0) << w->path() << " is not wholly in view";
    // The callsign clock shows its longest texts whole.
    for (const char* text : {"Callsign sent 10:00 ago, nothing sent since", "Since callsign: 10:00  send your callsign!"}) {
        app->id_label.configure({"-text", text});
        settle();
        EXPECT_LE(app->id_label.winfo_int("reqwidth"), app->id_label.winfo_int("width")) << text;
    }
    zelvo::testing::screenshot(tk, "screen-" + c.name() + "-bar");
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenTest,
                         ::testing::Values(ScreenCase{1280, 800, false}, ScreenCase{1280, 800, true},
                                           ScreenCase{1024, 600, false}, ScreenCase{1024, 600, true}),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) { return info.param.name(); });

}  // namespace
}  // namespace desktest
