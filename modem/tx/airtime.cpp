/*
 * Works out, without audio, how long each part of a transmission lasts and how long the radio
 * stays keyed at a stretch. _layout turns a frame into an ordered list of pieces (silences, keying
 * tones, callsigns, bursts, website clip, end tone). _seconds gives each piece its duration, and
 * _summary adds them up into the total, the callsign times and the longest keyed stretch. The
 * time-out helpers read an operator's time-out value. They then search for the longest bursts
 * whose layout keeps every keyed stretch under that time-out, laying out a counting frame of the
 * right length, since durations depend only on symbol counts.
 */
#include "tonecodec/airtime.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tonecodec/clips.hpp"
#include "tonecodec/constants.hpp"
#include "tonecodec/station.hpp"
#include "tonecodec/synth.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

std::string_view piece_name(PieceKind kind) {
    switch (kind) {
        case PieceKind::gap: return "gap";
        case PieceKind::pause: return "pause";
        case PieceKind::key: return "key";
        case PieceKind::voice: return "voice";
        case PieceKind::site: return "site";
        case PieceKind::tones: return "tones";
        case PieceKind::idtones: return "idtones";
        case PieceKind::endtone: return "endtone";
    }
    // Reached only for a value outside the listed kinds.
    return "?";
}

// Timed pieces count in whole samples, as the synthesized audio does: were FS 8000, a 0.12345 s
// gap would truncate to 987 samples, 0.123375 s. Voice and site pieces have no length of their own
// and take the measured clip durations passed in. Tone pieces last one symbol time per symbol.
double _seconds(const LayoutPiece& piece, const Profile& profile, double voice_s, double site_s) {
    switch (piece.kind) {
        case PieceKind::gap:
        case PieceKind::pause:
        case PieceKind::key:
        case PieceKind::endtone:
            return static_cast<double>(trunc_int(piece.seconds * FS)) / FS;
        case PieceKind::voice: return voice_s;
        case PieceKind::site: return site_s;
        case PieceKind::tones:
        case PieceKind::idtones: break;
    }
    return static_cast<double>(piece.symbols.size()) * profile.sym_s();
}

// Every key is written, in this order, which ordered_json keeps.
nlohmann::ordered_json AirTimeSummary::to_json() const {
    nlohmann::ordered_json j;
    j["total_s"] = total_s;
    j["longest_keyed_s"] = longest_keyed_s;
    j["ids"] = ids;
    j["id_times"] = id_times;
    j["bursts"] = bursts;
    j["ends_with_id"] = ends_with_id;
    return j;
}

// A pause ends the current keyed stretch. Every other piece, silent gaps, lead-in and tail
// included, counts as keyed, so the longest stretch is the longest run before, between or after
// pauses.
AirTimeSummary _summary(std::span<const LayoutPiece> pieces, const Profile& profile,
                        double voice_s, double site_s) {
    AirTimeSummary s;
    double current = 0.0, longest = 0.0;
    long last_tones_or_site = -1;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const LayoutPiece& p = pieces[i];
        const double d = _seconds(p, profile, voice_s, site_s);
        s.total_s += d;
        if (p.kind == PieceKind::pause) {
            longest = std::max(longest, current);
            current = 0.0;
        } else {
            current += d;
        }
        // total_s already includes d, so a callsign's time is when its piece ends.
        if (p.kind == PieceKind::voice || p.kind == PieceKind::idtones) s.id_times.push_back(s.total_s);
        if (p.kind == PieceKind::tones) ++s.bursts;
        // Remembers the last burst or website clip; a callsign after it is the closing
        // identification.
        if (p.kind == PieceKind::tones || p.kind == PieceKind::site) last_tones_or_site = long(i);
    }
    // The stretch after the final pause has not been compared yet.
    s.longest_keyed_s = std::max(longest, current);
    s.ids = static_cast<int>(s.id_times.size());
    // With no burst or clip at all, last_tones_or_site is -1 and the scan starts at the first
    // piece. ends_with_id is only ever set to true here; otherwise it keeps its default.
    for (std::size_t i = std::size_t(last_tones_or_site + 1); i < pieces.size(); ++i)
        if (pieces[i].kind == PieceKind::voice || pieces[i].kind == PieceKind::idtones)
            s.ends_with_id = true;
    return s;
}

namespace {

// No symbols and no levels; voice and site pieces are made with 0 seconds too, since their length
// comes from the clips.
LayoutPiece timed(PieceKind kind, double seconds) { return LayoutPiece{kind, seconds, {}, std::nullopt}; }

}  // namespace

// Lays out a frame in the order it is sent: lead-in, keying tone, opening callsign, then bursts of
// at most `every` body symbols. Each burst is led by the profile's preamble, and each later one by
// a pause and a new keying tone, with callsigns inserted where the gap rule needs them. Then come
// the website clip, closing callsign, end tone and tail. Throws when the frame is not PREAMBLE ...
// END or the level values do not match it.
std::vector<LayoutPiece> _layout(std::span<const int> symbols, double lead_in,
                                 const Profile& profile, double voice_s, double site_s,
                                 const LayoutOptions& o) {
    const std::size_t npre = PREAMBLE.size();
    check(symbols.size() >= npre + 1 && std::equal(PREAMBLE.begin(), PREAMBLE.end(), symbols.begin()) &&
              symbols.back() == END,
          "_layout: the frame must begin with PREAMBLE and end with END");
    // Only the symbols between PREAMBLE and END are split into bursts; each burst gets the
    // profile's preamble instead, and only the last one gets END.
    const auto body = symbols.subspan(npre, symbols.size() - npre - 1);
    // A missing or non-positive every falls back to the profile's burst length.
    const std::size_t every =
        o.every && *o.every > 0 ? static_cast<std::size_t>(*o.every) : std::size_t(profile.burst_every());

    const Preamble pre = _preamble(profile);
    std::span<const int> body_lv;
    std::vector<int> flat_lv;
    // Levels are built only when the profile's preamble has them. With none given, every body
    // symbol gets -1; with some given, there must be one per frame symbol and the PREAMBLE part is
    // skipped.
    if (pre.levels) {
        if (o.levels.empty()) {
            flat_lv.assign(body.size(), -1);
            body_lv = flat_lv;
        } else {
            check(o.levels.size() == symbols.size(), "_layout: one level value per symbol is needed");
            body_lv = o.levels.subspan(npre, body.size());
        }
    }

    // Without since_id_s the callsign goes at start and end; identification frames are used only
    // in that mode.
    const bool start_end = !o.since_id_s;
    const IdFrames* ids = start_end ? o.id_frames : nullptr;
    std::vector<LayoutPiece> pieces;
    auto add_key = [&] {
        if (o.key_s > 0) pieces.push_back(timed(PieceKind::key, o.key_s));
    };
    auto add_voice = [&] {
        if (voice_s > 0) {
            pieces.push_back(timed(PieceKind::voice, 0.0));
            pieces.push_back(timed(PieceKind::gap, VOICE_TO_TONES_S));
        }
    };
    // The frame's PREAMBLE is replaced by the profile's preamble, and levels beyond the preamble's
    // are padded with -1.
    auto id_piece = [&](const std::vector<int>& frame) {
        LayoutPiece p{PieceKind::idtones, 0.0, pre.symbols, std::nullopt};
        p.symbols.insert(p.symbols.end(), frame.begin() + npre, frame.end());
        if (pre.levels) {
            p.levels = *pre.levels;
            p.levels->resize(p.symbols.size(), -1);
        }
        return p;
    };

    // This is the keyed time after the last burst's tones that still counts toward the gap before
    // the next callsign. It covers the gap and website clip, plus the gap before a closing
    // callsign when one ends the layout. Example: start and end with a clip gives 2 *
    // TONES_TO_VOICE_S + site_s.
    double closing = start_end ? (site_s != 0 ? TONES_TO_VOICE_S * 2 + site_s : TONES_TO_VOICE_S)
                               : (site_s != 0 ? TONES_TO_VOICE_S + site_s : 0.0);
    if (o.end_tone_s > 0) closing += END_TONE_GAP_S + o.end_tone_s;

    pieces.push_back(timed(PieceKind::gap, lead_in));
    add_key();
    if (start_end) {
        if (ids) {
            pieces.push_back(id_piece(ids->start));
            pieces.push_back(timed(PieceKind::gap, VOICE_TO_TONES_S));
        } else {
            add_voice();
        }
    }
    // running is the time since the last callsign ended. After an opening callsign it starts at
    // the gap that follows it; otherwise it is the time since the operator's last callsign plus
    // this lead-in and keying tone.
    double running = start_end ? VOICE_TO_TONES_S : *o.since_id_s + lead_in + o.key_s;

    // A body that is a multiple of `every` long gives no empty last burst; an empty body
    // (a counting frame of PREAMBLE and END alone) still gives one burst.
    const std::size_t n_chunks = std::max<std::size_t>(1, (body.size() + every - 1) / every);
    // Example: a 250-symbol body with every = 100 gives bursts of 100, 100 and 50 body symbols,
    // and only the third is followed by END.
    for (std::size_t c = 0; c < n_chunks; ++c) {
        const bool last = c + 1 == n_chunks;
        const std::size_t from = c * every, len = std::min(every, body.size() - from);
        const double tone_time =
            static_cast<double>(pre.symbols.size() + len + (last ? 1 : 0)) * profile.sym_s();
        // Every burst after the first follows a pause and a new keying tone, and both count toward
        // running.
        if (c > 0) {
            pieces.push_back(timed(PieceKind::pause, o.pause_s));
            add_key();
            running += o.pause_s + o.key_s;
        }
        // A callsign goes before this burst when the burst would push the time since the last
        // callsign past ID_MAX_GAP_S; for the last burst, the closing pieces are counted too. The
        // first burst of a start-and-end layout is skipped, as it already follows the opening
        // callsign. With voice_s of 0 none is inserted. After a callsign, running restarts at the
        // gap that follows it.
        if ((c > 0 || !start_end) && voice_s > 0 &&
            running + tone_time + (last ? closing : 0.0) > ID_MAX_GAP_S) {
            add_voice();
            running = VOICE_TO_TONES_S;
        }
        LayoutPiece burst{PieceKind::tones, 0.0, pre.symbols, std::nullopt};
        burst.symbols.reserve(pre.symbols.size() + len + 1);
        burst.symbols.insert(burst.symbols.end(), body.begin() + long(from), body.begin() + long(from + len));
        if (last) burst.symbols.push_back(END);
        // Burst levels line up with burst symbols: the preamble's, then the body's, then -1 for
        // END.
        if (pre.levels) {
            burst.levels = *pre.levels;
            burst.levels->insert(burst.levels->end(), body_lv.begin() + long(from),
                                 body_lv.begin() + long(from + len));
            if (last) burst.levels->push_back(-1);
        }
        pieces.push_back(std::move(burst));
        running += tone_time;
    }

    // The website clip follows the tones in either mode.
    if (site_s != 0) {
        pieces.push_back(timed(PieceKind::gap, TONES_TO_VOICE_S));
        pieces.push_back(timed(PieceKind::site, 0.0));
    }
    // The closing callsign is sent only in start-and-end mode: the identification frame when there
    // is one, otherwise the callsign clip if it has any length.
    if (start_end && ids) {
        pieces.push_back(timed(PieceKind::gap, TONES_TO_VOICE_S));
        pieces.push_back(id_piece(ids->end));
    } else if (start_end && voice_s > 0) {
        pieces.push_back(timed(PieceKind::gap, TONES_TO_VOICE_S));
        pieces.push_back(timed(PieceKind::voice, 0.0));
    }
    if (o.end_tone_s > 0) {
        pieces.push_back(timed(PieceKind::gap, END_TONE_GAP_S));
        pieces.push_back(timed(PieceKind::endtone, o.end_tone_s));
    }
    // A trailing silence ends every layout.
    pieces.push_back(timed(PieceKind::gap, TAIL_S));
    return pieces;
}

// ---------------------------------------------------------------- radio time-out

double clean_tot(double value) {
    // NaN reads as the longest time-out. Anything below 1, negatives and minus infinity included,
    // turns it off, so 0.5 means off. Values from 1 up to MIN_TOT_S rise to MIN_TOT_S, and plus
    // infinity or anything larger drops to MAX_TOT_S.
    if (std::isnan(value)) return MAX_TOT_S;
    if (value < 1) return TOT_OFF;
    if (value < MIN_TOT_S) return MIN_TOT_S;
    if (value >= MAX_TOT_S) return MAX_TOT_S;
    return value;
}

namespace {

// Whether a plain decimal number (digits, an optional point, an optional exponent) that a
// double cannot hold lies above 1 in magnitude (too large) rather than below (too small).
bool too_large(std::string_view v) {
    const auto e = v.find_first_of("eE");
    const std::string_view mantissa = v.substr(0, e);
    // Decimal exponent of the first significant digit of the mantissa.
    bool found = false, point = false;
    long long int_digits = 0, frac_zeros = 0;
    for (char c : mantissa) {
        if (c == '.') {
            point = true;
        } else if (!point) {
            if (c != '0' || found) {
                found = true;
                ++int_digits;
            }
        } else if (!found) {
            if (c != '0') {
                found = true;
                break;
            }
            ++frac_zeros;
        }
    }
    // Example: "123.4e5" has three integer digits, so lead is 2, and 2 + 5 = 7 means too large.
    // "0.00012e-400" has three zeros after the point, so lead is -4, and the sum -404 means too
    // small.
    const long long lead = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = v.substr(e + 1);
        const bool minus = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        // The exponent is capped at a billion so a very long exponent cannot overflow; its sign is
        // applied afterwards.
        for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (minus) exponent = -exponent;
    }
    // A first significant digit at 10^0 or above means a magnitude of at least 1.
    return lead + exponent >= 0;
}

}  // namespace

// A single leading '+' is stripped by hand since from_chars does not accept one. Empty text, a
// second sign after '+', a parse error or characters after the number all give DEFAULT_TOT_S.
// Words from_chars accepts, such as "inf" or "nan", go through clean_tot(double) like any number.
double clean_tot(std::string_view text) {
    const std::string s = strip(text);
    std::string_view v = s;
    const bool plus = !v.empty() && v.front() == '+';
    if (plus) v.remove_prefix(1);
    if (v.empty() || v.front() == '+' || (plus && v.front() == '-')) return DEFAULT_TOT_S;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // A number too large for a double reads as infinity, one too small as zero.
    if (ec == std::errc::result_out_of_range && end == v.data() + v.size()) {
        const bool negative = v.front() == '-';
        value = too_large(negative ? v.substr(1) : v) ? (negative ? -HUGE_VAL : HUGE_VAL) : 0.0;
    } else if (ec != std::errc() || end != v.data() + v.size()) {
        return DEFAULT_TOT_S;
    }
    return clean_tot(value);
}

double clean_tot(const nlohmann::json& value) {
    // Booleans read as 1 or 0 seconds, numbers as given and strings as typed text; null, arrays
    // and objects give DEFAULT_TOT_S.
    if (value.is_boolean()) return clean_tot(value.get<bool>() ? 1.0 : 0.0);
    if (value.is_number()) return clean_tot(value.get<double>());
    if (value.is_string()) return clean_tot(std::string_view(value.get_ref<const std::string&>()));
    return DEFAULT_TOT_S;
}

int burst_every_for(int code, const Profile& profile) {
    // NO_TOT_CODE gives OFF_BURST_S seconds and any other code BURST_STEP_S * (code + 1) seconds,
    // so code 2 means three steps. The seconds times FS, over profile.sym(), rounded, give the
    // tones per burst.
    const double seconds = code == NO_TOT_CODE ? double(OFF_BURST_S) : double(BURST_STEP_S) * (code + 1);
    return static_cast<int>(round_int(seconds * FS / profile.sym()));
}

ClipSeconds _clip_seconds(std::string_view callsign, const std::filesystem::path& audio_dir,
                          bool morse, bool website) {
    ClipSeconds s;
    // site_s is measured only when website is set and otherwise keeps its default.
    s.voice_s = double(_callsign_samples(callsign, audio_dir, morse)) / FS;
    if (website) s.site_s = double(_website_samples(audio_dir)) / FS;
    return s;
}

namespace {

std::vector<int> counting_frame(std::size_t n_symbols) {
    // Only the length matters for timing, since _layout's durations depend on symbol counts and
    // not values. Asking for PREAMBLE.size() + 1 or fewer still gives PREAMBLE and END.
    std::vector<int> frame(PREAMBLE.begin(), PREAMBLE.end());
    if (n_symbols > PREAMBLE.size() + 1) frame.resize(n_symbols - 1, 0);
    frame.push_back(END);
    return frame;
}

}  // namespace

bool _default_tot_fits(std::size_t n_symbols, double lead_in, const Profile& profile, double voice_s,
                       double site_s, const LayoutOptions& options) {
    // Levels and every are cleared, so this times a plain frame with the profile's own bursts.
    LayoutOptions o = options;
    o.levels = {};
    o.every = std::nullopt;
    const auto pieces = _layout(counting_frame(n_symbols), lead_in, profile, voice_s, site_s, o);
    return _summary(pieces, profile, voice_s, site_s).longest_keyed_s <= DEFAULT_TOT_S - TOT_MARGIN_S;
}

std::optional<int> _burst_code_fitting(std::size_t n_symbols, double tot_s, double lead_in,
                                       const Profile& profile, double voice_s, double site_s,
                                       const LayoutOptions& options) {
    const std::vector<int> frame = counting_frame(n_symbols);
    LayoutOptions o = options;
    o.levels = {};
    // Codes are tried from the longest bursts down, since longer bursts mean fewer pauses and
    // keying tones. The first code whose longest keyed stretch stays within tot_s minus
    // TOT_MARGIN_S wins. No value is returned when even code 0 does not fit.
    for (int code = BURST_CODES - 1; code >= 0; --code) {
        o.every = burst_every_for(code, profile);
        const auto pieces = _layout(frame, lead_in, profile, voice_s, site_s, o);
        if (_summary(pieces, profile, voice_s, site_s).longest_keyed_s <= tot_s - TOT_MARGIN_S)
            return code;
    }
    return std::nullopt;
}

int _burst_code_for_tot(std::size_t n_symbols, double tot_s, double lead_in, const Profile& profile,
                        double voice_s, double site_s, const LayoutOptions& options) {
    // The negated test also rejects NaN.
    if (!(tot_s >= MIN_TOT_S && tot_s <= MAX_TOT_S))
        throw InvalidValue("The radio time-out must be " + std::to_string(MIN_TOT_S) + " to " +
                           std::to_string(MAX_TOT_S) + " seconds, or 0 for off.");
    if (const auto code = _burst_code_fitting(n_symbols, tot_s, lead_in, profile, voice_s, site_s, options))
        return *code;
    // Even the shortest bursts leave a keyed stretch too long, so only the sections outside the
    // bursts can be shortened.
    throw InvalidValue("A " + std::to_string(round_int(tot_s)) +
                       " s radio time-out is too short: the keying tone, callsign and website.wav "
                       "alone keep the radio keyed about that long.  Shorten the lead-in or the "
                       "keying tone.");
}

}  // namespace zelvo::tonecodec
