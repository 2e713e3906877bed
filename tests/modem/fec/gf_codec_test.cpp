// GF(256) arithmetic and the Reed-Solomon block codec.
#include "paritycode.hpp"
#include "rs_detail.hpp"

#include "zelvocommon.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <stdexcept>

using namespace zelvo::paritycode::detail;
using V = std::vector<std::uint8_t>;

// The exp table doubles each step, so exp[8] = 29 is the first reduced entry. exp[255] = 1 and
// exp[509] = exp[254] show that the table repeats up to index 509. A sum of two logs (at most 508)
// can therefore index it without a modulo. log[0] is only a placeholder, so callers must treat
// zero separately.
TEST(Gf256, Tables) {
    const int first[] = {1, 2, 4, 8, 16, 32, 64, 128, 29, 58};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(GF.exp[i], first[i]);
    EXPECT_EQ(GF.exp[254], 142);
    EXPECT_EQ(GF.exp[255], 1);
    EXPECT_EQ(GF.exp[509], 142);
    EXPECT_EQ(GF.exp[510], 0);
    EXPECT_EQ(GF.exp[511], 0);
    EXPECT_EQ(GF.log[0], 0);
    EXPECT_EQ(GF.log[1], 0);
    EXPECT_EQ(GF.log[2], 1);
    EXPECT_EQ(GF.log[3], 25);
    EXPECT_EQ(GF.log[29], 8);
    // Round trip over all 255 nonzero elements, which proves exp is a bijection onto them.
    for (int i = 0; i < 255; ++i) EXPECT_EQ(GF.log[GF.exp[i]], i);
}

TEST(Gf256, ProductAndQuotient) {
    EXPECT_EQ(gf_mul(2, 128), 29);
    EXPECT_EQ(gf_mul(3, 7), 9);
    // 2 is exp[1], so its inverse is exp[255 - 1] = exp[254] = 142, as checked in the Tables test.
    EXPECT_EQ(gf_div(1, 2), 142);
    EXPECT_EQ(gf_div(0, 5), 0);
    const auto& M = mul_table();
    for (int a = 0; a < 256; ++a) {
        EXPECT_EQ(gf_mul(0, a), 0);
        EXPECT_EQ(gf_mul(a, 0), 0);
        // Division by zero throws for every dividend, including zero itself.
        EXPECT_THROW(gf_div(a, 0), std::domain_error);
        for (int b = 1; b < 256; ++b) {
            // Every pair with a nonzero divisor is checked, 256 by 255 cases: division undoes
            // multiplication, and the precomputed table agrees with gf_mul.
            ASSERT_EQ(gf_div(gf_mul(a, b), b), a);
            ASSERT_EQ(M[a][b], gf_mul(a, b));
        }
    }
}

TEST(Gf256, Polynomials) {
    // In characteristic 2 the two middle terms 1 and 1 cancel, so (1 + x) squared is 1 + x
    // squared.
    EXPECT_EQ(poly_mul(V{1, 1}, V{1, 1}), (V{1, 0, 1}));
    EXPECT_EQ(poly_mul(V{0, 5}, V{1}), (V{0, 5}));
    EXPECT_TRUE(poly_mul(V{}, V{7}).empty());
    EXPECT_TRUE(poly_mul(V{7}, V{}).empty());
    // Index 0 is the constant term: 1 xor gf_mul(2, 3) = 1 xor 6 = 7, and evaluating at 0 returns
    // the first coefficient.
    EXPECT_EQ(poly_eval(V{1, 2}, 3), 7);
    EXPECT_EQ(poly_eval(V{}, 9), 0);
    EXPECT_EQ(poly_eval(V{13, 200, 7}, 0), 13);
}

TEST(ReedSolomon, GeneratorAndParityVectors) {
    // No parity gives the empty product {1}. With two parity bytes the factors have roots 1 and 2,
    // giving middle coefficient 1 xor 2 = 3 and last coefficient 1 times 2 = 2.
    EXPECT_EQ(generator(0), V{1});
    EXPECT_EQ(generator(2), (V{1, 3, 2}));
    EXPECT_EQ(generator(4), (V{1, 15, 54, 120, 64}));
    // The codeword keeps the message bytes first and appends nsym parity bytes after them.
    EXPECT_EQ(encode_blocks(V{1, 2, 3, 4}, 1, 4), (V{1, 2, 3, 4, 117, 163, 178, 96}));
    EXPECT_EQ(encode_blocks(V{97, 98, 99}, 1, 4), (V{97, 98, 99, 89, 23, 61, 19}));
    // Several rows at once give each row its own parity.
    EXPECT_EQ(encode_blocks(V{1, 2, 3, 4, 0, 97, 98, 99}, 2, 4),
              (V{1, 2, 3, 4, 117, 163, 178, 96, 0, 97, 98, 99, 89, 23, 61, 19}));
}

// Every row of every batch size (vector lanes and the scalar rest) encodes to a codeword,
// and batched results equal one-row results.
TEST(ReedSolomon, BatchedEncodingGivesCodewords) {
    std::mt19937 rng(7);
    for (int nsym : {1, 2, 16, 32, 127, 254}) {
        for (int k : {1, 5, 255 - nsym}) {
            // Only nsym 254 with k 5 exceeds 255 and is skipped.
            if (k + nsym > 255) continue;
            for (std::size_t rows : {1u, 31u, 32u, 33u, 70u}) {
                V msgs(rows * k);
                for (auto& b : msgs) b = rng();
                const V cw = encode_blocks(msgs, rows, nsym);
                const std::size_t n = k + nsym;
                ASSERT_EQ(cw.size(), rows * n);
                const V s = syndromes(cw, rows, nsym);
                EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](auto v) { return v == 0; }))
                    << "nsym " << nsym << " k " << k << " rows " << rows;
                // Only the final row is re-encoded alone and compared at its offset r * n in the
                // batched output.
                const std::size_t r = rows - 1;
                const V last = encode_blocks(std::span(msgs).subspan(r * k, k), 1, nsym);
                EXPECT_TRUE(std::equal(last.begin(), last.end(), cw.begin() + r * n));
            }
        }
    }
}

namespace {

struct Damaged {
    V sent, received;
    std::vector<int> erasures;
    // Erased bytes that kept their value are not counted, which matches the count the corrector
    // returns.
    int changed = 0;  // bytes whose received value differs from the sent one
};

// A random codeword of n bytes with `errors` wrong bytes and `erasures` flagged bytes (some
// of which may hold the right value), all at distinct places.
Damaged damage(std::mt19937& rng, int n, int nsym, int errors, int erasures) {
    Damaged d;
    V msg(n - nsym);
    for (auto& b : msg) b = rng();
    d.sent = encode_blocks(msg, 1, nsym);
    d.received = d.sent;
    std::vector<int> places(n);
    std::iota(places.begin(), places.end(), 0);
    std::shuffle(places.begin(), places.end(), rng);
    for (int e = 0; e < errors; ++e) {
        // xor with 1 to 255 always alters the byte.
        d.received[places[e]] ^= 1 + rng() % 255;
        ++d.changed;
    }
    for (int e = errors; e < errors + erasures; ++e) {
        const int i = places[e];
        if (rng() % 4) {
            d.received[i] ^= 1 + rng() % 255;
            ++d.changed;
        }
        d.erasures.push_back(i);
    }
    return d;
}

std::optional<int> run_correct(V& cw, const std::vector<int>& erasures, int nsym) {
    const V s = syndromes(cw, 1, nsym);
    return correct(cw, s, erasures, nsym);
}

}  // namespace

TEST(ReedSolomon, CorrectsWithinCapacity) {
    std::mt19937 rng(11);
    for (int nsym : {2, 4, 16, 32, 64, 128}) {
        for (int n : {nsym + 1, 100, 255}) {
            if (n > 255 || n <= nsym) continue;
            for (int errors = 0; 2 * errors <= nsym && errors <= n; ++errors) {
                // Erasures fill what two errors per error leave of nsym, capped by the bytes left.
                // For nsym 4 and n 5 this gives (0, 4), (1, 2) and (2, 0), each using the full
                // capacity 2e + r = 4.
                const int erasures = std::min(nsym - 2 * errors, n - errors);
                auto d = damage(rng, n, nsym, errors, erasures);
                V cw = d.received;
                const auto fixed = run_correct(cw, d.erasures, nsym);
                ASSERT_TRUE(fixed) << nsym << " " << n << " " << errors;
                EXPECT_EQ(*fixed, d.changed);
                EXPECT_EQ(cw, d.sent);
            }
        }
    }
}

TEST(ReedSolomon, ErasureEdgeCases) {
    std::mt19937 rng(3);
    const int nsym = 16, n = 60;
    // nsym + 1 erasures fail at once and leave the word untouched.
    auto d = damage(rng, n, nsym, 0, nsym + 1);
    V cw = d.received;
    EXPECT_FALSE(run_correct(cw, d.erasures, nsym));
    // A failed correction must leave the word exactly as received.
    EXPECT_EQ(cw, d.received);
    // Exactly nsym erasures, listed in any order.
    d = damage(rng, n, nsym, 0, nsym);
    for (auto order : {0, 1}) {
        auto er = d.erasures;
        if (order) std::sort(er.begin(), er.end());
        cw = d.received;
        ASSERT_TRUE(run_correct(cw, er, nsym));
        EXPECT_EQ(cw, d.sent);
    }
    // A repeated index makes the block fail.
    d = damage(rng, n, nsym, 1, 3);
    // The duplicate index raises the erasure count without adding a new position.
    d.erasures.push_back(d.erasures[0]);
    cw = d.received;
    EXPECT_FALSE(run_correct(cw, d.erasures, nsym));
    // All-zero syndromes with erasures: nothing changes.
    cw = d.sent;
    // With all-zero syndromes the erasure list is ignored and zero changes are reported.
    EXPECT_EQ(run_correct(cw, {1, 2, 3}, nsym), 0);
    EXPECT_EQ(cw, d.sent);
}

// Parity counts 0 and 255 throw. All other tests stay within 1 to 254.
TEST(ReedSolomon, RejectsBadParityCount) {
    EXPECT_THROW(encode_blocks(V{1}, 1, 0), zelvo::InvalidValue);
    EXPECT_THROW(syndromes(V{1, 2}, 1, 255), zelvo::InvalidValue);
}
