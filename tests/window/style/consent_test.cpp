// The consent window under a virtual X server.
#include "deskstyle.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

using namespace zelvo::sitelink;
using zelvo::desk::consent_dialog;
using zelvo::desk::ConsentHooks;
using zelvo::desk::ensure_consent;
using namespace testutil;
namespace tk = zelvo::tk;

namespace {

// The descendant of w whose -text is `text` (empty handle when none).
tk::Widget find_text(tk::Interp& interp, const tk::Widget& w, const std::string& text) {
    // The search is depth-first in child order. Widgets without a -text option throw on cget and
    // are passed over, and the first match is returned.
    for (const std::string& child : interp.call({"winfo", "children", w}).to_strings()) {
        tk::Widget c = interp.widget(child);
        try {
            if (c.cget("-text").str() == text) return c;
        } catch (const std::exception&) {
        }
        if (tk::Widget found = find_text(interp, c, text); found.valid()) return found;
    }
    return {};
}

// Only DISPLAY is checked; an unreachable display is not detected here.
bool have_display() { return std::getenv("DISPLAY") != nullptr; }

}  // namespace

TEST(ConsentDialog, AcceptDeclineAndClose) {
    if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    tk::InterpOptions options;
    options.withdrawn = true;
    tk::Interp interp(options);
    struct Case { std::string action; bool answer; };
    for (const Case& c : {Case{"I accept", true}, {"Decline and exit", false}, {"close", false}}) {
        std::vector<std::string> opened;
        ConsentHooks hooks;
        hooks.open_url = [&](const std::string& url) { opened.push_back(url); };
        // The hook runs while the modal dialog is up; the scheduled after callbacks fire once its
        // event loop runs.
        hooks.shown = [&](tk::Interp& in, const tk::Widget& top) {
            EXPECT_EQ(in.call({"wm", "title", top}).str(), "ZELVO privacy policy");
            EXPECT_EQ(in.call({"wm", "resizable", top}).str(), "0 0");
            EXPECT_EQ(in.call({"grab", "current"}).str(), top.path());
            in.update();
            EXPECT_EQ(top.winfo_int("ismapped"), 1);  // shown, though the main window is hidden
            tk::Widget read = find_text(in, top, "Read the full policy");
            ASSERT_TRUE(read.valid());
            // At 20 ms the policy link is pressed, which should reach open_url; at 60 ms the
            // case's action is performed.
            in.after(20, [&in, read] { read.call({"invoke"}); });
            in.after(60, [&in, top, c] {
                EXPECT_TRUE(top.exists());  // reading the policy leaves the window open
                if (c.action == "close") {
                    // A window-manager close is simulated by running the WM_DELETE_WINDOW handler
                    // script directly.
                    std::string handler = in.call({"wm", "protocol", top, "WM_DELETE_WINDOW"}).str();
                    in.call({handler});
                } else {
                    find_text(in, top, c.action).call({"invoke"});
                }
            });
        };
        EXPECT_EQ(consent_dialog(&interp, hooks), c.answer) << c.action;
        // The policy link opens its URL exactly once per case, whatever the answer.
        EXPECT_EQ(opened, std::vector<std::string>{PRIVACY_URL});
        // No child of "." remains after the dialog returns.
        EXPECT_EQ(interp.call({"winfo", "children", "."}).str(), "");  // the window is gone
    }
}

// Given a null interpreter, consent_dialog makes its own main window, which stays withdrawn.
TEST(ConsentDialog, ContentsPlacementAndOwnMainWindow) {
    if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    bool checked = false;
    ConsentHooks hooks;
    hooks.shown = [&](tk::Interp& in, const tk::Widget& top) {
        EXPECT_EQ(in.call({"wm", "state", "."}).str(), "withdrawn");
        in.update();
        // Owned by a hidden main window, the consent window is still on the screen.
        EXPECT_EQ(in.call({"wm", "state", top}).str(), "normal");
        EXPECT_EQ(top.winfo_int("ismapped"), 1);
        EXPECT_EQ(in.call({"grab", "current"}).str(), top.path());
        int x = top.winfo_int("x"), y = top.winfo_int("y");
        // The expected placement assumes a 1280x800 screen: centred across and a third of the way
        // down, never negative. For example, a reqwidth of 600 gives x = 340.
        EXPECT_EQ(x, std::max(0, (1280 - top.winfo_int("reqwidth")) / 2));
        EXPECT_EQ(y, std::max(0, (800 - top.winfo_int("reqheight")) / 3));
        tk::Widget heading = find_text(in, top, "Before you use ZELVO");
        ASSERT_TRUE(heading.valid());
        // The text area holds the summary and is read-only.
        std::string text_path;
        // walk keeps the last Text widget it meets anywhere under top.
        std::function<void(const tk::Widget&)> walk = [&](const tk::Widget& w) {
            for (const std::string& child : in.call({"winfo", "children", w}).to_strings()) {
                if (in.call({"winfo", "class", child}).str() == "Text") text_path = child;
                walk(in.widget(child));
            }
        };
        walk(top);
        ASSERT_FALSE(text_path.empty());
        tk::Widget text = in.widget(text_path);
        EXPECT_EQ(text.cget("-state").str(), "disabled");
        EXPECT_EQ(text.cget("-wrap").str(), "word");
        // end-1c leaves out the newline Tk keeps after the last line.
        EXPECT_EQ(text.call({"get", "1.0", "end-1c"}).str(), CONSENT_TEXT);
        checked = true;
        find_text(in, top, "I accept").call({"invoke"});
    };
    EXPECT_TRUE(consent_dialog(nullptr, hooks));
    EXPECT_TRUE(checked);
}

// The first call shows the dialog and stores the acceptance in s.json. The second call reads it
// back and shows nothing, so shown stays 1.
TEST(ConsentDialog, EnsureConsentShowsTheWindowOnlyWhileNotAccepted) {
    if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    TempDir d;
    tk::InterpOptions options;
    options.withdrawn = true;
    tk::Interp interp(options);
    int shown = 0;
    ConsentHooks hooks;
    hooks.shown = [&](tk::Interp& in, const tk::Widget& top) {
        ++shown;
        in.after(10, [&in, top] { find_text(in, top, "I accept").call({"invoke"}); });
    };
    EXPECT_TRUE(ensure_consent(&interp, d / "s.json", hooks));
    EXPECT_TRUE(ensure_consent(&interp, d / "s.json", hooks));
    EXPECT_EQ(shown, 1);
    // The stored policy value is expected to be 6.
    EXPECT_EQ(load_state(d / "s.json")["policy"], 6);
}
