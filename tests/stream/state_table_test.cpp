// The whole transition table of a connection, one row per line: a connection is driven
// into the starting state with real segments, the cause is applied, and the next state,
// the events and the row's action are checked.
#include "helpers.hpp"

#include <functional>

namespace zelvo::stream {
namespace {

using testing::kinds;
using testing::scripted;
using testing::seg;

// Every SYN that the fixture hears from the peer starts at this sequence number, so rcv_nxt after
// it is P + 1.
constexpr std::int64_t P = 7000;  // the peer's initial sequence number
// The connection id used in the peer's segments whenever no connection exists yet.
constexpr int ID = 3;

struct Fixture {
    // The scripted source makes the endpoint's id and sequence choices the same in every row: the
    // first shuffle yields 9, and below() yields 100, 200, 300 in turn.
    Endpoint ep{"QXQX", 200, 6, 20.0, scripted({9}, {100, 200, 300}), 1};
    // The connection under test; it stays null for rows that start from "none".
    ConnPtr c;
    std::vector<StreamEvent> events;  // what the cause produced

    // A segment from the peer on c, with the next expected sequence number (plus off).
    Segment peer(std::int64_t flags, std::int64_t ack, Bytes data = {}, std::int64_t off = 0) {
        // Without a connection the id falls back to ID and the sequence number to 0. An offset of
        // 1 makes a segment arrive out of order, and -1 makes it a repeat of something already
        // taken.
        return seg(flags, c ? c->id : ID, 80, (c ? c->rcv_nxt : 0) + off, ack, "PEER", std::move(data));
    }
    // Takes what the endpoint would transmit and reports it as sent at `now`; the assertion stops
    // setup at once when nothing is ready.
    void send(double now = 1.0) {
        auto out = ep.next_segment(now);
        ASSERT_TRUE(out);
        ep.sent(out->segment, out->connection, now, 5.0);
    }
    // Flushes queued resets and discards earlier events, so a row sees only what its own cause
    // produces.
    void drain() {
        while (ep.queued_resets()) ep.next_segment(1.0);
        ep.take_events();
    }
};

using Step = std::function<void(Fixture&)>;

// Starting points, each reached through the protocol itself.
void setup(Fixture& f, const std::string& from) {
    // Each starting state is reached through real exchanges, so a row also checks that the
    // protocol can get there at all.
    auto& ep = f.ep;
    ep.listen(80);
    if (from == "none") return;
    if (from.starts_with("SYN_SENT")) {
        // "SYN_SENT fresh" stops before anything is sent, so no SYN is in flight yet.
        f.c = ep.connect("PEER", 80, 0);
        if (from == "SYN_SENT") f.send(0);
        return;
    }
    // Passive open: the peer's SYN makes the connection, and the send puts the SYN+ACK in flight.
    f.c = ep.receive(seg(SYN, ID, 80, P, 0, "PEER"), 0);
    f.send(0);
    if (from == "SYN_RCVD") return;
    // Acknowledging iss + 1 covers exactly the SYN+ACK, which gives ESTABLISHED.
    ep.receive(f.peer(ACK, f.c->iss + 1), 1);
    if (from == "ESTABLISHED+data" || from == "CLOSE_WAIT+data") {
        if (from == "CLOSE_WAIT+data") {
            // For the CLOSE_WAIT variant the peer's FIN comes first and is acknowledged before the
            // data is written, so "data" is in flight only after it.
            ep.receive(f.peer(ACK | FIN, f.c->snd_nxt), 1);
            f.send();
        }
        ep.write(f.c, "data");
        f.send();
    } else if (from == "CLOSE_WAIT" || from == "LAST_ACK") {
        ep.receive(f.peer(ACK | FIN, f.c->snd_nxt), 1);
        f.send();
        if (from == "LAST_ACK") {
            // Closing in CLOSE_WAIT and sending the FIN gives LAST_ACK.
            ep.close(f.c, 1);
            f.send();
        }
    } else if (from != "ESTABLISHED") {
        ep.close(f.c, 1);
        f.send();  // FIN_WAIT_1
        // Acknowledging snd_nxt covers the own FIN, giving FIN_WAIT_2; TIME_WAIT then also takes
        // the peer's FIN at time 3.
        if (from == "FIN_WAIT_2" || from == "TIME_WAIT") ep.receive(f.peer(ACK, f.c->snd_nxt), 2);
        // A FIN that acknowledges only snd_una leaves the own FIN unacknowledged, which gives
        // CLOSING.
        if (from == "CLOSING") ep.receive(f.peer(ACK | FIN, f.c->snd_una), 2);
        if (from == "TIME_WAIT") ep.receive(f.peer(ACK | FIN, f.c->snd_nxt), 3);
        // Sends the acknowledgement owed for the peer's FIN.
        if (from == "CLOSING" || from == "TIME_WAIT") f.send(3);
        // CLOSED is an aborted FIN_WAIT_1 connection, closed at time 3 like TIME_WAIT, which the
        // "lingered" row relies on.
        if (from == "CLOSED") ep.abort(f.c, 3);
    }
    f.drain();
}

// Matches by prefix, so a label such as "ESTABLISHED+data" maps to ESTABLISHED; no state name is a
// prefix of another, so the order of the list does not decide the match.
State state_of(const std::string& name) {
    for (State s : {State::CLOSED, State::SYN_SENT, State::SYN_RCVD, State::ESTABLISHED,
                    State::FIN_WAIT_1, State::FIN_WAIT_2, State::CLOSE_WAIT, State::CLOSING,
                    State::LAST_ACK, State::TIME_WAIT})
        if (name.starts_with(state_name(s))) return s;
    throw std::logic_error("no state " + name);
}

struct Row {
    // One row is run once for each label here.
    std::vector<std::string> from;  // starting states ("none": no entry)
    std::string cause;
    // Row actions run at time 10, after every setup time.
    std::function<ConnPtr(Fixture&)> act;  // returns the connection to look at
    // "same" stands for the starting state; "none" means the connection must be gone from the
    // endpoint.
    std::string to;                        // "none": no entry for the key
    // The kinds of events expected, in order.
    std::vector<std::string> events;
    Step check = [](Fixture&) {};
};

// Causes.
std::function<ConnPtr(Fixture&)> from_peer(std::int64_t flags, std::function<std::int64_t(Fixture&)> ack,
                                           Bytes data = {}, std::int64_t off = 0) {
    // The ack is computed only when the cause runs, from the connection as setup left it.
    return [=](Fixture& f) {
        f.ep.receive(f.peer(flags, ack(f), data, off), 10);
        return f.c;
    };
}
// Acknowledges nothing new.
std::int64_t una(Fixture& f) { return f.c->snd_una; }
// Acknowledges everything sent, the FIN included.
std::int64_t nxt(Fixture& f) { return f.c->snd_nxt; }
// Acknowledges only the SYN or SYN+ACK.
std::int64_t iss1(Fixture& f) { return f.c->iss + 1; }
// Returns whatever receive returns, null when no connection is made.
ConnPtr new_segment(Fixture& f, Segment s) {
    ConnPtr r = f.ep.receive(s, 10);
    return r;
}
ConnPtr give_up(Fixture& f) {
    // With no retries allowed, the first expiry of the timer closes the connection instead of
    // sending again.
    f.ep.max_retries = 0;
    EXPECT_TRUE(f.c->unacked);
    f.ep.next_segment(f.c->rto_at);
    return f.c;
}
// The segment sent again must be the same object that is in flight, not a copy.
ConnPtr repeat(Fixture& f) {
    SegmentPtr flight = f.c->unacked;
    EXPECT_TRUE(flight);
    auto out = f.ep.next_segment(f.c->rto_at);
    EXPECT_TRUE(out && out->segment == flight);
    return f.c;
}
ConnPtr write_x(Fixture& f) {
    try {
        // A refused write's message is put into reason, so a check can read it after the exception
        // has been caught.
        f.ep.write(f.c, "x");
    } catch (const std::exception& e) {
        f.c->reason = std::string("refused: ") + e.what();  // noted for the check
    }
    return f.c;
}

Step owes_ack = [](Fixture& f) { EXPECT_TRUE(f.c->ack_owed); };
Step owes_nothing = [](Fixture& f) { EXPECT_FALSE(f.c->ack_owed); };
Step one_reset = [](Fixture& f) { EXPECT_EQ(f.ep.queued_resets(), 1u); };
Step no_reset = [](Fixture& f) { EXPECT_EQ(f.ep.queued_resets(), 0u); };
// The last event must be a ClosedEvent (std::get throws otherwise), and the connection must keep
// the same text.
Step reason(std::string r) {
    return [r](Fixture& f) {
        ASSERT_FALSE(f.events.empty());
        EXPECT_EQ(std::get<ClosedEvent>(f.events.back()).reason, r);
        EXPECT_EQ(f.c->reason, r);
    };
}
Step both(Step a, Step b) {
    return [=](Fixture& f) {
        a(f);
        b(f);
    };
}

// States reached by a passive open that a new SYN from the same station replaces; TIME_WAIT is
// left out and has its own bare-SYN row.
const std::vector<std::string> kPassiveOpen = {"SYN_RCVD",   "ESTABLISHED", "FIN_WAIT_1", "FIN_WAIT_2",
                                               "CLOSE_WAIT", "CLOSING",     "LAST_ACK"};
// TIME_WAIT is handled by its own rows.
const std::vector<std::string> kAfterHandshake = {"ESTABLISHED", "FIN_WAIT_1", "FIN_WAIT_2",
                                                  "CLOSE_WAIT",  "CLOSING",    "LAST_ACK"};
// States in which a write is refused and close does nothing more.
const std::vector<std::string> kNotSending = {"FIN_WAIT_1", "FIN_WAIT_2", "CLOSING",
                                              "LAST_ACK",   "TIME_WAIT",  "CLOSED"};

std::vector<Row> rows() {
    // A fresh SYN from PEER at sequence P, on the given port.
    auto bare_syn = [](std::int64_t port, int id = ID) {
        return [=](Fixture& f) { return new_segment(f, seg(SYN, id, port, P, 0, "PEER")); };
    };
    return {
        // ---- no entry
        {{"none"}, "connect", [](Fixture& f) { return f.c = f.ep.connect("PEER", 80, 0); }, "SYN_SENT", {},
         [](Fixture& f) { EXPECT_FALSE(f.c->unacked); EXPECT_EQ(f.c->segments_sent, 0); }},
        {{"none"}, "bare SYN, port listened", bare_syn(80), "SYN_RCVD", {},
         [](Fixture& f) {
             // live() gives the connection that the endpoint made: the SYN took one sequence
             // number, and the SYN+ACK is already held for sending although no timer runs yet.
             ConnPtr c = f.ep.live();
             EXPECT_EQ(c->rcv_nxt, P + 1);
             EXPECT_EQ(c->rto_at, 0.0);
             EXPECT_EQ(c->unacked->flags, SYN | ACK);
         }},
        {{"none"}, "bare SYN, port not listened", bare_syn(81), "none", {"refused"},
         [](Fixture& f) { EXPECT_EQ(f.ep.next_segment(10)->segment->ack, P + 1); }},
        {{"none"}, "bare SYN, max_conns open",
         [](Fixture& f) {
             // OTHER's SYN fills the room for connections, so PEER's SYN is refused with a reset.
             f.ep.receive(seg(SYN, 1, 80, P, 0, "OTHER"), 10);
             return new_segment(f, seg(SYN, ID, 80, P, 0, "PEER"));
         },
         "none", {"refused"}, one_reset},
        {{"none"}, "bare SYN, not listening",
         [](Fixture& f) {
             // With nothing listened to, a SYN is dropped without a reset.
             f.ep.listening.clear();
             return new_segment(f, seg(SYN, ID, 80, P, 0, "PEER"));
         },
         "none", {}, no_reset},
        {{"none"}, "segment with RST", [](Fixture& f) { return new_segment(f, seg(RST | ACK, ID, 80, 1, 2, "PEER")); },
         "none", {}, no_reset},
        {{"none"}, "other segment, listening", [](Fixture& f) { return new_segment(f, seg(ACK, ID, 80, 1, 55, "PEER")); },
         "none", {}, [](Fixture& f) { EXPECT_EQ(*f.ep.next_segment(10)->segment, seg(RST, ID, 80, 55, 0, "QXQX")); }},
        {{"none"}, "other segment, not listening, nothing open",
         [](Fixture& f) {
             // With nothing listening and nothing open, even a SYN+ACK is dropped without a reset.
             f.ep.listening.clear();
             return new_segment(f, seg(SYN | ACK, ID, 80, 1, 55, "PEER"));
         },
         "none", {}, no_reset},

        // ---- SYN_SENT
        {{"SYN_SENT fresh"}, "next_segment", [](Fixture& f) { f.ep.next_segment(0); return f.c; }, "SYN_SENT", {},
         [](Fixture& f) {
             // The SYN carries iss and ack 0, and snd_nxt moves past it by its span of one.
             EXPECT_EQ(*f.c->unacked, seg(SYN, f.c->id, 80, f.c->iss, 0, "QXQX"));
             EXPECT_EQ(f.c->snd_nxt, f.c->iss + 1);
         }},
        {{"SYN_SENT"}, "SYN+ACK acknowledging the SYN", from_peer(SYN | ACK, iss1), "ESTABLISHED", {"open"},
         [](Fixture& f) { EXPECT_TRUE(f.c->ack_owed); EXPECT_FALSE(f.c->unacked); EXPECT_EQ(f.c->rcv_nxt, 1u); }},
        {{"SYN_SENT"}, "RST+ACK acknowledging the SYN", from_peer(RST | ACK, iss1), "CLOSED", {"closed"}, reason("refused")},
        {{"SYN_SENT"}, "other segment", from_peer(ACK, iss1, "data"), "SYN_SENT", {}, owes_nothing},
        {{"SYN_SENT"}, "write", write_x, "SYN_SENT", {}, [](Fixture& f) { EXPECT_EQ(f.c->out, "x"); }},
        {{"SYN_SENT"}, "close", [](Fixture& f) { f.ep.close(f.c, 5); return f.c; }, "CLOSED", {"closed"},
         both(reason(""), no_reset)},
        {{"SYN_SENT"}, "abort", [](Fixture& f) { f.ep.abort(f.c, 5); return f.c; }, "CLOSED", {"closed"}, no_reset},
        {{"SYN_SENT", "SYN_RCVD"}, "given up", give_up, "CLOSED", {"closed"}, reason("no answer")},

        // ---- SYN_RCVD
        {{"SYN_RCVD"}, "bare SYN (repeat)", from_peer(SYN, [](Fixture&) { return 0; }, {}, -1), "SYN_RCVD", {},
         [](Fixture& f) { EXPECT_EQ(f.c->rto_at, 0.0); EXPECT_EQ(f.ep.conns().size(), 1u); }},
        // A repeat heard after the last repeat of the SYN+ACK is still answered; only the
        // next timer that runs out with nothing heard gives up.
        {{"SYN_RCVD"}, "bare SYN (repeat) after the last repeat",
         [](Fixture& f) {
             // With one retry allowed, the first repeat uses it up, so retries is 1 before the
             // peer's SYN arrives.
             f.ep.max_retries = 1;
             repeat(f);
             f.ep.sent(f.c->unacked, f.c, f.c->rto_at, 5.0);
             EXPECT_EQ(f.c->retries, 1);
             // Sequence rcv_nxt - 1 = P makes this a repeat of the peer's SYN, which is answered
             // at once by the SYN+ACK still in flight.
             f.ep.receive(f.peer(SYN, 0, {}, -1), 10);
             auto out = f.ep.next_segment(10);
             EXPECT_TRUE(out && out->segment == f.c->unacked && out->connection == f.c);
             f.ep.sent(out->segment, out->connection, 10, 5.0);
             return f.c;
         },
         "SYN_RCVD", {},
         [](Fixture& f) {
             // Answering a repeat neither raises retries nor gives up; it restarts the timer, and
             // only the next expiry with nothing heard closes with "no answer".
             EXPECT_EQ(f.c->retries, 1);
             EXPECT_GT(f.c->rto_at, 10.0);
             EXPECT_FALSE(f.ep.next_segment(f.c->rto_at - 0.5));
             f.ep.next_segment(f.c->rto_at);
             EXPECT_EQ(f.c->state, State::CLOSED);
             EXPECT_EQ(f.c->reason, "no answer");
         }},
        {{"SYN_RCVD"}, "ACK acknowledging the SYN+ACK", from_peer(ACK, iss1), "ESTABLISHED", {"open"}, owes_nothing},
        {{"SYN_RCVD"}, "ACK with payload and FIN", from_peer(ACK | FIN, iss1, "hi"), "CLOSE_WAIT",
         {"open", "data", "peer_close"}, owes_ack},
        {{"SYN_RCVD"}, "acceptable reset", from_peer(RST, una), "CLOSED", {"closed"}, reason("reset by peer")},
        {{"SYN_RCVD"}, "other segment", from_peer(ACK, [](Fixture& f) { return f.c->iss + 2; }, "x"), "SYN_RCVD", {}, owes_nothing},
        {{"SYN_RCVD"}, "write", write_x, "SYN_RCVD", {}, [](Fixture& f) { EXPECT_EQ(f.c->out, "x"); }},
        {{"SYN_RCVD"}, "close", [](Fixture& f) { f.ep.close(f.c, 5); return f.c; }, "SYN_RCVD", {},
         [](Fixture& f) { EXPECT_TRUE(f.c->fin_queued); EXPECT_FALSE(f.c->_fin_ready()); }},
        {{"SYN_RCVD"}, "abort", [](Fixture& f) { f.ep.abort(f.c, 5); return f.c; }, "CLOSED", {"closed"}, one_reset},
        {kPassiveOpen, "replaced", [](Fixture& f) { f.ep.receive(seg(SYN, ID + 1, 80, P, 0, "PEER"), 10); return f.c; },
         "CLOSED", {"closed"}, reason("replaced by a new connection from the same station")},

        // ---- ESTABLISHED
        {{"ESTABLISHED+data"}, "new acknowledgement", from_peer(ACK, nxt), "ESTABLISHED", {},
         [](Fixture& f) { EXPECT_FALSE(f.c->unacked); EXPECT_EQ(f.c->sent_bytes, 4); EXPECT_FALSE(f.c->ack_owed); }},
        {{"ESTABLISHED", "FIN_WAIT_1", "FIN_WAIT_2"}, "payload in order", from_peer(ACK, una, "abc"), "same", {"data"},
         owes_ack},
        {{"ESTABLISHED"}, "FIN in order", from_peer(ACK | FIN, una), "CLOSE_WAIT", {"peer_close"},
         [](Fixture& f) { EXPECT_TRUE(f.c->ack_owed); EXPECT_EQ(f.c->rcv_nxt, P + 2); }},
        {{"ESTABLISHED"}, "payload not in order", from_peer(ACK, una, "abc", 1), "ESTABLISHED", {}, owes_ack},
        {{"ESTABLISHED"}, "FIN not in order", from_peer(ACK | FIN, una, {}, -1), "ESTABLISHED", {}, owes_ack},
        {kAfterHandshake, "bare SYN with the same key", from_peer(SYN, [](Fixture&) { return 0; }, {}, -1), "same", {},
         both(owes_nothing, no_reset)},
        {{"ESTABLISHED", "CLOSE_WAIT"}, "write", write_x, "same", {}, [](Fixture& f) { EXPECT_EQ(f.c->out, "x"); }},
        {{"ESTABLISHED", "CLOSE_WAIT"}, "close", [](Fixture& f) { f.ep.close(f.c, 5); return f.c; }, "same", {},
         [](Fixture& f) { EXPECT_TRUE(f.c->_fin_ready()); }},
        {{"ESTABLISHED"}, "FIN made",
         [](Fixture& f) { f.ep.close(f.c, 5); f.ep.next_segment(5); return f.c; }, "FIN_WAIT_1", {},
         [](Fixture& f) { EXPECT_EQ(f.c->unacked->flags, FIN | ACK); EXPECT_EQ(f.c->snd_nxt, f.c->snd_una + 1); }},

        // ---- FIN_WAIT_1, FIN_WAIT_2
        {{"FIN_WAIT_1"}, "acknowledgement of the FIN", from_peer(ACK, nxt), "FIN_WAIT_2", {}, owes_nothing},
        {{"FIN_WAIT_1"}, "FIN in order, own FIN not acknowledged", from_peer(ACK | FIN, una), "CLOSING", {"peer_close"},
         owes_ack},
        {{"FIN_WAIT_1"}, "FIN acknowledging the own FIN", from_peer(ACK | FIN, nxt), "TIME_WAIT",
         {"peer_close", "closed"}, [](Fixture& f) { EXPECT_EQ(f.c->closed_at, 10.0); EXPECT_TRUE(f.c->ack_owed); }},
        {{"FIN_WAIT_2"}, "FIN in order", from_peer(ACK | FIN, nxt), "TIME_WAIT", {"peer_close", "closed"},
         [](Fixture& f) { EXPECT_EQ(f.c->closed_at, 10.0); EXPECT_EQ(f.c->reason, ""); EXPECT_TRUE(f.c->ack_owed); }},

        // ---- CLOSE_WAIT, CLOSING, LAST_ACK
        {{"CLOSE_WAIT"}, "FIN made", [](Fixture& f) { f.ep.close(f.c, 5); f.ep.next_segment(5); return f.c; },
         "LAST_ACK", {}, [](Fixture& f) { EXPECT_EQ(f.c->unacked->flags, FIN | ACK); }},
        {{"CLOSE_WAIT", "CLOSING", "LAST_ACK"}, "payload in order", from_peer(ACK, una, "abc"), "same", {},
         [](Fixture& f) { EXPECT_TRUE(f.c->ack_owed); EXPECT_EQ(f.c->recv_bytes, 0); }},
        {{"CLOSE_WAIT", "CLOSING", "LAST_ACK"}, "FIN repeated", from_peer(ACK | FIN, una, {}, -1), "same", {}, owes_ack},
        {{"CLOSING"}, "acknowledgement of the FIN", from_peer(ACK, nxt), "TIME_WAIT", {"closed"},
         [](Fixture& f) { EXPECT_EQ(f.c->closed_at, 10.0); }},
        {{"LAST_ACK"}, "acknowledgement of the FIN", from_peer(ACK, nxt), "CLOSED", {"closed"}, reason("")},

        // ---- every state after the handshake
        {kAfterHandshake, "acceptable reset", from_peer(RST, una), "CLOSED", {"closed"}, reason("reset by peer")},
        {kAfterHandshake, "abort", [](Fixture& f) { f.ep.abort(f.c, 5); return f.c; }, "CLOSED", {"closed"},
         [](Fixture& f) {
             // The reset queued by abort carries snd_nxt as seq and rcv_nxt as ack.
             auto out = f.ep.next_segment(5);
             EXPECT_EQ(*out->segment, seg(RST | ACK, ID, 80, f.c->snd_nxt, f.c->rcv_nxt, "QXQX"));
         }},
        {{"ESTABLISHED+data", "FIN_WAIT_1", "CLOSE_WAIT+data", "CLOSING", "LAST_ACK"}, "given up", give_up, "CLOSED",
         {"closed"}, reason("timed out")},
        {{"SYN_SENT", "SYN_RCVD", "ESTABLISHED+data", "FIN_WAIT_1", "CLOSE_WAIT+data", "CLOSING", "LAST_ACK"},
         "timer due", repeat, "same", {}, [](Fixture& f) { EXPECT_EQ(f.c->retries, 1); }},
        {kNotSending, "write", write_x, "same", {},
         [](Fixture& f) {
             // The refusal text comes from the endpoint's exception, and nothing is queued.
             EXPECT_EQ(f.c->reason, "refused: The connection is not open for sending.");
             EXPECT_TRUE(f.c->out.empty());
         }},
        {kNotSending, "close", [](Fixture& f) { f.ep.close(f.c, 5); return f.c; }, "same", {}, no_reset},

        // ---- TIME_WAIT, CLOSED
        {{"TIME_WAIT"}, "segment with FIN", from_peer(ACK | FIN, nxt, {}, -1), "TIME_WAIT", {}, owes_ack},
        {{"TIME_WAIT"}, "bare SYN", bare_syn(80), "none", {},
         [](Fixture& f) { EXPECT_EQ(f.ep.live()->state, State::SYN_RCVD); EXPECT_NE(f.ep.live(), f.c); }},
        {{"TIME_WAIT"}, "other segment", from_peer(SYN | ACK, nxt), "TIME_WAIT", {}, owes_nothing},
        {{"TIME_WAIT", "CLOSED"}, "lingered", [](Fixture& f) { f.ep.wants_to_send(3 + LINGER_S + 1); return f.c; }, "none",
         {}, [](Fixture& f) { EXPECT_EQ(f.c->state, State::CLOSED); }},
        {{"TIME_WAIT", "CLOSED"}, "abort", [](Fixture& f) { f.ep.abort(f.c, 50, "late"); return f.c; }, "CLOSED", {},
         [](Fixture& f) { EXPECT_EQ(f.c->reason, "late"); EXPECT_EQ(f.c->closed_at, 50.0); }},
        {{"CLOSED"}, "bare SYN", bare_syn(80), "none", {}, [](Fixture& f) { EXPECT_NE(f.ep.live(), f.c); }},
        {{"CLOSED"}, "SYN+ACK", from_peer(SYN | ACK, nxt), "none", {}, one_reset},
        {{"CLOSED"}, "other segment", from_peer(ACK, nxt, "x"), "CLOSED", {}, no_reset},
    };
}

// Each row runs once per starting label, each time with a fresh fixture, so no row depends on
// another.
TEST(StateTable, EveryTransition) {
    int checked = 0;
    for (const Row& row : rows()) {
        for (const std::string& from : row.from) {
            SCOPED_TRACE(from + " / " + row.cause);
            Fixture f;
            setup(f, from);
            // Setup is checked to have reached the named state; "none" has no connection, and the
            // fresh label is left out.
            if (from != "none" && !from.starts_with("SYN_SENT fresh")) {
                ASSERT_EQ(state_name(f.c->state), state_name(state_of(from)));
            }
            ConnPtr c = row.act(f);
            // Only events from the cause remain, since setup drained the earlier ones.
            f.events = f.ep.take_events();
            EXPECT_EQ(kinds(f.events), row.events);
            // For "none", a connection that existed must be gone from conns(), and a row with none
            // must not have made one.
            if (row.to == "none") {
                if (f.c) {
                    for (const auto& x : f.ep.conns()) EXPECT_NE(x, f.c);
                } else {
                    EXPECT_FALSE(c);
                }
            } else {
                ASSERT_TRUE(c);
                std::string want = row.to == "same" ? std::string(state_name(state_of(from))) : row.to;
                EXPECT_EQ(state_name(c->state), want);
            }
            row.check(f);
            ++checked;
        }
    }
    // The table expands to more than 80 cases, so an empty or cut-down rows() cannot pass.
    EXPECT_GT(checked, 80);
}

}  // namespace
}  // namespace zelvo::stream
