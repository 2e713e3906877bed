// Connection records: fields, states and the queries that decide what is due.
#include "helpers.hpp"

namespace zelvo::stream {
namespace {

TEST(Conn, NewRecord) {
    // The fifth argument MOD + 7 comes out as iss 7, so it is reduced modulo MOD. The peer loses
    // its spaces and is upper-cased, and both send pointers start at iss.
    Conn c(" qx qx ", 5, 80, State::SYN_SENT, MOD + 7, 200, true);
    EXPECT_EQ(c.peer, "QXQX");
    EXPECT_EQ(c.iss, 7u);
    EXPECT_EQ(c.snd_una, 7u);
    EXPECT_EQ(c.snd_nxt, 7u);
    EXPECT_EQ(c.rcv_nxt, 0u);
    EXPECT_TRUE(c.out.empty());
    EXPECT_FALSE(c.unacked);
    // A fresh record starts with every counter at zero; the five are checked together through
    // their sum.
    EXPECT_EQ(c.retries + c.segments_sent + c.retransmissions + c.sent_bytes + c.recv_bytes, 0);
    EXPECT_FALSE(c.closed_at);
    // The key pairs the normalised peer with the second constructor argument, so the same peer
    // with 6 in that place gives a different key.
    EXPECT_EQ(c.key(), (std::pair<std::string, int>{"QXQX", 5}));
    EXPECT_NE(c.key(), Conn("QXQX", 6, 80, State::SYN_SENT, 0, 200, true).key());
}

TEST(Conn, StateNamesAndOpenStates) {
    const State all[] = {State::CLOSED,     State::SYN_SENT,   State::SYN_RCVD, State::ESTABLISHED,
                         State::FIN_WAIT_1, State::FIN_WAIT_2, State::CLOSE_WAIT, State::CLOSING,
                         State::LAST_ACK,   State::TIME_WAIT};
    const char* names[] = {"CLOSED",     "SYN_SENT",   "SYN_RCVD",   "ESTABLISHED", "FIN_WAIT_1",
                           "FIN_WAIT_2", "CLOSE_WAIT", "CLOSING",    "LAST_ACK",    "TIME_WAIT"};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(state_name(all[i]), names[i]);
        Conn c("A", 1, 1, all[i], 0, 10, true);
        // Only CLOSED and TIME_WAIT count as not open; the streamed name shows which state failed.
        EXPECT_EQ(c.is_open(), all[i] != State::CLOSED && all[i] != State::TIME_WAIT) << names[i];
    }
}

TEST(Conn, HasWork) {
    Conn c("A", 1, 1, State::CLOSED, 0, 10, true);
    c.ack_owed = true;
    c.out = "queued";
    // A CLOSED record has no work, even with an owed acknowledgement and queued data.
    EXPECT_FALSE(c.has_work(0));

    c = Conn("A", 1, 1, State::TIME_WAIT, 0, 10, true);
    // TIME_WAIT has work only once an acknowledgement is owed.
    EXPECT_FALSE(c.has_work(0));
    c.ack_owed = true;
    EXPECT_TRUE(c.has_work(0));

    c = Conn("A", 1, 1, State::ESTABLISHED, 0, 10, true);
    c.unacked = std::make_shared<Segment>();
    c.rto_at = 10.0;
    c.out = "queued";
    c.fin_queued = true;
    // While a segment is in flight, queued data and a queued FIN wait for its timer. At 9.99,
    // before rto_at 10.0, nothing is due; 10.0 itself is due, so the check includes equality.
    EXPECT_FALSE(c.has_work(9.99));
    EXPECT_TRUE(c.has_work(10.0));
    c.ack_owed = true;
    // An owed acknowledgement is work at once, whatever the timer says.
    EXPECT_TRUE(c.has_work(9.99));

    // A fresh SYN_SENT record has its SYN to send; the SYN_RCVD record built with a false last
    // argument has nothing.
    EXPECT_TRUE(Conn("A", 1, 1, State::SYN_SENT, 0, 10, true).has_work(0));
    EXPECT_FALSE(Conn("A", 1, 1, State::SYN_RCVD, 0, 10, false).has_work(0));
}

TEST(Conn, FinReady) {
    // A queued FIN is ready only in ESTABLISHED or CLOSE_WAIT, and only while no bytes are queued
    // and nothing is in flight. With nothing else pending, has_work gives the same answer.
    for (State s : {State::ESTABLISHED, State::CLOSE_WAIT, State::SYN_RCVD, State::FIN_WAIT_1}) {
        Conn c("A", 1, 1, s, 0, 10, true);
        c.fin_queued = true;
        bool ready = s == State::ESTABLISHED || s == State::CLOSE_WAIT;
        EXPECT_EQ(c._fin_ready(), ready);
        EXPECT_EQ(c.has_work(0), ready);
        c.out = "x";
        EXPECT_FALSE(c._fin_ready());
        c.out.clear();
        c.unacked = std::make_shared<Segment>();
        EXPECT_FALSE(c._fin_ready());
    }
}

}  // namespace
}  // namespace zelvo::stream
