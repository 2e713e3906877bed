// Two endpoints back to back on a simulated half-duplex radio channel with a virtual
// clock: every segment goes through frame_for -> bytes -> parse_frame, and the channel
// loses, damages, duplicates and delays frames and fails transmissions as seeded.
#pragma once

#include "helpers.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>

namespace zelvo::stream::testing {

struct Impairments {
    double loss_ab = 0.0;    // A's frames not heard by B
    double loss_ba = 0.0;    // B's frames not heard by A
    double corrupt = 0.0;    // a heard frame arrives damaged (its checksum fails)
    double duplicate = 0.0;  // a heard frame is heard twice
    double delayed = 0.0;    // a copy of a heard frame is heard again a few frames later
    double fail_send = 0.0;  // a transmission fails to build or start
};

struct RunSetup {
    std::uint64_t seed = 1;
    Impairments imp{};
    std::size_t bytes = 20000;   // what A writes to B
    int mss = DEFAULT_MSS;
    bool a_closes = true;  // A closes as soon as the connection is open
    // Drops the n-th frame (counted from 0) that a station transmits, when it says so.
    std::function<bool(char station, int n, const Segment&)> drop{};
};

// Initial sequence numbers close below 2^32, so that every transfer crosses it.
class NearTopRandom : public RandomSource {
public:
    explicit NearTopRandom(std::uint64_t seed) : base_(seed) {}
    std::vector<int> shuffled(std::vector<int> values) override { return base_.shuffled(std::move(values)); }
    std::uint64_t below(std::uint64_t bound) override { return bound - 1 - base_.below(15000); }

private:
    SeededRandom base_;
};

struct Outcome {
    bool completed = false;         // both sides closed in order
    Bytes written, delivered;       // what A wrote, what B's application got
    std::string reason_a, reason_b;  // reasons of the two connections' "closed" events
    bool closed_a = false, closed_b = false;
    bool wrapped = false;            // A's sequence numbers crossed 2^32
    State state_a = State::CLOSED, state_b = State::CLOSED;
    std::int64_t repeats_b = 0;      // B's retransmissions
    double end_time = 0.0;
    int frames = 0;
    std::vector<std::string> faults;  // rule violations seen by the harness
};

// Air time of a frame carrying `content_bytes` bytes: key-up, callsign and preamble, then
// the body (a slow profile).
inline double air_time(std::size_t content_bytes) { return 3.0 + 0.06 * double(content_bytes); }

inline Outcome run_channel(const RunSetup& setup) {
    constexpr double GAP_S = 1.0;          // silence after every transmission
    constexpr double FAILED_SEND_S = 0.05;  // a transmission that fails holds the channel so long
    std::mt19937_64 rnd(setup.seed * 7919 + 17);
    auto chance = [&](double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rnd) < p; };

    struct Station {
        char name;
        std::string call;
        std::unique_ptr<Endpoint> ep;
        ConnPtr conn{};  // the connection of the transfer (the first one seen)
        std::map<Conn*, std::string> closed{};
        int frames = 0;
    };
    Station a{'A', "QXQX", std::make_unique<Endpoint>("QXQX", setup.mss, DEFAULT_RETRIES, SLACK_S,
                                                         std::make_unique<NearTopRandom>(setup.seed), 1)};
    Station b{'B', "N0CALL", std::make_unique<Endpoint>("N0CALL", setup.mss, DEFAULT_RETRIES, SLACK_S,
                                                           std::make_unique<NearTopRandom>(setup.seed + 1), 1)};
    for (Station* s : {&a, &b}) s->ep->ack_air_s = air_time(HEAD + s->call.size());
    b.ep->listen(80);

    Outcome out;
    out.written.resize(setup.bytes);
    for (auto& ch : out.written) ch = static_cast<char>(rnd());
    a.conn = a.ep->connect(b.call, 80, 0.0);
    a.ep->write(a.conn, out.written);
    const std::uint32_t iss_a = a.conn->iss;

    auto fault = [&](const std::string& what) { out.faults.push_back(what); };

    auto poll = [&](Station& s, double now) {
        for (auto& e : s.ep->take_events()) {
            if (auto* open = std::get_if<OpenEvent>(&e)) {
                if (!s.conn) s.conn = open->conn;
                if (s.name == 'A' && setup.a_closes) s.ep->close(open->conn, now);
            } else if (auto* data = std::get_if<DataEvent>(&e)) {
                if (s.name == 'B' && data->conn == s.conn) out.delivered += data->data;
            } else if (auto* pc = std::get_if<PeerCloseEvent>(&e)) {
                s.ep->close(pc->conn, now);
            } else if (auto* closed = std::get_if<ClosedEvent>(&e)) {
                if (s.closed.count(closed->conn.get())) fault("two closed events");
                s.closed[closed->conn.get()] = closed->reason;
            }
        }
        if (s.ep->queued_resets() > MAX_QUEUED_RESETS) fault("reset queue too long");
    };

    // Checks a give-up against the timer rules: the connection gives up only once its
    // last repeat's timer ran out, with "no answer" during the handshake and "timed out"
    // after it (or after a silent FIN_WAIT_2).
    struct Before {
        State state;
        int retries;
        double rto_at;
        bool in_flight;
        std::optional<double> quiet_since;
    };
    auto snapshot = [](const ConnPtr& c) {
        return Before{c->state, c->retries, c->rto_at, bool(c->unacked), c->quiet_since};
    };
    // When each connection last sent its segment in flight (a send that failed counts:
    // the connection did answer, the radio did not carry it), and when a passive one last
    // heard its peer repeat the SYN.
    std::map<const Conn*, double> flight_sent_at, syn_heard_at;
    std::vector<double> failed_sends;  // when each failed send began
    auto check_give_up = [&](const ConnPtr& c, const Before& before, double now, double latest) {
        if (!c || c->state != State::CLOSED || before.state == State::CLOSED) return;
        if (c->reason != "no answer" && c->reason != "timed out") return;
        if (before.state == State::SYN_RCVD && syn_heard_at.count(c.get()) &&
            syn_heard_at[c.get()] >= flight_sent_at[c.get()])
            fault("gave up unanswered right after hearing the peer's SYN");
        bool handshake = before.state == State::SYN_SENT || before.state == State::SYN_RCVD;
        if ((c->reason == "no answer") != handshake) fault("wrong give-up reason " + c->reason);
        if (before.state == State::FIN_WAIT_2) {
            if (!before.quiet_since || now - *before.quiet_since <= FIN_WAIT_2_S) fault("FIN_WAIT_2 ended early");
            return;
        }
        if (!before.in_flight || before.retries != DEFAULT_RETRIES) fault("gave up before the last repeat");
        // The channel may be busy when the timer runs out: with one transmission, and with
        // every failed send that held it meanwhile.
        const auto failed = std::count_if(failed_sends.begin(), failed_sends.end(),
                                          [&](double t) { return t > before.rto_at - FAILED_SEND_S && t < now; });
        if (now < before.rto_at || now > before.rto_at + latest + FAILED_SEND_S * double(failed))
            fault("gave up at the wrong time");
    };

    struct Pending {
        Station* to;
        Bytes content;
        std::string path;
        int after;  // frames still to go before it is heard
    };
    std::vector<Pending> pending;

    auto hear = [&](Station& to, const std::string& name, Bytes content, const std::string& path, bool ok,
                    double now) {
        auto parsed = parse_frame(name, content, ok, path);
        if (!ok && parsed) fault("damaged frame accepted");
        if (!parsed || tcp_for(path, to.call) != true) return;
        ConnPtr c = to.ep->receive(*parsed, now);
        if (c && c->state == State::SYN_RCVD && (parsed->flags & SYN) && !(parsed->flags & ACK))
            syn_heard_at[c.get()] = now;
        if (to.name == 'B' && !to.conn && c) to.conn = c;
    };

    double now = 0.0, free_at = 0.0;
    const Station* last = &b;
    double longest_busy = air_time(HEAD + 8 + std::size_t(setup.mss)) + GAP_S + 0.1;
    for (int step = 0; step < 100000; ++step) {
        poll(a, now);
        poll(b, now);
        bool transmitted = false;
        if (now >= free_at) {
            // Turns alternate: the station that did not transmit last goes first.
            Station* order[2] = {&a, &b};
            if (last == &a) std::swap(order[0], order[1]);
            for (Station* s : order) {
                Station& to = s == &a ? b : a;
                ConnPtr c = s->conn;
                Before before = c ? snapshot(c) : Before{};
                if (!s->ep->wants_to_send(now)) {
                    check_give_up(c, before, now, longest_busy);
                    continue;
                }
                auto seg = s->ep->next_segment(now);
                check_give_up(c, before, now, longest_busy);
                if (!seg) continue;
                transmitted = true;
                int n = s->frames++;
                ++out.frames;
                if (chance(setup.imp.fail_send)) {
                    if (seg->connection && seg->segment == seg->connection->unacked)
                        flight_sent_at[seg->connection.get()] = now;
                    s->ep->sent(seg->segment, seg->connection, now, 0.0);
                    failed_sends.push_back(now);
                    now += FAILED_SEND_S;
                    break;
                }
                SegmentFrame frame = frame_for(*seg->segment, seg->destination);
                double air = air_time(frame.content.size());
                s->ep->sent(seg->segment, seg->connection, now, air);
                if (seg->connection && seg->segment == seg->connection->unacked) {
                    flight_sent_at[seg->connection.get()] = now;
                    int r = seg->connection->retries;
                    double bk = std::min(8.0, double(1 << std::min(r, 3)));
                    double want = now + bk * (s->ep->ack_air_s + SLACK_S) + air * (r == 0 ? 1 : bk);
                    if (std::abs(seg->connection->rto_at - want) > 1e-9) fault("timer off the table");
                }
                double end = now + air;
                bool lost = chance(s == &a ? setup.imp.loss_ab : setup.imp.loss_ba) ||
                            (setup.drop && setup.drop(s->name, n, *seg->segment));
                for (auto& p : pending) --p.after;
                if (!lost) {
                    int copies = chance(setup.imp.duplicate) ? 2 : 1;
                    if (chance(setup.imp.delayed))
                        pending.push_back({&to, frame.content, frame.path, 1 + int(rnd() % 4)});
                    for (int k = 0; k < copies; ++k) {
                        Bytes content = frame.content;
                        bool ok = true;
                        if (chance(setup.imp.corrupt)) {
                            content[rnd() % content.size()] ^= static_cast<char>(1 + rnd() % 255);
                            ok = false;
                        }
                        hear(to, frame.name, std::move(content), frame.path, ok, end);
                    }
                }
                for (auto it = pending.begin(); it != pending.end();) {
                    if (it->after <= 0) {
                        hear(*it->to, std::string(FRAME_NAME), it->content, it->path, true, end);
                        it = pending.erase(it);
                    } else {
                        ++it;
                    }
                }
                now = end + GAP_S;
                free_at = now;
                last = s == &a ? &a : &b;
                break;
            }
        }
        if (transmitted) continue;
        // Idle: move the clock to the next moment something can happen.
        std::optional<double> next;
        auto consider = [&](double t) {
            if (t > now && (!next || t < *next)) next = t;
        };
        for (Station* s : {&a, &b}) {
            if (auto d = s->ep->next_deadline(now)) consider(now + std::max(*d, 0.05));
            for (const auto& c : s->ep->conns())
                if (c->state == State::FIN_WAIT_2 && c->quiet_since) consider(*c->quiet_since + FIN_WAIT_2_S + 0.01);
        }
        if (!next) break;
        now = *next;
    }
    poll(a, now);
    poll(b, now);
    out.end_time = now;
    auto reason_of = [](Station& s, bool& closed) {
        closed = s.conn && s.closed.count(s.conn.get());
        return closed ? s.closed[s.conn.get()] : std::string();
    };
    out.reason_a = reason_of(a, out.closed_a);
    out.reason_b = reason_of(b, out.closed_b);
    out.completed = out.closed_a && out.closed_b && out.reason_a.empty() && out.reason_b.empty();
    out.wrapped = a.conn->snd_nxt < iss_a;
    out.state_a = a.conn->state;
    if (b.conn) {
        out.state_b = b.conn->state;
        out.repeats_b = b.conn->retransmissions;
    }
    return out;
}

// The completion rate that the retry rules predict when each frame is lost with
// probability p each way: each of the n exchanges (a segment and its acknowledgement)
// gets 1 + DEFAULT_RETRIES tries, each good with probability (1 - p)^2.
inline double predicted_rate(double p, int exchanges) {
    double try_fails = 1.0 - (1.0 - p) * (1.0 - p);
    return std::pow(1.0 - std::pow(try_fails, 1 + DEFAULT_RETRIES), exchanges);
}

}  // namespace zelvo::stream::testing
