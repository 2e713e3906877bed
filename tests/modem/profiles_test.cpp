/*
 * Checks the tone-codec profile table against fixed expected values: each profile's fields, tone
 * frequencies, symbol tone tables and preamble. It then tests the helpers that build profiles:
 * near-pair and bank codebooks, constructor refusals, equality and hashing by value, the leak
 * function and module constants. kRows must list profiles in the same order as PROFILES, because
 * the first test walks both arrays by the same index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "tonecodec.hpp"
#include "zelvocommon.hpp"

using namespace zelvo::tonecodec;

namespace {

// Expected values for one profile; first_hz and last_hz are the first and last entries of freqs(),
// and tones_per_symbol is the width of its symbol tone table.
struct ProfileRow {
    const Profile* profile;
    const char* name;
    int tones_per_symbol;
    int n_phys;
    int bits;
    int hop;
    int burst_every;
    double first_hz;
    double last_hz;
};

// Row i must describe PROFILES[i], so a new profile needs a row here in receiver order, or the
// size assertion and the pointer check fail.
const ProfileRow kRows[] = {
    {&FAST, "fast", 1, 40, 5, 40, 1800, 555, 1140},
    {&NORMAL, "normal", 1, 40, 5, 120, 600, 550, 745},
    {&XFAST, "xfast", 2, 15, 5, 15, 4800, 560, 1120},
    {&AXFAST, "axfast", 2, 15, 7, 15, 4800, 560, 1120},
    {&XXFAST, "xxfast", 2, 15, 5, 6, 12000, 600, 2000},
    {&XXXFAST, "xxxfast", 2, 15, 5, 4, 18000, 600, 2700},
    {&XXXFAST_NEW, "xxxfastn", 2, 29, 6, 6, 12000, 600, 2000},
    {&SLOW, "slow", 1, 40, 5, 240, 300, 1200, 1297.5},
    {&SUPERSLOW, "superslow", 1, 40, 5, 480, 150, 1400, 1448.75},
    {&SLOWEST, "slowest", 1, 40, 5, 960, 75, 1600, 1624.375},
};

}  // namespace

TEST(Profiles, TableHoldsForAllTen) {
    ASSERT_EQ(std::size(kRows), PROFILES.size());
    for (std::size_t i = 0; i < PROFILES.size(); ++i) {
        const ProfileRow& r = kRows[i];
        SCOPED_TRACE(r.name);
        const Profile& p = *r.profile;
        EXPECT_EQ(PROFILES[i], r.profile);  // same object, in receiver order
        EXPECT_EQ(p.name(), r.name);
        EXPECT_EQ(p.n_phys(), r.n_phys);
        EXPECT_EQ(p.bits(), r.bits);
        EXPECT_EQ(p.hop(), r.hop);
        EXPECT_EQ(p.burst_every(), r.burst_every);
        // sym() counts samples, so dividing by the sample rate FS gives the symbol length in
        // seconds.
        EXPECT_DOUBLE_EQ(p.sym_s(), static_cast<double>(p.sym()) / FS);
        auto f = p.freqs();
        ASSERT_EQ(static_cast<int>(f.size()), r.n_phys);
        EXPECT_EQ(f.front(), r.first_hz);
        EXPECT_EQ(f.back(), r.last_hz);
        auto t = p.symbol_tones();
        EXPECT_EQ(static_cast<int>(t.width), r.tones_per_symbol);
        // Whole cycles of tone 0 in one symbol.
        const double cycles = p.f0() * p.sym() / FS;
        EXPECT_EQ(cycles, std::floor(cycles));
        // AXFAST alone has its own 11-entry preamble built from tones 0 and 5; every other profile
        // shares PREAMBLE.
        if (&p == &AXFAST) {
            EXPECT_EQ(p.preamble(), (std::array<int, 11>{0, 0, 0, 5, 5, 5, 0, 5, 5, 0, 5}));
        } else {
            EXPECT_EQ(p.preamble(), PREAMBLE);
        }
    }
    // NORMAL runs from 550 to 745 Hz over 40 tones, a 5 Hz step, so 730 Hz is 550 + 36 * 5, index
    // 36.
    EXPECT_EQ(NORMAL.freqs()[N_DATA - 1], 730);
}

TEST(Profiles, ToneTables) {
    auto fast = FAST.symbol_tones();
    ASSERT_EQ(fast.rows(), 40u);
    // With one tone per symbol, FAST's row k holds tone k itself.
    for (std::size_t k = 0; k < 40; ++k) EXPECT_EQ(fast.row(k)[0], static_cast<int>(k));

    auto x = XFAST.symbol_tones();
    ASSERT_EQ(x.rows(), 40u);
    // Row 39 is the near pair {3, 8}: the last run of _near_pairs, lo = 39 - 36 and gap 5.
    EXPECT_EQ(x.row(39)[0], 3);
    EXPECT_EQ(x.row(39)[1], 8);

    auto bank = XXXFAST_NEW.symbol_tones();
    // 72 rows: the 40 entries of pairs() followed by the 32 pairs of bank 1.
    ASSERT_EQ(bank.rows(), 72u);
    for (int j = 0; j < 32; ++j) {
        const auto& p0 = XXXFAST_NEW.bank_pairs()[0][static_cast<std::size_t>(j)];
        const auto& p1 = XXXFAST_NEW.bank_pairs()[1][static_cast<std::size_t>(j)];
        // bank_row(0, j) and row j (line below) both give bank 0's pair j, so bank 0 occupies the
        // first rows unchanged.
        EXPECT_EQ(bank.row(Profile::bank_row(0, j))[0], p0.first);
        EXPECT_EQ(bank.row(Profile::bank_row(1, j))[1], p1.second);
        EXPECT_EQ(bank.row(static_cast<std::size_t>(j))[0], p0.first);
    }
}

TEST(Profiles, NearPairs) {
    auto p = _near_pairs(15);
    ASSERT_EQ(p.size(), 40u);
    for (int k = 0; k < 40; ++k) {
        // Four runs of pairs on 15 tones: 13 with gap 2, 12 with gap 3, 11 with gap 4, and 4 with
        // gap 5. For k = 30: lo = 30 - 25 = 5, gap 4, giving {5, 9}.
        const int lo = k < 13 ? k : k < 25 ? k - 13 : k < 36 ? k - 25 : k - 36;
        const int gap = k < 13 ? 2 : k < 25 ? 3 : k < 36 ? 4 : 5;
        EXPECT_EQ(p[static_cast<std::size_t>(k)], (TonePair{lo, lo + gap})) << k;
    }
    EXPECT_EQ(p[36], (TonePair{0, 5}));
    // SHIFT, END and SYNC_A are indices 37 to 39, the gap-5 run.
    EXPECT_EQ(p[SHIFT], (TonePair{1, 6}));
    EXPECT_EQ(p[END], (TonePair{2, 7}));
    EXPECT_EQ(p[SYNC_A], (TonePair{3, 8}));
    // 13 tones are refused, while 14 still yield all 40 pairs.
    EXPECT_THROW(_near_pairs(13), zelvo::InternalError);
    EXPECT_EQ(_near_pairs(14).size(), 40u);
}

TEST(Profiles, ConstructionChecks) {
    // Half-orthogonal spacing is accepted.
    EXPECT_NO_THROW(Profile({.name = "h", .sym = 240, .f0 = 600.0, .df = 50.0}));
    struct Bad {
        ProfileFields fields;
        const char* message;
    };
    // pairs39 is one pair short of 40, and twice repeats pair 0 at index 39; both must be refused
    // with the same message.
    auto pairs39 = _near_pairs(15);
    pairs39.pop_back();
    auto twice = _near_pairs(15);
    twice[39] = twice[0];
    const Bad bad[] = {
        {{.name = "x", .sym = 1600, .f0 = 555.0, .df = 10.0},
         "tone spacing must be 1 / symbol time (orthogonal tones), or half of it (a bank "
         "profile: neighbours overlap)"},
        {{.name = "x", .sym = 1600, .f0 = 556.0, .df = 15.0}, "tones must have whole cycles per symbol"},
        {{.name = "x", .sym = 600, .f0 = 560.0, .df = 40.0, .pairs = pairs39},
         "a two-tone profile needs a different tone pair for every symbol"},
        {{.name = "x", .sym = 600, .f0 = 560.0, .df = 40.0, .pairs = twice},
         "a two-tone profile needs a different tone pair for every symbol"},
    };
    // Each bad field set must throw InternalError with exactly its message; any profile that gets
    // built is reported as a failure.
    for (const auto& b : bad) {
        try {
            Profile p(b.fields);
            ADD_FAILURE() << "accepted " << b.message;
        } catch (const zelvo::InternalError& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
}

TEST(Profiles, EqualityAndHashGoByValue) {
    // A profile rebuilt from fields() equals the original and hashes alike; changing weak_scale
    // alone is enough to break equality.
    Profile a(XFAST.fields()), b(XFAST.fields());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, XFAST);
    EXPECT_EQ(std::hash<Profile>{}(a), std::hash<Profile>{}(b));
    EXPECT_FALSE(XFAST == AXFAST);
    ProfileFields f = XFAST.fields();
    f.weak_scale = 0.9;
    EXPECT_FALSE(Profile(f) == XFAST);
}

TEST(BankCodebook, Leak) {
    // A neighbour half a spacing away leaks 4 / pi^2 of its power, in either direction; two steps
    // away the leak is practically zero.
    EXPECT_EQ(leak(0), 1.0);
    EXPECT_NEAR(leak(1), 4.0 / (std::numbers::pi * std::numbers::pi), 1e-15);
    EXPECT_NEAR(leak(-1), 4.0 / (std::numbers::pi * std::numbers::pi), 1e-15);
    EXPECT_LT(leak(2), 1e-30);
}

TEST(BankCodebook, XxxfastNewMatchesTable) {
    const std::vector<TonePair> bank0 = {
        {4, 8},   {12, 16}, {14, 18}, {16, 20}, {18, 22}, {20, 24}, {22, 26}, {24, 28},
        {18, 24}, {20, 26}, {22, 28}, {16, 24}, {18, 26}, {20, 28}, {6, 16},  {7, 17},
        {8, 18},  {9, 19},  {10, 20}, {11, 21}, {12, 22}, {14, 24}, {16, 26}, {18, 28},
        {2, 14},  {3, 15},  {4, 16},  {5, 17},  {6, 18},  {7, 19},  {8, 20},  {9, 21}};
    const std::vector<TonePair> bank1 = {
        {10, 22}, {11, 23}, {12, 24}, {13, 25}, {14, 26}, {16, 28}, {2, 16},  {3, 17},
        {4, 18},  {5, 19},  {6, 20},  {7, 21},  {8, 22},  {9, 23},  {10, 24}, {11, 25},
        {12, 26}, {14, 28}, {2, 18},  {3, 19},  {4, 20},  {5, 21},  {6, 22},  {7, 23},
        {8, 24},  {9, 25},  {10, 26}, {12, 28}, {1, 19},  {2, 20},  {3, 21},  {4, 22}};
    const std::vector<TonePair> spare = {{5, 23}, {6, 24}, {7, 25}, {8, 26}, {10, 28}};
    const std::vector<TonePair> control = {{5, 9}, {13, 17}, {21, 25}};

    ASSERT_EQ(XXXFAST_NEW.bank_pairs().size(), 2u);
    EXPECT_EQ(XXXFAST_NEW.bank_pairs()[0], bank0);
    EXPECT_EQ(XXXFAST_NEW.bank_pairs()[1], bank1);
    // pairs() is bank 0 followed by 5 spare pairs and 3 control pairs, 40 in all.
    std::vector<TonePair> pairs = bank0;
    pairs.insert(pairs.end(), spare.begin(), spare.end());
    pairs.insert(pairs.end(), control.begin(), control.end());
    EXPECT_EQ(XXXFAST_NEW.pairs(), pairs);
    EXPECT_EQ(XXXFAST_NEW.levels(), 2);
    EXPECT_TRUE(XXXFAST_NEW.refine());
    EXPECT_EQ(XXXFAST_NEW.sync_scale(), 0.7);
    EXPECT_EQ(XXXFAST_NEW.weak_scale(), 0.5);
    EXPECT_EQ(XXXFAST_NEW.warn_bytes(), 100000);
}

TEST(BankCodebook, CandidateCountsAndRefusals) {
    const std::vector<int> gaps = {4, 6, 8, 10, 12, 14, 16, 18};
    const std::vector<TonePair> control = {{5, 9}, {13, 17}, {21, 25}};
    // 144 candidates less the 3 control pairs: asking for all returns them in order.
    auto all = _bank_codebook(29, 141, gaps, 0.5, control);
    // With gaps 4 to 18 on 29 tones, gap g allows 29 - g pairs: 25 + 23 + ... + 11 = 144. Removing
    // the 3 control pairs leaves 141, so asking for 142 throws.
    ASSERT_EQ(all.size(), 141u);
    EXPECT_EQ(all.front(), (TonePair{0, 4}));
    EXPECT_EQ(all.back(), (TonePair{10, 28}));
    EXPECT_THROW(_bank_codebook(29, 142, gaps, 0.5, control), zelvo::InternalError);
    // A bank profile built with 4 is accepted, and one built with 5 is refused.
    EXPECT_NO_THROW(_bank_profile("b4", 4));
    EXPECT_THROW(_bank_profile("b5", 5), zelvo::InternalError);
}

TEST(ModuleConstants, Values) {
    // BURST_CODES and NO_TOT_CODE share the value 37.
    EXPECT_EQ(BURST_CODES, 37);
    EXPECT_EQ(NO_TOT_CODE, 37);
    EXPECT_EQ(morse_code('/'), std::optional<std::string_view>("-..-."));
    EXPECT_EQ(morse_code('q'), std::optional<std::string_view>("--.-"));
    // '?' has no Morse code, yet every character in ID_CHARS must have one.
    EXPECT_EQ(morse_code('?'), std::nullopt);
    for (char c : ID_CHARS) EXPECT_TRUE(morse_code(c).has_value()) << c;
    EXPECT_TRUE(AUDIO_DIR.is_absolute());
    EXPECT_EQ(AUDIO_DIR.filename(), "audio");
    // Beside the library file, in the program folder.
    EXPECT_EQ(std::filesystem::weakly_canonical(AUDIO_DIR.parent_path()),
              std::filesystem::weakly_canonical(ZELVO_BIN_DIR));
}
