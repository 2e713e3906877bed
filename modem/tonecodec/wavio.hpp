// WAV files and sample-rate conversion for the modem: reading a PCM WAV recording (8,
// 16 or 32 bits, any channel count and rate) as audio at FS, writing audio as a mono
// 16-bit WAV file, and bringing audio of any rate to FS. Any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "synth.hpp"

namespace zelvo::tonecodec {

// Most samples read_wav returns (about 3.1 hours at FS, 1 GiB of floats); a longer
// recording is refused before it is converted.
inline constexpr std::size_t MAX_WAV_SAMPLES = std::size_t(1) << 28;

// `x` (samples at fs_in per second, fs_in >= 1) at FS: x itself when the rates agree or
// x is empty, else the polyphase resampler's ceil(len * FS / fs_in) samples, output
// sample k lying at input time k * fs_in / FS. Throws InvalidValue for a rate of 0 or a
// ratio the resampler cannot hold.
Audio resample(std::span<const float> x, long long fs_in);

// A PCM WAV file as audio at FS: channels averaged, the rate converted. Reads up to the
// end of the file whatever the header's sizes claim. Throws std::system_error when the
// file cannot be read, wav::WavError when it is not a PCM WAV file (or is too large or
// too long), InvalidValue "<bits>-bit WAV files are not supported" for a sample width
// other than 8, 16 or 32 bits.
Audio read_wav(const std::filesystem::path& path);

// A WAV file's channels averaged, still at its own rate: read_wav before the rate
// conversion, with the same checks and errors.
struct MonoWav {
    Audio samples;
    std::uint32_t rate = FS;
};
MonoWav _read_wav_mono(const std::filesystem::path& path);

// A PCM WAV file read block by block as audio at FS: the samples, joined, are exactly
// those read_wav() returns, but memory stays at one block whatever the file's length, so
// read_wav()'s limits on size and length do not apply. One thread at a time.
class WavStream {
public:
    // Opens the file and reads its header. Throws what read_wav() throws for the same
    // file, except for its size and length limits.
    explicit WavStream(const std::filesystem::path& path);
    ~WavStream();
    WavStream(const WavStream&) = delete;
    WavStream& operator=(const WavStream&) = delete;
    // Samples at FS the whole file gives.
    std::size_t size() const;
    // The next up to n samples at FS; fewer only at the end (none once all were read).
    // Throws std::system_error when the file cannot be read further, wav::WavError when
    // it has become shorter since it was opened.
    Audio read(std::size_t n);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes audio as a mono 16-bit WAV file at `fs` samples per second (each sample
// clipped to +-1.0, times 32767, truncated toward zero), whole or not at all. Throws
// std::system_error when the path cannot be written, InvalidValue for a rate of 0.
void write_wav(const std::filesystem::path& path, std::span<const float> audio, int fs = FS);

}  // namespace zelvo::tonecodec
