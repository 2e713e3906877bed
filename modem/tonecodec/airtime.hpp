// The time structure of one transmission, without audio: the piece list (silences,
// keying tones, callsigns, bursts of tones, website clip, end tone) in the order in
// which they go on the air, its air-time summary, and the radio time-out rule that sizes
// the bursts. Pure functions; any thread may call them.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "profiles.hpp"
#include "station.hpp"

namespace zelvo::tonecodec {

// ---------------------------------------------------------------- pieces

enum class PieceKind { gap, pause, key, voice, site, tones, idtones, endtone };
// "gap", "pause", "key", "voice", "site", "tones", "idtones" or "endtone".
std::string_view piece_name(PieceKind kind);

// One piece of a transmission.
struct LayoutPiece {
    PieceKind kind = PieceKind::gap;
    double seconds = 0.0;             // gap, pause, key, endtone
    std::vector<int> symbols;         // tones, idtones: the burst opener first
    std::optional<std::vector<int>> levels;  // tones, idtones of profiles whose opener has levels
};

// Seconds of one piece: whole samples of its seconds (gap, pause, key, endtone), voice_s,
// site_s, or its symbols times the profile's symbol time.
double _seconds(const LayoutPiece& piece, const Profile& profile, double voice_s, double site_s);

// ---------------------------------------------------------------- summary

struct AirTimeSummary {
    double total_s = 0.0;          // every piece added up
    double longest_keyed_s = 0.0;  // longest stretch between two pauses
    int ids = 0;                   // callsigns (voice or identification frames)
    std::vector<double> id_times;  // when each callsign ends, seconds from the start
    int bursts = 0;                // bursts of data tones
    bool ends_with_id = false;     // a callsign follows the last burst or website clip

    nlohmann::ordered_json to_json() const;
};

AirTimeSummary _summary(std::span<const LayoutPiece> pieces, const Profile& profile,
                        double voice_s, double site_s);

// ---------------------------------------------------------------- layout

struct LayoutOptions {
    double key_s = DEFAULT_KEY_S;      // keying tone at every key-up; 0 or less: none
    double pause_s = DEFAULT_PAUSE_S;  // silence between bursts
    double end_tone_s = 0.0;           // end-of-transmission tone; 0 or less: none
    std::optional<int> every{};        // symbols per burst; none or 0: the profile's own
    // No value: callsign at the start and the end. Seconds since the operator's last
    // callsign: callsigns only where ID_MAX_GAP_S would otherwise be exceeded.
    std::optional<double> since_id_s{};
    std::span<const int> levels{};     // one level value per frame symbol, or empty
    const IdFrames* id_frames = nullptr;  // identification frames in place of the voice
};

// The pieces of a transmission of `symbols` (a whole frame, PREAMBLE first, END last).
// voice_s and site_s are the lengths of the callsign audio and the website clip (0 for
// none). Throws InternalError when the frame is not whole or the levels do not fit.
std::vector<LayoutPiece> _layout(std::span<const int> symbols, double lead_in,
                                 const Profile& profile, double voice_s, double site_s,
                                 const LayoutOptions& options = {});

// ---------------------------------------------------------------- radio time-out

// A time-out setting made valid: unreadable -> 180.0 (DEFAULT_TOT_S), below 1 -> 0.0
// (off), else clamped to 30..600 with fractions kept (infinity and NaN give 600).
double clean_tot(double value);
// Nothing at all: 180.0.
inline double clean_tot(std::nullopt_t) { return DEFAULT_TOT_S; }
// A text holding a decimal number (white space around it allowed), else 180.0.
double clean_tot(std::string_view text);
inline double clean_tot(const char* text) { return clean_tot(std::string_view(text)); }
inline double clean_tot(const std::string& text) { return clean_tot(std::string_view(text)); }
// A settings value: a number, true/false (1/0) or a text; anything else gives 180.0.
double clean_tot(const nlohmann::json& value);

// Tones per burst for a burst code (NO_TOT_CODE: OFF_BURST_S of tones).
int burst_every_for(int code, const Profile& profile);

struct ClipSeconds {
    double voice_s = 0.0;
    double site_s = 0.0;
};
// Lengths of the callsign audio (level 0.7) and, when `website`, the website clip.
ClipSeconds _clip_seconds(std::string_view callsign, const std::filesystem::path& audio_dir,
                          bool morse = false, bool website = true);

// The longest burst code (0..36) under which every keyed stretch of a frame of n_symbols
// stays TOT_MARGIN_S under tot_s. `options.every` and `options.levels` are not read.
// Throws InvalidValue "The radio time-out must be 30 to 600 seconds, or 0 for off." or
// "A <n> s radio time-out is too short: ..." when no code fits.
int _burst_code_for_tot(std::size_t n_symbols, double tot_s, double lead_in,
                        const Profile& profile, double voice_s, double site_s,
                        const LayoutOptions& options = {});

// As _burst_code_for_tot, but no value where no code fits (tot_s must lie in range).
std::optional<int> _burst_code_fitting(std::size_t n_symbols, double tot_s, double lead_in,
                                       const Profile& profile, double voice_s, double site_s,
                                       const LayoutOptions& options = {});

// Whether a frame of n_symbols in the profile's own 120-s bursts keeps every keyed
// stretch TOT_MARGIN_S under the default time-out. It does not always: in the slowest
// profile an identification frame before a full burst keeps the radio keyed for over
// 180 s, and the bursts are then sized by _burst_code_for_tot at DEFAULT_TOT_S.
bool _default_tot_fits(std::size_t n_symbols, double lead_in, const Profile& profile,
                       double voice_s, double site_s, const LayoutOptions& options = {});

}  // namespace zelvo::tonecodec
