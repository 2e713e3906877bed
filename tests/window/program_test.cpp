// The program start-up: consent, the window, the event loop, and the ZELVO program itself.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "stationdesk.hpp"
#include "program_util.hpp"
#include "window_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zelvo::desk;

int thread_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

fs::path scratch(const std::string& name) {
    fs::path dir = fs::path(ZELVO_BIN_DIR).parent_path() / "test-tmp" / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(Program, DecliningLeavesNoWindowAndNoThread) {
    fs::path dir = scratch("declined");
    int before = thread_count();
    int asked = 0;
    bool started = false;
    MainOptions o;
    o.ask = [&] { return ++asked, false; };
    o.splash_s = 0;
    o.state_path = dir / "state.json";
    o.started = [&](zelvo::tk::Interp&, App&) { started = true; };
    zelvo::desk::main(o);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(started);
    EXPECT_EQ(thread_count(), before);
    EXPECT_FALSE(fs::exists(dir / "state.json"));
    fs::remove_all(dir);
}

TEST(Program, StartUpStylesWithItsStateFile) {
    fs::path dir = scratch("styled");
    std::ofstream(dir / "state.json") << R"({"theme": "light", "look": "legacy"})";
    MainOptions o;
    o.ask = [] { return false; };
    o.splash_s = 0;
    o.state_path = dir / "state.json";
    zelvo::desk::main(o);
    EXPECT_EQ(current_look().theme, "light");
    EXPECT_EQ(current_look().look, "legacy");
    fs::remove_all(dir);
}

TEST(Program, AcceptingOpensTheWindowUntilItCloses) {
    fs::path dir = scratch("accepted");
    // The tour's first-start question would open a real dialog if the screenshot's update
    // came after its 700 ms on a busy machine; this start has seen the tour.
    std::ofstream(dir / "state.json") << R"({"tutorial_seen": true})";
    std::vector<std::string> tabs;
    MainOptions o;
    o.ask = [] { return true; };
    o.splash_s = 0;
    o.state_path = dir / "state.json";
    o.started = [&](zelvo::tk::Interp& tk, App& app) {
        EXPECT_TRUE(app.rx_threaded);
        EXPECT_TRUE(app.online);
        for (const auto& page : app.nb.call({"tabs"}).to_strings()) tabs.push_back(app.nb.call({"tab", page, "-text"}).str());
        tk.after(300, [&tk, &app] {
            zelvo::testing::screenshot(tk, "desk-main");
            app.close();
        });
    };
    zelvo::desk::main(o);
    EXPECT_EQ(tabs.size(), 8u);
    EXPECT_TRUE(zelvo::sitelink::has_accepted(zelvo::sitelink::load_state(dir / "state.json")));
    fs::remove_all(dir);
}

// ZELVO started from elsewhere in a program folder of its own whose state file records
// the consent: its splash picture shows first, then its window, with the program's icon.
TEST(Program, ZelvoShowsItsSplashThenItsWindowWithItsIcon) {
    servertest::Screen screen;
    if (!screen.ok()) GTEST_SKIP() << "needs a display";
    servertest::WindowManager wm(screen);  // title bars with icons in the screenshots
    fs::path dir = scratch("program");
    for (const auto& e : fs::directory_iterator(ZELVO_BIN_DIR)) {
        if (!e.is_regular_file()) continue;
        std::error_code ec;
        fs::create_hard_link(e.path(), dir / e.path().filename(), ec);
        if (ec) fs::copy_file(e.path(), dir / e.path().filename());
    }
    fs::remove(dir / "zelvo_user.json");
    std::ofstream(dir / "zelvo_user.json") << R"({"policy": 6})";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::chdir("/");
        // Its start-up checks may reach nothing but a closed loopback port.
        ::setenv("ZELVO_SITE_URL", "https://127.0.0.1:9", 1);
        ::execl((dir / "ZELVO").c_str(), "ZELVO", nullptr);
        std::_Exit(127);
    }
    // Polls every 50 ms for a window of that name while the program runs; 0 when none came.
    auto wait_for = [&](const std::string& name, bool prefix) -> unsigned long {
        const auto deadline = std::chrono::steady_clock::now() + servertest::program_wait_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (unsigned long w = screen.find(name, prefix)) return w;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ADD_FAILURE() << "ZELVO ended early with status " << status;
                pid = -1;
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    };
    zelvo::tk::Interp tk(zelvo::tk::InterpOptions{.withdrawn = true, .class_name = ""});
    // The splash is a borderless top-level window named after its widget (".splash<n>").
    const unsigned long splash = wait_for("splash", true);
    EXPECT_NE(splash, 0u) << "no splash";
    if (splash) zelvo::testing::screenshot(tk, "desk-splash");
    const std::string title =
        "ZELVO Radio Modem " + zelvo::sitelink::APP_VERSION + " (" + zelvo::sitelink::APP_BUILD + ")";
    const unsigned long w = pid > 0 ? wait_for(title, false) : 0;
    ASSERT_NE(w, 0u) << "no window named " << title;
    EXPECT_EQ(screen.find("splash", true), 0u) << "the splash stays after the window opened";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    zelvo::testing::screenshot(tk, "desk-program");
    servertest::expect_program_icon(screen, w, dir);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
}

}  // namespace
