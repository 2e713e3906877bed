/*
 * Reads WAV files into mono float audio at FS and writes mono 16-bit files. read_wav takes a file
 * through _read_wav_mono, which checks sample width and length before converting anything and then
 * mixes channels, and then through resample.
 */
#include "tonecodec/wavio.hpp"

#include <string>

#include "wavfile.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

Audio resample(std::span<const float> x, long long fs_in) {
    if (fs_in <= 0) throw InvalidValue("The sample rate must be above 0.");
    // Audio already at FS, or with no samples, comes back as a plain copy without resampling.
    if (fs_in == FS || x.empty()) return Audio(x.begin(), x.end());
    return wav::resample_rate(x, static_cast<std::uint64_t>(fs_in), FS);
}

MonoWav _read_wav_mono(const std::filesystem::path& path) {
    const wav::Wav w = wav::read_wav_file(path);
    if (w.sample_width != 1 && w.sample_width != 2 && w.sample_width != 4)
        throw InvalidValue(std::to_string(w.sample_width * 8) + "-bit WAV files are not supported");
    const std::size_t frames = w.frame_count();
    // Raw samples are counted over all channels here, before any conversion or mixing.
    if (w.data.size() / std::size_t(w.sample_width) > 2 * MAX_WAV_SAMPLES)
        throw wav::WavError("the WAV file holds too many samples");
    // Length at FS, computed before anything is converted.
    const long double at_fs = static_cast<long double>(frames) * FS / w.frame_rate;
    // The limit applies to the length after resampling, so 96000 frames at 48000 Hz count as 48000
    // samples at FS.
    if (at_fs > static_cast<long double>(MAX_WAV_SAMPLES))
        throw wav::WavError("the WAV file is longer than " +
                            std::to_string(MAX_WAV_SAMPLES / FS) + " seconds");
    MonoWav out{wav::to_float(w.data, w.sample_width), w.frame_rate};
    if (w.channels > 1) out.samples = wav::mix_to_mono(out.samples, w.channels);
    return out;
}

Audio read_wav(const std::filesystem::path& path) {
    const MonoWav w = _read_wav_mono(path);
    return resample(w.samples, w.rate);
}

void write_wav(const std::filesystem::path& path, std::span<const float> audio, int fs) {
    if (fs <= 0) throw InvalidValue("The sample rate must be above 0.");
    wav::Wav w;
    w.channels = 1;
    // Output is always 16-bit mono at the given rate, whatever the input audio was.
    w.sample_width = 2;
    w.frame_rate = static_cast<std::uint32_t>(fs);
    w.data = wav::to_pcm16(audio);
    wav::write_wav_file(path, w);
}

}  // namespace zelvo::tonecodec
