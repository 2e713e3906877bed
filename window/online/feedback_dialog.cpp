// The "Send feedback" window: kind, message, contact and callsign, sent to the website on
// a worker thread; the answer comes back through the window's queue.
#include "stationdesk.hpp"

namespace zelvo::desk {

using tk::Value;
using tk::Widget;
using Json = nlohmann::ordered_json;

void App::open_feedback() {
    try {
        // An existing window is brought forward, with the cursor in its message box, instead of
        // opening a second one; a TclError from a stale handle falls through and a new window is
        // built.
        if (_fb_win.valid() && _fb_win.exists()) {
            root.tcl({"raise", _fb_win});
            root.tcl({"focus", "-force", fb_text});
            return;
        }
    } catch (const tk::TclError&) {
    }
    _fb_cmds.clear();  // the commands of a window that is gone
    // Each callback is registered with the toolkit and held in _fb_cmds for the window's life; the
    // returned Tcl command name is what a widget's -command receives.
    auto command = [this](std::function<void()> fn, std::string_view hint) {
        _fb_cmds.push_back(tk.action(std::move(fn), hint));
        return Value(_fb_cmds.back().name());
    };
    const Palette colours = palette();
    Widget w = root.make("toplevel", {"-background", colours["bg"]}, "feedback");
    _fb_win = w;
    w.tcl({"wm", "title", w, "Send feedback"});
    w.tcl({"wm", "transient", w, root});
    w.tcl({"wm", "resizable", w, 0, 0});
    Widget f = w.make("ttk::frame", {"-padding", 14}, "f");
    f.pack({"-fill", "both", "-expand", 1});
    f.tcl({"grid", "columnconfigure", f, 1, "-weight", 1});

    // Fresh variables on every build, so a reopened window starts at "Idea" with an empty contact,
    // the callsign box unticked and no status.
    fb_kind = var("Idea");
    fb_contact = var("");
    fb_include_cs = var(Value::boolean(false));
    fb_status = var("");

    f.make("ttk::label", {"-text", "What kind?"}).grid({"-row", 0, "-column", 0, "-sticky", "w"});
    // Readonly, so only labels from FEEDBACK_KINDS can be chosen; submit_feedback maps the chosen
    // label back to the value it sends.
    f.make("ttk::combobox", {"-textvariable", fb_kind.name(), "-values", Value::list(FEEDBACK_KINDS.labels()),
                             "-state", "readonly", "-width", 12}, "kind")
        .grid({"-row", 0, "-column", 1, "-sticky", "w", "-padx", 8});
    f.make("ttk::label", {"-text", "Your message"})
        .grid({"-row", 1, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady", Value::list({10, 2})});
    fb_text = f.make("text", {"-width", 64, "-height", 9, "-wrap", "word"}, "text");
    style_log(fb_text);
    fb_text.grid({"-row", 2, "-column", 0, "-columnspan", 2, "-sticky", "ew"});
    f.make("ttk::label", {"-text", "Contact (optional)"})
        .grid({"-row", 3, "-column", 0, "-sticky", "w", "-pady", Value::list({10, 0})});
    f.make("ttk::entry", {"-textvariable", fb_contact.name(), "-width", 44}, "contact")
        .grid({"-row", 3, "-column", 1, "-sticky", "ew", "-padx", 8, "-pady", Value::list({10, 0})});

    // The callsign as the box holds it now; the include box does not follow later edits.
    const std::string cs = sitelink::normalize_callsign(callsign.valid() ? callsign.str() : "");
    // An invalid callsign leaves _fb_callsign empty and the box disabled, so submit_feedback sends
    // no callsign even if the variable reads true.
    const bool valid = sitelink::valid_callsign(cs);
    _fb_callsign = valid ? cs : "";
    f.make("ttk::checkbutton",
           {"-text", valid ? "Include my callsign (" + cs + ")" : "Include my callsign (enter one in the Callsign box first)",
            "-variable", fb_include_cs.name(), "-state", valid ? "normal" : "disabled"},
           "include")
        .grid({"-row", 4, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady", Value::list({6, 0})});
    f.make("ttk::label",
           {"-text", "Sent to " + sitelink::SITE_HOST +
                         " only when you press Send, and read by the site owner on a private page (not published). "
                         "Nothing else about you or your radio goes with it: just the kind, your message, the program "
                         "version, and the contact and callsign if you add them. See the privacy policy.",
            "-style", "Hint.TLabel", "-wraplength", 520, "-justify", "left"},
           "privacy")
        .grid({"-row", 5, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady", Value::list({10, 0})});

    Widget bar = f.make("ttk::frame", {}, "bar");
    bar.grid({"-row", 6, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady", Value::list({12, 0})});
    // One close command serves both Cancel and the title bar's close button; destroying an already
    // gone window throws a TclError, which is ignored. Closing does not stop a send already
    // running.
    const Value close_cmd = command([w] {
        try {
            w.destroy();
        } catch (const tk::TclError&) {
        }
    }, "fbclose");
    fb_send = bar.make("ttk::button", {"-text", "Send", "-style", "Accent.TButton", "-command",
                                       command([this] { submit_feedback(); }, "fbsend")}, "send");
    fb_send.pack({"-side", "right"});
    bar.make("ttk::button", {"-text", "Cancel", "-command", close_cmd}, "cancel").pack({"-side", "right", "-padx", 8});
    bar.make("ttk::label", {"-textvariable", fb_status.name(), "-style", "Hint.TLabel"}, "status").pack({"-side", "left"});
    w.tcl({"wm", "protocol", w, "WM_DELETE_WINDOW", close_cmd});
    try {
        w.tcl({"focus", fb_text});
    } catch (const tk::TclError&) {
    }
}

void App::submit_feedback() {
    // _fb_sending stays true until _feedback_done, so a second press while a send runs does
    // nothing.
    if (_fb_sending) return;
    // "end-1c" leaves out the newline a text widget always keeps at its end; stripping means a
    // message of only spaces counts as empty.
    const std::string text = strip(fb_text.call({"get", "1.0", "end-1c"}).str());
    if (text.empty()) {
        fb_status.set("Write a message first.");
        return;
    }
    const std::string* value = FEEDBACK_KINDS.find(fb_kind.str());
    // A label FEEDBACK_KINDS does not know is sent as "other".
    const std::string kind = value ? *value : "other";
    // The website's feedback request has no callsign field (it knows the account's), so
    // an included callsign travels at the head of the contact, as the box offered it.
    const std::string cs = fb_include_cs.to_bool() ? _fb_callsign : "";
    const std::string contact = feedback_contact(fb_contact.str(), cs);
    _fb_sending = true;
    fb_send.configure({"-state", "disabled"});
    fb_status.set("Sending\u2026");
    // The worker gets copies of the strings and the state path and touches no widget; its result
    // comes back through post and reaches _feedback_done on the window's side.
    _online_workers.start([this, kind, text, contact, cs, path = opts_.state_path] {
        post(OnlineMessage{"feedback_done", sitelink::send_feedback(kind, text, contact, cs, path)});
    });
}

void App::_feedback_done(const Json& payload) {
    _fb_sending = false;
    // Anything but a string is treated as "failed", which feedback_result_text turns into the
    // could-not-reach message.
    const std::string result = payload.is_string() ? payload.get<std::string>() : "failed";
    bool open = false;
    try {
        // The operator may have closed the window while the send ran; open decides where the
        // outcome is shown.
        open = _fb_win.valid() && _fb_win.exists();
    } catch (const tk::TclError&) {
    }
    if (result == "sent") {
        log_line("Feedback sent. Thank you. Replies appear on the Feedback tab.", "ok");
        if (online) fbtab->refresh();
        if (open) {
            try {
                _fb_win.destroy();
            } catch (const tk::TclError&) {
            }
        }
        dialogs.show_info({.title = "Feedback sent", .text = "Thank you. Your feedback was sent."});
        return;
    }
    const std::string message = feedback_result_text(result);
    // With the window open, the message stays in it and Send is enabled again for a retry; with it
    // closed, a warning dialog tells the operator instead.
    if (open) {
        fb_send.configure({"-state", "normal"});
        fb_status.set(message);
    } else {
        dialogs.show_error({.title = "Feedback not sent", .text = message, .icon = tk::MessageIcon::warning});
    }
}

}  // namespace zelvo::desk
