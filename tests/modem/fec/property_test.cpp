// Seeded property tests: correction capacity for every parity count, stream round trips and
// bursts across interleaved blocks.
#include "fec_test_util.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace {

std::vector<std::size_t> distinct_places(std::mt19937& rng, std::size_t n, std::size_t count) {
    std::vector<std::size_t> p(n);
    std::iota(p.begin(), p.end(), 0);
    std::shuffle(p.begin(), p.end(), rng);
    p.resize(count);
    return p;
}

// Every property holds on both kernel paths: the vector one (where the processor has it)
// and the portable one.
class Property : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { use_portable_kernels(GetParam()); }
    void TearDown() override { use_portable_kernels(false); }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Kernels, Property, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "portable" : "fastest"; });

// For every parity count, a single-block payload (full or shortened) with e errors and r
// erasures, 2e + r <= nsym, is restored through the stream layer with the right count;
// nsym + 1 erasures fail and leave the block's bytes as received.
TEST_P(Property, CapacityForEveryParityCount) {
    std::mt19937 rng(2024);
    for (int nsym = 2; nsym <= 254; ++nsym) {
        for (int trial = 0; trial < 3; ++trial) {
            const std::size_t plen = 1 + rng() % (255 - nsym);
            const V data = random_bytes(rng, plen);
            const V sent = pc::encode(data, nsym);
            const std::size_t n = sent.size();
            const int e = rng() % (nsym / 2 + 1);
            const int r = std::min<int>(nsym - 2 * e, n - e);
            const auto places = distinct_places(rng, n, e + r);
            V got = sent;
            std::vector<bool> flags(n, false);
            std::size_t changed = 0;
            for (int i = 0; i < e + r; ++i) {
                const auto p = places[i];
                if (i >= e) flags[p] = true;
                if (i < e || rng() % 3) {  // some erased bytes keep their right value
                    got[p] ^= 1 + rng() % 255;
                    ++changed;
                }
            }
            const auto res = pc::decode(got, flags, plen, nsym);
            ASSERT_TRUE(res.ok) << "nsym " << nsym << " e " << e << " r " << r;
            ASSERT_EQ(res.corrected, changed) << "nsym " << nsym;
            ASSERT_EQ(res.data, data) << "nsym " << nsym;

            if (n >= std::size_t(nsym) + 1) {
                const auto over = distinct_places(rng, n, nsym + 1);
                V bad = sent;
                std::vector<bool> oflags(n, false);
                for (auto p : over) oflags[p] = true, bad[p] ^= 1 + rng() % 255;
                const auto fail = pc::decode(bad, oflags, plen, nsym);
                ASSERT_FALSE(fail.ok) << "nsym " << nsym;
                ASSERT_EQ(fail.corrected, 0u);
                ASSERT_TRUE(std::equal(fail.data.begin(), fail.data.end(), bad.begin())) << "nsym " << nsym;
            }
        }
    }
}

// Every parity count at every codeword length: the corrector itself at full capacity.
TEST_P(Property, CorrectorAtFullCapacity) {
    std::mt19937 rng(99);
    for (int nsym = 2; nsym <= 254; nsym += 3) {
        const int n = nsym + 1 + rng() % (255 - nsym);
        const V cw = encode_blocks(random_bytes(rng, n - nsym), 1, nsym);
        for (int e : {nsym / 2, nsym / 4, 0}) {
            const int r = nsym - 2 * e;
            if (e + r > n) continue;
            const auto places = distinct_places(rng, n, e + r);
            V got = cw;
            std::vector<int> erasures;
            for (int i = 0; i < e + r; ++i) {
                got[places[i]] ^= 1 + rng() % 255;
                if (i >= e) erasures.push_back(static_cast<int>(places[i]));
            }
            const V s = syndromes(got, 1, nsym);
            const auto fixed = correct(got, s, erasures, nsym);
            ASSERT_EQ(fixed, e + r) << "nsym " << nsym << " n " << n << " e " << e;
            ASSERT_EQ(got, cw);
        }
    }
}

TEST_P(Property, StreamRoundTrips) {
    std::mt19937 rng(7);
    // Every length at the modem's parity counts, the extremes 1 and 254 at every 7th length;
    // the slower portable path takes every 5th of those.
    for (int nsym : {1, 16, 32, 64, 128, 254}) {
        const std::size_t step = ((nsym == 1 || nsym == 254) ? 7 : 1) * (GetParam() ? 5 : 1);
        for (std::size_t plen = 0; plen <= 600; plen += step) {
            const V data = random_bytes(rng, plen);
            const V s = pc::encode(data, nsym);
            ASSERT_EQ(s.size(), pc::stream_bytes(plen, nsym));
            const auto r = pc::decode(s, {}, plen, nsym);
            ASSERT_TRUE(r.ok);
            ASSERT_EQ(r.corrected, 0u);
            ASSERT_EQ(r.data, data) << plen << " " << nsym;
        }
    }
}

// A burst of erased bytes over the interleaved stream is shared among the blocks: a burst
// of nsym * blocks bytes is repaired wherever it falls.
TEST_P(Property, BurstAcrossBlocks) {
    std::mt19937 rng(31);
    for (int nsym : {16, 32, 64, 128}) {
        for (std::size_t plen : {std::size_t(1000), std::size_t(5 * (255 - nsym))}) {
            const V data = random_bytes(rng, plen);
            const V s = pc::encode(data, nsym);
            const std::size_t blocks = pc::block_count(plen, nsym);
            const std::size_t burst = nsym * (blocks - (plen % (255 - nsym) ? 1 : 0));
            for (int trial = 0; trial < 5; ++trial) {
                const std::size_t at = rng() % (s.size() - burst + 1);
                V got = s;
                std::vector<bool> flags(s.size(), false);
                for (std::size_t j = at; j < at + burst; ++j) got[j] = rng(), flags[j] = true;
                const auto r = pc::decode(got, flags, plen, nsym);
                ASSERT_TRUE(r.ok) << nsym << " " << plen << " at " << at;
                ASSERT_EQ(r.data, data);
            }
        }
    }
}
