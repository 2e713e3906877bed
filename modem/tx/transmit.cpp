// Framing plan, assembly and the description of a transmission.
#include "tonecodec/transmit.hpp"

#include <algorithm>
#include <cmath>

#include "tonecodec/airtime.hpp"
#include "tonecodec/clips.hpp"
#include "tonecodec/coding.hpp"
#include "tonecodec/constants.hpp"
#include "tonecodec/frames.hpp"
#include "tonecodec/station.hpp"
#include "tonecodec/synth.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace {

// Burst code of a default time-out: bursts as long as a plain frame's (120 s).
constexpr int DEFAULT_TOT_CODE = std::max(0, std::min(BURST_S / BURST_STEP_S - 1, BURST_CODES - 1));

// Converts a duration to a sample count at FS by truncation, so a fraction of a sample is dropped,
// and a zero, negative or too-small product gives 0 rather than wrapping when cast to size_t.
std::size_t whole_samples(double seconds) {
    const long long n = trunc_int(seconds * FS);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The isfinite test is needed because a NaN fails every comparison and would otherwise get past
// the upper bound. Negative lengths are not rejected by this check.
void check_section(double seconds, const char* message) {
    if (!std::isfinite(seconds) || seconds > MAX_SECTION_S) throw InvalidValue(message);
}

}  // namespace

// ---------------------------------------------------------------- descriptions

nlohmann::ordered_json CompressionInfo::to_json() const {
    // Keys are written in a fixed order; lossy and method are always present, as null when unset,
    // while lossy_size, plain_tones and packed_tones appear only when set.
    nlohmann::ordered_json j;
    j["mode"] = mode;
    j["before"] = before;
    j["lossy"] = lossy ? nlohmann::ordered_json(*lossy) : nlohmann::ordered_json();
    if (lossy_size) j["lossy_size"] = *lossy_size;
    j["packed"] = packed;
    j["method"] = method ? nlohmann::ordered_json(*method) : nlohmann::ordered_json();
    j["after"] = after;
    if (plain_tones) j["plain_tones"] = *plain_tones;
    if (packed_tones) j["packed_tones"] = *packed_tones;
    return j;
}

// ordered_json keeps insertion order, so the order of assignments below is the order of keys in
// the output; the first keys are always written, the later ones only when set.
nlohmann::ordered_json TransmissionInfo::to_json() const {
    nlohmann::ordered_json j;
    j["total_s"] = total_s;
    j["longest_keyed_s"] = longest_keyed_s;
    j["ids"] = ids;
    j["id_times"] = id_times;
    j["bursts"] = bursts;
    if (ends_with_id) j["ends_with_id"] = *ends_with_id;
    j["callsign_skipped"] = callsign_skipped;
    j["voice_s"] = voice_s;
    j["website_s"] = website_s;
    j["tones_s"] = tones_s;
    if (profile) j["profile"] = *profile;
    j["morse"] = morse;
    // Written as the literal true whenever the field tests true.
    if (morse_fallback) j["morse_fallback"] = true;
    if (id_data) j["id_data"] = *id_data;
    // A message sent as a compressed file has the file's keys first, then the message's.
    const bool packed_message = name && text;
    // Writes text and dropped at whichever of two points in the key order applies, so the two
    // layouts share one copy of these assignments.
    auto message_keys = [&] {
        if (text) j["text"] = *text;
        if (dropped) j["dropped"] = *dropped;
    };
    if (!packed_message) message_keys();
    if (name) j["name"] = *name;
    if (over_usual) j["over_usual"] = *over_usual;
    if (warn_bytes) j["warn_bytes"] = *warn_bytes;
    if (fec) j["fec"] = *fec;
    // For a packed message, compress is held back and written after the message keys instead.
    if (compress && !packed_message) j["compress"] = compress->to_json();
    if (burst_s) j["burst_s"] = *burst_s;
    if (scrambled) j["scrambled"] = *scrambled;
    if (extended) j["extended"] = *extended;
    if (path) j["path"] = *path;
    if (packed_message) {
        message_keys();
        if (compress) j["compress"] = compress->to_json();
    }
    return j;
}

// ---------------------------------------------------------------- framing plan

FramePlan _frame_plan(const FrameMaker& make, std::string_view callsign, const TransmitOptions& o) {
    const TransmitTiming& t = o.timing;
    const Profile& profile = *t.profile;
    std::optional<ExtParams> ext0;
    // Extension parameters are passed only when FEC is requested; this probe frame then uses burst
    // code 0 and no scrambling.
    if (t.fec != 0) ext0 = ExtParams{.burst_code = 0, .scramble = false, .fec = t.fec};
    // This frame is used to measure the length and the symbol runs, and is itself returned when
    // plain framing is enough.
    MadeFrame first = make(ext0);
    check(first.symbols.size() > PREAMBLE.size(), "_frame_plan: the frame is not whole");

    // The run test skips the preamble and the final symbol; one run longer than RUN_LIMIT forces
    // scrambling in the frame that is built later.
    const auto body = std::span<const int>(first.symbols).subspan(
        PREAMBLE.size(), first.symbols.size() - PREAMBLE.size() - 1);
    const bool needs_scramble = longest_run(body) > std::size_t(RUN_LIMIT);
    const bool default_tot = t.tot_s == DEFAULT_TOT_S;
    // With FEC on, the probe frame already carries the extension; otherwise EXT_LEN symbols are
    // added to estimate the extended frame's length.
    const std::size_t n_ext = first.symbols.size() + (t.fec != 0 ? 0 : EXT_LEN);

    // What the bursts must fit around: measured only where a time-out asks for it.
    std::optional<ClipSeconds> clips;
    std::optional<IdFrames> ids;
    // Measures the clips (and the ID frames, when they are needed) on the first call only, then
    // reuses them. The TOT_OFF branch never calls this, so it skips the measurement.
    auto around = [&] {
        if (!clips) {
            clips = _clip_seconds(callsign, o.audio_dir, t.morse, t.website);
            // ID frames are laid out only when ID data is wanted and no time since the last ID is
            // given.
            if (t.id_data && !t.since_id_s) ids = _id_frames(callsign, profile, t.id_grid);
        }
        return LayoutOptions{.key_s = t.key_s,
                             .pause_s = t.pause_s,
                             .end_tone_s = o.end_tone_s,
                             .since_id_s = t.since_id_s,
                             .id_frames = ids ? &*ids : nullptr};
    };
    auto search = [&](double tot) {
        const LayoutOptions lo = around();
        // The burst code that keeps keying within `tot`, found for the extended frame length.
        return _burst_code_for_tot(n_ext, tot, o.lead_in, profile, clips->voice_s, clips->site_s, lo);
    };

    int code;
    if (default_tot) {
        // The profile's own bursts, unless they would keep the radio keyed past the default
        // time-out and shorter bursts can avoid that; the default time-out never refuses.
        const bool plain = !needs_scramble && t.fec == 0;
        const LayoutOptions lo = around();
        std::optional<int> shorter;
        // A plain frame is tested at its own length; a frame that must be extended anyway is
        // tested at the extended length.
        if (!_default_tot_fits(plain ? first.symbols.size() : n_ext, o.lead_in, profile, clips->voice_s,
                               clips->site_s, lo))
            shorter = _burst_code_fitting(n_ext, DEFAULT_TOT_S, o.lead_in, profile, clips->voice_s,
                                          clips->site_s, lo);
        // The plain frame goes out unchanged: no burst interval (nullopt) and the profile's
        // BURST_S, so the second frame is never built.
        if (!shorter && plain)
            return FramePlan{std::move(first.symbols), std::nullopt,
                             FramingInfo{.burst_s = BURST_S, .scrambled = false, .extended = false},
                             std::move(first.levels)};
        // Extension without a fitting shorter code falls back to DEFAULT_TOT_CODE, which encodes
        // BURST_S in BURST_STEP_S steps, clamped to the valid code range.
        code = shorter.value_or(DEFAULT_TOT_CODE);
    } else if (t.tot_s == TOT_OFF) {
        code = NO_TOT_CODE;
    } else {
        code = search(t.tot_s);
    }
    // The frame is rebuilt with the chosen burst code, and with scrambling when a long run was
    // found.
    MadeFrame second = make(ExtParams{.burst_code = code, .scramble = needs_scramble, .fec = t.fec});
    // burst_s inverts the code: code c means (c + 1) steps, e.g. code 3 is 4 * BURST_STEP_S, while
    // NO_TOT_CODE reports OFF_BURST_S.
    return FramePlan{std::move(second.symbols), burst_every_for(code, profile),
                     FramingInfo{.burst_s = code == NO_TOT_CODE ? OFF_BURST_S : BURST_STEP_S * (code + 1),
                                 .scrambled = needs_scramble,
                                 .extended = true},
                     std::move(second.levels)};
}

// ---------------------------------------------------------------- assembly

Transmission assemble(std::string_view callsign, std::span<const int> symbols,
                      const TransmitOptions& o, std::optional<int> every, std::span<const int> levels) {
    const TransmitTiming& t = o.timing;
    const Profile& profile = *t.profile;
    // Written as a negated range test so that a NaN pause is rejected too.
    if (!(t.pause_s >= 0 && t.pause_s <= MAX_PAUSE_S))
        throw InvalidValue("The pause between bursts must be 0 to " +
                           std::to_string(round_int(MAX_PAUSE_S)) + " seconds.");
    // The negated comparison rejects a NaN lead-in as well as a negative one.
    if (!(o.lead_in >= 0) || o.lead_in > MAX_SECTION_S)
        throw InvalidValue("The lead-in must be 0 to 3600 seconds.");
    check_section(t.key_s, "The keying tone must be 0 to 3600 seconds long.");
    check_section(o.end_tone_s, "The end tone must be 0 to 3600 seconds long.");
    if (!std::isfinite(o.level)) throw InvalidValue("The output level must be a number.");

    CallsignAudio voice = callsign_audio(callsign, o.level, o.audio_dir, t.morse);
    // With the website clip off, the site piece is empty and adds 0 seconds to the layout.
    const Audio site = t.website ? website_clip(o.level, o.audio_dir) : Audio{};
    std::optional<IdFrames> ids;
    if (t.id_data && !t.since_id_s) ids = _id_frames(callsign, profile, t.id_grid);
    // When ID frames are sent, callsign_skipped reports what id_text dropped from the callsign
    // instead of what the voice skipped.
    if (ids) voice.skipped = id_text(callsign).dropped;

    // Both durations are taken from the clips' sample counts, so layout and summary see the
    // lengths the audio really has.
    const double voice_s = double(voice.audio.size()) / FS, site_s = double(site.size()) / FS;
    const auto pieces = _layout(symbols, o.lead_in, profile, voice_s, site_s,
                                LayoutOptions{.key_s = t.key_s,
                                              .pause_s = t.pause_s,
                                              .end_tone_s = o.end_tone_s,
                                              .every = every,
                                              .since_id_s = t.since_id_s,
                                              .levels = levels,
                                              .id_frames = ids ? &*ids : nullptr});

    // Size the whole transmission first, so that the audio is made in one buffer.
    std::size_t total = 0;
    // The sizing pass mirrors the appending pass; pieces given in seconds are counted with
    // whole_samples, and tones with profile.sym() samples per symbol.
    for (const auto& p : pieces) {
        switch (p.kind) {
            case PieceKind::voice: total += voice.audio.size(); break;
            case PieceKind::site: total += site.size(); break;
            case PieceKind::tones:
            case PieceKind::idtones: total += p.symbols.size() * std::size_t(profile.sym()); break;
            default: total += whole_samples(p.seconds);
        }
    }
    Audio audio;
    audio.reserve(total);
    double tones_s = 0.0;
    // Pieces are appended in layout order, so the audio's timeline is exactly the order that
    // _layout returned.
    for (const auto& p : pieces) {
        switch (p.kind) {
            case PieceKind::gap:
            // Gaps and pauses are silence of whole_samples(p.seconds) zeros.
            case PieceKind::pause: audio.resize(audio.size() + whole_samples(p.seconds), 0.0f); break;
            case PieceKind::key: {
                const Audio k = key_tone(p.seconds, o.level);
                audio.insert(audio.end(), k.begin(), k.end());
                break;
            }
            case PieceKind::endtone: {
                const Audio e = end_tone(p.seconds, o.level);
                audio.insert(audio.end(), e.begin(), e.end());
                break;
            }
            case PieceKind::voice: audio.insert(audio.end(), voice.audio.begin(), voice.audio.end()); break;
            case PieceKind::site: audio.insert(audio.end(), site.begin(), site.end()); break;
            case PieceKind::tones:
            case PieceKind::idtones: {
                const std::size_t before = audio.size();
                _modulate_append(audio, p.symbols, o.level, profile,
                                 p.levels ? std::span<const int>(*p.levels) : std::span<const int>());
                // tones_s comes from the samples that were actually appended, not from a symbol
                // count.
                tones_s += double(audio.size() - before) / FS;
                break;
            }
        }
    }

    // The airtime figures come from the piece list, while total_s below comes from the buffer that
    // was built.
    const AirTimeSummary s = _summary(pieces, profile, voice_s, site_s);
    TransmissionInfo info;
    info.longest_keyed_s = s.longest_keyed_s;
    info.ids = s.ids;
    info.id_times = s.id_times;
    info.bursts = s.bursts;
    info.ends_with_id = s.ends_with_id;
    info.callsign_skipped = std::move(voice.skipped);
    info.voice_s = voice_s;
    info.website_s = site_s;
    info.tones_s = tones_s;
    info.profile = profile.name();
    info.morse = voice.morse;
    info.morse_fallback = voice.morse_fallback;
    info.id_data = ids.has_value();
    info.total_s = double(audio.size()) / FS;
    return Transmission{std::move(audio), std::move(info)};
}

}  // namespace zelvo::tonecodec
