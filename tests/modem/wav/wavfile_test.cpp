/*
 * Tests for the WAV module: writing and parsing headers, converting samples, resampling in one
 * call, lazily and in pieces, and reading a file block by block. Small helpers build RIFF files
 * byte by byte, so a test can place chunks, padding and cut-off points exactly where it wants
 * them. parse_wav is the reference result that read_wav_file and WavReader are checked against.
 * The resampling tests compare resample_rate with a sine computed directly. LazyResample and
 * StreamResampler are compared with resample_rate, sample for sample.
 */
#include "wavfile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <system_error>
#include <unistd.h>

using namespace zelvo;
using namespace zelvo::wav;

namespace {

// RIFF stores sizes little-endian, lowest byte first: 0x12345678 comes out as the bytes 0x78,
// 0x56, 0x34, 0x12.
std::string le32(std::uint32_t v) {
    return {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24)};
}

// The size field holds the body length without the pad byte. An odd body gets one zero byte so the
// next chunk starts at an even offset. chunk("LIST", "abc") is 4 + 4 + 3 + 1 = 12 bytes.
std::string chunk(std::string_view id, std::string_view body) {
    std::string out(id);
    out += le32(std::uint32_t(body.size()));
    out += body;
    if (body.size() & 1) out.push_back('\0');
    return out;
}

// A fmt chunk body: tag, channels, rate, byte rate, block align, bits.
std::string fmt_body(int tag, int channels, std::uint32_t rate, int bits) {
    std::string b;
    auto put16 = [&](int v) { b.push_back(char(v & 0xFF)); b.push_back(char(v >> 8 & 0xFF)); };
    put16(tag);
    put16(channels);
    b += le32(rate);
    // Byte rate is rate * channels * bytes per sample, with the bytes rounded up from the bits.
    // For 24 bits that is 3 bytes, so stereo at 48000 gives 48000 * 2 * 3 = 288000.
    b += le32(rate * std::uint32_t(channels * ((bits + 7) / 8)));
    // Block align is the size of one frame: channels times bytes per sample.
    put16(channels * ((bits + 7) / 8));
    put16(bits);
    return b;
}

// The RIFF size counts the "WAVE" tag and the chunks but not the 8-byte RIFF header itself, hence
// 4 + chunks.size().
std::string riff(std::string_view chunks) {
    return "RIFF" + le32(std::uint32_t(4 + chunks.size())) + "WAVE" + std::string(chunks);
}

// Sample i is amp * sin(2 pi freq i / rate), starting at phase zero. The resampling tests evaluate
// the same formula at the output rate to get the expected values.
std::vector<float> sine(std::size_t n, double freq, double rate, double amp = 1.0) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = float(amp * std::sin(2 * std::numbers::pi * freq * double(i) / rate));
    return x;
}

// Peak absolute value of samples [from, to).
double peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double p = 0;
    // Indices past the end are ignored, so callers may pass a range longer than the vector.
    for (std::size_t i = from; i < to && i < x.size(); ++i) p = std::max(p, double(std::abs(x[i])));
    return p;
}

}  // namespace

TEST(WavFormat, RoundTripsEveryLayout) {
    struct Case { int channels, width; std::uint32_t rate; std::size_t bytes; };
    // Lengths 7 and 0 cover the pad byte and an empty data chunk. The other lengths hold whole
    // frames: 18 bytes of six 3-byte channels is one frame, and 36 bytes of three 4-byte channels
    // is three.
    const Case cases[] = {{1, 1, 8000, 7}, {1, 2, 24000, 10}, {2, 2, 48000, 12},
                          {3, 4, 11025, 36}, {1, 2, 16000, 0}, {6, 3, 96000, 18}};
    for (const auto& c : cases) {
        Wav w{c.channels, c.width, c.rate, std::string(c.bytes, '\0')};
        // The bytes follow i * 37 + 1 and wrap in a char, so they differ from their neighbours and
        // a shifted or reordered copy would not compare equal.
        for (std::size_t i = 0; i < c.bytes; ++i) w.data[i] = char(i * 37 + 1);
        std::string file = format_wav(w);
        // A plain header is 44 bytes: 12 for RIFF/WAVE, 24 for the fmt chunk and 8 for the data
        // chunk header. That puts "data" at offset 36. An odd data length adds one pad byte.
        EXPECT_EQ(file.size(), 44 + c.bytes + (c.bytes & 1));
        EXPECT_EQ(file.substr(36, 4), "data");
        Wav back = parse_wav(file);
        EXPECT_EQ(back.channels, c.channels);
        EXPECT_EQ(back.sample_width, c.width);
        EXPECT_EQ(back.frame_rate, c.rate);
        EXPECT_EQ(back.data, w.data);
        EXPECT_EQ(back.frame_count(), c.bytes / std::size_t(c.channels * c.width));
    }
}

TEST(WavFormat, RefusesWhatAHeaderCannotHold) {
    // format_wav refuses zero channels, 5 bytes per sample and rate 0 with InvalidValue, not with
    // WavError.
    EXPECT_THROW(format_wav(Wav{0, 2, 8000, ""}), InvalidValue);
    EXPECT_THROW(format_wav(Wav{1, 5, 8000, ""}), InvalidValue);
    EXPECT_THROW(format_wav(Wav{1, 2, 0, ""}), InvalidValue);
}

TEST(WavParse, SkipsOtherChunksAndPadding) {
    // Chunks before, between and after fmt and data are skipped. "abc" and "x" are odd-length, so
    // their pad bytes must be skipped too.
    std::string file = riff(chunk("LIST", "abc") + chunk("fmt ", fmt_body(1, 2, 44100, 16)) +
                            chunk("fact", "1234") + chunk("data", "ABCDEFGH") + chunk("junk", "x"));
    Wav w = parse_wav(file);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.frame_rate, 44100u);
    EXPECT_EQ(w.data, "ABCDEFGH");
}

TEST(WavParse, ExtensiblePcmIsAccepted) {
    // Tag 0xFFFE marks the extensible layout. The sample format is then taken from the sub-format
    // bytes appended after the 16-byte basic body.
    std::string body = fmt_body(0xFFFE, 2, 48000, 24);
    body += std::string("\x16\x00\x18\x00\x03\x00\x00\x00", 8);  // cbSize, valid bits, mask
    body += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
    Wav w = parse_wav(riff(chunk("fmt ", body) + chunk("data", "123456")));
    EXPECT_EQ(w.sample_width, 3);
    EXPECT_EQ(w.data, "123456");
    // Offset 24 is the first sub-format byte. It follows the 16-byte basic body plus cbSize, valid
    // bits and channel mask (2 + 2 + 4 bytes).
    body[24] = 3;  // IEEE float sub-format
    EXPECT_THROW(parse_wav(riff(chunk("fmt ", body) + chunk("data", "123456"))), WavError);
}

TEST(WavParse, CutOffDataChunkYieldsWhatIsThere) {
    std::string head = riff(chunk("fmt ", fmt_body(1, 2, 8000, 16)));
    // A recorder that never finished its header leaves a placeholder size.
    std::string placeholder = head + "data" + le32(0x7FFFFFFF) + "abcde";
    // The announced size is far beyond the end of the input, so the data runs to the end: five
    // bytes.
    EXPECT_EQ(parse_wav(placeholder).data, "abcde");
    EXPECT_EQ(parse_wav(placeholder).frame_count(), 1u);  // stereo 16-bit
    // Cut off inside the announced frames: what is there, the partial frame included.
    EXPECT_EQ(parse_wav(head + "data" + le32(8) + "abcdef").data, "abcdef");
    // A complete chunk gives the whole frames it holds; a stray partial frame is no sound.
    EXPECT_EQ(parse_wav(riff(chunk("fmt ", fmt_body(1, 2, 8000, 16)) + chunk("data", "abcdef") +
                             chunk("LIST", "info"))).data, "abcd");
    // The header announces 6 bytes but 8 follow. Only the announced 6 count, and dropping the
    // trailing 2-byte partial frame leaves "abcd".
    EXPECT_EQ(parse_wav(head + "data" + le32(6) + "abcdefgh").data, "abcd");
    // A data chunk header with nothing after it is an empty recording.
    EXPECT_EQ(parse_wav(head + "data" + le32(100)).data, "");
}

TEST(WavParse, RefusesWhatIsNotIntegerPcm) {
    // This valid mono 16-bit fmt chunk is reused by the cases that break the file in other ways:
    // the RIFF tag, the form type, a missing chunk or the chunk order. The last case has a 4-byte
    // fmt body, shorter than a fmt chunk needs.
    const std::string fmt16 = chunk("fmt ", fmt_body(1, 1, 8000, 16));
    const std::string cases[] = {
        "",
        "RIFF",
        "RIFX" + le32(4) + "WAVE" + fmt16 + chunk("data", ""),
        "RIFF" + le32(4) + "AVI " + fmt16 + chunk("data", ""),
        riff(fmt16),                                               // no data chunk
        riff(chunk("data", "ab")),                                 // no fmt chunk
        riff(chunk("data", "ab") + fmt16),                         // data before fmt
        riff(chunk("fmt ", fmt_body(3, 1, 8000, 32)) + chunk("data", "abcd")),  // float
        riff(chunk("fmt ", fmt_body(1, 0, 8000, 16)) + chunk("data", "ab")),
        riff(chunk("fmt ", fmt_body(1, 1, 0, 16)) + chunk("data", "ab")),
        riff(chunk("fmt ", fmt_body(1, 1, 8000, 0)) + chunk("data", "ab")),
        riff(chunk("fmt ", "\x01\x00\x01\x00") + chunk("data", "ab")),
    };
    // PrintToString shows the failing input with its unprintable bytes escaped.
    for (const auto& c : cases) EXPECT_THROW(parse_wav(c), WavError) << testing::PrintToString(c);
}

TEST(WavParse, EveryPrefixOfAFileParsesOrIsRefused) {
    std::string file = riff(chunk("LIST", "info") + chunk("fmt ", fmt_body(1, 2, 8000, 16)) +
                            chunk("data", "0123456789"));
    // Every length from 0 to the whole file is tried, so the cut falls inside every header field
    // and chunk. parse_wav must either throw WavError or return at most the 10 data bytes. Any
    // other exception escapes the try and fails the test.
    for (std::size_t n = 0; n <= file.size(); ++n) {
        try {
            Wav w = parse_wav(std::string_view(file).substr(0, n));
            EXPECT_LE(w.data.size(), 10u);
        } catch (const WavError&) {
        }
    }
}

TEST(WavFile, WritesAndReadsBackWithinItsLimit) {
    // The directory name carries the process id, so separate processes running this test do not
    // share files.
    auto dir = std::filesystem::temp_directory_path() / ("wavfile_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // to_pcm16 writes 2 bytes per sample, matching the width of 2. The value 1.5 lies outside [-1,
    // 1] and is clipped.
    Wav w{1, 2, 24000, to_pcm16(std::vector<float>{0.5f, -0.5f, 1.5f})};
    write_wav_file(dir / "a.wav", w);
    Wav back = read_wav_file(dir / "a.wav");
    EXPECT_EQ(back.data, w.data);
    // The written file is 44 + 6 = 50 bytes, which is more than the limit of 40 given here, so the
    // read is refused.
    EXPECT_THROW(read_wav_file(dir / "a.wav", 40), WavError);
    // A missing file surfaces as an OS error (std::system_error), not as a format error.
    EXPECT_THROW(read_wav_file(dir / "missing.wav"), std::system_error);
    std::filesystem::remove_all(dir);
}

TEST(WavSamples, IntegerToFloat) {
    // 8-bit samples are unsigned and centred on 128: 0x80 gives 0, 0x00 gives -1, and 0xFF gives
    // 127 / 128 = 0.9921875.
    EXPECT_EQ(to_float(std::string("\x80\x00\xFF", 3), 1), (std::vector<float>{0.0f, -1.0f, 0.9921875f}));
    // 16-bit: 1, -32768, 32767; a trailing odd byte is dropped.
    EXPECT_EQ(to_float(std::string("\x01\x00\x00\x80\xFF\x7F\x05", 7), 2),
              (std::vector<float>{1 / 32768.0f, -1.0f, 32767 / 32768.0f}));
    // In 32 bits, 0x80000000 is -1 and 0x40000000 is 2^30 / 2^31 = 0.5. The ninth byte is an
    // incomplete sample and is dropped.
    EXPECT_EQ(to_float(std::string("\x00\x00\x00\x80\x00\x00\x00\x40\x01", 9), 4),
              (std::vector<float>{-1.0f, 0.5f}));
    EXPECT_THROW(to_float("abc", 3), InternalError);
}

TEST(WavSamples, MixToMonoAveragesWholeFrames) {
    std::vector<float> st{0.5f, -0.5f, 1.0f, 0.0f, 0.25f};
    // The frames (0.5, -0.5) and (1.0, 0.0) average to 0.0 and 0.5. The lone 0.25 is not a whole
    // frame and is dropped. With one channel the samples come back unchanged.
    EXPECT_EQ(mix_to_mono(st, 2), (std::vector<float>{0.0f, 0.5f}));
    EXPECT_EQ(mix_to_mono(st, 1), st);
    EXPECT_EQ(mix_to_mono(std::vector<float>{0.3f, 0.6f, 0.9f}, 3), (std::vector<float>{0.6f}));
}

TEST(WavSamples, FloatToIntegerTruncatesAndClips) {
    std::vector<float> v{0.5f, -0.5f, 1.0f, 7.0f, -1.0f, -7.0f, 0.0f, NAN};
    // In 16 bits a sample becomes v * 32767 truncated toward zero. 0.5 gives 16383.5, stored as
    // 16383. 1.0 and 7.0 both give 32767, while -1.0 and -7.0 give -32767 rather than -32768. NaN
    // becomes 0.
    std::vector<float> back = to_float(to_pcm16(v), 2);
    std::vector<float> want{16383 / 32768.0f, -16383 / 32768.0f, 32767 / 32768.0f, 32767 / 32768.0f,
                            -32767 / 32768.0f, -32767 / 32768.0f, 0.0f, 0.0f};
    EXPECT_EQ(back, want);
    // 8-bit: v * 127 + 128 clamped to 0..255 and truncated.
    EXPECT_EQ(to_pcm8(v), std::string("\xBF\x40\xFF\xFF\x01\x00\x80\x80", 8));
}

TEST(Resample, OutputLengthIsCeilOfTheRatio) {
    struct Case { std::size_t n; std::uint64_t up, down; std::size_t want; };
    // The expected length is ceil(n * up / down). 7 / 3 = 2.33 gives 3. 11025 * 320 / 147 = 24000
    // exactly. 100 * 147 / 640 = 22.97 gives 23. One sample divided by 6 still gives 1.
    const Case cases[] = {{0, 1, 2, 0},      {1, 1, 6, 1},       {7, 1, 3, 3},
                          {11025, 320, 147, 24000}, {100, 147, 640, 23}, {5, 3, 1, 15}};
    for (const auto& c : cases) {
        std::vector<float> x(c.n, 0.1f);
        EXPECT_EQ(resample_poly(x, c.up, c.down).size(), c.want) << c.up << "/" << c.down;
    }
}

TEST(Resample, UnitGainAndNoDelay) {
    // A slow tone in the pass band comes out at full amplitude, in phase: output k
    // lies at input time k * down / up.
    struct Case { std::uint64_t rate_in, rate_out; };
    const Case cases[] = {{48000, 16000}, {48000, 11025}, {11025, 24000}, {22050, 16000}, {8000, 24000}};
    for (const auto& c : cases) {
        const double f = 440;
        // The input is one second long, so the output must be exactly rate_out samples.
        auto x = sine(std::size_t(c.rate_in), f, double(c.rate_in), 0.8);
        auto y = resample_rate(x, c.rate_in, c.rate_out);
        ASSERT_EQ(y.size(), std::size_t(c.rate_out));
        double worst = 0;
        // Only the middle 80% is compared, which keeps the edges of the output out of the check.
        // Output k is compared with the sine at time k / rate_out, so any delay through the filter
        // would show up as error.
        for (std::size_t k = c.rate_out / 10; k < c.rate_out * 9 / 10; ++k) {
            double want = 0.8 * std::sin(2 * std::numbers::pi * f * double(k) / double(c.rate_out));
            worst = std::max(worst, std::abs(double(y[k]) - want));
        }
        EXPECT_LT(worst, 2e-3) << c.rate_in << " -> " << c.rate_out;
        // The DC gain is read in the middle of the output, away from both ends.
        std::vector<float> dc(4000, 0.5f);
        auto ydc = resample_rate(dc, c.rate_in, c.rate_out);
        EXPECT_NEAR(ydc[ydc.size() / 2], 0.5, 1e-4);
    }
}

TEST(Resample, StopBandIsSuppressed) {
    // 48 kHz to 16 kHz: a tone at 10 kHz (above the new 8 kHz Nyquist) must vanish,
    // one at 6 kHz pass.
    auto loud = resample_rate(sine(48000, 10000, 48000), 48000, 16000);
    // The window of samples 1000 to 15000 stays clear of the edges of the 16000-sample output.
    EXPECT_LT(peak(loud, 1000, 15000), 1e-3);
    auto kept = resample_rate(sine(48000, 6000, 48000), 48000, 16000);
    EXPECT_NEAR(peak(kept, 1000, 15000), 1.0, 0.01);
    // Up-sampling 8 kHz to 24 kHz leaves no images of a 3 kHz tone above 4 kHz.
    auto up = resample_rate(sine(8000, 3000, 8000), 8000, 24000);
    std::vector<float> image(up.size());
    // Subtracting the ideal 3 kHz sine at 24 kHz leaves only images and conversion error, and that
    // difference is what gets measured.
    auto ref = sine(up.size(), 3000, 24000);
    for (std::size_t i = 0; i < up.size(); ++i) image[i] = up[i] - ref[i];
    EXPECT_LT(peak(image, 2000, 22000), 1e-2);
}

TEST(Resample, LazyViewIsTheFullConversionSampleForSample) {
    // Bursts between silences, lengths about the view's blocks, rates up and down,
    // equal, and one whose filter is too large to keep.
    struct Case { std::size_t n; std::uint64_t rate_in; };
    const Case cases[] = {{0, 22050}, {1, 22050}, {63, 8000}, {65, 44100}, {1001, 22050},
                          {4097, 48000}, {777, 24000}, {500, 7001}, {3000, 11025}};
    for (const auto& c : cases) {
        std::vector<float> x(c.n, 0.0f);
        // A burst sits between a third and a half of the input, with silence around it. The last
        // sample is nonzero so the end of the conversion depends on the final input.
        for (std::size_t i = c.n / 3; i < c.n / 2; ++i) x[i] = float(0.9 * std::sin(0.3 * double(i)));
        if (c.n) x.back() = -0.25f;
        const auto full = resample_rate(x, c.rate_in, 24000);
        // LazyResample computes outputs on demand. Every one must equal the eager result exactly,
        // not just closely.
        const LazyResample y(x, c.rate_in, 24000);
        ASSERT_EQ(y.size(), full.size()) << c.n << " at " << c.rate_in;
        for (std::size_t k = 0; k < full.size(); ++k) {
            ASSERT_EQ(y[k], full[k]) << k << " of " << c.n << " at " << c.rate_in;
            // bound over [k, k + 1) must be at least the magnitude of output k. The empty range
            // checked below gives 0.
            ASSERT_GE(y.bound(k, k + 1), std::fabs(full[k])) << k << " of " << c.n << " at " << c.rate_in;
        }
        EXPECT_EQ(y.bound(0, 0), 0.0);
    }
}

TEST(Resample, RefusesRatiosBeyondTheFilterCap) {
    std::vector<float> x(10, 0.0f);
    // A down factor one above MAX_RESAMPLE_FACTOR is refused.
    EXPECT_THROW(resample_poly(x, 1, MAX_RESAMPLE_FACTOR + 1), InvalidValue);
    // The ratio cannot be reduced, so it stays 262147 / 16000, which is too large for the filter.
    EXPECT_THROW(resample_rate(x, 16000, 262147), InvalidValue);  // gcd 1
    // Equal rates return the input unchanged.
    EXPECT_EQ(resample_rate(x, 8000, 8000), x);
}

TEST(StreamResample, PiecesJoinToTheWholeResampling) {
    // Bit for bit, whatever the pieces: the decoder's events depend on every sample.
    struct Case { std::uint64_t rate_in, rate_out; std::size_t n; };
    // The cases cover down-sampling, up-sampling, equal rates, a single sample and no samples.
    const Case cases[] = {{48000, 24000, 48000}, {44100, 24000, 9001}, {11025, 24000, 3000}, {8000, 24000, 1},
                          {96000, 24000, 20000}, {24000, 24000, 5000}, {22050, 24000, 0}};
    // Pieces range from one sample up to 65536, which is more than any case's length, so one piece
    // can be the whole input.
    const std::size_t pieces[] = {1, 7, 1000, 65536};
    for (const auto& c : cases) {
        std::vector<float> x = sine(c.n, 1234.5, double(c.rate_in), 0.7);
        // Every 97th sample is overwritten with a step value, so the input is not a pure tone.
        for (std::size_t i = 0; i < x.size(); i += 97) x[i] = float(i % 13) / 13.0f - 0.5f;
        const std::vector<float> whole = resample_rate(x, c.rate_in, c.rate_out);
        for (std::size_t piece : pieces) {
            // The total input length is given up front, so output_length can equal resample_rate's
            // length before any data is pushed.
            StreamResampler rs(c.rate_in, c.rate_out, x.size());
            EXPECT_EQ(rs.output_length(), whole.size());
            std::vector<float> joined;
            for (std::size_t at = 0; at < x.size(); at += piece) {
                rs.push(std::span<const float>(x).subspan(at, std::min(piece, x.size() - at)));
                // Output is drained in requests of piece / 3 + 1 samples until pull returns 0. The
                // request size is therefore unrelated to the push size. pull appends to joined.
                while (rs.pull(piece / 3 + 1, joined) > 0) {
                }
            }
            // Once all input has been pushed and drained, nothing is left.
            EXPECT_EQ(rs.left(), 0u);
            EXPECT_EQ(joined, whole) << c.rate_in << " -> " << c.rate_out << " in pieces of " << piece;
        }
    }
    // An oversized ratio is refused when the resampler is constructed, except when the total
    // length is 0. That matches resample_rate on empty input.
    EXPECT_THROW(StreamResampler(16000, 262147, 10), InvalidValue);
    EXPECT_NO_THROW(StreamResampler(16000, 262147, 0));  // as resample_rate of nothing
}

TEST(WavReader, ReadsWhatParseWavFindsInBlocks) {
    const auto dir = std::filesystem::temp_directory_path() / ("wavreader-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string frames = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";  // 30 bytes: 7 stereo 16-bit frames and 2 bytes
    struct Case { const char* name; std::string file; };
    // parse_wav on each whole file gives the result the reader must reproduce. "partial frame
    // announced" holds 30 data bytes, and the reader yields the 28 that make whole frames. "cut
    // off" announces 4000 bytes but holds 30.
    const Case cases[] = {
        {"plain", riff(chunk("fmt ", fmt_body(1, 2, 8000, 16)) + chunk("data", frames.substr(0, 28)))},
        {"other chunks first", riff(chunk("LIST", "abc") + chunk("fmt ", fmt_body(1, 2, 8000, 16)) +
                                    chunk("junk", std::string(9, 'j')) + chunk("data", frames.substr(0, 28)))},
        {"partial frame announced", riff(chunk("fmt ", fmt_body(1, 2, 8000, 16)) + chunk("data", frames))},
        {"cut off", riff(chunk("fmt ", fmt_body(1, 2, 8000, 16))) + "data" + le32(4000) + frames},
        {"8-bit mono", riff(chunk("fmt ", fmt_body(1, 1, 11025, 8)) + chunk("data", frames.substr(0, 5)))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = dir / "f.wav";
        // The temporary ofstream is flushed and closed at the end of the statement, before the
        // reader opens the file.
        std::ofstream(p, std::ios::binary) << c.file;
        const Wav whole = parse_wav(c.file);
        WavReader r(p);
        EXPECT_EQ(r.channels(), whole.channels);
        EXPECT_EQ(r.sample_width(), whole.sample_width);
        EXPECT_EQ(r.frame_rate(), whole.frame_rate);
        EXPECT_EQ(r.frame_count(), whole.frame_count());
        std::string joined;
        for (std::string b = r.read(3); !b.empty(); b = r.read(3)) joined += b;
        // The reader yields whole frames only, so the expected bytes are parse_wav's data cut to
        // frame_count * frame_bytes.
        EXPECT_EQ(joined, whole.data.substr(0, whole.frame_count() * whole.frame_bytes()));
        EXPECT_EQ(r.frames_left(), 0u);
    }
    // What parse_wav refuses, the reader refuses with the same text.
    for (const std::string& bad : {std::string("RIFF"), riff(chunk("fmt ", fmt_body(3, 1, 8000, 32)) + chunk("data", "")),
                                  riff(chunk("data", "xx")), riff(chunk("fmt ", fmt_body(1, 1, 8000, 16)))}) {
        // The refused files are a bare "RIFF", a float format, data without fmt, and fmt without
        // data. The reader's constructor must throw the same message as parse_wav.
        std::ofstream(dir / "bad.wav", std::ios::binary) << bad;
        std::string want, got;
        try { parse_wav(bad); } catch (const WavError& e) { want = e.what(); }
        try { WavReader r(dir / "bad.wav"); } catch (const WavError& e) { got = e.what(); }
        // An empty want would mean parse_wav accepted the file, and the comparison would prove
        // nothing.
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(got, want);
    }
    EXPECT_THROW(WavReader(dir / "missing.wav"), std::system_error);
    // A file cut short after it was opened.
    std::ofstream(dir / "f.wav", std::ios::binary) << riff(chunk("fmt ", fmt_body(1, 1, 8000, 16)) + chunk("data", frames));
    WavReader r(dir / "f.wav");
    // The file had 44 header bytes and 30 data bytes. Cutting it to 50 leaves 6 data bytes, so
    // reading 100 runs past the new end and must throw WavError.
    std::filesystem::resize_file(dir / "f.wav", 50);
    EXPECT_THROW(r.read(100), WavError);
    std::filesystem::remove_all(dir);
}
