// Starting and stopping, request recognition, the reply queue and its timing, and the
// transmit side, with a receiver that reports what the test hands it.
#include <cmath>

#include "server_fixture.hpp"

namespace servertest {
namespace {

using QueueTest = ServerTest;

// Texts of the log lines from index `from` on, so a test can skip the lines the start logged.
std::vector<std::string> lines_of(const Server& s, std::size_t from = 0) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < s.log.size(); ++i) out.push_back(s.log[i].text);
    return out;
}

// A refused setting leaves no log line and writes no settings file; a failing device open and a
// missing sound library are logged and leave the server stopped.
TEST_F(QueueTest, StartRefusalsLeaveTheServerStopped) {
    struct Case {
        const char* name;
        const char* value;
        const char* status;
    };
    // A trigger of spaces only counts as empty, and a reply with characters outside the allowed
    // set is refused.
    const Case cases[] = {
        {"trigger", "   ", "Enter the text to wait for."},
        {"reply", "~~ ~", "Enter a reply using letters, digits, space or !@#$%^&*()."},
    };
    for (const Case& c : cases) {
        // A fresh server per case, dropped at its end, so one refusal cannot affect the next.
        make();
        server->set_setting(c.name, c.value);
        server->start_server();
        EXPECT_FALSE(server->running);
        EXPECT_EQ(server->display.status, c.status);
        EXPECT_TRUE(server->log.empty());
        EXPECT_FALSE(std::filesystem::exists(dir / "radio_server.json"));
        server.reset();
    }
    air.fail_open = "no such device";
    make();
    server->start_server();
    EXPECT_FALSE(server->running);
    EXPECT_EQ(server->display.status, "Cannot open the input device: no such device");
    EXPECT_EQ(lines_of(*server), std::vector<std::string>{"Cannot open the input device: no such device"});
    server.reset();
    air.fail_open.reset();
    // With the library reported unavailable, the status and the log carry different wording.
    air.available_ = false;
    make();
    server->start_server();
    EXPECT_EQ(server->display.status, "The server needs the sound library.");
    EXPECT_EQ(lines_of(*server),
              std::vector<std::string>{"The sound library is not installed, so the server cannot listen or transmit."});
}

TEST_F(QueueTest, StartLogsItsRoutesAndWarnings) {
    make_running();
    // With no settings file the log names trigger 'ping', reply 'pong', 1.0 s after the end tone
    // and a 30 s fallback, then warns about the absent document.txt and callsign.
    EXPECT_EQ(lines_of(*server),
              (std::vector<std::string>{
                  "Server started. Waiting for 'ping'; will send 'pong' 1.0 s after the client's end tone, or 30 s after "
                  "the message if there is none.",
                  "Also answers any message sent to path 'document' with the text in document.txt, sent as text, not a "
                  "file (same timing).",
                  "document.txt is missing, so a 'document' request will fail until it exists next to this script.",
                  "No callsign is entered, so replies will not identify the station."}));
    EXPECT_EQ(server->display.run_text, "Stop server");
    // A second start_server while running must add nothing to the log.
    const std::size_t n = server->log.size();
    server->start_server();
    EXPECT_EQ(server->log.size(), n);
    // Status and counts are filled only by a poll.
    tick();
    EXPECT_EQ(server->display.status, "Listening\u2026");
    EXPECT_EQ(server->display.counts, "Replies sent: 0");
}

// When online, the callsign goes to register_callsign exactly as entered, surrounding spaces
// included.
TEST_F(QueueTest, OnlineStartListsTheCallsign) {
    std::vector<std::string> listed;
    ServerOptions o = options();
    o.online = true;
    o.register_callsign = [&](const std::string& c) { listed.push_back(c); };
    write_settings({{"callsign", " ab1cd "}});
    // Built directly so the changed options are used; this server keeps its own stamp.
    server = std::make_unique<Server>(o);
    server->start();
    server->start_server();
    EXPECT_EQ(listed, std::vector<std::string>{" ab1cd "});
}

TEST_F(QueueTest, EventsAreRecognisedAndLogged) {
    make_running();
    const std::size_t from = server->log.size();
    hear({tonecodec::MessageEvent{"QXQX AB12cd45", true, "idend"}, tonecodec::MessageEvent{"QXQX", true, "idstart"},
          tonecodec::MessageEvent{"QXQX", false, "idalone"}, message("ping", false), message("hello", true, "abc"),
          tonecodec::FileEvent{"a.txt", {1, 2}, true, std::nullopt}, tonecodec::FecEvent{0, 0, true},
          tonecodec::FecEvent{3, 1, true}, tonecodec::FecEvent{0, 5, false}, tonecodec::LostEvent{"pi", "text"},
          tonecodec::SyncEvent{0.5}, tonecodec::EndToneEvent{}});
    // Twelve events give eight lines: the ID with a bad checksum, the repair with 0 repaired and 0
    // unreadable, the sync event and the end tone with no request waiting add nothing, and 'hello'
    // is logged but is no request.
    EXPECT_EQ(lines_of(*server, from),
              (std::vector<std::string>{"QXQX has finished sending (near AB12cd45)", "QXQX is sending a message",
                                        "Garbled message ignored: ping", "Received: hello   [path 'abc']",
                                        "File 'a.txt' received and ignored (the server only answers text).",
                                        "Error correction repaired 3 byte(s) (1 unreadable)",
                                        "Error correction repaired 0 byte(s) (5 unreadable), but could not repair everything",
                                        "Signal lost during a transmission."}));
    EXPECT_TRUE(server->pending.empty());
    EXPECT_TRUE(server->awaiting.empty());
}

// A request without a path is sent after the fallback wait, while one with a path waits for the
// client's end tone. On 'document' any text is a request; elsewhere the trigger matches regardless
// of case ('PING').
TEST_F(QueueTest, RequestsQueueByPathAndTrigger) {
    make_running();
    const std::size_t from = server->log.size();
    hear({message("ping"), message("anything", true, "document"), message("PING", true, "abc")});
    const double heard_at = t;
    EXPECT_EQ(lines_of(*server, from),
              (std::vector<std::string>{
                  "Received: ping   -> no end tone from this client, sending the reply in 30 s",
                  "Received: anything   [path 'document']   -> waiting for the client's end tone, will send the text in "
                  "document.txt (or 30 s)",
                  "Received: PING   [path 'abc']   -> waiting for the client's end tone, will send the reply (or 30 s)"}));
    // Only the plain 'ping' is pending: t is 1000 + 0.05 after one hear, so it is due at 1030.05.
    ASSERT_EQ(server->pending.size(), 1u);
    EXPECT_EQ(server->pending[0].kind, "text");
    EXPECT_DOUBLE_EQ(server->pending[0].due, heard_at + 30.0);
    ASSERT_EQ(server->awaiting.size(), 2u);
    EXPECT_EQ(server->awaiting[0].kind, "document");
    // The count 3 covers pending and awaiting together (1 + 2); the countdown is to the earliest
    // due time.
    EXPECT_EQ(server->display.status, "Listening. Next reply in 30 s (3 waiting)");

    // One end tone releases only the oldest awaiting request.
    hear({tonecodec::EndToneEvent{}});
    // The released request is due at heard_at + 1.05, ahead of the plain reply at heard_at + 30,
    // so it becomes pending[0].
    EXPECT_EQ(server->log.back().text, "End tone heard -> sending the text in document.txt in 1.0 s");
    ASSERT_EQ(server->pending.size(), 2u);
    EXPECT_EQ(server->pending[0].kind, "document");
    EXPECT_DOUBLE_EQ(server->pending[0].due, t + 1.0);
    ASSERT_EQ(server->awaiting.size(), 1u);
    EXPECT_EQ(server->awaiting[0].text, "PING");
}

// Five waiting replies is the limit, counted over pending and awaiting together.
TEST_F(QueueTest, SixthWaitingRequestIsRefusedUntilOneLeaves) {
    make_running();
    // The end-tone flag alternates, so both lists are filled.
    for (int i = 0; i < 5; ++i) server->schedule_reply("ping", "", "text", i % 2 == 0);
    const std::size_t from = server->log.size();
    hear({message("ping")});
    EXPECT_EQ(lines_of(*server, from),
              std::vector<std::string>{"Received: ping   (too many replies waiting, ignored)"});
    EXPECT_EQ(server->log.back().tag, "bad");
    EXPECT_EQ(server->pending.size() + server->awaiting.size(), 5u);
    // Once the poll has taken a due reply out for transmission, the next request is taken.
    server->pending.front().due = t;
    tick();
    EXPECT_TRUE(server->transmitting);
    server->schedule_reply("ping");
    // Back to five: one left for transmission and the new request joined.
    EXPECT_EQ(server->pending.size() + server->awaiting.size(), 5u);
    EXPECT_NE(server->log.back().text.find("-> no end tone from this client"), std::string::npos) << log_text();
}

TEST_F(QueueTest, EqualDueTimesKeepTheirOrderAndEndToneWithoutRequestDoesNothing) {
    make_running();
    // Equal due times keep insertion order ('1' before '2') and the earlier 4.0 goes first, giving
    // "312".
    server->_add_pending({5.0, "b", "1"});
    server->_add_pending({5.0, "a", "2"});
    server->_add_pending({4.0, "c", "3"});
    EXPECT_EQ(server->pending[0].text + server->pending[1].text + server->pending[2].text, "312");
    const std::size_t n = server->log.size();
    // An end tone with nothing awaiting changes neither log nor queue.
    server->on_end_tone();
    EXPECT_EQ(server->log.size(), n);
    EXPECT_EQ(server->pending.size(), 3u);
}

TEST_F(QueueTest, FallbackMovesAnAwaitingRequestWhenNoEndToneCame) {
    // The setting named delay is the fallback wait: a request awaiting an end tone goes out 2.0 s
    // after it was heard when none came.
    write_settings({{"delay", 2.0}, {"callsign", "SRV1"}});
    make_running();
    hear({message("ping", true, "abc")});
    const double heard_at = t;
    EXPECT_EQ(server->display.status, "Message received. Waiting for the client's end tone\u2026");
    while (!server->transmitting && t < heard_at + 5) tick();
    // Ticks are 0.05 s, so the 2 s mark is reached within one step; hence the 0.051 tolerance.
    EXPECT_NEAR(t, heard_at + 2.0, 0.051);
    EXPECT_TRUE(logged("No end tone heard, so replying after the fallback wait."));
    EXPECT_TRUE(settle());
    EXPECT_EQ(server->sent, 1);
    EXPECT_EQ(server->display.counts, "Replies sent: 1");
}

TEST_F(QueueTest, NothingIsDecodedWhileTransmittingAndDuringTheGuard) {
    write_settings({{"delay", 0.0}, {"callsign", "SRV1"}});
    make_running();
    hear({message("ping")});
    ASSERT_TRUE(server->transmitting);
    // While a reply plays the server is deaf without limit; after it, for GUARD_S more.
    EXPECT_TRUE(std::isinf(server->deaf_until));
    const std::size_t fed = rx->fed;
    air.push(std::vector<float>(1200, 0.5f));  // heard while sending: only the meter moves
    tick(0.0);
    EXPECT_EQ(rx->fed, fed);
    EXPECT_EQ(server->display.status, "Transmitting\u2026");
    EXPECT_TRUE(settle());
    const double ended = t;
    EXPECT_DOUBLE_EQ(server->deaf_until, ended + GUARD_S);
    while (t < ended + 1.45) hear({});
    EXPECT_EQ(rx->fed, fed);
    tick(0.1);
    hear({});
    EXPECT_GT(rx->fed, fed);
}

TEST_F(QueueTest, StopCancelsTheQueueAndIgnoresTheLateDone) {
    write_settings({{"delay", 0.0}, {"callsign", "SRV1"}});
    make_running();
    server->schedule_reply("ping");
    server->schedule_reply("ping", "", "text", true);
    server->schedule_reply("ping", "", "text", true);
    tick();  // the first reply starts; its playback reports at once
    ASSERT_TRUE(server->transmitting);
    // Stopping bumps tx_id, so a tx_done with the old id arriving later is ignored: no 'Sent.' and
    // sent stays 0.
    const std::int64_t id = server->tx_id;
    server->stop_server();
    EXPECT_EQ(server->tx_id, id + 1);
    EXPECT_FALSE(server->transmitting);
    EXPECT_DOUBLE_EQ(server->deaf_until, t + GUARD_S);
    EXPECT_EQ(air.stops, 1);
    // Two of three remain because the first had left the queue for transmission; the message says
    // 'replies' for 2, 'reply' for 1 and gives no count for none.
    EXPECT_EQ(server->log.back().text, "Server stopped; 2 pending replies cancelled.");
    EXPECT_EQ(server->display.status, "Not running.");
    EXPECT_EQ(server->display.run_text, "Start server");
    server->ui_q.put({.tag = "tx_done", .tx_id = id});
    tick();
    EXPECT_FALSE(logged("Sent."));
    EXPECT_EQ(server->sent, 0);
    EXPECT_EQ(server->display.status, "Not running.");

    // Stopping with one or none waiting.
    server->start_server();
    server->schedule_reply("ping", "", "text", true);
    server->stop_server();
    EXPECT_EQ(server->log.back().text, "Server stopped; 1 pending reply cancelled.");
    server->start_server();
    server->stop_server();
    EXPECT_EQ(server->log.back().text, "Server stopped.");
}

// A failed reopen in restart_listening acts like a stop: both lists are emptied and the server is
// left stopped.
TEST_F(QueueTest, FailedDeviceChangeStopsListeningAndDropsTheQueue) {
    make_running();
    server->schedule_reply("ping");
    server->schedule_reply("ping", "", "text", true);
    air.fail_open = "device gone";
    server->restart_listening();
    EXPECT_FALSE(server->running);
    EXPECT_EQ(server->display.run_text, "Start server");
    EXPECT_EQ(server->display.status, "Cannot open the input device: device gone");
    EXPECT_TRUE(server->pending.empty());
    EXPECT_TRUE(server->awaiting.empty());
    EXPECT_EQ(server->log.back().text, "Listening stopped; 2 pending replies cancelled.");
    air.fail_open.reset();
    server->start_server();
    // Forty seconds of ticks after a new start play nothing, so the dropped replies did not come
    // back.
    for (int i = 0; i < 40; ++i) tick(1.0);
    EXPECT_FALSE(server->transmitting);
    EXPECT_EQ(air.played_samples, 0u);
}

TEST_F(QueueTest, MeterFollowsTheInputLevel) {
    make_running();
    tick();
    EXPECT_EQ(server->display.meter_text, "");  // no audio yet
    hear({});
    // A silent block reads -93 dB, and the meter bar is then 0.
    EXPECT_DOUBLE_EQ(server->meter_db, -93.0);
    EXPECT_EQ(server->display.meter_text, "  -93 dBFS");
    EXPECT_EQ(server->display.meter, 0.0);
    std::vector<float> loud(1200, 0.0f);
    loud[0] = 0.98f;
    air.push(loud);
    tick();
    EXPECT_EQ(server->display.meter_text.find("CLIPPING"), std::string::npos);
    // 0.98 stays below the clipping mark while -0.99 crosses it, so the sample's magnitude is what
    // counts.
    loud[0] = -0.99f;
    air.push(loud);
    tick();
    EXPECT_NE(server->display.meter_text.find(" dBFS CLIPPING"), std::string::npos);
    EXPECT_GT(server->display.meter, 0.0);
}

TEST_F(QueueTest, RepliesAreLoggedWithTheirPreview) {
    const std::string forty(40, 'a');
    const std::string more = std::string(37, 'b') + "1234";
    // A 40-character reply is shown whole; the 41-character one is cut to its first 37 characters
    // plus "...", 40 in all.
    for (const auto& [reply, shown] : {std::pair{forty, forty}, std::pair{more, std::string(37, 'b') + "..."}}) {
        write_settings({{"delay", 0.0}, {"reply", reply}, {"vox", false}});
        make_running();
        hear({message("ping")});
        EXPECT_TRUE(logged("Transmitting '" + shown + "' (")) << log_text();
        EXPECT_TRUE(settle());
        server.reset();
    }
}

// A missing document.txt loses that request with the system's error text and the server takes the
// next one; characters it cannot send are dropped and listed.
TEST_F(QueueTest, DocumentRepliesReportDroppedCharactersAndFailures) {
    write_settings({{"delay", 0.0}, {"vox", false}});
    make_running();
    // Missing file: the reply is lost, the server answers the next request.
    hear({message("x", true, "document")});
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_TRUE(logged("Cannot build the reply: " + (dir / "document.txt").string() + ": No such file or directory"))
        << log_text();
    EXPECT_FALSE(server->transmitting);
    write_document("caf\xc3\xa9 ~ ok");
    hear({message("x", true, "document")});
    while (!server->transmitting && server->log.size() < 100) tick();
    EXPECT_TRUE(logged("2 character(s) in document.txt could not be sent and were dropped: ~\xc3\xa9")) << log_text();
    EXPECT_TRUE(settle());
}

TEST_F(QueueTest, DocumentLongerThanATransmissionMayLastIsRefused) {
    // With the last speed choice, 3000 characters of document still exceed the 10 min limit, so
    // the reply is refused before anything plays.
    write_settings({{"delay", 0.0}, {"speed", desk::speed_choices().back()}});
    std::string doc;
    while (doc.size() < 3000) doc += "the quick brown fox ";
    write_document(doc);
    make_running();
    hear({message("x", true, "document")});
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_TRUE(logged("Cannot build the reply: document.txt is too long to send: it would take ")) << log_text();
    EXPECT_TRUE(logged(" on air, and a reply may take at most 10 min 0 s.")) << log_text();
    EXPECT_EQ(air.played_samples, 0u);
    EXPECT_FALSE(server->transmitting);
}

TEST_F(QueueTest, ReplyLongerThanATransmissionMayLastIsRefused) {
    std::string reply;
    while (reply.size() < 1000) reply += "the quick brown fox ";
    // The same limit refuses a configured reply of 1000 characters.
    write_settings({{"delay", 0.0}, {"speed", desk::speed_choices().back()}, {"reply", reply}});
    make_running();
    hear({message("ping")});
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_TRUE(logged("Cannot build the reply: The reply is too long to send: it would take ")) << log_text();
    EXPECT_EQ(air.played_samples, 0u);
    EXPECT_FALSE(server->transmitting);
}

TEST_F(QueueTest, PlaybackFailureEndsTheTransmission) {
    // With out_dev set to 'speaker: left' playback fails; nothing counts as sent, the guard still
    // applies and the receiver is reset at least twice.
    write_settings({{"delay", 0.0}, {"vox", false}, {"out_dev", "speaker: left"}});
    make_running();
    hear({message("ping")});
    EXPECT_TRUE(settle());
    EXPECT_TRUE(logged("Playback failed: ")) << log_text();
    EXPECT_EQ(server->sent, 0);
    EXPECT_DOUBLE_EQ(server->deaf_until, t + GUARD_S);
    EXPECT_GE(rx->resets, 2);
}

TEST_F(QueueTest, StatusShowsWhatTheReceiverHears) {
    make_running();
    rx->status.receiving = true;
    rx->status.kind = "text";
    rx->status.partial_text = "pi";
    tick();
    // While text is being received its partial text follows the ellipsis; for a file nothing
    // follows.
    EXPECT_EQ(server->display.status, "Receiving\u2026 pi");
    rx->status.kind = "file";
    tick();
    EXPECT_EQ(server->display.status, "Receiving\u2026");
    rx->status.receiving = false;
    server->schedule_reply("ping");
    // A due time already passed by 5 s shows 0 s, not a negative count.
    t = server->pending[0].due + 5;
    server->update_status();
    EXPECT_EQ(server->display.status, "Listening. Next reply in 0 s");
}

// A stopped server empties ui_q and drops audio without feeding the receiver, and shows no counts.
TEST_F(QueueTest, StoppedServerOnlyEmptiesItsQueue) {
    make();
    server->ui_q.put({.tag = "something", .tx_id = 0});
    air.push(std::vector<float>(1200, 0.1f));
    tick();
    EXPECT_EQ(server->ui_q.size(), 0u);
    EXPECT_EQ(rx->fed, 0u);
    EXPECT_EQ(server->display.status, "Not running.");
    EXPECT_EQ(server->display.counts, "");
}

TEST_F(QueueTest, CloseSavesAndStops) {
    make_running();
    // close writes the settings file again even after it was removed.
    std::filesystem::remove(dir / "radio_server.json");
    server->close();
    EXPECT_FALSE(server->running);
    EXPECT_EQ(server->log.back().text, "Server stopped.");
    EXPECT_TRUE(std::filesystem::exists(dir / "radio_server.json"));
}

// Only 'document', trailing spaces ignored, is a route; other paths, including ones with '..',
// give none.
TEST_F(QueueTest, RouteForMatchesOnlyTheDocumentPath) {
    EXPECT_EQ(route_for(std::nullopt), std::nullopt);
    EXPECT_EQ(route_for("document"), "document");
    EXPECT_EQ(route_for("document  "), "document");
    EXPECT_EQ(route_for("doc"), std::nullopt);
    EXPECT_EQ(route_for("../../etc"), std::nullopt);
}

}  // namespace
}  // namespace servertest
