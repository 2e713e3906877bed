// The Endpoint: opening, receiving, sending, repeating and closing connections.
#include "streamlink.hpp"

#include <zelvocommon.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace zelvo::stream {

namespace {

// Keeps the low 32 bits, i.e. reduces any integer modulo 2^32.
std::uint32_t u32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

// size() counts bytes, so a callsign must be 1 to MAX_SRC bytes, all below 0x80; any multi-byte
// UTF-8 character fails.
bool carriable(std::string_view callsign) {
    return !callsign.empty() && callsign.size() <= MAX_SRC &&
           std::all_of(callsign.begin(), callsign.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Finished entries stay in the table to absorb late segments but hold no open connection.
bool finished(const Conn& c) { return c.state == State::CLOSED || c.state == State::TIME_WAIT; }

constexpr std::string_view kReplaced = "replaced by a new connection from the same station";

}  // namespace

Endpoint::Endpoint(std::string_view callsign_, int mss_, int max_retries_, double slack_s_,
                   std::unique_ptr<RandomSource> rng, int max_conns_)
    : callsign(_norm(callsign_)),
      mss(std::max(1, std::min(mss_, MAX_MSS))),
      max_retries(max_retries_),
      slack_s(slack_s_),
      max_conns(max_conns_),
      rng_(rng ? std::move(rng) : std::make_unique<SeededRandom>()) {}

// ---------------------------------------------------------------- table

ConnPtr Endpoint::find(const std::pair<std::string, int>& key) const {
    // A linear scan on (peer, id), so two peers may use the same id at once.
    for (const auto& c : conns_)
        if (c->id == key.second && c->peer == key.first) return c;
    return nullptr;
}

void Endpoint::erase(const Conn* c) {
    // Removes the entry by identity. Other holders of the ConnPtr keep the object alive.
    std::erase_if(conns_, [c](const ConnPtr& p) { return p.get() == c; });
}

void Endpoint::enter(const ConnPtr& c) {
    auto same = std::find_if(conns_.begin(), conns_.end(),
                             [&](const ConnPtr& p) { return p->key() == c->key(); });
    // An entry with the same key is overwritten in its slot, so the table order of the other
    // entries is kept.
    if (same != conns_.end()) {
        *same = c;  // a lingering entry: the new connection takes its place
    } else {
        conns_.push_back(c);
    }
    // Past MAX_FINISHED_CONNS finished entries, the loop drops the earliest in table order until
    // exactly that many remain; open entries are never dropped here. For example, with 258
    // finished, the first two finished entries go.
    std::size_t n_finished = std::count_if(conns_.begin(), conns_.end(),
                                           [](const ConnPtr& p) { return finished(*p); });
    for (auto it = conns_.begin(); n_finished > MAX_FINISHED_CONNS && it != conns_.end();) {
        if (finished(**it)) {
            it = conns_.erase(it);
            --n_finished;
        } else {
            ++it;
        }
    }
}

void Endpoint::check_own_callsign() const {
    // callsign is a public field the owner may set directly, so it is normalised again before the
    // check.
    std::string own = _norm(callsign);
    if (own.empty()) throw InvalidValue("Enter your callsign before using stream connections.");
    if (!carriable(own))
        throw InvalidValue("Your callsign must have at most 15 ASCII characters for stream connections.");
}

// ---------------------------------------------------------------- operations

void Endpoint::listen(std::int64_t port, bool on) {
    if (!on) {
        // Ports are reduced to one byte as on the air, e.g. 257 becomes 1. Turning a port off
        // needs no callsign check.
        listening.erase(static_cast<int>(port & 255));
        return;
    }
    check_own_callsign();
    listening.insert(static_cast<int>(port & 255));
}

ConnPtr Endpoint::connect(std::string_view peer_, std::int64_t port, double /*now*/) {
    std::string peer = _norm(peer_);
    if (peer.empty()) throw InvalidValue("Enter the callsign to connect to.");
    // live() reports any open connection, accepted ones included, so connect refuses while any
    // connection is open.
    if (live()) throw InvalidValue("A connection is already open: disconnect first.");
    if (!carriable(peer))
        throw InvalidValue("The callsign to connect to must have at most 15 ASCII characters.");
    check_own_callsign();

    // Candidate ids are 1..255, so 0 is never chosen here. The first id, in a random order, that
    // no table entry uses (finished ones and any peer included) is taken. When all 255 are in use,
    // the id stays 1.
    std::vector<int> all(255);
    for (int i = 0; i < 255; ++i) all[i] = i + 1;
    int id = 1;
    for (int candidate : rng_->shuffled(std::move(all))) {
        bool used = std::any_of(conns_.begin(), conns_.end(),
                                [&](const ConnPtr& c) { return c->id == candidate; });
        if (!used) {
            id = candidate;
            break;
        }
    }
    // The initial sequence number is uniform over [0, 2^32).
    auto iss = static_cast<std::int64_t>(rng_->below(MOD));
    auto c = std::make_shared<Conn>(peer, id, static_cast<int>(port & 255), State::SYN_SENT, iss,
                                    mss, true);
    // No SYN is built here: has_work sees SYN_SENT with nothing in flight, and next_segment builds
    // the SYN.
    enter(c);
    return c;
}

void Endpoint::write(const ConnPtr& conn, std::string_view data) {
    State s = conn->state;
    // Writes during the handshake are allowed, but the bytes wait in out until the handshake
    // segment in flight is acknowledged, since only one segment flies at a time.
    bool sending = s == State::ESTABLISHED || s == State::CLOSE_WAIT || s == State::SYN_SENT ||
                   s == State::SYN_RCVD;
    // Once close() has queued the FIN, further writes are refused.
    if (!sending || conn->fin_queued)
        throw InvalidValue("The connection is not open for sending.");
    conn->out.append(data);
}

void Endpoint::close(const ConnPtr& conn, double now) {
    switch (conn->state) {
        case State::SYN_SENT:
            // A connection still in SYN_SENT ends at once with an empty reason: no FIN and no
            // reset are sent.
            _finish(conn, "", now);
            break;
        case State::SYN_RCVD:
        case State::ESTABLISHED:
        case State::CLOSE_WAIT:
            // The FIN goes only when _fin_ready holds. From SYN_RCVD it therefore waits for the
            // handshake to finish and the written bytes to be acknowledged.
            conn->fin_queued = true;
            break;
        // A connection already closing or finished is left as it is, so repeated calls change
        // nothing.
        default:
            break;
    }
}

void Endpoint::abort(const ConnPtr& conn, double now, std::string_view reason) {
    // As in close, a connection in SYN_SENT gets no reset. Finished ones get none either.
    if (conn->is_open() && conn->state != State::SYN_SENT) _queue_rst(*conn);
    // _finish reports a ClosedEvent only when the connection was still open, so aborting a
    // finished one is silent.
    _finish(conn, reason, now);
}

ConnPtr Endpoint::live() const {
    for (const auto& c : conns_)
        if (c->is_open()) return c;
    return nullptr;
}

std::vector<ConnPtr> Endpoint::live_conns() const {
    std::vector<ConnPtr> open;
    for (const auto& c : conns_)
        if (c->is_open()) open.push_back(c);
    return open;
}

// ---------------------------------------------------------------- shared steps

SegmentPtr Endpoint::_make(const Conn& c, int flags, std::string_view data,
                           std::optional<std::int64_t> seq) const {
    // Every segment except the SYN of an active open carries ACK and rcv_nxt. In SYN_RCVD a SYN
    // therefore becomes SYN+ACK.
    if (c.state != State::SYN_SENT) flags |= ACK;
    return std::make_shared<Segment>(Segment{.flags = flags,
                                             .conn = c.id,
                                             .port = c.port,
                                             .seq = seq.value_or(c.snd_nxt),
                                             .ack = (flags & ACK) ? c.rcv_nxt : 0,
                                             .src = callsign,
                                             .data = Bytes(data)});
}

void Endpoint::_queue_rst(const Conn& c) {
    // Own resets skip the MAX_QUEUED_RESETS limit that applies to answer resets.
    rst_.push_back({std::make_shared<Segment>(Segment{.flags = RST | ACK,
                                                      .conn = c.id,
                                                      .port = c.port,
                                                      .seq = c.snd_nxt,
                                                      .ack = c.rcv_nxt,
                                                      .src = callsign, .data = {}}),
                    c.peer});
}

void Endpoint::queue_answer_reset(Segment seg, std::string destination) {
    if (rst_.size() >= MAX_QUEUED_RESETS) return;
    rst_.push_back({std::make_shared<Segment>(std::move(seg)), std::move(destination)});
}

void Endpoint::_finish(const ConnPtr& c, std::string_view reason, double now) {
    bool was_open = c->is_open();
    // Clearing the flight, the owed acknowledgement and the queued FIN makes has_work false, so
    // nothing more leaves for this connection.
    c->state = State::CLOSED;
    c->reason = std::string(reason);
    c->closed_at = now;
    c->unacked.reset();
    c->answer_due = false;
    c->ack_owed = false;
    c->fin_queued = false;
    c->quiet_since.reset();
    if (was_open) events_.push_back(ClosedEvent{c, std::string(reason)});
}

double Endpoint::fin_wait_2_s() const {
    // For example, with ack_air_s 15, slack_s 20 and a longest air time of 50, the result is 8 ×
    // 85 = 680 s. Before any segment is sent it is max(600, 8 × 35 = 280) = 600 s.
    return std::max(FIN_WAIT_2_S, BACKOFF_CAP * (ack_air_s + slack_s + longest_air_s_));
}

void Endpoint::_expire(double now) {
    // Iterates over a copy because erase removes entries from conns_.
    const std::vector<ConnPtr> snapshot = conns_;
    for (const auto& c : snapshot) {
        // A missing closed_at counts as no time elapsed.
        if (c->state == State::TIME_WAIT && now - c->closed_at.value_or(now) > LINGER_S)
            c->state = State::CLOSED;
        if (c->state == State::FIN_WAIT_2 && c->quiet_since && now - *c->quiet_since > fin_wait_2_s())
            _finish(c, "timed out", now);
        if (c->state == State::CLOSED && c->closed_at && now - *c->closed_at > LINGER_S)
            erase(c.get());
    }
}

// ---------------------------------------------------------------- receiving

ConnPtr Endpoint::receive(const Segment& seg, double now) {
    std::string peer = _norm(seg.src);
    ConnPtr c;
    // Ids outside 0..255 match no entry, and the segment is handled as if no connection existed.
    if (seg.conn >= 0 && seg.conn <= 255) c = find({peer, static_cast<int>(seg.conn)});
    // A SYN for a closed entry starts afresh: the old entry is dropped first.
    if (c && c->state == State::CLOSED && (seg.flags & SYN)) {
        erase(c.get());
        c = nullptr;
    }
    // In TIME_WAIT only a bare SYN, a new request, replaces the entry. A repeated SYN+ACK still
    // reaches the lingering entry.
    if (c && c->state == State::TIME_WAIT && (seg.flags & SYN) && !(seg.flags & ACK)) {
        erase(c.get());
        c = nullptr;
    }
    if (!c) return _receive_new(seg, peer, now);
    if (finished(*c)) {
        // A repeated FIN means the peer missed our acknowledgement, so one more is owed. Every
        // other segment to a finished entry is absorbed without a reset.
        if ((seg.flags & FIN) && c->state == State::TIME_WAIT) c->ack_owed = true;
        return c;
    }
    _receive(c, seg, now);
    return c;
}

ConnPtr Endpoint::_receive_new(const Segment& seg, const std::string& peer, double now) {
    // A reset is never answered, so two stations cannot trade resets.
    if (seg.flags & RST) return nullptr;
    bool request = (seg.flags & SYN) && !(seg.flags & ACK);
    if (!request) {
        // A stray segment is answered only while listening or holding an open connection. The
        // reset's seq is the peer's own ack, which equals the peer's rcv_nxt, so the peer's
        // acceptability check passes.
        if (!listening.empty() || live())
            queue_answer_reset(Segment{.flags = RST, .conn = seg.conn, .port = seg.port,
                                       .seq = seg.ack, .ack = 0, .src = callsign, .data = {}},
                               peer);
        return nullptr;
    }
    // Without any listening port, requests are silently ignored.
    if (listening.empty()) return nullptr;

    const std::vector<ConnPtr> snapshot = conns_;
    // A new request from a peer ends every open connection that peer opened to us. This happens
    // before the port and limit checks, so it happens even when the request is then refused.
    for (const auto& old : snapshot)
        if (old->peer == peer && !old->active && old->is_open()) _finish(old, kReplaced, now);

    bool port_open = seg.port >= 0 && seg.port <= 255 && listening.count(static_cast<int>(seg.port));
    // Connections just replaced above are no longer open, so they no longer count against
    // max_conns.
    if (!port_open || static_cast<std::int64_t>(live_conns().size()) >= max_conns) {
        events_.push_back(RefusedEvent{peer, static_cast<int>(seg.port)});
        // The refusal acknowledges the SYN: for seq 70 it carries ack 71, which is the caller's
        // iss + 1, so the caller's SYN_SENT check accepts it as "refused".
        queue_answer_reset(Segment{.flags = RST | ACK, .conn = seg.conn, .port = seg.port,
                                   .seq = 0, .ack = std::int64_t(u32(seg.seq)) + 1, .src = callsign, .data = {}},
                           peer);
        return nullptr;
    }

    auto iss = static_cast<std::int64_t>(rng_->below(MOD));
    auto c = std::make_shared<Conn>(peer, static_cast<int>(seg.conn), static_cast<int>(seg.port),
                                    State::SYN_RCVD, iss, mss, false);
    c->rcv_nxt = u32(seg.seq) + 1;
    enter(c);
    // _make adds ACK because the state is SYN_RCVD. The SYN+ACK, seq iss, stays in flight until
    // the peer acknowledges iss + 1.
    c->unacked = _make(*c, SYN, {}, c->iss);
    c->snd_nxt = c->iss + 1;
    c->ack_owed = false;
    // A zero timer makes the SYN+ACK due at once. With segments_sent and retries both zero,
    // next_segment sends it without counting a repeat.
    c->rto_at = 0.0;
    return c;
}

void Endpoint::_receive(const ConnPtr& c, const Segment& seg, double now) {
    const std::int64_t flags = seg.flags;
    const std::uint32_t seq = u32(seg.seq), ack = u32(seg.ack);

    if (flags & RST) {
        bool acceptable;
        if (c->state == State::SYN_SENT) {
            // In SYN_SENT a reset counts only when it acknowledges our SYN, i.e. as a refusal.
            acceptable = (flags & ACK) && ack == u32(c->iss + 1);
        } else {
            std::int64_t nxt = c->rcv_nxt;
            // Otherwise seq must equal rcv_nxt or lie in (rcv_nxt-1, rcv_nxt+mss]. With rcv_nxt
            // 100 and mss 200 that is 100..300. Any other reset is ignored.
            acceptable = seq == c->rcv_nxt || _between(nxt - 1, seq, nxt + c->mss);
        }
        if (acceptable)
            _finish(c, c->state == State::SYN_SENT ? "refused" : "reset by peer", now);
        return;
    }

    if (c->state == State::SYN_SENT) {
        // Anything else in SYN_SENT, a bare SYN included, is ignored.
        if ((flags & SYN) && (flags & ACK) && ack == u32(c->iss + 1)) {
            c->rcv_nxt = seq + 1;
            c->snd_una = ack;
            c->unacked.reset();
            c->retries = 0;
            c->state = State::ESTABLISHED;
            // The owed acknowledgement becomes the third step of the handshake.
            c->ack_owed = true;
            events_.push_back(OpenEvent{c});
        }
        return;
    }

    // Any segment from the peer restarts the FIN_WAIT_2 silence.
    if (c->state == State::FIN_WAIT_2) c->quiet_since = now;

    if (c->state == State::SYN_RCVD) {
        if ((flags & SYN) && !(flags & ACK)) {
            // A repeated SYN makes our SYN+ACK due now, and answer_due lets it go even when the
            // repeats are used up.
            c->rto_at = 0.0;
            c->answer_due = true;
            return;
        }
        if (!(flags & ACK) || ack != u32(c->iss + 1)) return;
        c->snd_una = ack;
        c->unacked.reset();
        c->retries = 0;
        c->answer_due = false;
        c->state = State::ESTABLISHED;
        // There is no return here, so data or a FIN riding on the handshake's acknowledgement is
        // handled in this same call.
        events_.push_back(OpenEvent{c});
    } else if ((flags & SYN) && (flags & ACK) && seq == c->rcv_nxt - 1) {
        // The peer repeats its SYN+ACK: the acknowledgement that completed our side of
        // the handshake was lost. Acknowledge again, or a silent side never opens it.
        c->ack_owed = true;
        return;
    }

    // Only an acknowledgement inside (snd_una, snd_nxt] moves snd_una. A duplicate fails because
    // _between excludes lo.
    if ((flags & ACK) && _between(c->snd_una, ack, c->snd_nxt)) {
        c->snd_una = ack;
        const SegmentPtr flight = c->unacked;
        // The flight clears only when fully acknowledged: seq 1000 with 200 bytes needs ack 1200,
        // and a FIN adds one more.
        if (flight && ack == u32(flight->seq + flight->span())) {
            c->sent_bytes += static_cast<std::int64_t>(flight->data.size());
            c->unacked.reset();
            c->retries = 0;
            if (flight->flags & FIN) _our_fin_acked(c, now);
        }
    }

    // The acknowledgement above may have ended the connection, for example from LAST_ACK.
    if (!c->is_open()) return;
    // A bare acknowledgement owes none back, which keeps two stations from acknowledging
    // acknowledgements forever.
    if (seg.data.empty() && !(flags & FIN)) return;

    // Out-of-order data is dropped, not buffered. The acknowledgement still owed below repeats the
    // old rcv_nxt, so the peer sends again.
    if (seq == c->rcv_nxt) {
        State s = c->state;
        // Payload is accepted only in states where the peer has not yet sent its FIN.
        if (!seg.data.empty() &&
            (s == State::ESTABLISHED || s == State::FIN_WAIT_1 || s == State::FIN_WAIT_2)) {
            c->rcv_nxt += static_cast<std::uint32_t>(seg.data.size());
            c->recv_bytes += static_cast<std::int64_t>(seg.data.size());
            events_.push_back(DataEvent{c, seg.data});
        }
        // The FIN is counted after the segment's payload and only once, so a repeated FIN never
        // moves rcv_nxt again.
        if ((flags & FIN) && !c->peer_fin) {
            c->rcv_nxt += 1;
            c->peer_fin = true;
            _peer_fin(c, now);
        }
    }
    // Every segment with data or a FIN is acknowledged, in order or not.
    c->ack_owed = true;
}

void Endpoint::_peer_fin(const ConnPtr& c, double now) {
    // PeerCloseEvent is reported before the state changes, whatever the state.
    events_.push_back(PeerCloseEvent{c});
    switch (c->state) {
        case State::ESTABLISHED:
            c->state = State::CLOSE_WAIT;
            break;
        case State::FIN_WAIT_1:
            c->state = State::CLOSING;
            break;
        case State::FIN_WAIT_2:
            c->state = State::TIME_WAIT;
            c->closed_at = now;
            c->quiet_since.reset();
            // The application is told the connection is over, yet it stays in TIME_WAIT until
            // _expire retires it.
            events_.push_back(ClosedEvent{c, ""});
            break;
        default:
            break;
    }
}

void Endpoint::_our_fin_acked(const ConnPtr& c, double now) {
    switch (c->state) {
        case State::FIN_WAIT_1:
            c->state = State::FIN_WAIT_2;
            // The FIN_WAIT_2 silence timer starts here.
            c->quiet_since = now;
            break;
        case State::CLOSING:
            c->state = State::TIME_WAIT;
            c->closed_at = now;
            events_.push_back(ClosedEvent{c, ""});
            break;
        case State::LAST_ACK:
            // The peer closed first, so the acknowledgement of our FIN ends the connection.
            _finish(c, "", now);
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- sending

bool Endpoint::wants_to_send(double now) {
    // Expiring first keeps timed-out and retired entries from counting as work.
    _expire(now);
    if (!rst_.empty()) return true;
    return std::any_of(conns_.begin(), conns_.end(),
                       [now](const ConnPtr& c) { return c->has_work(now); });
}

std::optional<OutgoingSegment> Endpoint::next_segment(double now) {
    _expire(now);
    // Queued resets go before any connection segment, oldest first. They carry no connection, so
    // sent() ignores them.
    if (!rst_.empty()) {
        QueuedReset r = std::move(rst_.front());
        rst_.pop_front();
        return OutgoingSegment{std::move(r.segment), std::move(r.destination), nullptr};
    }
    const std::vector<ConnPtr> snapshot = conns_;
    // Connections are served in table order, and the first with work supplies the segment.
    for (const auto& c : snapshot) {
        if (!c->has_work(now)) continue;
        if (c->unacked) {
            // A timer not yet due with work pending means an owed acknowledgement: a bare
            // acknowledgement goes, and the flight is untouched.
            if (now < c->rto_at) return OutgoingSegment{_make(*c, 0, {}), c->peer, c};
            const bool answer = std::exchange(c->answer_due, false);
            // The first transmission of a segment built in _receive_new is not a repeat.
            if (c->segments_sent == 0 && c->retries == 0)
                return OutgoingSegment{c->unacked, c->peer, c};
            // After max_retries repeats the connection is given up, unless the peer was just heard
            // repeating its SYN.
            if (c->retries >= max_retries && !answer) {
                bool handshake = c->state == State::SYN_SENT || c->state == State::SYN_RCVD;
                _finish(c, handshake ? "no answer" : "timed out", now);
                continue;
            }
            // An answer to a peer just heard spends no repeat past the last one.
            if (c->retries < max_retries) c->retries += 1;
            c->retransmissions += 1;
            // The shared segment is updated in place, so a repeat carries the latest rcv_nxt and
            // sent() still recognises it by identity.
            if (c->unacked->flags & ACK) c->unacked->ack = c->rcv_nxt;
            return OutgoingSegment{c->unacked, c->peer, c};
        }
        if (c->state == State::SYN_SENT) {
            c->unacked = _make(*c, SYN, {}, c->iss);
            c->snd_nxt = c->iss + 1;
            return OutgoingSegment{c->unacked, c->peer, c};
        }
        if (!c->out.empty()) {
            // At most the connection's mss bytes per segment. The owner may set mss to less than
            // 1, and it is then treated as 1.
            std::size_t n = std::min(c->out.size(), static_cast<std::size_t>(std::max(1, c->mss)));
            c->unacked = _make(*c, 0, std::string_view(c->out).substr(0, n));
            c->out.erase(0, n);
            c->snd_nxt += static_cast<std::uint32_t>(n);
            return OutgoingSegment{c->unacked, c->peer, c};
        }
        if (c->_fin_ready()) {
            c->unacked = _make(*c, FIN, {});
            c->snd_nxt += 1;
            // ESTABLISHED moves to FIN_WAIT_1, and CLOSE_WAIT to LAST_ACK, as _fin_ready allows
            // only these two.
            c->state = c->state == State::ESTABLISHED ? State::FIN_WAIT_1 : State::LAST_ACK;
            return OutgoingSegment{c->unacked, c->peer, c};
        }
        if (c->ack_owed) return OutgoingSegment{_make(*c, 0, {}), c->peer, c};
    }
    return std::nullopt;
}

void Endpoint::sent(const SegmentPtr& seg, const ConnPtr& conn, double now, double airtime_s) {
    if (!conn || !seg) return;
    conn->segments_sent += 1;
    longest_air_s_ = std::max(longest_air_s_, airtime_s);
    // Any segment with ACK, a repeat included, pays the owed acknowledgement.
    if (seg->flags & ACK) conn->ack_owed = false;
    // Only the segment in flight, recognised by pointer identity, arms the timer. Bare
    // acknowledgements do not.
    if (seg != conn->unacked) return;
    const int r = conn->retries;
    // b = min(8, 2^retries). With ack_air_s 15, slack 20 and airtime 10: retries 0 gives now + 35
    // + 10; retries 2 gives now + 4 × 35 + 4 × 10 = now + 180.
    const double b = std::min<double>(BACKOFF_CAP, std::ldexp(1.0, std::min(r, 30)));
    const double f = r == 0 ? 1.0 : b;
    conn->rto_at = now + b * (ack_air_s + slack_s) + airtime_s * f;
}

std::vector<StreamEvent> Endpoint::take_events() {
    std::vector<StreamEvent> taken;
    // The swap hands over the events and leaves the queue empty.
    taken.swap(events_);
    return taken;
}

std::optional<double> Endpoint::next_deadline(double now) const {
    std::optional<double> best;
    for (const auto& c : conns_) {
        // Only segments in flight have timers; an owed acknowledgement sets no deadline.
        if (!c->unacked || finished(*c)) continue;
        // Overdue timers report 0.
        double left = std::max(0.0, c->rto_at - now);
        if (!best || left < *best) best = left;
    }
    return best;
}

}  // namespace zelvo::stream
