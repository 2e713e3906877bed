// Connection records, their states and events.
#include "streamlink.hpp"

#include <zelvocommon.hpp>

#include <algorithm>

namespace zelvo::stream {

std::string_view state_name(State s) {
    switch (s) {
        case State::CLOSED: return "CLOSED";
        case State::SYN_SENT: return "SYN_SENT";
        case State::SYN_RCVD: return "SYN_RCVD";
        case State::ESTABLISHED: return "ESTABLISHED";
        case State::FIN_WAIT_1: return "FIN_WAIT_1";
        case State::FIN_WAIT_2: return "FIN_WAIT_2";
        case State::CLOSE_WAIT: return "CLOSE_WAIT";
        case State::CLOSING: return "CLOSING";
        case State::LAST_ACK: return "LAST_ACK";
        case State::TIME_WAIT: return "TIME_WAIT";
    }
    // Reached only for a value outside the named enumerators, since every named state returns
    // above.
    throw InternalError("unknown connection state");
}

bool is_open_state(State s) {
    // A linear search over OPEN_STATES. CLOSED and TIME_WAIT are not in it, so both count as not
    // open.
    return std::find(std::begin(OPEN_STATES), std::end(OPEN_STATES), s) != std::end(OPEN_STATES);
}

std::string_view event_kind(const StreamEvent& e) {
    // Every event type carries a static kind, so the visitor reads it from whichever alternative
    // the variant holds.
    return std::visit([](const auto& ev) { return std::decay_t<decltype(ev)>::kind; }, e);
}

Conn::Conn(std::string_view peer_, int conn_id, int port_, State state_, std::int64_t iss_,
           int mss_, bool active_)
    : peer(_norm(peer_)),
      id(conn_id),
      port(port_),
      state(state_),
      active(active_),
      mss(mss_),
      iss(static_cast<std::uint32_t>(iss_)),
      snd_una(iss),
      snd_nxt(iss) {}

bool Conn::has_work(double now) const {
    if (state == State::CLOSED) return false;
    // In TIME_WAIT the only thing left to send is the acknowledgement of a repeated FIN, which
    // receive owes.
    if (state == State::TIME_WAIT) return ack_owed;
    // While a segment is in flight nothing new goes out: only a due timer or an owed
    // acknowledgement makes work.
    if (unacked) return now >= rto_at || ack_owed;
    // SYN_SENT with nothing in flight means the SYN is not built yet; next_segment builds it.
    return !out.empty() || ack_owed || state == State::SYN_SENT || _fin_ready();
}

bool Conn::_fin_ready() const {
    // The FIN waits until every written byte is sent and acknowledged, so it takes the last
    // sequence number.
    return fin_queued && out.empty() && !unacked &&
           (state == State::ESTABLISHED || state == State::CLOSE_WAIT);
}

}  // namespace zelvo::stream
