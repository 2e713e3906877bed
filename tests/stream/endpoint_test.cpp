// The Endpoint's operations, receive paths and send side, with hand-made peer segments.
#include "helpers.hpp"

#include <zelvocommon.hpp>

namespace zelvo::stream {
namespace {

using testing::kinds;
using testing::scripted;
using testing::seg;

constexpr std::uint32_t kIss = 1000;  // own initial sequence number in these tests
// Initial sequence number used by the hand-driven peer in its segments; its first data byte is
// therefore kPeerIss + 1.
constexpr std::int64_t kPeerIss = 5000;

// Runs f and returns the text of an InvalidValue it throws, or "(no error)" if it returns
// normally. Other exception types pass through to the test.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const InvalidValue& e) {
        return e.what();
    }
    return "(no error)";
}

// An endpoint QXQX and a hand-driven peer PEER.
struct EndpointTest : ::testing::Test {
    // The scripted source hands out ids 7, 8, 9 and initial numbers kIss, kIss + 100, kIss + 200
    // in turn, as the connect tests below show.
    Endpoint ep{"QXQX", DEFAULT_MSS, DEFAULT_RETRIES, SLACK_S,
                scripted({7, 8, 9}, {kIss, kIss + 100, kIss + 200}), 1};

    // An accepted connection from PEER (id 3), ESTABLISHED.
    ConnPtr accepted(std::string peer = "PEER", int id = 3) {
        // Drives the passive handshake by hand. The peer's SYN creates a SYN_RCVD record, our
        // SYN+ACK goes out with 5 s of airtime, and the peer's ACK of iss + 1 opens it. Pending
        // events are left queued for the caller.
        ep.listen(80);
        ConnPtr c = ep.receive(seg(SYN, id, 80, kPeerIss, 0, peer), 0.0);
        EXPECT_TRUE(c);
        auto out = ep.next_segment(0.0);
        ep.sent(out->segment, out->connection, 0.0, 5.0);
        ep.receive(seg(ACK, id, 80, kPeerIss + 1, c->iss + 1, peer), 1.0);
        EXPECT_EQ(c->state, State::ESTABLISHED);
        return c;
    }

    // A connection opened by QXQX to PEER, ESTABLISHED (the owed acknowledgement sent).
    ConnPtr opened() {
        // Drives the active handshake. Our SYN goes out, the peer answers SYN+ACK acknowledging
        // iss + 1, and our owed ACK is sent. Events are drained so that each test starts with an
        // empty queue.
        ConnPtr c = ep.connect("PEER", 80, 0.0);
        auto syn = ep.next_segment(0.0);
        ep.sent(syn->segment, c, 0.0, 5.0);
        ep.receive(seg(SYN | ACK, c->id, 80, kPeerIss, c->iss + 1, "PEER"), 10.0);
        auto ack = ep.next_segment(11.0);
        ep.sent(ack->segment, c, 11.0, 5.0);
        EXPECT_EQ(c->state, State::ESTABLISHED);
        ep.take_events();
        return c;
    }
};

// ---------------------------------------------------------------- construction, operations

TEST(EndpointSetup, ConstructionNormalisesAndClamps) {
    // Callsigns are upper-cased and their spaces removed. An mss of 0 is raised to 1 and 5000 is
    // lowered to MAX_MSS, while a retry limit of 0 is kept as given.
    Endpoint a("qx qx", 0);
    EXPECT_EQ(a.callsign, "QXQX");
    EXPECT_EQ(a.mss, 1);
    EXPECT_EQ(Endpoint("A", 5000).mss, MAX_MSS);
    EXPECT_EQ(Endpoint("A", 200, 0).max_retries, 0);
    EXPECT_EQ(a.ack_air_s, 15.0);
    EXPECT_EQ(a.slack_s, SLACK_S);
}

TEST(EndpointSetup, SeededSourcesChooseAlike) {
    // Two sources with the same seed give the same ids and initial numbers. Each connection is
    // aborted before the next connect, because only one may be open at a time.
    Endpoint a("A", 200, 6, 20.0, std::make_unique<SeededRandom>(42));
    Endpoint b("A", 200, 6, 20.0, std::make_unique<SeededRandom>(42));
    for (const char* peer : {"B", "C"}) {
        ConnPtr x = a.connect(peer, 1, 0), y = b.connect(peer, 1, 0);
        EXPECT_EQ(x->id, y->id);
        EXPECT_EQ(x->iss, y->iss);
        a.abort(x, 0);
        b.abort(y, 0);
    }
}

TEST_F(EndpointTest, Listen) {
    // Ports are taken modulo 256, so 256 is recorded as port 0. Stopping a port that is not
    // listened on changes nothing; stopping port 0 removes it.
    ep.listen(256);
    EXPECT_EQ(ep.listening, std::set<int>{0});
    ep.listen(80, false);
    EXPECT_EQ(ep.listening, std::set<int>{0});
    ep.listen(0, false);
    EXPECT_TRUE(ep.listening.empty());
}

TEST(EndpointSetup, UnusableOwnCallsignIsRefused) {
    struct Case {
        const char* callsign;
        const char* message;
    } cases[] = {
        {" ", "Enter your callsign before using stream connections."},
        {"ABCDEFGHIJKLMNOP", "Your callsign must have at most 15 ASCII characters for stream connections."},
        {"QXÉ", "Your callsign must have at most 15 ASCII characters for stream connections."},
    };
    // Each unusable own callsign is refused with the same message by both listen and connect.
    // Neither call leaves anything behind.
    for (const auto& c : cases) {
        Endpoint ep(c.callsign);
        EXPECT_EQ(message_of([&] { ep.listen(80); }), c.message);
        EXPECT_EQ(message_of([&] { ep.connect("PEER", 80, 0); }), c.message);
        EXPECT_TRUE(ep.listening.empty());
        EXPECT_TRUE(ep.conns().empty());
        ep.listen(80, false);  // stopping never fails
    }
    // Fifteen ASCII characters is the longest accepted callsign; the sixteen-character case above
    // is refused.
    Endpoint ok("ABCDEFGHIJKLMNO");
    EXPECT_NO_THROW(ok.listen(80));
}

TEST_F(EndpointTest, ConnectErrors) {
    EXPECT_EQ(message_of([&] { ep.connect("  ", 80, 0); }), "Enter the callsign to connect to.");
    EXPECT_EQ(message_of([&] { ep.connect("ABCDEFGHIJKLMNOP", 80, 0); }),
              "The callsign to connect to must have at most 15 ASCII characters.");
    EXPECT_EQ(message_of([&] { ep.connect("PEÉR", 80, 0); }),
              "The callsign to connect to must have at most 15 ASCII characters.");
    accepted();
    // With a connection already open, a blank callsign still gets its own message. The blank check
    // therefore runs before the one-connection limit.
    EXPECT_EQ(message_of([&] { ep.connect("  ", 80, 0); }), "Enter the callsign to connect to.");
    EXPECT_EQ(message_of([&] { ep.connect("OTHER", 80, 0); }),
              "A connection is already open: disconnect first.");
    EXPECT_EQ(ep.conns().size(), 1u);
}

TEST_F(EndpointTest, ConnectAvoidsLingeringIdsAndMasksThePort) {
    // The script's first id and first initial number are used as given.
    ConnPtr first = ep.connect("PEER", 80, 0);  // id 7
    EXPECT_EQ(first->id, 7);
    EXPECT_EQ(first->iss, kIss);
    ep.close(first, 1.0);
    // The closed first connection still sits in the table, so the next id, 8, is drawn. Port 300
    // is stored as 300 - 256 = 44.
    ConnPtr second = ep.connect("OTHER", 300, 2.0);
    EXPECT_EQ(second->id, 8);
    EXPECT_EQ(second->port, 44);
    EXPECT_EQ(second->state, State::SYN_SENT);
    EXPECT_TRUE(second->active);
    ep.abort(second, 3.0);
    // This endpoint's script offers id 7 twice, so the second connect draws an id already in use.
    Endpoint e2("QXQX", 200, 6, 20.0, scripted({7, 7}, {}), 1);
    e2.close(e2.connect("PEER", 80, 0), 0);
    EXPECT_EQ(e2.connect("PEER", 80, 0)->id, 1);  // 7 is in use; 1 comes next
}

TEST_F(EndpointTest, WriteCloseAbort) {
    ConnPtr c = ep.connect("PEER", 80, 0);
    // Data written during SYN_SENT is queued for later; an empty write adds nothing.
    ep.write(c, "early");
    ep.write(c, "");
    EXPECT_EQ(c->out, "early");
    ep.close(c, 4.0);  // in SYN_SENT: finished at once, nothing sent
    EXPECT_EQ(c->state, State::CLOSED);
    EXPECT_EQ(c->closed_at, 4.0);
    auto events = ep.take_events();
    ASSERT_EQ(kinds(events), std::vector<std::string>{"closed"});
    EXPECT_EQ(std::get<ClosedEvent>(events[0]).reason, "");
    // The finished record stays in the table after its closed event.
    EXPECT_EQ(ep.conns().size(), 1u);
    EXPECT_EQ(message_of([&] { ep.write(c, "x"); }), "The connection is not open for sending.");
    EXPECT_FALSE(ep.next_segment(5.0));

    ConnPtr d = opened();
    ep.close(d, 20.0);
    EXPECT_EQ(message_of([&] { ep.write(d, "x"); }), "The connection is not open for sending.");
    ep.abort(d, 21.0);
    // Aborting an open connection queues a reset apart from the connection. The reset carries the
    // connection's snd_nxt and rcv_nxt and is addressed to the peer, and the closed event gives
    // "aborted" as its reason.
    EXPECT_EQ(ep.queued_resets(), 1u);
    events = ep.take_events();
    ASSERT_EQ(kinds(events), std::vector<std::string>{"closed"});
    EXPECT_EQ(std::get<ClosedEvent>(events[0]).reason, "aborted");
    auto rst = ep.next_segment(22.0);
    ASSERT_TRUE(rst);
    EXPECT_FALSE(rst->connection);
    EXPECT_EQ(rst->destination, "PEER");
    EXPECT_EQ(*rst->segment, seg(RST | ACK, d->id, 80, d->snd_nxt, d->rcv_nxt, "QXQX"));
    ep.abort(d, 30.0, "again");  // already closed: no reset, no event, reason recorded
    EXPECT_EQ(ep.queued_resets(), 0u);
    EXPECT_TRUE(ep.take_events().empty());
    EXPECT_EQ(d->reason, "again");
    EXPECT_EQ(d->closed_at, 30.0);
}

TEST_F(EndpointTest, AbortInSynSentSendsNothing) {
    // No reset is queued in SYN_SENT, since the peer has not yet answered. The caller's reason
    // reaches the closed event unchanged.
    ConnPtr c = ep.connect("PEER", 80, 0);
    ep.abort(c, 1.0, "operator stop");
    EXPECT_EQ(ep.queued_resets(), 0u);
    auto events = ep.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ClosedEvent>(events[0]).reason, "operator stop");
}

TEST_F(EndpointTest, MakeAddsAckOutsideSynSent) {
    Conn c("PEER", 1, 2, State::SYN_SENT, 77, 10, true);
    c.rcv_nxt = 55;
    // In SYN_SENT the segment has no ACK flag and an ack of 0. In any later state ACK is added
    // with rcv_nxt (55), and the fourth argument 5 replaces iss 77 as the sequence number.
    EXPECT_EQ(*ep._make(c, SYN, {}), seg(SYN, 1, 2, 77, 0, "QXQX"));
    c.state = State::SYN_RCVD;
    EXPECT_EQ(*ep._make(c, SYN, "", 5), seg(SYN | ACK, 1, 2, 5, 55, "QXQX"));
}

TEST_F(EndpointTest, LiveIsTheOldestOpen) {
    // The limit is raised so that two connections may be open at once. live() then returns the
    // first one accepted.
    ep.max_conns = 3;
    ConnPtr a = accepted("AAA", 1);
    ConnPtr b = accepted("BBB", 2);
    EXPECT_EQ(ep.live(), a);
    EXPECT_EQ(ep.live_conns(), (std::vector<ConnPtr>{a, b}));
    ep.abort(a, 1);
    ep.abort(b, 1);
    EXPECT_FALSE(ep.live());
    EXPECT_TRUE(ep.live_conns().empty());
}

// ---------------------------------------------------------------- receiving

TEST_F(EndpointTest, HandshakeBothWaysThroughData) {
    // A second endpoint plays the server, with 9000 as its only scripted initial number.
    Endpoint server("SRV", 200, 6, 20.0, scripted({}, {9000}), 1);
    server.listen(80);
    ConnPtr c = ep.connect("srv", 80, 0);
    auto syn = ep.next_segment(0);
    EXPECT_EQ(*syn->segment, seg(SYN, 7, 80, kIss, 0, "QXQX"));
    ep.sent(syn->segment, c, 0, 5);
    ConnPtr s = server.receive(*syn->segment, 5);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, State::SYN_RCVD);
    auto synack = server.next_segment(6);
    EXPECT_EQ(*synack->segment, seg(SYN | ACK, 7, 80, 9000, kIss + 1, "SRV"));
    server.sent(synack->segment, s, 6, 5);
    // Data written before the SYN+ACK arrives is held until the connection opens, then goes out as
    // the first data segment.
    ep.write(c, "hello");
    ep.receive(*synack->segment, 11);
    EXPECT_EQ(kinds(ep.take_events()), std::vector<std::string>{"open"});
    EXPECT_TRUE(c->ack_owed);
    // The first data segment carries the acknowledgement and opens the server's side.
    auto data = ep.next_segment(12);
    // The data starts at kIss + 1, because the SYN used kIss. Its ack of 9001 covers the server's
    // SYN.
    EXPECT_EQ(*data->segment, seg(ACK, 7, 80, kIss + 1, 9001, "QXQX", "hello"));
    ep.sent(data->segment, c, 12, 5);
    EXPECT_FALSE(c->ack_owed);
    server.receive(*data->segment, 17);
    auto events = server.take_events();
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"open", "data"}));
    EXPECT_EQ(std::get<DataEvent>(events[1]).data, "hello");
    EXPECT_TRUE(s->ack_owed);
}

TEST_F(EndpointTest, SynAckWithWrongAckIsIgnored) {
    ConnPtr c = ep.connect("PEER", 80, 0);
    ep.sent(ep.next_segment(0)->segment, c, 0, 5);
    // In SYN_SENT, a SYN+ACK acknowledging kIss + 2 instead of kIss + 1 is dropped, as is a bare
    // SYN.
    ep.receive(seg(SYN | ACK, c->id, 80, kPeerIss, kIss + 2, "PEER"), 3);
    ep.receive(seg(SYN, c->id, 80, kPeerIss, kIss + 1, "PEER"), 3);
    ep.receive(seg(RST, c->id, 80, 0, kIss + 1, "PEER"), 3);  // a reset needs ACK here
    EXPECT_EQ(c->state, State::SYN_SENT);
    EXPECT_FALSE(c->ack_owed);
    // A reset carrying ACK of our SYN closes the attempt with the reason "refused".
    ep.receive(seg(RST | ACK, c->id, 80, 0, kIss + 1, "PEER"), 4);
    EXPECT_EQ(c->state, State::CLOSED);
    EXPECT_EQ(c->reason, "refused");
}

TEST_F(EndpointTest, RepeatedSynAckAfterOpenIsAcknowledgedAgain) {
    ConnPtr c = opened();
    EXPECT_FALSE(c->ack_owed);
    // A repeated SYN+ACK with the same numbers after opening owes a fresh acknowledgement, whose
    // ack is again kPeerIss + 1, and raises no event.
    ep.receive(seg(SYN | ACK, c->id, 80, kPeerIss, c->iss + 1, "PEER"), 100);
    EXPECT_TRUE(c->ack_owed);
    auto ack = ep.next_segment(100);
    EXPECT_EQ(*ack->segment, seg(ACK, c->id, 80, kIss + 1, kPeerIss + 1, "QXQX"));
    EXPECT_TRUE(ep.take_events().empty());
    // A SYN+ACK whose number does not fit is still ignored.
    ep.sent(ack->segment, c, 100, 5);
    // The sequence number kPeerIss + 7 does not match the SYN already taken, so no acknowledgement
    // is owed.
    ep.receive(seg(SYN | ACK, c->id, 80, kPeerIss + 7, c->iss + 1, "PEER"), 110);
    EXPECT_FALSE(c->ack_owed);
}

TEST_F(EndpointTest, RepeatedSynInSynRcvdRepeatsTheSynAck) {
    ep.listen(80);
    ConnPtr c = ep.receive(seg(SYN, 3, 80, kPeerIss, 0, "PEER"), 0);
    auto first = ep.next_segment(0);
    EXPECT_EQ(first->segment, c->unacked);
    ep.sent(first->segment, c, 0, 5);
    // The timer is send time plus 15 s plus the 20 s slack plus the 5 s airtime: 0 + 15 + 20 + 5 =
    // 40.
    EXPECT_EQ(c->rto_at, 40.0);
    // A repeated SYN for the same key returns the existing record and sets rto_at to 0. The same
    // SYN+ACK object is then due at once, and it counts as a retry and a retransmission.
    EXPECT_EQ(ep.receive(seg(SYN, 3, 80, kPeerIss, 0, "PEER"), 10), c);
    EXPECT_EQ(ep.conns().size(), 1u);
    EXPECT_EQ(c->rto_at, 0.0);
    auto again = ep.next_segment(10);
    EXPECT_EQ(again->segment, first->segment);
    EXPECT_EQ(c->retries, 1);
    EXPECT_EQ(c->retransmissions, 1);
}

TEST_F(EndpointTest, OnlyTheSegmentAtRcvNxtIsTaken) {
    ConnPtr c = opened();
    const std::uint32_t nxt = c->rcv_nxt;
    // Segments one byte early, one byte late or far ahead are not taken, but each one owes an
    // acknowledgement so the peer learns rcv_nxt.
    for (std::int64_t off : {-1, 1, 200}) {
        ep.receive(seg(ACK, c->id, 80, nxt + off, c->snd_nxt, "PEER", "abc"), 20);
        EXPECT_TRUE(c->ack_owed);
        EXPECT_TRUE(ep.take_events().empty());
        c->ack_owed = false;
    }
    ep.receive(seg(ACK, c->id, 80, nxt, c->snd_nxt, "PEER", "abc"), 20);
    EXPECT_EQ(kinds(ep.take_events()), std::vector<std::string>{"data"});
    // Three bytes of data advance rcv_nxt by 3.
    EXPECT_EQ(c->rcv_nxt, nxt + 3);
    EXPECT_EQ(c->recv_bytes, 3);
    // The FIN with two bytes yields a data event then peer_close. rcv_nxt grows by 2 for the data
    // plus 1 for the FIN, 6 in all since the earlier 3.
    ep.receive(seg(ACK | FIN, c->id, 80, nxt + 3, c->snd_nxt, "PEER", "xy"), 21);
    EXPECT_EQ(kinds(ep.take_events()), (std::vector<std::string>{"data", "peer_close"}));
    EXPECT_EQ(c->state, State::CLOSE_WAIT);
    EXPECT_EQ(c->rcv_nxt, nxt + 6);
}

TEST_F(EndpointTest, AcknowledgementsPartialAndStale) {
    ConnPtr c = opened();
    ep.write(c, "0123456789");
    auto data = ep.next_segment(20);
    ep.sent(data->segment, c, 20, 5);
    // An ack equal to snd_una acknowledges nothing new and moves nothing.
    ep.receive(seg(ACK, c->id, 80, c->rcv_nxt, kIss + 1, "PEER"), 30);  // equal to snd_una
    EXPECT_EQ(c->snd_una, kIss + 1);
    // A partial ack moves snd_una but keeps the whole segment in flight.
    ep.receive(seg(ACK, c->id, 80, c->rcv_nxt, kIss + 5, "PEER"), 31);  // part of it
    EXPECT_EQ(c->snd_una, kIss + 5);
    EXPECT_EQ(c->unacked, data->segment);
    // Ten bytes sent from kIss + 1 make snd_nxt kIss + 11, so an ack of kIss + 12 covers bytes
    // never sent and is dropped.
    ep.receive(seg(ACK, c->id, 80, c->rcv_nxt, kIss + 12, "PEER"), 32);  // beyond snd_nxt
    EXPECT_EQ(c->snd_una, kIss + 5);
    EXPECT_FALSE(c->ack_owed);  // a pure acknowledgement is never acknowledged
    // Once the ack reaches snd_nxt, the segment is released and its 10 bytes are counted as sent.
    ep.receive(seg(ACK, c->id, 80, c->rcv_nxt, kIss + 11, "PEER"), 33);
    EXPECT_FALSE(c->unacked);
    EXPECT_EQ(c->sent_bytes, 10);
    EXPECT_FALSE(c->ack_owed);
}

TEST_F(EndpointTest, ResetWindow) {
    struct Case {
        std::int64_t offset;
        bool acceptable;
    } cases[] = {{0, true}, {1, true}, {DEFAULT_MSS, true}, {DEFAULT_MSS + 1, false}, {-1, false}};
    for (const auto& k : cases) {
        Endpoint e("QXQX", DEFAULT_MSS, 6, 20.0, scripted({1}, {kIss, kIss}), 1);
        e.listen(80);
        // Here rcv_nxt is MOD - 1, so offsets 1 and above cross the wrap to small numbers. This
        // checks that the window comparison works modulo MOD.
        ConnPtr c = e.receive(seg(SYN, 3, 80, MOD - 2, 0, "PEER"), 0);  // rcv_nxt wraps
        e.receive(seg(ACK, 3, 80, MOD - 1, c->iss + 1, "PEER"), 0);
        ASSERT_EQ(c->state, State::ESTABLISHED);
        e.receive(seg(RST, 3, 80, (c->rcv_nxt + k.offset), 0, "PEER"), 1);
        EXPECT_EQ(c->state == State::CLOSED, k.acceptable) << k.offset;
        if (k.acceptable) {
            EXPECT_EQ(c->reason, "reset by peer");
        }
    }
}

TEST_F(EndpointTest, RefusalsAndStraySegments) {
    // Not listening at all: a request gets no answer and no event.
    ep.receive(seg(SYN, 3, 81, 41, 0, "PEER"), 0);
    ep.receive(seg(ACK, 3, 81, 41, 99, "PEER"), 0);
    EXPECT_TRUE(ep.take_events().empty());
    EXPECT_EQ(ep.queued_resets(), 0u);

    ep.listen(80);
    // Port 81 is not listened on, so the request is refused. The refused event names the peer
    // upper-cased.
    EXPECT_FALSE(ep.receive(seg(SYN, 3, 81, 41, 0, "peer"), 0));
    auto events = ep.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<RefusedEvent>(events[0]).peer, "PEER");
    EXPECT_EQ(std::get<RefusedEvent>(events[0]).port, 81);
    ep.receive(seg(ACK, 4, 80, 12, 99, "peer"), 0);   // stray: plain reset
    ep.receive(seg(RST, 4, 80, 12, 99, "peer"), 0);   // a reset is never answered
    auto r1 = ep.next_segment(0), r2 = ep.next_segment(0);
    // The refusal acknowledges the SYN with 41 + 1 = 42 and seq 0. The stray ACK gets a plain
    // reset whose seq is the ack it carried, 99.
    EXPECT_EQ(*r1->segment, seg(RST | ACK, 3, 81, 0, 42, "QXQX"));
    EXPECT_EQ(r1->destination, "PEER");
    EXPECT_EQ(*r2->segment, seg(RST, 4, 80, 99, 0, "QXQX"));
    EXPECT_FALSE(ep.next_segment(0));
    // A request whose seq is the top of the space is answered with ack 0 on the air.
    ep.receive(seg(SYN, 5, 81, MOD - 1, 0, "PEER"), 0);
    // Seq MOD - 1 plus one for the SYN wraps to 0. Bytes 7 to 10 of the encoding hold the ack
    // number, as in the frame layout built at the end of this file.
    EXPECT_EQ(ep.next_segment(0)->segment->to_bytes().substr(7, 4), std::string(4, '\0'));
    // Numbers far outside the air's range, from a caller-made segment, are taken modulo
    // 2^32 like any other: refused and accepted requests alike.
    ep.receive(seg(SYN, 6, 81, INT64_MAX, 0, "PEER"), 0);
    EXPECT_EQ(ep.next_segment(0)->segment->to_bytes().substr(7, 4), std::string(4, '\0'));
    ConnPtr c = ep.receive(seg(SYN, 7, 80, INT64_MAX, 0, "PEER"), 0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->rcv_nxt, 0u);
}

TEST_F(EndpointTest, NewRequestReplacesTheSameStationsConnection) {
    ConnPtr old = accepted("AAA", 1);
    // A SYN from the same station under a new id closes the old connection and takes its place.
    ConnPtr fresh = ep.receive(seg(SYN, 2, 80, 77, 0, "AAA"), 5);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(old->state, State::CLOSED);
    EXPECT_EQ(old->reason, "replaced by a new connection from the same station");
    // With the one connection in use, a SYN from another station is refused.
    EXPECT_FALSE(ep.receive(seg(SYN, 2, 80, 77, 0, "BBB"), 6));
    auto events = ep.take_events();
    // The "open" event comes from the accepted() call, which leaves its events queued.
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"open", "closed", "refused"}));
    // The same key again is a repeat, not a second connection; an ESTABLISHED key
    // ignores a bare SYN.
    EXPECT_EQ(ep.receive(seg(SYN, 2, 80, 77, 0, "AAA"), 7), fresh);
    EXPECT_EQ(ep.live_conns().size(), 1u);
}

TEST_F(EndpointTest, LowerCaseSourceFindsTheConnection) {
    ConnPtr c = accepted("QRP");
    // A lowercase source is upper-cased before lookup, so the segment reaches the QRP connection.
    ep.receive(seg(ACK, 3, 80, c->rcv_nxt, c->snd_nxt, "qrp", "hi"), 5);
    EXPECT_EQ(c->recv_bytes, 2);
    // A segment for an unknown id gets a reset addressed to the normalised callsign.
    ep.receive(seg(ACK, 200, 80, 1, 1, "qrp"), 5);
    EXPECT_EQ(ep.next_segment(5)->destination, "QRP");
}

// ---------------------------------------------------------------- sending and timers

TEST_F(EndpointTest, NothingToSend) {
    EXPECT_FALSE(ep.wants_to_send(0));
    EXPECT_FALSE(ep.next_segment(0));
    EXPECT_FALSE(ep.next_deadline(0));
    EXPECT_TRUE(ep.take_events().empty());
}

TEST_F(EndpointTest, ResetsGoFirstAndConnectionsInTableOrder) {
    ep.max_conns = 2;
    ConnPtr a = accepted("AAA", 1);
    ConnPtr b = accepted("BBB", 2);
    ep.write(b, "b");
    ep.write(a, "a");
    // A segment for an unknown connection queues a reset before any connection's data is asked
    // for.
    ep.receive(seg(ACK, 99, 80, 0, 0, "ZZZ"), 2);
    // The queued reset comes out first. After it, connections are served in table order, a before
    // b, even though b was written first.
    auto first = ep.next_segment(3);
    EXPECT_FALSE(first->connection);
    EXPECT_EQ(ep.next_segment(3)->segment->data, "a");
    EXPECT_EQ(ep.next_segment(3)->segment->data, "b");
}

TEST_F(EndpointTest, GivingUpReasonsAndTheNextConnection) {
    struct Case {
        bool handshake;
        const char* reason;
    } cases[] = {{true, "no answer"}, {false, "timed out"}};
    for (const auto& k : cases) {
        // A retry limit of 2 allows three transmissions in all. With a limit of 2 connections, the
        // second station's SYN is also accepted.
        Endpoint e("QXQX", 200, 2, 20.0, scripted({}, {}), 2);
        e.listen(80);
        ConnPtr c = e.receive(seg(SYN, 3, 80, 9, 0, "AAA"), 0);
        if (!k.handshake) {
            e.receive(seg(ACK, 3, 80, 10, c->iss + 1, "AAA"), 0);
            e.write(c, "data");
        }
        ConnPtr other = e.receive(seg(SYN, 4, 80, 9, 0, "BBB"), 0);
        double now = 0;
        for (int i = 0; i < 3; ++i) {  // first transmission and two repeats
            auto out = e.next_segment(now);
            ASSERT_EQ(out->connection, c);
            e.sent(out->segment, c, now, 0);
            auto o2 = e.next_segment(now);
            // The other connection's segment is sent with 1000 s of airtime, which keeps its timer
            // far off so that c is always the first due.
            if (o2) e.sent(o2->segment, o2->connection, now, 1000);
            // Time jumps straight to c's expiry, so the next pass finds its repeat due.
            now = c->rto_at;
        }
        e.take_events();
        // The repeated SYN sets BBB's timer due at once, as in the SYN_RCVD repeat test. That
        // gives next_segment something to return after giving up on c.
        e.receive(seg(SYN, 4, 80, 9, 0, "BBB"), now);  // BBB asks again: its SYN+ACK is due
        auto out = e.next_segment(now);  // c is given up; BBB's repeat comes out
        EXPECT_EQ(c->state, State::CLOSED);
        EXPECT_EQ(c->reason, k.reason);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->connection, other);
        EXPECT_EQ(kinds(e.take_events()), std::vector<std::string>{"closed"});
    }
}

TEST(EndpointTimer, BackOffTable) {
    struct Case {
        double airtime;
        std::vector<double> delays;
    } cases[] = {{10.0, {45, 90, 180, 360, 360, 360, 360}}, {0.0, {35, 70, 140, 280, 280, 280, 280}}};
    for (const auto& k : cases) {
        Endpoint e("QXQX", 200, 6, 20.0, scripted({}, {}), 1);
        ConnPtr c = e.connect("PEER", 1, 0);
        double now = 100;
        for (std::size_t i = 0; i < k.delays.size(); ++i) {
            // Before the first SYN goes out no timer is set, so there is no deadline. At each
            // later expiry the remaining time is 0.
            EXPECT_EQ(e.next_deadline(now), i == 0 ? std::nullopt : std::optional<double>(0.0));
            auto out = e.next_segment(now);
            ASSERT_TRUE(out);
            EXPECT_EQ(*out->segment, seg(SYN, c->id, 1, c->iss, 0, "QXQX"));
            EXPECT_EQ(c->retries, int(i));
            e.sent(out->segment, c, now, k.airtime);
            EXPECT_EQ(c->rto_at - now, k.delays[i]) << i;
            // One second later the deadline is the delay minus 1.
            EXPECT_EQ(e.next_deadline(now + 1), k.delays[i] - 1);
            EXPECT_FALSE(e.wants_to_send(c->rto_at - 0.001));
            now = c->rto_at;
        }
        // After 1 + 6 transmissions, the next expiry gives up with "no answer".
        EXPECT_FALSE(e.next_segment(now));
        EXPECT_EQ(c->reason, "no answer");
        EXPECT_EQ(c->segments_sent, 7);
        EXPECT_EQ(c->retransmissions, 6);
    }
    // With no retries, the first expiry at 0 + 15 + 20 + 0 = 35 gives up.
    Endpoint zero("QXQX", 200, 0, 20.0, nullptr, 1);
    ConnPtr c = zero.connect("PEER", 1, 0);
    zero.sent(zero.next_segment(0)->segment, c, 0, 0);
    EXPECT_FALSE(zero.next_segment(35));
    EXPECT_EQ(c->reason, "no answer");
}

TEST_F(EndpointTest, DataSegmentsRepeatsAndWrapAround) {
    // An mss of 4 splits the data into 4-byte segments. The initial number MOD - 7 puts the first
    // data byte at MOD - 6, so snd_nxt soon wraps.
    Endpoint e("QXQX", 4, 6, 20.0, scripted({}, {MOD - 7}), 1);
    e.listen(80);
    ConnPtr c = e.receive(seg(SYN, 3, 80, 100, 0, "PEER"), 0);
    e.receive(seg(ACK, 3, 80, 101, MOD - 6, "PEER"), 0);
    e.write(c, "0123456789");
    auto d1 = e.next_segment(1);
    EXPECT_EQ(*d1->segment, seg(ACK, 3, 80, MOD - 6, 101, "QXQX", "0123"));
    EXPECT_EQ(c->out, "456789");
    e.sent(d1->segment, c, 1, 10);
    // The peer acknowledges the first 4 bytes (MOD - 6 + 4 = MOD - 2) and sends "zz", moving
    // rcv_nxt from 101 to 103.
    e.receive(seg(ACK, 3, 80, 101, MOD - 2, "PEER", "zz"), 2);  // peer's data, our ack
    e.write(c, "ab");
    auto d2 = e.next_segment(2);
    EXPECT_EQ(*d2->segment, seg(ACK, 3, 80, MOD - 2, 103, "QXQX", "4567"));
    // Four bytes from MOD - 2 wrap snd_nxt to 2.
    EXPECT_EQ(c->snd_nxt, 2u);
    e.sent(d2->segment, c, 2, 10);
    e.receive(seg(ACK, 3, 80, 103, MOD - 2, "PEER", "yy"), 3);
    auto bare = e.next_segment(3);  // in flight, not due: the owed ack goes bare
    EXPECT_EQ(*bare->segment, seg(ACK, 3, 80, 2, 105, "QXQX"));
    double due = c->rto_at;
    e.sent(bare->segment, c, 3, 4);
    // Sending a bare acknowledgement leaves the data segment's timer where it was.
    EXPECT_EQ(c->rto_at, due);
    EXPECT_FALSE(c->ack_owed);
    auto repeat = e.next_segment(due);
    EXPECT_EQ(repeat->segment, d2->segment);
    // The repeat is the same object, but its ack has been refreshed to 105 after "yy" arrived.
    EXPECT_EQ(*repeat->segment, seg(ACK, 3, 80, MOD - 2, 105, "QXQX", "4567"));
    e.receive(seg(ACK, 3, 80, 105, 2, "PEER"), due + 1);
    // An ack of 2 covers both 4-byte segments, 8 bytes in all.
    EXPECT_EQ(c->sent_bytes, 8);
    auto d3 = e.next_segment(due + 2);
    // The leftover "89" and the later "ab" fill one 4-byte segment, moving snd_nxt from 2 to 6.
    EXPECT_EQ(d3->segment->data, "89ab");
    EXPECT_EQ(c->snd_nxt, 6u);
    // Wrap-around of snd_nxt: 6 below MOD plus 10 bytes gives 4.
    Conn w("P", 1, 1, State::ESTABLISHED, MOD - 6, 10, true);
    EXPECT_EQ(static_cast<std::uint32_t>(w.snd_nxt + 10u), 4u);
}

TEST_F(EndpointTest, FinMovesTheStateAtOnce) {
    ep.max_conns = 2;
    ConnPtr c = opened();
    ep.close(c, 20);
    auto fin = ep.next_segment(20);
    // The state moves to FIN_WAIT_1 when next_segment hands out the FIN.
    EXPECT_EQ(fin->segment->flags, FIN | ACK);
    EXPECT_EQ(c->state, State::FIN_WAIT_1);
    ConnPtr d = accepted("OTHER", 4);
    // The peer's FIN moves d to CLOSE_WAIT, so sending d's own FIN takes it to LAST_ACK.
    ep.receive(seg(ACK | FIN, 4, 80, d->rcv_nxt, d->snd_nxt, "OTHER"), 21);
    ep.close(d, 21);
    ep.next_segment(22);  // the owed ack rides on the FIN
    EXPECT_EQ(d->state, State::LAST_ACK);
}

TEST_F(EndpointTest, SentWithoutConnectionOrForAStaleSegment) {
    ConnPtr c = opened();
    ep.write(c, "abc");
    auto out = ep.next_segment(20);
    // When sent is given no connection, c's segments_sent stays at the count opened() left.
    ep.sent(out->segment, nullptr, 20, 5);
    EXPECT_EQ(c->segments_sent, 2);
    const double armed = c->rto_at;
    ep.abort(c, 21);  // drops the segment in flight; the caller still holds it
    // After the abort, reporting the dropped segment as sent does not rearm c's timer.
    ep.sent(out->segment, c, 21, 5);
    EXPECT_EQ(c->rto_at, armed);
    EXPECT_EQ(out->segment->data, "abc");
    ep._expire(21 + LINGER_S + 1);  // the entry goes; the caller's references stay valid
    EXPECT_TRUE(ep.conns().empty());
    // A report for a connection already removed from the table neither throws nor changes its
    // state.
    ep.sent(out->segment, c, 400, 5);
    EXPECT_EQ(c->state, State::CLOSED);
}

TEST_F(EndpointTest, LingeringAndExpiry) {
    ConnPtr c = opened();
    ep.close(c, 20);
    ep.sent(ep.next_segment(20)->segment, c, 20, 5);
    // The peer's FIN arriving in FIN_WAIT_2 moves c to TIME_WAIT and sets closed_at to the arrival
    // time.
    ep.receive(seg(ACK | FIN, c->id, 80, c->rcv_nxt, c->snd_nxt, "PEER"), 50);
    EXPECT_EQ(c->state, State::TIME_WAIT);
    EXPECT_EQ(c->closed_at, 50.0);
    ep.sent(ep.next_segment(50)->segment, c, 50, 5);
    // A FIN one below rcv_nxt repeats the one already taken.
    ep.receive(seg(ACK | FIN, c->id, 80, c->rcv_nxt - 1, c->snd_nxt, "PEER"), 60);
    EXPECT_TRUE(ep.wants_to_send(60));  // the repeated FIN is acknowledged again
    ep.sent(ep.next_segment(60)->segment, c, 60, 5);
    // At exactly 50 + LINGER_S the record still lingers. Just after it, the next wants_to_send
    // closes and removes it.
    EXPECT_FALSE(ep.wants_to_send(50 + LINGER_S));
    EXPECT_EQ(c->state, State::TIME_WAIT);
    EXPECT_EQ(ep.conns().size(), 1u);
    ep.wants_to_send(50 + LINGER_S + 0.001);
    EXPECT_EQ(c->state, State::CLOSED);
    EXPECT_TRUE(ep.conns().empty());
    auto events = ep.take_events();
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"peer_close", "closed"}));
    EXPECT_TRUE(ep.take_events().empty());
}

TEST_F(EndpointTest, FinWait2TimesOutWhenThePeerVanishes) {
    ConnPtr c = opened();
    ep.close(c, 20);
    ep.sent(ep.next_segment(20)->segment, c, 20, 5);
    ep.receive(seg(ACK, c->id, 80, c->rcv_nxt, c->snd_nxt, "PEER"), 50);
    EXPECT_EQ(c->state, State::FIN_WAIT_2);
    // Data from the peer restarts the wait.
    ep.receive(seg(ACK, c->id, 80, c->rcv_nxt, c->snd_nxt, "PEER", "late"), 400);
    // The peer's data at 400 restarts the wait, so at exactly 400 + FIN_WAIT_2_S the connection is
    // still in FIN_WAIT_2.
    ep.wants_to_send(400 + FIN_WAIT_2_S);
    EXPECT_EQ(c->state, State::FIN_WAIT_2);
    // The FIN_WAIT_2 wait is not reported as a deadline.
    EXPECT_FALSE(ep.next_deadline(401));
    ep.take_events();
    ep.wants_to_send(400 + FIN_WAIT_2_S + 0.001);
    EXPECT_EQ(c->state, State::CLOSED);
    EXPECT_EQ(c->reason, "timed out");
    auto events = ep.take_events();
    ASSERT_EQ(kinds(events), std::vector<std::string>{"closed"});
    EXPECT_EQ(std::get<ClosedEvent>(events[0]).reason, "timed out");
}

TEST_F(EndpointTest, FinWait2WaitsLongerOnSlowProfiles) {
    ConnPtr c = opened();
    ep.close(c, 20);
    // A 120 s segment: a live peer sending as slowly may be silent for 8 x (15 + 20 + 120) s.
    ep.sent(ep.next_segment(20)->segment, c, 20, 120);
    ep.receive(seg(ACK, c->id, 80, c->rcv_nxt, c->snd_nxt, "PEER"), 200);
    ASSERT_EQ(c->state, State::FIN_WAIT_2);
    // The wait is eight times ack_air_s plus slack plus the largest airtime seen: 8 × (15 + 20 +
    // 120) = 1240 s.
    EXPECT_DOUBLE_EQ(ep.fin_wait_2_s(), 8 * (15.0 + 20.0 + 120.0));
    // At 1239 s after the ack the connection is still waiting; at just past 1240 s it times out.
    ep.wants_to_send(200 + 1239);
    EXPECT_EQ(c->state, State::FIN_WAIT_2);
    ep.wants_to_send(200 + 1240.001);
    EXPECT_EQ(c->state, State::CLOSED);
    EXPECT_EQ(c->reason, "timed out");
}

// ---------------------------------------------------------------- bad input

TEST_F(EndpointTest, RandomSegmentsNeverFailAndQueuesStayBounded) {
    ep.max_conns = 4;
    ConnPtr c = accepted();
    ep.write(c, std::string(1000, 'x'));
    // A fixed seed for the xorshift generator below makes the run repeat exactly.
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    auto next = [&] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    };
    const char* peers[] = {"PEER", "peer", "AAA", "B B", "ZZZZZZZZZZZZZZZ"};
    double now = 10;
    for (int i = 0; i < 50000; ++i) {
        std::string src = peers[next() % 5];
        std::uint32_t sq = static_cast<std::uint32_t>(next()), ak = static_cast<std::uint32_t>(next());
        // A third of the time, seq is picked from rcv_nxt - 1 to rcv_nxt + 1 and ack from snd_una
        // to snd_una + 2.
        if (next() % 3 == 0) {  // near the live numbers, so that some are accepted
            sq = c->rcv_nxt + static_cast<std::uint32_t>(next() % 3) - 1;
            ak = c->snd_una + static_cast<std::uint32_t>(next() % 3);
        }
        Bytes raw;
        // The frame is built by hand: two small header bytes, a port (80 half the time), seq and
        // ack as big-endian 32-bit numbers, a length byte, the source, then up to 7 payload bytes.
        raw.push_back(static_cast<char>(next() % 16));
        raw.push_back(static_cast<char>(next() % 6));
        raw.push_back(static_cast<char>(next() % 2 ? 80 : next()));
        for (std::uint32_t v : {sq, ak})
            for (int k = 3; k >= 0; --k) raw.push_back(static_cast<char>(v >> (8 * k)));
        raw.push_back(static_cast<char>(src.size()));
        raw += src;
        raw += Bytes(next() % 8, static_cast<char>(next()));
        // One frame in ten is cut short to a shorter length, so some fail to parse.
        if (next() % 10 == 0) raw.resize(next() % raw.size());
        auto parsed = parse_frame("t", raw, next() % 8 != 0, "tcwc4qv4");
        // Only frames that parse are fed to the endpoint. Each one must be handled without
        // throwing.
        if (parsed) {
            ASSERT_NO_THROW(ep.receive(*parsed, now));
        }
        now += 0.5;
        if (i % 7 == 0) {
            auto out = ep.next_segment(now);
            if (out) ep.sent(out->segment, out->connection, now, 3.0);
        }
        if (i % 50 == 0) ep.take_events();
        // However many segments arrive, queued resets stay within MAX_QUEUED_RESETS, and the table
        // holds at most MAX_FINISHED_CONNS finished records beyond the four allowed connections.
        ASSERT_LE(ep.queued_resets(), MAX_QUEUED_RESETS);
        ASSERT_LE(ep.conns().size(), MAX_FINISHED_CONNS + 4);
    }
}

}  // namespace
}  // namespace zelvo::stream
