// WAV files and sample-rate conversion: the one RIFF WAVE reader and writer of the
// system, the conversions between integer PCM and 32-bit float samples, and a
// polyphase rational resampler. Pure functions; any thread may call them at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvocommon.hpp"

namespace zelvo::wav {

// Largest WAV file read_wav_file() loads by default (1 GiB: over an hour of 48 kHz stereo).
inline constexpr std::size_t MAX_FILE_BYTES = std::size_t(1) << 30;
// Largest data chunk format_wav() can describe in a RIFF header.
inline constexpr std::size_t MAX_DATA_BYTES = 0xFFFFFFFFu - 36;

// A WAV file the reader refused (not RIFF WAVE, not integer PCM, missing chunks).
class WavError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "WavError"; }
};

// The parts of an integer PCM WAV file that matter here.
struct Wav {
    int channels = 1;               // >= 1
    int sample_width = 2;           // bytes per sample: 1 unsigned (zero 128), 2/3/4 signed LE
    std::uint32_t frame_rate = 24000;  // frames per second, >= 1
    std::string data;               // interleaved sample frames as stored; may end in a
                                    // partial frame when the file was cut short

    std::size_t frame_bytes() const { return std::size_t(channels) * std::size_t(sample_width); }
    // Whole frames in data.
    std::size_t frame_count() const { return data.size() / frame_bytes(); }
};

// Parses a WAV file held in memory. Accepts format tag 1 (PCM) and the extensible
// format with the PCM sub-format; chunks other than "fmt " and "data" are skipped.
// The data are the whole frames that the data chunk announces (a stray partial frame
// at its end is dropped); a chunk that claims more bytes than follow (a cut-off file,
// or a size left at a placeholder) yields the bytes that are there, which may end in a
// partial frame. Throws WavError on anything else.
// Never allocates more than the input's size.
Wav parse_wav(std::string_view file_bytes);

// Reads and parses a file of at most max_bytes. Throws std::system_error when the
// file cannot be read, WavError when it is larger than max_bytes or not a WAV file.
Wav read_wav_file(const std::filesystem::path& path, std::size_t max_bytes = MAX_FILE_BYTES);

// The bytes of a WAV file: 44-byte PCM header (RIFF, WAVE, 16-byte fmt chunk with
// format tag 1, data chunk) and wav.data, padded to even length. Throws InvalidValue
// when data exceeds MAX_DATA_BYTES or the fields are out of range.
std::string format_wav(const Wav& wav);

// Writes format_wav(wav) to path whole (temporary file and rename). Throws
// std::system_error when the path cannot be written.
void write_wav_file(const std::filesystem::path& path, const Wav& wav);

// ---------------------------------------------------------------- sample conversion

// Integer PCM bytes to floats at full scale +-1.0: width 1 as (v - 128) / 128, width 2
// as v / 32768, width 4 as v / 2^31; a trailing partial sample is dropped. Any other
// width is a programming error (InternalError): callers check the width first.
std::vector<float> to_float(std::string_view pcm, int sample_width);

// Mean of each frame's channels; samples past the last whole frame are dropped.
std::vector<float> mix_to_mono(std::span<const float> interleaved, int channels);

// Floats to signed 16-bit little-endian PCM: clip to -1..1, times 32767, truncated
// toward zero (0.5 -> 16383). NaN becomes 0.
std::string to_pcm16(std::span<const float> samples);

// Floats to unsigned 8-bit PCM: clamp(v * 127 + 128, 0, 255) truncated toward zero.
// NaN becomes 128.
std::string to_pcm8(std::span<const float> samples);

// ---------------------------------------------------------------- resampling

// Largest max(up, down) resample_poly() accepts; its filter table then holds about
// 4.2 million coefficients (17 MB).
inline constexpr std::uint64_t MAX_RESAMPLE_FACTOR = 131072;

// Resamples x by up / down (both >= 1, normally reduced by their gcd) with a
// Kaiser-windowed linear-phase FIR low-pass whose cut-off is the lower of the two
// Nyquist frequencies and whose gain at zero frequency is 1. The filter delay is
// compensated: output sample k lies at input time k * down / up; samples outside the
// input count as zero. Returns ceil(x.size() * up / down) samples. Throws InvalidValue
// when max(up, down) exceeds MAX_RESAMPLE_FACTOR (rates sharing too small a divisor).
std::vector<float> resample_poly(std::span<const float> x, std::uint64_t up,
                                 std::uint64_t down);

// resample_poly from rate_in to rate_out, reduced by their greatest common divisor.
// Equal rates (or an empty input) return x unchanged.
std::vector<float> resample_rate(std::span<const float> x, std::uint64_t rate_in,
                                 std::uint64_t rate_out);

namespace detail {
struct PolyphaseFilter;
}

// resample_rate(x, rate_in, rate_out) a sample at a time, without making the whole of
// it: size() and [k] equal the full conversion's size and samples bit for bit, and
// bound(k0, k1) is at least the magnitude of every sample k0 <= k < k1 of a finite x,
// read off a summary of the input's magnitude, so that a caller looking for loud
// samples can pass over quiet stretches. x must outlive the view. Throws as
// resample_rate.
class LazyResample {
public:
    LazyResample(std::span<const float> x, std::uint64_t rate_in, std::uint64_t rate_out);

    std::size_t size() const { return size_; }
    float operator[](std::size_t k) const;
    double bound(std::size_t k0, std::size_t k1) const;

private:
    std::span<const float> x_;
    std::size_t size_ = 0;
    std::uint64_t down_ = 1;
    std::shared_ptr<const detail::PolyphaseFilter> filter_;  // none when the rates agree or x is empty
    double gain_ = 1.0;                     // bound per unit of input magnitude
    std::vector<float> blocks_;             // largest input magnitude per block
};

}  // namespace zelvo::wav
