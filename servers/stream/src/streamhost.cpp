/*
 * Server2 carries connection streams over answerbox's Server: file events that stream::tcp_for
 * accepts for the callsign setting are parsed as segments and fed to the endpoint ep, and all
 * other events go on to the base server. Events queued in the endpoint become log lines and calls
 * to the on_open, on_data, on_peer_close and on_closed hooks, whose defaults here echo data and
 * close when the peer closes. On each tick, once the channel is quiet and no wait is pending, the
 * endpoint's next segment is built into audio and played. reply_at and _last_busy are the timing
 * state that holds sending back after receiving, sending and end tones, and _sync_endpoint copies
 * the callsign setting into ep before each use.
 */
#include "streamhost.hpp"

#include <algorithm>
#include <limits>

namespace zelvo::streamhost {

using stream::ConnPtr;

Server2::Server2(answerbox::ServerOptions options, std::vector<int> ports, std::string title)
    : Server(std::move(options)), ep(""), ports_(std::move(ports)), title_(std::move(title)) {}

void Server2::on_open(const ConnPtr&) {}

void Server2::on_data(const ConnPtr& conn, const stream::Bytes& data) { send(conn, data); }

void Server2::on_peer_close(const ConnPtr& conn) { close_conn(conn); }

void Server2::on_closed(const ConnPtr&, const std::string&) {}

bool Server2::send(const ConnPtr& conn, std::string_view data) {
    try {
        ep.write(conn, data);
    } catch (const InvalidValue& e) {
        log_line(std::string("Cannot send: ") + e.what(), "bad");
        return false;
    }
    // A successful write clears reply_at, so on_tick may send the new data without waiting out a
    // reply delay.
    reply_at = 0.0;
    return true;
}

void Server2::close_conn(const ConnPtr& conn) { ep.close(conn, now()); }

void Server2::start_server() {
    // Listening starts only if the base start succeeded, and the callsign is synced first because
    // ep.listen rejects one the protocol cannot carry.
    Server::start_server();
    if (!running) return;
    _sync_endpoint();
    std::string list;
    try {
        for (int p : ports_) {
            ep.listen(p);
            list += (list.empty() ? "" : ", ") + std::to_string(p);
        }
    } catch (const InvalidValue& e) {
        // The callsign box holds nothing the protocol can carry: no connection can be
        // accepted, while the plain replies still work.
        log_line(std::string("Server 2.0 cannot accept connections: ") + e.what(), "bad");
        return;
    }
    log_line("Server 2.0: accepting connections on port(s) " + list + ".", "note");
}

void Server2::stop_server() {
    Server::stop_server();
    ep.listening.clear();
}

void Server2::_sync_endpoint() { ep.callsign = stream::_norm(setting("callsign")); }

void Server2::handle_events(const Events& events) {
    Events rest;
    for (const auto& e : events) {
        // Station identification events are consumed here: a valid start id carrying a location
        // records that station as near, replacing its older entry and dropping the oldest entry
        // once MAX_NEAR are kept; _on_segment later shows and removes that location.
        if (auto id = tonecodec::station_id(e)) {
            if (id->crc_ok && id->role == "start") {
                if (auto loc = tonecodec::station_location(e); loc && !loc->empty()) {
                    const std::string who = stream::_norm(id->callsign);
                    std::erase_if(_near, [&](const auto& n) { return n.first == who; });
                    if (_near.size() >= MAX_NEAR) _near.erase(_near.begin());
                    _near.emplace_back(who, *loc);
                }
            }
            continue;
        }
        if (const auto* f = std::get_if<tonecodec::FileEvent>(&e)) {
            std::optional<std::string_view> path;
            if (f->path) path = *f->path;
            // Only a file that tcp_for judges a stream segment for this callsign is taken here;
            // every other event goes to the base server in one batch, keeping its order.
            if (stream::tcp_for(path, setting("callsign")) == true) {
                _on_segment(f->name, std::string(f->data.begin(), f->data.end()), f->crc_ok, f->path);
                continue;
            }
        }
        rest.push_back(e);
    }
    if (!rest.empty()) Server::handle_events(rest);
}

void Server2::_on_segment(const std::string& name, const std::string& data, bool ok,
                          const std::optional<std::string>& path) {
    std::optional<std::string_view> p;
    if (path) p = *path;
    auto seg = stream::parse_frame(name, data, ok, p);
    // A frame that fails to parse is dropped with nothing sent back, leaving the sender's repeat
    // to bring it again.
    if (!seg) {
        log_line("A Server 2.0 segment arrived damaged: dropped, the sender will repeat it.", "bad");
        return;
    }
    _sync_endpoint();
    const double t = now();
    ep.receive(*seg, t);
    std::string near;
    const std::string who = stream::_norm(seg->src);
    if (auto it = std::find_if(_near.begin(), _near.end(), [&](const auto& n) { return n.first == who; });
        it != _near.end()) {
        near = it->second;
        _near.erase(it);
    }
    log_line("\u2190 " + seg->src + " " + seg->describe() + (near.empty() ? "" : "   (near " + near + ")"), "note");
    // After each received segment, sending is held back for REPLY_WAIT_S from the time of receipt.
    reply_at = t + REPLY_WAIT_S;
    _endpoint_events();
}

void Server2::_endpoint_events() {
    for (const auto& event : ep.take_events()) {
        // A hook that throws costs its own event only: the others still reach the log and
        // their hooks, and the poll goes on.
        try {
            std::visit(
                [this](const auto& e) {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<E, stream::OpenEvent>) {
                        log_line("Connection opened (port " + std::to_string(e.conn->port) + ").", "ok");
                        on_open(e.conn);
                    } else if constexpr (std::is_same_v<E, stream::DataEvent>) {
                        on_data(e.conn, e.data);
                    } else if constexpr (std::is_same_v<E, stream::PeerCloseEvent>) {
                        log_line("The other side closed.", "note");
                        on_peer_close(e.conn);
                    } else if constexpr (std::is_same_v<E, stream::ClosedEvent>) {
                        if (e.reason.empty()) log_line("Connection closed.", "note");
                        else log_line("Connection closed: " + e.reason + ".", "bad");
                        on_closed(e.conn, e.reason);
                    } else if constexpr (std::is_same_v<E, stream::RefusedEvent>) {
                        log_line(e.peer + " tried port " + std::to_string(e.port) + ": refused.", "note");
                    }
                },
                event);
        } catch (const std::exception& ex) {
            log_line("Error: " + describe_exception(ex), "bad");
        }
    }
}

void Server2::on_tick() {
    _sync_endpoint();
    const double t = now();
    // Any level above BUSY_DBFS marks the channel busy; sending needs QUIET_S of quiet since then,
    // besides no transmission, no reception, no deaf or reply wait, and something the endpoint
    // wants to send.
    if (meter_db > desk::BUSY_DBFS) _last_busy = t;
    _endpoint_events();
    if (transmitting || decoder->snapshot().receiving || t < deaf_until || t < reply_at || t - _last_busy < QUIET_S ||
        !ep.wants_to_send(t))
        return;
    auto out = ep.next_segment(t);
    // next_segment may queue further events, so they are drained again before the segment is sent.
    _endpoint_events();
    if (out) _send_segment(*out);
}

void Server2::_send_segment(const stream::OutgoingSegment& out) {
    const double t = now();
    tonecodec::Audio audio;
    try {
        const stream::SegmentFrame frame = stream::frame_for(*out.segment, out.destination);
        tonecodec::TransmitOptions o = reply_options(false);
        o.path = frame.path;
        o.end_tone_s = tonecodec::END_TONE_S;
        o.timing.compress = 0;
        audio = tonecodec::build_file_transmission(setting("callsign"), frame.name, frame.content, o).audio;
    } catch (const std::exception& e) {
        log_line(std::string("Cannot build the segment: ") + e.what(), "bad");
        // A segment that cannot be built is still reported to the endpoint as sent with zero air
        // time, and sending pauses for BUILD_RETRY_S before on_tick may send again.
        ep.sent(out.segment, out.connection, t, 0.0);
        reply_at = t + BUILD_RETRY_S;
        return;
    }
    // Air time in seconds is the sample count over the sample rate FS, e.g. 96000 samples at a
    // rate of 48000 give 2 seconds.
    const double air = double(audio.size()) / tonecodec::FS;
    _begin_tx();
    const bool repeat = out.connection && out.connection->retries > 0;
    log_line("\u2192 " + out.destination + " " + out.segment->describe() + (repeat ? " (repeat)" : "") + "   (" +
                 desk::fmt_duration(air) + " on the air)",
             "tx");
    // The endpoint learns of the send, with its start time and air time, before playback begins.
    ep.sent(out.segment, out.connection, t, air);
    _play_reply(std::move(audio));
}

void Server2::on_end_tone() {
    const double t = now();
    // An end tone replaces a reply wait still pending with _after_end_s from now; a wait that has
    // already passed is left alone.
    if (reply_at > t) reply_at = t + _after_end_s();
    Server::on_end_tone();
}

void Server2::_tx_finished() {
    Server::_tx_finished();
    // After a transmission, sending waits at least AFTER_SEND_S, keeping any later reply_at
    // already set.
    reply_at = std::max(now() + AFTER_SEND_S, reply_at);
}

}  // namespace zelvo::streamhost
