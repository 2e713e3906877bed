/*
 * Tests the text layer of the codec: cleaning user text, mapping text to symbols and back, showing
 * damaged symbols as question marks, the CRC-8 used as a frame check, and cleaning a server path
 * into eight symbols and reading it back.
 */
#include <gtest/gtest.h>

#include "tonecodec.hpp"
#include "zelvocommon.hpp"

using namespace zelvo::tonecodec;

namespace {
using Strs = std::vector<std::string>;
}

TEST(CleanText, Table) {
    struct Case {
        const char* in;
        const char* text;
        Strs dropped;
    };
    // A line break becomes one space, and a run of line breaks becomes a single space, while
    // spaces next to a break are kept ("a \n b" gives three spaces). The dropped list is sorted
    // and holds each character once, unlike id_text's list.
    const Case cases[] = {
        {"", "", {}},
        {"\r\n", " ", {}},
        {"a \n b", "a   b", {}},
        {"a\r\n\r\nb", "a b", {}},
        {"a\tb", "a b", {}},
        {"What? Yes: 5", "What Yes 5", {":", "?"}},
        {"a\fb\u00a0c", "abc", {"\f", "\u00a0"}},
        {"??::", "", {":", "?"}},
        {"Gr\u00fc\u00dfe!", "Gre!", {"\u00df", "\u00fc"}},
    };
    for (const auto& c : cases) {
        auto r = clean_text(c.in);
        EXPECT_EQ(r.text, c.text) << c.in;
        EXPECT_EQ(r.dropped, c.dropped) << c.in;
    }
}

TEST(TextSymbols, Examples) {
    struct Case {
        const char* text;
        std::vector<int> syms;
    };
    // Lower-case letters take one symbol each. Symbol 37 comes before an upper-case letter and
    // before '!' once, and before '=' twice. Decoding restores the case, so each case must
    // round-trip exactly.
    const Case cases[] = {
        {"", {}},
        {"A", {37, 10}},
        {"=", {37, 37, 35}},
        {"Hi!", {37, 15, 7, 37, 26}},
        {"a,b", {10, 37, 37, 26, 23}},
        {"hi", {15, 7}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_to_symbols(c.text), c.syms) << c.text;
        EXPECT_EQ(symbols_to_text(std::span<const int>(c.syms)), c.text);
    }
    // Characters with no symbol make encoding throw; they are not dropped.
    EXPECT_THROW(text_to_symbols("a?b"), zelvo::InvalidValue);
    EXPECT_THROW(text_to_symbols("\xc3\xa9"), zelvo::InvalidValue);
}

TEST(TextSymbols, EverySendableCharacterRoundTrips) {
    std::string all;
    for (char32_t c = 0; c < 0x80; ++c)
        if (is_sendable(c)) all.push_back(static_cast<char>(c));
    // Exactly 83 ASCII characters are sendable, and the SENDABLE table must agree with
    // is_sendable.
    EXPECT_EQ(all.size(), 83u);
    EXPECT_EQ(SENDABLE.size(), 83u);
    EXPECT_EQ(symbols_to_text(std::span<const int>(text_to_symbols(all))), all);
}

TEST(TextSymbols, DamagedSymbolsShowAsQuestionMarks) {
    struct Case {
        RxSymbols syms;
        bool final;
        const char* text;
    };
    // With final set, an unfinished prefix shows as "?"; without it the prefix is held back and
    // nothing is shown yet. Missing symbols, SYNC_A and out-of-range values such as -3 and 1000
    // show one "?" each.
    const Case cases[] = {
        {{}, true, ""},
        {{END}, true, "?"},
        {{SHIFT}, true, "?"},
        {{SHIFT}, false, ""},
        {{SHIFT, SHIFT}, true, "?"},
        {{SHIFT, SHIFT, SHIFT, 26}, true, "?,"},
        {{SHIFT, SHIFT, SHIFT, SHIFT, SHIFT, 26}, true, "???,"},
        {{SHIFT, 36}, true, "?"},
        {{SHIFT, SHIFT, 4}, true, "?"},
        {{std::nullopt, 15}, true, "?h"},
        {{SHIFT, std::nullopt}, true, "?"},
        {{SYNC_A, -3, 1000, 10}, true, "???a"},
    };
    for (const auto& c : cases) EXPECT_EQ(symbols_to_text(c.syms, c.final), c.text);
}

TEST(Crc8, KnownValues) {
    std::vector<int> digits;
    for (char c : std::string("123456789")) digits.push_back(c);
    EXPECT_EQ(crc8(digits), 0xF4);
    EXPECT_EQ(crc8(std::vector<int>{}), 0);
    EXPECT_EQ(crc8(std::vector<int>{4}), 28);
    EXPECT_EQ(crc8(std::vector<int>{4, 15, 7}), 125);
    EXPECT_NE(crc8(std::vector<int>{4, 15, 7}), crc8(std::vector<int>{4, 15, 8}));
    // Every byte value splits into a high digit of 0 to 6 and a low digit below N_DATA. This holds
    // only if N_DATA is at least 37, so one CRC byte always fits in two data symbols.
    for (int v = 0; v < 256; ++v) {
        EXPECT_LE(v / N_DATA, 6);
        EXPECT_LT(v % N_DATA, N_DATA);
    }
}

TEST(Paths, CleanTable) {
    struct Case {
        const char* in;
        const char* path;
        Strs dropped;
    };
    // A path is lower-cased, cut to 8 characters and padded with spaces to 8. Inner spaces are
    // kept, and dropped characters are sorted and listed once.
    const Case cases[] = {
        {"", "        ", {}},
        {"Ping!", "ping    ", {"!"}},
        {"Radio-Server/2", "radioser", {"-", "/"}},
        {"Doc", "doc     ", {}},
        {"abcdefgh", "abcdefgh", {}},
        {"abcdefghi", "abcdefgh", {}},
        {" a b", " a b    ", {}},
        {"\u00c9t\u00e9!!", "t       ", {"!", "\u00e9"}},
        {"***", "        ", {"*"}},
    };
    for (const auto& c : cases) {
        auto r = clean_path(c.in);
        EXPECT_EQ(r.text, c.path) << c.in;
        EXPECT_EQ(r.dropped, c.dropped) << c.in;
    }
    // The padding spaces are symbol 36. Any input, even invalid bytes or a too-long one, gives
    // exactly eight symbols in 0 to 36.
    EXPECT_EQ(path_to_symbols("Doc"), (std::vector<int>{12, 8, 21, 36, 36, 36, 36, 36}));
    for (const char* p : {"", "x\xff\xfe", "ABCDEFGHIJKL", "?"}) {
        auto syms = path_to_symbols(p);
        ASSERT_EQ(syms.size(), 8u);
        for (int s : syms) EXPECT_TRUE(s >= 0 && s <= 36);
    }
}

TEST(Paths, ReadBack) {
    RxSymbols syms = as_received(path_to_symbols("ab cd"));
    // The trailing padding is not part of the path read back. A missing symbol or a SHIFT inside a
    // path reads as "?".
    EXPECT_EQ(symbols_to_path(syms), "ab cd");
    syms[1] = std::nullopt;
    syms[2] = SHIFT;
    EXPECT_EQ(symbols_to_path(syms), "a??cd");
}
