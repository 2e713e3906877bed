// The tab's driving code: settings, status, connecting, data, the reply timing, the
// transmissions of segments and the bridge glue. No Tk here: widgets are reached through
// the Panel.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>

#include "streampanel.hpp"
#include "zelvocommon.hpp"

namespace zelvo::streampanel {

using stream::ConnPtr;
using stream::State;

namespace {

// Groups the digits in threes from the right and puts the sign back in front afterwards, so
// 1234567 becomes "1,234,567" and -4500 becomes "-4,500".
std::string thousands(std::int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return (n < 0 ? "-" : "") + out;
}

// A connection takes new bytes only if it exists, has no FIN queued yet, and is in one of these
// four states; the buttons and the bridge gate both use this same test.
bool writable(const ConnPtr& c) {
    if (!c || c->fin_queued) return false;
    return c->state == State::ESTABLISHED || c->state == State::CLOSE_WAIT || c->state == State::SYN_SENT ||
           c->state == State::SYN_RCVD;
}

// Trims first, then skips one leading '+' because from_chars rejects it. The whole trimmed text
// must be consumed and the result finite: " +12.5 " gives 12.5, while "12abc", "" and "inf" give
// nullopt.
std::optional<double> parse_double(std::string_view text) {
    const std::string t = strip(text);
    if (t.empty()) return std::nullopt;
    double v = 0.0;
    const char* first = t.data();
    if (*first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, t.data() + t.size(), v);
    if (ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

// Several TCP states share one user-facing wording, such as "closing". A value outside the listed
// cases falls through to the library's own state name.
std::string state_text(State s) {
    switch (s) {
    case State::CLOSED: return "closed";
    case State::SYN_SENT: return "connecting";
    case State::SYN_RCVD: return "accepting";
    case State::ESTABLISHED: return "connected";
    case State::FIN_WAIT_1: return "closing";
    case State::FIN_WAIT_2: return "closed on our side (the other side may still send)";
    case State::CLOSE_WAIT: return "the other side has closed";
    case State::CLOSING: return "closing";
    case State::LAST_ACK: return "closing";
    case State::TIME_WAIT: return "closed";
    }
    return std::string(stream::state_name(s));
}

// Truncates toward zero and then clamps, with the high bound tested first. With low 0 and high
// 255: "12.7" gives 12, "300" gives 255, "-3.9" gives -3 and then 0. Unparsable text gives
// nullopt, so the caller picks the default.
std::optional<long long> parse_int(std::string_view text, long long low, long long high) {
    auto v = parse_double(text);
    if (!v) return std::nullopt;
    // Clamped while still a double, so a huge value never overflows the conversion.
    const double t = std::trunc(*v);
    if (t >= double(high)) return high;
    if (t <= double(low)) return low;
    return static_cast<long long>(t);
}

// Turns whatever JSON the browser sent as a port into an integer, or nullopt if it cannot be read.
// Booleans become 1 or 0, and unsigned values are capped at 1000000. Strings must be plain digits
// with an optional sign, so "+42" gives 42 and "1e3" gives nullopt. The caller's own range check
// then decides whether the port is acceptable.
std::optional<long long> json_port(const nlohmann::ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            return u > 1000000 ? 1000000 : static_cast<long long>(u);
        }
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        // Out of the port range either way; kept finite and small before the conversion.
        return static_cast<long long>(std::trunc(std::clamp(d, -1e6, 1e6)));
    }
    if (v.is_string()) {
        const std::string t = strip(v.get<std::string>());
        std::string_view s = t;
        bool neg = false;
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
            neg = s[0] == '-';
            s.remove_prefix(1);
        }
        // Without a sign, more than nine characters could overflow the digit loop. An all-digit
        // string that long maps to 1000000000, which the caller's 0..255 check then refuses. An
        // empty remainder, such as a lone "-", or a long string with other characters gives
        // nullopt.
        if (s.empty() || s.size() > 9) return s.size() > 9 && s.find_first_not_of("0123456789") == std::string::npos
                                                   ? std::optional<long long>(1000000000)
                                                   : std::nullopt;
        long long n = 0;
        for (char ch : s) {
            if (ch < '0' || ch > '9') return std::nullopt;
            n = n * 10 + (ch - '0');
        }
        return neg ? -n : n;
    }
    return std::nullopt;
}

// A field that was never set reads as an empty string.
std::string MemoryPanel::get(Field f) const {
    auto it = fields.find(f);
    return it == fields.end() ? std::string() : it->second;
}

// Each stored line is followed by a newline, including the last one.
std::string MemoryPanel::log_text() const {
    std::string all;
    for (const auto& l : lines) all += l.text + "\n";
    return all;
}

// ---------------------------------------------------------------- construction

Tcp2Tab::Tcp2Tab(Host& h, std::filesystem::path page) : host(h), ep(""), bridge(std::move(page)) {}

Tcp2Tab::~Tcp2Tab() = default;

// Takes ownership of the panel and fills its fields from the saved state or from defaults. It then
// starts the bridge if the saved state had either part switched on, passing false so the state
// just loaded is not written back.
void Tcp2Tab::attach(std::unique_ptr<Panel> p) {
    panel_ = std::move(p);
    const auto state = sitelink::load_state(host.state_path());
    // Reads a saved value roughly the way a scripting language judges truth. Nonzero numbers and
    // non-empty strings, arrays and objects count as true; null or a missing key counts as false.
    auto truth = [&](const char* key) {
        if (!state.contains(key)) return false;
        const auto& v = state[key];
        if (v.is_boolean()) return v.get<bool>();
        if (v.is_number()) return v.get<double>() != 0.0;
        if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
        return false;
    };
    // A saved value that is not a string is shown in its JSON form, so a stored number 8000
    // appears as "8000".
    auto text = [&](const char* key, int dflt) {
        if (!state.contains(key)) return std::to_string(dflt);
        const auto& v = state[key];
        return v.is_string() ? v.get<std::string>() : v.dump();
    };
    panel_->set_flag(Flag::bridge_on, truth("bridge_on"));
    panel_->set(Field::bridge_port, text("bridge_port", loopgate::DEFAULT_PORT));
    panel_->set(Field::bridge_status, "Off.");
    panel_->set_flag(Flag::web_on, truth("bridge_web_on"));
    panel_->set(Field::web_port, text("bridge_web_port", loopgate::DEFAULT_WEB_PORT));
    panel_->set_flag(Flag::listen_on, false);
    panel_->set(Field::listen_port, "7");
    panel_->set(Field::peer, "");
    panel_->set(Field::port, "7");
    panel_->set_flag(Flag::echo, false);
    panel_->set(Field::mss, std::to_string(stream::DEFAULT_MSS));
    panel_->set(Field::tries, std::to_string(stream::DEFAULT_RETRIES));
    panel_->set(Field::status, "Not connected.");
    _set_buttons();
    if (panel_->flag(Flag::bridge_on) || panel_->flag(Flag::web_on)) on_bridge(false);
}

// Returns the default when there is no panel or the text does not parse; otherwise the parsed
// value is clamped to low..high. The int cast fits because every range used here is small.
int Tcp2Tab::_int(Field f, long long dflt, long long low, long long high) const {
    if (!panel_) return int(dflt);
    auto v = parse_int(panel_->get(f), low, high);
    return int(v ? *v : dflt);
}

void Tcp2Tab::line(const std::string& text, const std::string& tag) {
    if (panel_) panel_->line(text, tag);
}

// Remembers the last live connection in _cur. After the endpoint drops it, the status can then
// still show its final state and close reason.
ConnPtr Tcp2Tab::conn() {
    if (auto c = ep.live()) _cur = c;
    return _cur;
}

// ---------------------------------------------------------------- settings and status

void Tcp2Tab::_set_buttons() {
    // The first flag enables Connect when nothing is live, the second enables Disconnect, and the
    // third enables sending only while the connection accepts writes.
    if (!panel_) return;
    const ConnPtr c = ep.live();
    panel_->buttons(!c, c != nullptr, writable(c));
}

void Tcp2Tab::_sync_settings() {
    // Runs before each endpoint action so that edits to the fields apply at the next step. The MSS
    // is clamped to 1..MAX_MSS and the retries to 1..20, and a live connection takes the new MSS
    // as well.
    ep.callsign = stream::_norm(host.callsign());
    ep.mss = _int(Field::mss, stream::DEFAULT_MSS, 1, stream::MAX_MSS);
    ep.max_retries = _int(Field::tries, stream::DEFAULT_RETRIES, 1, 20);
    if (auto c = ep.live()) c->mss = ep.mss;
}

void Tcp2Tab::_update_status() {
    if (!panel_) return;
    // Uses conn() rather than ep.live(), so a connection that has just closed still shows its
    // state and reason.
    const ConnPtr c = conn();
    std::string text;
    if (!c) {
        text = "Not connected.";
        if (panel_->flag(Flag::listen_on))
            text += "  Accepting connections on port " + std::to_string(_int(Field::listen_port, 7, 0, 255)) + ".";
    } else {
        text = c->peer + " port " + std::to_string(c->port) + ": " + state_text(c->state);
        if (c->is_open()) {
            text += "   sent " + thousands(c->sent_bytes) + " B, received " + thousands(c->recv_bytes) + " B";
            // Waiting bytes are the queued output plus the data of the one unacknowledged segment;
            // for example, 300 queued and 120 unacked show "420 B waiting".
            const std::int64_t waiting =
                std::int64_t(c->out.size()) + (c->unacked ? std::int64_t(c->unacked->data.size()) : 0);
            if (waiting) text += ", " + thousands(waiting) + " B waiting";
            if (c->retransmissions) text += ", " + std::to_string(c->retransmissions) + " repeat(s)";
        } else if (!c->reason.empty()) {
            text += " (" + c->reason + ")";
        }
    }
    panel_->set(Field::status, text);
}

bool Tcp2Tab::_blocked() {
    // When the host has no location, the message goes to both the status and the log, the host is
    // asked to obtain one, and true tells the caller to stop before anything is queued.
    if (!host.location_missing()) return false;
    const std::string msg = host.location_msg();
    if (panel_) panel_->set(Field::status, msg);
    line("Not sent: " + msg, "bad");
    host.need_location();
    return true;
}

// ---------------------------------------------------------------- listen, connect, disconnect

void Tcp2Tab::on_listen() {
    const int port = _int(Field::listen_port, 7, 0, 255);
    // The listening set is emptied first, so unticking the box stops accepting without any further
    // step. If listening is wanted but blocked or refused, the box is unticked again to match.
    ep.listening.clear();
    const bool on = panel_ && panel_->flag(Flag::listen_on);
    if (on && _blocked()) {
        panel_->set_flag(Flag::listen_on, false);
        return;
    }
    if (on) {
        _sync_settings();
        try {
            ep.listen(port);
        } catch (const InvalidValue& e) {
            panel_->set_flag(Flag::listen_on, false);
            line(e.what(), "bad");
            return;
        }
        line("Accepting connections on port " + std::to_string(port) + ". Nothing is sent until someone connects.",
             "note");
        // Starts the host's receiver when no stream is open yet, since otherwise no incoming
        // segment would ever be decoded.
        if (!host.stream_open()) host.start_listening(true);
    } else {
        line("No longer accepting connections.", "note");
    }
    _update_status();
}

void Tcp2Tab::on_connect() {
    const std::string peer = panel_ ? strip(panel_->get(Field::peer)) : "";
    const std::string parent = host.root_path();
    // The checks run in order: callsign, peer, then location. Only when all pass do the settings
    // and port get read.
    if (strip(host.callsign()).empty()) {
        host.dialogs().show_info({.title = "Callsign needed",
                                  .text = "Enter your callsign first: the other station needs to know who is connecting.",
                                  .parent = parent});
        return;
    }
    if (peer.empty()) {
        host.dialogs().show_info({.title = "Who?", .text = "Enter the callsign to connect to.", .parent = parent});
        return;
    }
    if (_blocked()) return;
    _sync_settings();
    const int port = _int(Field::port, 7, 0, 255);
    // The received-bytes buffer is cleared so that Save only holds what arrives on this
    // connection.
    rx_bytes.clear();
    ConnPtr c;
    try {
        c = ep.connect(peer, port, host.now());
    } catch (const InvalidValue& e) {
        host.dialogs().show_info({.title = "Cannot connect", .text = e.what(), .parent = parent});
        return;
    }
    _cur = c;
    // An ACK airtime estimate is set before the first exchange, and reply_at is reset so the next
    // tick may send the SYN without waiting.
    _estimate_ack_air();
    reply_at = 0.0;
    line("Connecting to " + c->peer + " on port " + std::to_string(port) + "\u2026", "note");
    if (!host.stream_open()) host.start_listening(true);
    _set_buttons();
    _update_status();
}

void Tcp2Tab::on_disconnect() {
    const ConnPtr c = ep.live();
    if (!c) return;
    ep.close(c, host.now());
    line("Closing the connection (what is queued is sent first).", "note");
    // Clearing reply_at lets the FIN go out at the next tick instead of after a pending reply
    // wait.
    reply_at = 0.0;
    _set_buttons();
    _update_status();
}

// ---------------------------------------------------------------- data

void Tcp2Tab::on_send() {
    const ConnPtr c = ep.live();
    if (!c) {
        if (panel_) panel_->set(Field::status, "Not connected: press Connect first.");
        return;
    }
    const std::string text = panel_ ? panel_->send_text() : "";
    // Text that is only whitespace is ignored. The send box is cleared only after the location
    // check passes, so blocked text is not lost.
    if (strip(text).empty()) return;
    if (_blocked()) return;
    panel_->clear_send_text();
    _write(c, text, "\u2192 " + text);
}

void Tcp2Tab::on_send_file() {
    const ConnPtr c = ep.live();
    const std::string parent = host.root_path();
    if (!c) {
        host.dialogs().show_info({.title = "Not connected", .text = "Connect first.", .parent = parent});
        return;
    }
    if (_blocked()) return;
    auto path = host.dialogs().open_file({.title = "File to send over the connection", .parent = parent});
    if (!path || path->empty()) return;
    std::ifstream in(*path, std::ios::binary);
    std::string data;
    // The whole file is read as binary. If the read fails, errno is shown when it is set and EIO
    // otherwise.
    if (in) data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || in.bad()) {
        const int err = errno ? errno : EIO;
        host.dialogs().show_error({.title = "Cannot read file", .text = std::strerror(err), .parent = parent});
        return;
    }
    const std::string base = std::filesystem::path(*path).filename().string();
    _write(c, data, "\u2192 file " + base + " (" + thousands(std::int64_t(data.size())) + " bytes, as a plain stream)");
}

void Tcp2Tab::_write(const ConnPtr& c, std::string_view data, const std::string& shown) {
    try {
        // A rejected write is logged and leaves reply_at untouched. On success reply_at is cleared
        // so tick may transmit at once.
        ep.write(c, data);
    } catch (const InvalidValue& e) {
        line(e.what(), "bad");
        return;
    }
    line(shown, "ok");
    reply_at = 0.0;
    _set_buttons();
    _update_status();
}

void Tcp2Tab::on_save() {
    const std::string parent = host.root_path();
    if (rx_bytes.empty()) {
        host.dialogs().show_info(
            {.title = "Nothing received", .text = "Nothing has arrived on this connection yet.", .parent = parent});
        return;
    }
    auto path = host.dialogs().save_file({.title = "Save the received stream", .parent = parent});
    if (!path || path->empty()) return;
    try {
        // The write goes through the atomic helper, and any exception it throws is reported in a
        // dialog rather than passed up.
        write_file_atomic(*path, rx_bytes);
    } catch (const std::exception& e) {
        host.dialogs().show_error({.title = "Cannot save", .text = e.what(), .parent = parent});
        return;
    }
    line("Saved " + thousands(std::int64_t(rx_bytes.size())) + " bytes to " + *path, "note");
}

void Tcp2Tab::on_file(const std::string& name, const std::string& data, bool ok,
                      const std::optional<std::string>& path, const std::string& source) {
    // Frames are ignored unless the tab is listening or has a live connection.
    if (!(panel_ && panel_->flag(Flag::listen_on)) && !ep.live()) return;
    std::optional<std::string_view> p;
    if (path) p = *path;
    // A frame that cannot be parsed is only logged; no reply is made to it, so the peer's own
    // retransmission covers the loss.
    const auto seg = stream::parse_frame(name, data, ok, p);
    if (!seg) {
        line("A Server 2.0 segment arrived damaged: dropped, the sender will repeat it" + source, "bad");
        return;
    }
    if (!source.empty()) {
        // A recording is no live station: what it holds is shown, never acted on.
        line("\u2190 " + seg->src + " " + seg->describe() + source + "   (recorded: not used)", "note");
        return;
    }
    // The settings are synced before the endpoint processes the segment, because receiving can
    // queue replies that use the MSS and retry count.
    _sync_settings();
    const double now = host.now();
    ep.receive(*seg, now);
    line("\u2190 " + seg->src + " " + seg->describe() + source, "note");
    // Holds our next transmission until REPLY_WAIT_S has passed, so the other station has time to
    // send more before we key up.
    reply_at = now + REPLY_WAIT_S;
    _handle_events();
    _set_buttons();
    _update_status();
}

void Tcp2Tab::on_end_tone() {
    const double now = host.now();
    // The end tone replaces any pending reply wait with AFTER_END_S from now; with no wait
    // pending, nothing changes.
    if (reply_at > now) reply_at = now + AFTER_END_S;
}

// ---------------------------------------------------------------- driving

void Tcp2Tab::_handle_events() {
    // Drains every queued endpoint event. Each kind is logged and, except for data, also reported
    // to browser clients as a JSON event.
    for (const auto& event : ep.take_events()) {
        if (auto* o = std::get_if<stream::OpenEvent>(&event)) {
            _cur = o->conn;
            line("Connected with " + o->conn->peer + " (port " + std::to_string(o->conn->port) + ").", "ok");
            bridge.send_event({{"t", "open"}, {"peer", o->conn->peer}, {"port", o->conn->port}});
        } else if (auto* d = std::get_if<stream::DataEvent>(&event)) {
            // Received data is kept for Save and forwarded raw to local programs when the bridge
            // runs. In echo mode it is written back, and a refused echo write is silently dropped.
            rx_bytes += d->data;
            if (bridge.running()) bridge.send(d->data);
            line("\u2190 " + d->conn->peer + ": " + utf8_sanitize(d->data), "ok");
            if (panel_ && panel_->flag(Flag::echo) && d->conn->is_open() && !d->conn->fin_queued) {
                try {
                    ep.write(d->conn, d->data);
                } catch (const InvalidValue&) {
                }
            }
        } else if (auto* pc = std::get_if<stream::PeerCloseEvent>(&event)) {
            line(pc->conn->peer + " closed their side.", "note");
            bridge.send_event({{"t", "peer_close"}, {"peer", pc->conn->peer}});
            // When the peer closes and we are left in CLOSE_WAIT, our side closes at once, so our
            // FIN follows whatever is still queued.
            if (pc->conn->state == State::CLOSE_WAIT) ep.close(pc->conn, host.now());
        } else if (auto* cl = std::get_if<stream::ClosedEvent>(&event)) {
            line("Connection with " + cl->conn->peer + " closed" + (cl->reason.empty() ? "." : ": " + cl->reason + "."),
                 cl->reason.empty() ? "note" : "bad");
            bridge.send_event({{"t", "closed"}, {"peer", cl->conn->peer}, {"reason", cl->reason}});
        } else if (auto* r = std::get_if<stream::RefusedEvent>(&event)) {
            line(r->peer + " tried port " + std::to_string(r->port) + ": refused.", "note");
            bridge.send_event({{"t", "refused"}, {"peer", r->peer}, {"port", r->port}});
        }
    }
}

void Tcp2Tab::tick() {
    // Finished audio builds are collected even without a panel, so their callbacks still run.
    host.collect_builds();
    if (!panel_) return;
    _sync_settings();
    const double now = host.now();
    _handle_events();
    _bridge_tick();
    // With no live connection, nothing to send and no connections at all, only the buttons are
    // refreshed and the rest is skipped.
    if (!ep.live() && !ep.wants_to_send(now) && ep.conns().empty()) {
        _set_buttons();
        return;
    }
    if (const ConnPtr c = conn(); c && c->state != _last_state) {
        _last_state = c->state;
        _set_buttons();
    }
    _update_status();
    // Transmission waits while audio plays, the window closes, a build is pending, a signal is
    // being received, the channel was busy within QUIET_S, the reply wait runs, or the endpoint
    // has nothing due.
    if (host.playing() || host.closing() || tx_pending || host.receiving() || now - host.last_busy() < QUIET_S ||
        now < reply_at || !ep.wants_to_send(now))
        return;
    auto out = ep.next_segment(now);
    // Taking the next segment can itself raise events, such as a connection giving up, so these
    // are handled before the transmission starts.
    _handle_events();
    _set_buttons();
    if (out) _transmit(*out);
}

namespace {

// The transmit options follow the host's level, lead-in and timing, with the standard end tone and
// compression forced to 0.
tonecodec::TransmitOptions segment_options(const Host& host) {
    tonecodec::TransmitOptions o;
    o.level = host.level();
    o.lead_in = host.lead_in_s();
    o.end_tone_s = tonecodec::END_TONE_S;
    o.timing = host.timing();
    o.timing.compress = 0;
    return o;
}

}  // namespace

void Tcp2Tab::_transmit(const stream::OutgoingSegment& out) {
    const stream::SegmentFrame frame = stream::frame_for(*out.segment, out.destination);
    // tx_pending blocks tick from starting a second build. The build id lets the callback drop any
    // result that is not the latest.
    tx_pending = true;
    _building = out;
    const std::uint64_t id = ++_build_id;
    std::function<tonecodec::Transmission()> build;
    try {
        tonecodec::TransmitOptions o = segment_options(host);
        o.path = frame.path;
        // The lambda captures the callsign, frame and options by value, so the build does not read
        // the tab's later state.
        build = [call = host.callsign(), frame, o] {
            return tonecodec::build_file_transmission(call, frame.name, frame.content, o);
        };
    } catch (const std::exception& e) {
        // A failure while preparing the options is handled exactly like a failed build.
        _built({.error = e.what()});
        return;
    }
    host.build_audio(std::move(build), [this, id](Host::Built built) {
        // The result is used only when it belongs to the latest build and the segment has not been
        // taken back by aborted().
        if (id == _build_id && _building) _built(std::move(built));
    });
}

void Tcp2Tab::_built(Host::Built built) {
    const stream::OutgoingSegment out = std::move(*_building);
    _building.reset();
    const double now = host.now();
    const stream::Segment& seg = *out.segment;
    if (!built.tx) {
        tx_pending = false;
        line("Cannot build the segment: " + built.error, "bad");
        // Every path where the segment did not go out reports it with zero airtime, so the
        // endpoint's timer can bring it again.
        ep.sent(out.segment, out.connection, now, 0.0);
        // A build failure postpones the next attempt by RETRY_S.
        reply_at = now + RETRY_S;
        return;
    }
    if (host.playing() || host.closing()) {
        // The window began another transmission (or to close) meanwhile: the segment
        // did not go out, and its timer brings it again.
        tx_pending = false;
        ep.sent(out.segment, out.connection, now, 0.0);
        return;
    }
    tonecodec::Transmission tx = std::move(*built.tx);
    host.set_last_info(tx.info);
    // Airtime in seconds is the sample count divided by the sample rate FS.
    const double air = double(tx.audio.size()) / tonecodec::FS;
    // A pure ACK, with no data and no SYN or FIN flag, replaces the ACK airtime estimate with the
    // value measured here.
    if (seg.data.empty() && !(seg.flags & (stream::SYN | stream::FIN))) ep.ack_air_s = air;
    const std::string note = host.note(tx.info);
    if (!host.start_tx(std::move(tx.audio), note)) {
        if (host.location_missing()) line("Not sent: " + host.location_msg(), "bad");
        else line("The segment could not be sent (the audio did not start); trying again in 10 s.", "bad");
        tx_pending = false;
        ep.sent(out.segment, out.connection, now, 0.0);
        reply_at = now + RETRY_S;
        return;
    }
    // A segment counts as a repeat when its connection has already retried.
    const bool repeat = out.connection && out.connection->retries > 0;
    line("\u2192 " + out.destination + " " + seg.describe() + (repeat ? " (repeat)" : "") + "   (" +
             std::to_string(round_int(air)) + " s on the air)",
         "note");
    ep.sent(out.segment, out.connection, now, air);
}

void Tcp2Tab::_estimate_ack_air() {
    // Sizes an ACK frame from the frame name, ACK_CONTENT, the current bit profile and the FEC
    // setting, then estimates its total airtime. Any failure keeps the previous estimate.
    try {
        const tonecodec::TransmitOptions o = segment_options(host);
        const std::size_t n = tonecodec::file_frame_length(
            stream::FRAME_NAME, ACK_CONTENT,
            {.pathed = true, .bits = o.timing.profile->bits(), .fec = o.timing.fec});
        ep.ack_air_s = tonecodec::estimate(host.callsign(), n, o).total_s;
    } catch (const std::exception&) {
    }
}

void Tcp2Tab::after_send() {
    tx_pending = false;
    // The reply wait becomes at least AFTER_SEND_S after our audio ends; a longer wait already
    // pending is kept.
    reply_at = std::max(reply_at, host.now() + AFTER_SEND_S);
    _set_buttons();
    _update_status();
}

void Tcp2Tab::aborted() {
    tx_pending = false;
    // If a build was in flight, its segment is reported as not sent. Clearing _building also makes
    // a late build callback drop its result.
    if (!_building) return;
    const stream::OutgoingSegment out = std::move(*_building);
    _building.reset();
    ep.sent(out.segment, out.connection, host.now(), 0.0);
}

// ---------------------------------------------------------------- the bridge

void Tcp2Tab::on_bridge(bool save) {
    // Does nothing without a panel. The raw and browser parts are each started or stopped to match
    // their flags, and any failure unticks its flag and adds a problem for the status line.
    if (!panel_) return;
    std::vector<std::string> problems;
    if (panel_->flag(Flag::bridge_on)) {
        // The port is clamped to 1024..65535 and written back, so the field shows the port
        // actually used.
        const int port = _int(Field::bridge_port, loopgate::DEFAULT_PORT, 1024, 65535);
        panel_->set(Field::bridge_port, std::to_string(port));
        try {
            bridge.start(port);
            line("Other programs on this computer can now connect to 127.0.0.1:" + std::to_string(port) + ".", "note");
        } catch (const std::system_error& e) {
            panel_->set_flag(Flag::bridge_on, false);
            const std::string err = e.code().message();
            line("Cannot open 127.0.0.1:" + std::to_string(port) + " (" + err + "). Pick another port.", "bad");
            problems.push_back("Raw port " + std::to_string(port) + " could not be opened (" + err + ").");
        }
    } else if (bridge.raw_running()) {
        bridge.stop();
        line("The local port is closed.", "note");
    }
    if (panel_->flag(Flag::web_on)) {
        const int wport = _int(Field::web_port, loopgate::DEFAULT_WEB_PORT, 1024, 65535);
        panel_->set(Field::web_port, std::to_string(wport));
        // The browser port is refused when it equals a running raw port, and its flag is unticked.
        if (bridge.raw_running() && wport == bridge.port()) {
            panel_->set_flag(Flag::web_on, false);
            problems.push_back("The browser port must differ from the raw port.");
        } else {
            try {
                bridge.start_web(wport);
                line("The browser client is at http://127.0.0.1:" + std::to_string(wport) + "/ (this computer only).",
                     "note");
            } catch (const std::system_error& e) {
                panel_->set_flag(Flag::web_on, false);
                const std::string err = e.code().message();
                line("Cannot open 127.0.0.1:" + std::to_string(wport) + " (" + err + "). Pick another port.", "bad");
                problems.push_back("Browser port " + std::to_string(wport) + " could not be opened (" + err + ").");
            }
        }
    } else if (bridge.web_running()) {
        bridge.stop_web();
        line("The browser client is closed.", "note");
    }
    // Clearing the cached summary makes the _bridge_tick call at the end push a fresh status. The
    // status shows the problems if there are any; otherwise it is empty while running and "Off."
    // when stopped.
    _bridge_text.clear();
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : " ") + p;
    panel_->set(Field::bridge_status, !problems.empty() ? joined : bridge.running() ? "" : "Off.");
    if (save) {
        // Saving writes all four bridge keys, using the normalised ports.
        auto state = sitelink::load_state(host.state_path());
        state["bridge_on"] = panel_->flag(Flag::bridge_on);
        state["bridge_port"] = _int(Field::bridge_port, loopgate::DEFAULT_PORT, 1024, 65535);
        state["bridge_web_on"] = panel_->flag(Flag::web_on);
        state["bridge_web_port"] = _int(Field::web_port, loopgate::DEFAULT_WEB_PORT, 1024, 65535);
        sitelink::save_state(state, host.state_path());
    }
    _bridge_tick();
}

void Tcp2Tab::on_open_browser() {
    // Switches the browser part on through the normal bridge path; the URL opens only if the
    // server actually started.
    if (!bridge.web_running()) {
        if (panel_) panel_->set_flag(Flag::web_on, true);
        on_bridge();
    }
    if (bridge.web_running()) host.open_url("http://127.0.0.1:" + std::to_string(bridge.web_port()) + "/");
}

void Tcp2Tab::_bridge_tick() {
    // Local programs may write only when the link takes writes, a location is set and the
    // connection's queue is below BRIDGE_QUEUE_MAX. The wording explains whichever condition held
    // them back.
    if (!bridge.running()) return;
    const ConnPtr c = ep.live();
    bool can = writable(c);
    std::string wording;
    if (can && host.location_missing()) {
        can = false;
        wording = "a location is required to transmit (Settings tab, Location): programs wait";
    } else if (can && c->out.size() >= BRIDGE_QUEUE_MAX) {
        can = false;
        wording = "the radio link is busy sending what was already written: programs wait";
    } else if (can) {
        wording = "connected: bytes flow both ways";
    } else {
        wording = "waiting for a radio connection (programs that write now wait)";
    }
    // Each chunk the bridge releases is written to the live connection. A refused chunk is logged
    // and the loop goes on to the next one.
    for (const auto& chunk : bridge.tick(can)) {
        try {
            ep.write(c, chunk);
        } catch (const InvalidValue& e) {
            line("A local program's " + std::to_string(chunk.size()) + " bytes were not sent: " + e.what(), "bad");
            continue;
        }
        line("\u2192 (local program) " + thousands(std::int64_t(chunk.size())) + " bytes", "ok");
        reply_at = 0.0;
        _set_buttons();
    }
    // Newly connected browser pages get a hello carrying the callsign, the version and the current
    // connection, if any.
    if (bridge.take_new_ws() != 0) {
        const ConnPtr live = ep.live();
        bridge.send_event({{"t", "hello"},
                           {"callsign", to_upper(strip(host.callsign()))},
                           {"version", sitelink::APP_VERSION},
                           {"connected", live != nullptr},
                           {"peer", live ? live->peer : std::string()},
                           {"port", live ? live->port : 0}});
    }
    for (const auto& ctl : bridge.take_controls()) _web_control(ctl);
    std::vector<std::string> parts;
    if (bridge.raw_running())
        parts.push_back("raw 127.0.0.1:" + std::to_string(bridge.port()) + ", " + std::to_string(bridge.count()) +
                        " program(s)");
    if (bridge.web_running())
        parts.push_back("browser http://127.0.0.1:" + std::to_string(bridge.web_port()) + "/, " +
                        std::to_string(bridge.web_count()) + " page(s) open");
    std::string summary = "On: ";
    for (std::size_t i = 0; i < parts.size(); ++i) summary += (i ? "; " : "") + parts[i];
    summary += ". Radio link: " + wording + ".";
    // The summary is pushed to the panel and the browser only when it changes, not at every tick.
    if (summary != _bridge_text) {
        _bridge_text = summary;
        if (panel_) panel_->set(Field::bridge_status, summary);
        bridge.send_event({{"t", "status"}, {"text", "Radio link: " + wording + "."}});
    }
}

void Tcp2Tab::_web_control(const loopgate::Json& ctl) {
    const double now = host.now();
    // The command name is read from "t"; anything that is not an object with that key counts as
    // null.
    const loopgate::Json kind = ctl.is_object() && ctl.contains("t") ? ctl["t"] : loopgate::Json();
    auto refuse = [&](const std::string& text) {
        line("Browser: " + text, "bad");
        bridge.send_event({{"t", "error"}, {"text", text}});
    };
    if (kind == "connect") {
        // When no port is sent, the port defaults to 80, which lies inside the accepted 0..255
        // range.
        const loopgate::Json pv = ctl.contains("port") ? ctl["port"] : loopgate::Json(80);
        const auto port = json_port(pv);
        if (!port || *port < 0 || *port > 255) return refuse("the port must be a number from 0 to 255.");
        if (strip(host.callsign()).empty()) return refuse("enter your callsign in the ZELVO window first.");
        std::string peer;
        // A peer that is not a string is used in its JSON form and then trimmed.
        if (ctl.contains("peer")) peer = ctl["peer"].is_string() ? ctl["peer"].get<std::string>() : ctl["peer"].dump();
        peer = strip(peer);
        if (peer.empty()) return refuse("enter the callsign of the station to connect to.");
        if (host.location_missing()) return refuse(host.location_msg());
        // Only one connection is opened at a time; a second connect is refused rather than
        // replacing the first.
        if (ep.live()) return refuse("a connection is already open: close it first.");
        _sync_settings();
        rx_bytes.clear();
        ConnPtr c;
        try {
            c = ep.connect(peer, *port, now);
        } catch (const InvalidValue& e) {
            return refuse(e.what());
        }
        _cur = c;
        _estimate_ack_air();
        reply_at = 0.0;
        line("Connecting to " + c->peer + " on port " + std::to_string(*port) + " (asked by the browser)\u2026", "note");
        bridge.send_event({{"t", "connecting"}, {"peer", c->peer}, {"port", *port}});
        if (!host.stream_open()) host.start_listening(true);
        _set_buttons();
        _update_status();
        return;
    }
    if (kind == "close" || kind == "abort") {
        const ConnPtr c = ep.live();
        if (!c) {
            bridge.send_event({{"t", "closed"}, {"reason", "no connection"}});
            return;
        }
        // "abort" tears the connection down with a reason, while "close" queues a normal FIN.
        if (kind == "abort") ep.abort(c, now, "closed by the browser");
        else ep.close(c, now);
        reply_at = 0.0;
        line("Closing the connection (asked by the browser).", "note");
        _set_buttons();
        _update_status();
        return;
    }
    // An unknown command name is echoed back cut to 20 characters, with null shown as "None".
    std::string shown = kind.is_null() ? "None" : kind.is_string() ? kind.get<std::string>() : kind.dump();
    shown = utf8_substr(shown, 0, 20);
    refuse("unknown command '" + shown + "'.");
}

}  // namespace zelvo::streampanel
