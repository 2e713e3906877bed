// Tone synthesis, the steady tones and the burst opener.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tonecodec.hpp"
#include "tx_fixture.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {
namespace {

using testing::peak;

// Amplitude of a tone in x (projection on sine and cosine).
double tone_amp(std::span<const float> x, double hz) {
    // Projects x onto a sine and a cosine at hz. For A·sin(w+φ) over whole cycles the two sums
    // come to A·N/2·cos φ and A·N/2·sin φ, so twice their hypot over N gives A whatever the phase.
    double s = 0, c = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double w = 2 * std::numbers::pi * hz * double(n) / FS;
        s += x[n] * std::sin(w);
        c += x[n] * std::cos(w);
    }
    return 2 * std::hypot(s, c) / double(x.size());
}

// One FAST symbol is 1600 samples. The checks show the tone starting at phase zero on sample 0, at
// full level from sample 120 to 1480, and at half level on sample 60 inside the fade-in.
TEST(Modulate, OneToneSymbolWithFades) {
    const int k = 7;
    const std::vector<int> sym{k};
    const Audio a = modulate(sym, 0.7, FAST);
    ASSERT_EQ(a.size(), 1600u);
    EXPECT_EQ(a.front(), 0.0f);
    EXPECT_EQ(a.back(), 0.0f);
    const double f = FAST.freqs()[k];
    for (std::size_t n = 120; n < 1480; n += 37)
        EXPECT_NEAR(a[n], 0.7 * std::sin(2 * std::numbers::pi * f * double(n) / FS), 1e-6);
    // The fade is a raised cosine.
    EXPECT_NEAR(a[60], 0.7 * std::sin(2 * std::numbers::pi * f * 60 / FS) * 0.5, 1e-6);
}

// Each listed profile renders every symbol index from 0 to N_TONES-1 at level 0.7. Whatever tones
// a symbol uses, no sample may go over that level by more than 1e-6.
TEST(Modulate, TwoToneNeverAboveLevel) {
    std::vector<int> syms;
    for (int k = 0; k < N_TONES; ++k) syms.push_back(k);
    for (const Profile* p : {&XFAST, &XXFAST, &XXXFAST, &XXXFAST_NEW, &AXFAST})
        EXPECT_LE(peak(modulate(syms, 0.7, *p)), 0.7 + 1e-6) << p->name();
}

TEST(Modulate, AmplitudeBalance) {
    // Three symbols of pair 3; the middle one is free of fades and holds whole cycles.
    const std::vector<int> sym{3, 3, 3};
    const auto [lo, hi] = AXFAST.pairs()[3];
    const auto f = AXFAST.freqs();
    const std::vector<int> lv0{0, 0, 0}, lvm{-1, -1, -1};
    // An AXFAST symbol is 600 samples, so samples 600 to 1199 are the middle symbol, clear of both
    // fades.
    auto mid = [](const Audio& a) { return std::span(a).subspan(600, 600); };
    // Level 0 splits the amplitude unevenly, 0.6131 to the lower tone and 0.3869 to the upper,
    // which still sum to 1.0. Without levels both tones get 0.5, and levels of all -1 render the
    // same as no levels.
    const Audio bal = modulate(sym, 1.0, AXFAST, lv0);
    EXPECT_NEAR(tone_amp(mid(bal), f[lo]), 0.6131, 1e-4);
    EXPECT_NEAR(tone_amp(mid(bal), f[hi]), 0.3869, 1e-4);
    EXPECT_EQ(modulate(sym, 1.0, AXFAST, lvm), modulate(sym, 1.0, AXFAST));
    const Audio eq = modulate(sym, 1.0, AXFAST);
    EXPECT_NEAR(tone_amp(mid(eq), f[lo]), 0.5, 1e-4);
    EXPECT_NEAR(tone_amp(mid(eq), f[hi]), 0.5, 1e-4);
}

TEST(Modulate, BankSilenceRows) {
    const std::vector<int> syms{32, 39}, lv{1, 0};
    for (float v : modulate(syms, 0.7, XXXFAST_NEW, lv)) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(_table(XXXFAST_NEW).rows, 120u);
    EXPECT_EQ(_table(AXFAST).rows, 200u);
    EXPECT_EQ(_table(SLOWEST).rows, 40u);
    EXPECT_EQ(_table(SLOWEST).cols, 38400u);
}

TEST(Modulate, SeparateCallsFadeEach) {
    // The separate rendering of a ends faded to zero at sample 3199, the last of its second
    // 1600-sample symbol. The joined rendering runs on there into symbol 3 without a fade.
    const std::vector<int> a{1, 2}, b{3, 4}, ab{1, 2, 3, 4};
    const Audio one = modulate(ab, 0.7, FAST), x = modulate(a, 0.7, FAST), y = modulate(b, 0.7, FAST);
    EXPECT_EQ(x.back(), 0.0f);
    EXPECT_NE(one[3199], 0.0f);
    // Away from the fades the joined rendering equals the separate ones.
    for (std::size_t n = 120; n < 3000; ++n) EXPECT_EQ(one[n], x[n]);
}

TEST(Modulate, ShortBurstFadesOverlap) {
    const std::vector<int> s{5};
    const Audio a = modulate(s, 0.7, XXXFAST);  // 160 samples: fades overlap in the middle
    ASSERT_EQ(a.size(), 160u);
    EXPECT_EQ(a.front(), 0.0f);
    EXPECT_EQ(a.back(), 0.0f);
    EXPECT_LT(peak(a), 0.7);
}

TEST(Modulate, Refusals) {
    // An empty symbol list is a caller error. A level list of the wrong length, symbol 40 and a
    // level of 0 on FAST are internal errors.
    EXPECT_THROW(modulate(std::vector<int>{}, 0.7, FAST), InvalidValue);
    const std::vector<int> s{1, 2}, lv{-1};
    EXPECT_THROW(modulate(s, 0.7, FAST, lv), InternalError);
    EXPECT_THROW(modulate(std::vector<int>{40}, 0.7, FAST), InternalError);
    EXPECT_THROW(modulate(std::vector<int>{1}, 0.7, FAST, std::vector<int>{0}), InternalError);
}

TEST(ModulateFrame, OrdinaryAndAmplitude) {
    std::vector<int> frame(PREAMBLE.begin(), PREAMBLE.end());
    frame.insert(frame.end(), {4, 1, 2, END});
    EXPECT_EQ(modulate_frame(frame, 0.7, FAST), modulate(frame, 0.7, FAST));
    // On AXFAST the 11 PREAMBLE symbols give way to the profile's own 59-symbol preamble, which is
    // 48 more symbols of 600 samples each. Its levels apply there, and the rest of the frame gets
    // -1.
    const Audio ax = modulate_frame(frame, 0.7, AXFAST);
    EXPECT_EQ(ax.size(), (frame.size() + 48) * 600);
    std::vector<int> own = _preamble(AXFAST).symbols;
    own.insert(own.end(), frame.begin() + 11, frame.end());
    auto lv = *_preamble(AXFAST).levels;
    lv.resize(own.size(), -1);
    EXPECT_EQ(ax, modulate(own, 0.7, AXFAST, lv));
    // A frame that does not begin with PREAMBLE is refused.
    frame[0] = 1;
    EXPECT_THROW(modulate_frame(frame, 0.7, FAST), InternalError);
}

TEST(SteadyTone, Lengths) {
    const Audio e = end_tone();
    ASSERT_EQ(e.size(), 48000u);
    EXPECT_EQ(e.front(), 0.0f);
    EXPECT_EQ(e.back(), 0.0f);
    EXPECT_NEAR(peak(e), 0.7, 1e-4);
    // The 24000 samples from 4800 lie clear of both fades, so tone_amp reads the full 0.7 level.
    EXPECT_NEAR(tone_amp(std::span(e).subspan(4800, 24000), END_TONE_HZ), 0.7, 1e-3);
    // 480-sample fade: sample 240 is half way up.
    EXPECT_NEAR(e[240], 0.7 * std::sin(2 * std::numbers::pi * 450 * 240 / FS) * 0.5, 1e-6);

    // Here the fade is half way up at sample 180 of 720. A length of one sample gives a single
    // zero sample, and zero or negative gives nothing. The half sample over 0.5 s adds nothing to
    // the 12000.
    const Audio k = key_tone(0.03);
    ASSERT_EQ(k.size(), 720u);
    EXPECT_NEAR(k[180], 0.7 * std::sin(2 * std::numbers::pi * 400 * 180 / FS) * 0.5, 1e-6);
    EXPECT_EQ(key_tone(1.0 / FS), Audio{0.0f});
    EXPECT_TRUE(key_tone(0).empty());
    EXPECT_TRUE(key_tone(-1).empty());
    EXPECT_EQ(key_tone(0.5 + 1.0 / 48000).size(), 12000u);
    EXPECT_THROW(key_tone(std::nan("")), InvalidValue);
}

TEST(Preamble, PerProfile) {
    const Preamble fast = _preamble(FAST);
    EXPECT_EQ(fast.symbols, std::vector<int>(PREAMBLE.begin(), PREAMBLE.end()));
    EXPECT_FALSE(fast.levels);
    const Preamble bank = _preamble(XXXFAST_NEW);
    EXPECT_EQ(bank.levels, std::vector<int>(11, -1));
    const Preamble ax = _preamble(AXFAST);
    ASSERT_EQ(ax.symbols.size(), 59u);
    EXPECT_EQ(ax.symbols[0], 0);   // "q" for +1
    EXPECT_EQ(ax.symbols[3], 5);   // "y" for -1
    for (int k = 0; k < 40; ++k) EXPECT_EQ(ax.symbols[std::size_t(11 + k)], k);
    EXPECT_EQ(std::vector<int>(ax.symbols.begin() + 51, ax.symbols.end()), std::vector<int>(8, 6));
    EXPECT_EQ(std::vector<int>(ax.levels->begin() + 51, ax.levels->end()),
              (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(std::count(ax.levels->begin(), ax.levels->begin() + 51, -1), 51);
}

}  // namespace
}  // namespace zelvo::tonecodec
