// The outside calls against fake services on 127.0.0.1: the exact requests, the answers,
// the failures, redirects and address checks, time-outs and the overall deadline.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "relayhouse.hpp"

namespace relaytest {
namespace {

using namespace zelvo::relayhouse;
using nlohmann::json;

// Builds options for chat or search calls against fakes, with their URLs and the test CA; every
// other field keeps its default.
CallOptions options_for(const FakeService& chat, const FakeService* search = nullptr) {
    CallOptions o;
    o.settings.chat_url = chat.url("/v1/chat/completions");
    if (search) o.settings.search_url = search->url("/html/");
    o.settings.ca_file = relaytest::ca_file();
    return o;
}

// The failure text of a call, or "(no failure)".
template <class F>
std::string failure(F&& call) {
    // Only OutsideError is caught; any other exception propagates and fails the test.
    try {
        call();
    } catch (const OutsideError& e) {
        return e.what();
    }
    return "(no failure)";
}

// A 200 JSON route whose body holds one choice with an assistant message; content is the only part
// the tests vary.
json chat_answer(const std::string& content) {
    return {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}},
            {"body", json{{"id", "x"}, {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump()}};
}

class ChatTest : public ::testing::Test {
protected:
    // Each test starts with a key set and ends with none, so a test that changes it does not
    // affect the next.
    void SetUp() override { ::setenv("OPENAI_API_KEY", "sk-test-123", 1); }
    void TearDown() override { ::unsetenv("OPENAI_API_KEY"); }
    FakeService chat;
};

TEST_F(ChatTest, SendsTheExactRequestAndTrimsTheAnswer) {
    chat.set_routes({{"/v1/chat/completions", chat_answer("\n  Hello there \u00e9  ")}});
    EXPECT_EQ(ask_chatgpt("Hi \u00e9 \"you\"", OPENAI_TIMEOUT_S, options_for(chat)), "Hello there \u00e9");
    const std::string body =
        R"({"model": "gpt-4o-mini", "messages": [{"role": "system", "content": "You are answering over a very slow )"
        R"(amateur radio text link. Reply in well under 200 characters, plain language, minimal punctuation."}, )"
        R"({"role": "user", "content": "Hi \u00e9 \"you\""}], "max_tokens": 120})";
    const std::string expected = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(chat.port()) +
                                 "\r\nContent-Type: application/json\r\nAuthorization: Bearer sk-test-123\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(chat.requests().size(), 1u);
    EXPECT_EQ(chat.requests()[0], expected);
}

// Each route causes one kind of failure, and only part of its text is checked. The rows cover an
// HTTP status and each missing or wrong-typed step on choices[0].message.content. They also cover
// a body that is not JSON, one nested deeper than 64 levels, one that is not UTF-8, and one over
// the size limit. For the last, the repeat count is one over 1 << 20 = 1048576.
TEST_F(ChatTest, FailuresCarryTheirReason) {
    struct Case {
        json answer;
        const char* failure;  // a part of the failure text
    } cases[] = {
        {{{"status", 401}, {"reason", "Unauthorized"}, {"body", "{}"}}, "HTTP Error 401: Unauthorized"},
        {{{"body", R"({"object": "chat.completion"})"}}, "no 'choices'"},
        {{{"body", R"({"choices": []})"}}, "'choices' is empty"},
        {{{"body", R"({"choices": [{"text": "x"}]})"}}, "no 'message'"},
        {{{"body", R"({"choices": [{"message": {"role": "assistant"}}]})"}}, "no 'content'"},
        {{{"body", R"({"choices": [{"message": {"content": 5}}]})"}}, "not text"},
        {{{"body", "<html>busy</html>"}}, "not valid JSON"},
        // 60,000 levels: refused before a value is built, which would recurse once per level.
        {{{"body", R"({"choices": )" + std::string(60000, '[') + std::string(60000, ']') + "}"}},
         "not valid JSON: nested more than 64 levels deep"},
        {{{"body_hex", "7b22ff227d"}}, "not valid UTF-8"},
        {{{"body", "x"}, {"repeat", (1 << 20) + 1}}, "larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        chat.set_routes({{"/v1/chat/completions", c.answer}});
        const std::string why = failure([&] { ask_chatgpt("q", OPENAI_TIMEOUT_S, options_for(chat)); });
        EXPECT_NE(why.find(c.failure), std::string::npos) << c.failure << " / " << why;
    }
}

TEST_F(ChatTest, NothingIsSentWithoutAKeyOrToAPlainAddress) {
    chat.set_routes({{"/v1/chat/completions", chat_answer("hi")}});
    ::setenv("OPENAI_API_KEY", "", 1);
    EXPECT_EQ(failure([&] { ask_chatgpt("q", OPENAI_TIMEOUT_S, options_for(chat)); }), "OPENAI_API_KEY is not set");
    ::unsetenv("OPENAI_API_KEY");
    EXPECT_EQ(failure([&] { ask_chatgpt("q", OPENAI_TIMEOUT_S, options_for(chat)); }), "OPENAI_API_KEY is not set");
    EXPECT_EQ(chat.connections(), 0);

    ::setenv("OPENAI_API_KEY", "sk-test-123", 1);
    FakeService plain(false);
    plain.set_routes({{"/v1/chat/completions", chat_answer("hi")}});
    CallOptions o = options_for(plain);
    EXPECT_NE(failure([&] { ask_chatgpt("q", OPENAI_TIMEOUT_S, o); }).find("not https"), std::string::npos);
    EXPECT_EQ(plain.connections(), 0);
}

// With a CA file that does not exist the certificate check cannot pass, so the call fails and the
// fake logs no request.
TEST_F(ChatTest, AnUntrustedCertificateIsRefused) {
    chat.set_routes({{"/v1/chat/completions", chat_answer("hi")}});
    CallOptions o = options_for(chat);
    o.settings.ca_file = "/nonexistent/ca.pem";
    EXPECT_NE(failure([&] { ask_chatgpt("q", OPENAI_TIMEOUT_S, o); }), "(no failure)");
    EXPECT_TRUE(chat.requests().empty());
}

// One result anchor in the page's form: the target sits percent-encoded in the uddg parameter, and
// the title holds markup.
std::string result_link(const std::string& n) {
    return "<a rel=\"nofollow\" class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fr" + n +
           ".example%2F&amp;rut=1\">Result <b>" + n + "</b></a>";
}

// The query goes out UTF-8 percent-encoded, with spaces as '+' and & as %26, and only the Host and
// User-Agent headers are sent. Results come back with tags stripped from the title and the uddg
// target decoded.
TEST(Search, SendsTheExactRequestAndReadsTheResults) {
    FakeService search;
    search.set_routes({{"/html/", {{"headers", {{"Content-Type", "text/html"}}},
                                   {"body", "<html>" + result_link("1") + result_link("2") + "</html>"}}}});
    CallOptions o;
    o.settings.search_url = search.url("/html/");
    o.settings.ca_file = relaytest::ca_file();
    auto r = duckduckgo_search("weather caf\u00e9 & more", GOOGLE_RESULT_COUNT, GOOGLE_TIMEOUT_S, o);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], (SearchResult{"Result 2", "https://r2.example/"}));
    ASSERT_EQ(search.requests().size(), 1u);
    EXPECT_EQ(search.requests()[0], "GET /html/?q=weather+caf%C3%A9+%26+more HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(search.port()) + "\r\nUser-Agent: " +
                                        std::string(GOOGLE_USER_AGENT) + "\r\n\r\n");
}

// The failure names the byte count actually read. The short page gives 19. A 300,000-byte page
// gives 200,000 because reading stops there, so a link at offset 250,000 is missed while one at
// the start is found.
TEST(Search, APageWithoutResultsFailsWithItsSizeAndOnlyTheCapIsRead) {
    FakeService search;
    CallOptions o;
    o.settings.search_url = search.url("/html/");
    o.settings.ca_file = relaytest::ca_file();
    search.set_routes({{"/html/", {{"body", "<p>nothing here</p>"}}}});
    EXPECT_EQ(failure([&] { duckduckgo_search("x", 5, GOOGLE_TIMEOUT_S, o); }),
              "no results parsed from a 19-byte response");
    // 300,000 bytes: only the first 200,000 are read, so a result beyond them is not seen.
    search.set_routes({{"/html/", {{"body", std::string(250000, ' ') + result_link("9") + std::string(50000, ' ')}}}});
    EXPECT_EQ(failure([&] { duckduckgo_search("x", 5, GOOGLE_TIMEOUT_S, o); }),
              "no results parsed from a 200000-byte response");
    search.set_routes({{"/html/", {{"body", result_link("3") + std::string(300000, ' ')}}}});
    EXPECT_EQ(duckduckgo_search("x", 5, GOOGLE_TIMEOUT_S, o).size(), 1u);
    search.set_routes({{"/html/", {{"status", 503}, {"reason", "Service Unavailable"}}}});
    EXPECT_EQ(failure([&] { duckduckgo_search("x", 5, GOOGLE_TIMEOUT_S, o); }), "HTTP Error 503: Service Unavailable");
}

// Page fetches from a fake on 127.0.0.1: the gate lets exactly that service through and
// judges every other address as it does normally.
CallOptions page_options(const FakeService& site) {
    CallOptions o;
    o.settings.ca_file = relaytest::ca_file();
    o.address_allowed = [port = site.port()](const std::string& a, int p) {
        return (a == "127.0.0.1" && p == port) || !non_public_address(a);
    };
    return o;
}

// text/plain with any charset, XHTML and a missing Content-Type are all read as text, with tags
// stripped and &nbsp; turned into a space. A type that is not text fails naming it, whatever the
// header's case.
TEST(Fetch, TextPagesByContentType) {
    FakeService site;
    const CallOptions o = page_options(site);
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        const char* outcome;
    } cases[] = {
        {{{"Content-Type", "text/plain; charset=latin-1"}}, "Hello world"},
        {{{"Content-Type", "application/xhtml+xml"}}, "Hello world"},
        {{}, "Hello world"},
        {{{"content-type", "application/pdf"}}, "not a text page (Content-Type: application/pdf)"},
    };
    for (const Case& c : cases) {
        site.set_routes({{"/page", {{"headers", c.headers}, {"body", "<p>Hello&nbsp;<b>world</b></p>"}}}});
        std::string got;
        try {
            got = fetch_page_text(site.url("/page"), GOOGLE_TIMEOUT_S, GOOGLE_MAX_FETCH_BYTES, o);
        } catch (const OutsideError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.outcome);
    }
    // At most max_bytes of the body; invalid UTF-8 is replaced.
    site.set_routes({{"/page", {{"body_hex", "61ff62" + std::string(20, '6')}}}});
    // With max_bytes 5 only the start of the body is kept, and a byte that is not valid UTF-8
    // comes out as U+FFFD.
    EXPECT_EQ(fetch_page_text(site.url("/page"), GOOGLE_TIMEOUT_S, 5, o), "a\uFFFDbff");
}

TEST(Fetch, OnlyHttpAndHttpsAreFetched) {
    FakeService plain(false);
    plain.set_routes({{"/p", {{"body", "plain page"}}}});
    const CallOptions o = page_options(plain);
    for (const std::string url : {"ftp://127.0.0.1/x", "127.0.0.1/p", "file:///etc/passwd", "javascript:alert(1)", ""})
        EXPECT_EQ(failure([&] { fetch_page_text(url, GOOGLE_TIMEOUT_S, GOOGLE_MAX_FETCH_BYTES, o); }),
                  "refusing to fetch a non-http(s) URL")
            << url;
    EXPECT_EQ(plain.connections(), 0);
    EXPECT_EQ(fetch_page_text("HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/p", GOOGLE_TIMEOUT_S,
                              GOOGLE_MAX_FETCH_BYTES, o),
              "plain page");
}

TEST(Fetch, RedirectsToInnerAddressesMakeNoConnection) {
    FakeService site;
    FakeService inner;  // also on 127.0.0.1, but not the page's own service
    inner.set_routes({{"/secret", {{"body", "secret"}}}});
    const CallOptions o = page_options(site);
    const std::pair<std::string, const char*> targets[] = {
        {inner.url("/secret"), "refusing to connect to 127.0.0.1: not a public address"},
        {"http://169.254.169.254/latest/meta-data/", "refusing to connect to 169.254.169.254"},
        {"http://10.0.0.1/", "refusing to connect to 10.0.0.1"},
        {"http://192.168.1.1:8080/", "refusing to connect to 192.168.1.1"},
        {"http://[::1]:" + std::to_string(inner.port()) + "/secret", "refusing to connect to ::1"},
        {"file:///etc/passwd", "\"file\" not supported"},
        {"gopher://127.0.0.1:70/", "\"gopher\" not supported"},
    };
    for (const auto& [target, reason] : targets) {
        site.set_routes({{"/start", {{"status", 302}, {"reason", "Found"}, {"headers", {{"Location", target}}}}}});
        const std::string why = failure([&] { fetch_page_text(site.url("/start"), 2.0, GOOGLE_MAX_FETCH_BYTES, o); });
        EXPECT_NE(why.find(reason), std::string::npos) << target << ": " << why;
    }
    EXPECT_EQ(inner.connections(), 0);
    // The same address in a normal call without any redirect is refused too.
    EXPECT_NE(failure([&] { fetch_page_text(inner.url("/secret")); }).find("not a public address"), std::string::npos);
    EXPECT_EQ(inner.connections(), 0);
}

TEST(Fetch, AnAllowedAddressOfTheNameIsUsedWhenAnotherIsRefused) {
    FakeService site;
    site.set_routes({{"/page", {{"body", "<p>by name</p>"}}}});
    std::vector<std::string> asked;
    CallOptions o = page_options(site);
    o.address_allowed = [&asked, port = site.port()](const std::string& a, int p) {
        asked.push_back(a);
        return a == "127.0.0.1" && p == port;  // localhost's ::1 is refused
    };
    EXPECT_EQ(fetch_page_text("https://localhost:" + std::to_string(site.port()) + "/page", 2.0,
                              GOOGLE_MAX_FETCH_BYTES, o),
              "by name");
    EXPECT_NE(std::find(asked.begin(), asked.end(), "127.0.0.1"), asked.end());
}

// /r0 to /r10 each redirect to the next, and /r11 answers. Starting at /r1 takes ten redirects and
// succeeds, while starting at /r0 takes eleven and fails with a message mentioning redirects.
TEST(Fetch, AtMostTenRedirects) {
    FakeService site;
    json routes;
    for (int i = 0; i < 11; ++i)
        routes["/r" + std::to_string(i)] = {{"status", 302}, {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}};
    routes["/r11"] = {{"body", "arrived"}};
    site.set_routes(routes);
    const CallOptions o = page_options(site);
    EXPECT_EQ(fetch_page_text(site.url("/r1"), GOOGLE_TIMEOUT_S, GOOGLE_MAX_FETCH_BYTES, o), "arrived");
    EXPECT_NE(failure([&] { fetch_page_text(site.url("/r0"), GOOGLE_TIMEOUT_S, GOOGLE_MAX_FETCH_BYTES, o); })
                  .find("redirects"),
              std::string::npos);
}

// The fake sends one byte every 0.4 s, inside the 1 s per-read wait, so only the 2 s overall
// deadline can end the call; all 40 bytes would take about 16 s. The elapsed time must fall
// between 1.9 and 4 s.
TEST(Deadline, ATrickleWithinEveryWaitIsCutOffAtTheDeadline) {
    FakeService site;
    site.set_routes({{"/slow", {{"body", std::string(40, 'x')}, {"trickle", {{"bytes", 1}, {"every_s", 0.4}}}}}});
    CallOptions o = page_options(site);
    o.deadline_s = 2.0;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string why = failure([&] { fetch_page_text(site.url("/slow"), 1.0, GOOGLE_MAX_FETCH_BYTES, o); });
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(why, "timed out: the request took longer than 2 s");
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 4.0);
}

// A silent route never answers, so the 1 s wait ends the first call with a timeout well under 4 s.
// The second call has the longer wait but a cancel flag set after 200 ms. It must end with the
// cancel message in under 3 s.
TEST(Deadline, SilenceEndsAtTheWaitAndACancelAtOnce) {
    FakeService site;
    site.set_routes({{"/silent", {{"mode", "silent"}}}});
    CallOptions o = page_options(site);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(failure([&] { fetch_page_text(site.url("/silent"), 1.0, GOOGLE_MAX_FETCH_BYTES, o); }).find("timed out"),
              std::string::npos);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 4.0);

    std::atomic<bool> cancel{false};
    o.cancel = &cancel;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { fetch_page_text(site.url("/silent"), GOOGLE_TIMEOUT_S, GOOGLE_MAX_FETCH_BYTES, o); }),
              "the request was cancelled");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
    stopper.join();
}

}  // namespace
}  // namespace relaytest
