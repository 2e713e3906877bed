// memberwin: the window in which the operator signs in to a website account, creates one
// or asks for a password-reset mail.
//
// The window makes no network call on the window thread: each request is one call of the
// website client on a worker thread of the window's own, whose result comes back through
// a queue that the window polls every 80 ms. A good log-in or sign-up leaves the account
// in the shared state file, where the website client stores it.
//
// Threads: every member function runs on the window thread (the thread of the Interp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sitelink.hpp"
#include "tkwrap.hpp"

namespace zelvo::memberwin {

inline constexpr int POLL_MS = 80;

// The website calls the window makes; tests replace them. Each runs on a worker thread.
struct AccountCalls {
    std::function<sitelink::CodeMessage(const std::string& id, const std::string& password,
                                        const sitelink::StatePath&)>
        login = [](const std::string& i, const std::string& p, const sitelink::StatePath& s) {
            return sitelink::account_login(i, p, s);
        };
    std::function<sitelink::CodeMessage(const std::string& email, const std::string& password,
                                        const std::string& callsign, const sitelink::StatePath&)>
        signup = [](const std::string& e, const std::string& p, const std::string& c, const sitelink::StatePath& s) {
            return sitelink::account_signup(e, p, c, s);
        };
    std::function<bool(const std::string& email)> reset = [](const std::string& e) {
        return sitelink::account_reset_request(e);
    };
};

class AccountWindow {
public:
    // Builds and shows the window as a child of `parent`. on_login runs on the window
    // thread after a good log-in or sign-up (the account is then in the state file).
    AccountWindow(tk::Interp& tk, const tk::Widget& parent, sitelink::StatePath state_path = std::nullopt,
                  std::function<void()> on_login = {}, AccountCalls calls = {});
    // Waits for a request still running (the website client bounds it). Destroys the
    // window if it still stands.
    ~AccountWindow();
    AccountWindow(const AccountWindow&) = delete;
    AccountWindow& operator=(const AccountWindow&) = delete;

    // Whether the window still stands (the operator may have closed it).
    bool shown() const;
    // Raises the window and gives it the keyboard focus.
    void raise();
    bool busy() const { return busy_; }

    void submit();  // the main button, or Return in a box
    void forgot();  // "Forgot password…"
    void set_mode(const std::string& mode);  // "login" or "signup", as the radio buttons do

    // Widgets and variables, for the opener's tests.
    tk::Widget win, frame, form, go_btn;
    tk::Var msg, mode, v_id, v_pw, v_email, v_call;

private:
    struct Pending;
    using Done = std::function<void(AccountWindow&)>;
    void clear();
    void render();
    void head(const std::string& text);
    void draw_login();
    void render_form();
    void after_login(const sitelink::CodeMessage& result);
    void background(std::function<Done()> work);
    void poll();
    void on_destroyed();

    tk::Interp& tk_;
    sitelink::StatePath state_path_;
    std::function<void()> on_login_;
    AccountCalls calls_;
    bool busy_ = false;
    bool polling_ = false;
    tk::TimerId poll_timer_ = 0;
    tk::Command submit_cmd_, forgot_cmd_, mode_cmd_, return_cmd_, destroy_cmd_;
    std::shared_ptr<Pending> pending_;
    Workers workers_;  // last: joined before the members its jobs use go
};

}  // namespace zelvo::memberwin
