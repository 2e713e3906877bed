// The sign-in window and the window's account box against the fake website on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "desk_fixture.hpp"
#include "fake_site.hpp"

namespace desktest {

namespace {

// Each test gets an App that talks to the fake site, with state and heard files under the
// fixture's `dir`.
class AccountNetTest : public DeskTest {
protected:
    // The state file is written before the App is constructed, so the App starts from that state.
    void make_online(const Json& state) {
        std::ofstream(dir / "state.json") << state.dump();
        AppOptions o;
        o.online = true;
        o.dialogs = &dialogs;
        o.audio = &audio;
        o.clock = [this] { return t; };
        // `script` is copied into the lambda, so every receiver the App asks for is built from the
        // script as it stood when make_online ran.
        o.make_receiver = [s = script] { return std::make_unique<ScriptedReceiver>(s); };
        o.state_path = dir / "state.json";
        o.heard_dir = dir;
        app = std::make_unique<App>(tk, std::move(o));
    }
    // Runs the event loop until the sign-in window is idle.
    void settle() {
        // The loop stops as soon as the sign-in window is gone or idle, or after 400 rounds of 10
        // ms (about four seconds). The last update at 303 then draws whatever the finished request
        // left behind.
        for (int i = 0; i < 400 && app->_account_win && app->_account_win->busy(); ++i) {
            tk.update();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        tk.update();
    }
    // `winfo manager` names the geometry manager of a mapped widget. So the button counts as shown
    // only while it is gridded, and not once it has been grid-forgotten.
    bool login_button_shown() { return tk.call({"winfo", "manager", app->login_btn}).str() == "grid"; }
};

TEST_F(AccountNetTest, LogInFromTheSettingsTabStoresTheAccountPrivately) {
    fake_site::set_routes(
        {{"/api/account/login", {{"status", 200}, {"body", R"({"token": "tok", "email": "a@b.c", "callsign": "AB1CD"})"}}}});
    make_online({{"policy", 6}});
    EXPECT_EQ(str(app->account_line), "Not logged in.");
    ASSERT_TRUE(login_button_shown());
    app->open_login();
    ASSERT_TRUE(app->_account_win && app->_account_win->shown());
    app->_account_win->v_id.set("AB1CD");
    app->_account_win->v_pw.set("correct horse");
    app->_account_win->submit();
    settle();
    EXPECT_EQ(app->account.value("token", ""), "tok");
    EXPECT_EQ(str(app->account_line), "Logged in as AB1CD  (a@b.c)");
    EXPECT_FALSE(login_button_shown());
    // Only the permission bits are compared: 0600 is read and write for the owner and nothing for
    // anyone else.
    struct stat st{};
    ASSERT_EQ(::stat((dir / "state.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(log_text().find("Logged in to"), std::string::npos);
    // The online window may also list the callsign once logged in: look at the log-in only.
    std::vector<Json> logins;
    // Other requests to the fake site are skipped, so the count of one applies to the log-in call
    // alone.
    for (const auto& r : fake_site::requests())
        if (r["path"] == "/api/account/login") logins.push_back(r);
    ASSERT_EQ(logins.size(), 1u);
    // The first box goes to the site under "email" exactly as typed, even when it holds a
    // callsign.
    EXPECT_EQ(logins[0]["body"], R"({"email": "AB1CD", "password": "correct horse"})");
}

// A 401 without an "error" field gives the window's own text, while one with an "error" field
// shows the site's text. A 409 behaves the same way on sign-up.
TEST_F(AccountNetTest, RefusalsShowTheirTexts) {
    struct Case {
        const char* path;
        int status;
        const char* body;
        bool signup;
        std::string text;
    } cases[] = {
        {"/api/account/login", 401, "{}", false, "Wrong email/callsign or password."},
        {"/api/account/login", 429, "{}", false, zelvo::sitelink::LOGIN_LIMITED},
        {"/api/account/login", 401, R"({"error": "Account locked."})", false, "Account locked."},
        {"/api/account/signup", 409, R"({"error": "That callsign is taken."})", true, "That callsign is taken."},
        {"/api/account/signup", 409, "{}", true, "Could not create the account."},
    };
    make_online({{"policy", 6}});
    app->open_login();
    auto& w = *app->_account_win;
    // One window serves every case. All four boxes are filled each time, so either form passes its
    // own checks and reaches the site.
    for (const auto& c : cases) {
        fake_site::set_routes({{c.path, {{"status", c.status}, {"body", c.body}}}});
        w.set_mode(c.signup ? "signup" : "login");
        w.v_id.set("AB1CD");
        w.v_email.set("a@b.c");
        w.v_call.set("AB1CD");
        w.v_pw.set("pw-pw-pw-pw");
        w.submit();
        settle();
        EXPECT_EQ(str(w.msg), c.text) << c.path << " " << c.status;
        // After a refusal the password stays in its box, ready for another try.
        EXPECT_EQ(str(w.v_pw), "pw-pw-pw-pw");
    }
    // No refusal may leave an account behind, so the log-in button is still offered at the end.
    EXPECT_TRUE(app->account.empty());
    EXPECT_TRUE(login_button_shown());
}

// The 0.5 s delay on the list keeps the request running past the first update, so the "Checking"
// status can be seen before the answer.
TEST_F(AccountNetTest, FeedbackTabFetchesWhenShown) {
    fake_site::set_routes(
        {{"/zelvo/api/feedback/list", {{"status", 200}, {"delay", 0.5}, {"body", R"({"threads": [{"id": 3, "kind": "bug", "time": 0, "text": "hi", "count": 2}]})"}}},
         {"/zelvo/api/feedback/thread", {{"status", 200}, {"body", R"({"messages": [{"from": "user", "text": "hi"}, {"from": "support", "text": "hello"}]})"}}}});
    make_online({{"policy", 6}, {"account", {{"token", "tok"}, {"email", "a@b.c"}, {"callsign", "AB1CD"}}}});
    app->nb.call({"select", app->fb_tab->frame()});
    tk.update();
    EXPECT_EQ(str(app->fbtab->status), "Checking for replies\u2026");
    // Ticks run until the tab is no longer busy, or for 300 rounds of 10 ms.
    for (int i = 0; i < 300 && app->fbtab->_busy; ++i) {
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(str(app->fbtab->status), "Support has replied.");
    zelvo::testing::screenshot(tk, "feedback_tab_window");
}

}  // namespace

}  // namespace desktest
