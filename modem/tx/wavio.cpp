/*
 * Loads WAV files as mono float audio at FS, either in full or in blocks, and writes mono audio as
 * 16-bit PCM. read_wav checks the sample width and the length before it converts samples, mixes
 * channels to mono and resamples. WavStream does the same conversions block by block: a WavReader
 * feeds a StreamResampler that knows the input length in advance, so the output size is known
 * before anything is read. write_wav always produces one channel of 16-bit samples.
 */
#include "tonecodec/wavio.hpp"

#include <algorithm>
#include <string>

#include "tonecodec/constants.hpp"
#include "tonecodec/synth.hpp"
#include "wavfile.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

// Equal rates or empty input return an unchanged copy; otherwise the rate conversion runs over the
// whole span at once.
Audio resample(std::span<const float> x, long long fs_in) {
    if (fs_in <= 0) throw InvalidValue("The sample rate must be above 0.");
    if (fs_in == FS || x.empty()) return Audio(x.begin(), x.end());
    return wav::resample_rate(x, static_cast<std::uint64_t>(fs_in), FS);
}

namespace {

// Only 8-, 16- and 32-bit samples pass; a 24-bit file parses with width 3 and is refused here.
void check_width(int sample_width) {
    if (sample_width != 1 && sample_width != 2 && sample_width != 4)
        throw InvalidValue(std::to_string(sample_width * 8) + "-bit WAV files are not supported");
}

// The frame rate of a file whose sample width read_wav() takes.
std::uint32_t checked_rate(const wav::WavReader& reader) {
    // Runs inside Impl's initializer list, so an unsupported width throws before the resampler is
    // built.
    check_width(reader.sample_width());
    return reader.frame_rate();
}

// Input bytes read at a time by WavStream (whole frames, at least one).
constexpr std::size_t BLOCK_BYTES = std::size_t(1) << 20;

}  // namespace

// Both limits are tested on header figures before any float buffer is made: the raw sample count
// over all channels, then the mono length once converted to FS.
MonoWav _read_wav_mono(const std::filesystem::path& path) {
    const wav::Wav w = wav::read_wav_file(path);
    check_width(w.sample_width);
    const std::size_t frames = w.frame_count();
    if (w.data.size() / std::size_t(w.sample_width) > 2 * MAX_WAV_SAMPLES)
        throw wav::WavError("the WAV file holds too many samples");
    // Length at FS, computed before anything is converted.
    const long double at_fs = static_cast<long double>(frames) * FS / w.frame_rate;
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

// reader is declared before resampler, so it is constructed first; the resampler's initializer
// relies on it for the rate and frame count.
struct WavStream::Impl {
    explicit Impl(const std::filesystem::path& path)
        : reader(path), resampler(checked_rate(reader), FS, reader.frame_count()) {}
    wav::WavReader reader;
    wav::StreamResampler resampler;
};

WavStream::WavStream(const std::filesystem::path& path) : impl_(std::make_unique<Impl>(path)) {}

WavStream::~WavStream() = default;

// The full output length at FS, known from the header before any samples are read.
std::size_t WavStream::size() const { return std::size_t(impl_->resampler.output_length()); }

// Pulls what the resampler can give, then feeds it one more block, until n samples are ready; it
// returns fewer than n only after the reader has no frames left.
Audio WavStream::read(std::size_t n) {
    Impl& s = *impl_;
    // Whole frames per block, e.g. 1 MiB of 4-byte stereo 16-bit frames gives 262144 frames; very
    // wide frames still give one frame per block.
    const std::size_t per_block = std::max<std::size_t>(1, BLOCK_BYTES / s.reader.frame_bytes());
    Audio out;
    for (;;) {
        s.resampler.pull(n - out.size(), out);
        if (out.size() == n || s.reader.frames_left() == 0) break;
        // The conversions of read_wav, a block of whole frames at a time.
        const std::string bytes = s.reader.read(per_block);
        std::vector<float> samples = wav::to_float(bytes, s.reader.sample_width());
        if (s.reader.channels() > 1) samples = wav::mix_to_mono(samples, s.reader.channels());
        s.resampler.push(samples);
    }
    return out;
}

// The output file always has one channel and 2-byte samples at the given rate.
void write_wav(const std::filesystem::path& path, std::span<const float> audio, int fs) {
    if (fs <= 0) throw InvalidValue("The sample rate must be above 0.");
    wav::Wav w;
    w.channels = 1;
    w.sample_width = 2;
    w.frame_rate = static_cast<std::uint32_t>(fs);
    w.data = wav::to_pcm16(audio);
    wav::write_wav_file(path, w);
}

}  // namespace zelvo::tonecodec
