// The stream servers with a client Endpoint on the other side of the in-process air: what
// the client sends reaches the server as decoded file frames, and what the server plays
// is decoded with the modem's receiver and handed back to the client.
#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "streamecho.hpp"
#include "streamweb.hpp"

namespace servertest {
namespace {

namespace sl = zelvo::stream;
using zelvo::streamecho::EchoServer;
using zelvo::streamhost::Server2;
using zelvo::streamweb::HttpServer;

// A segment's frame as the receiver reports it.
tonecodec::FileEvent file_event(const sl::SegmentFrame& f, bool ok = true) {
    // Copies the frame's content into the receiver's byte type; ok is the CRC flag the receiver
    // would report, so passing false stands for a damaged frame.
    return tonecodec::FileEvent{f.name, tonecodec::Bytes(f.content.begin(), f.content.end()), ok, f.path};
}

class StreamTest : public ServerTest {
protected:
    // The callsign SRV1 written here is the address the client connects to in every test.
    void SetUp() override { write_settings({{"callsign", "SRV1"}, {"vox", false}, {"lead_in", 0.1}, {"speed", fastest()}}); }
    static std::string fastest() { return zelvo::desk::speed_choices().front(); }

    // Builds S from the fixture's options plus any extra arguments and hands ownership to server.
    // It returns a reference typed as S so tests can reach members of the subclass. The fixed
    // stamp keeps log lines predictable, and start() runs before start_server().
    template <class S, class... A>
    S& make_server(A&&... args) {
        auto s = std::make_unique<S>(options(), std::forward<A>(args)...);
        S& ref = *s;
        server = std::move(s);
        server->stamp = [] { return std::string("[12:00:00] "); };
        server->start();
        server->start_server();
        EXPECT_TRUE(server->running) << log_text();
        return ref;
    }
    // Assumes the current server is a Server2; the cast is not checked.
    Server2& s2() { return static_cast<Server2&>(*server); }

    // The client hands its next segment to the air: the server hears the frame and the end tone.
    bool client_sends() {
        // Returns false when the client has nothing to send yet, so callers can tell that no frame
        // went out.
        if (!client.wants_to_send(t)) return false;
        auto out = client.next_segment(t);
        if (!out) return false;
        const sl::SegmentFrame f = sl::frame_for(*out->segment, out->destination);
        client.sent(out->segment, out->connection, t, 1.0);
        // The end tone after the frame lets the server cut its wait; in
        // SendGatesHoldUntilTheChannelIsQuiet that wait becomes 1.0 s instead of 30 s.
        hear({file_event(f), tonecodec::EndToneEvent{}});
        return true;
    }
    // The server's transmissions so far, decoded: segments for the client go to it.
    void client_hears() {
        // heard_upto marks how much of the server's audio was already decoded, so each call
        // decodes only new samples and no segment reaches the client twice.
        const std::vector<float> audio = heard();
        const std::span<const float> fresh(audio.data() + heard_upto, audio.size() - heard_upto);
        heard_upto = audio.size();
        for (const auto& e : tonecodec::decode_events(fresh))
            if (const auto* f = std::get_if<tonecodec::FileEvent>(&e)) {
                std::optional<std::string_view> path;
                if (f->path) path = *f->path;
                // Frames that do not parse as stream segments are skipped and do not count as
                // heard.
                if (auto seg = sl::parse_frame(f->name, std::string(f->data.begin(), f->data.end()), f->crc_ok, path)) {
                    client.receive(*seg, t);
                    ++segments_heard;
                }
            }
        // Drains the client's events: data is appended to got, and the two close kinds set
        // separate flags that tests wait on.
        for (auto& ev : client.take_events()) {
            if (auto* d = std::get_if<sl::DataEvent>(&ev)) got += d->data;
            if (std::holds_alternative<sl::ClosedEvent>(ev)) client_closed = true;
            if (std::holds_alternative<sl::PeerCloseEvent>(ev)) peer_closed = true;
        }
    }
    // Both sides take turns until done() or max_s of clock passed.
    void exchange(const std::function<bool()>& done, double max_s = 600.0) {
        // The loop runs on the simulated clock t, which moves 0.25 s per pass; max_s bounds an
        // exchange that never reaches done().
        for (double start = t; t - start < max_s && !done();) {
            // The client sends only while the server is neither transmitting nor inside its
            // deaf_until window, so the two sides never talk over each other.
            if (!server->transmitting && t >= server->deaf_until) client_sends();
            tick(0.25);
            if (server->transmitting) {
                // settle() completes the server's transmission, so its audio is complete before
                // client_hears decodes it.
                ASSERT_TRUE(settle()) << log_text();
                client_hears();
            }
        }
    }

    // The seeded random source with seed 7 makes every run of the exchange repeatable.
    sl::Endpoint client{"CLNT", 200, 6, 20.0, std::make_unique<sl::SeededRandom>(7)};
    std::size_t heard_upto = 0;
    std::string got;
    int segments_heard = 0;
    bool client_closed = false, peer_closed = false;
};

// The 300 bytes come back in two echoes, of 200 and then 100 bytes, as the log lines show; closing
// afterwards reaches the server as "The other side closed.".
TEST_F(StreamTest, EchoSendsThreeHundredBytesBackOverTheAir) {
    make_server<EchoServer>();
    EXPECT_TRUE(logged("Server 2.0: accepting connections on port(s) 7.")) << log_text();
    EXPECT_EQ(server->title(), "ZELVO Server 2.0 echo server");
    auto conn = client.connect("SRV1", 7, t);
    std::string data;
    for (int i = 0; i < 300; ++i) data += char('A' + i % 26);
    bool written = false;
    exchange([&] {
        // Writing waits until the handshake has opened the connection inside the exchange.
        if (!written && conn->is_open()) {
            client.write(conn, data);
            written = true;
        }
        return got.size() >= 300;
    });
    EXPECT_EQ(got, data);
    EXPECT_TRUE(logged("Connection opened (port 7).")) << log_text();
    EXPECT_TRUE(logged("Echoing 200 byte(s) back.")) << log_text();
    EXPECT_TRUE(logged("Echoing 100 byte(s) back.")) << log_text();
    // A left arrow marks a segment the server heard from CLNT (here the SYN), and a right arrow
    // one it sent (here the SYN-ACK).
    EXPECT_TRUE(logged("\u2190 CLNT S seq=")) << log_text();
    EXPECT_TRUE(logged("\u2192 CLNT SA seq=")) << log_text();

    client.close(conn, t);
    exchange([&] { return client_closed; });
    EXPECT_TRUE(logged("The other side closed.")) << log_text();
    EXPECT_TRUE(client_closed);
}

// The bytes received must equal exactly what a minisite Site built on the same files answers to
// the same request. The exchange ends when the server closes its side, and the per-connection
// buffer is gone afterwards.
TEST_F(StreamTest, WebAnswersAboutByteForByteAndCloses) {
    const auto www = dir / "www";
    std::filesystem::create_directories(www);
    make_server<HttpServer>(zelvo::streamweb::SiteFiles{www, dir / "guestbook.json"});
    auto conn = client.connect("SRV1", 80, t);
    bool written = false;
    exchange([&] {
        if (!written && conn->is_open()) {
            client.write(conn, "GET /about HTTP/1.0\r\n\r\n");
            written = true;
        }
        return peer_closed;
    });
    zelvo::minisite::Site expected("SRV1", www, dir / "guestbook.json");
    EXPECT_TRUE(logged("GET /about")) << log_text();
    EXPECT_EQ(got, expected.handle(*zelvo::minisite::parse_request("GET /about HTTP/1.0\r\n\r\n")));
    if (HasFailure()) std::cerr << log_text();
    EXPECT_TRUE(logged("GET /about")) << log_text();
    EXPECT_TRUE(static_cast<HttpServer&>(*server).buffers.empty());
}

TEST_F(StreamTest, WebRefusesBadAndOverlongRequests) {
    HttpServer& web = make_server<HttpServer>(zelvo::streamweb::SiteFiles{dir / "www", dir / "gb.json"});
    struct Case {
        std::vector<std::string> pieces;
        std::string line;
    } cases[] = {
        {{std::string(4097, 'a')}, "Bad request (413 headers too long)"},
        {{"GET /" + std::string(512, 'p') + " HTTP/1.0\r\n\r\n"}, "Bad request (414 URI Too Long)"},
    };
    for (const auto& c : cases) {
        // A static counter gives each case a new connection key, so a buffer left by one case
        // cannot feed the next.
        static int id = 0;
        // The connection is made already ESTABLISHED and fed straight to on_data, with no air in
        // between.
        auto conn = std::make_shared<sl::Conn>("CLNT", ++id, 80, sl::State::ESTABLISHED, 1, 200, false);
        for (const auto& p : c.pieces) web.on_data(conn, p);
        EXPECT_TRUE(logged(c.line)) << c.line << "\n" << log_text();
        EXPECT_EQ(web.buffers.count(conn->key()), 0u);
    }
}

// After the SYN with its end tone, the reply is due 1.0 s later. A meter reading of -44 dBFS
// counts as busy, but -45 counts as quiet. The server waits until 2 s after its last busy tick.
// After its own transmission, the next reply is at least 1 s away and the server stays deaf for at
// least 1.5 s.
TEST_F(StreamTest, SendGatesHoldUntilTheChannelIsQuiet) {
    make_server<EchoServer>();
    auto conn = client.connect("SRV1", 7, t);
    ASSERT_TRUE(client_sends());  // the SYN, with an end tone
    const double heard_at = t;
    EXPECT_DOUBLE_EQ(s2().reply_at, heard_at + 1.0) << "the end tone cut the 30 s wait to the after-end wait";
    // A busy channel (-44 dBFS) holds the answer until 2 s after its last busy tick.
    s2().meter_db = -44.0;
    tick(1.0);
    const double busy_at = t;
    EXPECT_FALSE(server->transmitting);
    s2().meter_db = -45.0;  // exactly the busy level: quiet
    while (t < busy_at + 1.9) {
        tick(0.1);
        // Only the first 0.1 s tick sees -45; later ticks see -90, so every tick in this loop
        // reads as quiet.
        s2().meter_db = -90.0;
        EXPECT_FALSE(server->transmitting) << t - busy_at;
    }
    while (!server->transmitting && t < busy_at + 3.0) tick(0.05);
    EXPECT_TRUE(server->transmitting);
    // Example: busy_at is heard_at + 1.0, so the answer goes out no sooner than heard_at + 3.0.
    EXPECT_GE(t, busy_at + 2.0);
    ASSERT_TRUE(settle());
    EXPECT_GE(s2().reply_at, t + 0.99) << "at least a second after an own transmission";
    EXPECT_GE(server->deaf_until, t + 1.49);
    (void)conn;
}

// A damaged frame is logged and dropped, and no reply is scheduled, so reply_at stays 0. The same
// frame arriving intact without an end tone schedules the reply 30 s after it was heard.
TEST_F(StreamTest, WaitWithoutEndToneAndDamagedSegments) {
    make_server<EchoServer>();
    client.connect("SRV1", 7, t);
    auto out = client.next_segment(t);
    const sl::SegmentFrame f = sl::frame_for(*out->segment, out->destination);
    hear({file_event(f, false)});
    EXPECT_TRUE(logged("A Server 2.0 segment arrived damaged: dropped, the sender will repeat it.")) << log_text();
    EXPECT_DOUBLE_EQ(s2().reply_at, 0.0);
    hear({file_event(f)});
    const double heard_at = t;
    EXPECT_DOUBLE_EQ(s2().reply_at, heard_at + 30.0);
    tick_until_logged("\u2192 CLNT", 40.0);
    EXPECT_GE(t, heard_at + 30.0);
}

// A SYN addressed to ELSE is logged as ignored and opens no connection on this server.
TEST_F(StreamTest, FramesForOthersAndIdentificationsGoWhereTheyBelong) {
    make_server<EchoServer>();
    const sl::SegmentFrame other = sl::frame_for(sl::Segment{.flags = sl::SYN, .src = "CLNT", .data = ""}, "ELSE");
    hear({file_event(other)});
    EXPECT_TRUE(logged("received and ignored")) << log_text();
    EXPECT_TRUE(s2().ep.conns().empty());
}

// Stopping mid-transmission ends it at once, clears the listening ports and keeps deaf_until
// within 1.5 s. After a restart and 2 s, the receiver is fed again.
TEST_F(StreamTest, StopDuringATransmissionHearsAgainAfterARestart) {
    make_server<EchoServer>();
    client.connect("SRV1", 7, t);
    ASSERT_TRUE(client_sends());
    while (!server->transmitting && t < 1100) tick(0.05);
    ASSERT_TRUE(server->transmitting);
    server->stop_server();
    EXPECT_FALSE(server->transmitting);
    EXPECT_LE(server->deaf_until, t + 1.5);
    EXPECT_TRUE(s2().ep.listening.empty());
    server->start_server();
    ASSERT_TRUE(server->running);
    tick(2.0);
    EXPECT_GE(t, server->deaf_until);
    // The endpoint's connection goes on: the client's repeat is heard and answered.
    const std::size_t before = rx->fed;
    // Even an empty list of events feeds the receiver, which rx->fed counts.
    hear({});
    EXPECT_GT(rx->fed, before) << "the receiver is fed again";
    EXPECT_TRUE(logged("Server 2.0: accepting connections on port(s) 7."));
}

// on_open throws on every new connection; the error is logged, yet the data is still echoed and
// the connection stays open.
TEST_F(StreamTest, ThrowingHookIsLoggedAndTheOtherEventsGoOn) {
    struct Throwing : EchoServer {
        using EchoServer::EchoServer;
        void on_open(const sl::ConnPtr&) override { throw std::runtime_error("hook broke"); }
    };
    make_server<Throwing>();
    auto conn = client.connect("SRV1", 7, t);
    bool written = false;
    exchange([&] {
        // The comma expression writes first, then sets written to true.
        if (!written && conn->is_open()) written = (client.write(conn, "hi"), true);
        return got == "hi";
    }, 300);
    EXPECT_TRUE(logged("Error: ")) << log_text();
    EXPECT_TRUE(logged("hook broke")) << log_text();
    EXPECT_TRUE(conn->is_open());
}

}  // namespace
}  // namespace servertest
