// WAV files and sample-rate conversion: the one RIFF WAVE reader and writer of the
// system, the conversions between integer PCM and 32-bit float samples, and a
// polyphase rational resampler. Pure functions; any thread may call them at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

// A WAV file read a block of frames at a time: the header is parsed once, when it is
// opened, exactly as parse_wav() parses the whole file as it is then (the same errors,
// the same data); the frames are read on request. The file's size is not limited, and
// memory stays at one block whatever its length. One thread at a time.
class WavReader {
public:
    // Throws std::system_error when the file cannot be opened or read, WavError as
    // parse_wav() does.
    explicit WavReader(const std::filesystem::path& path);
    int channels() const { return channels_; }
    int sample_width() const { return sample_width_; }      // bytes per sample
    std::uint32_t frame_rate() const { return frame_rate_; }
    std::size_t frame_bytes() const { return std::size_t(channels_) * std::size_t(sample_width_); }
    // Whole frames in the data, as Wav::frame_count() of parse_wav() (a partial frame at
    // the end of a cut-off file is not counted).
    std::uint64_t frame_count() const { return frames_; }
    std::uint64_t frames_left() const { return frames_ - read_; }
    // The next up to `frames` whole frames as stored; fewer only at the end of the data.
    // Throws std::system_error when reading fails, WavError when the file has become
    // shorter since it was opened.
    std::string read(std::size_t frames);

private:
    std::filesystem::path path_;
    std::ifstream in_;
    int channels_ = 1, sample_width_ = 2;
    std::uint32_t frame_rate_ = 1;
    std::uint64_t frames_ = 0, read_ = 0;
};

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

// resample_rate() of an input of known length that arrives in pieces: the samples that
// come out, joined, equal resample_rate() of the whole input, bit for bit. Memory stays
// at the filter and the input not yet used up. One thread at a time.
class StreamResampler {
public:
    // input_length: the samples that will be pushed in all. Throws InvalidValue as
    // resample_poly() does, for a non-empty input only.
    StreamResampler(std::uint64_t rate_in, std::uint64_t rate_out, std::uint64_t input_length);
    ~StreamResampler();
    StreamResampler(const StreamResampler&) = delete;
    StreamResampler& operator=(const StreamResampler&) = delete;
    // Samples out once the whole input is in.
    std::uint64_t output_length() const { return out_len_; }
    // Takes the next input samples (past input_length in all: a programming error).
    void push(std::span<const float> x);
    // Appends up to `most` of the output samples the input so far completes to `out`;
    // returns how many.
    std::size_t pull(std::size_t most, std::vector<float>& out);
    // Output samples not pulled yet.
    std::uint64_t left() const { return out_len_ - next_; }

private:
    std::shared_ptr<const detail::PolyphaseFilter> filter_;  // none: the rates agree or the input is empty
    std::uint64_t up_ = 1, down_ = 1, in_len_ = 0, out_len_ = 0;
    std::uint64_t pushed_ = 0;   // input samples taken so far
    std::uint64_t first_ = 0;    // input index of buf_[0]
    std::uint64_t next_ = 0;     // the next output sample
    std::vector<float> buf_;     // input from first_ on, as far as pushed
    std::size_t used_ = 0;       // of buf_, the samples no output to come meets
};

}  // namespace zelvo::wav
