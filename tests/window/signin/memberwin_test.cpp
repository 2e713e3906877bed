// The sign-in window with its website calls replaced: what each form sends, the window's
// own messages, one request at a time, and a window closed while its request runs.
#include "memberwin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "window_test_util.hpp"

namespace {

using namespace zelvo;
using memberwin::AccountWindow;

// Website calls that record what they were given and answer from the test.
struct FakeSite {
    // `m` guards `calls` and `hold`. `cv` wakes the callers waiting in record once `hold` is
    // cleared.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> calls;
    sitelink::CodeMessage answer{"ok", ""};
    bool reset_ok = true;
    bool hold = false;  // requests wait until released

    // The callbacks capture `this`, so the FakeSite must outlive any window that holds them. The
    // state path argument is ignored.
    memberwin::AccountCalls hooks() {
        memberwin::AccountCalls c;
        c.login = [this](const std::string& id, const std::string& pw, const sitelink::StatePath&) {
            return record({"login", id, pw});
        };
        c.signup = [this](const std::string& e, const std::string& pw, const std::string& call,
                          const sitelink::StatePath&) { return record({"signup", e, pw, call}); };
        // A reset is recorded like the other calls, and its result comes from `reset_ok` rather
        // than from `answer`.
        c.reset = [this](const std::string& e) {
            record({"reset", e});
            return reset_ok;
        };
        return c;
    }
    // The call is appended first and the wait comes after, so count() already sees a held request.
    // cv.wait drops the lock while blocked, which lets count() and release() run.
    sitelink::CodeMessage record(std::vector<std::string> call) {
        std::unique_lock lock(m);
        calls.push_back(std::move(call));
        cv.wait(lock, [&] { return !hold; });
        return answer;
    }
    // The flag is cleared under the lock and the notify happens after it is released, so woken
    // callers can take the lock at once.
    void release() {
        {
            std::lock_guard lock(m);
            hold = false;
        }
        cv.notify_all();
    }
    std::size_t count() {
        std::lock_guard lock(m);
        return calls.size();
    }
};

class SignInTest : public ::testing::Test {
protected:
    void open() {
        // The callback passed to the window only counts successful log-ins into `logins`.
        win = std::make_unique<AccountWindow>(tk, tk.root(), std::nullopt, [this] { ++logins; }, site.hooks());
    }
    // Runs the event loop until the window is idle again (or two seconds passed).
    void settle() {
        // The loop runs at most 200 rounds of 10 ms, about two seconds.
        for (int i = 0; i < 200 && win->busy(); ++i) {
            tk.update();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        tk.update();
    }
    // A held request is released before the window is destroyed, so no call stays blocked in
    // record.
    ~SignInTest() override {
        site.release();
        win.reset();
    }
    tk::Interp tk;
    FakeSite site;
    std::unique_ptr<AccountWindow> win;
    int logins = 0;
};

// Boxes holding only spaces or tabs count as empty. Each case must be refused with the window idle
// and no call made (the count is checked at the end).
TEST_F(SignInTest, FormsRefuseMissingBoxesBeforeAnyRequest) {
    open();
    struct Case {
        const char *mode, *id, *pw, *email, *call, *message;
    } cases[] = {
        {"login", "   ", "secret", "", "", "Enter your email or callsign and your password."},
        {"login", "AB1CD", "", "", "", "Enter your email or callsign and your password."},
        {"signup", "", "password123", " ", "AB1CD", "Fill in all three boxes."},
        {"signup", "", "password123", "a@b.c", "\t", "Fill in all three boxes."},
        {"signup", "", "", "a@b.c", "AB1CD", "Fill in all three boxes."},
    };
    // Every box is set in each case, so nothing left over from the previous case changes the
    // outcome.
    for (const auto& c : cases) {
        win->set_mode(c.mode);
        win->v_id.set(c.id);
        win->v_pw.set(c.pw);
        win->v_email.set(c.email);
        win->v_call.set(c.call);
        win->submit();
        EXPECT_EQ(win->msg.str(), c.message) << c.mode << " " << c.id;
        EXPECT_FALSE(win->busy());
    }
    EXPECT_EQ(site.count(), 0u);
}

// `hold` keeps the first request waiting, so the second submit finds the window busy and is
// dropped. That leaves exactly one call.
TEST_F(SignInTest, GoodLogInSendsAsTypedEmptiesThePasswordOnce) {
    open();
    win->v_id.set(" ab1cd ");
    win->v_pw.set("   ");  // spaces count as a password and travel as typed
    site.hold = true;
    win->submit();
    EXPECT_EQ(win->msg.str(), "Working\u2026");
    win->submit();  // dropped while the first runs
    site.release();
    settle();
    ASSERT_EQ(site.count(), 1u);
    EXPECT_EQ(site.calls[0], (std::vector<std::string>{"login", " ab1cd ", "   "}));
    // A success empties the password and the message and calls the log-in callback once. The first
    // box keeps its untrimmed text.
    EXPECT_EQ(win->v_pw.str(), "");
    EXPECT_EQ(win->msg.str(), "");
    EXPECT_EQ(logins, 1);
    EXPECT_EQ(win->v_id.str(), " ab1cd ");
}

// The site's message text is shown as given, and the password is kept for a retry.
TEST_F(SignInTest, RefusalShowsTheSitesTextAndKeepsTheBoxes) {
    open();
    site.answer = {"limited", sitelink::LOGIN_LIMITED};
    win->v_id.set("a@b.c");
    win->v_pw.set("pw");
    win->submit();
    settle();
    EXPECT_EQ(win->msg.str(), sitelink::LOGIN_LIMITED);
    EXPECT_EQ(win->v_pw.str(), "pw");
    EXPECT_EQ(logins, 0);
}

// The first box keeps its text across the mode switch. Its value is not part of a sign-up call.
TEST_F(SignInTest, SignUpSendsEveryBoxAndTheButtonFollowsTheMode) {
    open();
    win->v_id.set("typed in log-in");
    win->set_mode("signup");
    EXPECT_EQ(win->go_btn.cget("-text").str(), "Create account");
    win->v_email.set("me@example.org");
    win->v_call.set("ab1cd");
    win->v_pw.set("short");
    win->submit();
    settle();
    ASSERT_EQ(site.count(), 1u);
    EXPECT_EQ(site.calls[0], (std::vector<std::string>{"signup", "me@example.org", "short", "ab1cd"}));
    win->set_mode("login");
    EXPECT_EQ(win->go_btn.cget("-text").str(), "Log in");
    EXPECT_EQ(win->v_id.str(), "typed in log-in");
    tk.update();
    // The rfind(…, 0) == 0 test is a prefix check: the widget holding focus must lie inside the
    // form.
    EXPECT_EQ(tk.call({"focus", "-lastfor", win->win}).str().rfind(win->form.path(), 0), 0u) << "the first box has the focus";
}

// "AB1CD" in the first box is not an address, so nothing is sent. Once the first box is blank, the
// email box supplies the address. When the reset call returns false, the site-unreachable text is
// shown.
TEST_F(SignInTest, ForgotPasswordTakesTheAddressFromTheFirstBoxThenTheEmailBox) {
    open();
    win->v_id.set("AB1CD");
    win->v_email.set("me@example.org");
    win->forgot();
    EXPECT_EQ(win->msg.str(), "Type your email address in the first box, then press Forgot password again.");
    EXPECT_EQ(site.count(), 0u);

    win->v_id.set("  ");
    win->forgot();
    settle();
    ASSERT_EQ(site.count(), 1u);
    EXPECT_EQ(site.calls[0], (std::vector<std::string>{"reset", "me@example.org"}));
    EXPECT_EQ(win->msg.str(), "If that address has an account, a reset link is on its way.");

    site.reset_ok = false;
    win->forgot();
    settle();
    EXPECT_EQ(win->msg.str(), "Could not reach " + sitelink::SITE_HOST + ".");
}

// Destroying the window while its request is held must clear the password at once. After release,
// about 200 ms of updates follow, and the log-in callback must still never run.
TEST_F(SignInTest, ClosedWindowForgetsThePasswordAndShowsNoLateResult) {
    open();
    win->v_id.set("a@b.c");
    win->v_pw.set("secret");
    site.hold = true;
    win->submit();
    win->win.destroy();
    EXPECT_EQ(win->v_pw.str(), "") << "the password left the toolkit's variables";
    EXPECT_FALSE(win->shown());
    site.release();
    for (int i = 0; i < 20; ++i) {
        tk.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(logins, 0);
    EXPECT_EQ(site.count(), 1u);
}

// The pictures show the log-in form, the sign-up form with a message, and the result of Forgot
// password.
TEST_F(SignInTest, Screenshots) {
    open();
    win->v_id.set("AB1CD");
    win->v_pw.set("hunter22");
    zelvo::testing::screenshot(tk, "account_login");
    win->set_mode("signup");
    win->msg.set("Fill in all three boxes.");
    zelvo::testing::screenshot(tk, "account_signup");
    win->set_mode("login");
    win->v_id.set("AB1CD");
    win->forgot();
    zelvo::testing::screenshot(tk, "account_reset");
}

}  // namespace
