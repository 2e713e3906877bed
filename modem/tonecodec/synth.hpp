// Tone synthesis: the symbol tables of the speed profiles, the rendering of symbol lists
// into bursts of tones, the steady keying and end tones, and the symbols that open every
// burst. The only place where data tones are made.
//
// Audio everywhere is mono 32-bit floats at FS samples per second, full scale +-1.0.
// Every function may be called from any thread at once; the per-profile table cache is
// filled under a lock on first use and only read afterwards.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "constants.hpp"
#include "profiles.hpp"

namespace zelvo::tonecodec {

// One buffer of audio: mono 32-bit floats at FS, full scale +-1.0. The caller owns it.
using Audio = std::vector<float>;

// Peak of a one-tone data symbol, and of every other sound of a transmission, as a
// fraction of full scale, unless the caller passes its own output level.
inline constexpr double DEFAULT_LEVEL = 0.7;
// Raised-cosine fade at both ends of every burst of data tones and Morse element.
inline constexpr int FADE_SAMPLES = 120;  // int(0.005 * FS)
// Fade at both ends of a keying or end tone (or half the tone when it is shorter).
inline constexpr int STEADY_FADE_SAMPLES = 480;  // int(0.02 * FS)

// Every symbol waveform of a profile, row after row (row k = samples of variant k).
struct SymbolTable {
    std::size_t rows = 0;  // 40, 200 (amplitude profile) or 120 (bank profile)
    std::size_t cols = 0;  // the profile's sym()
    std::vector<float> samples;  // rows * cols

    std::span<const float> row(std::size_t k) const {
        return std::span<const float>(samples).subspan(k * cols, cols);
    }
};

// The symbol table of a profile: built on first use, then kept (and never changed) for
// the life of the process. The reference stays valid for as long.
const SymbolTable& _table(const Profile& profile);

// One burst: the table rows of the symbols laid end to end, times `level` (peak of a
// one-tone symbol, a fraction of full scale), faded in and out over FADE_SAMPLES.
// `levels` is empty for equal balance throughout, or holds one level value per symbol
// (-1, a balance level 0..3 of the amplitude profile, or a bank of the bank profile).
// Returns symbols.size() * profile.sym() samples. Throws InvalidValue for an empty
// symbol list, InternalError for a level list of another length or a row outside the
// table.
Audio modulate(std::span<const int> symbols, double level = DEFAULT_LEVEL,
               const Profile& profile = FAST, std::span<const int> levels = {});

// modulate() rendered onto the end of `out`, without a temporary buffer.
void _modulate_append(Audio& out, std::span<const int> symbols, double level,
                      const Profile& profile, std::span<const int> levels = {});

// A whole frame (PREAMBLE first, as the modem core builds it) as one burst, with the
// profile's own burst opener in place of PREAMBLE. `levels` is empty or aligned with
// `symbols`. Throws InternalError when the frame does not begin with PREAMBLE.
Audio modulate_frame(std::span<const int> symbols, double level = DEFAULT_LEVEL,
                     const Profile& profile = FAST, std::span<const int> levels = {});

// ---------------------------------------------------------------- steady tones

// int(seconds * FS) samples (none for a length of 0 or less) of level * sin at hz,
// starting at phase 0, with raised-cosine fades of min(n / 2, 480) samples at both ends.
// Throws InvalidValue for a length that is not finite or longer than MAX_STEADY_S.
Audio _steady_tone(double hz, double seconds, double level);
inline constexpr double MAX_STEADY_S = 3600.0;

// The keying tone (KEY_TONE_HZ) that lets a voice-operated transmitter key up.
Audio key_tone(double seconds, double level = DEFAULT_LEVEL);
// The end-of-transmission tone (END_TONE_HZ): "I am finished, your turn".
Audio end_tone(double seconds = END_TONE_S, double level = DEFAULT_LEVEL);

// ---------------------------------------------------------------- burst opener

// The symbols that open every burst, and their level values (no value for profiles
// without levels): the profile's SYNC pattern; the bank profile adds eleven -1 levels;
// the amplitude profile adds every symbol 0..39 at equal balance and AX_CAL_REPEAT
// calibration symbols per balance level (59 symbols in all).
struct Preamble {
    std::vector<int> symbols;
    std::optional<std::vector<int>> levels;
};
Preamble _preamble(const Profile& profile);

}  // namespace zelvo::tonecodec
