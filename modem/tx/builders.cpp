// The public builders: messages, files, the identification-only transmission, the
// compression plans and the air-time estimate.
#include <cmath>

#include "tonecodec/airtime.hpp"
#include "tonecodec/clips.hpp"
#include "tonecodec/constants.hpp"
#include "tonecodec/frames.hpp"
#include "tonecodec/station.hpp"
#include "tonecodec/synth.hpp"
#include "tonecodec/text.hpp"
#include "tonecodec/transmit.hpp"
#include "squeeze.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace {

// A byte view of the same characters; it owns nothing and is valid only while s is.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// No value gives an empty span, which assemble takes as no level values.
std::span<const int> span_of(const std::optional<std::vector<int>>& v) {
    return v ? std::span<const int>(*v) : std::span<const int>();
}

// The builders' keys common to messages and files.
void describe(TransmissionInfo& info, const FramePlan& plan, const TransmitOptions& o,
              std::optional<CompressionInfo> compress) {
    // The path is reported as clean_path makes it, not as typed.
    info.fec = o.timing.fec;
    info.compress = std::move(compress);
    info.burst_s = plan.framing.burst_s;
    info.scrambled = plan.framing.scrambled;
    info.extended = plan.framing.extended;
    if (o.path) info.path = clean_path(*o.path).text;
}

}  // namespace

TextPlan compress_text_plan(std::string_view text, int compress, const std::optional<std::string>& path,
                            int fec) {
    TextPlan plan;
    plan.text = clean_text(text).text;
    plan.info.mode = compress;
    plan.info.before = utf8_length(plan.text);
    if (compress >= squeeze::LOSSY_LIGHT) {
        // Lossy levels start at LOSSY_LIGHT and are passed as compress - 1. The reduced text is
        // cleaned again so it holds only sendable characters.
        const std::string reduced = clean_text(squeeze::lossy_text(plan.text, compress - 1)).text;
        plan.info.lossy = std::to_string(plan.info.before) + " -> " +
                          std::to_string(utf8_length(reduced)) + " characters";
        plan.text = reduced;
    }
    plan.info.after = utf8_length(plan.text);
    // Below LOSSLESS, or for text of nothing but spaces, no container is weighed, and plain_tones
    // and packed_tones stay without value.
    if (compress < squeeze::LOSSLESS || strip(plan.text).empty()) return plan;

    std::string container = squeeze::pack(plan.text, squeeze::KIND_TEXT);
    std::optional<ExtParams> ext;
    // Both lengths are counted with the same error correction: an extended header with this level,
    // or no header for level 0.
    if (fec != 0) ext = ExtParams{.burst_code = 0, .scramble = false, .fec = fec};
    const std::size_t plain = frame_symbols(plan.text, path, ext).size();
    const std::size_t packed = file_frame_length(squeeze::TEXT_NAME, container.size(),
                                                 FileFrameShape{.pathed = path.has_value(), .fec = fec});
    plan.info.plain_tones = plain;
    plan.info.packed_tones = packed;
    // The container is used only when strictly shorter in tones, so 120 tones as text against 120
    // packed keeps the text.
    if (packed < plain) {
        plan.info.packed = true;
        // The method is read from the container's second byte.
        plan.info.method = static_cast<std::uint8_t>(container[1]);
        plan.info.after = container.size();
        plan.container = std::move(container);
    }
    return plan;
}

squeeze::PreparedFile compress_file_plan(std::string_view name, std::string_view data, int compress) {
    return squeeze::prepare_file(name, data, compress);
}

Transmission build_transmission(std::string_view callsign, std::string_view text,
                                const TransmitOptions& o) {
    Cleaned cleaned = clean_text(text);
    // The result is unused. The call comes first so that an error-correction level it refuses
    // fails before any compression work.
    _ext_fec(ExtParams{.burst_code = 0, .scramble = false, .fec = o.timing.fec});
    std::optional<CompressionInfo> compress;
    std::string send = std::move(cleaned.text);
    if (o.timing.compress != 0) {
        TextPlan plan = compress_text_plan(send, o.timing.compress, o.path, o.timing.fec);
        send = std::move(plan.text);
        compress = std::move(plan.info);
        // A chosen container goes out as a file named squeeze::TEXT_NAME with compression off, so
        // it is not packed a second time. The description then reports the message text, the
        // dropped characters and the compression as for a text frame.
        if (plan.container) {
            TransmitOptions as_file = o;
            as_file.timing.compress = 0;
            Transmission tx = build_file_transmission(callsign, squeeze::TEXT_NAME, *plan.container, as_file);
            tx.info.text = std::move(send);
            tx.info.dropped = std::move(cleaned.dropped);
            tx.info.compress = std::move(compress);
            return tx;
        }
    }
    // A text frame has no level values; _frame_plan calls this with or without an extended header.
    const FrameMaker make = [&](const std::optional<ExtParams>& ext) {
        return MadeFrame{frame_symbols(send, o.path, ext), std::nullopt};
    };
    const FramePlan plan = _frame_plan(make, callsign, o);
    Transmission tx = assemble(callsign, plan.symbols, o, plan.every, span_of(plan.levels));
    tx.info.text = std::move(send);
    tx.info.dropped = std::move(cleaned.dropped);
    describe(tx.info, plan, o, std::move(compress));
    return tx;
}

Transmission build_file_transmission(std::string_view callsign, std::string_view name,
                                     std::string_view data, const TransmitOptions& o) {
    _ext_fec(ExtParams{.burst_code = 0, .scramble = false, .fec = o.timing.fec});
    const Profile& profile = *o.timing.profile;
    std::optional<CompressionInfo> compress;
    // These own the compressed name and bytes that send_name and content view, so they must
    // outlive the frame maker below.
    std::string prepared_name, prepared_content;
    std::string_view send_name = name, content = data;
    if (o.timing.compress != 0) {
        squeeze::PreparedFile p = compress_file_plan(name, data, o.timing.compress);
        prepared_name = std::move(p.name);
        prepared_content = std::move(p.content);
        send_name = prepared_name;
        content = prepared_content;
        compress = CompressionInfo(p.info);
    }
    const FrameMaker make = [&](const std::optional<ExtParams>& ext) {
        // Level values are asked for and kept only when the profile has more than one level.
        FileFrame f = file_frame_symbols(send_name, as_bytes(content),
                                         FileFrameOptions{.path = o.path,
                                                          .ext = ext,
                                                          .with_levels = profile.levels() > 1,
                                                          .nbits = profile.bits()});
        MadeFrame m{std::move(f.symbols), std::nullopt};
        if (profile.levels() > 1) m.levels = std::move(f.levels);
        return m;
    };
    const FramePlan plan = _frame_plan(make, callsign, o);
    Transmission tx = assemble(callsign, plan.symbols, o, plan.every, span_of(plan.levels));
    tx.info.name = safe_filename(send_name);
    // Compares the bytes actually sent, after compression, with the profile's warn_bytes.
    tx.info.over_usual = content.size() > std::size_t(profile.warn_bytes());
    tx.info.warn_bytes = profile.warn_bytes();
    describe(tx.info, plan, o, std::move(compress));
    return tx;
}

// Builds the audio directly, without _layout: lead-in silence, keying tone, the callsign, then the
// tail.
Transmission build_id_transmission(std::string_view callsign, const TransmitOptions& o) {
    const TransmitTiming& t = o.timing;
    const Profile& profile = *t.profile;
    // The negated test also rejects NaN. A negative keying tone passes the next check and only
    // means no tone, since a tone is made only for key_s above 0.
    if (!(o.lead_in >= 0) || o.lead_in > MAX_SECTION_S)
        throw InvalidValue("The lead-in must be 0 to 3600 seconds.");
    if (!std::isfinite(t.key_s) || t.key_s > MAX_SECTION_S)
        throw InvalidValue("The keying tone must be 0 to 3600 seconds long.");
    if (!std::isfinite(o.level)) throw InvalidValue("The output level must be a number.");

    TransmissionInfo info;
    Audio middle;
    // The identification frame's PREAMBLE is replaced by the profile's preamble, and levels past
    // it are padded with -1. Its duration counts both as the callsign and as tones.
    if (t.id_data) {
        IdText idt = id_text(callsign);
        if (idt.text.empty()) throw InvalidValue("Enter your callsign first.");
        const Preamble pre = _preamble(profile);
        const std::vector<int> frame = id_frame_symbols(callsign, "alone", t.id_grid);
        std::vector<int> syms = pre.symbols;
        syms.insert(syms.end(), frame.begin() + PREAMBLE.size(), frame.end());
        std::vector<int> lv;
        if (pre.levels) {
            lv = *pre.levels;
            lv.resize(syms.size(), -1);
        }
        middle = modulate(syms, o.level, profile, lv);
        info.callsign_skipped = std::move(idt.dropped);
        info.voice_s = double(middle.size()) / FS;
        info.tones_s = info.voice_s;
        info.morse = false;
        info.id_data = true;
    } else {
        CallsignAudio voice = callsign_audio(callsign, o.level, o.audio_dir, t.morse);
        // An empty rendering means nothing of the callsign could be sent.
        if (voice.audio.empty()) throw InvalidValue("Enter your callsign first.");
        middle = std::move(voice.audio);
        info.callsign_skipped = std::move(voice.skipped);
        info.voice_s = double(middle.size()) / FS;
        info.tones_s = 0.0;
        info.morse = voice.morse;
        info.morse_fallback = voice.morse_fallback;
    }

    // Lead-in and tail are whole samples, truncated.
    const std::size_t lead = static_cast<std::size_t>(std::max<long long>(0, trunc_int(o.lead_in * FS)));
    const std::size_t tail = static_cast<std::size_t>(trunc_int(TAIL_S * FS));
    const Audio key = t.key_s > 0 ? key_tone(t.key_s, o.level) : Audio{};
    Audio audio(lead, 0.0f);
    audio.reserve(lead + key.size() + middle.size() + tail);
    audio.insert(audio.end(), key.begin(), key.end());
    audio.insert(audio.end(), middle.begin(), middle.end());
    audio.resize(audio.size() + tail, 0.0f);

    info.total_s = double(audio.size()) / FS;
    // With no pause, the whole transmission is one keyed stretch.
    info.longest_keyed_s = info.total_s;
    info.ids = 1;
    // The one callsign ends where the tail begins.
    info.id_times = {double(audio.size() - tail) / FS};
    info.bursts = 0;
    info.website_s = 0.0;
    return Transmission{std::move(audio), std::move(info)};
}

// ---------------------------------------------------------------- estimate

nlohmann::ordered_json AirTimeEstimate::to_json() const {
    nlohmann::ordered_json j = AirTimeSummary::to_json();
    j["burst_s"] = burst_s;
    return j;
}

// Times a frame of n_symbols tones without making audio. A set time-out other than the default
// searches the burst codes, and off uses NO_TOT_CODE. With the default time-out the plain frame is
// kept when it fits, and a code is searched for only when it does not.
AirTimeEstimate estimate(std::string_view callsign, std::size_t n_symbols, const TransmitOptions& o) {
    const TransmitTiming& t = o.timing;
    // Silences and tones count in whole samples: a duration must be a number that has them.
    auto countable = [](double seconds, const char* message) {
        // The negated test rejects NaN and infinity; a negative value within range passes.
        if (!(std::fabs(seconds) <= MAX_SECTION_S)) throw InvalidValue(message);
    };
    countable(o.lead_in, "The lead-in must be 0 to 3600 seconds.");
    countable(t.key_s, "The keying tone must be 0 to 3600 seconds long.");
    countable(o.end_tone_s, "The end tone must be 0 to 3600 seconds long.");
    countable(t.pause_s, "The pause between bursts must be 0 to 30 seconds.");
    const Profile& profile = *t.profile;
    const ClipSeconds clips = _clip_seconds(callsign, o.audio_dir, t.morse, t.website);
    std::optional<IdFrames> ids;
    // Identification frames are timed only when the callsign goes at start and end.
    if (t.id_data && !t.since_id_s) ids = _id_frames(callsign, profile, t.id_grid);
    LayoutOptions layout{.key_s = t.key_s,
                         .pause_s = t.pause_s,
                         .end_tone_s = o.end_tone_s,
                         .since_id_s = t.since_id_s,
                         .id_frames = ids ? &*ids : nullptr};
    int burst_s = BURST_S;
    // Without error correction, n_symbols is a plain frame and EXT_LEN symbols are added for the
    // extended header. With it, n_symbols already counts the extended frame.
    const std::size_t n_ext = n_symbols + (t.fec == 0 ? EXT_LEN : 0);
    std::optional<int> code;
    if (t.tot_s != DEFAULT_TOT_S)
        code = t.tot_s == TOT_OFF ? NO_TOT_CODE
                                  : _burst_code_for_tot(n_ext, t.tot_s, o.lead_in, profile, clips.voice_s,
                                                        clips.site_s, layout);
    else if (!_default_tot_fits(n_symbols, o.lead_in, profile, clips.voice_s, clips.site_s, layout))
        code = _burst_code_fitting(n_ext, DEFAULT_TOT_S, o.lead_in, profile, clips.voice_s, clips.site_s, layout);
    // With a code, the frame is timed extended with that code's burst length. Under the default
    // time-out it stays plain with the profile's bursts even when no code fits, and no error is
    // thrown.
    if (code) {
        n_symbols = n_ext;
        layout.every = burst_every_for(*code, profile);
        // These are the same seconds burst_every_for turns into tones.
        burst_s = *code == NO_TOT_CODE ? OFF_BURST_S : BURST_STEP_S * (*code + 1);
    }
    // Built as counting_frame builds it: only the length matters.
    std::vector<int> frame(PREAMBLE.begin(), PREAMBLE.end());
    if (n_symbols > PREAMBLE.size() + 1) frame.resize(n_symbols - 1, 0);
    frame.push_back(END);
    const auto pieces = _layout(frame, o.lead_in, profile, clips.voice_s, clips.site_s, layout);
    AirTimeEstimate e;
    // The summary fills the base part, and burst_s is set afterwards.
    static_cast<AirTimeSummary&>(e) = _summary(pieces, profile, clips.voice_s, clips.site_s);
    e.burst_s = burst_s;
    return e;
}

double estimate_seconds(std::string_view callsign, std::size_t n_symbols, const TransmitOptions& o) {
    return estimate(callsign, n_symbols, o).total_s;
}

}  // namespace zelvo::tonecodec
