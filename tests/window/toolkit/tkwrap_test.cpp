#include "tkwrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "scripted_dialogs.hpp"

namespace {

using namespace zelvo::tk;

// SetUp installs a sink that collects every reported error, so each test can assert exactly what
// reached it.
class TkTest : public ::testing::Test {
protected:
    Interp tk;
    std::vector<std::string> errors;
    void SetUp() override {
        tk.set_error_sink([this](const std::string& m) { errors.push_back(m); });
    }
};

// Text that would run a command, read a variable or break the quoting if it were ever
// pasted into a script.
const std::vector<std::string> kHostile = {
    "[exec touch /tmp/zelvo_tk_pwned]",
    "$victim and ${victim} and $::victim",
    "{unbalanced { brace} }",
    "back\\slash \\n \\u0041 \\[exec ls\\] trailing\\",
    "\"quoted\" ; set victim changed ; # comment",
    "line one\nline two\ttab",
    std::string("nul\0inside", 10),
    "non-ASCII: \xc3\x9f \xe2\x82\xac \xf0\x9f\x93\xbb",
    "",
};

TEST_F(TkTest, HostileTextPassesThroughUnchangedAndRunsNothing) {
    // Removes the marker file first, so a file left from an earlier run cannot fail the check at
    // the end.
    std::filesystem::remove("/tmp/zelvo_tk_pwned");
    // Several of the test strings name victim, so its value must still be "untouched" at the end.
    tk.call({"set", "victim", "untouched"});
    Widget entry = tk.make("ttk::entry", tk.root());
    Widget text = tk.make("text", tk.root());
    Widget label = tk.make("ttk::label", tk.root());
    std::vector<std::string> seen;
    // Registers a C++ callback as a Tcl command. It records its argument and returns it, so the
    // check covers both directions across the boundary.
    Command echo = tk.command([&](Args a) {
        seen.push_back(a[0].str());
        return a[0];
    });
    Var var = tk.variable();
    for (const std::string& s : kHostile) {
        // Each widget is cleared before each string, so get returns only the current string.
        entry.call({"delete", 0, "end"});
        entry.call({"insert", 0, s});
        EXPECT_EQ(entry.call({"get"}).str(), s);

        text.call({"delete", "1.0", "end"});
        text.call({"insert", "end", s, "tx"});
        EXPECT_EQ(text.call({"get", "1.0", "end - 1 chars"}).str(), s);

        label.configure({"-text", s});
        EXPECT_EQ(label.cget("-text").str(), s);

        var.set(s);
        EXPECT_EQ(var.str(), s);

        EXPECT_EQ(tk.call({echo, s}).str(), s);
        // The list round trip must keep braces, backslashes and the empty string as one whole
        // element.
        EXPECT_EQ(Value::list({s, "x"}).to_strings().at(0), s);
    }
    // Equal in order, so the callback ran exactly once per string, the empty string and the one
    // with the embedded NUL included.
    EXPECT_EQ(seen, kHostile);
    EXPECT_FALSE(std::filesystem::exists("/tmp/zelvo_tk_pwned"));
    EXPECT_EQ(tk.call({"set", "victim"}).str(), "untouched");
    EXPECT_TRUE(errors.empty());
}

// An exception from a C++ callback, or a TclError from a call nested inside one, stops at the
// boundary. It is reported to the sink with a kind prefix, and the outer call does not throw.
TEST_F(TkTest, CallbackErrorsStopAtTheBoundary) {
    Command boom = tk.action([] { throw zelvo::InvalidValue("Bad callsign."); });
    Command inner = tk.action([this] { tk.call({"no_such_command_here"}); });
    EXPECT_NO_THROW(tk.call({boom}));
    EXPECT_NO_THROW(tk.call({inner}));
    ASSERT_EQ(errors.size(), 2u);
    // The sink shows the kind name "ValueError", not the C++ class name.
    EXPECT_EQ(errors[0], "ValueError: Bad callsign.");
    EXPECT_EQ(errors[1].rfind("TclError: invalid command name", 0), 0u) << errors[1];
    // A failing Tcl script in a binding becomes a background error, also to the sink.
    tk.call({"after", 0, "error {from a script}"});
    tk.update();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[2], "TclError: from a script");
}

TEST_F(TkTest, ErrorsOfCallsAreThrownAsTclError) {
    try {
        tk.call({"winfo", "reqwidth", ".nothing"});
        FAIL();
    } catch (const TclError& e) {
        EXPECT_STREQ(e.kind(), "TclError");
        EXPECT_NE(std::string(e.what()).find(".nothing"), std::string::npos);
    }
    // "yes" converts to true, but a non-numeric string throws TclError on to_int.
    EXPECT_THROW(Value("abc").to_int(), TclError);
    EXPECT_EQ(Value("12").to_int(), 12);
    EXPECT_DOUBLE_EQ(Value(2.5).to_double(), 2.5);
    EXPECT_TRUE(Value("yes").to_bool());
}

TEST_F(TkTest, TimersRunInOrderAndCancel) {
    std::vector<int> order;
    // The later timer is made first: timers run by due time, not by when they were made.
    // That order is only defined when both were made within 30 ms of each other.
    auto made = std::chrono::steady_clock::now();
    tk.after(30, [&] { order.push_back(30); });
    tk.after(0, [&] { order.push_back(0); });
    // Timing this against 25 ms leaves a margin under the 30 ms gap between the two timers.
    bool made_together = std::chrono::steady_clock::now() - made < std::chrono::milliseconds(25);
    TimerId gone = tk.after(10, [&] { order.push_back(10); });
    tk.after_idle([&] { order.push_back(-1); });
    TimerId gone_idle = tk.after_idle([&] { order.push_back(-2); });
    tk.cancel(gone);
    tk.cancel(gone_idle);
    tk.after(5, [] { throw std::runtime_error("timer failed"); });
    // Four remain: the timers at 0, 5 and 30 ms and one idle callback. The two cancelled ones are
    // gone.
    EXPECT_EQ(tk.pending_timers(), 4u);
    while (tk.pending_timers() > 0) tk.do_one_event(true);
    // Whether the idle callback runs before or after a timer depends on when the timer fell
    // due, so only the timers' own order is checked.
    std::vector<int> timers;
    // Negative values mark idle callbacks.
    for (int v : order) if (v >= 0) timers.push_back(v);
    if (made_together) EXPECT_EQ(timers, (std::vector<int>{0, 30}));
    std::sort(order.begin(), order.end());
    // After sorting, only the survivors remain. The cancelled entries are absent, and the throwing
    // timer adds nothing to order.
    EXPECT_EQ(order, (std::vector<int>{-1, 0, 30}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "RuntimeError: timer failed");
}

// Each invoke of the checkbutton toggles the variable and fires the trace. set(1) is the third
// write, and after the trace is dropped, writes stop counting.
TEST_F(TkTest, VariablesTraceWritesFromWidgets) {
    Var on = tk.variable(0);
    int writes = 0;
    Trace t = on.on_write([&] { ++writes; });
    Widget box = tk.make("ttk::checkbutton", tk.root(), {"-variable", on.name()});
    box.call({"invoke"});
    EXPECT_TRUE(on.to_bool());
    box.call({"invoke"});
    EXPECT_FALSE(on.to_bool());
    on.set(1);
    EXPECT_EQ(writes, 3);
    // Assigning an empty Trace releases the old one, which ends the trace.
    t = Trace();
    on.set(0);
    EXPECT_EQ(writes, 3);
}

TEST_F(TkTest, EventsCarryTheirFields) {
    Widget f = tk.make("ttk::frame", tk.root(), {"-width", 100, "-height", 50});
    Event got;
    Command c = tk.bind(f.path(), "<<Probe>>", [&](const Event& e) { got = e; });
    tk.call({"event", "generate", f, "<<Probe>>", "-x", 7, "-y", 9});
    EXPECT_EQ(got.widget, f.path());
    EXPECT_EQ(got.x, 7);
    EXPECT_EQ(got.y, 9);
    Command wheel = tk.bind(f.path(), "<MouseWheel>", [&](const Event& e) { got = e; });
    // A wheel event's -delta arrives in Event::delta, keeping its sign.
    tk.call({"event", "generate", f, "<MouseWheel>", "-delta", -120});
    EXPECT_EQ(got.delta, -120);
}

// Sends key events for Tcl's special characters. Each must reach the callback as plain text, reach
// the entry, and run nothing.
TEST_F(TkTest, TypedScriptCharactersReachCallbacksAsText) {
    tk.call({"set", "victim", "untouched"});
    Widget entry = tk.make("ttk::entry", tk.root());
    entry.pack();
    tk.call({"focus", "-force", entry});
    tk.update();
    std::vector<std::string> chars, keys;
    Command c = tk.bind(entry.path(), "<KeyPress>", [&](const Event& e) {
        chars.push_back(e.char_text);
        keys.push_back(e.keysym);
    });
    const std::vector<std::string> keysyms = {"bracketleft", "dollar", "braceleft", "backslash",
                                              "quotedbl", "semicolon", "bracketright"};
    for (const std::string& k : keysyms) tk.call({"event", "generate", entry, "<KeyPress>", "-keysym", k});
    tk.update();
    EXPECT_EQ(keys, keysyms);
    EXPECT_EQ(chars, (std::vector<std::string>{"[", "$", "{", "\\", "\"", ";", "]"}));
    // With C++ escapes removed, the entry holds [${\";] — all seven characters in order.
    EXPECT_EQ(entry.call({"get"}).str(), "[${\\\";]");
    EXPECT_EQ(tk.call({"set", "victim"}).str(), "untouched");
    EXPECT_TRUE(errors.empty());
}

TEST_F(TkTest, ImagesAndZoom) {
    Image small = tk.photo_blank(3, 2);
    // Zooming by 2 doubles each side: 3x2 becomes 6x4.
    Image big = tk.photo_zoomed(small, 2);
    EXPECT_EQ(big.width(), 6);
    EXPECT_EQ(big.height(), 4);
    std::string name = small.name();
    // Dropping the last handle deletes the image, so its name leaves image names.
    small = Image();
    EXPECT_EQ(tk.call({"image", "names"}).str().find(name), std::string::npos);
    EXPECT_THROW(tk.photo_from_file("/nonexistent/picture.png"), TclError);
}

TEST_F(TkTest, OnlyTheWindowThreadMayCall) {
    bool threw = false;
    // The call comes from a second thread; the wrapper must throw InternalError instead of using
    // the interpreter.
    std::thread([&] {
        try {
            tk.call({"set", "x", 1});
        } catch (const zelvo::InternalError&) {
            threw = true;
        }
    }).join();
    EXPECT_TRUE(threw);
}

// The handles are destroyed after their Interp. The test passes if those destructors do not crash.
TEST(TkHandles, OutlivingTheInterpreterIsHarmless) {
    Command c;
    Var v;
    Image i;
    Trace t;
    {
        Interp tk;
        c = tk.action([] {});
        v = tk.variable("x");
        t = v.on_write([] {});
        i = tk.photo_blank(1, 1);
    }
    SUCCEED();
}

// Answers are used in the order they are queued, and every request is recorded with its kind,
// title and text. Once the answers run out, yes/no gives false and the save dialog gives nullopt.
// show_error uses no answer, yet it is recorded as the sixth request.
TEST(ScriptedDialogs, AnswersInOrderAndRecordsEveryRequest) {
    ScriptedDialogs d;
    d.answer(true).answer(false).answer_file("/tmp/a.wav");
    // The calls go through the Dialogs base, as they would in code under test.
    Dialogs& ui = d;
    EXPECT_TRUE(ui.ask_yes_no({.title = "Long transmission", .text = "Send?"}));
    EXPECT_FALSE(ui.ask_ok_cancel({.title = "Sure", .text = "Really?"}));
    EXPECT_EQ(ui.open_file({.title = "Open WAV"}), "/tmp/a.wav");
    // Script used up: answered as if the window was closed.
    EXPECT_FALSE(ui.ask_yes_no({.title = "Again", .text = "?"}));
    EXPECT_EQ(ui.save_file({.title = "Save"}), std::nullopt);
    ui.show_error({.title = "Error", .text = "Bad."});
    ASSERT_EQ(d.asked().size(), 6u);
    EXPECT_EQ(d.asked()[0].kind, ScriptedDialogs::Kind::yes_no);
    EXPECT_EQ(d.asked()[0].title, "Long transmission");
    EXPECT_EQ(d.asked()[5].kind, ScriptedDialogs::Kind::error);
    EXPECT_EQ(d.asked()[5].text, "Bad.");
    EXPECT_EQ(d.unused_answers(), 0u);
}

}  // namespace

namespace {

using namespace zelvo::tk;

// Tk's own message box, answered by pressing one of its buttons from a timer.
TEST(TkDialogs, MessageBoxesAnswerAndShowTextAsIs) {
    Interp tk;
    TkDialogs dialogs(tk);
    std::string shown;
    // The dialog calls below wait until the box closes. press sets a timer first, which fires
    // during that wait, reads the message and invokes the named button.
    auto press = [&](const char* button) {
        // button is captured by value because press returns long before the timer fires. tk and
        // shown are locals that live until the test ends.
        tk.after(150, [&tk, &shown, button] {
            shown = tk.call({".__tk__messagebox.msg", "cget", "-text"}).str();
            tk.call({std::string(".__tk__messagebox.") + button, "invoke"});
        });
    };
    press("yes");
    // Text with [, $ and { would change if anything evaluated it, so seeing it unchanged shows it
    // was passed as plain text.
    EXPECT_TRUE(dialogs.ask_yes_no({.title = "Q", .text = "[exec false] $x {"}));
    EXPECT_EQ(shown, "[exec false] $x {");
    press("no");
    EXPECT_FALSE(dialogs.ask_yes_no({.title = "Q", .text = "again"}));
    press("cancel");
    EXPECT_FALSE(dialogs.ask_ok_cancel({.title = "Q", .text = "sure?"}));
    press("ok");
    dialogs.show_error({.title = "Error", .text = "Bad."});
    EXPECT_EQ(shown, "Bad.");
}

TEST(TkDialogs, ASaveDialogStaysAboveAMainWindowJustBroughtBack) {
    Interp tk;
    TkDialogs dialogs(tk);
    tk.call({"wm", "geometry", ".", "400x300+10+10"});
    tk.update();
    // The window is iconified, then brought back and raised just before save_file, so the dialog
    // opens while the main window is being restored.
    tk.call({"wm", "iconify", "."});
    tk.update();
    // As a received file's prompt does: bring the window back, then ask at once.
    tk.call({"wm", "deiconify", "."});
    tk.call({"raise", "."});
    std::string transient, above;
    tk.after(300, [&] {
        const std::string w = ".__tk_filedialog";
        // The dialog must be transient for "." and stacked above it; stackorder isabove answers 1
        // when it is.
        transient = tk.call({"wm", "transient", w}).str();
        above = tk.call({"wm", "stackorder", w, "isabove", "."}).str();
        // Pressing cancel makes save_file return nullopt.
        tk.call({w + ".contents.f2.cancel", "invoke"});
    });
    EXPECT_EQ(dialogs.save_file({.title = "Save received file", .parent = ".", .initial_file = "a.bin"}), std::nullopt);
    EXPECT_EQ(transient, ".");
    EXPECT_EQ(above, "1");
    EXPECT_EQ(tk.call({"bind", "TkFDialog", "<Map>"}).str(), "");  // nothing left behind
}

}  // namespace
