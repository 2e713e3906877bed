// The receive path of the operator window: log, listening, the decode worker, the audio
// pump and status, decoded events, saving files, decoding WAV files.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "stationdesk.hpp"
#include "streamlink.hpp"

namespace zelvo::desk {

using tk::Value;
using Json = nlohmann::ordered_json;

namespace {

// Formats the local wall-clock time as "[HH:MM:SS] ", trailing space included, for the front of a
// log line; the 32-byte buffer holds those 11 characters and the terminating null.
std::string time_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "[%H:%M:%S] ", &tm);
    return buf;
}

// Turns a share between 0 and 1 into whole-percent text: 0.456 becomes round_int(45.6) as a
// string. The caller adds the "%" sign.
std::string percent(double share) { return std::to_string(round_int(share * 100.0)); }

// Copies any range of byte-sized elements into a std::string, one char per element, so received
// file data can go to the save queue and the stream tab.
template <class Data>
std::string as_bytes(const Data& data) {
    return std::string(data.begin(), data.end());
}

}  // namespace

// ---------------------------------------------------------------- log and status

void App::log_line(const std::string& text, const std::string& tag, bool stamp) {
    // With stamp false the prefix is empty. Every box in logs gets the same line, so all log views
    // stay identical.
    const std::string when = stamp ? time_stamp() : "";
    for (const tk::Widget& box : logs) append_log(box, when, text, tag);
}

// The log boxes are kept disabled so the operator cannot type into them. Each one is enabled just
// for the delete and then disabled again.
void App::clear_log() {
    for (const tk::Widget& box : logs) {
        box.configure({"-state", "normal"});
        box.call({"delete", "1.0", "end"});
        box.configure({"-state", "disabled"});
    }
}

// Falls back to 0.5 when the control's value cannot be read as a number. The new value reaches the
// receiver through _with_decoder, so with a decode thread it takes effect in order with the audio
// already queued.
void App::on_sensitivity() {
    double s = 0.5;
    try {
        s = sensitivity.get().to_double();
    } catch (const std::exception&) {
    }
    _with_decoder([s](Receiver& rx) { rx.set_sensitivity(s); });
    double threshold = thresholds_for(s).first;
    // Below 0.3 reads "low", above 0.7 "high", and anything from 0.3 to 0.7, both ends included,
    // "normal". The shown percentage is the first threshold that thresholds_for gives for s.
    const char* word = s < 0.3 ? "low" : s > 0.7 ? "high" : "normal";
    sens_text.set(std::string(word) + "  (starts at " + percent(threshold) + "% tone)");
}

// When a station ID has named a sender, the text gets the callsign and a phrase chosen by _rx_kind
// in front of it. For example, sender "AB1CD" and kind "me" give "AB1CD is sending you a message.
// Listening…".
void App::_rx_say(const std::string& text) {
    std::string out = text;
    if (sender && !sender->empty()) {
        const std::string kind = _rx_kind.value_or("");
        const char* what = kind == "me"       ? " is sending you a message.  "
                           : kind == "public" ? " is sending a public message.  "
                           : kind == "other"  ? " sent a dm to somebody else.  "
                                              : " is sending a message.  ";
        out = *sender + what + text;
    }
    _show_rx_status(out);
    // The server tab's status is left alone while playing, so its own transmit status stays in
    // view.
    if (!playing) srv_status.set(out);
}

// ---------------------------------------------------------------- listening

std::filesystem::path App::heard_path() const {
    // Uses heard_dir when that option is set, otherwise the module's directory.
    return opts_.heard_dir.value_or(module_dir()) / std::string(HEARD_WAV);
}

void App::toggle_listen() {
    if (!stream) start_listening();
    else stop_listening();
}

// Returns true at once when already listening. quiet suppresses the error dialog but still returns
// false.
bool App::start_listening(bool quiet) {
    if (stream) return true;
    try {
        std::optional<int> device = device_index(in_dev.str());
        // The callback runs on the audio thread and only copies each block into in_q. Decoding
        // waits until pump_audio drains that queue on the window thread.
        stream = audio.open_input(device, 1200, [q = &in_q](std::span<const float> block) {
            q->put(std::vector<float>(block.begin(), block.end()));
        });
    } catch (const std::exception& e) {
        // Clears stream after a failed open, so the window still counts as not listening.
        stream.reset();
        if (!quiet) dialogs.show_error({.title = "Cannot open input device", .text = e.what()});
        return false;
    }
    // What the last listening heard is still decoded and shown, in its turn.
    _reset_decoder(false);
    // Stale blocks from before this start are discarded.
    in_q.clear();
    // Marks the first feed of this listening. A later _reset_decoder(true) drops the feeds from
    // here up to _feed_seq.
    _listen_seq = _feed_seq;
    _listen_from = now();
    _open_heard_wav();
    listen_btn.configure({"-text", "Stop listening"});
    srv_listen_btn.configure({"-text", "Stop listening"});
    _rx_say("Listening\u2026 waiting for a transmission.");
    return true;
}

void App::stop_listening() {
    if (stream) {
        // Closes the stream first so no more blocks arrive. The pump below then drains the blocks
        // that are already queued.
        stream->close();
        // What was heard before the stop is still decoded and shown: the last blocks go
        // to the receiver, and the worker's results come in with the next polls, in
        // order. A failure here is reported; the stop goes on.
        try {
            pump_audio();
        } catch (const std::exception& e) {
            log_line("Decoder problem: " + describe_exception(e), "bad");
        }
        stream.reset();
    }
    _close_heard_wav();
    listen_btn.configure({"-text", "Start listening"});
    srv_listen_btn.configure({"-text", "Start listening"});
    // Zeroes both level meters and clears their texts, since no audio will update them now.
    meter.configure({"-value", 0});
    srv_meter.configure({"-value", 0});
    meter_text.set("");
    srv_meter_text.set("");
    _rx_say("Not listening.");
}

// Closes any earlier recording first. Nothing is opened unless record_heard is set. When the open
// fails, the problem is logged and listening goes on without a recording.
void App::_open_heard_wav() {
    _close_heard_wav();
    if (!record_heard.to_bool()) return;
    try {
        _heard_wav = std::make_unique<HeardWav>(heard_path());
    } catch (const std::exception& e) {
        _heard_wav.reset();
        log_line("Could not open " + std::string(HEARD_WAV) + " for writing: " + e.what(), "bad");
    }
}

void App::_close_heard_wav() {
    // Moves the writer out before closing it, so _heard_wav is already empty. A second call then
    // finds nothing to close.
    if (auto w = std::move(_heard_wav)) w->close();
}

void App::enable_threaded_rx() {
    rx_threaded = true;
    // The joinable check starts the decode thread only once, however often this is called.
    if (!_dec_thread.joinable()) _dec_thread = std::thread([this] { _decode_worker(); });
}

// Stores half-open ranges [from, to) of feed sequence numbers under the mutex, because both the
// window thread and the worker read them. An empty range, such as drop(5, 5), is not stored.
void DroppedFeeds::drop(std::uint64_t from, std::uint64_t to) {
    std::lock_guard lock(m_);
    if (from < to) ranges_.emplace_back(from, to);
}

// A feed is dropped when it lies in any stored range. For the range (3, 7), feeds 3 to 6 are
// dropped and feed 7 is not.
bool DroppedFeeds::dropped(std::uint64_t seq) const {
    std::lock_guard lock(m_);
    return std::any_of(ranges_.begin(), ranges_.end(), [&](const auto& r) { return r.first <= seq && seq < r.second; });
}

// Removes ranges from the front only while each one ends at or before seq. It stops at the first
// range still open, so ranges must be stored in increasing order.
void DroppedFeeds::handled_before(std::uint64_t seq) {
    std::lock_guard lock(m_);
    while (!ranges_.empty() && ranges_.front().second <= seq) ranges_.pop_front();
}

// Runs until _dec_in.get() yields nothing, or until stopping_ is set. Setting changes and audio
// feeds share one queue, so each change is applied between exactly the feeds queued around it.
void App::_decode_worker() {
    while (auto job = _dec_in.get()) {
        if (stopping_) break;
        if (job->change) {
            try {
                std::lock_guard lock(_dec_lock);
                job->change(*decoder);
            } catch (const std::exception& e) {
                // A failed change is posted without a snapshot, which _rx_collect logs as a
                // decoder problem.
                _dec_out.put({.error = describe_exception(e), .seq = job->seq});
            }
            continue;
        }
        // Dropped feeds are skipped and post no result at all.
        if (_dropped.dropped(job->seq)) continue;
        DecodeResult result;
        result.rms_db = job->rms_db;
        result.seq = job->seq;
        try {
            // _dec_lock keeps the feed, the snapshot and the sync report of one block together.
            std::lock_guard lock(_dec_lock);
            result.events = decoder->feed(job->samples);
            result.snapshot = decoder->snapshot();
            result.sync = decoder->sync_report();
            rx_receiving = result.snapshot->receiving;
        } catch (const std::exception& e) {
            result.events.clear();
            // Clearing the snapshot marks the result as an error for _rx_collect.
            result.snapshot.reset();
            result.error = describe_exception(e);
        }
        _dec_out.put(std::move(result));
    }
}

void App::_with_decoder(std::function<void(Receiver&)> change) {
    if (rx_threaded) {
        // Stamped with the current _feed_seq, the change runs after every feed already queued and
        // before any later one. This call returns before the change has run.
        _dec_in.put(DecodeJob{.seq = _feed_seq, .change = std::move(change)});
        return;
    }
    std::lock_guard lock(_dec_lock);
    change(*decoder);
}

void App::_reset_decoder(bool drop) {
    // With drop set, the results of this listening's feeds that are not yet shown are discarded.
    // rx_receiving is cleared here at once and cleared again on the worker after the reset, since
    // a feed decoded in between could set it.
    if (drop && rx_threaded) _dropped.drop(_listen_seq, _feed_seq);
    rx_receiving = false;
    _with_decoder([this](Receiver& rx) {
        rx.reset();
        rx_receiving = false;
    });
}

void App::_rx_collect() {
    while (auto r = _dec_out.try_get()) {
        // Prunes the finished drop ranges before checking whether this result falls inside one.
        _dropped.handled_before(r->seq);
        if (_dropped.dropped(r->seq)) continue;
        // A result without a snapshot is an error: it is logged and the next result is read.
        if (!r->snapshot) {
            log_line("Decoder problem: " + r->error, "bad");
            continue;
        }
        _note_sync(r->sync);
        // While listening, the full status path runs. After a stop, the late results only log
        // their events.
        if (stream) {
            _rx_after(r->events, *r->snapshot, r->rms_db);
        } else {
            // Heard before listening stopped: shown, but the status stays "Not listening.".
            handle_events(r->events);
        }
    }
}

// Keeps the best score seen for each name since the last hint. The linear search keeps names in
// the order first seen.
void App::_note_sync(const std::vector<std::pair<std::string, double>>& report) {
    for (const auto& entry : report) {
        const std::string& name = entry.first;
        const double score = entry.second;
        auto it = std::find_if(_sync_seen.begin(), _sync_seen.end(), [&](const auto& e) { return e.first == name; });
        if (it == _sync_seen.end()) _sync_seen.emplace_back(name, score);
        else it->second = std::max(it->second, score);
    }
}

void App::_sync_hint() {
    // Shows a hint at most once a second, and only when a score is waiting.
    if (now() - _sync_hint_at < 1.0 || _sync_seen.empty()) return;
    _sync_hint_at = now();
    auto best = _sync_seen.begin();
    // The strict > keeps the earliest of equal scores.
    for (auto it = _sync_seen.begin(); it != _sync_seen.end(); ++it)
        if (it->second > best->second) best = it;
    const auto [name, score] = *best;
    // Clearing the scores makes the next hint cover only what is heard after this one.
    _sync_seen.clear();
    double s = 0.5;
    try {
        s = sensitivity.get().to_double();
    } catch (const std::exception&) {
    }
    // Shows the SPEED_NAMES entry when there is one, otherwise the raw name.
    const std::string* shown = SPEED_NAMES.find(name);
    _rx_say("Listening\u2026 closest match to a start signal in the last second: " + (shown ? *shown : name) + " " +
            percent(score) + "%  (a frame starts at " + percent(thresholds_for(s).first) + "%)");
}

// ---------------------------------------------------------------- pump and status

void App::pump_audio() {
    // Results from the decode thread are collected before the new audio is queued.
    if (rx_threaded) _rx_collect();
    std::vector<float> x;
    while (auto block = in_q.try_get()) x.insert(x.end(), block->begin(), block->end());
    if (x.empty()) return;

    // The recording is written before the deaf check, so it also holds audio that is not decoded.
    if (_heard_wav) {
        switch (_heard_wav->write(x)) {
        case HeardWav::Write::ok:
            break;
        case HeardWav::Write::full:
            _close_heard_wav();
            log_line("Stopped saving " + std::string(HEARD_WAV) + ": it reached the 4 GiB limit of the WAV format.", "note");
            break;
        case HeardWav::Write::failed:
            _close_heard_wav();
            log_line("Stopped saving " + std::string(HEARD_WAV) + ": writing it failed.", "bad");
            break;
        }
    }

    double sum = 0.0, peak = 0.0;
    for (float v : x) {
        sum += double(v) * double(v);
        peak = std::max(peak, std::fabs(double(v)));
    }
    // Adding 1e-9 keeps log10 away from zero: pure silence gives about -180 dB instead of negative
    // infinity.
    const double rms_db = 20.0 * std::log10(std::sqrt(sum / double(x.size())) + 1e-9);
    // The meter rises at once but falls at most 3 dB per pump call.
    meter_db = std::max(meter_db - 3.0, rms_db);
    // Maps -60 to 0 dBFS onto 0 to 100: -30 dBFS gives 50, and anything below -60 gives 0.
    const double bar = std::clamp(100.0 * ((meter_db + 60.0) / 60.0), 0.0, 100.0);
    meter.configure({"-value", bar});
    srv_meter.configure({"-value", bar});
    char text[48];
    // Any sample whose magnitude is above 0.98 adds the CLIPPING mark.
    std::snprintf(text, sizeof text, "%5lld dBFS%s", round_int(meter_db), peak > 0.98 ? "  CLIPPING" : "");
    meter_text.set(text);
    srv_meter_text.set(text);

    // While transmitting to the server, or before deaf_until, the audio is metered and recorded
    // but not decoded. No sequence number is used up then.
    if ((playing && server_tx) || now() < deaf_until) return;
    const std::uint64_t seq = _feed_seq++;
    if (rx_threaded) {
        // The threaded path ends here; the results arrive through _rx_collect on later polls.
        _dec_in.put(DecodeJob{.samples = std::move(x), .rms_db = rms_db, .seq = seq});
        return;
    }
    Events events;
    DecoderSnapshot snap;
    std::vector<std::pair<std::string, double>> sync;
    {
        std::lock_guard lock(_dec_lock);
        events = decoder->feed(x);
        snap = decoder->snapshot();
        sync = decoder->sync_report();
        rx_receiving = snap.receiving;
    }
    _note_sync(sync);
    _rx_after(events, snap, rms_db);
}

void App::_rx_after(const Events& events, const DecoderSnapshot& d, double rms_db) {
    handle_events(events);
    // The channel counts as busy when not playing and either the level is above BUSY_DBFS or a
    // frame is being received. After SENDER_TIMEOUT_S seconds without that, the announced sender
    // is forgotten.
    if (!playing && (rms_db > BUSY_DBFS || d.receiving)) {
        last_busy = now();
    } else if (sender && !sender->empty() && now() - last_busy > SENDER_TIMEOUT_S) {
        sender.reset();
        _announce.reset();
    }
    _rx_kind.reset();
    if (d.receiving && d.header_ready) {
        const auto& p = d.live_path;
        // A path is plain when it is absent, empty, or has no '?' and is none of
        // tonecodec::ID_PATHS. Only plain paths set _rx_kind.
        const bool plain = !p || p->empty() ||
                           (p->find('?') == std::string::npos &&
                            std::none_of(tonecodec::ID_PATHS.begin(), tonecodec::ID_PATHS.end(),
                                         [&](const auto& id) { return id.first == *p; }));
        if (plain) {
            std::optional<bool> m = _dm_for_me(p);
            // _dm_for_me gives none for a public message, true for one addressed to this station
            // and false for one addressed elsewhere.
            _rx_kind = !m ? "public" : *m ? "me" : "other";
            if (_announce) _announce_data(p);
        }
    }
    const std::string brk = d.breaking ? "  (waiting through the sender's station ID)" : "";
    if (d.receiving) {
        if (_rx_kind == "other") {
            _rx_say("A direct message for somebody else is coming in (not shown).");
        } else if (d.kind == "file") {
            if (!d.progress) {
                _rx_say("Receiving a file\u2026" + brk);
            } else {
                std::string name = d.file_name && !d.file_name->empty() ? "file " + *d.file_name
                                                                        : "a file (the name comes with the end)";
                _rx_say("Receiving " + name + ": " + percent(*d.progress) + "%  (" +
                        fmt_duration(d.seconds_left.value_or(0.0)) + " left)" + brk);
            }
        } else if (d.kind == "text") {
            if (d.progress) _rx_say("Receiving a message with error correction: " + percent(*d.progress) + "%" + brk);
            else _rx_say("Receiving: " + d.partial_text + brk);
        } else {
            _rx_say("Signal found, receiving\u2026");
        }
    } else if (!events.empty()) {
        _rx_say("Listening\u2026 waiting for a transmission.");
    } else {
        _sync_hint();
    }
}

// ---------------------------------------------------------------- decoded events

void App::handle_events(const Events& events, const std::string& source) {
    // The first pass hides the notes (fec, big_file, packed) just before a message or file meant
    // for another station. Walking back from [fec, packed, message for somebody else] hides
    // indices 0 and 1 and stops at the first event that is not a note.
    std::set<std::size_t> hidden;
    auto path_of = [](const DecoderEvent& e) -> std::optional<std::string> {
        if (auto* m = std::get_if<MessageEvent>(&e)) return m->path;
        if (auto* f = std::get_if<FileEvent>(&e)) return f->path;
        return std::nullopt;
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto k = kind_of(events[i]);
        if (k != "message" && k != "file") continue;
        if (_dm_for_me(path_of(events[i])) != std::optional<bool>(false)) continue;
        for (std::size_t j = i; j-- > 0;) {
            auto kj = kind_of(events[j]);
            if (kj != "fec" && kj != "big_file" && kj != "packed") break;
            hidden.insert(j);
        }
    }

    // No path gives no suffix. A message for this station is marked as direct, and any other path
    // is shown as it is.
    auto suffix = [](const std::optional<std::string>& path, std::optional<bool> mine) -> std::string {
        if (!path) return "";
        if (mine == std::optional<bool>(true)) return "   [direct message]";
        return "   [path '" + *path + "']";
    };

    for (std::size_t i = 0; i < events.size(); ++i) {
        if (hidden.contains(i)) continue;
        const DecoderEvent& e = events[i];
        if (auto* m = std::get_if<MessageEvent>(&e)) {
            // Station IDs go to _station_id_heard and are never logged as message text.
            if (auto id = tonecodec::station_id(*m)) {
                _station_id_heard(id->callsign, id->role, id->crc_ok, source, tonecodec::station_location(*m));
                continue;
            }
            std::optional<bool> mine = _announce_data(m->path, source);
            // Messages for another station and messages on a stream path are not logged here.
            if (mine == std::optional<bool>(false) || stream::is_tcp_path(m->path)) continue;
            if (m->crc_ok) log_line(m->text + suffix(m->path, mine) + source, "ok");
            else log_line(m->text + suffix(m->path, mine) + source + "   (checksum failed: garbled reception)", "bad");
        } else if (auto* f = std::get_if<FileEvent>(&e)) {
            std::optional<bool> mine = _announce_data(f->path, source);
            if (mine == std::optional<bool>(false)) continue;
            std::string data = as_bytes(f->data);
            // Files on a stream path go to the stream tab instead of the save queue.
            if (stream::is_tcp_path(f->path)) {
                tcp->on_file(f->name, data, f->crc_ok, f->path, source);
                continue;
            }
            const std::string size = std::to_string(data.size());
            if (f->crc_ok)
                log_line("File received: " + f->name + " (" + size + " bytes, checksum OK)" + suffix(f->path, mine) + source, "ok");
            else
                log_line("File received WITH ERRORS: " + f->name + " (" + size + " bytes, checksum failed)" +
                             suffix(f->path, mine) + source,
                         "bad");
            // Each file waits in save_queue. save_next runs after 100 ms and returns while a save
            // is already under way, so only one save dialog is open at a time. The timer ids are
            // kept in save_timers_.
            save_queue.push_back({f->name, std::move(data), f->crc_ok});
            save_timers_.insert(tk.after(100, [this] { save_next(); }));
        } else if (std::holds_alternative<EndToneEvent>(e)) {
            // Only a live end tone changes when the stream tab may answer.
            if (source.empty()) tcp->on_end_tone();
        } else if (auto* p = std::get_if<PackedEvent>(&e)) {
            log_line("Decompressed: " + with_thousands(std::int64_t(p->sent)) + " bytes on the air, " + with_thousands(std::int64_t(p->unpacked)) + " after unpacking" + source, "note");
        } else if (auto* fe = std::get_if<FecEvent>(&e)) {
            if (fe->ok) {
                if (fe->corrected != 0)
                    log_line("Error correction repaired " + std::to_string(fe->corrected) + " byte(s) (" +
                                 std::to_string(fe->erasures) + " of them unreadable tones)" + source,
                             "note");
            } else {
                log_line("Error correction could not repair everything (" + std::to_string(fe->erasures) +
                             " unreadable bytes, " + std::to_string(fe->corrected) + " repaired)" + source,
                         "bad");
            }
        } else if (auto* b = std::get_if<BigFileEvent>(&e)) {
            // A negative usual size is shown as 0.
            log_line("File '" + b->name + "' is " + with_thousands(std::int64_t(b->size)) + " bytes, more than the usual " +
                         with_thousands(std::max(b->usual, 0)) + " at that speed. (received intact)" + source,
                     "note");
        } else if (auto* l = std::get_if<LostEvent>(&e)) {
            if (l->kind == "file") log_line("Signal lost during file '" + l->what + "', nothing to save" + source, "bad");
            else if (l->kind == "text") log_line("Signal lost mid-message: '" + l->what + "\u2026'" + source, "bad");
            else
                log_line("Heard what sounded like the start of a transmission, but nothing followed (noise or speech "
                         "at this sensitivity)" + source,
                         "note");
        }
    }
}

void App::_station_id_heard(const std::string& callsign, const std::string& role, bool ok, const std::string& source,
                            const std::optional<std::string>& loc) {
    // A garbled ID changes no sender or announcement state.
    if (!ok) {
        log_line("A station ID arrived garbled (checksum failed)" + source, "note");
        return;
    }
    const std::string place = loc && !loc->empty() ? " (near " + *loc + ")" : "";
    // "start" records the sender and an announcement. "end" first logs an announcement still
    // pending as an unreadable message and then forgets the sender. Any other role is logged as
    // identifying.
    if (role == "start") {
        sender = callsign;
        _announce = Announcement{callsign, place, source};
    } else if (role == "end") {
        if (_announce) {
            // The unreadable frame belongs to the station that announced it, which need
            // not be the one now ending.
            log_line(_announce->callsign + " sent a message that could not be read" + source, "note");
            _announce.reset();
        }
        log_line(callsign + " has finished sending" + place + source, "note");
        sender.reset();
    } else {
        log_line(callsign + " is identifying" + place + " (station ID)" + source, "note");
    }
    // The location is remembered for every ID with a good checksum, whatever its role.
    if (loc && !loc->empty()) _remember_contact(callsign, *loc);
}

// ---------------------------------------------------------------- files

void App::save_next() {
    // The saving flag stops a second save from starting while this one runs. Guard's destructor
    // clears the flag on every return path and schedules the next file while the queue is not
    // empty and the window is still open.
    if (saving || save_queue.empty()) return;
    saving = true;
    struct Guard {
        App& app;
        ~Guard() {
            app.saving = false;
            if (!app.save_queue.empty() && !app.closed_) {
                tk::TimerId id = app.tk.after(100, [a = &app] { a->save_next(); });
                app.save_timers_.insert(id);
            }
        }
    } guard{*this};
    ReceivedFile file = std::move(save_queue.front());
    save_queue.pop_front();
    // Brings the window to the front and rings the bell before the dialogs.
    root.tcl({"wm", "deiconify", root});
    root.tcl({"raise", root});
    root.tcl({"bell"});
    // A damaged file is only saved after the operator says yes.
    if (!file.crc_ok &&
        !dialogs.ask_yes_no({.title = "File received with errors",
                             .text = "'" + file.name + "' (" + std::to_string(file.data.size()) +
                                     " bytes) failed its checksum, so it is damaged.\n\nSave it anyway?",
                             .parent = root.path(),
                             .icon = tk::MessageIcon::warning})) {
        log_line("Not saved: " + file.name, "note");
        return;
    }
    auto path = dialogs.save_file({.title = file.crc_ok ? "Save received file" : "Save received file (DAMAGED)",
                                   .parent = root.path(),
                                   .initial_file = file.name});
    // A cancelled dialog gives an empty or missing path, and the file is logged as not saved.
    if (!path || path->empty()) {
        log_line("Not saved: " + file.name, "note");
        return;
    }
    try {
        // Written beside the target and renamed over it, so a failed save leaves an
        // existing file as it was.
        write_file_atomic(*path, file.data);
    } catch (const std::exception& e) {
        dialogs.show_error({.title = "Cannot save file", .text = e.what(), .parent = root.path()});
        return;
    }
    log_line("Saved " + *path, "note");
}

// Decoding WAV recordings: decode_worker.cpp.

}  // namespace zelvo::desk
