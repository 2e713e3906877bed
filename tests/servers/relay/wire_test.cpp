// The relay engine against fake services: the daily cap holds on the wire, and a search
// and a page fetch go all the way.
#include <cstdlib>

#include "fake_service.hpp"
#include "relay_fixture.hpp"

namespace relaytest {
namespace {

class ChatOnTheWire : public RelayTest {
protected:
    // The fake chat service answers every request with content " ok ", while the first test counts
    // replies equal to "ok", so the text reaching the air has its surrounding spaces trimmed.
    void SetUp() override {
        chat.set_routes({{"/v1/chat/completions",
                          {{"body", R"({"choices": [{"message": {"role": "assistant", "content": " ok "}}]})"}}}});
        ::setenv("ZELVO_CHAT_URL", chat.url("/v1/chat/completions").c_str(), 1);
        ::setenv("ZELVO_CA_FILE", ca_file().c_str(), 1);
        ::setenv("OPENAI_API_KEY", "sk-wire", 1);
        write_settings({{"vox", false}, {"lead_in", 0.0}});  // no callsign: short replies
        air.connect_to(nullptr);  // nobody needs to hear 150 replies
        relay::RelayOptions o = relay_options();
        o.outside = {};  // the real calls
        // relay keeps a raw pointer to the RecordingRelay while server owns it, so relay stays
        // valid only as long as server holds this object.
        auto r = std::make_unique<RecordingRelay>(std::move(o));
        relay = r.get();
        server = std::move(r);
        server->start();
        server->start_server();
    }
    // Unsets all five variables, including the two that only the second test sets, so no setting
    // leaks into a later test.
    void TearDown() override {
        ::unsetenv("ZELVO_RELAY_TEST_LOOPBACK");
        ::unsetenv("ZELVO_SEARCH_URL");
        ::unsetenv("ZELVO_CHAT_URL");
        ::unsetenv("ZELVO_CA_FILE");
        ::unsetenv("OPENAI_API_KEY");
    }
    FakeService chat;
};

// Of 150 requests on one day, the first 100 reach the fake service and are counted in
// chatgpt_usage.json. The other 50 get the limit message and make no request. A day later the next
// request goes out again, making 101.
TEST_F(ChatOnTheWire, OneHundredFiftyRequestsInADayReachTheServiceOneHundredTimes) {
    for (int i = 0; i < 150; ++i) {
        relay->_start_chatgpt_fetch("question " + std::to_string(i));
        // Each fetch must finish and its reply settle before the next one starts, so the cap is
        // checked one request at a time rather than against overlapping calls.
        ASSERT_TRUE(finish_outside(10000)) << log_text();
        ASSERT_TRUE(settle()) << log_text();
    }
    EXPECT_EQ(chat.requests().size(), 100u);
    EXPECT_EQ(usage_count("chatgpt_usage.json"), 100);
    int answered = 0, refused = 0;
    for (const auto& [kind, text] : take_sent()) {
        // The bool comparison adds 1 or 0, so each sent text counts toward at most one of the two
        // tallies.
        answered += text == "ok";
        refused += text == "chatgpt limit reached for today try again tomorrow";
    }
    EXPECT_EQ(answered, 100);
    EXPECT_EQ(refused, 50);
    // A refusal by the daily cap is not a failed request and must not be logged as one.
    EXPECT_FALSE(logged("request failed")) << log_text();
    // The next day the service is asked again.
    wall += 24 * 3600;
    relay->_start_chatgpt_fetch("tomorrow");
    ASSERT_TRUE(finish_outside(10000));
    EXPECT_EQ(chat.requests().size(), 101u);
}

TEST_F(ChatOnTheWire, ASearchAndAPageFetchGoAllTheWay) {
    FakeService search, site;
    site.set_routes({{"/page", {{"headers", {{"Content-Type", "text/html"}}},
                                {"body", "<html><style>p {}</style><p>Hello from the page</p></html>"}}}});
    search.set_routes({{"/html/", {{"body", "<a class=\"result__a\" href=\"" + site.url("/page") + "\">The page</a>"}}}});
    ::setenv("ZELVO_SEARCH_URL", search.url("/html/").c_str(), 1);
    relay->_start_google_fetch("hello world");
    ASSERT_TRUE(finish_outside(10000));
    ASSERT_TRUE(settle());
    EXPECT_EQ(take_sent(), (std::vector<std::pair<std::string, std::string>>{{"google", "1 The page"}}));
    ASSERT_EQ(search.requests().size(), 1u);
    // rfind with position 0 is a prefix test: the request must begin with this exact request line,
    // with the space in the query encoded as '+'.
    EXPECT_EQ(search.requests()[0].rfind("GET /html/?q=hello+world HTTP/1.1\r\n", 0), 0u);

    // Page fetches reach 127.0.0.1 only with the test setting.
    relay->_start_google_fetch("1");
    ASSERT_TRUE(finish_outside(10000));
    EXPECT_TRUE(logged("google: fetch failed, no reply sent: refusing to connect to 127.0.0.1: not a public address"))
        << log_text();
    // The refusal comes before any connection attempt, so the page's service sees none at all.
    EXPECT_EQ(site.connections(), 0);
    ::setenv("ZELVO_RELAY_TEST_LOOPBACK", "1", 1);
    relay->_start_google_fetch("1");
    ASSERT_TRUE(finish_outside(10000));
    ASSERT_TRUE(settle());
    // Only the paragraph's text is sent; the style block's "p {}" does not appear in the reply.
    EXPECT_EQ(take_sent(), (std::vector<std::pair<std::string, std::string>>{{"google", "Hello from the page"}}));
}

}  // namespace
}  // namespace relaytest
