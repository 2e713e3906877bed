// The transmit side of the engine: the audio pump and level meter, building the replies,
// playing them on owned threads, and the end of a transmission.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "answerbox.hpp"

namespace zelvo::answerbox {

namespace {

// The whole document as UTF-8 text; throws the file system's error, or InvalidValue for a
// file that is too large or not UTF-8.
std::string read_document(const fs::path& path) {
    // The file is read in 64 KiB blocks and given up as soon as the running total passes
    // MAX_DOCUMENT_BYTES, so an oversized file is never read whole.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::system_error(errno, std::generic_category(), path.string());
    std::string data;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        data.append(buf, n);
        if (data.size() > MAX_DOCUMENT_BYTES) {
            std::fclose(f);
            throw InvalidValue(path.filename().string() + " is too large to send.");
        }
    }
    // A zero from fread means either end of file or an error, so ferror decides; errno is kept
    // before fclose can overwrite it.
    const bool failed = std::ferror(f);
    const int err = errno;
    std::fclose(f);
    if (failed) throw std::system_error(err, std::generic_category(), path.string());
    if (!utf8_valid(data)) throw InvalidValue(path.filename().string() + " is not UTF-8 text.");
    return data;
}

std::string preview(const std::string& text) {
    // Lengths are counted in UTF-8 characters, not bytes: a 41-character text becomes its first 37
    // plus "...", 40 in all, while a 40-character text is kept whole.
    if (utf8_length(text) <= 40) return text;
    return utf8_substr(text, 0, 37) + "...";
}

}  // namespace

// ---------------------------------------------------------------- pump

void Server::pump_audio() {
    // Every block waiting in in_q is joined into one buffer; if none arrived, the meter is left as
    // it was.
    std::vector<float> x;
    bool any = false;
    while (auto block = in_q.try_get()) {
        x.insert(x.end(), block->begin(), block->end());
        any = true;
    }
    if (!any) return;
    double sum = 0.0;
    float peak = 0.0f;
    for (float v : x) {
        sum += double(v) * double(v);
        peak = std::max(peak, std::fabs(v));
    }
    const double rms = x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
    // The 1e-9 keeps log10 finite on silence. The meter rises at once but falls at most 3 dB per
    // pump: from -10 with a new level of -40 it shows -13.
    const double level = 20.0 * std::log10(rms + 1e-9);
    meter_db = std::max(level, meter_db - 3.0);
    // -60 dBFS maps to 0 and 0 dBFS to 100, clamped at both ends; -30 dBFS gives 50.
    display.meter = std::min(std::max((meter_db + 60.0) / 60.0, 0.0), 1.0) * 100.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%5.0f", meter_db);
    display.meter_text = std::string(buf) + " dBFS" + (peak > 0.98f ? " CLIPPING" : "");
    // During a transmission and its guard window the audio is still metered but never decoded, so
    // the server does not hear its own reply.
    if (transmitting || now() < deaf_until) return;
    handle_events(decoder->feed(x));
}

// ---------------------------------------------------------------- building

tonecodec::TransmitOptions Server::reply_options(bool website) {
    tonecodec::TransmitOptions o;
    // The slider spans 0.05 to 1.0; a hand-edited file cannot drive the radio past it.
    o.level = _number_of("level", tonecodec::DEFAULT_LEVEL, MIN_LEVEL, MAX_LEVEL);
    o.lead_in = _number_of("lead_in", 0.5, 0.0, 5.0);
    if (opts_.audio_dir) o.audio_dir = *opts_.audio_dir;
    o.timing.profile = &profile();
    // The key time only counts when vox is on; without vox it is zero.
    o.timing.key_s = flag("vox") ? _number_of("key_s", tonecodec::DEFAULT_KEY_S, 0.0, 15.0) : 0.0;
    o.timing.pause_s = _number_of("pause_s", tonecodec::DEFAULT_PAUSE_S, 0.0, tonecodec::MAX_PAUSE_S);
    o.timing.tot_s = tonecodec::clean_tot(_number_of("tot_s", tonecodec::DEFAULT_TOT_S, 0, tonecodec::MAX_TOT_S));
    o.timing.morse = flag("morse");
    o.timing.id_data = flag("id_new");
    o.timing.id_grid = _locator();
    o.timing.fec = fec_level();
    // _website_next consumes a slot of tx_count on each call, so the && calls it only for replies
    // that asked about the website.
    o.timing.website = website && _website_next();
    return o;
}

tonecodec::Transmission Server::build_within_air_limit(const std::string& what, std::string_view text,
                                                       const tonecodec::TransmitOptions& o) const {
    const auto too_long = [&](double seconds) {
        return InvalidValue(what + " is too long to send: it would take " + desk::fmt_duration(seconds) +
                            " on air, and a reply may take at most " + desk::fmt_duration(desk::LONG_TX_SECONDS) + ".");
    };
    // The frame's tones give the air time without the audio (the builder sends a text
    // frame, extended when error correction is on).
    const std::string cleaned = tonecodec::clean_text(text).text;
    // The extended frame is only estimated when error correction is on; level 0 estimates a plain
    // text frame.
    std::optional<tonecodec::ExtParams> ext;
    if (o.timing.fec > 0) ext = tonecodec::ExtParams{.burst_code = 0, .scramble = false, .fec = o.timing.fec};
    const std::size_t tones = tonecodec::frame_symbols(cleaned, o.path, ext).size();
    // A reply that is already too long by this estimate is refused before any audio is built. The
    // built transmission is checked again against its own total time.
    const double estimate_s = tonecodec::estimate_seconds(setting("callsign"), tones, o);
    if (estimate_s > desk::LONG_TX_SECONDS) throw too_long(estimate_s);
    tonecodec::Transmission t = tonecodec::build_transmission(setting("callsign"), text, o);
    if (t.info.total_s > desk::LONG_TX_SECONDS) throw too_long(t.info.total_s);
    return t;
}

std::pair<tonecodec::Audio, tonecodec::TransmissionInfo> Server::build_reply() {
    // The text is cleaned here, and cleaned again inside build_within_air_limit for the estimate.
    const std::string text = tonecodec::clean_text(setting("reply")).text;
    tonecodec::TransmitOptions o = reply_options();
    auto t = build_within_air_limit("The reply", text, o);
    return {std::move(t.audio), std::move(t.info)};
}

std::pair<tonecodec::Audio, tonecodec::TransmissionInfo> Server::build_document_reply() {
    const std::string doc = read_document(document_file_);
    tonecodec::TransmitOptions o = reply_options();
    auto t = build_within_air_limit(document_file_.filename().string(), doc, o);
    return {std::move(t.audio), std::move(t.info)};
}

// ---------------------------------------------------------------- transmitting

void Server::transmit_reply(const ReplyEntry& entry) {
    const bool document = entry.kind == "document";
    std::pair<tonecodec::Audio, tonecodec::TransmissionInfo> built;
    try {
        // A failed build is logged and nothing is keyed: _begin_tx has not run, so transmitting
        // stays false and a later poll may dispatch the next entry.
        built = document ? build_document_reply() : build_reply();
    } catch (const std::exception& e) {
        log_line(std::string("Cannot build the reply: ") + e.what(), "bad");
        return;
    }
    auto& [audio, info] = built;
    // The decoder goes deaf before playback starts, so the reply's own tones are never decoded as
    // requests.
    _begin_tx();
    const std::string doc = document_file_.filename().string();
    const std::string shown = preview(info.text.value_or(""));
    const std::string what = document ? doc + ": '" + shown + "'" : "'" + shown + "'";
    log_line("Transmitting " + what + " (" + desk::fmt_duration(info.total_s) + ")", "tx");
    // The dropped characters are joined with no separator after a count of them.
    if (info.dropped && !info.dropped->empty()) {
        std::string chars;
        for (const std::string& c : *info.dropped) chars += c;
        log_line(std::to_string(info.dropped->size()) + " character(s) in " + doc +
                     " could not be sent and were dropped: " + chars,
                 "bad");
    }
    _play_reply(std::move(audio));
}

// Each transmission gets a new tx_id, so poll can ignore tx_done and tx_error from older
// playbacks. deaf_until stays infinite until _tx_finished sets the guard window.
std::int64_t Server::_begin_tx() {
    ++tx_id;
    transmitting = true;
    deaf_until = std::numeric_limits<double>::infinity();
    decoder->reset();
    return tx_id;
}

void Server::_play_reply(tonecodec::Audio audio) {
    try {
        play_audio(std::move(audio), desk::device_index(setting("out_dev")), tx_id);
    } catch (const std::exception& e) {
        // A failure to start playback goes through ui_q with the same tag a worker failure uses,
        // so poll ends the transmission the same way in both cases.
        ui_q.put(ServerQueueMessage{.tag = "tx_error", .tx_id = tx_id, .text = e.what()});
    }
}

void Server::play_audio(tonecodec::Audio audio, std::optional<int> dev, std::int64_t tid) {
    desk::AudioSystem* sound = audio_;
    auto* q = &ui_q;
    // The worker captures the audio system and the queue as pointers, not this. It reports only
    // through ui_q, tagged with the id it was given.
    workers_.run([sound, q, dev, tid, audio = std::move(audio)] {
        try {
            sound->play(audio, dev);
            q->put(ServerQueueMessage{.tag = "tx_done", .tx_id = tid});
        } catch (const std::exception& e) {
            q->put(ServerQueueMessage{.tag = "tx_error", .tx_id = tid, .text = e.what()});
        } catch (...) {
            q->put(ServerQueueMessage{.tag = "tx_error", .tx_id = tid, .text = "playback failed"});
        }
    });
}

// After playback the decoder stays deaf for GUARD_S more seconds. Clearing in_q drops audio
// captured while transmitting, so it is never decoded.
void Server::_tx_finished() {
    transmitting = false;
    deaf_until = now() + GUARD_S;
    decoder->reset();
    in_q.clear();
}

}  // namespace zelvo::answerbox
