// The window's online hooks against the fake website on 127.0.0.1: notifications, the
// periodic checks, feedback, updates and log-out. The clock is the fixture's; the worker
// threads are real.
#include <chrono>
#include <thread>

#include "desk_fixture.hpp"
#include "fake_site.hpp"

namespace desktest {
namespace {

using fake_site::requests;
using fake_site::set_routes;
namespace sl = zelvo::sitelink;
using zelvo::tk::Value;
constexpr auto npos = std::string::npos;

Json answer(int status, const std::string& body) { return Json{{"status", status}, {"body", body}}; }

const Json ACCOUNT = {{"token", "T1"}, {"email", "op@example.org"}, {"callsign", " k1abc "}};

class OnlineDesk : public DeskTest {
protected:
    OnlineDesk() { online = true; }

    // Polls until pred holds (the worker threads need real time), moving the clock by dt
    // each pass; false after wait_limit.
    bool tick_until(const std::function<bool()>& pred, double dt = 0.0) {
        auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            tick(dt);
        }
        return pred();
    }
    static std::size_t hits(const std::string& path) {
        std::size_t n = 0;
        for (const Json& r : requests()) n += r["path"] == path;
        return n;
    }
    std::string notes_text() const { return app->notes_box.call({"get", "1.0", "end-1c"}).str(); }
    std::string tab_title() const { return app->nb.call({"tab", app->notes_tab->frame(), "-text"}).str(); }
    // The descendant of w whose -text is `text`.
    zelvo::tk::Widget find_text(const zelvo::tk::Widget& w, const std::string& text) {
        for (const std::string& child : tk.call({"winfo", "children", w}).to_strings()) {
            zelvo::tk::Widget c = tk.widget(child);
            try {
                if (c.cget("-text").str() == text) return c;
            } catch (const std::exception&) {
            }
            if (zelvo::tk::Widget found = find_text(c, text); found.valid()) return found;
        }
        return {};
    }
    Json state() const { return sl::load_state(dir / "state.json"); }
};

// ---------------------------------------------------------------- notifications

TEST_F(OnlineDesk, NoticesNewestFirstWithMarksBadgeLogAndSeenIdsKept) {
    const Json list = {{"notifications",
                        {{{"id", 5}, {"time", 1767225600}, {"title", "Second [exit 1]"}, {"body", "Body $two {x} ;"}},
                         {{"id", 3}, {"title", "Old one"}, {"body", "seen before"}},
                         {{"id", 7}, {"time", 0}, {"title", "Newest"}, {"body", ""}}}}};
    set_routes({{"/zelvo/notifications.json", answer(200, list.dump())}});
    make({{"policy", 6}, {"notes_seen", {3}}});
    EXPECT_EQ(tab_title(), "  Notifications  ");
    EXPECT_NE(notes_text().find("Nothing posted yet."), npos);
    tick(5.5);
    EXPECT_EQ(hits("/zelvo/notifications.json"), 0u);  // the first automatic fetch waits 6 s
    tick(0.5);
    ASSERT_TRUE(tick_until([&] { return !app->_notes_busy; }));
    EXPECT_EQ(hits("/zelvo/notifications.json"), 1u);

    EXPECT_EQ(tab_title(), "  Notifications (2)  ");
    EXPECT_NE(log_text().find("2 new notifications: see the Notifications tab."), npos);
    EXPECT_EQ(str(app->notes_status).rfind("3 notifications, checked ", 0), 0u);
    const std::string box = notes_text();
    // Newest first; the unseen ones marked; no date line for time 0; website text verbatim.
    EXPECT_EQ(box.rfind("NEW  Newest\n\n\nNEW  Second [exit 1]\n" + notes_date(1767225600) + "\nBody $two {x} ;\n\n"
                        "Old one\nseen before\n\n", 0), 0u) << box;
    EXPECT_EQ(app->notes_box.call({"tag", "ranges", "nnew"}).to_strings().size(), 4u);
    EXPECT_EQ(app->notes_box.cget("-state").str(), "disabled");

    // Looking at the tab counts them as seen and stores them; the marks stay until the next fetch.
    app->nb.call({"select", app->notes_tab->frame()});
    app->_notes_looked_at();
    EXPECT_EQ(tab_title(), "  Notifications  ");
    EXPECT_EQ(state()["notes_seen"], Json({3, 5, 7}));
    EXPECT_NE(notes_text().find("NEW  Newest"), npos);
    zelvo::testing::screenshot(tk, "notes-tab");

    // A payload that is not what the fetch promises is ignored with a log line.
    app->_notes_busy = true;
    app->post(OnlineMessage{"notes", Json::array({1, 2})});
    tick();
    EXPECT_NE(log_text().find("A notification list in an unknown form was ignored."), npos);
    EXPECT_FALSE(app->_notes_busy);
    EXPECT_EQ(app->_notes.size(), 3u);

    // The seen ids survive a restart: no marks, no count, no log line.
    const Json saved = state();
    app.reset();
    make(saved);
    tick(6.0);
    ASSERT_TRUE(tick_until([&] { return !app->_notes_busy && !app->_notes.empty(); }));
    EXPECT_EQ(notes_text().find("NEW"), npos);
    EXPECT_EQ(tab_title(), "  Notifications  ");
    EXPECT_EQ(log_text().find("new notification"), npos);
}

TEST_F(OnlineDesk, ScheduleRetryAndListingFollowTheClock) {
    set_routes({{"/zelvo/notifications.json", answer(503, "")}, {"/zelvousers/api/register", answer(500, "")}});
    make({{"policy", 6}, {"account", ACCOUNT}});
    // The listing starts at the first poll; its failure is retried 300 s later.
    ASSERT_TRUE(tick_until([&] { return !app->_register_busy; }));
    EXPECT_EQ(hits("/zelvousers/api/register"), 1u);
    EXPECT_DOUBLE_EQ(app->_retry_at, 1300.0);
    EXPECT_EQ(hits("/zelvo/notifications.json"), 0u);

    tick(6.0);  // t = 1006: the first fetch fails
    ASSERT_TRUE(tick_until([&] { return !app->_notes_busy; }));
    EXPECT_DOUBLE_EQ(app->_notes_next, 1306.0);
    EXPECT_EQ(str(app->notes_status), "Could not reach the website (HTTPError: HTTP Error 503).");

    set_routes({{"/zelvo/notifications.json", answer(200, R"({"notifications": [{"id": 1, "title": "Hi"}]})")},
                {"/zelvousers/api/register", answer(200, "{}")}});
    tick(293.5);  // t = 1299.5
    EXPECT_TRUE(requests().empty());
    tick(0.5);  // t = 1300: the listing again, in upper case without the blanks
    ASSERT_TRUE(tick_until([&] { return !app->_register_busy; }));
    EXPECT_NE(log_text().find("Your callsign K1ABC was added to the public ZELVO users list (once; see the privacy policy)."), npos);
    EXPECT_EQ(hits("/zelvo/notifications.json"), 0u);
    tick(6.0);  // t = 1306: the fetch retried
    ASSERT_TRUE(tick_until([&] { return !app->_notes_busy; }));
    EXPECT_DOUBLE_EQ(app->_notes_next, 1306.0 + 1800.0);
    EXPECT_EQ(str(app->notes_status).rfind("1 notification, checked ", 0), 0u);
    tick(1799.0);
    tick(0.5);
    EXPECT_EQ(hits("/zelvo/notifications.json"), 1u);
    EXPECT_EQ(hits("/zelvousers/api/register"), 1u);  // listed once per run

    // With the automatic checks off no fetch starts; the choice is stored.
    app->check_updates.set(Value::boolean(false));
    app->on_check_updates();
    EXPECT_EQ(state()["check_updates"], false);
    tick(600.0);
    EXPECT_EQ(hits("/zelvo/notifications.json"), 1u);
    app->check_updates.set(Value::boolean(true));
    app->on_check_updates();
    tick();
    ASSERT_TRUE(tick_until([&] { return !app->_notes_busy; }));
    EXPECT_EQ(hits("/zelvo/notifications.json"), 2u);

    // A list the website breaks: ignored with one log line; a manual refresh says why.
    set_routes({{"/zelvo/notifications.json", answer(200, R"({"notifications": [{"title": "no id"}]})")}});
    app->start_notes_fetch(true);
    app->start_notes_fetch(true);  // dropped while the first runs
    EXPECT_EQ(str(app->notes_status), "Checking\u2026");
    ASSERT_TRUE(tick_until([&] { return !app->_notes_busy; }));
    EXPECT_EQ(hits("/zelvo/notifications.json"), 1u);
    EXPECT_EQ(str(app->notes_status).rfind("Could not reach the website (KeyError: ", 0), 0u);
    EXPECT_NE(log_text().find("The website's notification list could not be read and was ignored (KeyError: "), npos);
    EXPECT_EQ(app->_notes.size(), 1u);  // the earlier list stays
}

// ---------------------------------------------------------------- feedback

TEST_F(OnlineDesk, FeedbackWindowSendsOnceAndShowsEachAnswer) {
    set_routes({{"/zelvo/api/feedback", answer(429, "")}});
    make({{"policy", 6}, {"account", ACCOUNT}});
    app->callsign.set(" k1abc");
    app->open_feedback();
    zelvo::tk::Widget win = app->_fb_win;
    ASSERT_TRUE(win.exists());
    EXPECT_EQ(tk.call({"wm", "title", win}).str(), "Send feedback");
    EXPECT_EQ(str(app->fb_kind), "Idea");
    zelvo::tk::Widget include = find_text(win, "Include my callsign (K1ABC)");
    ASSERT_TRUE(include.valid());
    EXPECT_EQ(include.cget("-state").str(), "normal");
    app->fb_text.call({"insert", "1.0", " \n  "});
    app->open_feedback();  // the open window comes to the front with its content
    EXPECT_EQ(app->_fb_win, win);
    EXPECT_EQ(app->fb_text.call({"get", "1.0", "end-1c"}).str(), " \n  ");
    app->submit_feedback();
    EXPECT_EQ(str(app->fb_status), "Write a message first.");

    app->fb_text.call({"insert", "end", "Great modem"});
    app->fb_contact.set("me@example.org");
    app->fb_kind.set("Bug");
    app->fb_include_cs.set(Value::boolean(true));
    app->callsign.set("W9XYZ");  // the callsign the box offered is the one sent
    zelvo::testing::screenshot(tk, "feedback-dialog");
    app->submit_feedback();
    app->submit_feedback();  // sends once
    EXPECT_EQ(str(app->fb_status), "Sending\u2026");
    EXPECT_EQ(app->fb_send.cget("-state").str(), "disabled");
    ASSERT_TRUE(tick_until([&] { return !app->_fb_sending; }));
    ASSERT_EQ(hits("/zelvo/api/feedback"), 1u);
    Json body = Json::parse(requests().back()["body"].get<std::string>());
    EXPECT_EQ(body["kind"], "bug");
    EXPECT_EQ(body["message"], "Great modem");
    EXPECT_EQ(body["contact"], "Callsign K1ABC; me@example.org");
    EXPECT_EQ(str(app->fb_status), "Too many feedback messages from this address just now. Try again later.");
    EXPECT_NE(app->fb_send.cget("-state").str(), "disabled");

    for (auto [status, word] : {std::pair{401, "noaccount"}, {500, "failed"}}) {
        set_routes({{"/zelvo/api/feedback", answer(status, "")}});
        app->submit_feedback();
        ASSERT_TRUE(tick_until([&] { return !app->_fb_sending; }));
        EXPECT_EQ(str(app->fb_status), feedback_result_text(word));
        EXPECT_TRUE(win.exists());
    }

    set_routes({{"/zelvo/api/feedback", answer(200, "{}")}});
    app->submit_feedback();
    ASSERT_TRUE(tick_until([&] { return !app->_fb_sending; }));
    EXPECT_NE(log_text().find("Feedback sent. Thank you. Replies appear on the Feedback tab."), npos);
    EXPECT_FALSE(win.exists());
    // The Feedback tab asks for the conversations again.
    EXPECT_TRUE(tick_until([&] { return hits("/zelvo/api/feedback/list") == 1; }));
    ASSERT_FALSE(dialogs.asked().empty());
    EXPECT_EQ(dialogs.asked().back().title, "Feedback sent");
    EXPECT_EQ(dialogs.asked().back().text, "Thank you. Your feedback was sent.");

    // A new window starts empty; with no valid callsign the include box is off.
    app->callsign.set("ABC");
    app->open_feedback();
    EXPECT_EQ(app->fb_text.call({"get", "1.0", "end-1c"}).str(), "");
    EXPECT_EQ(str(app->fb_kind), "Idea");
    zelvo::tk::Widget off = find_text(app->_fb_win, "Include my callsign (enter one in the Callsign box first)");
    ASSERT_TRUE(off.valid());
    EXPECT_EQ(off.cget("-state").str(), "disabled");

    // A failure after the window was cancelled comes in a warning box.
    set_routes({{"/zelvo/api/feedback", answer(500, "")}});
    app->fb_text.call({"insert", "1.0", "again"});
    app->submit_feedback();
    find_text(app->_fb_win, "Cancel").call({"invoke"});
    ASSERT_TRUE(tick_until([&] { return !app->_fb_sending; }));
    EXPECT_EQ(dialogs.asked().back().title, "Feedback not sent");
    EXPECT_EQ(dialogs.asked().back().text, feedback_result_text("failed"));
    EXPECT_EQ(Json::parse(requests().back()["body"].get<std::string>())["contact"], "");
}

// ---------------------------------------------------------------- updates

Json version_file(const std::string& version, const std::string& exe_body, const std::string& exe_sha) {
    return {{"version", version}, {"sha256", std::string(64, 'a')}, {"size", 1000}, {"url", "/zelvo/u.zip"},
            {"exe_url", "/zelvo/p.zip"}, {"exe_size", exe_body.size()}, {"exe_sha256", exe_sha}};
}

TEST_F(OnlineDesk, UpdateCheckOfferAfterTransmissionAndBadChecksum) {
    set_routes({{"/zelvo/version.json", answer(200, version_file(sl::APP_VERSION, "x", std::string(64, 'b')).dump())}});
    make({{"policy", 6}});
    app->start_update_check(true);
    app->start_update_check(true);  // one check at a time
    EXPECT_EQ(str(app->update_status), "Checking\u2026");
    ASSERT_TRUE(tick_until([&] { return !app->_update_busy; }));
    EXPECT_EQ(hits("/zelvo/version.json"), 1u);
    EXPECT_EQ(str(app->update_status), "You have the newest version (" + sl::APP_VERSION + ").");

    const std::string archive = "not the archive the website describes";
    set_routes({{"/zelvo/version.json", answer(200, version_file("9.0", archive, std::string(64, 'c')).dump())},
                {"/zelvo/p.zip", answer(200, archive)}});
    app->playing = true;  // found during a transmission: offered after it
    app->start_update_check();
    ASSERT_TRUE(tick_until([&] { return !app->_update_busy; }));
    ASSERT_TRUE(app->_pending_update);
    tick();
    EXPECT_TRUE(dialogs.asked().empty());
    app->playing = false;
    dialogs.answer(true);
    tick();
    ASSERT_EQ(dialogs.asked().size(), 1u);
    EXPECT_EQ(dialogs.asked()[0].title, "Update available");
    EXPECT_EQ(dialogs.asked()[0].text.rfind("ZELVO 9.0 is available (this is " + sl::APP_VERSION + ").", 0), 0u);
    EXPECT_EQ(str(app->update_status), "Downloading\u2026");
    ASSERT_TRUE(tick_until([&] { return !app->_download_busy; }));
    ASSERT_EQ(dialogs.asked().size(), 2u);
    EXPECT_EQ(dialogs.asked()[1].title, "Update failed");
    EXPECT_EQ(dialogs.asked()[1].text, "The update was not installed:\nValueError: the download does not match its "
                                       "published SHA-256 checksum\n\nNothing was changed, or the files replaced are "
                                       "in update_backup.");
    EXPECT_EQ(str(app->update_status), "Update failed.");
    for (const char* name : {sl::UPDATE_ZIP, sl::UPDATE_STAGING, sl::UPDATE_BAT})
        EXPECT_FALSE(fs::exists(dir / name)) << name;  // nothing installed or left behind

    // Declining leaves the version in the status line.
    app->start_update_check();
    ASSERT_TRUE(tick_until([&] { return !app->_update_busy && !app->_pending_update; }));
    EXPECT_EQ(dialogs.asked().back().title, "Update available");
    EXPECT_EQ(str(app->update_status), "Version 9.0 is available.");
}

TEST_F(OnlineDesk, OneDownloadAtATimeAndClosingEndsIt) {
    const std::string archive(200, 'z');
    set_routes({{"/zelvo/version.json", answer(200, version_file("9.0", archive, sl::sha256_hex(archive)).dump())},
                {"/zelvo/p.zip", {{"mode", "drip"}, {"body", archive}}}});  // a minute for the whole archive
    make({{"policy", 6}});
    dialogs.answer(true);
    app->start_update_check();
    ASSERT_TRUE(tick_until([&] { return app->_download_busy; }));
    app->start_update_check();  // finds the same version while the download runs
    ASSERT_TRUE(tick_until([&] { return !app->_update_busy && !app->_pending_update; }));
    EXPECT_EQ(dialogs.asked().size(), 1u);  // no second offer
    EXPECT_TRUE(app->_download_busy);
    auto start = std::chrono::steady_clock::now();
    app.reset();  // the window goes: its download is cancelled and its thread joined
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
    EXPECT_FALSE(fs::exists(dir / sl::UPDATE_ZIP));
}

// ---------------------------------------------------------------- log-out

TEST_F(OnlineDesk, LogOutWithTheSiteDownStillLogsOutWithinTheLimit) {
    set_routes({{"/api/account/logout", {{"mode", "silent"}}}});
    make({{"policy", 6}, {"account", ACCOUNT}});
    app->on_logout();  // answered no
    ASSERT_EQ(dialogs.asked().size(), 1u);
    EXPECT_EQ(dialogs.asked()[0].title, "Log out");
    EXPECT_EQ(dialogs.asked()[0].text, "Log out of your 127.0.0.1 account?\n\nThe program closes afterwards.");
    EXPECT_TRUE(state().contains("account"));
    EXPECT_FALSE(app->account.empty());
    EXPECT_EQ(hits("/api/account/logout"), 0u);

    dialogs.answer(true);
    auto start = std::chrono::steady_clock::now();
    app->on_logout();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 15.0);  // the site stays silent for 30 s; the limit (set short here) ends it
    EXPECT_EQ(hits("/api/account/logout"), 1u);
    EXPECT_FALSE(state().contains("account"));
    EXPECT_TRUE(app->account.empty());
    EXPECT_FALSE(app->closed());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    tk.update();  // the close path runs 100 ms later
    EXPECT_TRUE(app->closed());
}

}  // namespace
}  // namespace desktest
