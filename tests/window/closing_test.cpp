// Closing: at once, after asking, or after waiting for a clear channel.
#include "desk_fixture.hpp"


namespace desktest {
namespace {

// The fixture builds a window on an empty state, so no callsign is set and nothing counts as sent.
class ClosingTest : public DeskTest {
protected:
    void SetUp() override { make(); }
    // Something was sent since the last identification, by a station with a callsign
    // and a location.
    void sent_something() {
        // Stamps the start at the fixture clock, so close() finds a transmission that still needs
        // an identification.
        app->comm_start = t;
        app->callsign.set("N0CALL");
        app->my_locator = "JN48aa";
    }
};

TEST_F(ClosingTest, AtOnceWhenNoIdentificationIsDue) {
    app->close();
    EXPECT_TRUE(app->closed());
    EXPECT_TRUE(dialogs.asked().empty());
}

TEST_F(ClosingTest, AtOnceWithABlankCallsignOrNoLocation) {
    sent_something();
    // A callsign made only of whitespace counts as blank.
    app->callsign.set("  \t");
    app->close();
    EXPECT_TRUE(app->closed());
    EXPECT_TRUE(dialogs.asked().empty());
}

TEST_F(ClosingTest, WithoutLocationNeverTriesTheCallsign) {
    sent_something();
    app->my_locator.clear();
    app->close();
    EXPECT_TRUE(app->closed());
    // The input was never opened, so no wait for a clear channel began.
    EXPECT_FALSE(audio.is_open());
}

TEST_F(ClosingTest, WaitsForAClearChannel) {
    sent_something();
    app->close();
    ASSERT_TRUE(app->closing);
    EXPECT_EQ(str(app->id_status),
              "Closing: listening for a clear channel to send your callsign. Close again to quit without it.");
    // 1200 samples are 0.05 s at 24000 Hz, which the next tick consumes.
    std::vector<float> loud(1200, 0.5f);
    audio.push(loud);
    tick(0.05);  // busy now
    EXPECT_EQ(str(app->id_status), "Closing: the channel is busy, waiting for it to clear to send your callsign. "
                                   "Close again to quit without it.");
    // Overwriting the status checks that later busy ticks do not write it again.
    app->id_status.set("kept");
    tick(1.0);
    EXPECT_EQ(str(app->id_status), "kept");
    EXPECT_FALSE(app->closed());
    // From here the playback stays on the air until play_out moves it on.
    audio.set_paced(true);
    tick(1.0);  // 2.0 s of quiet: the callsign goes out
    EXPECT_TRUE(app->playing);
    EXPECT_TRUE(app->id_only_tx);
    // rfind at position 0 tests for a prefix.
    EXPECT_EQ(str(app->tx_status).rfind("Sending your callsign\u2026 callsign as a data ID, ", 0), 0u);
    EXPECT_FALSE(app->closed());
    ASSERT_TRUE(wait_on_air());
    EXPECT_TRUE(play_out([&] { return app->closed(); }));  // it has played: the window closes
    EXPECT_EQ(app->tcp->bridge.stops, 1);
    EXPECT_FALSE(audio.is_open());
}

TEST_F(ClosingTest, ASecondRequestAsksCloseNow) {
    sent_something();
    app->close();
    // A queued answer goes to the next dialog: the second close() is refused and the third is
    // accepted.
    dialogs.answer(false);
    app->close();
    EXPECT_TRUE(app->closing);
    EXPECT_FALSE(app->closed());
    dialogs.answer(true);
    app->close();
    EXPECT_TRUE(app->closed());
    ASSERT_EQ(dialogs.asked().size(), 2u);
    EXPECT_EQ(dialogs.asked()[1].title, "Close now?");
}

TEST_F(ClosingTest, InputThatCannotOpenLetsTheOperatorChoose) {
    sent_something();
    // Opening the input fails with this reason, which leads close() to ask instead of listening.
    audio.fail_open = "device busy";
    dialogs.answer(false);
    app->close();
    EXPECT_TRUE(app->closed());
    ASSERT_EQ(dialogs.asked().size(), 1u);
    EXPECT_EQ(dialogs.asked()[0].title, "Send callsign and close?");
}

TEST_F(ClosingTest, WhileTransmittingNoKeepsEverythingRunning) {
    sent_something();
    // The flag alone stands for a transmission in progress.
    app->playing = true;
    dialogs.answer(false);
    app->close();
    EXPECT_FALSE(app->closed());
    EXPECT_TRUE(app->playing);
    dialogs.answer(true);
    app->close();  // stops the transmission and waits
    EXPECT_FALSE(app->playing);
    EXPECT_TRUE(app->closing);
}

TEST_F(ClosingTest, LateAndForeignTransmissionReports) {
    app->playing = true;
    app->tx_id = 4;
    // Its id differs from tx_id 4, so it must not end the transmission.
    app->post(TxDone{3});
    tick();
    EXPECT_TRUE(app->playing);
    app->post(TxError{4, "device vanished"});
    tick();
    EXPECT_FALSE(app->playing);
    EXPECT_EQ(dialogs.asked().back().title, "Playback failed");
    // The registration result is logged and the callsign is remembered as tried.
    app->post(RegisterDone{"N0CALL", "sent"});
    tick();
    EXPECT_NE(log_text().find("Your callsign N0CALL was added to the public ZELVO users list"), std::string::npos);
    EXPECT_TRUE(app->_tried.contains("N0CALL"));
}

}  // namespace
}  // namespace desktest
