/*
 * Checks detail::lossy_wav, which turns WAV audio into mono at a lower rate and sample width
 * chosen by level, and describes the change in a note. Input files are built with wav::format_wav
 * from little-endian PCM, and outputs are read back with wav::parse_wav and turned into integer
 * samples. The tests cover each level's rate, width and frame count, and the exact mapping of
 * extreme samples. They also cover reading only whole frames, clamping of filter overshoot, and
 * the exception messages for files the step refuses.
 */
#include "squeeze.hpp"

#include "wavfile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace zelvo;
using namespace zelvo::squeeze;

namespace {

// Each sample becomes two little-endian bytes, low then high; negative values give their
// two's-complement bytes.
std::string pcm16(const std::vector<int>& samples) {
    std::string s;
    for (int v : samples) {
        s.push_back(char(v & 0xFF));
        s.push_back(char((v >> 8) & 0xFF));
    }
    return s;
}

std::string wav_file(int channels, int width, std::uint32_t rate, std::string data) {
    return wav::format_wav(wav::Wav{channels, width, rate, std::move(data)});
}

std::vector<int> samples16(const std::string& data) {
    std::vector<int> out;
    // Rebuilds signed 16-bit samples from byte pairs; an odd last byte is ignored.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        out.push_back(std::int16_t(std::uint8_t(data[i]) | std::uint8_t(data[i + 1]) << 8));
    return out;
}

std::vector<int> samples8(const std::string& data) {
    std::vector<int> out;
    // 8-bit WAV samples are unsigned, with 128 as silence.
    for (char c : data) out.push_back(std::uint8_t(c));
    return out;
}

}  // namespace

TEST(LossyWav, LevelsSetRateDepthAndMono) {
    // 0.1 s of 48 kHz 16-bit stereo.
    std::vector<int> s;
    for (int i = 0; i < 4800; ++i) {
        // A 440 Hz sine of amplitude 8000; the right channel is -v/2, so the mono mix is about
        // v/4.
        int v = int(8000 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
        s.push_back(v);
        s.push_back(-v / 2);
    }
    std::string in = wav_file(2, 2, 48000, pcm16(s));
    struct Case { int level; std::uint32_t rate; int width; std::size_t frames; const char* note; };
    // Frames are ceil(4800 * rate / 48000): 1600 at 16 kHz, 4800*11025/48000 = 1102.5, which
    // rounds up to 1103, and 800 at 8 kHz.
    const Case cases[] = {
        {1, 16000, 2, 1600, "WAV 48000 Hz 16-bit 2 ch -> 16000 Hz 16-bit mono"},
        {2, 11025, 1, 1103, "WAV 48000 Hz 16-bit 2 ch -> 11025 Hz 8-bit mono"},  // ceil(4800*147/640)
        {3, 8000, 1, 800, "WAV 48000 Hz 16-bit 2 ch -> 8000 Hz 8-bit mono"},
    };
    for (const auto& c : cases) {
        LossyResult r = detail::lossy_wav("take.wav", in, c.level);
        EXPECT_EQ(r.name, "take.wav");
        EXPECT_EQ(r.note, c.note);
        wav::Wav out = wav::parse_wav(r.content);
        EXPECT_EQ(out.channels, 1);
        EXPECT_EQ(out.frame_rate, c.rate);
        EXPECT_EQ(out.sample_width, c.width);
        EXPECT_EQ(out.frame_count(), c.frames);
        // A 44-byte header plus the data, plus one pad byte when the data length is odd: 1103
        // one-byte frames give 44 + 1103 + 1 = 1148.
        EXPECT_EQ(r.content.size(), 44 + c.frames * std::size_t(c.width) + (c.frames * std::size_t(c.width) & 1));
    }
}

TEST(LossyWav, SampleMappingsWithoutResampling) {
    const std::vector<int> extremes{32767, 0, -32768};
    // 16-bit to 16-bit (16 kHz at level 1).
    auto r = detail::lossy_wav("a.wav", wav_file(1, 2, 16000, pcm16(extremes)), 1);
    EXPECT_EQ(r.note, "WAV 16000 Hz 16-bit 1 ch -> 16000 Hz 16-bit mono");
    // 16-bit extremes come out one step inward: 32767 becomes 32766 and -32768 becomes -32767,
    // while 0 stays 0.
    EXPECT_EQ(samples16(wav::parse_wav(r.content).data), (std::vector<int>{32766, 0, -32767}));
    // 16-bit to 8-bit (8 kHz at level 3): the rate stays.
    r = detail::lossy_wav("a.wav", wav_file(1, 2, 8000, pcm16({0, 32767, -32768})), 3);
    EXPECT_EQ(r.note, "WAV 8000 Hz 16-bit 1 ch -> 8000 Hz 8-bit mono");
    // 16-bit to 8-bit maps 0 to 128, the maximum to 254 and the minimum to 1, a range symmetric
    // around 128.
    EXPECT_EQ(samples8(wav::parse_wav(r.content).data), (std::vector<int>{128, 254, 1}));
    // 8-bit to 8-bit.
    r = detail::lossy_wav("a.wav", wav_file(1, 1, 8000, std::string("\x80\xFF\x00", 3)), 3);
    // 8-bit input gives the same mapping: 0x80, 0xFF and 0x00 become 128, 254 and 1.
    EXPECT_EQ(samples8(wav::parse_wav(r.content).data), (std::vector<int>{128, 254, 1}));
    // A stereo frame of +0.5 and -0.5 full scale is silence.
    r = detail::lossy_wav("a.wav", wav_file(2, 2, 16000, pcm16({16384, -16384, 16384, -16384})), 1);
    // The mono value is the mean of the channels: (16384 - 16384) / 2 = 0 for both frames.
    EXPECT_EQ(samples16(wav::parse_wav(r.content).data), (std::vector<int>{0, 0}));
}

TEST(LossyWav, ReadsTheWholeFramesItsDataChunkAnnounces) {
    // A complete data chunk of 6 bytes holds one 16-bit stereo frame and a stray half.
    auto r = detail::lossy_wav("a.wav", wav_file(2, 2, 16000, pcm16({16384, 16384, 100})), 1);
    // Six bytes are one whole stereo frame of 16384 and 16384 plus a stray sample of 100; only the
    // frame is used and comes out as 16383.
    EXPECT_EQ(samples16(wav::parse_wav(r.content).data), (std::vector<int>{16383}));
}

TEST(LossyWav, FilterOvershootIsClampedNotWrapped) {
    // A full-scale square wave rings above full scale after the low-pass filter.
    std::vector<int> s;
    // A full-scale square wave with 120 samples per half period, 200 Hz at 48 kHz.
    for (int i = 0; i < 4800; ++i) s.push_back((i / 120) % 2 ? -32768 : 32767);
    for (int level : {1, 3}) {
        auto r = detail::lossy_wav("sq.wav", wav_file(1, 2, 48000, pcm16(s)), level);
        wav::Wav out = wav::parse_wav(r.content);
        std::vector<int> v = level == 1 ? samples16(out.data) : samples8(out.data);
        int zero = level == 1 ? 0 : 128;
        int top = level == 1 ? 32767 : 255;
        // 200 Hz has rate/400 samples per half period: 40 at 16 kHz and 20 at 8 kHz.
        std::size_t per_half = out.frame_rate / 400;  // 120 samples at 48 kHz
        int clamped = 0;
        // The first and last half periods are skipped, and the sign is checked only in the middle
        // three quarters of each half, away from the edges where the filtered wave crosses zero.
        for (std::size_t k = per_half; k + per_half < v.size(); ++k) {
            std::size_t in_half = k % per_half;
            bool positive = (k / per_half) % 2 == 0;
            if (in_half > per_half / 8 && in_half < per_half * 7 / 8) {
                EXPECT_EQ(v[k] > zero, positive) << "level " << level << " k " << k;
            }
            // At least one sample must sit exactly at full scale, which shows that overshoot is
            // clamped; a wrapped value would flip sign and fail the check above.
            clamped += v[k] == top;
        }
        EXPECT_GT(clamped, 0) << level;
    }
}

TEST(LossyWav, RefusesWhatItCannotReduce) {
    // Returns the exception's message, or "no failure" when the call returns normally.
    auto message = [](const std::string& data, int level) {
        try {
            detail::lossy_wav("x.wav", data, level);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    // 3-byte and 4-byte samples get the fixed message.
    EXPECT_EQ(message(wav_file(1, 3, 8000, std::string(9, '\0')), 1), "only 8 and 16-bit WAV");
    EXPECT_EQ(message(wav_file(2, 4, 8000, std::string(16, '\0')), 1), "only 8 and 16-bit WAV");
    // A file cut off inside a frame: 1.5 of the 2 frames its data chunk announces.
    std::string cut = wav_file(2, 2, 8000, std::string(8, '\0'));
    // Eight data bytes are two 16-bit stereo frames; dropping the last 2 bytes leaves one and a
    // half.
    EXPECT_NE(message(cut.substr(0, cut.size() - 2), 1), "no failure");
    // Level 4 is refused for WAV.
    EXPECT_NE(message(wav_file(1, 2, 8000, ""), 4), "no failure");
    EXPECT_NE(message("", 1), "no failure");
    // A RIFF header that declares 4 bytes and holds only "WAVE", with no chunks.
    EXPECT_NE(message("RIFF\x04\x00\x00\x00WAVE", 1), "no failure");
    // A rate that shares no useful divisor with the target is refused, not attempted.
    EXPECT_NE(message(wav_file(1, 2, 4000000007u, std::string(200, '\0')), 1), "no failure");
    // An empty recording is still a recording.
    EXPECT_EQ(message(wav_file(1, 2, 44100, ""), 2), "no failure");
}
