/*
 * Pins the tone codec's bit-level formats: the seeded keystream and its shared cache, scrambling
 * of symbol streams against it, the run-length limit, 5-bit and 7- or 6-bit body coding with their
 * damage handling, and 6-bit packing. Decoders take RxSymbols, where an empty entry is a symbol
 * that was not heard, and as_received lifts a sent sequence into that form for round trips.
 * Expected values are fixed numbers, so any change to these formats fails here.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tonecodec.hpp"

using namespace zelvo::tonecodec;

namespace {
// Builds a byte string from int literals, keeping the low eight bits of each value.
Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}
}  // namespace

TEST(Keystream, SeedIsPinned) {
    // The first keystream values follow from the fixed seed; a change here breaks every
    // scrambled frame on the air.
    auto ks = _keystream(4);
    ASSERT_EQ(ks.size(), 4u);
    // The loop recomputes xorshift32 from the seed with shifts 13, 17 and 5, and keeps the top 24
    // bits of each state.
    std::uint32_t x = 0x2545F491u;
    for (std::size_t i = 0; i < 4; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        EXPECT_EQ(ks[i], static_cast<std::int64_t>(x >> 8));
    }
    EXPECT_EQ(KEYSTREAM_SEED, 0x2545F491u);
    const std::vector<std::int64_t> pinned = {14754998, 9149044, 6611379, 5958};
    EXPECT_EQ(std::vector<std::int64_t>(ks.begin(), ks.end()), pinned);
}

TEST(Keystream, PowerOfTwoArraysShareOnePrefix) {
    // _keystream_upto rounds the request up to a power of two no smaller than 4096 and returns one
    // cached array, so 0, 1 and 4096 all get the same storage.
    auto a = _keystream_upto(0), b = _keystream_upto(1), c = _keystream_upto(4096);
    EXPECT_EQ(a.size(), 4096u);
    EXPECT_EQ(a.data(), b.data());  // the same shared array, not a copy
    EXPECT_EQ(a.data(), c.data());
    // 4097 grows the cache to 8192 values, and its first 4096 match the smaller array.
    auto d = _keystream_upto(4097);
    ASSERT_EQ(d.size(), 8192u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), d.begin()));
    EXPECT_EQ(_keystream(0).size(), 0u);
    // Every value fits in 24 bits, matching the shift by 8 above.
    for (auto v : d) EXPECT_TRUE(v >= 0 && v < (1 << 24));
}

TEST(Keystream, CursorGivesTheSameValuesInAnyOrder) {
    const auto ks = _keystream(10000);
    KeystreamCursor cursor;
    // The cursor matches the array at every index, including across the 4096 boundary and after a
    // jump back to an earlier index.
    for (std::size_t i : {0, 1, 2, 4095, 4096, 9999}) EXPECT_EQ(cursor.at(i), ks[i]) << i;
    EXPECT_EQ(cursor.at(9999), ks[9999]);  // asked again
    EXPECT_EQ(cursor.at(3), ks[3]);        // backwards starts over
    EXPECT_EQ(cursor.at(5000), ks[5000]);
}

TEST(Keystream, ConcurrentReadersSeeOneArray) {
    constexpr int kThreads = 8;
    std::vector<const std::int64_t*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&seen, t] { seen[static_cast<std::size_t>(t)] = _keystream_upto(100000).data(); });
    for (auto& th : threads) th.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(Scramble, RoundTripAndPassThrough) {
    EXPECT_TRUE(scramble(RxSymbols{}, TEXT_MOD).empty());
    EXPECT_TRUE(scramble(RxSymbols{}, TEXT_MOD, -1).empty());

    std::mt19937 rng(7);
    for (int mod : {TEXT_MOD, FILE_TONES}) {
        RxSymbols body;
        for (int i = 0; i < 5000; ++i) {
            // Every 17th position starting at 3 is an unheard symbol, which scrambling must leave
            // empty.
            if (i % 17 == 3)
                body.push_back(std::nullopt);
            else
                body.push_back(static_cast<int>(rng() % static_cast<unsigned>(mod)));
        }
        auto s = scramble(body, mod);
        ASSERT_EQ(s.size(), body.size());
        auto ks = _keystream(body.size());
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (!body[i]) {
                EXPECT_FALSE(s[i].has_value());
            } else {
                // Each heard symbol is shifted by the keystream value at its own position, modulo
                // the alphabet size.
                EXPECT_EQ(*s[i], (*body[i] + ks[i]) % mod);
            }
        }
        // Passing -1 subtracts the same keystream, which restores the original body, gaps
        // included.
        EXPECT_EQ(scramble(s, mod, -1), body);
    }
    // Symbols outside the alphabet pass unchanged.
    EXPECT_EQ(scramble(std::vector<int>{38, 39}, TEXT_MOD), (std::vector<int>{38, 39}));
    EXPECT_EQ(scramble(std::vector<int>{32, 38, 39}, FILE_TONES), (std::vector<int>{32, 38, 39}));
}

TEST(Scramble, LongestRun) {
    EXPECT_EQ(longest_run(std::vector<int>{}), 0u);
    EXPECT_EQ(longest_run(std::vector<int>{7}), 1u);
    EXPECT_EQ(longest_run(std::vector<int>{1, 1, 2, 2, 2}), 3u);
    // RUN_LIMIT accepts a run of 40 equal symbols and flags a run of 41.
    std::vector<int> forty(40, 5), fortyone(41, 5);
    EXPECT_FALSE(longest_run(forty) > static_cast<std::size_t>(RUN_LIMIT));
    EXPECT_TRUE(longest_run(fortyone) > static_cast<std::size_t>(RUN_LIMIT));
}

// bytes_to_symbols cuts the input into 5-bit symbols, ceil(8n/5) of them, so 4 bytes (32 bits)
// give 7. bytes_to_symbols7 uses 7- or 6-bit symbols, so 4 bytes give 5 or 6. Every row must also
// decode back to its input.
TEST(BodyCoding, LengthTable) {
    struct Row {
        std::size_t n, b32, b7, b6;
    };
    const Row rows[] = {{0, 0, 0, 0}, {1, 2, 2, 2}, {2, 4, 3, 3}, {3, 5, 4, 4},
                        {4, 7, 5, 6}, {5, 8, 6, 7}, {8, 13, 10, 11}};
    for (const auto& r : rows) {
        Bytes data(r.n, 0xA5);
        auto s32 = bytes_to_symbols(data);
        auto w7 = bytes_to_symbols7(data, 7);
        auto w6 = bytes_to_symbols7(data, 6);
        EXPECT_EQ(s32.size(), r.b32);
        EXPECT_EQ(w7.pairs.size(), r.b7);
        EXPECT_EQ(w7.levels.size(), r.b7);
        EXPECT_EQ(w6.pairs.size(), r.b6);
        EXPECT_EQ(symbols_to_bytes(as_received(s32)).data, data);
        EXPECT_EQ(symbols_to_bytes7(as_received(w7.pairs), as_received(w7.levels), 7).data, data);
        EXPECT_EQ(symbols_to_bytes7(as_received(w6.pairs), as_received(w6.levels), 6).data, data);
    }
}

TEST(BodyCoding, Examples) {
    // 0xFF splits into 11111 and 111, padded with zeros to 11100, which gives 31 and 28.
    EXPECT_EQ(bytes_to_symbols(B({0xFF})), (std::vector<int>{31, 28}));
    EXPECT_EQ(bytes_to_symbols(B({0x12, 0x34})), (std::vector<int>{2, 8, 26, 0}));
    // Each wide symbol splits into its low five bits as the pair value and the bits above as the
    // level. At width 7, 0xFF 0xFF gives 127, 127 and 96, that is pairs 31, 31, 0 each at level 3.
    // At width 6, 0x12 0x34 gives 4, 35 and 16, so 35 becomes pair 3 at level 1.
    auto w7 = bytes_to_symbols7(B({0xFF, 0xFF}), 7);
    EXPECT_EQ(w7.pairs, (std::vector<int>{31, 31, 0}));
    EXPECT_EQ(w7.levels, (std::vector<int>{3, 3, 3}));
    auto w6 = bytes_to_symbols7(B({0x12, 0x34}), 6);
    EXPECT_EQ(w6.pairs, (std::vector<int>{4, 3, 16}));
    EXPECT_EQ(w6.levels, (std::vector<int>{0, 1, 0}));

    struct Dec {
        RxSymbols in;
        Bytes out;
        bool ok;
    };
    // An unheard or out-of-range symbol counts as zero bits and clears all_readable, but decoding
    // goes on: {-1, 8} reads as 00000 01000, which gives byte 0x02. Leftover bits short of a byte
    // are dropped, so a lone symbol gives nothing.
    const Dec cases[] = {
        {{2, 8, 26, 0}, B({0x12, 0x34}), true},
        {{2, 8, std::nullopt, 0}, B({0x12, 0x00}), false},
        {{2, 8, 26}, B({0x12}), true},
        {{2}, {}, true},
        {{}, {}, true},
        {{2, 8, 26, 38}, B({0x12, 0x34}), false},  // a control tone read inside a body
        {{-1, 8}, B({0x02}), false},
    };
    for (const auto& c : cases) {
        auto r = symbols_to_bytes(c.in);
        EXPECT_EQ(r.data, c.out);
        EXPECT_EQ(r.all_readable, c.ok);
    }
    // The missing level zeroes the whole second symbol, so the input decodes as 0x10 0x04 instead
    // of 0x12 0x34 and is flagged unreadable.
    auto r = symbols_to_bytes7(RxSymbols{4, 3, 16}, RxSymbols{0, std::nullopt, 0}, 6);
    EXPECT_FALSE(r.all_readable);
    EXPECT_EQ(r.data, B({0x10, 0x04}));
    // Only as many positions as the shorter sequence; any level value is harmless.
    auto s = symbols_to_bytes7(RxSymbols{4, 3, 16, 9}, RxSymbols{0, 1, 0}, 6);
    EXPECT_EQ(s.data, B({0x12, 0x34}));
    EXPECT_TRUE(s.all_readable);
    // A single 7-bit symbol never fills a byte, so no byte comes out. Two empty inputs decode to
    // nothing and count as readable.
    EXPECT_EQ(symbols_to_bytes7(RxSymbols{31}, RxSymbols{-5}, 7).data.size(), 0u);
    EXPECT_TRUE(symbols_to_bytes7(RxSymbols{}, RxSymbols{}, 7).all_readable);
}

TEST(Pack6, Examples) {
    // _pack6 writes 6-bit values high bit first and pads the last byte with one bits: 15 and 7 are
    // 001111 000111, then 1111, giving 0x3C 0x7F.
    EXPECT_EQ(_pack6(std::vector<int>{15, 7}), B({0x3C, 0x7F}));
    EXPECT_EQ(_pack6(std::vector<int>{1}), B({0x07}));
    // Three values fill 18 of 24 bits, so the padding is a whole group of 63, which _unpack6
    // drops. Four values fill exactly 24 bits and need no padding.
    EXPECT_EQ(_pack6(std::vector<int>{1, 1, 1}), B({0x04, 0x10, 0x7F}));
    EXPECT_EQ(_pack6(std::vector<int>{1, 1, 1, 1}), B({0x04, 0x10, 0x41}));
    EXPECT_TRUE(_pack6(std::vector<int>{}).empty());
    EXPECT_TRUE(_unpack6(Bytes{}).empty());
    EXPECT_EQ(_unpack6(B({0x3C, 0x7F})), (RxSymbols{15, 7}));
    EXPECT_EQ(_unpack6(B({0x04, 0x10, 0x7F})), (RxSymbols{1, 1, 1}));
    for (int n = 0; n < 20; ++n) {
        std::vector<int> syms;
        for (int i = 0; i < n; ++i) syms.push_back((i * 7) % 38);
        EXPECT_EQ(_unpack6(_pack6(syms)), as_received(syms)) << n;
    }
    // Damage: a last group of 63 is dropped even when it came from damage; 38 to 62 is
    // no value.
    EXPECT_EQ(_unpack6(B({0x04, 0x10, 0x7F, 0xFF})), (RxSymbols{1, 1, 1, std::nullopt}));
    // 0x9B 0xFF 0xFF splits into 38, 63, 63 and 63: 38 and the inner 63s become empty entries, and
    // the last 63 is dropped.
    EXPECT_EQ(_unpack6(B({0x9B, 0xFF, 0xFF})), (RxSymbols{std::nullopt, std::nullopt, std::nullopt}));
}
