// The receiver front end: thresholds, banks, decoder state, tone features, SYNC search,
// symbol reading, bursts, restarts and robustness against any audio.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rx_synth.hpp"
#include "tonecodec.hpp"
#include "wav/wavfile.hpp"
#include "zelvocommon.hpp"

using namespace zelvo::tonecodec;
using namespace zelvo::tonecodec::rxtest;

namespace {

const MessageEvent* find_message(const DecoderEvents& ev) {
    for (const auto& e : ev)
        if (auto m = std::get_if<MessageEvent>(&e)) return m;
    return nullptr;
}

template <class E>
int count_of(const DecoderEvents& ev) {
    int n = 0;
    for (const auto& e : ev) n += std::holds_alternative<E>(e);
    return n;
}

}  // namespace

// ---------------------------------------------------------------- thresholds and banks

TEST(Thresholds, Table) {
    struct Case {
        double s, sync, min;
    } cases[] = {{0.0, 0.8, 0.8 * 0.2 / 0.55},   {-1.0, 0.8, 0.8 * 0.2 / 0.55},
                 {0.25, 0.675, 0.675 * 0.2 / 0.55}, {0.5, 0.55, 0.2},
                 {0.75, 0.28, 0.28 * 0.2 / 0.55},  {1.0, 0.01, 0.01 * 0.2 / 0.55},
                 {2.0, 0.01, 0.01 * 0.2 / 0.55}};
    for (auto c : cases) {
        auto [sync, min] = thresholds_for(c.s);
        EXPECT_NEAR(sync, c.sync, 1e-12) << c.s;
        EXPECT_NEAR(min, c.min, 1e-12) << c.s;
    }
    EXPECT_EQ(thresholds_for(0.5), std::make_pair(0.55, 0.2));
    double prev = 1.0;
    for (int i = 0; i <= 100; ++i) {
        const double t = thresholds_for(i / 100.0).first;
        EXPECT_LT(t, prev);
        prev = t;
    }
}

TEST(Banks, RowsAndScaleAndMemo) {
    for (const Profile* p : {&FAST, &AXFAST, &XXXFAST_NEW}) {
        auto b = _banks(*p);
        auto w = _banks_hann(*p);
        EXPECT_EQ(b.get(), _banks(*p).get());
        EXPECT_EQ(w.get(), _banks_hann(*p).get());
        ASSERT_EQ(b->rows, p->sym());
        ASSERT_EQ(b->cols, p->n_phys());
        for (int k = 0; k < b->cols; ++k) {
            EXPECT_EQ(b->cos_row(0)[k], 1.0f);
            EXPECT_EQ(b->sin_row(0)[k], 0.0f);
            EXPECT_EQ(w->cos_row(0)[k], 0.0f);
        }
        // A pure tone of amplitude 0.5 reads 0.5 through the tapered pair.
        const int k = 3;
        const double f = p->freqs()[k];
        double c = 0, s = 0, cw = 0, sw = 0;
        for (int n = 0; n < p->sym(); ++n) {
            const double x = 0.5 * std::cos(2 * std::numbers::pi * f * n / FS + 0.3);
            c += x * b->cos_row(n)[k];
            s += x * b->sin_row(n)[k];
            cw += x * w->cos_row(n)[k];
            sw += x * w->sin_row(n)[k];
        }
        EXPECT_NEAR(std::hypot(cw, sw), 0.5, 1e-4) << p->name();
        EXPECT_NEAR(std::hypot(c, s), 0.25 * p->sym(), 1e-3 * p->sym()) << p->name();
    }
}

// ---------------------------------------------------------------- state

TEST(DecoderState, ModesAndThresholdsByProfile) {
    struct Case {
        const Profile* p;
        int ncols;
        bool bank, lvl, amp, refine;
        double sync, min;
        int lost_text, lost_file;
    } cases[] = {
        {&FAST, 40, false, false, false, false, 0.55, 0.2, 12, 75},
        {&NORMAL, 40, false, false, false, false, 0.55, 0.2, 4, 25},
        {&SLOW, 40, false, false, false, false, 0.55, 0.2, 4, 25},
        {&SUPERSLOW, 40, false, false, false, false, 0.55, 0.2, 4, 25},
        {&SLOWEST, 40, false, false, false, false, 0.55, 0.2, 4, 25},
        {&XFAST, 40, false, false, false, false, 0.55, 0.2, 32, 200},
        {&XXFAST, 40, false, false, false, false, 0.55, 0.2, 80, 500},
        {&AXFAST, 40, false, true, true, false, 0.55, 0.06, 32, 200},
        {&XXXFAST, 40, false, false, false, true, 0.385, 0.1, 120, 750},
        {&XXXFAST_NEW, 72, true, true, false, true, 0.385, 0.1, 80, 500},
    };
    for (const auto& c : cases) {
        Decoder d(*c.p);
        SCOPED_TRACE(c.p->name());
        EXPECT_EQ(d._ncols, c.ncols);
        EXPECT_EQ(d._bank_mode, c.bank);
        EXPECT_EQ(d._lvl_mode, c.lvl);
        EXPECT_EQ(d._amp_mode, c.amp);
        EXPECT_EQ(d._refine, c.refine);
        EXPECT_NEAR(d.sync_threshold, c.sync, 1e-12);
        EXPECT_NEAR(d.symbol_min, c.min, 1e-12);
        EXPECT_EQ(d._lost_after_text, c.lost_text);
        EXPECT_EQ(d._lost_after_file, c.lost_file);
        EXPECT_EQ(d._body_cols.size(), c.bank ? 64u : 32u);
        EXPECT_EQ(d._body_cols_end.back(), END);
        // Sensitivity 0.5 is the constructor's setting.
        const double s0 = d.sync_threshold, m0 = d.symbol_min;
        d.set_sensitivity(0.5);
        EXPECT_EQ(d.sync_threshold, s0);
        EXPECT_EQ(d.symbol_min, m0);
    }
    EXPECT_EQ(&Decoder().p, &FAST);
}

TEST(DecoderState, SensitivityBlend) {
    Decoder x(XXXFAST);
    struct Case {
        double s, sync, min;
    } cases[] = {{0.5, 0.385, 0.1}, {0.6, 0.37575, 0.12045}, {0.7, 0.334, 0.12145}};
    for (auto c : cases) {
        x.set_sensitivity(c.s);
        EXPECT_NEAR(x.sync_threshold, c.sync, 1e-4) << c.s;
        EXPECT_NEAR(x.symbol_min, c.min, 1e-4) << c.s;
    }
    Decoder f(FAST);
    f.set_sensitivity(0.0);
    EXPECT_NEAR(f.sync_threshold, 0.8, 1e-12);
    EXPECT_NEAR(f.symbol_min, 0.2909, 1e-4);
    f.set_sensitivity(1.0);
    EXPECT_NEAR(f.symbol_min, 0.00364, 1e-5);
    Decoder a(AXFAST);
    a.set_sensitivity(1.0);
    EXPECT_NEAR(a.sync_threshold, 0.01, 1e-12);
    EXPECT_NEAR(a.symbol_min, 0.00109, 1e-5);
}

TEST(DecoderState, LiveAttributes) {
    Decoder d(FAST);
    EXPECT_EQ(d.partial_text(), "");
    EXPECT_FALSE(d.header_ready());
    EXPECT_EQ(d.live_path(), std::nullopt);
    EXPECT_EQ(d.progress(), std::nullopt);

    // A server text frame "ping" + text "hi".
    d.receiving = true;
    d.kind = FrameKind::text;
    d._pathed = true;
    d._body_start = 9;
    const auto path = path_to_symbols("ping");
    d._syms = {TYPE_SERVER_TEXT};
    for (int i = 0; i < 7; ++i) d._syms.push_back(path[i]);
    EXPECT_FALSE(d.header_ready());
    EXPECT_EQ(d.live_path(), std::nullopt);
    d._syms.push_back(path[7]);
    EXPECT_TRUE(d.header_ready());
    EXPECT_EQ(d.live_path(), "ping");
    d._syms[2] = std::nullopt;
    EXPECT_EQ(d.live_path(), "p?ng");
    for (int s : text_to_symbols("hi")) d._syms.push_back(s);
    EXPECT_EQ(d.partial_text(), "");  // fewer than body_start + 3 symbols
    d._syms.push_back(1);
    d._syms.push_back(2);
    EXPECT_EQ(d.partial_text(), "hi");
    d._fec = 1;
    EXPECT_EQ(d.partial_text(), "");

    // A file frame with a known length.
    d._clear_frame();
    d.kind = FrameKind::file;
    d._syms.assign(10, 0);
    EXPECT_EQ(d.progress(), std::nullopt);
    d._expected = 40;
    EXPECT_DOUBLE_EQ(*d.progress(), 0.25);
    EXPECT_DOUBLE_EQ(*d.seconds_left(), 30 * FAST.sym_s());
    d._syms.assign(45, 0);
    EXPECT_DOUBLE_EQ(*d.progress(), 1.0);
    EXPECT_DOUBLE_EQ(*d.seconds_left(), 0.0);
}

// ---------------------------------------------------------------- tone features

namespace {

std::vector<float> test_signal(const Profile& p, double seconds, unsigned seed) {
    std::vector<float> x;
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> sym(0, N_TONES - 1);
    while (x.size() < seconds * FS) add_symbol(x, p, sym(gen), -1, 0.3);
    x.resize(static_cast<std::size_t>(seconds * FS));
    add_noise(x, 0.05, seed);
    return x;
}

// All feature rows a decoder makes of `x` fed in blocks (rows are never dropped here).
struct Rows {
    std::vector<float> frac, amp, ampw;
};
Rows rows_of(const Profile& p, const std::vector<float>& x, std::size_t block, bool full) {
    Decoder d(p);
    Rows out;
    auto take = [&] {
        auto grab = [](detail::RowStore& s, std::vector<float>& v) {
            for (std::size_t i = 0; i < s.rows(); ++i) v.insert(v.end(), s.row(i), s.row(i) + s.cols());
            s.drop_front(s.rows());
        };
        grab(d._frac, out.frac);
        grab(d._amp, out.amp);
        grab(d._ampw, out.ampw);
    };
    for (std::size_t at = 0; at < x.size(); at += block) {
        const std::size_t n = std::min(block, x.size() - at);
        d._buf.insert(d._buf.end(), x.begin() + at, x.begin() + at + n);
        if (full)
            d._compute_features_full();
        else
            d._compute_features();
        EXPECT_LT(d._buf.size(), static_cast<std::size_t>(p.sym()) + (full ? 0 : 0) + 1);
        take();
    }
    return out;
}

}  // namespace

TEST(Features, IncrementalMatchesWholeWindowInAnyBlocks) {
    for (const Profile* p : PROFILES) {
        SCOPED_TRACE(p->name());
        const double seconds = std::max(0.5, 3.0 * p->sym_s());
        const auto x = test_signal(*p, seconds, 7);
        const Rows whole = rows_of(*p, x, x.size(), true);
        ASSERT_EQ(whole.frac.size() / Decoder(*p)._ncols,
                  (x.size() - p->sym()) / p->hop() + 1);
        for (std::size_t block : {std::size_t{1200}, x.size(), std::size_t{977}}) {
            const Rows inc = rows_of(*p, x, block, false);
            ASSERT_EQ(inc.frac.size(), whole.frac.size());
            float worst = 0;
            for (std::size_t i = 0; i < inc.frac.size(); ++i)
                worst = std::max(worst, std::abs(inc.frac[i] - whole.frac[i]));
            EXPECT_LT(worst, 2e-3) << block;
            ASSERT_EQ(inc.ampw.size(), whole.ampw.size());
            for (std::size_t i = 0; i < inc.ampw.size(); ++i) {
                ASSERT_NEAR(inc.amp[i], whole.amp[i], 1e-3);
                ASSERT_NEAR(inc.ampw[i], whole.ampw[i], 1e-3);
            }
        }
    }
}

// The AVX2 path and the portable one do the same arithmetic in the same order: the rows
// are the same to the bit, in every profile (the processor must have AVX2 for both to run).
TEST(Features, PortableAndAvx2PathsGiveTheSameRows) {
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here";
    for (const Profile* p : PROFILES) {
        SCOPED_TRACE(p->name());
        const auto x = test_signal(*p, std::max(0.5, 3.0 * p->sym_s()), 11);
        detail::use_portable_features(true);
        EXPECT_STREQ(detail::feature_path(), "portable");
        const Rows portable = rows_of(*p, x, 1200, false);
        detail::use_portable_features(false);
        EXPECT_STREQ(detail::feature_path(), "avx2");
        const Rows fast = rows_of(*p, x, 1200, false);
        ASSERT_FALSE(fast.frac.empty());
        EXPECT_EQ(portable.frac, fast.frac);
        EXPECT_EQ(portable.ampw, fast.ampw);
    }
}

// The sample buffer forgets its front without moving the rest each time; what it holds
// stays the samples appended after the ones forgotten, across its compactions.
TEST(Features, SampleBufferKeepsTheLiveSamples) {
    detail::SampleBuffer b;
    std::vector<float> all;
    std::size_t gone = 0;
    for (int step = 0; step < 200; ++step) {
        const std::size_t n = 1 + static_cast<std::size_t>(step * 37 % 1500);
        float* dst = b.grow(n);
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(all.size() + i);
        for (std::size_t i = 0; i < n; ++i) all.push_back(static_cast<float>(all.size()));
        const std::size_t drop = step % 3 == 0 ? b.size() : b.size() / 2;
        b.drop_front(drop);
        gone += drop;
        ASSERT_EQ(b.size(), all.size() - gone);
        ASSERT_TRUE(std::equal(b.begin(), b.end(), all.begin() + static_cast<std::ptrdiff_t>(gone)));
    }
    b.drop_front(b.size() + 5);  // more than it holds: empty
    EXPECT_TRUE(b.empty());
    b = std::vector<float>{1, 2, 3};
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(b[2], 3.0f);
}

TEST(Features, OneSampleAtATimeAndEdges) {
    const Profile& p = XXXFAST;
    const auto x = test_signal(p, 0.1, 3);
    const Rows a = rows_of(p, x, 1, false);
    const Rows b = rows_of(p, x, x.size(), false);
    ASSERT_EQ(a.frac.size(), b.frac.size());
    for (std::size_t i = 0; i < a.frac.size(); ++i) ASSERT_NEAR(a.frac[i], b.frac[i], 1e-4);

    Decoder d(p);
    std::vector<float> one(static_cast<std::size_t>(p.sym() - 1), 0.1f);
    d.feed(one);
    EXPECT_EQ(d._frac.rows(), 0u);
    EXPECT_EQ(d._buf.size(), one.size());
    d.feed(std::vector<float>{0.1f});
    EXPECT_EQ(d._next_hop, 1);
}

TEST(Features, SteadyToneAndSilenceAndBand) {
    for (const Profile* p : {&FAST, &XFAST, &AXFAST, &SLOW}) {
        SCOPED_TRACE(p->name());
        std::vector<float> x;
        for (int i = 0; i < 3; ++i) add_symbol(x, *p, 17, -1, 0.8);
        Decoder d(*p);
        d._buf = x;
        d._compute_features();
        ASSERT_GT(d._frac.rows(), 0u);
        for (std::size_t r = 0; r < d._frac.rows(); ++r) {
            EXPECT_NEAR(d._frac.at(r, 17), 1.0, 2e-3);
            EXPECT_LT(d._frac.at(r, 16), 1e-3);
        }
        if (p->band_frac()) {
            // A loud tone far outside the band leaves the shares almost unchanged.
            for (std::size_t n = 0; n < x.size(); ++n)
                x[n] += static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * 3000.0 * n / FS));
            Decoder e(*p);
            e._buf = x;
            e._compute_features();
            EXPECT_NEAR(e._frac.at(0, 17), 1.0, 1e-2);
        }
        Decoder s(*p);
        s._buf.assign(x.size(), 0.0f);
        s._compute_features();
        for (std::size_t r = 0; r < s._frac.rows(); ++r)
            for (int c = 0; c < s._ncols; ++c) ASSERT_EQ(s._frac.at(r, c), 0.0f);
    }
}

TEST(Features, DropClamps) {
    Decoder d(AXFAST);
    std::vector<float> x(AXFAST.sym() * 3, 0.1f);
    d.feed(x);
    const auto rows = d._frac.rows();
    ASSERT_EQ(d._amp.rows(), rows);
    d._row = 5;
    d._drop(-3);
    EXPECT_EQ(d._frac.rows(), rows);
    d._drop(static_cast<std::int64_t>(rows) + 100);
    EXPECT_EQ(d._frac.rows(), 0u);
    EXPECT_EQ(d._ampw.rows(), 0u);
    EXPECT_EQ(d._row, 5 - static_cast<std::int64_t>(rows));
}

// ---------------------------------------------------------------- reading frames

class EveryProfile : public ::testing::TestWithParam<const Profile*> {};

TEST_P(EveryProfile, TextFrameReadsBack) {
    const Profile& p = *GetParam();
    const std::string text = "cq cq de n0call";
    const auto frame = text_after_preamble(text);
    const auto audio = synth_frame(p, frame);
    for (std::size_t block : {std::size_t{1200}, std::size_t{0}}) {
        Decoder d(p);
        const auto ev = feed_all(d, audio, block);
        ASSERT_EQ(ev.size(), 2u) << describe(ev);
        ASSERT_TRUE(std::holds_alternative<SyncEvent>(ev[0]));
        EXPECT_GT(std::get<SyncEvent>(ev[0]).score, 0.9);
        EXPECT_EQ(ev[1], DecoderEvent(MessageEvent{text, true, std::nullopt}));
        EXPECT_FALSE(d.receiving);
        EXPECT_EQ(d.last_good, static_cast<int>(frame.size()) - 1);
        EXPECT_GT(d.last_quality, 0.9);
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, EveryProfile, ::testing::ValuesIn(PROFILES),
                         [](const auto& info) { return info.param->name(); });

TEST(Reading, ServerPathAndExtendedScrambledFrames) {
    for (const Profile* p : {&FAST, &XXXFAST_NEW, &AXFAST}) {
        SCOPED_TRACE(p->name());
        const std::string text = "ping pong 1234567890 abcdefghij";
        for (const auto& ext : {std::optional<ExtParams>(), std::optional<ExtParams>(ExtParams{3, true, 0})}) {
            const auto frame = text_after_preamble(text, "ping", ext);
            Decoder d(*p);
            const auto ev = feed_all(d, synth_frame(*p, frame));
            const auto* m = find_message(ev);
            ASSERT_NE(m, nullptr) << describe(ev);
            EXPECT_EQ(*m, (MessageEvent{text, true, "ping"}));
        }
    }
}

// The refinement pass reads the kept rows of file and error-corrected frames only: a text
// frame without error correction keeps none past its header, however long it runs.
TEST(Reading, RowsForTheRefinementOnlyWhereItRuns) {
    const std::string text(300, 'e');
    for (const auto& ext : {std::optional<ExtParams>(), std::optional<ExtParams>(ExtParams{37, false, 0}),
                            std::optional<ExtParams>(ExtParams{37, false, 2})}) {
        Decoder d(XXXFAST_NEW);
        const auto audio = synth_frame(XXXFAST_NEW, text_after_preamble(text, std::nullopt, ext),
                                       {}, {.tail_s = 0.0, .every = 1 << 20});
        std::size_t most = 0, syms = 0;
        for (std::size_t at = 0; at + 1200 < audio.size(); at += 1200) {
            d.feed(std::span<const float>(audio).subspan(at, 1200));
            most = std::max(most, d._srows.size());
            syms = std::max(syms, d._syms.size());
        }
        ASSERT_GT(syms, 200u);
        if (ext && ext->fec) EXPECT_EQ(most, syms);
        else EXPECT_LE(most, std::size_t(1 + EXT_LEN));
    }
}

TEST(Reading, SymbolsOfAnUnfinishedFrameAreTheSentOnes) {
    // Without its END the frame stays open: _syms holds exactly what was sent.
    for (const Profile* p : PROFILES) {
        SCOPED_TRACE(p->name());
        auto frame = text_after_preamble("the quick brown fox 0123", "abc", ExtParams{NO_TOT_CODE, true, 0});
        frame.pop_back();
        SynthOptions o;
        o.tail_s = 2.5 * p->sym_s();
        Decoder d(*p);
        const auto ev = feed_all(d, synth_frame(*p, frame, {}, o));
        ASSERT_TRUE(d.receiving) << describe(ev);
        // The body is stored unscrambled: compare with the frame as built unscrambled.
        auto plain = text_after_preamble("the quick brown fox 0123", "abc", ExtParams{NO_TOT_CODE, false, 0});
        plain.pop_back();
        plain[3] = frame[3];  // the flag tone differs, and so do the check digits:
        plain.resize(plain.size() - 2);  // the message tests check those
        // The silence after it reads as weak (unreadable) symbols.
        ASSERT_GE(d._syms.size(), plain.size());
        for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(d._syms[i], plain[i]) << i;
        for (std::size_t i = plain.size() + 2; i < d._syms.size(); ++i) EXPECT_EQ(d._syms[i], std::nullopt);
        EXPECT_EQ(d.partial_text().rfind("the quick brown fox 0123", 0), 0u);
        EXPECT_EQ(d.kind, FrameKind::text);
        EXPECT_TRUE(d._scrambled);
        EXPECT_EQ(d.live_path(), "abc");
    }
}

// ---------------------------------------------------------------- files, noise, drift

namespace {

struct BuiltFile {
    std::vector<int> frame;   // after the preamble
    std::vector<int> levels;  // per symbol, -1 for none
};

BuiltFile file_frame(const Profile& p, const zelvo::tonecodec::Bytes& data, int burst_code) {
    FileFrameOptions o;
    o.ext = ExtParams{burst_code, true, 0};
    o.with_levels = p.levels() > 1;
    o.nbits = p.bits();
    auto f = file_frame_symbols("note.txt", data, o);
    BuiltFile b;
    b.frame.assign(f.symbols.begin() + 11, f.symbols.end());
    if (!f.levels.empty()) b.levels.assign(f.levels.begin() + 11, f.levels.end());
    return b;
}

zelvo::tonecodec::Bytes some_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    zelvo::tonecodec::Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(gen());
    return b;
}

const FileEvent* find_file(const DecoderEvents& ev) {
    for (const auto& e : ev)
        if (auto f = std::get_if<FileEvent>(&e)) return f;
    return nullptr;
}

}  // namespace

TEST_P(EveryProfile, FileFrameInBurstsWithNoise) {
    // Bursts of 5 s (burst code 0): pauses, and on the amplitude profile a calibration
    // after every resuming SYNC; white noise with 5.4 dB less power than the signal (band 0 to 12 kHz).
    const Profile& p = *GetParam();
    const std::size_t n = p.sym_s() >= 0.5 ? 6 : 60;
    const auto data = some_bytes(n, 11);
    const auto built = file_frame(p, data, 0);
    SynthOptions o;
    o.every = static_cast<int>(std::nearbyint(5.0 * FS / p.sym()));  // symbols of burst code 0
    o.tail_s = 13 * p.sym_s();  // a SYNC is taken once a symbol past its 22nd has arrived
    auto audio = synth_frame(p, built.frame, built.levels, o);
    // The balance levels of the amplitude profile are 2.7 dB apart: it gets less noise.
    add_noise(audio, &p == &AXFAST ? 0.05 : 0.15, 5);
    for (std::size_t block : {std::size_t{1200}, std::size_t{0}}) {
        Decoder d(p);
        const auto ev = feed_all(d, audio, block);
        const auto* f = find_file(ev);
        ASSERT_NE(f, nullptr) << describe(ev);
        EXPECT_TRUE(f->crc_ok);
        EXPECT_EQ(f->data, data);
        EXPECT_EQ(f->name, "note.txt");
        EXPECT_EQ(count_of<SyncEvent>(ev), 1);
    }
}

TEST(Tracking, CalibrationLevelsAndTheEarlyLateGate) {
    // Calibration symbols all at equal balance are implausible: the nominal levels stand.
    Decoder a(AXFAST);
    EXPECT_EQ(a._level(0, 5), 0);  // nothing calibrated yet
    a._ampw.append(48 * HOPS_PER_SYM + 1, 0.1f);
    a._cal_pending = true;
    a._calibrate();
    EXPECT_FALSE(a._cal_pending);
    EXPECT_NEAR(a._mag_t, 0.30510, 1e-5);
    EXPECT_EQ((*a._l0)[7], 0.0);
    const auto t = a._tones->row(7);
    float* r = a._ampw.row(0);
    const auto balance = [&](double d) {
        r[t[0]] = static_cast<float>(0.1 * std::exp(d));
        r[t[1]] = 0.1f;
    };
    struct Case { double d; int level; } cases[] = {{0.0, 1}, {0.2, 1}, {0.4, 0}, {-0.2, 2}, {-0.4, 3}};
    for (auto c : cases) {
        balance(c.d);
        EXPECT_EQ(a._level(0, 7), c.level) << c.d;
    }
    EXPECT_EQ(a._level(0, N_TONES), 0);

    // The tracker takes the evidence of a strong symbol that differs from both neighbours.
    Decoder d(FAST);
    d._row = 100;
    d._track(1, 0.9, 0.25, 0.45);
    d._track(2, 0.9, 0.25, 0.45);
    EXPECT_EQ(d._row, 100);          // two symbols of history needed
    d._track(1, 0.9, 0.0, 0.0);      // symbol 2 was isolated: +0.2 moves one row later
    EXPECT_EQ(d._row, 101);
    EXPECT_EQ(d._acc, 0.0);
    d._track(1, 0.9, 0.0, 0.0);      // a run gives nothing
    d._track(3, 0.9, 0.0, 0.0);
    EXPECT_EQ(d._row, 101);
    d._track(4, 0.59, 0.0, 0.9);     // too weak to count
    d._track(5, 0.9, 0.0, 0.0);
    EXPECT_EQ(d._row, 101);
    d._track(6, 0.9, 0.3, 0.2);
    d._track(7, 0.9, 0.0, 0.0);      // -0.1: kept, no move
    EXPECT_EQ(d._row, 101);
    EXPECT_NEAR(d._acc, -0.1, 1e-12);
}

TEST(Reading, ClockDriftIsTracked) {
    // +-200 ppm over a two-minute burst moves the symbol grid by 24 ms, far more than a
    // hop: only the tracker keeps the reading on the symbols.
    for (const Profile* p : {&FAST, &XFAST, &XXXFAST}) {
        for (double ppm : {200.0, -200.0}) {
            SCOPED_TRACE(p->name() + " " + std::to_string(ppm));
            const auto data = some_bytes(static_cast<std::size_t>(110.0 / p->sym_s() * 5 / 8 - 20), 3);
            const auto built = file_frame(*p, data, NO_TOT_CODE);
            const auto audio = drift(synth_frame(*p, built.frame, built.levels), ppm);
            Decoder d(*p);
            const auto ev = feed_all(d, audio);
            const auto* f = find_file(ev);
            ASSERT_NE(f, nullptr) << describe(ev);
            EXPECT_TRUE(f->crc_ok);
        }
    }
}

// ---------------------------------------------------------------- pauses, restarts, figures

TEST(Reading, PauseLongerThanTheLimitLosesTheFrame) {
    const Profile& p = XXFAST;
    const auto data = some_bytes(400, 9);
    const auto built = file_frame(p, data, 0);
    SynthOptions o;
    o.every = static_cast<int>(std::nearbyint(5.0 * FS / p.sym()));
    auto audio = synth_frame(p, built.frame, built.levels, o);
    // Cut the frame at its first pause and follow it with 90 s of silence, then more.
    const std::size_t first_burst = static_cast<std::size_t>((0.5 + (11 + *o.every) * p.sym_s()) * FS);
    audio.resize(first_burst + FS / 2);
    Decoder d(p);
    auto ev = feed_all(d, audio);
    ASSERT_TRUE(d.breaking) << describe(ev);
    const std::vector<float> silence(static_cast<std::size_t>(89.5 * FS), 0.0f);
    ev = feed_all(d, silence);
    EXPECT_TRUE(ev.empty()) << describe(ev);
    EXPECT_TRUE(d.receiving);
    ev = feed_all(d, std::vector<float>(FS, 0.0f));
    ASSERT_EQ(ev.size(), 1u) << describe(ev);
    EXPECT_EQ(ev[0], DecoderEvent(LostEvent{"note.txt", "file"}));
    EXPECT_FALSE(d.receiving);
    EXPECT_FALSE(d.breaking);
    EXPECT_EQ(d.last_good, *o.every);
}

TEST(Reading, NewSyncInsideAFrameRestarts) {
    for (const Profile* p : {&FAST, &XXXFAST, &AXFAST}) {
        SCOPED_TRACE(p->name());
        // A long text frame cut off after 30 symbols by a complete new transmission.
        auto first = text_after_preamble("first message that never ends here at all");
        const auto second = text_after_preamble("second");
        std::vector<float> audio;
        add_silence(audio, 0.5);
        add_sync(audio, *p, 0.5);
        for (int i = 0; i < 30; ++i) add_symbol(audio, *p, first[i], -1, 0.5);
        const auto tail = synth_frame(*p, second, {}, {.lead_s = 0});
        audio.insert(audio.end(), tail.begin(), tail.end());
        for (std::size_t block : {std::size_t{1200}, std::size_t{0}}) {
            Decoder d(*p);
            const auto ev = feed_all(d, audio, block);
            ASSERT_EQ(ev.size(), 4u) << describe(ev);
            EXPECT_TRUE(std::holds_alternative<SyncEvent>(ev[0]));
            ASSERT_TRUE(std::holds_alternative<LostEvent>(ev[1])) << describe(ev);
            EXPECT_EQ(std::get<LostEvent>(ev[1]).kind, "text");
            EXPECT_EQ(std::get<LostEvent>(ev[1]).what.rfind("first message", 0), 0u) << describe(ev);
            EXPECT_TRUE(std::holds_alternative<SyncEvent>(ev[2]));
            EXPECT_EQ(ev[3], DecoderEvent(MessageEvent{"second", true, std::nullopt}));
            // The figures of the frame that ended last stay with it.
            EXPECT_EQ(d.last_good, static_cast<int>(second.size()) - 1);
            EXPECT_GT(d.last_quality, 0.9);
            if (block == 0) {
                // ... and the given-up frame's figures stay with its own event.
                ASSERT_EQ(d.event_good.count(1), 1u);
                EXPECT_GE(d.event_good.at(1), 30);
                ASSERT_EQ(d.event_quality.count(1), 1u);
            }
        }
    }
}

TEST(Reading, InFrameSyncCheckTakesTheBestOfEveryColumn) {
    // On the bank profile a bank column louder than the SYNC symbol's column is a mismatch:
    // 7 of 11 matching symbols confirm a new SYNC, 6 do not.
    Decoder d(XXXFAST_NEW);
    for (int louder_bank : {4, 5}) {
        d.reset();
        d._frac.append(401);
        for (int i = 0; i < 11; ++i) {
            float* row = d._frac.row(static_cast<std::size_t>(40 * i));
            row[d._pre[static_cast<std::size_t>(i)]] = 0.6f;
            if (i < louder_bank) row[50] = 0.7f;
        }
        EXPECT_EQ(d._new_sync_ahead(400), louder_bank == 4) << louder_bank;
    }
}

TEST(Reading, FiguresSurviveTheNextFrameStartInTheSameBlock) {
    // Two frames back to back in one block: the first frame's end and the second frame's
    // start happen in one feed call, and the finished frame keeps its figures.
    const Profile& p = XFAST;
    auto audio = synth_frame(p, text_after_preamble("one"), {}, {.tail_s = 0.2});
    Decoder d(p);
    auto second = synth_frame(p, text_after_preamble("two two two two two two two two two two two"), {},
                              {.lead_s = 0, .tail_s = 0});
    second.resize(second.size() * 2 / 3);  // still arriving
    audio.insert(audio.end(), second.begin(), second.end());
    const auto ev = d.feed(audio);
    ASSERT_EQ(ev.size(), 3u) << describe(ev);
    EXPECT_TRUE(d.receiving);
    EXPECT_EQ(d.last_good, static_cast<int>(text_after_preamble("one").size()) - 1);
    EXPECT_GT(d.last_quality, 0.9);
    EXPECT_EQ(d.event_quality.size(), 1u);
    EXPECT_DOUBLE_EQ(d.event_quality.at(1), d.last_quality);
    d.reset();
    EXPECT_EQ(d.last_good, 0);
    EXPECT_EQ(d.last_quality, 0.0);
    EXPECT_FALSE(d.receiving);
}

// ---------------------------------------------------------------- sensitivity

// The highest sensitivity reads every message that the default reads. A search opened
// by noise must not settle on a start one symbol before a real SYNC (its tones match the
// pattern half-way, which XXXFAST's own threshold takes) when the real start lies just
// past its reach.
//
// XXXFAST's messages 17 and 19 are those that such a start lost; the sanitizer build,
// many times slower, reads only 17 to 19 of them (the sweep in the round-trip tests
// reads hundreds in the normal build).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
constexpr bool SANITIZED = __has_feature(address_sanitizer);
#else
constexpr bool SANITIZED = false;
#endif

TEST(Sensitivity, TheHighestLosesNoMessageTheDefaultReads) {
    std::vector<std::string> lost;
    auto take = [&lost](const SensitivitySweep& s, int want_read) {
        EXPECT_GE(s.read_default, want_read) << "of " << s.sent;
        lost.insert(lost.end(), s.lost.begin(), s.lost.end());
    };
    if (SANITIZED)
        take(sweep_sensitivity(XXXFAST, 17, 3, 30, {14.0, 20.0, 40.0}), 7);
    else
        take(sweep_sensitivity(XXXFAST, 1, 24, 30, {14.0, 20.0, 40.0}), 60);
    for (const Profile* p : PROFILES) {
        if (p == &XXXFAST) continue;
        const bool slow = p->sym_s() > 0.2;
        take(sweep_sensitivity(*p, 101, 1, slow ? 5 : 30, {14.0, 40.0}), 2);
    }
    std::string all;
    for (const auto& l : lost) all += l + "\n";
    EXPECT_TRUE(lost.empty()) << all;
}

// ---------------------------------------------------------------- any audio

TEST(AnyAudio, GarbageNeverCrashesAndMemoryStaysBounded) {
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const Profile* p : PROFILES) {
        SCOPED_TRACE(p->name());
        Decoder d(*p);
        d.set_sensitivity(1.0);  // the most eager to start frames on anything
        std::size_t peak = 0;
        for (int round = 0; round < 40; ++round) {
            std::vector<float> x(static_cast<std::size_t>(1 + (gen() % 30000)));
            for (auto& v : x) {
                switch (gen() % 16) {
                    case 0: v = nan; break;
                    case 1: v = gen() % 2 ? inf : -inf; break;
                    case 2: v = 1e30f; break;
                    default: v = u(gen);
                }
            }
            const auto ev = d.feed(x);
            (void)ev;
            peak = std::max(peak, d._frac.capacity_bytes() + d._buf.capacity() * 4);
            for (std::size_t r = 0; r < d._frac.rows(); ++r)
                for (int c = 0; c < d._ncols; ++c) ASSERT_TRUE(std::isfinite(d._frac.at(r, c)));
        }
        EXPECT_LT(peak, std::size_t{8} << 20);
        // Silence afterwards: the decoder settles and keeps working.
        feed_all(d, std::vector<float>(static_cast<std::size_t>(20 * p->sym()), 0.0f));
        d.set_sensitivity(0.5);
        d.reset();
        const auto ev = feed_all(d, synth_frame(*p, text_after_preamble("ok"), {}, {.tail_s = 13 * p->sym_s()}));
        EXPECT_NE(find_message(ev), nullptr) << describe(ev);
    }
}

TEST(AnyAudio, OneLongBlockKeepsFewRowsAndOtherRatesAreResampled) {
    const Profile& p = XXXFAST;
    std::vector<float> x(static_cast<std::size_t>(120 * FS), 0.0f);
    add_noise(x, 0.3, 2);
    Decoder d(p);
    EXPECT_TRUE(d.feed(x).empty());
    EXPECT_LT(d._frac.capacity_bytes(), std::size_t{4} << 20);
    EXPECT_LT(d.best_sync, 0.3);

    // A text frame at 48 kHz reads like one at 24 kHz.
    const auto audio = synth_frame(p, text_after_preamble("rate"));
    const auto up = zelvo::wav::resample_rate(audio, FS, 48000);
    Decoder e(p);
    DecoderEvents ev;
    for (std::size_t at = 0; at < up.size(); at += 2400) {
        auto got = e.feed(std::span<const float>(up).subspan(at, std::min<std::size_t>(2400, up.size() - at)), 48000);
        ev.insert(ev.end(), got.begin(), got.end());
    }
    const auto* m = find_message(ev);
    ASSERT_NE(m, nullptr) << describe(ev);
    EXPECT_EQ(m->text, "rate");
    EXPECT_THROW(e.feed(up, 0), zelvo::InvalidValue);

    // A non-finite sample at another rate is silence itself; it does not blank its
    // neighbours through the rate conversion.
    auto holed = up;
    for (std::size_t i = 0; i < holed.size(); i += 100)
        holed[i] = i % 200 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    Decoder g(p);
    const auto* got = find_message(ev = g.feed(holed, 48000));
    ASSERT_NE(got, nullptr) << describe(ev);
    EXPECT_EQ(got->text, "rate");
}
