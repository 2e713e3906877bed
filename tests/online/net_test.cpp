// Website calls against the fake website on 127.0.0.1.
#include "fake_site.hpp"
#include "sitelink.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace zelvo::sitelink;
using namespace testutil;
using fake_site::requests;
using fake_site::set_routes;

namespace {

// An answer with a status and a literal body, in the shape set_routes expects.
Json answer(int status, const std::string& body) { return Json{{"status", status}, {"body", body}}; }

// Returns kind() for a zelvo::Error, "other: " plus the message for any other std::exception, and
// "none" when f returns normally.
std::string kind_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const zelvo::Error& e) {
        return e.kind();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "none";
}

// A state file with the policy accepted and, when given, a log-in.
struct State {
    TempDir dir;
    // dir is declared before file, so it is built first and file can be derived from it.
    fs::path file = dir / "zelvo_user.json";
    explicit State(bool accepted = true, const std::string& token = "tok", const std::string& callsign = "K1ABC") {
        Json s = Json::object();
        if (accepted) s["policy"] = 6;
        // An empty token leaves out the whole account entry, which gives a logged-out state.
        if (!token.empty()) s["account"] = Json{{"token", token}, {"email", "a@b.c"}, {"callsign", callsign}};
        save_state(s, file);
    }
    Json load() const { return load_state(file); }
};

std::string header(const Json& req, const std::string& name) {
    for (auto it = req["headers"].begin(); it != req["headers"].end(); ++it)
        if (zelvo::ascii_lower(it.key()) == zelvo::ascii_lower(name)) return it.value();
    return "<none>";
}

}  // namespace

// ---------------------------------------------------------------- transport

TEST(Transport, HeadersStatusesAndCaps) {
    // "body_hex" sends raw bytes given in hex, and "repeat" sends the body many times over. The
    // remaining routes vary only status and body.
    set_routes({{"/j", answer(200, "[]")}, {"/404", answer(404, "{}")}, {"/500", answer(500, "<html>")},
                {"/bad8", {{"body_hex", "5b22ff225d"}}}, {"/notjson", answer(200, "{nope")},
                {"/big", {{"body", "[1,"}, {"repeat", 600000}}}, {"/b10", answer(200, "0123456789")},
                {"/b11", answer(200, "0123456789A")}, {"/b0", answer(200, "")}, {"/post", answer(201, "")}});
    EXPECT_EQ(http_get_json(SITE_URL + "/j"), Json::array());
    try {
        http_get_json(SITE_URL + "/404");
        ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(zelvo::describe_exception(e), "HTTPError: HTTP Error 404");
    }
    EXPECT_EQ(kind_of([] { http_get_json(SITE_URL + "/500"); }), "HTTPError");
    EXPECT_EQ(kind_of([] { http_get_json(SITE_URL + "/bad8"); }), "UnicodeDecodeError");
    EXPECT_EQ(kind_of([] { http_get_json(SITE_URL + "/notjson"); }), "JSONDecodeError");
    // 600000 copies of the 3-byte "[1," make 1.8 MB. Once the answer is cut, the text is no longer
    // valid JSON.
    EXPECT_EQ(kind_of([] { http_get_json(SITE_URL + "/big"); }), "JSONDecodeError");  // cut at 1 MiB
    // The byte limit is inclusive: 10 bytes pass a limit of 10, 11 bytes throw, and an empty body
    // comes back empty.
    EXPECT_EQ(http_get_bytes(SITE_URL + "/b10", 10), "0123456789");
    try {
        http_get_bytes(SITE_URL + "/b11", 10);
        ADD_FAILURE() << "no error";
    } catch (const TransportError& e) {
        EXPECT_STREQ(e.what(), "download is larger than the limit");
    }
    EXPECT_EQ(http_get_bytes(SITE_URL + "/b0", 10), "");
    EXPECT_EQ(http_post_json(SITE_URL + "/post", Json{{"a", 1}}), 201);

    auto reqs = requests();
    // Every logged request carries the default User-Agent, including those of the calls that
    // failed.
    ASSERT_GE(reqs.size(), 10u);
    for (const auto& r : reqs) EXPECT_EQ(header(r, "User-Agent"), "ZELVO/3.6.3");
    // The POST was the last call, so it is the last logged request. Its body is serialized with a
    // space after the colon.
    const Json& post = reqs.back();
    EXPECT_EQ(post["method"], "POST");
    EXPECT_EQ(post["body"], "{\"a\": 1}");
    EXPECT_EQ(header(post, "Content-Type"), "application/json");

    set_routes({{"/ua", answer(200, "")}});
    // The caller's lowercase "user-agent" replaces the default User-Agent, and X-Extra is added
    // alongside.
    request_stream(SITE_URL + "/ua", std::nullopt, {{"user-agent", "Other/1"}, {"X-Extra", "1"}},
                   [](std::string_view) { return true; });
    EXPECT_EQ(header(requests().at(0), "User-Agent"), "Other/1");
    EXPECT_EQ(header(requests().at(0), "X-Extra"), "1");
}

TEST(Transport, ClosedPortsUnknownCaAndRedirects) {
    // "hangup" closes the connection without answering, and "to-http" redirects to plain http.
    // "away" redirects to the same port under the name localhost, which counts as a different
    // host.
    set_routes({{"/hangup", {{"mode", "close"}}},
                {"/to-http", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/x"}}}}},
                {"/away", {{"status", 302}, {"headers", {{"Location", "https://localhost:" +
                                                                       SITE_URL.substr(SITE_URL.rfind(':') + 1) + "/echo"}}}}},
                {"/here", {{"status", 302}, {"headers", {{"Location", "/echo"}}}}},
                {"/echo", answer(200, "{\"ok\": 1}")}});
    EXPECT_EQ(kind_of([] { http_get_json(SITE_URL + "/hangup"); }), "URLError");
    EXPECT_EQ(kind_of([] { http_get_json(fake_site::closed_url() + "/x"); }), "URLError");
    EXPECT_EQ(kind_of([] { http_get_json(fake_site::other_ca_url() + "/x"); }), "URLError");
    EXPECT_EQ(kind_of([] { http_get_json(SITE_URL + "/to-http"); }), "URLError");

    // The token goes along a redirect on the site, never to another host.
    set_routes({{"/here", {{"status", 302}, {"headers", {{"Location", "/echo"}}}}},
                {"/away", {{"status", 302}, {"headers", {{"Location", "https://localhost:" +
                                                                       SITE_URL.substr(SITE_URL.rfind(':') + 1) + "/echo"}}}}},
                {"/echo", answer(200, "{\"ok\": 1}")}});
    EXPECT_EQ(api_call("/here", std::nullopt, "secret").answer, (Json{{"ok", 1}}));
    EXPECT_EQ(api_call("/away", std::nullopt, "secret").answer, (Json{{"ok", 1}}));
    auto reqs = requests();
    // Each api_call logs two requests: the redirect, then its target. reqs[1] is /echo reached
    // from /here, and it keeps the token. reqs[3] is /echo on localhost, and it has none.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(header(reqs[1], "Authorization"), "Bearer secret");
    EXPECT_EQ(header(reqs[1], "Host").rfind("127.0.0.1", 0), 0u);
    EXPECT_EQ(header(reqs[3], "Host").rfind("localhost", 0), 0u);
    EXPECT_EQ(header(reqs[3], "Authorization"), "<none>");
}

// ---------------------------------------------------------------- api_call

TEST(ApiCall, RequestsAndAnswerShapes) {
    // "/e" sends a JSON text that is cut short, and "/f" sends 140000 * 8 bytes of spaces.
    set_routes({{"/a", answer(404, "{\"error\": \"x\"}")}, {"/b", answer(500, "<html>")}, {"/c", answer(200, "[1]")},
                {"/d", answer(204, "")}, {"/e", {{"body", "{\"k\": \""}, {"repeat", 1}}},
                {"/f", {{"body", "        "}, {"repeat", 140000}}}});
    // Error statuses are returned, not thrown, and a JSON error body is still parsed. An answer
    // that is not a JSON object, whether HTML, an array, broken or too large, comes back as an
    // empty object.
    EXPECT_EQ(api_call("/a").status, 404);
    EXPECT_EQ(api_call("/a").answer, (Json{{"error", "x"}}));
    EXPECT_EQ(api_call("/b").answer, Json::object());
    EXPECT_EQ(api_call("/b").status, 500);
    EXPECT_EQ(api_call("/c").answer, Json::object());
    EXPECT_EQ(api_call("/d").status, 204);
    EXPECT_EQ(api_call("/e").answer, Json::object());
    EXPECT_EQ(api_call("/f").answer, Json::object());
    set_routes({{"/a", answer(200, "{}")}});
    api_call("/a");
    // Sending a JSON body makes the call a POST. The caller's lowercase content-type does not
    // replace application/json, as the check on reqs[1] shows, though X-A is added.
    api_call("/a", Json::object(), "", {{"content-type", "text/plain"}, {"X-A", "b"}});
    api_call("/a", Json{{"\xC3\xA9", 1}}, "t0k");
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0]["method"], "GET");
    EXPECT_EQ(reqs[0]["body"], "");
    EXPECT_EQ(header(reqs[0], "Content-Type"), "<none>");
    EXPECT_EQ(header(reqs[0], "Authorization"), "<none>");
    EXPECT_EQ(reqs[1]["method"], "POST");
    EXPECT_EQ(reqs[1]["body"], "{}");
    EXPECT_EQ(header(reqs[1], "Content-Type"), "application/json");
    EXPECT_EQ(header(reqs[1], "X-A"), "b");
    EXPECT_EQ(reqs[2]["body"], "{\"\\u00e9\": 1}");
    EXPECT_EQ(header(reqs[2], "Authorization"), "Bearer t0k");
}

// ---------------------------------------------------------------- account

TEST(Account, SignUpStatuses) {
    struct Case { int status; std::string body; std::string code, message; bool stored; };
    const std::string long_error(400, 'e');
    // Each case gives the server's status and body, then the expected code, message and whether
    // the account is stored. An error text of 400 characters is cut to 300, and a numeric error is
    // turned into text. An empty, missing or unreadable error falls back to the default sentence.
    const Case cases[] = {
        {201, R"({"token": "T", "email": "x@y", "callsign": "K1ABC", "email_sent": true})", "ok", "email sent", true},
        {201, R"({"token": "T", "email_sent": 0})", "ok", "email not sent", true},
        {201, R"({"token": ""})", "invalid", "Could not create the account.", false},
        {201, R"({"error": "No token."})", "invalid", "No token.", false},
        {409, R"({"error": "Taken."})", "exists", "Taken.", false},
        {429, "{}", "limited", "Could not create the account.", false},
        {400, R"({"error": ")" + long_error + R"("})", "invalid", long_error.substr(0, 300), false},
        {401, R"({"error": 42})", "invalid", "42", false},
        {403, R"({"error": ""})", "invalid", "Could not create the account.", false},
        {500, "<html>", "invalid", "Could not create the account.", false},
    };
    for (const auto& c : cases) {
        State st(true, "");
        set_routes({{"/api/account/signup", answer(c.status, c.body)}});
        // Email and callsign are trimmed and the callsign is upper-cased. The password is sent
        // exactly as typed, spaces included.
        CodeMessage r = account_signup(" x@y ", " pw ", " k1abc ", st.file);
        EXPECT_EQ(r.code, c.code) << c.body;
        EXPECT_EQ(r.message, c.message) << c.body;
        EXPECT_EQ(!get_account(load_state(st.file)).empty(), c.stored) << c.body;
        EXPECT_EQ(requests().at(0)["body"], R"({"email": "x@y", "password": " pw ", "callsign": "K1ABC"})");
    }
    State st(true, "");
    set_routes({{"/api/account/signup", answer(201, R"({"token": "T"})")}});
    account_signup("x@y", "pw", "k1abc", st.file);
    // An answer with only a token stores an empty email and callsign, not the values that were
    // typed.
    EXPECT_EQ(st.load()["account"], (Json{{"token", "T"}, {"email", ""}, {"callsign", ""}}));

    State declined(false, "");
    EXPECT_EQ(account_signup("x@y", "pw", "K1ABC", declined.file).message, "The privacy policy has not been accepted.");
    // With the policy declined, signup stops before sending, so the log still holds only the
    // request made by the signup just above.
    EXPECT_TRUE(requests().size() == 1u);  // nothing more was sent
}

TEST(Account, LogInResetAndLogOut) {
    struct Case { int status; std::string body; std::string code, message; };
    const Case cases[] = {
        {200, R"({"token": "T", "email": "e", "callsign": "K1ABC"})", "ok", ""},
        {200, "{}", "bad", "Wrong email/callsign or password."},
        {401, R"({"error": "Nope."})", "bad", "Nope."},
        {500, "oops", "bad", "Wrong email/callsign or password."},
        {429, "{}", "limited", "Too many log-in attempts just now. Wait a few minutes, then try again."},
    };
    for (const auto& c : cases) {
        State st(true, "");
        set_routes({{"/api/account/login", answer(c.status, c.body)}});
        // The identifier is trimmed and sent in the "email" field even when it is a callsign, and
        // its case is kept.
        CodeMessage r = account_login("  k1abc ", "pw", st.file);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(requests().at(0)["body"], R"({"email": "k1abc", "password": "pw"})");
    }
    State declined(false, "");
    EXPECT_EQ(account_login("a", "b", declined.file).code, "bad");

    // Only status 200 counts as a successful reset request: 201 and 204 do not.
    for (auto [status, ok] : {std::pair{200, true}, {201, false}, {204, false}, {500, false}}) {
        set_routes({{"/api/account/reset", answer(status, "{}")}});
        EXPECT_EQ(account_reset_request(" a@b "), ok);
        EXPECT_EQ(requests().at(0)["body"], R"({"email": "a@b"})");
        EXPECT_EQ(header(requests().at(0), "Authorization"), "<none>");
    }

    State st(true, "T1");
    // Log-out removes the local account even when the server answers 500. The rest of the state,
    // such as the policy, is kept.
    set_routes({{"/api/account/logout", answer(500, "x")}});
    account_logout(st.file);
    EXPECT_EQ(header(requests().at(0), "Authorization"), "Bearer T1");
    EXPECT_EQ(requests().at(0)["body"], "{}");
    EXPECT_FALSE(st.load().contains("account"));
    EXPECT_EQ(st.load()["policy"], 6);

    // With an empty token no request is made, but the account entry is still removed.
    save_state(Json{{"account", {{"token", ""}}}}, st.file);
    set_routes(Json::object());
    account_logout(st.file);
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(st.load().contains("account"));

    // An account that is not an object, or that has an empty token, reads as no account.
    for (const char* bad : {R"({"account": [1]})", R"({"account": "x"})", R"({"account": {"token": ""}})"})
        EXPECT_EQ(get_account(Json::parse(bad)), Json::object());
}


TEST(Transport, ACancelledThreadStopsItsRequests) {
    set_routes({{"/slow", {{"mode", "drip"}, {"body", std::string(400, '1')}}}});
    // The flag is shared with the worker. set_thread_cancel ties it to the worker's thread only.
    CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    std::string error;
    std::thread worker([&] {
        set_thread_cancel(flag);
        try {
            http_get_json(SITE_URL + "/slow");
        } catch (const std::exception& e) {
            error = zelvo::describe_exception(e);
        }
        try {
            http_get_json(SITE_URL + "/slow");  // a later request ends before it starts
        } catch (const std::exception& e) {
            error += " / " + zelvo::describe_exception(e);
        }
    });
    // The pause lets the worker get inside the first, slowly dripping request before the flag is
    // set.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto start = std::chrono::steady_clock::now();
    flag->store(true);
    worker.join();
    // took runs from setting the flag to the end of the worker.
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(error, "URLError: cancelled / URLError: cancelled");
    EXPECT_LT(took, 60.0);  // the drip would go on for two minutes
    // Other threads are not affected.
    set_routes({{"/j", answer(200, "[]")}});
    // The flag is still set, but this thread never registered it, so this call goes through.
    EXPECT_EQ(http_get_json(SITE_URL + "/j"), Json::array());
}


// ---------------------------------------------------------------- callsign listing

TEST(Listing, RegisterCallsign) {
    const char* path = "/zelvousers/api/register";
    struct Case { int status; std::string word; };
    // Any status from 200 to 299 counts as "sent", and 300 and above as "failed". Only a sent
    // registration lands in the state's "registered" list.
    for (const Case& c : {Case{200, "sent"}, {201, "sent"}, {204, "sent"}, {299, "sent"}, {300, "failed"},
                          {401, "failed"}, {429, "failed"}, {500, "failed"}}) {
        State st;
        set_routes({{path, answer(c.status, "")}});
        // The callsign is trimmed and upper-cased, so it matches the account's callsign.
        EXPECT_EQ(register_callsign(" k1abc ", st.file), c.word) << c.status;
        EXPECT_EQ(requests().at(0)["body"], R"({"version": "3.6.3"})");
        EXPECT_EQ(header(requests().at(0), "Authorization"), "Bearer tok");
        EXPECT_EQ(st.load().contains("registered"), c.word == "sent");
    }
    State st;
    set_routes({{path, answer(200, "")}});
    // A callsign already in the "registered" list answers "already" without a request. A callsign
    // other than the account's answers "invalid".
    EXPECT_EQ(register_callsign("K1ABC", st.file), "sent");
    EXPECT_EQ(register_callsign("K1ABC", st.file), "already");
    EXPECT_EQ(st.load()["registered"], Json::array({"K1ABC"}));
    EXPECT_EQ(register_callsign("K2XYZ", st.file), "invalid");
    EXPECT_EQ(register_callsign("K1", st.file), "invalid");
    State no_account(true, "");
    // Without an account the answer is "noaccount", even for a callsign that would otherwise be
    // invalid.
    EXPECT_EQ(register_callsign("xx", no_account.file), "noaccount");
    State declined(false, "");
    EXPECT_EQ(register_callsign("K1ABC", declined.file), "declined");
    // Of all the calls since the last set_routes, only the first register_callsign reached the
    // server.
    EXPECT_EQ(requests().size(), 1u);

    State bg;
    std::string seen;
    // The call returns the thread that does the work. The callback receives the result word, so
    // the thread must be joined before seen is read.
    std::thread t = register_in_background("K1ABC", [&](const std::string& w) { seen = w; }, bg.file);
    t.join();
    EXPECT_EQ(seen, "sent");
}

// ---------------------------------------------------------------- feedback

TEST(Feedback, SendFeedback) {
    const char* path = "/zelvo/api/feedback";
    for (auto [status, word] : {std::pair{200, "sent"}, {201, "sent"}, {204, "sent"}, {401, "noaccount"},
                                {404, "failed"}, {429, "limited"}, {500, "failed"}}) {
        State st;
        set_routes({{path, answer(status, "")}});
        // Message and contact are trimmed. The callsign is not part of the body.
        EXPECT_EQ(send_feedback("bug", " hello ", " me@x ", "K1ABC", st.file), word);
        EXPECT_EQ(requests().at(0)["body"],
                  R"({"kind": "bug", "message": "hello", "contact": "me@x", "version": "3.6.3"})");
    }
    State st;
    set_routes({{path, answer(200, "")}});
    const std::string long_msg(2500, 'm'), long_contact(200, 'c');
    // "Bug" with a capital letter is not a known kind and becomes "other". The message is cut to
    // 2000 characters and the contact to 120.
    EXPECT_EQ(send_feedback("Bug", long_msg, long_contact, "", st.file), "sent");
    Json body = Json::parse(requests().at(0)["body"].get<std::string>());
    EXPECT_EQ(body["kind"], "other");
    EXPECT_EQ(body["message"].get<std::string>().size(), 2000u);
    EXPECT_EQ(body["contact"].get<std::string>().size(), 120u);
    EXPECT_EQ(send_feedback("idea", " \n ", "", "", st.file), "empty");
    State declined(false);
    // A declined policy is reported before an empty message.
    EXPECT_EQ(send_feedback("idea", "  ", "", "", declined.file), "declined");
    State none(true, "");
    EXPECT_EQ(send_feedback("idea", "hi", "", "", none.file), "noaccount");
    // Only the send at the top of this block reached the server.
    EXPECT_EQ(requests().size(), 1u);
}

TEST(Feedback, Conversations) {
    State st;
    Json threads = Json::array();
    for (int i = 0; i < 70; ++i) threads.push_back({{"id", i}});
    threads[0] = {{"id", "7"}, {"kind", "bug"}, {"time", 99}, {"text", std::string(100, 't')}, {"count", 3}};
    threads[1] = {{"kind", "idea"}};                      // no id: skipped
    threads[2] = {{"id", "x"}};                           // not a number: skipped
    threads[3] = {{"id", 9}, {"count", 0}, {"time", nullptr}};
    set_routes({{"/zelvo/api/feedback/list", answer(200, Json{{"threads", threads}}.dump())}});
    ThreadList list = list_threads(st.file);
    ASSERT_TRUE(list.threads);
    // Entries without a numeric id are dropped; a string id such as "7" still counts. The rest are
    // cut to 48.
    ASSERT_EQ(list.threads->size(), 48u);
    // The text is cut to 80 characters.
    EXPECT_EQ(list.threads->at(0), (ThreadSummary{7, "bug", 99, std::string(80, 't'), 3}));
    // Missing or null fields get defaults: kind "other", time 0 and empty text. A count of 0
    // becomes 1.
    EXPECT_EQ(list.threads->at(1), (ThreadSummary{9, "other", 0, "", 1}));
    EXPECT_EQ(requests().at(0)["body"], "{}");

    for (const char* body : {"{}", R"({"threads": null})"}) {
        set_routes({{"/zelvo/api/feedback/list", answer(200, body)}});
        // A missing or null threads field gives an empty list, not an error.
        EXPECT_EQ(list_threads(st.file).threads->size(), 0u);
    }
    // For these calls, 201 is not success: only 200 is.
    for (auto [status, reason] : {std::pair{401, "noaccount"}, {404, "gone"}, {429, "limited"}, {500, "failed"}, {201, "failed"}}) {
        set_routes({{"/zelvo/api/feedback/list", answer(status, "{}")}, {"/zelvo/api/feedback/thread", answer(status, "{}")}});
        EXPECT_EQ(list_threads(st.file).reason, reason);
        EXPECT_EQ(fetch_thread(5, st.file).reason, reason);
    }

    Json messages = Json::array();
    for (int i = 0; i < 250; ++i) messages.push_back({{"from", "you"}, {"time", i}, {"text", "m"}});
    messages[0] = {{"from", "support"}, {"time", "12"}, {"text", std::string(2100, 's')}};
    messages[1] = {{"from", "Support"}};
    set_routes({{"/zelvo/api/feedback/thread", answer(200, Json{{"messages", messages}}.dump())}});
    MessageList thread = fetch_thread(5, st.file);
    ASSERT_TRUE(thread.messages);
    ASSERT_EQ(thread.messages->size(), 200u);
    // A time given as the string "12" is read as 12. The text is cut to 2000 characters, and the
    // list to 200 messages.
    EXPECT_EQ(thread.messages->at(0), (ThreadMessage{"support", 12, std::string(2000, 's')}));
    // Only the exact lowercase "support" keeps that sender. "Support" is shown as "you", and
    // missing fields get defaults.
    EXPECT_EQ(thread.messages->at(1), (ThreadMessage{"you", 0, ""}));
    EXPECT_EQ(requests().at(0)["body"], R"({"id": 5})");

    set_routes({{"/zelvo/api/feedback/reply", answer(201, R"({"messages": [{"from": "support", "text": "hi"}]})")}});
    // A 201 answer counts as "sent" here, and the messages in the answer are returned. The sent
    // text is cut to 1000 characters.
    MessageList sent = post_reply(5, std::string(1500, 'r'), st.file);
    EXPECT_EQ(sent.reason, "sent");
    EXPECT_EQ(sent.messages->size(), 1u);
    EXPECT_EQ(Json::parse(requests().at(0)["body"].get<std::string>())["text"].get<std::string>().size(), 1000u);
    State none(false, "");
    // Unlike feedback, a reply checks for empty text before checking the policy.
    EXPECT_EQ(post_reply(5, "   ", none.file).reason, "empty");
    EXPECT_EQ(post_reply(5, "x", none.file).reason, "declined");
    EXPECT_EQ(list_threads(none.file).reason, "declined");
    State logged_out(true, "");
    EXPECT_EQ(fetch_thread(1, logged_out.file).reason, "noaccount");
    set_routes({{"/zelvo/api/feedback/reply", {{"mode", "close"}}}});
    // A connection closed without an answer gives "failed".
    EXPECT_EQ(post_reply(5, "x", st.file).reason, "failed");
}

// ---------------------------------------------------------------- notifications

TEST(Notifications, FetchAndSeen) {
    const char* path = "/zelvo/notifications.json";
    set_routes({{path, answer(200, R"({"notifications": [{"id": 5, "title": 42}, {"id": 9, "time": null},
        {"id": "7", "time": 3, "body": "b"}, {"id": 9, "title": "second nine"}]})")}});
    NotificationList got = fetch_notifications();
    ASSERT_TRUE(got.notes) << got.error.value_or("");
    std::vector<SiteNotification> want = {{9, 0, "", ""}, {9, 0, "second nine", ""}, {7, 3, "", "b"}, {5, 0, "42", ""}};
    // Notes are sorted by id, highest first, and equal ids keep the order they arrived in. A
    // numeric title becomes text, "7" counts as id 7, and a null time becomes 0.
    EXPECT_EQ(*got.notes, want);

    Json many = Json::array();
    for (int i = 0; i < 60; ++i) many.push_back({{"id", i}, {"title", std::string(150, 't')}, {"body", std::string(3000, 'b')}});
    set_routes({{path, answer(200, Json{{"notifications", many}}.dump())}});
    got = fetch_notifications();
    // Only the first 50 received are kept and then sorted, so the front is id 49, not 59. Titles
    // are cut to 120 characters and bodies to 2000.
    ASSERT_EQ(got.notes->size(), 50u);
    EXPECT_EQ(got.notes->front().id, 49);
    EXPECT_EQ(got.notes->front().title.size(), 120u);
    EXPECT_EQ(got.notes->front().body.size(), 2000u);

    // An entry without an id, a missing notifications field, a top-level array and broken JSON
    // each give an error text of the form "Kind: message" instead of a list.
    for (const char* bad : {R"({"notifications": [{"title": "no id"}]})", R"({"other": []})", "[]", "{"}) {
        set_routes({{path, answer(200, bad)}});
        got = fetch_notifications();
        EXPECT_FALSE(got.notes) << bad;
        ASSERT_TRUE(got.error);
        EXPECT_NE(got.error->find(": "), std::string::npos) << *got.error;
    }
    set_routes({{path, answer(200, R"({"notifications": [{"title": "no id"}]})")}});
    EXPECT_EQ(fetch_notifications().error->rfind("KeyError: ", 0), 0u);
    set_routes({{path, answer(200, R"({"notifications": ""})")}});
    EXPECT_EQ(fetch_notifications().notes->size(), 0u);
    set_routes({{path, answer(503, "")}});
    EXPECT_EQ(fetch_notifications().error, "HTTPError: HTTP Error 503");

    EXPECT_EQ(notes_seen(Json::object()), std::set<long long>{});
    // Only integers count, and JSON true is taken as 1. The string "4" and the fraction 5.5 are
    // dropped.
    EXPECT_EQ(notes_seen(Json::parse(R"({"notes_seen": [3, "4", 5.5, true]})")), (std::set<long long>{1, 3}));
    EXPECT_EQ(notes_seen(Json::parse(R"({"notes_seen": 7})")), std::set<long long>{});
    State st;
    std::vector<long long> ids;
    // Of 600 marked ids the latest 500, 100 to 599, are kept. Marking an id that is already there
    // changes nothing.
    for (int i = 0; i < 600; ++i) ids.push_back(i);
    mark_notes_seen(ids, st.file);
    Json seen = st.load()["notes_seen"];
    ASSERT_EQ(seen.size(), 500u);
    EXPECT_EQ(seen.front(), 100);
    EXPECT_EQ(seen.back(), 599);
    mark_notes_seen({599}, st.file);
    EXPECT_EQ(st.load()["notes_seen"], seen);
}

// ---------------------------------------------------------------- update check

TEST(UpdateCheck, Table) {
    const std::string sha(64, 'a'), SHA(64, 'A');
    // file builds version.json from a valid base. A null in changes removes that key, and any
    // other value replaces it.
    auto file = [&](Json changes) {
        Json v = {{"version", "3.7"}, {"sha256", sha}, {"size", 100}, {"url", "/zelvo/u.zip"}};
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (it.value().is_null()) v.erase(it.key());
            else v[it.key()] = it.value();
        }
        return v;
    };
    const std::string unusable = "the website's update information is not usable";
    const std::string elsewhere = "the update is not on the ZELVO website";
    struct Case { Json changes; std::string outcome; };  // "info", "none" or the error text
    // The digest must be exactly 64 hex digits in either case, with nothing after them. The size
    // must be from 1 to MAX_UPDATE_BYTES and may be a numeric string or a fraction. The URL must
    // be a path on the site or a full site URL with a path. Versions compare by number, so "3.10"
    // is newer. A bad field wins even over an older version.
    const Case cases[] = {
        {Json::object(), "info"},
        {{{"sha256", SHA}}, "info"},
        {{{"sha256", std::string(63, 'a')}}, unusable},
        {{{"sha256", std::string(65, 'a')}}, unusable},
        {{{"sha256", sha + "\n"}}, unusable},
        {{{"size", 0}}, unusable},
        {{{"size", -5}}, unusable},
        {{{"size", MAX_UPDATE_BYTES + 1}}, unusable},
        {{{"size", MAX_UPDATE_BYTES}}, "info"},
        {{{"size", "1234"}}, "info"},
        {{{"size", 1234.9}}, "info"},
        {{{"url", "zelvo/u.zip"}}, elsewhere},
        {{{"url", "https://evil.example/u.zip"}}, elsewhere},
        {{{"url", SITE_URL}}, elsewhere},
        {{{"url", SITE_URL + "/u.zip"}}, "info"},
        {{{"version", "3.6.3"}}, "none"},
        {{{"version", "3.6.3.0"}}, "none"},
        {{{"version", "3.6.2"}}, "none"},
        {{{"version", "3.10"}}, "info"},
        {{{"version", "v3.7"}}, "info"},
        {{{"version", "3.6.2"}, {"sha256", "x"}}, unusable},
        {{{"version", nullptr}}, "KeyError: 'version'"},
        {{{"size", "big"}}, "ValueError: invalid literal for int() with base 10: 'big'"},
    };
    for (const auto& c : cases) {
        set_routes({{"/zelvo/version.json", answer(200, file(c.changes).dump())}});
        UpdateCheck r = check_for_update();
        // A usable newer version gives "info", a failure gives its error text, and otherwise the
        // outcome is "none".
        std::string outcome = r.info ? "info" : r.error ? *r.error : "none";
        EXPECT_EQ(outcome, c.outcome) << c.changes.dump();
    }
    set_routes({{"/zelvo/version.json", answer(200, file({{"sha256", SHA}, {"size", "1234"}, {"released", 2026}}).dump())}});
    UpdateCheck r = check_for_update();
    ASSERT_TRUE(r.info);
    // An upper-case digest is stored in lower case.
    EXPECT_EQ(r.info->sha256, sha);
    EXPECT_EQ(r.info->size, 1234);
    // A site path is made absolute against SITE_URL, and a numeric "released" comes back as text.
    EXPECT_EQ(r.info->url, SITE_URL + "/zelvo/u.zip");
    EXPECT_EQ(r.info->released, "2026");
    EXPECT_FALSE(r.info->exe_url);

    struct Exe { Json fields; bool offered; };
    // The program archive is offered only when digest, size and site URL are all present and
    // valid. The size must stay within MAX_EXE_UPDATE_BYTES.
    const Exe exes[] = {
        {{{"exe_sha256", SHA}, {"exe_size", 5}, {"exe_url", "/zelvo/p.zip"}}, true},
        {{{"exe_sha256", sha}, {"exe_size", 5}}, false},
        {{{"exe_sha256", sha}, {"exe_size", MAX_EXE_UPDATE_BYTES + 1}, {"exe_url", "/p.zip"}}, false},
        {{{"exe_sha256", sha}, {"exe_size", 5}, {"exe_url", "https://evil.example/p.zip"}}, false},
        {{{"exe_sha256", sha}, {"exe_size", nullptr}, {"exe_url", "/p.zip"}}, false},
    };
    for (const auto& e : exes) {
        Json v = file(Json::object());
        for (auto it = e.fields.begin(); it != e.fields.end(); ++it) v[it.key()] = it.value();
        set_routes({{"/zelvo/version.json", answer(200, v.dump())}});
        r = check_for_update();
        ASSERT_TRUE(r.info);
        EXPECT_EQ(r.info->exe_url.has_value(), e.offered) << e.fields.dump();
        EXPECT_EQ(r.info->exe_size.has_value(), e.offered);
        if (e.offered) {
            EXPECT_EQ(*r.info->exe_sha256, sha);
        }
    }
}

// ---------------------------------------------------------------- downloads

TEST(Downloads, SourceArchiveSizeAndDigest) {
    const std::string data = "archive bytes";
    set_routes({{"/u.zip", answer(200, data)}});
    UpdateInfo info{"3.7", sha256_hex(data), static_cast<std::int64_t>(data.size()), SITE_URL + "/u.zip", "", {}, {}, {}};
    EXPECT_EQ(download_update(info), data);
    // A size mismatch is reported with both numbers: 13 bytes received against the 99 announced.
    info.size = 99;
    try {
        download_update(info);
        ADD_FAILURE();
    } catch (const zelvo::InvalidValue& e) {
        EXPECT_STREQ(e.what(), "the download is 13 bytes, the website said 99");
    }
    info.size = 13;
    info.sha256 = std::string(64, '0');
    // A digest mismatch is reported with the kind "ValueError".
    EXPECT_EQ(kind_of([&] { download_update(info); }), "ValueError");
}

TEST(Downloads, ProgramArchiveLeavesNoFileOnFailure) {
    TempDir d;
    const fs::path dest = d / UPDATE_ZIP;
    // 3 << 20 is 3 MiB.
    const std::string data(3 << 20, 'z');  // several pieces
    set_routes({{"/p.zip", answer(200, data)}});
    // This info has no program archive fields, so the download is refused before any request and
    // dest keeps its old content.
    UpdateInfo info{"3.7", std::string(64, 'a'), 1, SITE_URL + "/u.zip", "", {}, {}, {}};
    put(dest, "old download");
    try {
        download_exe_update(info, dest);
        ADD_FAILURE();
    } catch (const zelvo::InvalidValue& e) {
        EXPECT_EQ(std::string(e.what()), "the website does not offer an exe update yet: download it from " + SITE_HOST + "/zelvo");
    }
    EXPECT_EQ(slurp(dest), "old download");  // untouched before any request

    info.exe_url = SITE_URL + "/p.zip";
    info.exe_sha256 = sha256_hex(data);
    info.exe_size = static_cast<std::int64_t>(data.size());
    download_exe_update(info, dest);
    EXPECT_EQ(slurp(dest), data);

    struct Case { std::int64_t size; std::string sha, sentence; };
    // Announcing one byte less is reported as larger than the website said. One byte more is
    // reported with both sizes, and a wrong digest with its own sentence. In every case dest is
    // gone afterwards, old content included.
    const Case cases[] = {
        {info.exe_size.value() - 1, *info.exe_sha256, "the download is larger than the website said"},
        {info.exe_size.value() + 1, *info.exe_sha256,
         "the download is " + std::to_string(data.size()) + " bytes, the website said " + std::to_string(data.size() + 1)},
        {info.exe_size.value(), std::string(64, 'b'), "the download does not match its published SHA-256 checksum"},
    };
    for (const auto& c : cases) {
        UpdateInfo bad = info;
        bad.exe_size = c.size;
        bad.exe_sha256 = c.sha;
        put(dest, "old download");
        try {
            download_exe_update(bad, dest);
            ADD_FAILURE();
        } catch (const zelvo::InvalidValue& e) {
            EXPECT_EQ(e.what(), c.sentence);
        }
        EXPECT_FALSE(fs::exists(dest));
    }
    set_routes({{"/p.zip", answer(404, "")}});
    put(dest, "old download");
    EXPECT_EQ(kind_of([&] { download_exe_update(info, dest); }), "HTTPError");
    EXPECT_FALSE(fs::exists(dest));
    // No temporary file is left in the directory either.
    for (const auto& e : fs::directory_iterator(d.path)) ADD_FAILURE() << "left behind: " << e.path();
}

TEST(UpdateCheck, DeeplyNestedAnswersAreRefused) {
    // A hostile answer nests lists far deeper than any real one: it is refused as not
    // JSON before any value is built, and nothing exhausts the stack.
    const int depth = 200'000;
    // 200,000 opening brackets followed by 200,000 closing ones.
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const std::string file = R"({"version": "3.7", "sha256": ")" + std::string(64, 'a') +
                             R"(", "size": 5, "url": "/u.zip", "released": )" + deep + "}";
    set_routes({{"/zelvo/version.json", answer(200, file)}});
    UpdateCheck r = check_for_update();
    EXPECT_FALSE(r.info);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find("nested more than 64 levels deep"), std::string::npos) << *r.error;
    EXPECT_EQ(kind_of([&] { http_get_json(SITE_URL + "/zelvo/version.json"); }), "JSONDecodeError");
    // At the limit the answer still reads.
    const std::string shallow = std::string(zelvo::JSON_MAX_DEPTH - 1, '[') + std::string(zelvo::JSON_MAX_DEPTH - 1, ']');
    set_routes({{"/zelvo/version.json", answer(200, file.substr(0, file.find("\"released\"")) + "\"released\": " +
                                                        shallow + "}")}});
    r = check_for_update();
    ASSERT_TRUE(r.info) << r.error.value_or("");
    // A "released" that is not a string is kept as its JSON text.
    EXPECT_EQ(r.info->released.substr(0, 3), "[[[");

    set_routes({{"/zelvo/notifications.json", answer(200, R"({"notifications": )" + deep + "}")}});
    NotificationList notes = fetch_notifications();
    EXPECT_FALSE(notes.notes);
    EXPECT_TRUE(notes.error);

    State st(true, "");
    set_routes({{"/api/account/login", answer(401, R"({"error": )" + deep + "}")}});
    CodeMessage c = account_login("a", "b", st.file);
    EXPECT_EQ(c.code, "bad");
    // The unreadable error body still yields a message of at most 300 characters.
    EXPECT_LE(zelvo::utf8_length(c.message), 300u);

    State logged_in;
    set_routes({{"/zelvo/api/feedback/list", answer(200, R"({"threads": [{"id": 1, "text": )" + deep + "}]}")},
                {"/zelvo/api/feedback/thread", answer(200, R"({"messages": )" + deep + "}")}});
    // An answer that cannot be read holds no threads and no messages.
    EXPECT_EQ(list_threads(logged_in.file).threads, std::vector<ThreadSummary>{});
    EXPECT_EQ(fetch_thread(1, logged_in.file).messages, std::vector<ThreadMessage>{});
}

// ---------------------------------------------------------------- time-outs
// These cases run with a short time-out (CMake sets it); every call in them meets a site that
// never answers in time, so how busy the machine is changes nothing.

TEST(TimeOut, SilentSites) {
    set_routes({{"/silent", {{"mode", "silent"}}}, {"/zelvo/version.json", {{"mode", "silent"}}}});
    EXPECT_EQ(kind_of([] { http_get_json(SITE_URL + "/silent"); }), "TimeoutError");
    EXPECT_EQ(kind_of([] { api_call("/silent"); }), "TimeoutError");
    // check_for_update reports the time-out as error text instead of throwing.
    EXPECT_EQ(check_for_update().error->rfind("TimeoutError: ", 0), 0u);
}

TEST(TimeOut, UnreachableWebsite) {
    State st(true, "");
    set_routes({{"/api/account/login", {{"mode", "silent"}}}, {"/api/account/signup", {{"mode", "close"}}}});
    CodeMessage r = account_login("a", "b", st.file);
    // A silent site and one that closes the connection both give "failed", and nothing is stored
    // in the state.
    EXPECT_EQ(r.code, "failed");
    EXPECT_EQ(r.message, "Could not reach 127.0.0.1. Check the internet connection.");
    EXPECT_EQ(account_signup("a", "b", "K1ABC", st.file).code, "failed");
    EXPECT_EQ(st.load(), (Json{{"policy", 6}}));
}

// The window waits for the log-out: a website that answers slowly, a byte at a time (each
// byte well within a wait), still gets no more than one time-out for the whole call.
TEST(TimeOut, LogOutIsBoundedAsAWhole) {
    State st(true, "T1");
    set_routes({{"/api/account/logout", {{"mode", "drip"}, {"body", std::string(200, ' ')}}}});
    auto start = std::chrono::steady_clock::now();
    account_logout(st.file);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 30.0);  // the drip lasts a minute
    // The account is removed even though the server's answer was cut short by the time-out.
    EXPECT_FALSE(st.load().contains("account"));
}
