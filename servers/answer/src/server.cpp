// The server engine: settings operations, the lifecycle, request recognition and the
// reply queue, the poll loop and the status line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "answerbox.hpp"

namespace zelvo::answerbox {

namespace {

// The value is formatted with the given number of decimals; fixed(7.0, 1) gives "7.0".
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The time is local, as "[HH:MM:SS] " with a trailing space. localtime_r fills a local tm rather
// than shared storage.
std::string time_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "[%H:%M:%S] ", &tm);
    return buf;
}

// A steady clock keeps due times unaffected by changes to the wall clock.
double monotonic_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Both paths pass through clean_path, so any path that cleans to the same text as DOCUMENT_PATH
// routes to "document". A message without a path, or with any other path, gets no route.
std::optional<std::string> route_for(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    if (tonecodec::clean_path(*path).text == tonecodec::clean_path(DOCUMENT_PATH).text) return "document";
    return std::nullopt;
}

// ---------------------------------------------------------------- construction

Server::Server(ServerOptions options)
    : online(options.online),
      opts_(std::move(options)),
      audio_(opts_.audio ? opts_.audio : &desk::portaudio_system()),
      settings_file_(opts_.settings_file.value_or(SETTINGS_FILE())),
      document_file_(opts_.document_file.value_or(DOCUMENT_FILE())) {
    // An injected receiver factory replaces the automatic one; stamp starts as time_stamp and may
    // be swapped to change log times.
    decoder = opts_.make_receiver ? opts_.make_receiver() : desk::make_auto_receiver();
    stamp = time_stamp;
}

// The input stream is closed first so no more blocks reach in_q. Playback is stopped only while
// workers run, then all are joined, so no worker outlives the audio system or ui_q it points at.
Server::~Server() {
    if (stream) stream->close();
    stream.reset();
    if (workers_.running() > 0 && audio_->available()) audio_->stop_all();
    workers_.join_all();
}

// started_ makes a second call do nothing. Settings load first so that vox and sensitivity are
// applied from the loaded values.
void Server::start() {
    if (started_) return;
    started_ = true;
    _load_settings();
    on_vox();
    on_sensitivity();
}

// An injected clock, when given, replaces the monotonic one for every due time and guard window.
double Server::now() const { return opts_.clock ? opts_.clock() : monotonic_s(); }

// ---------------------------------------------------------------- settings

bool Server::flag(std::string_view name) const { return parse_flag(setting(name)).value_or(false); }

// The value is stored before on_setting hears of it; an unknown name throws InternalError from
// settings_.set and no callback runs.
void Server::set_setting(std::string_view name, std::string value) {
    settings_.set(name, std::move(value));
    if (on_setting) on_setting(name);
}

// A missing file quietly keeps the defaults. A file over 1 MiB, one that is not UTF-8 or not a
// JSON object is logged and ignored. After loading, on_setting runs for every saved setting so
// observers refresh.
void Server::_load_settings() {
    std::error_code ec;
    const std::string name = settings_file_.filename().string();
    if (!fs::exists(settings_file_, ec)) return;
    auto text = read_file(settings_file_, std::size_t(1) << 20);
    std::optional<nlohmann::json> parsed;
    if (text && utf8_valid(*text)) parsed = json_try_parse(*text);
    if (!parsed || !parsed->is_object()) {
        log_line(name + " could not be read as settings, so the defaults are used.", "bad");
        return;
    }
    for (const std::string& refused : settings_.load_json(*parsed)) log_line(name + ": " + refused, "bad");
    if (on_setting)
        for (const SettingSpec& s : _SAVED) on_setting(s.name);
}

// The location is normalised before writing, which may log and blank it. Write failures are
// swallowed.
void Server::_save_settings() {
    _norm_location();
    try {
        write_file_atomic(settings_file_, settings_.dump());
    } catch (const std::exception&) {
        // A read-only folder or a locked file: the window goes on with its values.
    }
}

// Text that does not parse gives def; a number is clamped, so "700" with a range of 0 to 600 gives
// 600.
double Server::_number(std::string_view text, double def, double low, double high) {
    auto v = parse_number(text);
    if (!v) return def;
    return std::clamp(*v, low, high);
}

// An unknown speed label falls back to tonecodec::FAST.
const tonecodec::Profile& Server::profile() const {
    if (auto p = desk::ALL_SPEEDS.find(setting("speed"))) return **p;
    return tonecodec::FAST;
}

// The answer is for the current count, and the count then moves on, so each call uses up one
// transmission's slot.
bool Server::_website_next() {
    bool w = tonecodec::website_due(tx_count);
    ++tx_count;
    return w;
}

// An fec label not among FEC_CHOICES means no error correction.
int Server::fec_level() const {
    if (auto v = desk::FEC_CHOICES.find(setting("fec"))) return *v;
    return 0;
}

void Server::on_vox() { display.key_box_enabled = flag("vox"); }

void Server::on_sensitivity() {
    // The bounds span the whole double range, so only text that does not parse falls back to 0.5.
    const double s = _number_of("sensitivity", 0.5, -std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::max());
    decoder->set_sensitivity(s);
    const double t = desk::thresholds_for(s).first;
    // 0.3 and 0.7 themselves count as normal. The threshold is a fraction shown as a percentage:
    // 0.25 shows "25% tone".
    const char* word = s < 0.3 ? "low" : s > 0.7 ? "high" : "normal";
    display.sens_text = std::string(word) + "  (starts at " + fixed(t * 100, 0) + "% tone)";
}

void Server::log_line(const std::string& text, const std::string& tag) {
    LogLine line{stamp ? stamp() : time_stamp(), text, tag};
    // Only the newest LOG_KEEP lines are kept; the oldest go first.
    log.push_back(line);
    while (log.size() > LOG_KEEP) log.pop_front();
    if (on_log) on_log(line);
}

double Server::_delay_s() const { return _number_of("delay", DEFAULT_DELAY_S, 0.0, 600.0); }

double Server::_after_end_s() const { return _number_of("after_end", DEFAULT_AFTER_END_S, 0.0, 60.0); }

bool Server::matches(const std::string& text) const {
    // Both sides are stripped and lower-cased, so " CQ " matches a trigger of "cq".
    return to_lower(strip(text)) == to_lower(strip(setting("trigger")));
}

// Blank text stores an empty location without a message. Text that parse_location cannot read is
// logged and also stored as empty, so a bad entry is cleared from the settings.
std::optional<std::string> Server::_norm_location() {
    const std::string text = strip(setting("location"));
    std::optional<std::string> loc;
    if (!text.empty()) {
        loc = tonecodec::parse_location(text, 8);
        if (!loc)
            log_line("Location not understood: use a locator (AB12cd) or latitude, longitude. Nothing is sent.", "bad");
    }
    set_setting("location", loc.value_or(""));
    return loc;
}

std::optional<std::string> Server::_locator() {
    // A location is sent only when both loc_on and id_new are set; asking for it also rewrites the
    // stored setting through _norm_location.
    if (!flag("loc_on") || !flag("id_new")) return std::nullopt;
    return _norm_location();
}

// ---------------------------------------------------------------- lifecycle

void Server::toggle_server() {
    if (running) stop_server();
    else start_server();
}

// Checks run in order: sound library, trigger, a reply left non-empty after clean_text, then the
// input stream. Settings are saved only once the stream is open.
void Server::start_server() {
    if (running) return;
    if (!audio_->available()) {
        display.status = "The server needs the sound library.";
        log_line("The sound library is not installed, so the server cannot listen or transmit.", "bad");
        return;
    }
    if (strip(setting("trigger")).empty()) {
        display.status = "Enter the text to wait for.";
        return;
    }
    if (strip(tonecodec::clean_text(setting("reply")).text).empty()) {
        display.status = "Enter a reply using letters, digits, space or !@#$%^&*().";
        return;
    }
    if (!_open_stream()) return;
    _save_settings();
    running = true;
    // Registration goes through an injected callback when given; otherwise it runs on a worker
    // with the callsign and state path copied in, and any exception is swallowed.
    if (online) {
        if (opts_.register_callsign) opts_.register_callsign(setting("callsign"));
        else
            workers_.run([callsign = setting("callsign"), state = opts_.state_path] {
                try {
                    sitelink::register_callsign(callsign, state);
                } catch (...) {
                    // The listing keeps its failures to itself.
                }
            });
    }
    display.run_text = "Stop server";
    log_line("Server started. Waiting for '" + strip(setting("trigger")) + "'; will send '" + strip(setting("reply")) +
                 "' " + fixed(_after_end_s(), 1) + " s after the client's end tone, or " + fixed(_delay_s(), 0) +
                 " s after the message if there is none.",
             "note");
    log_routes();
    if (strip(setting("callsign")).empty())
        log_line("No callsign is entered, so replies will not identify the station.", "bad");
}

void Server::log_routes() {
    const std::string doc = document_file_.filename().string();
    log_line("Also answers any message sent to path '" + std::string(DOCUMENT_PATH) + "' with the text in " + doc +
                 ", sent as text, not a file (same timing).",
             "note");
    std::error_code ec;
    // The document file is only checked here; read_document reads it again at each request.
    if (!fs::exists(document_file_, ec))
        log_line(doc + " is missing, so a '" + std::string(DOCUMENT_PATH) +
                     "' request will fail until it exists next to this script.",
                 "bad");
}

// The callback copies each block into its own vector on in_q, and pump_audio drains them on the
// next poll. On success the decoder and queue are reset so audio from an earlier stream is not
// decoded.
bool Server::_open_stream() {
    try {
        auto* q = &in_q;
        stream = audio_->open_input(desk::device_index(setting("in_dev")), INPUT_BLOCK,
                                    [q](std::span<const float> block) { q->put(std::vector<float>(block.begin(), block.end())); });
    } catch (const std::exception& e) {
        stream.reset();
        const std::string msg = std::string("Cannot open the input device: ") + e.what();
        display.status = msg;
        log_line(msg, "bad");
        return false;
    }
    decoder->reset();
    in_q.clear();
    return true;
}

// Only a running server reopens its stream. If the reopen fails, the server stops and its queued
// replies are dropped.
void Server::restart_listening() {
    if (!running) return;
    if (stream) stream->close();
    stream.reset();
    if (_open_stream()) return;
    running = false;
    display.run_text = "Start server";
    // Replies queued before the device change would otherwise fire whenever the server
    // runs again, long after their clients stopped listening.
    const std::size_t n = pending.size() + awaiting.size();
    pending.clear();
    awaiting.clear();
    if (n > 0)
        log_line("Listening stopped; " + std::to_string(n) + " pending repl" + (n == 1 ? "y" : "ies") + " cancelled.",
                 "bad");
}

void Server::stop_server() {
    if (stream) stream->close();
    stream.reset();
    // Bumping tx_id makes poll ignore the tx_done or tx_error still due from the stopped playback,
    // since transmitting is cleared here directly.
    if (transmitting && audio_->available()) {
        ++tx_id;
        audio_->stop_all();
        transmitting = false;
        deaf_until = now() + GUARD_S;
    }
    const std::size_t n = pending.size() + awaiting.size();
    if (n > 0)
        log_line("Server stopped; " + std::to_string(n) + " pending repl" + (n == 1 ? "y" : "ies") + " cancelled.", "note");
    else
        log_line("Server stopped.", "note");
    pending.clear();
    awaiting.clear();
    running = false;
    display.run_text = "Start server";
    display.meter = 0.0;
    display.meter_text.clear();
    display.status = "Not running.";
    _save_settings();
}

// The first state that applies wins: transmitting, busy_status, receiving, a pending reply, an
// awaiting reply, then plain listening. The waiting count includes awaiting entries.
void Server::update_status() {
    const desk::DecoderSnapshot snap = decoder->snapshot();
    std::optional<std::string> busy;
    if (transmitting) {
        display.status = "Transmitting\u2026";
    } else if ((busy = busy_status())) {
        display.status = *busy;
    } else if (snap.receiving) {
        display.status = "Receiving\u2026";
        if (snap.kind == "text") display.status += " " + snap.partial_text;
    } else if (!pending.empty()) {
        const double secs = std::max(0.0, pending.front().due - now());
        display.status = "Listening. Next reply in " + fixed(secs, 0) + " s";
        const std::size_t n = pending.size() + awaiting.size();
        if (n >= 2) display.status += " (" + std::to_string(n) + " waiting)";
    } else if (!awaiting.empty()) {
        display.status = "Message received. Waiting for the client's end tone\u2026";
    } else {
        display.status = "Listening\u2026";
    }
    display.counts = "Replies sent: " + std::to_string(sent);
}

void Server::close() {
    // Settings are saved even when the server is not running; stop_server saves again when it is.
    _save_settings();
    if (running) stop_server();
}

// ---------------------------------------------------------------- requests

std::optional<std::string> Server::route_for(const std::optional<std::string>& path) const {
    return answerbox::route_for(path);
}

void Server::handle_events(const Events& events) {
    for (const desk::DecoderEvent& event : events) {
        if (auto id = tonecodec::station_id(event)) {
            // Station IDs with a bad CRC are dropped without a log line.
            if (!id->crc_ok) continue;
            const char* words = id->role == "start" ? "is sending a message"
                                : id->role == "end" ? "has finished sending"
                                                    : "is identifying";
            std::string near;
            if (auto loc = tonecodec::station_location(event)) near = " (near " + *loc + ")";
            log_line(id->callsign + " " + words + near, "note");
            continue;
        }
        if (const auto* m = std::get_if<tonecodec::MessageEvent>(&event)) {
            const std::string via = m->path ? "   [path '" + *m->path + "']" : "";
            // A garbled message is never answered, even on a routed path. A routed path wins over
            // the trigger. Only a message that carries a path waits for an end tone.
            const auto route = route_for(m->path);
            if (!m->crc_ok) {
                log_line("Garbled message ignored: " + m->text + via, "bad");
            } else if (route) {
                schedule_reply(m->text, via, *route, m->path.has_value());
            } else if (matches(m->text)) {
                schedule_reply(m->text, via, "text", m->path.has_value());
            } else {
                log_line("Received: " + m->text + via, "ok");
            }
        } else if (std::holds_alternative<tonecodec::EndToneEvent>(event)) {
            on_end_tone();
        } else if (const auto* f = std::get_if<tonecodec::FileEvent>(&event)) {
            log_line("File '" + f->name + "' received and ignored (the server only answers text).", "note");
        } else if (const auto* fec = std::get_if<tonecodec::FecEvent>(&event)) {
            // A block that needed no repair and decoded fine is not logged.
            if (fec->corrected == 0 && fec->ok) continue;
            std::string line = "Error correction repaired " + std::to_string(fec->corrected) + " byte(s) (" +
                               std::to_string(fec->erasures) + " unreadable)";
            if (!fec->ok) line += ", but could not repair everything";
            log_line(line, fec->ok ? "note" : "bad");
        } else if (std::holds_alternative<tonecodec::LostEvent>(event)) {
            log_line("Signal lost during a transmission.", "bad");
        }
    }
}

void Server::_add_pending(ReplyEntry entry) {
    pending.push_back(std::move(entry));
    // stable_sort keeps arrival order among equal due times, so the front is always the earliest
    // and, on ties, the oldest.
    std::stable_sort(pending.begin(), pending.end(), [](const ReplyEntry& a, const ReplyEntry& b) { return a.due < b.due; });
}

std::string Server::_what(const std::string& kind) const {
    if (kind == "document") return "the text in " + document_file_.filename().string();
    return "the reply";
}

void Server::schedule_reply(const std::string& text, const std::string& via, const std::string& kind,
                            bool wait_for_end_tone) {
    // The cap counts awaiting and pending together; over it, the message is logged and dropped.
    if (pending.size() + awaiting.size() >= MAX_PENDING) {
        log_line("Received: " + text + via + "   (too many replies waiting, ignored)", "bad");
        return;
    }
    // For an awaiting entry this due time is the fallback deadline: with a delay of 20 s, a
    // message at t=100 waits for an end tone until t=120, when poll moves it to pending.
    ReplyEntry entry{now() + _delay_s(), kind, text};
    if (wait_for_end_tone) {
        awaiting.push_back(std::move(entry));
        log_line("Received: " + text + via + "   -> waiting for the client's end tone, will send " + _what(kind) +
                     " (or " + fixed(_delay_s(), 0) + " s)",
                 "ok");
    } else {
        _add_pending(std::move(entry));
        log_line("Received: " + text + via + "   -> no end tone from this client, sending " + _what(kind) + " in " +
                     fixed(_delay_s(), 0) + " s",
                 "ok");
    }
}

void Server::on_end_tone() {
    // An end tone with nothing awaiting is ignored; otherwise it is paired with the oldest
    // awaiting entry.
    if (awaiting.empty()) return;
    ReplyEntry entry = std::move(awaiting.front());
    awaiting.pop_front();
    // The due time restarts from the tone: with after_end 2 s, a tone at t=105 makes the reply due
    // at t=107.
    entry.due = now() + _after_end_s();
    const std::string kind = entry.kind;
    _add_pending(std::move(entry));
    log_line("End tone heard -> sending " + _what(kind) + " in " + fixed(_after_end_s(), 1) + " s", "ok");
}

// ---------------------------------------------------------------- the poll

void Server::poll() {
    while (auto m = ui_q.try_get()) {
        if (m->tag == "tx_done") {
            // tx_done counts as sent only for the current tx_id and while still transmitting; an
            // older id belongs to a playback that stop_server or a later transmission superseded.
            if (m->tx_id == tx_id && transmitting) {
                ++sent;
                log_line("Sent.", "tx");
                _tx_finished();
            }
        } else if (m->tag == "tx_error") {
            if (m->tx_id == tx_id) {
                log_line("Playback failed: " + m->text, "bad");
                _tx_finished();
            }
        } else {
            // Any other tag goes to handle_message.
            handle_message(*m);
        }
    }
    // Queue messages are handled even when stopped, so a playback that ends after a stop is still
    // recorded; audio and replies are handled only while running.
    if (!running) return;
    if (stream) pump_audio();
    // An entry whose fallback deadline passed moves to pending with that same due time, so it can
    // go out in this very poll.
    while (!awaiting.empty() && now() >= awaiting.front().due) {
        ReplyEntry entry = std::move(awaiting.front());
        awaiting.pop_front();
        _add_pending(std::move(entry));
        log_line("No end tone heard, so replying after the fallback wait.", "bad");
    }
    // At most one reply starts per poll, and only when nothing is transmitting and may_dispatch
    // agrees.
    if (!pending.empty() && !transmitting && may_dispatch() && now() >= pending.front().due) {
        ReplyEntry entry = std::move(pending.front());
        pending.erase(pending.begin());
        transmit_reply(entry);
    }
    on_tick();
    update_status();
}

}  // namespace zelvo::answerbox
