// The level table and the lossy WAV reducer: mono, a lower rate, 8-bit at the
// stronger levels.
#include "squeeze.hpp"

#include "wavfile.hpp"
#include "zelvocommon.hpp"

namespace zelvo::squeeze::detail {
namespace {

// There is one row per level, with level 1 first. lossy_wav reads only the rate and bits of a row.
constexpr LossyLevel LOSSY[] = {
    {0.75, 60, 128, 16000, 16},
    {0.5, 40, 48, 11025, 8},
    {0.33, 25, 16, 8000, 8},
};

}  // namespace

// Levels outside 1 to 3 throw InvalidValue rather than index past the table.
const LossyLevel& lossy_level(int level) {
    if (level < 1 || level > 3)
        throw InvalidValue("no lossy level " + std::to_string(level));
    return LOSSY[level - 1];
}

LossyResult lossy_wav(std::string_view name, std::string_view data, int level) {
    const LossyLevel& row = lossy_level(level);
    wav::Wav in = wav::parse_wav(data);
    if (in.sample_width != 1 && in.sample_width != 2) throw InvalidValue("only 8 and 16-bit WAV");
    // A trailing partial frame is rejected rather than dropped.
    if (in.data.size() % in.frame_bytes() != 0)
        throw InvalidValue("the WAV data does not divide into whole frames");
    std::vector<float> mono = wav::mix_to_mono(wav::to_float(in.data, in.sample_width), in.channels);
    std::uint32_t out_rate = in.frame_rate;
    // The rate is only ever lowered. Input already at or below the row's rate keeps that rate and
    // skips resampling.
    if (in.frame_rate > std::uint32_t(row.rate)) {
        out_rate = std::uint32_t(row.rate);
        mono = wav::resample_rate(mono, in.frame_rate, out_rate);
    }
    wav::Wav out{1, row.bits == 8 ? 1 : 2, out_rate,
                 row.bits == 8 ? wav::to_pcm8(mono) : wav::to_pcm16(mono)};
    // A 44100 Hz 16-bit stereo file with a row of 8000 Hz and 8 bits gives "WAV 44100 Hz 16-bit 2
    // ch -> 8000 Hz 8-bit mono".
    std::string note = "WAV " + std::to_string(in.frame_rate) + " Hz " +
                       std::to_string(8 * in.sample_width) + "-bit " + std::to_string(in.channels) +
                       " ch -> " + std::to_string(out_rate) + " Hz " + std::to_string(row.bits) +
                       "-bit mono";
    return {std::string(name), wav::format_wav(out), std::move(note)};
}

}  // namespace zelvo::squeeze::detail
