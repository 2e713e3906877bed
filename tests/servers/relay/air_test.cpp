// Requests that reach the relay as audio from the modem's builders are answered with replies
// that another station decodes.
#include "relay_fixture.hpp"

namespace relaytest {
namespace {

using servertest::plain_messages;

class RelayAir : public RelayTest {
protected:
    void SetUp() override {
        write_settings({{"callsign", "SRV1"}, {"vox", false}, {"lead_in", 0.2}});
        make_relay_running(false);
    }
    // Feeds a request, waits for the reply to start and lets it play out.
    void ask(const std::string& text, const std::string& path) {
        server->log.clear();  // so that the next end tone is this request's
        feed(servertest::request(text, path, true), "End tone heard");
        ASSERT_TRUE(logged("End tone heard")) << log_text();
        for (double waited = 0; waited < 5.0 && !server->transmitting; waited += 0.05) {
            tick();
            finish_outside();
        }
        ASSERT_TRUE(server->transmitting) << log_text();
        ASSERT_TRUE(settle());
        for (int i = 0; i < 40; ++i) tick();  // past the guard time
    }
};

TEST_F(RelayAir, ChatAndPostRepliesAreHeard) {
    outside.reply = "Sunny, 21 C.";
    ask("weather in paris", "chatgpt");
    EXPECT_EQ(outside.asked, std::vector<std::string>{"weather in paris"});
    ask("hello all", "smpost");
    EXPECT_EQ(plain_messages(heard()), (std::vector<std::string>{"Sunny, 21 C.", "200"}));
}

}  // namespace
}  // namespace relaytest
