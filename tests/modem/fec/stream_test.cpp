// The interleaved stream and the length header.
#include "fec_test_util.hpp"

#include "zelvocommon.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace {

// The stream as the concatenated codewords gathered through the position table.
V reference_stream(const V& data, int nsym) {
    const auto sizes = block_sizes(data.size(), nsym);
    V concat;
    std::vector<std::size_t> lengths;
    std::size_t at = 0;
    for (auto size : sizes) {
        const V cw = encode_blocks(std::span(data).subspan(at, size), 1, nsym);
        concat.insert(concat.end(), cw.begin(), cw.end());
        lengths.push_back(size + nsym);
        at += size;
    }
    V out;
    if (lengths.empty()) return out;
    for (auto off : order(lengths)) out.push_back(concat[off]);
    return out;
}

}  // namespace

TEST(Stream, WorkedExample300At32) {
    EXPECT_EQ(block_sizes(300, 32), (std::vector<std::size_t>{223, 77}));
    EXPECT_EQ(pc::block_count(300, 32), 2u);
    EXPECT_EQ(pc::stream_bytes(300, 32), 364u);
    const std::size_t lengths[] = {255, 109};
    const auto table = order(lengths);
    ASSERT_EQ(table.size(), 364u);
    const std::int64_t head[] = {0, 255, 1, 256, 2, 257};
    for (int j = 0; j < 6; ++j) EXPECT_EQ(table[j], head[j]);
    EXPECT_EQ(table[216], 108);
    EXPECT_EQ(table[217], 363);
    for (int j = 218; j < 364; ++j) EXPECT_EQ(table[j], j - 109);  // block 0 alone
    std::mt19937 rng(1);
    const V data = random_bytes(rng, 300);
    const V s = pc::encode(data, 32);
    ASSERT_EQ(s.size(), 364u);
    EXPECT_EQ(s[0], data[0]);
    EXPECT_EQ(s[1], data[223]);
    EXPECT_EQ(s[2], data[1]);
    EXPECT_EQ(s, reference_stream(data, 32));
    // A burst over stream bytes 0..9 is five erasures in each block.
    V hit = s;
    std::vector<bool> flags(hit.size(), false);
    for (int j = 0; j < 10; ++j) hit[j] ^= 0x5a, flags[j] = true;
    const auto r = pc::decode(hit, flags, 300, 32);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.corrected, 10u);
    EXPECT_EQ(r.data, data);
}

TEST(Stream, LayoutMatchesPositionTable) {
    for (int nsym : {1, 16, 32, 128, 254}) {
        for (std::size_t plen : {1u, 2u, 100u, 223u, 446u, 1000u, 2000u}) {
            const Layout lay(plen, nsym);
            const auto sizes = block_sizes(plen, nsym);
            std::vector<std::size_t> lengths;
            for (auto s : sizes) lengths.push_back(s + nsym);
            const auto table = order(lengths);
            ASSERT_EQ(table.size(), lay.total);
            std::size_t start = 0;
            for (std::size_t b = 0; b < lengths.size(); ++b) {
                for (std::size_t i = 0; i < lengths[b]; ++i)
                    ASSERT_EQ(table[lay.pos(i, b)], static_cast<std::int64_t>(start + i)) << plen << " " << nsym;
                start += lengths[b];
            }
        }
    }
}

TEST(Stream, EncodeMatchesReferenceLayouts) {
    std::mt19937 rng(2);
    // Whole multiple (no shortened block), one short block, one byte per block, many blocks.
    const std::pair<std::size_t, int> cases[] = {{446, 32}, {100, 32}, {1, 16}, {7, 254}, {5000, 16},
                                                 {64 * 191 + 3, 64}, {130 * 127, 128}};
    for (auto [plen, nsym] : cases) {
        const V data = random_bytes(rng, plen);
        const V s = pc::encode(data, nsym);
        EXPECT_EQ(s.size(), pc::stream_bytes(plen, nsym));
        EXPECT_EQ(s, reference_stream(data, nsym)) << plen << " " << nsym;
        const auto r = pc::decode(s, {}, plen, nsym);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.corrected, 0u);
        EXPECT_EQ(r.data, data);
    }
    // 446 bytes at 32: the two blocks alternate to the end.
    const V data = random_bytes(rng, 446);
    const V s = pc::encode(data, 32);
    ASSERT_EQ(s.size(), 510u);
    EXPECT_EQ(s[1], data[223]);
    // 1 byte payload at 254: one codeword in its own order.
    EXPECT_EQ(pc::encode(V{42}, 254), encode_blocks(V{42}, 1, 254));
}

TEST(Stream, EmptyPayload) {
    EXPECT_TRUE(pc::encode(V{}, 16).empty());
    EXPECT_EQ(pc::block_count(0, 16), 0u);
    EXPECT_EQ(pc::stream_bytes(0, 16), 0u);
    const auto r = pc::decode(V{1, 2, 3}, {}, 0, 16);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(r.corrected, 0u);
}

TEST(Stream, ShortLongAndFlaggedStreams) {
    std::mt19937 rng(5);
    const V data = random_bytes(rng, 700);
    const int nsym = 32;
    const V s = pc::encode(data, nsym);  // 4 blocks, 828 bytes
    ASSERT_EQ(s.size(), 828u);

    // Cut short: the tail lies in the three full blocks (the last one is 63 bytes long), so
    // 96 missing bytes are 32 erasures in each; one more is beyond repair.
    for (std::size_t cut : {827u, 828u - 96u}) {
        const V part(s.begin(), s.begin() + cut);
        const auto r = pc::decode(part, std::vector<bool>(cut, false), 700, nsym);
        EXPECT_TRUE(r.ok) << cut;
        EXPECT_EQ(r.data, data) << cut;
    }
    EXPECT_FALSE(pc::decode(std::span(s).first(828 - 97), {}, 700, nsym).ok);
    // Too long: extra bytes and their flags are ignored.
    V longer = s;
    longer.resize(s.size() + 50, 0xee);
    std::vector<bool> lflags(longer.size(), false);
    for (std::size_t j = s.size(); j < longer.size(); ++j) lflags[j] = true;
    auto r = pc::decode(longer, lflags, 700, nsym);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.data, data);
    // A clean block is accepted as it is, even with every byte flagged.
    r = pc::decode(s, std::vector<bool>(s.size(), true), 700, nsym);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.corrected, 0u);
    EXPECT_EQ(r.data, data);
    // An erased byte that was already right is not counted.
    V hit = s;
    std::vector<std::uint8_t> bflags(s.size(), 0);
    bflags[3] = 1;
    bflags[4] = 1;
    hit[4] ^= 1;
    r = pc::decode(hit, bflags, 700, nsym);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.corrected, 1u);
    EXPECT_EQ(r.data, data);
}

// Input from the air that breaks the decoder's assumptions yields a failure, never a crash
// or an allocation of the announced size.
TEST(Stream, HostileInput) {
    std::mt19937 rng(6);
    const V data = random_bytes(rng, 500);
    const V s = pc::encode(data, 16);
    // Nothing arrived, or less than the payload: failure, and no payload-sized buffer.
    for (std::size_t plen : {std::size_t(1), std::size_t(500), std::size_t(0xFFFFFFFFu)}) {
        auto r = pc::decode(V{}, {}, plen, 16);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.data.empty());
        r = pc::decode(s, {}, plen == 500 ? 2 * s.size() + 1 : plen, 16);
        if (plen != 1) {
            EXPECT_FALSE(r.ok);
            EXPECT_TRUE(r.data.empty());
        }
    }
    // Fewer flags than bytes: nothing is corrected and ok is false; the bytes are as received.
    V hit = s;
    hit[0] ^= 0xff;
    auto r = pc::decode(hit, std::vector<bool>(10, false), 500, 16);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.corrected, 0u);
    ASSERT_EQ(r.data.size(), 500u);
    EXPECT_EQ(r.data[0], data[0] ^ 0xff);
    EXPECT_TRUE(std::equal(data.begin() + 1, data.end(), r.data.begin() + 1));
    // A block beyond repair fails; the others are still corrected.
    hit = s;
    for (int j = 0; j < 3 * 9 * 2; j += 3) hit[j] ^= 0x33;  // 18 errors in block 0 of 3
    hit[1] ^= 1;                                            // one error in block 1
    r = pc::decode(hit, {}, 500, 16);
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.data.size(), 500u);
    EXPECT_TRUE(std::equal(data.begin() + 239, data.end(), r.data.begin() + 239));
    EXPECT_THROW(pc::decode(s, {}, 500, 0), zelvo::InvalidValue);
    EXPECT_THROW(pc::encode(data, 255), zelvo::InvalidValue);
}

TEST(Header, Vectors) {
    EXPECT_EQ(pc::header_bytes(16), 20u);
    EXPECT_EQ(pc::encode_header(300, 16), (V{0x00, 0x00, 0x01, 0x2C, 0x3B, 0x9B, 0x76, 0x4F, 0x24, 0x82, 0xAF, 0x1B,
                                             0xED, 0x97, 0x90, 0x15, 0x6F, 0xBD, 0xBD, 0x36}));
    EXPECT_EQ(pc::encode_header(300, 8), (V{0x00, 0x00, 0x01, 0x2C, 0x0F, 0xEF, 0xAA, 0xF1, 0x18, 0x38, 0xD1, 0x67}));
    EXPECT_EQ(pc::encode_header(0, 8), V(12, 0));
    EXPECT_EQ(pc::decode_header(pc::encode_header(0xFFFFFFFFLL, 16), {}, 16), 0xFFFFFFFFu);
    EXPECT_THROW(pc::encode_header(0x100000000LL, 16), std::out_of_range);
    EXPECT_THROW(pc::encode_header(-1, 16), std::out_of_range);
}

TEST(Header, Decoding) {
    const V h = pc::encode_header(300, 16);
    EXPECT_EQ(pc::decode_header(h, {}, 16), 300u);
    V longer = h;
    longer.push_back(99);
    EXPECT_EQ(pc::decode_header(longer, {}, 16), 300u);
    EXPECT_EQ(pc::decode_header(std::span(h).first(19), {}, 16), std::nullopt);
    // All zeros read as length 0, whatever the flags say.
    EXPECT_EQ(pc::decode_header(V(20, 0), std::vector<bool>(20, true), 16), 0u);
    // Errors and erasures within capacity, and beyond it.
    V hit = h;
    hit[0] ^= 7, hit[5] ^= 1, hit[19] ^= 0x80;
    std::vector<bool> flags(20, false);
    for (int i = 10; i < 20; ++i) flags[i] = true;
    EXPECT_EQ(pc::decode_header(hit, {}, 16), 300u);
    EXPECT_EQ(pc::decode_header(hit, flags, 16), 300u);  // 2 errors + 10 erasures
    std::vector<bool> all(20, true);
    all[0] = false;
    EXPECT_EQ(pc::decode_header(hit, all, 16), std::nullopt);  // 19 erasures
    // Too few flags for the header bytes.
    EXPECT_EQ(pc::decode_header(h, std::vector<bool>(19, false), 16), std::nullopt);
    EXPECT_EQ(pc::decode_header(h, std::vector<bool>(25, false), 16), 300u);
    EXPECT_THROW(pc::decode_header(h, {}, 252), zelvo::InvalidValue);
}

// A stream cut short: blocks that lost more bytes than their parity can restore fail,
// even when the zeros standing for the lost bytes happen to form a codeword; the blocks
// that can be restored still are, and the payload keeps its announced length.
TEST(Stream, CutShortKeepsBestEffortPayload) {
    std::mt19937 rng(8);
    // One data byte per block: the first row of the stream is the ten data bytes.
    const V data = random_bytes(rng, 10);
    const V s = pc::encode(data, 254);
    auto r = pc::decode(std::span(s).first(6), {}, 10, 254);
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.data.size(), 10u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 6, r.data.begin()));
    EXPECT_EQ(V(r.data.begin() + 6, r.data.end()), V(4, 0));

    // Fewer bytes than the payload, but at least half of it: the blocks that kept enough
    // bytes are restored, the one that did not is reported, and every byte is there.
    const V big = random_bytes(rng, 700);
    const V t = pc::encode(big, 32);  // blocks of 223, 223, 223 and 31 data bytes
    const std::size_t cut = 690;      // 138 missing: 46 in each full block
    r = pc::decode(std::span(t).first(cut), std::vector<bool>(cut, false), 700, 32);
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.data.size(), 700u);
    // The shortened last block (bytes 669 to 699) lost nothing and is intact.
    EXPECT_TRUE(std::equal(big.begin() + 669, big.end(), r.data.begin() + 669));
}
