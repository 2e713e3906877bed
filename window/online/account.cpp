// The website account as the window shows it: the Settings tab's account line, the
// sign-in window and the Feedback tab's link to the window.
#include "stationdesk.hpp"

namespace zelvo::desk {

namespace {

class AppFeedbackHost : public replychat::Host {
public:
    explicit AppFeedbackHost(App& app) : app_(app) {}
    bool online() const override { return app_.online; }
    void post(replychat::Result result) override { app_.post(FeedbackMessage{std::move(result)}); }
    void open_feedback() override { app_.open_feedback(); }
    sitelink::StatePath state_path() const override { return app_.options().state_path; }

private:
    App& app_;
};

std::string string_or_empty(const nlohmann::ordered_json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

std::unique_ptr<replychat::Host> make_feedback_host(App& app) { return std::make_unique<AppFeedbackHost>(app); }

void App::_show_account() {
    const auto rec = online ? account : sitelink::get_account(sitelink::load_state(opts_.state_path));
    if (rec.empty())
        account_line.set(online ? "Not logged in." : "Not logged in (offline mode).");
    else
        account_line.set("Logged in as " + string_or_empty(rec.value("callsign", nlohmann::ordered_json())) + "  (" +
                         string_or_empty(rec.value("email", nlohmann::ordered_json())) + ")");
    // Logging in talks to the website: only an online window offers it.
    if (online && rec.empty())
        login_btn.grid({"-row", 0, "-column", 3, "-sticky", "w", "-padx", tk::Value::list({10, 0})});
    else
        login_btn.tcl({"grid", "remove", login_btn});
}

void App::open_login() {
    if (_account_win && _account_win->shown()) {
        _account_win->raise();
        return;
    }
    // A closed window whose request still runs is kept until the window goes, so that the
    // request's thread is joined without holding up the operator.
    if (_account_win && _account_win->busy()) _closed_account_wins.push_back(std::move(_account_win));
    _account_win.reset();
    _account_win = std::make_unique<memberwin::AccountWindow>(tk, root, opts_.state_path, [this] {
        account = sitelink::get_account(sitelink::load_state(opts_.state_path));
        _show_account();
        if (_account_win) _account_win->win.destroy();
        log_line("Logged in to " + sitelink::SITE_HOST + ".", "ok");
    });
}

}  // namespace zelvo::desk
