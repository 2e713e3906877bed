// Requests built by the modem's builders reach the server as audio; its replies are heard
// by another station's stand-in and decoded.
#include <algorithm>

#include "server_fixture.hpp"

namespace servertest {
namespace {

class AirTest : public ServerTest {
protected:
    void SetUp() override {
        write_settings({{"callsign", "SRV1"}, {"vox", false}, {"lead_in", 0.2}});
        make_running(false);
    }
    // Ticks until a reply starts, then lets it play out; returns the clock at its start.
    double wait_for_reply(double max_s = 60.0) {
        for (double waited = 0; waited < max_s && !server->transmitting; waited += 0.05) tick();
        EXPECT_TRUE(server->transmitting) << log_text();
        const double started = t;
        EXPECT_TRUE(settle()) << log_text();
        EXPECT_TRUE(logged("Sent.")) << log_text();
        return started;
    }
};

TEST_F(AirTest, PingWithEndToneIsAnsweredPongOneSecondAfterTheTone) {
    feed(request("ping", "ping", true), "End tone heard");
    ASSERT_TRUE(logged("End tone heard -> sending the reply in 1.0 s")) << log_text();
    EXPECT_TRUE(logged("Received: ping   [path 'ping']   -> waiting for the client's end tone, will send the reply (or 30 s)"));
    const double tone_at = t;
    ASSERT_EQ(server->pending.size(), 1u);
    EXPECT_DOUBLE_EQ(server->pending.front().due, tone_at + 1.0);
    const double sent_at = wait_for_reply(2.0);
    EXPECT_GE(sent_at, tone_at + 1.0);
    EXPECT_LT(sent_at, tone_at + 1.0 + 0.06);
    EXPECT_TRUE(logged("Transmitting 'pong' ("));
    EXPECT_EQ(plain_messages(heard()), std::vector<std::string>{"pong"});
    EXPECT_EQ(server->sent, 1);
}

TEST_F(AirTest, PingWithoutEndToneIsAnsweredAfterTheFallbackWait) {
    feed(request("ping", std::nullopt, false), "Received: ping");
    ASSERT_TRUE(logged("Received: ping   -> no end tone from this client, sending the reply in 30 s")) << log_text();
    const double heard_at = t;
    const double sent_at = wait_for_reply(31.0);
    EXPECT_GE(sent_at, heard_at + 30.0);
    EXPECT_LT(sent_at, heard_at + 30.0 + 0.06);
    EXPECT_EQ(plain_messages(heard()), std::vector<std::string>{"pong"});
}

TEST_F(AirTest, DocumentPathIsAnsweredWithTheDocument) {
    write_document("HELLO FROM THE DOCUMENT 42");
    feed(request("anything at all", "document", true), "End tone heard");
    ASSERT_TRUE(logged("End tone heard -> sending the text in document.txt in 1.0 s")) << log_text();
    wait_for_reply(2.0);
    EXPECT_TRUE(logged("Transmitting document.txt: 'HELLO FROM THE DOCUMENT 42' (")) << log_text();
    EXPECT_EQ(plain_messages(heard()), std::vector<std::string>{"HELLO FROM THE DOCUMENT 42"});
}

// The operator window's sound stand-in plays the request into the server's input over
// the in-process air; the server answers over the same air.
TEST_F(AirTest, AnswersThroughTheVirtualAir) {
    desk::StandinAudio client;
    client.connect_to(&air, 0.01, 7);
    client.play(request("PING", "srv", true), std::nullopt);
    ASSERT_TRUE(tick_until_logged("End tone heard", 2.0)) << log_text();
    wait_for_reply(3.0);
    EXPECT_EQ(plain_messages(heard()), std::vector<std::string>{"pong"});
}

}  // namespace
}  // namespace servertest
