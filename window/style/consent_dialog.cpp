// The modal privacy-policy window.
#include "deskstyle.hpp"

#include <algorithm>

namespace zelvo::desk {

using sitelink::CONSENT_TEXT;
using sitelink::PRIVACY_URL;
using sitelink::StatePath;

namespace {

// Builds the window, then blocks in wait_window until it is destroyed. The answer is set only by
// the accept and decline actions, which capture it by reference.
bool run_dialog(tk::Interp& interp, const tk::Widget& root, const ConsentHooks& hooks) {
    bool answer = false;
    tk::Widget top = interp.make("toplevel", root, {}, "consent");
    interp.call({"wm", "title", top, "ZELVO privacy policy"});
    interp.call({"wm", "resizable", top, 0, 0});
    // Owned by root as its child, but not made transient: the callers' main windows are
    // still hidden, and a transient window would stay hidden with them. It stays off the
    // screen until it has been placed.
    interp.call({"wm", "withdraw", top});

    tk::Widget outer = top.make("ttk::frame", {"-padding", 14}, "outer");
    outer.pack({"-fill", "both", "-expand", 1});
    tk::Widget heading = outer.make("ttk::label", {"-text", "Before you use ZELVO",
                                                   "-font", tk::Value::list({"Segoe UI", 13, "bold"})}, "heading");
    heading.pack({"-side", "top", "-anchor", "w"});

    tk::Widget box = outer.make("ttk::frame", {}, "box");
    // The buttons are packed before the text box so that pack gives them space first and they stay
    // visible when the window is short.
    tk::Widget buttons = outer.make("ttk::frame", {}, "buttons");
    buttons.pack({"-side", "bottom", "-fill", "x"});
    box.pack({"-side", "top", "-fill", "both", "-expand", 1, "-pady", 10});
    tk::Widget text = box.make("text", {"-width", 78, "-height", 24, "-wrap", "word", "-relief", "solid",
                                        "-borderwidth", 1, "-padx", 8, "-pady", 6,
                                        "-font", tk::Value::list({"Segoe UI", 10})}, "text");
    tk::Widget bar = box.make("ttk::scrollbar", {"-orient", "vertical"}, "bar");
    // The scrollbar and text are linked both ways: the bar scrolls the text, and the text updates
    // the bar's position.
    bar.configure({"-command", tk::Value::list({text.path(), "yview"})});
    text.configure({"-yscrollcommand", tk::Value::list({bar.path(), "set"})});
    bar.pack({"-side", "right", "-fill", "y"});
    text.pack({"-side", "left", "-fill", "both", "-expand", 1});
    text.call({"insert", "1.0", CONSENT_TEXT});
    // Disabled only after the insert, because a disabled text widget ignores inserts.
    text.configure({"-state", "disabled"});

    // The test hook replaces the browser when it is set.
    tk::Command read = interp.action([&] { if (hooks.open_url) hooks.open_url(PRIVACY_URL); else open_browser(PRIVACY_URL); }, "policy");
    tk::Command accept = interp.action([&] { answer = true; top.destroy(); }, "accept");
    tk::Command decline = interp.action([&] { answer = false; top.destroy(); }, "decline");
    buttons.make("ttk::button", {"-text", "Read the full policy", "-command", read}, "read")
        .pack({"-side", "left"});
    buttons.make("ttk::button", {"-text", "Decline and exit", "-command", decline}, "decline")
        .pack({"-side", "right"});
    buttons.make("ttk::button", {"-text", "I accept", "-command", accept}, "accept")
        .pack({"-side", "right", "-padx", 8});
    // Closing the window from its title bar counts as declining.
    interp.call({"wm", "protocol", top, "WM_DELETE_WINDOW", decline});

    // Lays out pending geometry so that reqwidth and reqheight hold the real requested size.
    interp.update_idletasks();
    int w = top.winfo_int("reqwidth"), h = top.winfo_int("reqheight");
    int sw = top.winfo_int("screenwidth"), sh = top.winfo_int("screenheight");
    // Centred horizontally and one third down the screen: with sw 1920 and w 700, x is 610. max
    // keeps a window larger than the screen at the top-left corner.
    int x = std::max(0, (sw - w) / 2), y = std::max(0, (sh - h) / 3);
    interp.call({"wm", "geometry", top, "+" + std::to_string(x) + "+" + std::to_string(y)});
    interp.call({"wm", "deiconify", top});

    // The grab makes the window modal within this interpreter.
    interp.call({"grab", "set", top});
    interp.call({"raise", top});
    if (hooks.shown) hooks.shown(interp, top);
    // The shown hook may already have destroyed the window; waiting on a destroyed window is
    // skipped.
    if (top.exists()) interp.wait_window(top);
    return answer;
}

}  // namespace

bool consent_dialog(tk::Interp* interp, const ConsentHooks& hooks) {
    if (interp) return run_dialog(*interp, interp->root(), hooks);
    // With no interpreter, a private one with a withdrawn root is made for the dialog and its root
    // destroyed afterwards.
    tk::InterpOptions options;
    options.withdrawn = true;
    tk::Interp own(options);
    bool answer = run_dialog(own, own.root(), hooks);
    own.root().destroy();
    return answer;
}

bool ensure_consent(tk::Interp* interp, const StatePath& path, const ConsentHooks& hooks) {
    // The dialog is passed as the asking step of sitelink's gate, along with the state path.
    return sitelink::ensure_consent([&] { return consent_dialog(interp, hooks); }, path);
}

}  // namespace zelvo::desk
