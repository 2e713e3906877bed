/*
 * Runs a sign-in and sign-up window whose network calls run on worker threads while their results
 * are shown on the window thread. submit and forgot hand a request to background, which runs it on
 * workers_ and queues a Done step in the shared Pending queue. poll runs every POLL_MS while the
 * window exists, takes each step and runs it against the window. busy_ lets only one request run
 * at a time, and the mode variable switches the form between login and signup rows.
 */
#include "memberwin.hpp"

#include <algorithm>
#include <span>
#include <deque>
#include <mutex>

#include "deskstyle.hpp"

namespace zelvo::memberwin {

using tk::Value;
using tk::Widget;

// Finished requests, shared with the worker threads: each is the step that shows its
// result on the window thread.
struct AccountWindow::Pending {
    // put runs on worker threads and take runs on the window thread; the mutex guards the deque
    // between them.
    std::mutex m;
    std::deque<Done> q;
    void put(Done d) {
        std::lock_guard lock(m);
        q.push_back(std::move(d));
    }
    // Returns nullopt when the queue is empty, which ends the while loop in poll.
    std::optional<Done> take() {
        std::lock_guard lock(m);
        if (q.empty()) return std::nullopt;
        Done d = std::move(q.front());
        q.pop_front();
        return d;
    }
};

namespace {

// Each row names its label, the window's variable as a member pointer, and whether the entry masks
// what is typed.
struct Row {
    const char* label;
    tk::Var AccountWindow::*var;
    bool secret;
};

const Row LOGIN_ROWS[] = {{"Email or callsign", &AccountWindow::v_id, false},
                          {"Password", &AccountWindow::v_pw, true}};
// The signup rows reuse v_pw, so a password typed in one mode stays in the other mode's box.
const Row SIGNUP_ROWS[] = {{"Email", &AccountWindow::v_email, false},
                           {"Callsign", &AccountWindow::v_call, false},
                           {"Password (10+ characters)", &AccountWindow::v_pw, true}};

// Input made only of whitespace counts as blank.
bool blank(const std::string& s) { return strip(s).empty(); }

}  // namespace

AccountWindow::AccountWindow(tk::Interp& tk, const Widget& parent, sitelink::StatePath state_path,
                             std::function<void()> on_login, AccountCalls calls)
    : tk_(tk),
      state_path_(std::move(state_path)),
      on_login_(std::move(on_login)),
      calls_(std::move(calls)),
      pending_(std::make_shared<Pending>()) {
    win = parent.make("toplevel", {}, "account");
    win.tcl({"wm", "title", win, "ZELVO account"});
    win.tcl({"wm", "resizable", win, 0, 0});
    frame = win.make("ttk::frame", {"-padding", 16});
    frame.pack({"-fill", "both", "-expand", 1});
    msg = tk_.variable("");
    mode = tk_.variable("login");
    v_id = tk_.variable("");
    v_pw = tk_.variable("");
    v_email = tk_.variable("");
    v_call = tk_.variable("");
    // The password leaves the toolkit's variables as soon as the window goes.
    destroy_cmd_ = tk_.bind(win.path(), "<Destroy>", [this](const tk::Event& e) {
        // The toplevel's binding also fires for its child widgets, so only the toplevel's own
        // destroy event clears the state.
        if (e.widget == win.path()) on_destroyed();
    });
    submit_cmd_ = tk_.action([this] { submit(); });
    forgot_cmd_ = tk_.action([this] { forgot(); });
    mode_cmd_ = tk_.action([this] { render_form(); });
    return_cmd_ = tk_.event_command([this](const tk::Event&) { submit(); });
    render();
    polling_ = true;
    poll_timer_ = tk_.after(POLL_MS, [this] { poll(); });

    tk_.update_idletasks();
    // The larger of the actual and requested sizes is used, since an unmapped window may report a
    // width or height of 1.
    const int w = std::max(win.winfo_int("width"), win.winfo_int("reqwidth"));
    const int h = std::max(win.winfo_int("height"), win.winfo_int("reqheight"));
    // The window is centred across the screen and placed a third of the way down, never at a
    // negative position. Example: on a 1920x1080 screen a 500x300 window goes to x=710, y=260.
    const int x = std::max((win.winfo_int("screenwidth") - w) / 2, 0);
    const int y = std::max((win.winfo_int("screenheight") - h) / 3, 0);
    win.tcl({"wm", "geometry", win, "+" + std::to_string(x) + "+" + std::to_string(y)});
    tk_.update_idletasks();  // place it before raising: raising an unplaced window maps it in the corner
    raise();
}

AccountWindow::~AccountWindow() {
    if (polling_) tk_.cancel(poll_timer_);
    polling_ = false;
    v_pw.set("");
    if (shown()) {
        try {
            win.destroy();
        } catch (const tk::TclError&) {
        }
    }
}

// A Tcl error from exists counts as not shown.
bool AccountWindow::shown() const {
    try {
        return win.exists();
    } catch (const tk::TclError&) {
        return false;
    }
}

void AccountWindow::raise() {
    if (!shown()) return;
    try {
        // deiconify would move a window that is not mapped yet back to the corner
        if (win.tcl({"wm", "state", win}).str() != "normal") win.tcl({"wm", "deiconify", win});
        win.tcl({"raise", win});
        win.tcl({"focus", "-force", win});
    } catch (const tk::TclError&) {
        // A window manager may refuse; the window still stands.
    }
}

void AccountWindow::on_destroyed() {
    v_pw.set("");
    if (polling_) tk_.cancel(poll_timer_);
    polling_ = false;
}

void AccountWindow::clear() {
    for (const Value& child : frame.tcl({"winfo", "children", frame}).to_list())
        tk_.widget(child.str()).destroy();
}

void AccountWindow::render() {
    clear();
    draw_login();
}

void AccountWindow::head(const std::string& text) {
    frame.make("ttk::label", {"-text", text, "-font", Value::list({desk::font_family(frame, "Segoe UI"), 13, "bold"})})
        .pack({"-anchor", "w"});
}

void AccountWindow::draw_login() {
    head("Sign in to " + sitelink::SITE_HOST);
    Widget modes = frame.make("ttk::frame");
    modes.pack({"-anchor", "w", "-pady", Value::list({0, 8})});
    modes.make("ttk::radiobutton", {"-text", "I have an account", "-value", "login", "-variable", mode.name(),
                                    "-command", mode_cmd_})
        .pack({"-side", "left"});
    modes.make("ttk::radiobutton", {"-text", "Create an account", "-value", "signup", "-variable", mode.name(),
                                    "-command", mode_cmd_})
        .pack({"-side", "left", "-padx", 14});

    form = frame.make("ttk::frame");
    form.pack({"-anchor", "w", "-fill", "x"});
    render_form();

    frame.make("ttk::label", {"-textvariable", msg.name(), "-wraplength", 460, "-justify", "left",
                              "-foreground", "#c0392b"})
        .pack({"-anchor", "w", "-pady", Value::list({10, 0})});

    Widget bar = frame.make("ttk::frame");
    bar.pack({"-fill", "x", "-pady", Value::list({12, 0})});
    go_btn = bar.make("ttk::button", {"-text", "Log in", "-style", "Accent.TButton", "-command", submit_cmd_});
    go_btn.pack({"-side", "right", "-padx", 8});
    bar.make("ttk::button", {"-text", "Forgot password\u2026", "-command", forgot_cmd_}).pack({"-side", "left"});
    // render_form runs a second time now that go_btn exists, so the button's label matches the
    // current mode.
    render_form();
}

void AccountWindow::render_form() {
    for (const Value& child : form.tcl({"winfo", "children", form}).to_list()) tk_.widget(child.str()).destroy();
    const bool signup = mode.str() == "signup";
    std::span<const Row> rows = signup ? std::span<const Row>(SIGNUP_ROWS) : std::span<const Row>(LOGIN_ROWS);
    Widget first;
    int i = 0;
    for (const Row& row : rows) {
        form.make("ttk::label", {"-text", row.label}).grid({"-row", i, "-column", 0, "-sticky", "w", "-pady", 3});
        Widget box = form.make("ttk::entry", {"-textvariable", (this->*row.var).name(), "-width", 34});
        if (row.secret) box.configure({"-show", "\u2022"});
        box.grid({"-row", i, "-column", 1, "-sticky", "w", "-padx", 10, "-pady", 3});
        // Return in any entry submits the form.
        tk_.bind(box.path(), "<Return>", return_cmd_);
        if (!first.valid()) first = box;
        ++i;
    }
    // go_btn may not exist yet, during the first render_form call from draw_login.
    if (go_btn.valid() && go_btn.exists()) go_btn.configure({"-text", signup ? "Create account" : "Log in"});
    if (first.valid()) first.tcl({"focus", first});
}

void AccountWindow::set_mode(const std::string& m) {
    mode.set(m);
    render_form();
}

void AccountWindow::submit() {
    const std::string password = v_pw.str();
    if (mode.str() == "signup") {
        const std::string email = v_email.str(), call = v_call.str();
        // The password is only checked for being empty and is not stripped, so a password of
        // spaces passes.
        if (blank(email) || blank(call) || password.empty()) {
            msg.set("Fill in all three boxes.");
            return;
        }
        // The values are copied into the worker lambda, so the worker never reads the toolkit's
        // variables.
        background([calls = calls_, email, password, call, path = state_path_] {
            auto result = calls.signup(email, password, call, path);
            return Done([result](AccountWindow& w) { w.after_login(result); });
        });
    } else {
        const std::string id = v_id.str();
        if (blank(id) || password.empty()) {
            msg.set("Enter your email or callsign and your password.");
            return;
        }
        background([calls = calls_, id, password, path = state_path_] {
            auto result = calls.login(id, password, path);
            return Done([result](AccountWindow& w) { w.after_login(result); });
        });
    }
}

void AccountWindow::after_login(const sitelink::CodeMessage& result) {
    // Any code other than ok shows the returned message and keeps the form as it is.
    if (result.code != "ok") {
        msg.set(result.message);
        return;
    }
    v_pw.set("");
    if (on_login_) on_login_();
}

void AccountWindow::forgot() {
    // The address comes from the login box, falling back to the signup email, and it must contain
    // an '@'.
    std::string address = strip(v_id.str());
    if (address.empty()) address = strip(v_email.str());
    if (address.find('@') == std::string::npos) {
        msg.set("Type your email address in the first box, then press Forgot password again.");
        return;
    }
    background([calls = calls_, address] {
        const bool took = calls.reset(address);
        return Done([took](AccountWindow& w) {
            w.msg.set(took ? "If that address has an account, a reset link is on its way."
                           : "Could not reach " + sitelink::SITE_HOST + ".");
        });
    });
}

void AccountWindow::background(std::function<Done()> work) {
    // A request made while another is running is ignored without any message.
    if (busy_) return;
    busy_ = true;
    msg.set("Working\u2026");
    workers_.run([work = std::move(work), pending = pending_] {
        Done done;
        try {
            done = work();
        } catch (const std::exception& e) {
            // The website client answers with status words; anything else still ends the request.
            std::string text = "Could not reach " + sitelink::SITE_HOST + ": " + describe_exception(e);
            done = [text](AccountWindow& w) { w.msg.set(text); };
        }
        // Whether the work succeeded or threw, one Done is queued, and poll clears busy_ when it
        // takes it.
        pending->put(std::move(done));
    });
}

void AccountWindow::poll() {
    // polling_ is true only while a tick is scheduled, so the destructor and on_destroyed cancel
    // only a pending timer.
    polling_ = false;
    while (auto done = pending_->take()) {
        busy_ = false;
        msg.set("");
        // Each result clears busy_ and the message, but its step runs only if the window still
        // exists.
        if (shown()) (*done)(*this);
    }
    // Polling stops for good once the window is gone.
    if (shown()) {
        polling_ = true;
        poll_timer_ = tk_.after(POLL_MS, [this] { poll(); });
    }
}

}  // namespace zelvo::memberwin
