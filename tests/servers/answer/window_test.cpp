// The server window under Xvfb: its layout and defaults, listening by itself, the settings
// mirrored both ways, text from the air shown literally, and closing.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "server_fixture.hpp"

namespace servertest {
namespace {

namespace fs = std::filesystem;
using zelvo::tk::Value;

// Flushes pending drawing with update(), then saves the whole root window as a PNG under
// test-output/servers beside the build folder, using the import tool. The command's status is
// discarded, so a missing tool does not fail the test.
void screenshot(zelvo::tk::Interp& tk, const std::string& name) {
    tk.update();
    fs::path out = fs::path(ZELVO_BIN_DIR).parent_path() / "test-output" / "servers";
    fs::create_directories(out);
    std::string command = "import -window root '" + (out / (name + ".png")).string() + "' 2>/dev/null";
    (void)std::system(command.c_str());
}

// Owns a Tk interpreter and the window under test, on top of the server fixture.
class WindowTest : public ServerTest {
protected:
    // The window owns its Server and is destroyed first, while the tk member is still alive.
    ~WindowTest() override {
        window.reset();
        server.reset();
    }
    // Builds the window around a fresh Server, fixes the time stamp so log lines are predictable,
    // and starts it. The server begins listening only once the event loop runs.
    void open() {
        window = std::make_unique<ServerWindow>(tk, std::make_unique<Server>(options()));
        window->server().stamp = [] { return std::string("[12:00:00] "); };
        window->start();
    }
    // Runs the event loop (in real time) until pred holds; false after max_ms.
    template <class Pred>
    bool loop_until(Pred pred, int max_ms = 3000) {
        // Checks pred before each 5 ms sleep and Tk update, so max_ms 3000 allows at most 600
        // rounds. The final call reports whether pred held at the end.
        for (int i = 0; i < max_ms / 5 && !pred(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            tk.update();
        }
        return pred();
    }
    // Text widget content from 1.0 to end, which includes the trailing newline Tk keeps.
    std::string log_box() const { return window->log.call({"get", "1.0", "end"}).str(); }

    zelvo::tk::Interp tk;
    std::unique_ptr<ServerWindow> window;
};

// Before any event loop runs, the window shows the defaults and the server is not running. tot_s
// shows as "180" while key_s and pause_s keep ".0".
TEST_F(WindowTest, OpensWithItsDefaultsAndListensByItself) {
    open();
    ServerWindow& w = *window;
    EXPECT_EQ(tk.call({"wm", "title", "."}).str(), "ZELVO Radio Server");
    EXPECT_EQ(w.status.str(), "Not running.");
    EXPECT_EQ(w.counts.str(), "");
    EXPECT_EQ(w.run_btn.cget("-text").str(), "Start server");
    const std::pair<const char*, const char*> values[] = {
        {"callsign", ""}, {"morse", "0"}, {"id_new", "1"}, {"loc_on", "1"}, {"out_dev", "System default"},
        {"level", "0.7"}, {"lead_in", "0.5"}, {"speed", "Fast (3x, tones 555-1140 Hz)"}, {"fec", "Off"},
        {"vox", "1"}, {"key_s", "5.0"}, {"pause_s", "6.0"}, {"tot_s", "180"}, {"sensitivity", "0.5"},
        {"trigger", "ping"}, {"reply", "pong"}, {"delay", "30.0"}, {"after_end", "1.0"}};
    for (const auto& [name, value] : values) EXPECT_EQ(w.vars.at(name).str(), value) << name;
    EXPECT_EQ(w.key_box.cget("-format").str(), "%.1f");
    EXPECT_EQ(w.key_box.cget("-state").str(), "normal");
    EXPECT_EQ(w.log.cget("-state").str(), "disabled");
    EXPECT_EQ(w.sens_text.str(), "normal  (starts at 55% tone)");
    EXPECT_FALSE(w.server().running);

    // Starting needs the event loop; each of these waits fails after 3 s.
    ASSERT_TRUE(loop_until([&] { return w.server().running; }));
    ASSERT_TRUE(loop_until([&] { return w.status.str() == "Listening\u2026"; }));
    EXPECT_EQ(w.run_btn.cget("-text").str(), "Stop server");
    EXPECT_EQ(w.counts.str(), "Replies sent: 0");
    EXPECT_NE(log_box().find("[12:00:00] Server started. Waiting for 'ping'"), std::string::npos);
    screenshot(tk, "answer-window");
}

TEST_F(WindowTest, TheLogKeepsTheEnginesLastLinesOnly) {
    // A server runs for weeks: after 100,000 lines the box holds the engine's last
    // LOG_KEEP, as the engine itself does, not all of them.
    open();
    const std::string pad(100, 'x');
    // About 100,000 lines of some 125 characters pass through log_line. The box must hold the same
    // LOG_KEEP lines as server().log, so its first line is number 100000 - LOG_KEEP. "end - 1
    // chars" sits at LOG_KEEP + 1 .0 because Tk keeps an empty line after the last newline.
    for (int i = 0; i < 100000; ++i) window->server().log_line("line " + std::to_string(i) + " " + pad, "note");
    const std::string last = window->log.call({"index", "end - 1 chars"}).str();
    EXPECT_EQ(last, std::to_string(LOG_KEEP + 1) + ".0");  // the empty line after the last newline
    EXPECT_EQ(window->log.call({"get", "1.0", "1.end"}).str(),
              "[12:00:00] line " + std::to_string(100000 - LOG_KEEP) + " " + pad);
    EXPECT_EQ(window->log.call({"get", "end - 2 lines", "end - 1 chars"}).str(), "[12:00:00] line 99999 " + pad + "\n");
    EXPECT_EQ(window->server().log.size(), LOG_KEEP);
    EXPECT_EQ(window->log.cget("-state").str(), "disabled");
}

// Writing a Tk variable reaches the server at once, as delay shows. vox and sensitivity need their
// on_ handler and refresh() before dependent widgets change, and location is normalised when its
// entry loses focus.
TEST_F(WindowTest, SettingsAreMirroredBothWays) {
    open();
    ServerWindow& w = *window;
    w.vars.at("delay").set("12");
    EXPECT_DOUBLE_EQ(w.server()._delay_s(), 12.0);
    w.vars.at("vox").set("0");
    w.server().on_vox();
    w.refresh();
    EXPECT_EQ(w.key_box.cget("-state").str(), "disabled");
    w.vars.at("location").set("jo22ab");
    tk.call({"event", "generate", w.loc_entry, "<FocusOut>"});
    tk.update();
    EXPECT_EQ(w.vars.at("location").str(), "JO22ab");
    w.vars.at("sensitivity").set("1");
    w.sens_scale.call({"set", 1.0});
    tk.update();
    w.server().on_sensitivity();
    w.refresh();
    EXPECT_EQ(w.sens_text.str(), "high  (starts at 1% tone)");
}

TEST_F(WindowTest, TextFromTheAirIsShownLiterally) {
    open();
    // The text mixes Tcl brackets, a variable, braces, a backslash and a control byte, and the
    // path holds a bracketed command. The window must still exist and the log must show both
    // verbatim, so Tcl evaluated none of it.
    const std::string nasty = "[destroy .] $tcl_version {x} \\n ; exit \x01";
    window->server().handle_events({message(nasty, true), message("ping", true, "[exit]")});
    tk.update();
    ASSERT_TRUE(window->root.exists());
    const std::string box = log_box();
    EXPECT_NE(box.find("Received: " + nasty + "\n"), std::string::npos) << box;
    EXPECT_NE(box.find("[path '[exit]']"), std::string::npos) << box;
}

TEST_F(WindowTest, ClosingSavesStopsAndDestroysTheWindow) {
    open();
    ASSERT_TRUE(loop_until([&] { return window->server().running; }));
    fs::remove(dir / "radio_server.json");
    // Runs whatever command the window registered for the close button, as a window manager would.
    tk.eval_fixed("eval [wm protocol . WM_DELETE_WINDOW]");
    EXPECT_TRUE(window->closed());
    EXPECT_FALSE(window->server().running);
    // The file was removed before closing, so its existence proves that closing saved the
    // settings.
    EXPECT_TRUE(fs::exists(dir / "radio_server.json"));
    EXPECT_EQ(window->server().log.back().text, "Server stopped.");
}

}  // namespace
}  // namespace servertest
