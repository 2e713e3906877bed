// The stream tab's driving code over an in-process air, with a clock the test moves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "stations.hpp"
#include "tonecodec.hpp"
#include "zelvocommon.hpp"

namespace streamtest {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory named after the process id and the test name, so
// state files of different tests never collide. Both stations share one Clock, so they see the
// same time.
class TwoTabs : public ::testing::Test {
protected:
    TwoTabs() {
        dir = fs::temp_directory_path() / ("streamtab_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        a = std::make_unique<Station>(clock, "AB1CD", dir / "a.json");
        b = std::make_unique<Station>(clock, "EF2GH", dir / "b.json");
    }
    // The stations are destroyed before the directory is removed, because their hosts keep state
    // file paths inside it; errors from remove_all are swallowed through ec.
    ~TwoTabs() override {
        a.reset();
        b.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The tab reads the port box and the listen flag from the panel, so both are set before
    // on_listen.
    void accept_on(Station& s, int port) {
        s.panel->set(Field::listen_port, std::to_string(port));
        s.panel->set_flag(Flag::listen_on, true);
        s.tab.on_listen();
    }
    // The peer may be typed in lower case: exchange passes "ef2gh" and expects the log to name
    // EF2GH.
    void connect(Station& s, const std::string& peer, int port) {
        s.panel->set(Field::peer, peer);
        s.panel->set(Field::port, std::to_string(port));
        s.tab.on_connect();
    }
    // A null live() means no connection; any state other than ESTABLISHED, such as a pending
    // handshake, also counts as not established.
    bool established(Station& s) {
        auto c = s.tab.ep.live();
        return c && c->state == stream::State::ESTABLISHED;
    }
    // The limit is in seconds of the test clock, not wall time.
    bool run(const std::function<bool()>& done, double limit_s = 600.0) {
        return run_until(*a, *b, clock, done, limit_s);
    }
    bool idle(Station& s) { return !s.tab.ep.live(); }
    // The fixed seed gives the same n bytes on every call, so a failing run repeats; the bytes
    // span the whole char range, zero included.
    std::string file_of(std::size_t n) {
        std::mt19937 rng(7);
        std::string data(n, '\0');
        for (auto& ch : data) ch = char(rng());
        return data;
    }
    // Connects a to b, sends text both ways and a file from a, then closes from `closer`.
    void exchange(std::size_t file_bytes, bool a_closes) {
        // B accepts on port 7 before A connects, so A's SYN finds a listener.
        accept_on(*b, 7);
        connect(*a, "ef2gh", 7);
        ASSERT_TRUE(run([&] { return established(*a) && established(*b); }));
        EXPECT_NE(a->panel->log_text().find("Connected with EF2GH (port 7)."), std::string::npos);

        // The text carries a two-byte UTF-8 character, so the comparisons check that bytes pass
        // through unchanged.
        a->panel->outgoing = "hello from A, h\u00e9llo";
        a->tab.on_send();
        // on_send empties the outgoing box once the text is queued.
        EXPECT_TRUE(a->panel->outgoing.empty());
        ASSERT_TRUE(run([&] { return b->tab.rx_bytes == "hello from A, h\u00e9llo"; }));
        b->panel->outgoing = "and back from B";
        b->tab.on_send();
        ASSERT_TRUE(run([&] { return a->tab.rx_bytes == "and back from B"; }));

        const std::string data = file_of(file_bytes);
        zelvo::write_file_atomic(dir / "blob.bin", data);
        a->host.dialog.answer_file((dir / "blob.bin").string());
        a->tab.on_send_file();
        // rx_bytes keeps everything B received: A's earlier text followed by the file; B's own
        // text is not in it.
        const std::string want = "hello from A, h\u00e9llo" + data;
        // The long limit covers the file's air time at modem speed on the test clock.
        ASSERT_TRUE(run([&] { return b->tab.rx_bytes.size() >= want.size(); }, 20000.0));
        EXPECT_TRUE(b->tab.rx_bytes == want) << "the file did not arrive byte for byte";

        (a_closes ? *a : *b).tab.on_disconnect();
        ASSERT_TRUE(run([&] { return idle(*a) && idle(*b); }, 2000.0));
        // After a clean close from either side, both tabs show an empty reason, Connect enabled
        // and Send disabled.
        for (Station* s : {a.get(), b.get()}) {
            EXPECT_EQ(s->tab.conn()->reason, "");
            EXPECT_TRUE(s->panel->connect_on);
            EXPECT_FALSE(s->panel->send_on);
        }
        // Only the station that did not close logs that the other side closed.
        EXPECT_NE((a_closes ? *b : *a).panel->log_text().find(" closed their side."), std::string::npos);
        // Saving writes exactly what arrived.
        b->host.dialog.answer_file((dir / "saved.bin").string());
        b->tab.on_save();
        EXPECT_EQ(zelvo::read_file(dir / "saved.bin", 1 << 20).value_or(""), want);
    }

    Clock clock;
    fs::path dir;
    std::unique_ptr<Station> a, b;
};

// The two tests differ in file size and in which side closes.
TEST_F(TwoTabs, ConnectTextAFileAndCloseFromTheCaller) { exchange(1500, true); }

TEST_F(TwoTabs, ConnectTextAFileAndCloseFromTheAcceptor) { exchange(600, false); }

// The channel rules: a connection waiting to send its SYN transmits only when every gate
// is open; each row closes one.
TEST_F(TwoTabs, SendGates) {
    // Each row closes one gate by setting a single host or tab field on a fresh station whose only
    // pending segment is the SYN.
    struct Case {
        const char* name;
        std::function<void(Station&)> close_gate;
    };
    // "busy 1.9 s ago" sits just inside the 2 s quiet period, and "reply wait" puts reply_at 10 ms
    // ahead of now.
    const Case cases[] = {
        {"open", [](Station&) {}},
        {"playing", [](Station& s) { s.host.is_playing = true; }},
        {"closing", [](Station& s) { s.host.is_closing = true; }},
        {"pending", [](Station& s) { s.tab.tx_pending = true; }},
        {"receiving", [](Station& s) { s.host.rx_busy = true; }},
        {"busy 1.9 s ago", [this](Station& s) { s.host.busy_at = clock.t - 1.9; }},
        {"reply wait", [this](Station& s) { s.tab.reply_at = clock.t + 0.01; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stations reuse g.json. host.starts counts start_tx calls, whether or not they
        // succeed.
        Station s(clock, "AB1CD", dir / "g.json");
        // No station answers QXQX; only the first SYN attempt is observed.
        connect(s, "QXQX", 7);
        c.close_gate(s);
        s.tab.tick();
        // Only the "open" row may start exactly one transmission.
        EXPECT_EQ(s.host.starts, std::string(c.name) == "open" ? 1 : 0);
    }
    // The boundaries themselves let a segment go: exactly 2.0 s of quiet, reply_at == now.
    Station s(clock, "AB1CD", dir / "g.json");
    connect(s, "QXQX", 7);
    // The boundaries are inclusive: quiet for exactly 2.0 s and reply_at equal to now both allow
    // sending.
    s.host.busy_at = clock.t - 2.0;
    s.tab.reply_at = clock.t;
    s.tab.tick();
    EXPECT_EQ(s.host.starts, 1);
    // tx_pending stays set because nothing has played the audio out or called after_send yet.
    EXPECT_TRUE(s.tab.tx_pending);
    EXPECT_NE(s.panel->log_text().find("\u2192 QXQX S"), std::string::npos);
}

// A received segment holds the tab back 30 s; the other station's end tone shortens that
// to 1 s; the tab's own transmission is followed by at least 1 s.
TEST_F(TwoTabs, ReplyTiming) {
    accept_on(*b, 7);
    connect(*a, "EF2GH", 7);
    // One tick puts A's SYN on the fake air; the audio waits in on_air.
    a->tab.tick();
    ASSERT_TRUE(a->host.on_air);
    std::vector<float> audio = *a->host.on_air;
    // The audio is decoded by hand instead of through play_out, so the clock does not advance by
    // its length.
    a->host.on_air.reset();
    static const tonecodec::Profile* const profiles[] = {&tonecodec::XXXFAST};
    tonecodec::AutoDecoder rx(profiles);
    // Half a second of silence is appended, as play_out does, so the decoder sees the transmission
    // end.
    audio.resize(audio.size() + tonecodec::FS / 2, 0.0f);
    const auto events = rx.feed(audio);
    const double T = clock.t;
    for (const auto& e : events)
        if (const auto* f = std::get_if<tonecodec::FileEvent>(&e))
            b->tab.on_file(f->name, std::string(f->data.begin(), f->data.end()), f->crc_ok, f->path);
    // A received segment holds B back until T + REPLY_WAIT_S.
    EXPECT_DOUBLE_EQ(b->tab.reply_at, T + REPLY_WAIT_S);
    ASSERT_TRUE(b->tab.ep.wants_to_send(T));  // the SYN+ACK waits
    // An end tone 4 s later cuts the wait to now + 1 = T + 5.
    clock.t = T + 4.0;
    b->tab.on_end_tone();
    EXPECT_DOUBLE_EQ(b->tab.reply_at, T + 5.0);
    // At T + 4.9 B still waits; at exactly T + 5.0 it transmits.
    clock.t = T + 4.9;
    b->tab.tick();
    EXPECT_EQ(b->host.starts, 0);
    clock.t = T + 5.0;
    b->tab.tick();
    EXPECT_EQ(b->host.starts, 1);
    // An end tone after the wait has passed changes nothing.
    b->tab.reply_at = T + 1.0;
    b->tab.on_end_tone();
    EXPECT_DOUBLE_EQ(b->tab.reply_at, T + 1.0);
    // After the own transmission: the later of reply_at and now + 1.
    b->tab.reply_at = T + 100.0;
    b->tab.after_send();
    EXPECT_DOUBLE_EQ(b->tab.reply_at, T + 100.0);
    // With reply_at at 0, now + 1 = T + 6 wins, and tx_pending is cleared.
    b->tab.reply_at = 0.0;
    b->tab.tx_pending = true;
    b->tab.after_send();
    EXPECT_FALSE(b->tab.tx_pending);
    EXPECT_DOUBLE_EQ(b->tab.reply_at, T + 6.0);
}

// Audio that does not start: logged, counted as sent with no air time, retried no sooner
// than 10 s later; the endpoint repeats it once its timer runs out.
TEST_F(TwoTabs, TransmitFailureAndStop) {
    connect(*a, "QXQX", 7);
    // fail_start makes start_tx count the call and then return false.
    a->host.fail_start = true;
    const double T = clock.t;
    a->tab.tick();
    // The failure still counts as one segment sent, clears tx_pending and sets a retry at T +
    // RETRY_S.
    EXPECT_FALSE(a->tab.tx_pending);
    EXPECT_DOUBLE_EQ(a->tab.reply_at, T + RETRY_S);
    EXPECT_NE(a->panel->log_text().find("The segment could not be sent (the audio did not start); trying again in 10 s."),
              std::string::npos);
    EXPECT_EQ(a->tab.ep.live()->segments_sent, 1);

    // Stop while a segment plays: nothing but tx_pending changes, and the repeat follows.
    a->host.fail_start = false;
    // T + 200 is past the endpoint's retransmit timer, so this tick sends the SYN again, logged as
    // a repeat.
    clock.t = T + 200.0;
    a->tab.tick();
    ASSERT_TRUE(a->tab.tx_pending);
    EXPECT_NE(a->panel->log_text().find(" (repeat)"), std::string::npos);
    const double reply_at = a->tab.reply_at;
    // This stands for a user stop: the host stops playing and drops the audio before aborted()
    // runs.
    a->host.is_playing = false;
    a->host.on_air.reset();
    a->tab.aborted();
    EXPECT_FALSE(a->tab.tx_pending);
    EXPECT_DOUBLE_EQ(a->tab.reply_at, reply_at);

    // A location that goes missing before the next attempt: "Not sent:" and the text.
    a->host.no_location = true;
    clock.t = T + 2000.0;
    a->tab.tick();
    EXPECT_NE(a->panel->log_text().find("Not sent: Set your location first."), std::string::npos);
    EXPECT_FALSE(a->tab.tx_pending);
}

// Without a location no guarded action changes the endpoint.
TEST_F(TwoTabs, NoLocationRefusesEveryAction) {
    // need_location returns no_location, so both the connect and the listen are refused;
    // location_asks counts both asks.
    a->host.no_location = true;
    connect(*a, "QXQX", 7);
    EXPECT_TRUE(a->tab.ep.conns().empty());
    accept_on(*a, 7);
    // The refused listen clears the listen flag again.
    EXPECT_FALSE(a->panel->flag(Flag::listen_on));
    EXPECT_TRUE(a->tab.ep.listening.empty());
    EXPECT_EQ(a->host.location_asks, 2);
    EXPECT_EQ(a->panel->get(Field::status), "Set your location first.");
    EXPECT_NE(a->panel->log_text().find("Not sent: Set your location first."), std::string::npos);
    a->tab.tick();
    EXPECT_EQ(a->host.starts, 0);
}

// A SYN heard in a recording is shown, never acted on: no connection, nothing to send,
// the reply timing untouched.
TEST_F(TwoTabs, RecordedSynChangesNothing) {
    connect(*a, "EF2GH", 7);
    a->tab.tick();
    ASSERT_TRUE(a->host.on_air);
    const fs::path wav = dir / "heard.wav";
    // The SYN is written to a WAV file and read back so it arrives the way a recording does.
    tonecodec::write_wav(wav, *a->host.on_air);
    // B is listening, yet that alone must not make a recorded SYN open a connection.
    accept_on(*b, 7);
    const auto audio = tonecodec::read_wav(wav);
    int segments = 0;
    for (const auto& e : tonecodec::decode_events(audio, tonecodec::FS, &tonecodec::XXXFAST))
        if (const auto* f = std::get_if<tonecodec::FileEvent>(&e)) {
            ++segments;
            // The extra label marks the source as a recording; the tab logs the frame as recorded
            // and does not act on it.
            b->tab.on_file(f->name, std::string(f->data.begin(), f->data.end()), f->crc_ok, f->path,
                           "   \u2190 heard.wav");
        }
    ASSERT_EQ(segments, 1);
    EXPECT_TRUE(b->tab.ep.conns().empty());
    EXPECT_FALSE(b->tab.ep.wants_to_send(clock.t));
    EXPECT_DOUBLE_EQ(b->tab.reply_at, 0.0);
    EXPECT_NE(b->panel->log_text().find("heard.wav   (recorded: not used)"), std::string::npos);
}

TEST(StreamTabNumbers, BoxesAndPagePorts) {
    struct IntCase {
        const char* text;
        std::optional<long long> want;
    };
    // parse_int with bounds 0..255 clamps out-of-range values (300 gives 255, -5 gives 0, and
    // ±1e300 likewise), truncates fractions (12.9 gives 12) and accepts surrounding spaces. It
    // rejects empty, non-numeric, nan and inf text, and 1e999 too.
    for (const auto& c : std::initializer_list<IntCase>{{"300", 255},
                                                        {"-5", 0},
                                                        {"12.9", 12},
                                                        {" 42 ", 42},
                                                        {"", std::nullopt},
                                                        {"abc", std::nullopt},
                                                        {"nan", std::nullopt},
                                                        {"inf", std::nullopt},
                                                        {"1e999", std::nullopt},
                                                        {"1e300", 255},
                                                        {"-1e300", 0}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_int(c.text, 0, 255), c.want);
    }
    using J = nlohmann::ordered_json;
    struct PortCase {
        J value;
        std::optional<long long> want;
    };
    // json_port truncates numbers (7.9 gives 7), counts true as 1 and trims numeric strings, but
    // rejects the string "7.5", null and arrays. A huge JSON number is expected to give 1000000,
    // and a 20-digit string 1000000000.
    for (const auto& c : std::vector<PortCase>{{J(7), 7},
                                               {J(7.9), 7},
                                               {J(true), 1},
                                               {J(" 80 "), 80},
                                               {J("300"), 300},
                                               {J("7.5"), std::nullopt},
                                               {J(nullptr), std::nullopt},
                                               {J::array(), std::nullopt},
                                               {J(1e308), 1000000},
                                               {J("99999999999999999999"), 1000000000}}) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(json_port(c.value), c.want);
    }
}

// A page's control messages, carried out without a page attached.
TEST_F(TwoTabs, PageControls) {
    using J = nlohmann::ordered_json;
    // Port "300" is outside 0..255, a blank peer is refused, and "ping", a missing t and an
    // overlong name each log an unknown command. The name is cut to 20 characters, and a missing t
    // shows as 'None'.
    a->tab._web_control(J{{"t", "connect"}, {"peer", "qxqx"}, {"port", "300"}});
    a->tab._web_control(J{{"t", "connect"}, {"peer", "   "}});
    a->tab._web_control(J{{"t", "ping"}});
    a->tab._web_control(J::object());
    a->tab._web_control(J{{"t", "abcdefghijklmnopqrstuvwxyz1234"}});
    // None of these messages opens a connection.
    EXPECT_TRUE(a->tab.ep.conns().empty());
    const std::string log = a->panel->log_text();
    for (const char* want : {"Browser: the port must be a number from 0 to 255.",
                             "Browser: enter the callsign of the station to connect to.",
                             "Browser: unknown command 'ping'.", "Browser: unknown command 'None'.",
                             "Browser: unknown command 'abcdefghijklmnopqrst'."})
        EXPECT_NE(log.find(want), std::string::npos) << want;
    // Without a port, a browser connect uses port 80; the peer is upper-cased.
    a->tab._web_control(J{{"t", "connect"}, {"peer", "qxqx"}});
    auto c = a->tab.ep.live();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->peer, "QXQX");
    EXPECT_EQ(c->port, 80);
    // A second connect while one is live is refused with a log line, whatever its port.
    a->tab._web_control(J{{"t", "connect"}, {"peer", "zz9zz"}, {"port", 7.9}});
    EXPECT_NE(a->panel->log_text().find("Browser: a connection is already open: close it first."), std::string::npos);
    // abort drops the live connection; c still points at it and carries the reason.
    a->tab._web_control(J{{"t", "abort"}});
    EXPECT_FALSE(a->tab.ep.live());
    EXPECT_EQ(c->reason, "closed by the browser");
}

}  // namespace
}  // namespace streamtest
