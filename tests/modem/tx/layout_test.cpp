// The transmission layout, its summary, the radio time-out rule and the burst lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tonecodec.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {
namespace {

// PREAMBLE, n body symbols of tone 0, END.
std::vector<int> frame_of(std::size_t body) {
    std::vector<int> f(PREAMBLE.begin(), PREAMBLE.end());
    // Body symbols are appended after the preamble, then END closes the frame.
    f.resize(f.size() + body, 0);
    f.push_back(END);
    return f;
}

// "kind" or "kind:seconds" or "kind#symbols" for each piece.
std::vector<std::string> shape(const std::vector<LayoutPiece>& pieces) {
    std::vector<std::string> out;
    for (const auto& p : pieces) {
        std::string s(piece_name(p.kind));
        // Burst pieces show their symbol count, voice and site show only their kind, and every
        // other piece shows its seconds.
        if (p.kind == PieceKind::tones || p.kind == PieceKind::idtones)
            s += "#" + std::to_string(p.symbols.size());
        else if (p.kind != PieceKind::voice && p.kind != PieceKind::site)
            s += ":" + float_repr(p.seconds);
        out.push_back(s);
    }
    return out;
}

LayoutOptions every75(LayoutOptions o = {}) {
    // 75 body symbols per burst, so a 100-symbol body needs two bursts.
    o.every = 75;
    return o;
}

TEST(Layout, StartAndEndIdentification) {
    const auto f = frame_of(100);
    const auto pieces = _layout(f, 0.5, FAST, 3.0, 0.0, every75());
    // Each burst carries the 11-symbol preamble: 11 + 75 = 86 in the first, and 11 + the remaining
    // 25 + END = 37 in the second, after a pause and a fresh key.
    EXPECT_EQ(shape(pieces), (std::vector<std::string>{"gap:0.5", "key:5.0", "voice", "gap:0.25", "tones#86",
                                                       "pause:6.0", "key:5.0", "tones#37", "gap:0.25", "voice",
                                                       "gap:0.3"}));
    // END closes only the last burst.
    EXPECT_EQ(pieces[7].symbols.back(), END);
    const auto s = _summary(pieces, FAST, 3.0, 0.0);
    // At 15 FAST symbols a second: 0.5 + 5 + 3 + 0.25 + 86/15 + 6 + 5 + 37/15 + 0.25 + 3 + 0.3 =
    // 31.5 s.
    EXPECT_NEAR(s.total_s, 31.5, 1e-9);
    // The longest keyed run, leading gap included, ends with the first burst and is cut by the
    // pause; the second run is 5 + 37/15 + 0.25 + 3 + 0.3 = 11.0 s.
    EXPECT_NEAR(s.longest_keyed_s, 0.5 + 5 + 3 + 0.25 + 86.0 / 15, 1e-9);
    EXPECT_EQ(s.ids, 2);
    ASSERT_EQ(s.id_times.size(), 2u);
    // Identification times are the ends of the voice pieces: 0.5 + 5 + 3 = 8.5 s and 31.5 − 0.3 =
    // 31.2 s.
    EXPECT_NEAR(s.id_times[0], 8.5, 1e-9);
    EXPECT_NEAR(s.id_times[1], 31.2, 1e-9);
    EXPECT_EQ(s.bursts, 2);
    EXPECT_TRUE(s.ends_with_id);
}

TEST(Layout, WebsiteClipAndEndTone) {
    LayoutOptions o = every75();
    o.end_tone_s = 2.0;
    const auto pieces = _layout(frame_of(100), 0.5, FAST, 3.0, 4.0, o);
    const auto sh = shape(pieces);
    const std::vector<std::string> tail(sh.end() - 7, sh.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"gap:0.25", "site", "gap:0.25", "voice", "gap:0.25", "endtone:2.0",
                                             "gap:0.3"}));
    const auto s = _summary(pieces, FAST, 3.0, 4.0);
    // The 4.0 s site clip, two 0.25 s gaps and the 2.0 s end tone add 6.5 s to the 31.5 s above.
    EXPECT_NEAR(s.total_s, 38.0, 1e-9);
    // The closing voice now ends at 38 − 0.3 − 2 − 0.25 = 35.45 s.
    EXPECT_NEAR(s.id_times[1], 35.45, 1e-9);
}

TEST(Layout, RuleOnlyIdentification) {
    LayoutOptions o = every75();
    o.end_tone_s = 2.0;
    // With since_id_s set, a callsign goes in only where the time since the last one would pass
    // ID_MAX_GAP_S; 100 s plus this short transmission never does.
    o.since_id_s = 100;
    auto pieces = _layout(frame_of(100), 0.5, FAST, 3.0, 4.0, o);
    auto s = _summary(pieces, FAST, 3.0, 4.0);
    EXPECT_EQ(s.ids, 0);
    EXPECT_TRUE(s.id_times.empty());
    EXPECT_FALSE(s.ends_with_id);
    auto sh = shape(pieces);
    EXPECT_NE(std::find(sh.begin(), sh.end(), "site"), sh.end());
    // The site clip and end tone are placed even when no callsign is.
    EXPECT_NE(std::find(sh.begin(), sh.end(), "endtone:2.0"), sh.end());

    // 535.5 s before the first burst, which would end at 541.23 s: callsign first.
    o = every75();
    // The first burst starts after 530 + 0.5 + 5 = 535.5 s and would end at 535.5 + 86/15 ≈ 541.23
    // s, past the gap, so the voice goes before it.
    o.since_id_s = 530;
    pieces = _layout(frame_of(100), 0.5, FAST, 3.0, 0.0, o);
    sh = shape(pieces);
    EXPECT_EQ(std::vector<std::string>(sh.begin(), sh.begin() + 5),
              (std::vector<std::string>{"gap:0.5", "key:5.0", "voice", "gap:0.25", "tones#86"}));
    s = _summary(pieces, FAST, 3.0, 0.0);
    EXPECT_EQ(s.ids, 1);
    // Once a callsign has been placed, this mode adds none at the close.
    EXPECT_FALSE(s.ends_with_id);
}

TEST(Layout, ExactlyTheGapPlacesNoCallsign) {
    // Running time 0 + 0 + 0 + since, one burst of 12 symbols (0.8 s), no closing.
    LayoutOptions o;
    o.key_s = 0;
    // The single burst is 11 + 0 + 1 = 12 symbols, 0.8 s, and ends exactly at ID_MAX_GAP_S: no
    // callsign is needed.
    o.since_id_s = ID_MAX_GAP_S - 0.8;
    EXPECT_EQ(_summary(_layout(frame_of(0), 0.0, FAST, 3.0, 0.0, o), FAST, 3, 0).ids, 0);
    // Ending 0.05 s past the limit brings in one callsign.
    o.since_id_s = ID_MAX_GAP_S - 0.75;
    EXPECT_EQ(_summary(_layout(frame_of(0), 0.0, FAST, 3.0, 0.0, o), FAST, 3, 0).ids, 1);
}

TEST(Layout, KeyPauseAndVoiceEdges) {
    LayoutOptions o = every75();
    o.key_s = 0;
    // With key_s = 0, no key piece appears at all.
    for (const auto& s : shape(_layout(frame_of(100), 0.5, FAST, 3.0, 0.0, o))) EXPECT_NE(s.rfind("key", 0), 0u);

    o = every75();
    o.pause_s = 0;
    auto pieces = _layout(frame_of(100), 0.5, FAST, 3.0, 0.0, o);
    auto sh = shape(pieces);
    // A zero pause is still placed as a piece.
    EXPECT_NE(std::find(sh.begin(), sh.end(), "pause:0.0"), sh.end());
    // The zero pause still splits keyed runs, so the longest run is unchanged.
    EXPECT_NEAR(_summary(pieces, FAST, 3, 0).longest_keyed_s, 0.5 + 5 + 3 + 0.25 + 86.0 / 15, 1e-9);

    // No callsign audio: no voice anywhere, not even between bursts of a long frame.
    pieces = _layout(frame_of(20000), 0.5, FAST, 0.0, 0.0, every75());
    const auto s = _summary(pieces, FAST, 0, 0);
    EXPECT_EQ(s.ids, 0);
    // More than twice the gap passes without identification because there is nothing to send.
    EXPECT_GT(s.total_s, 2 * ID_MAX_GAP_S);
}

TEST(Layout, LongFrameGetsCallsignsBetweenBursts) {
    // 20,000 symbols of FAST at 75 per burst: about 1,300 s on the air.
    const auto pieces = _layout(frame_of(20000), 0.5, FAST, 3.0, 0.0, every75());
    const auto s = _summary(pieces, FAST, 3, 0);
    EXPECT_GT(s.ids, 2);
    double last = 0;
    for (double t : s.id_times) {
        // Consecutive callsign times are at most ID_MAX_GAP_S + 3.5 s apart.
        EXPECT_LE(t - last, ID_MAX_GAP_S + 3.0 + 0.5);
        last = t;
    }
}

TEST(Layout, IdentificationFrames) {
    IdFrames ids{frame_of(12), frame_of(12)};  // 24 symbols after the opener goes in
    ids.start.back() = END;
    LayoutOptions o;
    // Each identification frame is 11 + 12 + 1 = 24 symbols.
    o.id_frames = &ids;
    const auto pieces = _layout(frame_of(20), 0.5, FAST, 0.0, 0.0, o);
    // idtones pieces stand in for the voice at both ends, and the one burst holds 11 + 20 + 1 = 32
    // symbols.
    EXPECT_EQ(shape(pieces), (std::vector<std::string>{"gap:0.5", "key:5.0", "idtones#24", "gap:0.25",
                                                       "tones#32", "gap:0.25", "idtones#24", "gap:0.3"}));
    const auto s = _summary(pieces, FAST, 0, 0);
    EXPECT_EQ(s.ids, 2);
    // idtones pieces count as identifications but not as bursts.
    EXPECT_EQ(s.bursts, 1);
    // Ignored with rule-only identification.
    o.since_id_s = 10;
    EXPECT_EQ(_summary(_layout(frame_of(20), 0.5, FAST, 0.0, 0.0, o), FAST, 0, 0).ids, 0);
}

TEST(Layout, BodyOfWholeBurstsGivesNoEmptyBurst) {
    const auto sh = shape(_layout(frame_of(150), 0.5, FAST, 0.0, 0.0, every75()));
    // 150 body symbols fill exactly two bursts of 75; END joins the second (11 + 75 + 1 = 87)
    // instead of starting a third.
    EXPECT_EQ(std::count_if(sh.begin(), sh.end(), [](auto& s) { return s.rfind("tones", 0) == 0; }), 2);
    EXPECT_NE(std::find(sh.begin(), sh.end(), "tones#87"), sh.end());
}

TEST(Layout, AmplitudeProfileLevels) {
    const auto f = frame_of(10);
    // With no callsign audio the pieces run gap, key, burst, so the burst is pieces[2].
    const auto pieces = _layout(f, 0.5, AXFAST, 0.0, 0.0);
    const auto& burst = pieces[2];
    ASSERT_EQ(burst.kind, PieceKind::tones);
    ASSERT_TRUE(burst.levels);
    // AXFAST's 59-symbol preamble, 10 body symbols and END.
    EXPECT_EQ(burst.symbols.size(), 59u + 10 + 1);
    EXPECT_EQ(*burst.levels, [] {
        // The preamble's levels, padded with −1 to the burst's 70 symbols.
        auto lv = *_preamble(AXFAST).levels;
        lv.resize(70, -1);
        return lv;
    }());
    // FAST bursts carry no level profile.
    EXPECT_FALSE(_layout(f, 0.5, FAST, 0.0, 0.0)[2].levels);
}

TEST(Layout, RefusesBrokenFrames) {
    std::vector<int> bad = frame_of(3);
    // A frame that does not end in END is refused.
    bad.back() = 0;
    EXPECT_THROW(_layout(bad, 0.5, FAST, 0, 0), InternalError);
    const std::vector<int> lv(3, -1);
    LayoutOptions o;
    o.levels = lv;
    // Three levels for a longer AXFAST frame are refused.
    EXPECT_THROW(_layout(frame_of(3), 0.5, AXFAST, 0, 0, o), InternalError);
}

TEST(Layout, Seconds) {
    EXPECT_EQ(_seconds(LayoutPiece{PieceKind::gap, 0.3, {}, {}}, FAST, 0, 0), 0.3);
    // A key this short comes out as 0.0 s.
    EXPECT_EQ(_seconds(LayoutPiece{PieceKind::key, 0.00002, {}, {}}, FAST, 0, 0), 0.0);
    // Voice and site pieces take the callsign and site seconds passed in, not the piece's own
    // seconds.
    EXPECT_EQ(_seconds(LayoutPiece{PieceKind::voice, 0, {}, {}}, FAST, 2.5, 1), 2.5);
    EXPECT_EQ(_seconds(LayoutPiece{PieceKind::site, 0, {}, {}}, FAST, 2.5, 1), 1.0);
    // 15 FAST symbols take 1.0 s.
    EXPECT_EQ(_seconds(LayoutPiece{PieceKind::tones, 0, std::vector<int>(15, 0), {}}, FAST, 0, 0), 1.0);
}

TEST(Summary, EndsWithIdWithoutTones) {
    const std::vector<LayoutPiece> p{{PieceKind::gap, 0.5, {}, {}}, {PieceKind::voice, 0, {}, {}}};
    // A voice as the last piece counts as ending with identification even without a burst.
    EXPECT_TRUE(_summary(p, FAST, 1, 0).ends_with_id);
}

// ---------------------------------------------------------------- time-out

TEST(CleanTot, Values) {
    // Text that is not a number, an empty string, no value, JSON null and arrays all give the 180
    // s default.
    EXPECT_EQ(clean_tot("abc"), 180.0);
    EXPECT_EQ(clean_tot(""), 180.0);
    EXPECT_EQ(clean_tot(std::nullopt), 180.0);
    EXPECT_EQ(clean_tot(nlohmann::json()), 180.0);
    EXPECT_EQ(clean_tot(nlohmann::json::array()), 180.0);
    // Below 1 s, negatives and −∞ mean off (0).
    for (double v : {0.0, 0.9, -5.0, -std::numeric_limits<double>::infinity()}) EXPECT_EQ(clean_tot(v), 0.0) << v;
    // Values from 1 up to 30 are raised to the 30 s minimum.
    EXPECT_EQ(clean_tot(1.0), 30.0);
    EXPECT_EQ(clean_tot(29.5), 30.0);
    EXPECT_EQ(clean_tot(45.5), 45.5);
    EXPECT_EQ(clean_tot("120"), 120.0);
    // Surrounding spaces in a string are ignored.
    EXPECT_EQ(clean_tot(" 45.5 "), 45.5);
    // A malformed number counts as non-numeric and gets the default.
    EXPECT_EQ(clean_tot("+-5"), 180.0);
    // Overflow in a string caps at 600.
    EXPECT_EQ(clean_tot("1e999"), 600.0);
    // Too large for a double however it is written; too small reads as 0 (off).
    EXPECT_EQ(clean_tot("1" + std::string(400, '0')), 600.0);
    EXPECT_EQ(clean_tot("-1" + std::string(400, '0')), 0.0);
    EXPECT_EQ(clean_tot("0.0000000000000000000000000000000001e-300"), 0.0);
    EXPECT_EQ(clean_tot("0.001e400"), 600.0);
    EXPECT_EQ(clean_tot("1e-999"), 0.0);
    // Above 600, infinity and NaN, as a number or as text, cap at 600.
    EXPECT_EQ(clean_tot(601.0), 600.0);
    EXPECT_EQ(clean_tot(std::numeric_limits<double>::infinity()), 600.0);
    EXPECT_EQ(clean_tot(std::nan("")), 600.0);
    EXPECT_EQ(clean_tot("nan"), 600.0);
    // JSON numbers and strings are read like plain values.
    EXPECT_EQ(clean_tot(nlohmann::json(90)), 90.0);
    EXPECT_EQ(clean_tot(nlohmann::json("60")), 60.0);
}

TEST(BurstEvery, Table) {
    struct Case { int code; const Profile* p; int tones; };
    // Code 0 gives each profile's base burst length; NO_TOT_CODE gives much longer bursts.
    const Case cases[] = {{0, &FAST, 75},       {0, &NORMAL, 25},         {0, &XFAST, 200},
                          {0, &XXFAST, 500},    {0, &XXXFAST, 750},       {NO_TOT_CODE, &FAST, 7200},
                          {NO_TOT_CODE, &SLOWEST, 300}, {0, &SLOW, 12},   {2, &SLOW, 38},
                          {1, &SUPERSLOW, 12},  {0, &SLOWEST, 3},         {3, &SLOWEST, 12},
                          {23, &FAST, FAST.burst_every()}};
    for (const auto& c : cases) EXPECT_EQ(burst_every_for(c.code, *c.p), c.tones) << c.p->name() << " " << c.code;
}

TEST(BurstCode, Range) {
    for (double tot : {29.9, 600.5, std::nan("")})
        try {
            _burst_code_for_tot(100, tot, 0.5, FAST, 3.0, 0.0);
            FAIL() << tot;
        } catch (const InvalidValue& e) {
            EXPECT_STREQ(e.what(), "The radio time-out must be 30 to 600 seconds, or 0 for off.");
        }
    // For this 100-symbol frame both ends of the range choose code 36.
    EXPECT_EQ(_burst_code_for_tot(100, 30, 0.5, FAST, 3.0, 0.0), 36);
    EXPECT_EQ(_burst_code_for_tot(100, 600, 0.5, FAST, 3.0, 0.0), 36);
}

TEST(BurstCode, WorkedExample) {
    // 11-symbol preamble, 2,000 body symbols and END: the length of frame_of(2000).
    const std::size_t n = 11 + 2000 + 1;
    EXPECT_EQ(_burst_code_for_tot(n, 60, 0.5, FAST, 3.0, 0.0), 8);
    LayoutOptions o;
    o.every = burst_every_for(8, FAST);
    const auto s8 = _summary(_layout(frame_of(2000), 0.5, FAST, 3.0, 0.0, o), FAST, 3, 0);
    // Code 8 means 675 body symbols per burst.
    EXPECT_EQ(*o.every, 675);
    // 2,000 body symbols at 675 per burst need 3 bursts: 675, 675 and 650.
    EXPECT_EQ(s8.bursts, 3);
    // First run: 0.5 + 5 + 3 + 0.25 + (11 + 675)/15 = 54.48 s, under the 60 s time-out.
    EXPECT_NEAR(s8.longest_keyed_s, 54.48, 0.01);
    o.every = burst_every_for(9, FAST);
    // Code 9 lengthens the first run by 5 s to 59.48 s, yet 8 is the code chosen for 60 s.
    EXPECT_NEAR(_summary(_layout(frame_of(2000), 0.5, FAST, 3.0, 0.0, o), FAST, 3, 0).longest_keyed_s, 59.48, 0.01);
}

TEST(BurstCode, TooShort) {
    const std::string tail =
        " s radio time-out is too short: the keying tone, callsign and website.wav alone keep the radio "
        "keyed about that long.  Shorten the lead-in or the keying tone.";
    for (auto [tot, shown] : {std::pair{30.0, "30"}, {32.5, "32"}}) {
        try {
            // A 20 s lead-in is refused under both time-outs.
            _burst_code_for_tot(2012, tot, 20, FAST, 3.0, 0.0);
            FAIL();
        } catch (const InvalidValue& e) {
            // The time-out is shown in whole seconds: 32.5 appears as 32.
            EXPECT_EQ(std::string(e.what()), std::string("A ") + shown + tail);
        }
    }
}

}  // namespace
}  // namespace zelvo::tonecodec
