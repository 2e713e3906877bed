// The Server 2.0 tab inside the operator window.
#include <gtest/gtest.h>

#include "desk_fixture.hpp"
#include "streampanel.hpp"
#include "tonecodec.hpp"

namespace desktest {
namespace {

using zelvo::streampanel::Field;
using zelvo::streampanel::Flag;
namespace stream = zelvo::stream;
namespace tonecodec = zelvo::tonecodec;

// station() gives the window a location and a callsign, so location-guarded actions go ahead.
class StreamTabTest : public DeskTest {
protected:
    void station() {
        make(Json{{"location", "JN48aa12"}});
        app->callsign.set("N0CALL");
    }
    zelvo::streampanel::Panel& panel() { return *app->tcp->panel(); }
};

TEST_F(StreamTabTest, BuiltInTheFourthPage) {
    station();
    // Notebook index 3 is the fourth page.
    app->nb.call({"select", 3});
    EXPECT_EQ(app->nb.call({"tab", 3, "-text"}).str(), "  Server 2.0  ");
    EXPECT_EQ(panel().get(Field::status), "Not connected.");
    EXPECT_EQ(panel().get(Field::bridge_status), "Off.");
    EXPECT_EQ(panel().get(Field::bridge_port), "7373");
    EXPECT_EQ(panel().get(Field::web_port), "7374");
    EXPECT_FALSE(app->tcp->bridge.running());

    // A listen on port 80 is accepted. The connect then has no port set and falls back to 7, and
    // the peer is trimmed and upper-cased.
    panel().set(Field::listen_port, "80");
    panel().set_flag(Flag::listen_on, true);
    app->tcp->on_listen();
    EXPECT_EQ(app->tcp->ep.listening, std::set<int>{80});
    EXPECT_EQ(panel().get(Field::status), "Not connected.  Accepting connections on port 80.");
    panel().set(Field::peer, " qxqx ");
    app->tcp->on_connect();
    auto c = app->tcp->ep.live();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->peer, "QXQX");
    EXPECT_EQ(c->port, 7);
    // The tab's lines reach its own log box; the window's lines reach it too.
    app->log_line("from the window");
    EXPECT_NE(panel().log_text().find("from the window"), std::string::npos);
    EXPECT_NE(panel().log_text().find("Connecting to QXQX on port 7\u2026"), std::string::npos);
    zelvo::testing::screenshot(tk, "stream-tab");
}

// A SYN in a WAV recording is shown but drives nothing; the same frame heard live opens a
// connection.
TEST_F(StreamTabTest, RecordedSynChangesNoConnection) {
    real_receiver = true;
    station();
    panel().set_flag(Flag::listen_on, true);
    app->tcp->on_listen();
    ASSERT_EQ(app->tcp->ep.listening, std::set<int>{7});

    // A SYN to N0CALL on port 7 from QXQX is framed and turned into fast-profile audio with an end
    // tone, as another station would send it.
    stream::Segment syn{.flags = stream::SYN, .conn = 3, .port = 7, .seq = 1000, .ack = 0, .src = "QXQX", .data = ""};
    const stream::SegmentFrame frame = stream::frame_for(syn, "N0CALL");
    tonecodec::TransmitOptions o;
    o.path = frame.path;
    o.end_tone_s = tonecodec::END_TONE_S;
    o.timing.profile = &tonecodec::XXXFAST;
    o.timing.since_id_s = 0.0;
    o.timing.website = false;
    const auto tx = tonecodec::build_file_transmission("QXQX", frame.name, frame.content, o);
    // Decoded from a WAV file, the SYN is only logged: no connection, nothing to send and reply_at
    // still 0.
    decode(write_wav("syn.wav", tx.audio));
    EXPECT_TRUE(app->tcp->ep.conns().empty());
    EXPECT_FALSE(app->tcp->ep.wants_to_send(app->now()));
    EXPECT_DOUBLE_EQ(app->tcp->reply_at, 0.0);
    EXPECT_NE(panel().log_text().find("\u2190 QXQX S seq=1000"), std::string::npos);
    EXPECT_NE(panel().log_text().find("syn.wav   (recorded: not used)"), std::string::npos);

    // The same audio handed over as live events opens one connection in SYN_RCVD.
    auto events = tonecodec::decode_events(tx.audio, tonecodec::FS, &tonecodec::XXXFAST);
    app->handle_events(events);
    ASSERT_EQ(app->tcp->ep.conns().size(), 1u);
    EXPECT_EQ(app->tcp->ep.conns()[0]->state, stream::State::SYN_RCVD);
}

}  // namespace
}  // namespace desktest
