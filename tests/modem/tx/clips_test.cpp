// Callsign audio (spoken and Morse), silence trimming, the clip memo and the website clip.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "tonecodec.hpp"
#include "wavfile.hpp"
#include "tx_fixture.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {
namespace {

using testing::peak;
using testing::TempDir;

class Clips : public ::testing::Test {
protected:
    // Every Clips test starts with a fresh temporary directory holding clips named after the
    // characters of "ab1", so any other character has no clip there.
    void SetUp() override { testing::write_clips(dir.path(), "ab1"); }
    TempDir dir;
};

TEST_F(Clips, SpokenCallsignJoinsTrimmedClipsWithGaps) {
    const CallsignAudio v = spoken_callsign("aB 1", 0.7, dir.path());
    // a, B and 1 all have clips, and the space is dropped without being listed, so nothing is
    // skipped.
    EXPECT_TRUE(v.skipped.empty());
    EXPECT_FALSE(v.morse);
    // Each clip: 0.1 s of tone with 120 samples kept on each side (the first loud sample
    // is sample 1 of the tone), then a 3,600-sample gap.
    const std::size_t clip = std::size_t(0.1 * FS) - 1 + 2 * 120;
    // Three clips of clip + 3,600 samples each, the last gap included, to within 6 samples.
    EXPECT_NEAR(double(v.audio.size()), double(3 * (clip + 3600)), 6.0);
    // The loudest sample is scaled to the requested level of 0.7.
    EXPECT_NEAR(peak(v.audio), 0.7f, 1e-6);
    // The joined audio ends with a full gap after the last clip, not only between clips.
    for (std::size_t i = v.audio.size() - 3600; i < v.audio.size(); ++i) ASSERT_EQ(v.audio[i], 0.0f);
    // Upper case reads the lower-case clip.
    EXPECT_EQ(spoken_callsign("A", 0.7, dir.path()).audio, spoken_callsign("a", 0.7, dir.path()).audio);
}

TEST_F(Clips, SpokenCallsignSkipsWhatHasNoClip) {
    const CallsignAudio v = spoken_callsign("a/dé b", 0.7, dir.path());
    // Skipped characters come back upper-cased, one entry each, in callsign order; the space is
    // not listed.
    EXPECT_EQ(v.skipped, (std::vector<std::string>{"/", "D", "É"}));
    EXPECT_FALSE(v.audio.empty());
    // A skipped character leaves nothing behind, not even a gap, so the result equals the callsign
    // made of the clips that exist.
    EXPECT_EQ(v.audio, spoken_callsign("ab", 0.7, dir.path()).audio);
    // Whitespace alone yields neither audio nor skipped characters.
    const CallsignAudio none = spoken_callsign("  \t", 0.7, dir.path());
    EXPECT_TRUE(none.audio.empty());
    EXPECT_TRUE(none.skipped.empty());
}

TEST_F(Clips, UnreadableClipFailsTheCall) {
    // A clip that exists but is not a WAV file raises an error instead of being skipped.
    std::ofstream(dir.path() / "c.wav") << "not a wav file at all, not even RIFF";
    EXPECT_ANY_THROW(spoken_callsign("c", 0.7, dir.path()));
}

TEST(Morse, Timings) {
    struct Case { const char* callsign; std::size_t samples; std::vector<std::string> skipped; };
    // One Morse unit is 1,440 samples: e is one dot unit, t a three-unit dash, ee is dot,
    // three-unit letter gap, dot (5 units), # is skipped and listed, and a space adds no time.
    const Case cases[] = {{"e", 1440, {}},  {"t", 4320, {}},       {"ee", 7200, {}},
                          {"e#e", 7200, {"#"}}, {"E E", 7200, {}}, {"/", (3 + 1 + 1 + 1 + 1 + 1 + 3 + 1 + 1) * 1440, {}}};
    for (const auto& c : cases) {
        const CallsignAudio m = morse_callsign(c.callsign);
        EXPECT_EQ(m.audio.size(), c.samples) << c.callsign;
        EXPECT_EQ(m.skipped, c.skipped) << c.callsign;
        EXPECT_TRUE(m.morse);
        // Each rendering starts and ends on a zero sample and never exceeds 0.7.
        EXPECT_EQ(m.audio.front(), 0.0f);
        EXPECT_EQ(m.audio.back(), 0.0f);
        EXPECT_LE(peak(m.audio), 0.7f);
    }
    // Two e's: tone, 4,320 samples of silence, tone.
    const Audio ee = morse_callsign("ee").audio;
    // The three-unit letter gap is exact silence from the end of the first dot to the start of the
    // second.
    for (std::size_t i = 1440; i < 1440 + 4320; ++i) ASSERT_EQ(ee[i], 0.0f);
    EXPECT_NE(ee[1440 + 4320 + 200], 0.0f);
    // A callsign with nothing Morse can send gives empty audio.
    EXPECT_TRUE(morse_callsign("#").audio.empty());
}

TEST_F(Clips, CallsignAudioChoosesAndFallsBackToMorse) {
    // true as the last argument asks for Morse even though spoken clips exist.
    EXPECT_EQ(callsign_audio("ab", 0.7, dir.path(), true).audio, morse_callsign("ab").audio);
    EXPECT_EQ(callsign_audio("ab", 0.7, dir.path()).audio, spoken_callsign("ab", 0.7, dir.path()).audio);
    TempDir empty;
    // No clip at all: the callsign goes in Morse code rather than not at all.
    const CallsignAudio v = callsign_audio("xy9/", 0.7, empty.path());
    // Every character has a Morse code but none has a clip, so the whole callsign goes in Morse
    // and nothing is reported skipped.
    EXPECT_EQ(v.audio, morse_callsign("xy9/").audio);
    EXPECT_TRUE(v.morse);
    EXPECT_TRUE(v.morse_fallback);
    EXPECT_TRUE(v.skipped.empty());
    // Nothing Morse can send either: empty, everything listed.
    const CallsignAudio n = callsign_audio("é#", 0.7, empty.path());
    EXPECT_TRUE(n.audio.empty());
    // morse_fallback stays false when Morse produced nothing either, and skipped lists each
    // character once, upper-cased, in order.
    EXPECT_FALSE(n.morse_fallback);
    EXPECT_EQ(n.skipped, (std::vector<std::string>{"É", "#"}));
}

TEST(TrimSilence, KeepsPadAroundLoudPart) {
    Audio x(10000, 0.0f);
    for (std::size_t i = 1000; i <= 5000; ++i) x[i] = 0.5f;
    auto t = _trim_silence(x);
    // Trimming keeps 120 samples before the first loud one, so the result starts at 1,000 − 120 =
    // 880 and points into x rather than holding a copy.
    EXPECT_EQ(t.data(), x.data() + 880);
    // 4,001 loud samples (1,000 to 5,000) plus 120 on each side give 4,241.
    EXPECT_EQ(t.size(), 4241u);
    x[50] = 0.5f;
    t = _trim_silence(x);
    // A loud sample at 50 has fewer than 120 samples before it, so the start clamps to sample 0.
    EXPECT_EQ(t.data(), x.data());
    // At or below 2 % of the peak counts as silence.
    Audio y(1000, 0.01f);
    // With peak 0.5 the 0.01 background is exactly 2 %, so only sample 500 counts: 1 + 2 × 120 =
    // 241.
    y[500] = 0.5f;
    EXPECT_EQ(_trim_silence(y).size(), 241u);
    const Audio zeros(50, 0.0f);
    // All-silent input has no loud sample and comes back whole, not empty.
    EXPECT_EQ(_trim_silence(zeros).size(), 50u);
    EXPECT_TRUE(_trim_silence(Audio{}).empty());
}

TEST_F(Clips, ReadClipIsMemoised) {
    const std::string p = (dir.path() / "a.wav").string();
    const auto first = _read_clip(p);
    // With the file gone, the second read can succeed only from the memo, which returns the same
    // object for the same path string.
    std::filesystem::remove(p);
    EXPECT_EQ(_read_clip(p).get(), first.get());
}

TEST(Website, Due) {
    // Each multiple of ten checked, zero included, is due; the other counts are not.
    for (std::uint64_t n : {0, 10, 20, 100}) EXPECT_TRUE(website_due(n)) << n;
    for (std::uint64_t n : {1, 2, 5, 9, 11, 19}) EXPECT_FALSE(website_due(n)) << n;
}

TEST(Website, TimeStretchLengths) {
    const Audio x = testing::padded_tone(440, 1.5, 0.0, 0.5);
    ASSERT_EQ(x.size(), 36000u);
    // Stretching by 1.5 shortens 36,000 samples to 36,000 / 1.5 = 24,000.
    const Audio y = time_stretch(x, 1.5);
    EXPECT_EQ(y.size(), 24000u);
    // The pitch stays: the stretched middle is still 440 Hz at about the same level.
    double s = 0, c = 0;
    for (std::size_t n = 6000; n < 18000; ++n) {
        // Correlating with sine and cosine at 440 Hz over 12,000 samples; twice the magnitude
        // divided by the count estimates the tone's amplitude, expected 0.5.
        s += y[n] * std::sin(2 * std::numbers::pi * 440 * double(n) / FS);
        c += y[n] * std::cos(2 * std::numbers::pi * 440 * double(n) / FS);
    }
    EXPECT_NEAR(2 * std::hypot(s, c) / 12000, 0.5, 0.05);
    EXPECT_EQ(time_stretch(x, 1.0), x);
    // 100 / 1.5 = 66.7, truncated to 66.
    EXPECT_EQ(time_stretch(Audio(100, 0.25f), 1.5).size(), 66u);
    // The first window comes from the start of the input, unmoved (its weights are
    // divided out once they pass the 0.001 floor).
    for (std::size_t i = 10; i < 360; ++i) ASSERT_NEAR(y[i], x[i], 1e-6) << i;
}

TEST(Website, ClipIsTrimmedStretchedAndScaled) {
    TempDir dir;
    // With no website.wav the clip is empty.
    EXPECT_TRUE(website_clip(0.7, dir.path()).empty());
    write_wav(dir.path() / "website.wav", testing::padded_tone(500, 0.6, 0.2, 0.3));
    const Audio a = website_clip(0.6, dir.path());
    // The 0.6 s tone's loud samples (its first sample is silent) plus 120 kept on each side.
    const std::size_t trimmed = std::size_t(0.6 * FS) - 1 + 240;
    // Stretching by 1.5 shortens the trimmed length to trimmed / 1.5, truncated.
    EXPECT_EQ(a.size(), std::size_t(double(trimmed) / 1.5));
    EXPECT_NEAR(peak(a), 0.6f, 1e-6);
    // Memoised: the same samples although the file changed.
    write_wav(dir.path() / "website.wav", testing::padded_tone(700, 0.2, 0.0, 0.9));
    EXPECT_EQ(website_clip(0.6, dir.path()), a);
}

TEST(Website, LengthWithoutStretching) {
    TempDir dir;
    // With no website.wav the predicted length is 0.
    EXPECT_EQ(_website_samples(dir.path()), 0u);
    write_wav(dir.path() / "website.wav", testing::padded_tone(500, 0.7, 0.3, 0.2));
    // _website_samples predicts website_clip's length without producing the clip, here at the
    // default stretch.
    const std::size_t n = _website_samples(dir.path());  // before any clip is made
    EXPECT_EQ(n, website_clip(0.5, dir.path()).size());
    EXPECT_EQ(_website_samples(dir.path()), n);
    // The prediction follows the stretch factor, unstretched at 1.0 and at 2.5.
    EXPECT_EQ(_website_samples(dir.path(), 1.0), website_clip(0.5, dir.path(), 1.0).size());
    EXPECT_EQ(_website_samples(dir.path(), 2.5), website_clip(0.5, dir.path(), 2.5).size());
}

TEST(ClipLength, FoundWithoutConvertingEqualsTheConvertedClips) {
    // Odd-sized clips at several rates, widths and channel counts: bursts in silence,
    // a lone click at either end, silence alone, noise throughout.
    TempDir dir;
    struct Case { std::size_t frames; std::uint32_t rate; int width, channels; int shape; };
    const Case cases[] = {{1, 22050, 2, 1, 1},     {2, 22050, 2, 1, 2},    {63, 8000, 2, 1, 0},
                          {4097, 22050, 2, 1, 0},  {17771, 22050, 2, 1, 0}, {5001, 44100, 2, 2, 0},
                          {3001, 11025, 1, 1, 0},  {2999, 48000, 4, 1, 3},  {2401, 24000, 2, 1, 0},
                          {9000, 16000, 2, 1, 1},  {9000, 16000, 2, 1, 2},  {6000, 22050, 2, 1, 4},
                          {700, 7001, 2, 1, 0}};
    // The noise shape draws from a fixed linear congruential generator, so every run sees the same
    // samples.
    std::uint32_t seed = 1;
    for (const auto& c : cases) {
        // Interleaved frames: frame i, channel ch sits at i × channels + ch.
        std::vector<float> x(c.frames * std::size_t(c.channels), 0.0f);
        for (std::size_t i = 0; i < c.frames; ++i) {
            double v = 0.0;
            switch (c.shape) {
                // Shape 0 is a sine burst between a fifth and half of the clip, with silence
                // elsewhere.
                case 0: v = i > c.frames / 5 && i < c.frames / 2 ? 0.6 * std::sin(0.05 * double(i)) : 0.0; break;
                case 1: v = i == 0 ? 0.8 : 0.0; break;
                case 2: v = i + 1 == c.frames ? -0.8 : 0.0; break;
                case 3: v = 0.0; break;
                // The generator's top 24 bits, scaled to −0.5 to 0.5.
                case 4: seed = seed * 1664525u + 1013904223u; v = double(seed >> 8) / double(1u << 24) - 0.5; break;
            }
            // Channel ch gets (ch + 1) / channels of the value, so stereo channels differ in
            // level.
            for (int ch = 0; ch < c.channels; ++ch) x[i * std::size_t(c.channels) + std::size_t(ch)] = float(v * (ch + 1) / c.channels);
        }
        wav::Wav w;
        w.channels = c.channels;
        w.sample_width = c.width;
        w.frame_rate = c.rate;
        w.data = c.width == 1 ? wav::to_pcm8(x) : wav::to_pcm16(x);
        if (c.width == 4) {  // 32-bit samples: each 16-bit one widened
            std::string wide;
            // WAV samples are little-endian, so two zero bytes before each 16-bit sample make a
            // 32-bit sample holding that value in its upper half.
            for (std::size_t i = 0; i + 1 < w.data.size(); i += 2) wide += std::string("\0\0", 2) + w.data.substr(i, 2);
            w.data = wide;
        }
        const auto path = dir.path() / ("clip" + std::to_string(&c - cases) + ".wav");
        wav::write_wav_file(path, w);
        const Audio full = read_wav(path);
        SCOPED_TRACE(path.filename().string());
        // The length found from the file without converting it must equal the length after full
        // conversion and trimming.
        EXPECT_EQ(_trimmed_clip_samples(path), _trim_silence(full).size());
        const MonoWav mono = _read_wav_mono(path);
        const wav::LazyResample y(mono.samples, mono.rate, FS);
        // Each floor, with 0.001 as the other parameter, must give the same size both ways,
        // including the extremes 0.0 and 1.0.
        for (double floor : {0.0, 0.3, 0.99, 1.0})
            EXPECT_EQ(_trimmed_size(y, floor, 0.001), _trim_silence(full, floor, 0.001).size()) << floor;
    }
}

TEST(ClipLength, ShippedClipsAndCallsigns) {
    std::vector<std::filesystem::path> clips;
    std::error_code ec;
    // The error_code overload leaves clips empty instead of throwing when AUDIO_DIR is missing.
    for (const auto& e : std::filesystem::directory_iterator(AUDIO_DIR, ec))
        if (e.path().extension() == ".wav") clips.push_back(e.path());
    if (clips.empty()) GTEST_SKIP() << "no clips were made in this build";
    for (const auto& path : clips)
        EXPECT_EQ(_trimmed_clip_samples(path), _trim_silence(read_wav(path)).size()) << path;
    EXPECT_EQ(_website_samples(), website_clip().size());
    // Mixed case, a slash, a non-ASCII letter, an empty callsign and spaces, each spoken and in
    // Morse.
    for (const char* call : {"AB1CDE", "w1aw/p", "é", "", "9z 0q"})
        for (bool morse : {false, true})
            EXPECT_EQ(_callsign_samples(call, AUDIO_DIR, morse), callsign_audio(call, 0.5, AUDIO_DIR, morse).audio.size())
                << call << (morse ? " in Morse" : "");
}

TEST_F(Clips, CallsignLengthWithoutTheAudio) {
    TempDir empty;
    // Each callsign with the fixture's clips and with an empty directory, where spoken requests
    // fall back to Morse.
    for (const char* call : {"ab1", "Ab 1x", "x", "é", ""}) {
        for (const auto& d : {dir.path(), empty.path()})
            for (bool morse : {false, true})
                EXPECT_EQ(_callsign_samples(call, d, morse), callsign_audio(call, 0.5, d, morse).audio.size())
                    << call << (morse ? " in Morse" : "");
    }
}

}  // namespace
}  // namespace zelvo::tonecodec
