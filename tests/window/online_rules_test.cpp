// The online hooks' rules and texts without a window.
#include <stdexcept>

#include <gtest/gtest.h>

#include "online_rules.hpp"

namespace {

using namespace zelvo::desk;
using Json = nlohmann::ordered_json;
using zelvo::sitelink::APP_VERSION;
using zelvo::sitelink::SITE_HOST;

// notes_fetch_due takes the automatic-checks switch, the busy flag, the next due time and now; it
// holds only when checks are on, no fetch is running and now has reached the due time.
TEST(OnlineRules, NoticeScheduleAndListingGate) {
    // The bound is inclusive: with the due time at 1006, now at 1006 is due, while 1005.99, a
    // hundredth earlier, is not.
    EXPECT_TRUE(notes_fetch_due(true, false, 1006.0, 1006.0));
    EXPECT_FALSE(notes_fetch_due(true, false, 1006.0, 1005.99));
    EXPECT_FALSE(notes_fetch_due(false, false, 1006.0, 2000.0));  // automatic checks off
    EXPECT_FALSE(notes_fetch_due(true, true, 1006.0, 2000.0));    // one fetch at a time

    // The callsign has blanks on both sides and is in lower case, so the first row shows
    // listing_due trimming it and upper-casing it to "K1ABC".
    const Json k1 = {{"token", "t"}, {"callsign", "  k1abc "}};
    // Each row gives listing_due an account, the callsigns already tried, the busy flag, the retry
    // time and now, with the callsign expected back or nullopt.
    struct Case {
        Json account;
        std::set<std::string> tried;
        bool busy;
        double retry_at, now;
        std::optional<std::string> listed;
    };
    // Rows give nullopt for: no token, no callsign, a callsign without a digit, one too short, one
    // that is not a string, one already tried, a busy flag, or now before retry_at (304.9 < 305);
    // now equal to retry_at lists again.
    const Case cases[] = {
        {k1, {}, false, 0.0, 0.0, "K1ABC"},  // at once, in upper case without blanks
        {Json::object(), {}, false, 0.0, 5.0, std::nullopt},
        {{{"token", "t"}}, {}, false, 0.0, 5.0, std::nullopt},
        {{{"token", "t"}, {"callsign", "ABC"}}, {}, false, 0.0, 5.0, std::nullopt},  // no digit
        {{{"token", "t"}, {"callsign", "K1"}}, {}, false, 0.0, 5.0, std::nullopt},   // too short
        {{{"token", "t"}, {"callsign", 7}}, {}, false, 0.0, 5.0, std::nullopt},
        {k1, {"K1ABC"}, false, 0.0, 5.0, std::nullopt},
        {k1, {}, true, 0.0, 5.0, std::nullopt},
        {k1, {}, false, 305.0, 304.9, std::nullopt},
        {k1, {}, false, 305.0, 305.0, "K1ABC"},
    };
    // The dumped account after << names the failing row in the output.
    for (const Case& c : cases)
        EXPECT_EQ(listing_due(c.account, c.tried, c.busy, c.retry_at, c.now), c.listed) << c.account.dump();
}

// The singular appears only for a count of 1; a zero count gets its own status sentence and drops
// the number from the tab title.
TEST(OnlineRules, Texts) {
    EXPECT_EQ(notes_status_text(1, "09:05"), "1 notification, checked 09:05.");
    EXPECT_EQ(notes_status_text(3, "09:05"), "3 notifications, checked 09:05.");
    EXPECT_EQ(notes_status_text(0, "09:05"), "No notifications. Checked 09:05.");
    EXPECT_EQ(new_notes_log_text(1), "1 new notification: see the Notifications tab.");
    EXPECT_EQ(new_notes_log_text(2), "2 new notifications: see the Notifications tab.");
    EXPECT_EQ(notes_tab_title(2), "  Notifications (2)  ");
    EXPECT_EQ(notes_tab_title(0), "  Notifications  ");
    // Only the width is compared, that of a month/day/year date with a 12-hour clock, not the
    // exact hour shown for time 0.
    EXPECT_EQ(notes_date(0).size(), std::string("01/01/1970 12:00 AM").size());
    EXPECT_NE(notes_empty_text().find(" " + SITE_HOST + " when it starts"), std::string::npos);

    // "failed" and "gone" map to the same text, and the message is kept for another try.
    const std::pair<const char*, const char*> feedback[] = {
        {"declined", "The privacy policy has not been accepted, so nothing was sent."},
        {"empty", "Write a message first."},
        {"limited", "Too many feedback messages from this address just now. Try again later."},
        {"failed", "Could not reach the website. Your message is still here: try again in a moment."},
        {"gone", "Could not reach the website. Your message is still here: try again in a moment."},
    };
    for (const auto& [word, text] : feedback) EXPECT_EQ(feedback_result_text(word), text) << word;
    EXPECT_NE(feedback_result_text("noaccount").find("not logged in"), std::string::npos);
    // A contact alone or a callsign alone stands by itself; both give "Callsign X; contact", with
    // the contact's leading blank kept, hence two spaces after the semicolon.
    EXPECT_EQ(feedback_contact("me@x", ""), "me@x");
    EXPECT_EQ(feedback_contact("", "K1ABC"), "Callsign K1ABC");
    EXPECT_EQ(feedback_contact(" me@x", "K1ABC"), "Callsign K1ABC;  me@x");

    // Bytes are divided by a million and shown with one decimal: 12,345,678 gives "12.3" and 0
    // gives "0.0".
    EXPECT_EQ(megabytes_text(12'345'678), "12.3");
    EXPECT_EQ(megabytes_text(0), "0.0");
    zelvo::sitelink::UpdateInfo info;
    info.version = "9.1";
    info.size = 2'500'000;
    info.exe_size = 41'000'000;
    const std::string common = "ZELVO 9.1 is available (this is " + APP_VERSION + ").\n\nDownload it (";
    const std::string tail = " MB) from " + SITE_HOST +
                             " and install it now?\n\nThe download is checked against its published checksum, the "
                             "files it replaces are copied to an update_backup folder first, and your settings, "
                             "document texts and audio clips are left alone. ";
    // The second argument picks the size and the last sentence: true quotes exe_size (41,000,000
    // gives "41.0") and a self-restart, false quotes size (2,500,000 gives "2.5") and a manual
    // restart.
    EXPECT_EQ(update_question(info, true), common + "41.0" + tail + "The program then closes by itself and starts again.");
    EXPECT_EQ(update_question(info, false), common + "2.5" + tail + "You restart the program afterwards.");
    EXPECT_EQ(update_no_exe_text(info), "ZELVO 9.1 is available (this is " + APP_VERSION +
                                            "), but the website does not list an exe download for it yet.\n\n"
                                            "Download it from " + SITE_HOST + "/zelvo.");
}

// notes_payload packs a list, its error and the manual flag into JSON; read_notes_payload gives
// them back, or nothing when the shape is off.
TEST(OnlineRules, QueuePayloadsRoundTripAndOddShapesAreRefused) {
    zelvo::sitelink::NotificationList list{std::vector<zelvo::sitelink::SiteNotification>{{7, 0, "t", ""}, {3, 5, "", "b"}},
                                           std::nullopt};
    auto back = read_notes_payload(notes_payload(list, true));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->notes, list.notes);
    EXPECT_FALSE(back->error);
    EXPECT_TRUE(back->manual);
    // An error payload carries no notes and keeps the error text word for word.
    auto failed = read_notes_payload(notes_payload({std::nullopt, "URLError: down"}, false));
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->notes);
    EXPECT_EQ(failed->error, "URLError: down");

    // Refused: not an object, notes and error both null or both set, notes not an array, manual
    // not a bool, an id as a string, a title that is not a string, a fractional time, an element
    // that is not an object.
    for (const char* odd : {R"([])", R"({"notes": null, "error": null, "manual": false})",
                            R"({"notes": [], "error": "x", "manual": false})",
                            R"({"notes": {}, "error": null, "manual": false})",
                            R"({"notes": [], "error": null, "manual": "yes"})",
                            R"({"notes": [{"id": "1", "time": 0, "title": "", "body": ""}], "error": null})",
                            R"({"notes": [{"id": 1, "time": 0, "title": ["x"], "body": ""}], "error": null})",
                            R"({"notes": [{"id": 1, "time": 0.5, "title": "", "body": ""}], "error": null})",
                            R"({"notes": [7], "error": null})"})
        EXPECT_FALSE(read_notes_payload(Json::parse(odd))) << odd;
    // A list of 51 notifications is refused, so the reader caps the list below that size.
    Json many = notes_payload({std::vector<zelvo::sitelink::SiteNotification>(51), std::nullopt}, false);
    EXPECT_FALSE(read_notes_payload(many));

    // Errors from reading the answer (KeyError, JSONDecodeError) count as unreadable; network and
    // HTTP errors do not.
    EXPECT_TRUE(unreadable_notes_error("KeyError: 'id'"));
    EXPECT_TRUE(unreadable_notes_error("JSONDecodeError: Expecting value"));
    EXPECT_FALSE(unreadable_notes_error("URLError: Connection refused"));
    EXPECT_FALSE(unreadable_notes_error("HTTPError: HTTP Error 503"));

    zelvo::sitelink::UpdateInfo info;
    info.version = "9.1";
    info.sha256 = std::string(64, 'a');
    info.size = 10;
    info.url = "https://h/u.zip";
    // Without exe_url the exe fields stay empty after the round trip.
    auto plain = read_update_info(update_info_json(info));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->version, "9.1");
    EXPECT_FALSE(plain->exe_url);
    info.exe_url = "https://h/p.zip";
    info.exe_size = 20;
    info.exe_sha256 = std::string(64, 'b');
    auto exe = read_update_info(update_info_json(info));
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->exe_url, info.exe_url);
    EXPECT_EQ(exe->exe_size, 20);
    // Refused: a numeric version, no version, a size given as a string, a bare string instead of
    // an object.
    for (const char* odd : {R"({"version": 9, "sha256": "", "url": "", "size": 1})", R"({"sha256": "", "url": "", "size": 1})",
                            R"({"version": "9", "sha256": "", "url": "", "size": "1"})", R"("9.1")"})
        EXPECT_FALSE(read_update_info(Json::parse(odd))) << odd;
}

// Each start runs a task on a worker thread; stop waits for them all, and a start after stop runs
// nothing.
TEST(OnlineWorkers, StopJoinsAndNothingStartsAfterIt) {
    OnlineWorkers workers;
    std::atomic<int> ran{0};
    // The tasks hold ran by reference, so stop must come before ran leaves scope.
    for (int i = 0; i < 3; ++i) workers.start([&] { ++ran; });
    // The throw stays inside its worker: the other tasks still finish and ran reaches 3.
    workers.start([] { throw std::runtime_error("a worker's own failure"); });
    workers.stop();
    EXPECT_EQ(ran, 3);
    EXPECT_EQ(workers.running(), 0u);
    // Started after stop, this task never runs, so ran stays at 3.
    workers.start([&] { ++ran; });
    workers.stop();
    EXPECT_EQ(ran, 3);
}

}  // namespace
