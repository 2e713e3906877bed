// Reading, writing and resampling WAV audio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tonecodec.hpp"
#include "tx_fixture.hpp"
#include "wavfile.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {
namespace {

using testing::TempDir;

// Little-endian PCM bytes of integer samples of `width` bytes.
std::string pcm(std::initializer_list<long long> values, int width) {
    // Casting to unsigned long long keeps a negative value's two's complement bits. The low
    // `width` bytes are written least significant first, so -3277 at width 2 is 0xF333, written as
    // 0x33 then 0xF3.
    std::string out;
    for (long long v : values)
        for (int b = 0; b < width; ++b) out.push_back(char((static_cast<unsigned long long>(v) >> (8 * b)) & 0xFF));
    return out;
}

// The data bytes go in as given whatever the header says, so tests can build 24-bit, cut-off or
// oddly rated files.
std::filesystem::path write_raw(const TempDir& dir, const char* name, int channels, int width, std::uint32_t rate,
                                std::string data) {
    wav::Wav w;
    w.channels = channels;
    w.sample_width = width;
    w.frame_rate = rate;
    w.data = std::move(data);
    const auto p = dir.path() / name;
    wav::write_wav_file(p, w);
    return p;
}

TEST(ReadWav, SampleWidths) {
    TempDir dir;
    struct Case { int width; std::initializer_list<long long> ints; std::vector<float> want; };
    const Case cases[] = {
        {1, {128, 0, 255}, {0.0f, -1.0f, 0.9921875f}},
        {2, {0, -32768, 16384, 32767}, {0.0f, -1.0f, 0.5f, float(32767 / 32768.0)}},
        {4, {0, -2147483648LL, 1073741824, 2147483647}, {0.0f, -1.0f, 0.5f, float(2147483647 / 2147483648.0)}},
    };
    for (const auto& c : cases) {
        const auto p = write_raw(dir, "w.wav", 1, c.width, FS, pcm(c.ints, c.width));
        EXPECT_EQ(read_wav(p), c.want) << c.width;
    }
}

TEST(ReadWav, UnsupportedWidth) {
    TempDir dir;
    const auto p = write_raw(dir, "w24.wav", 1, 3, FS, pcm({1, 2, 3}, 3));
    try {
        read_wav(p);
        FAIL();
    } catch (const InvalidValue& e) {
        EXPECT_STREQ(e.what(), "24-bit WAV files are not supported");
    }
}

TEST(ReadWav, StereoAt48kIsAveragedAndHalved) {
    TempDir dir;
    std::string data;
    // Each frame averages to (16384 - 3277) / 2 / 32768, about 0.2. The 48000 frames at 48000 per
    // second resample to 24000, and samples near the ends are left out of the check.
    for (int i = 0; i < 48000; ++i) data += pcm({16384, -3277}, 2);  // 0.5 and about -0.1
    const Audio a = read_wav(write_raw(dir, "s.wav", 2, 2, 48000, data));
    ASSERT_EQ(a.size(), 24000u);
    const double mean = (16384 - 3277) / 2.0 / 32768;
    for (std::size_t i = 1000; i < 23000; i += 500) ASSERT_NEAR(a[i], mean, 1e-3);
}

TEST(ReadWav, PartialFramesAndEmptyFiles) {
    TempDir dir;
    // Three samples of a stereo file: the last frame is incomplete and dropped.
    EXPECT_EQ(read_wav(write_raw(dir, "odd.wav", 2, 2, FS, pcm({16384, 0, 8192}, 2))), Audio{0.25f});
    EXPECT_TRUE(read_wav(write_raw(dir, "none.wav", 1, 2, FS, "")).empty());
}

TEST(ReadWav, DataSizeLeftAtPlaceholder) {
    TempDir dir;
    // Byte 40 holds the data chunk's size in a plain 44-byte header. Set far past the end of the
    // file, it still yields just the three samples present.
    const auto p = write_raw(dir, "cut.wav", 1, 2, FS, pcm({100, 200, 300}, 2));
    std::string bytes = *read_file(p);
    const std::uint32_t huge = 0x7FFFFFFF;
    std::memcpy(bytes.data() + 40, &huge, 4);
    write_file_atomic(p, bytes, 0644);
    EXPECT_EQ(read_wav(p), (Audio{100 / 32768.0f, 200 / 32768.0f, 300 / 32768.0f}));
}

TEST(ReadWav, BadFilesGiveErrorsNotCrashes) {
    TempDir dir;
    const auto junk = dir.path() / "junk.wav";
    // A RIFF header with nothing after WAVE is malformed, while a missing file fails in the file
    // layer as a system error.
    write_file_atomic(junk, "RIFF\x04\x00\x00\x00WAVE", 0644);
    EXPECT_THROW(read_wav(junk), wav::WavError);
    EXPECT_THROW(read_wav(dir.path() / "missing.wav"), std::system_error);
    // One frame per second: a few kilobytes would become hours at FS.
    std::string data(200000, '\0');
    // 200000 bytes of 16-bit mono are 100000 frames, which is 100000 seconds at one frame per
    // second.
    EXPECT_THROW(read_wav(write_raw(dir, "slow.wav", 1, 2, 1, data)), wav::WavError);
    // A rate sharing almost nothing with FS.
    EXPECT_THROW(read_wav(write_raw(dir, "odd.wav", 1, 2, 4000037, pcm({1, 2}, 2))), InvalidValue);
    // A format chunk claiming 64-bit samples.
    const auto w64 = write_raw(dir, "w64.wav", 1, 4, FS, std::string(16, '\0'));
    std::string bytes = *read_file(w64);
    // Bytes 32 and 34 of the plain header hold the block align and the bits per sample.
    const std::uint16_t align = 8, bits = 64;
    std::memcpy(bytes.data() + 32, &align, 2);
    std::memcpy(bytes.data() + 34, &bits, 2);
    write_file_atomic(w64, bytes, 0644);
    try {
        read_wav(w64);
        FAIL();
    } catch (const InvalidValue& e) {
        EXPECT_STREQ(e.what(), "64-bit WAV files are not supported");
    }
}

// Every sample of a file through WavStream, in reads of n.
Audio stream_all(const std::filesystem::path& p, std::size_t n) {
    // Reads until a read comes back empty, then checks the total against the size the stream
    // announced up front.
    WavStream s(p);
    Audio out;
    for (Audio got = s.read(n); !got.empty(); got = s.read(n)) out.insert(out.end(), got.begin(), got.end());
    EXPECT_EQ(out.size(), s.size());
    return out;
}

// What a call throws: its type's name and text (empty: nothing).
template <class F>
std::string thrown(F&& f) {
    // Returns an empty string when f returns normally; exceptions of any other type pass through.
    try {
        f();
    } catch (const std::system_error& e) {
        return std::string("system_error: ") + e.what();
    } catch (const wav::WavError& e) {
        return std::string("WavError: ") + e.what();
    } catch (const InvalidValue& e) {
        return std::string("InvalidValue: ") + e.what();
    }
    return "";
}

TEST(WavStream, GivesExactlyTheSamplesOfReadWav) {
    TempDir dir;
    // Noise-like integers that fill the width, so that every bit of the conversion shows.
    auto ints = [](std::size_t n, int width) {
        std::string out;
        std::uint32_t v = 12345;
        for (std::size_t i = 0; i < n * std::size_t(width); ++i) {
            v = v * 1103515245u + 12345u;
            out.push_back(char(v >> 16));
        }
        return out;
    };
    // samples counts interleaved samples over all channels, so 2 * 4800 + 1 leaves one stereo
    // frame incomplete.
    struct Case { const char* name; int channels, width; std::uint32_t rate; std::size_t samples; };
    const Case cases[] = {
        {"8-bit mono 24 kHz", 1, 1, 24000, 30000},
        {"16-bit mono 24 kHz", 1, 2, 24000, 30001},
        {"32-bit mono 24 kHz", 1, 4, 24000, 12000},
        {"16-bit stereo 48 kHz", 2, 2, 48000, 2 * 96000},
        {"16-bit stereo 44.1 kHz, over a block", 2, 2, 44100, 2 * 300000},
        {"8-bit three channels 11.025 kHz", 3, 1, 11025, 3 * 11025},
        {"32-bit stereo 8 kHz", 2, 4, 8000, 2 * 8000},
        {"16-bit mono 96 kHz", 1, 2, 96000, 96000},
        {"stereo, odd sample count", 2, 2, 48000, 2 * 4800 + 1},
        {"one frame", 1, 2, 44100, 1},
        {"no frames", 2, 2, 48000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = write_raw(dir, "s.wav", c.channels, c.width, c.rate, ints(c.samples, c.width));
        const Audio whole = read_wav(p);
        // Reads of one sample, of 999 and of FS must each add up to exactly read_wav's result.
        for (std::size_t n : {std::size_t(1), std::size_t(999), std::size_t(FS)}) EXPECT_EQ(stream_all(p, n), whole) << n;
    }

    // A cut-off file and one whose data size was left at a placeholder: what is there.
    auto p = write_raw(dir, "cut.wav", 2, 2, 44100, ints(2 * 5000, 2));
    std::string bytes = *read_file(p);
    // Cutting 1001 bytes, an odd count, ends the data inside a sample and inside a frame.
    write_file_atomic(p, bytes.substr(0, bytes.size() - 1001), 0644);
    EXPECT_EQ(stream_all(p, 4000), read_wav(p));
    const std::uint32_t huge = 0x7FFFFFFF;
    // bytes still holds the whole uncut file, rewritten with its data size at a placeholder far
    // past the end.
    std::memcpy(bytes.data() + 40, &huge, 4);
    write_file_atomic(p, bytes, 0644);
    EXPECT_EQ(stream_all(p, 4000), read_wav(p));
}

TEST(WavStream, RefusesWhatReadWavRefusesWithTheSameError) {
    TempDir dir;
    std::string float_wav = wav::format_wav(wav::Wav{1, 4, 24000, std::string(8, '\0')});
    // Byte 20 is the low byte of the format tag in the plain header.
    float_wav[20] = 3;  // format tag 3: floating point
    const auto fl = dir.path() / "float.wav";
    write_file_atomic(fl, float_wav, 0644);
    const auto junk = dir.path() / "junk.wav";
    write_file_atomic(junk, "RIFF\x04\x00\x00\x00WAVE", 0644);
    const std::filesystem::path files[] = {
        write_raw(dir, "w24.wav", 1, 3, FS, pcm({1, 2, 3}, 3)),  // 24-bit
        fl, junk, dir.path() / "missing.wav",
        write_raw(dir, "odd.wav", 1, 2, 4000037, pcm({1, 2}, 2)),  // a ratio too fine
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        // Each file must fail in read_wav, and opening a WavStream on it must fail with the same
        // type and text.
        const std::string want = thrown([&] { read_wav(f); });
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(thrown([&] { WavStream s(f); }), want);
    }
    // read_wav's length limit is for whole recordings only: one frame per second.
    const auto slow = write_raw(dir, "slow.wav", 1, 2, 1, std::string(200000, '\0'));
    EXPECT_THROW(read_wav(slow), wav::WavError);
    WavStream s(slow);
    // Resampled from one frame per second, the 100000 frames become 100000 · FS samples, and
    // reading from the stream still works.
    EXPECT_EQ(s.size(), 100000u * FS);
    EXPECT_EQ(s.read(5), Audio(5, 0.0f));
}

TEST(WriteWav, RoundTrip) {
    TempDir dir;
    // Writing scales by 32767, truncates and clips to ±32767, and reading divides by 32768. So 0.5
    // becomes 16383 and 0.123 becomes 4030, while 1.0 and 1.5 become 32767 and -1.0 and -2.0
    // become -32767.
    const Audio in{0.0f, 0.5f, -0.5f, 0.123f, 1.0f, 1.5f, -1.0f, -2.0f};
    const auto p = dir.path() / "rt.wav";
    write_wav(p, in);
    const Audio out = read_wav(p);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out[1], 16383 / 32768.0f);
    EXPECT_EQ(out[2], -16383 / 32768.0f);
    EXPECT_EQ(out[3], float(std::trunc(0.123f * 32767.0) / 32768.0));
    for (std::size_t i : {4, 5}) EXPECT_EQ(out[i], 0.999969482421875f);
    for (std::size_t i : {6, 7}) EXPECT_EQ(out[i], -0.999969482421875f);
    const wav::Wav w = wav::read_wav_file(p);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.sample_width, 2);
    EXPECT_EQ(w.frame_rate, std::uint32_t(FS));
    // Other rates are written as asked; an empty buffer is a valid file.
    write_wav(p, in, 8000);
    EXPECT_EQ(wav::read_wav_file(p).frame_rate, 8000u);
    EXPECT_EQ(read_wav(p).size(), 24u);
    write_wav(p, Audio{});
    EXPECT_TRUE(read_wav(p).empty());
    EXPECT_THROW(write_wav(dir.path() / "no" / "such" / "dir.wav", in), std::system_error);
}

TEST(Resample, LengthsAndRates) {
    // 11025 samples at 11025 per second are one second and become 24000 samples at FS, with the
    // constant level kept in the middle. A rate of FS returns the input unchanged, 48000 at 48000
    // per second become 24000, and a rate of 0 is refused.
    EXPECT_TRUE(resample(Audio{}, 11025).empty());
    const Audio x(11025, 0.25f);
    const Audio y = resample(x, 11025);
    ASSERT_EQ(y.size(), 24000u);
    EXPECT_NEAR(y[12000], 0.25f, 1e-3);
    EXPECT_EQ(resample(x, FS), x);
    EXPECT_EQ(resample(Audio(48000, 0.0f), 48000).size(), 24000u);
    EXPECT_THROW(resample(x, 0), InvalidValue);
}

}  // namespace
}  // namespace zelvo::tonecodec
