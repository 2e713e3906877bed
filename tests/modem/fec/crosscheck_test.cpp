// Randomized cross-check of the optimized codec (vector and portable kernels) against a
// plain reference decoder written step by step on polynomials held in vectors: the same
// syndromes, the same corrections, the same failures and the same bytes left behind, for
// damage within the correction capacity and far beyond it (where a block either fails or
// turns into another codeword).
#include "fec_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>

namespace {

// ---------------------------------------------------------------- reference decoder

using Poly = std::vector<int>;

int rmul(int a, int b) { return (a == 0 || b == 0) ? 0 : GF.exp[GF.log[a] + GF.log[b]]; }
int rdiv(int a, int b) { return a == 0 ? 0 : GF.exp[GF.log[a] + 255 - GF.log[b]]; }
int rpow(int e) { return GF.exp[((e % 255) + 255) % 255]; }

Poly rpoly_mul(const Poly& p, const Poly& q) {
    if (p.empty() || q.empty()) return {};
    Poly r(p.size() + q.size() - 1, 0);
    for (std::size_t i = 0; i < p.size(); ++i)
        for (std::size_t j = 0; j < q.size(); ++j) r[i + j] ^= rmul(p[i], q[j]);
    return r;
}

// p lowest power first.
int rpoly_eval(const Poly& p, int x) {
    int y = 0;
    for (std::size_t i = p.size(); i-- > 0;) y = rmul(y, x) ^ p[i];
    return y;
}

Poly rsyndromes(const V& cw, int nsym) {
    Poly s(nsym, 0);
    for (int j = 0; j < nsym; ++j)
        for (std::uint8_t c : cw) s[j] = rmul(s[j], rpow(j)) ^ c;
    return s;
}

std::optional<int> rcorrect(V& cw, const Poly& synd, const std::vector<int>& erase, int nsym) {
    const int n = static_cast<int>(cw.size());
    const int f = static_cast<int>(erase.size());
    if (f > nsym) return std::nullopt;
    Poly gamma{1};
    for (int i : erase) gamma = rpoly_mul(gamma, {1, rpow(n - 1 - i)});
    Poly t = rpoly_mul(synd, gamma);
    t.resize(nsym, 0);
    const Poly u(t.begin() + f, t.end());

    Poly C{1}, B{1};
    int L = 0, m = 1, b = 1;
    for (int r = 0; r < static_cast<int>(u.size()); ++r) {
        int d = u[r];
        for (int i = 1; i <= L && i < static_cast<int>(C.size()); ++i) d ^= rmul(C[i], u[r - i]);
        if (d == 0) {
            ++m;
            continue;
        }
        const int coef = rdiv(d, b);
        const Poly T = C;
        if (C.size() < B.size() + m) C.resize(B.size() + m, 0);
        for (std::size_t i = 0; i < B.size(); ++i) C[i + m] ^= rmul(coef, B[i]);
        if (2 * L <= r) {
            L = r + 1 - L;
            B = T;
            b = d;
            m = 1;
        } else {
            ++m;
        }
    }
    while (C.size() > 1 && C.back() == 0) C.pop_back();
    const int nu = static_cast<int>(C.size()) - 1;
    if (2 * nu + f > nsym) return std::nullopt;

    std::vector<int> powers;
    for (int p = 0; p < n; ++p)
        if (rpoly_eval(C, rpow(255 - p)) == 0) powers.push_back(p);
    if (static_cast<int>(powers.size()) != nu) return std::nullopt;
    std::vector<int> errata;
    for (int p : powers) errata.push_back(n - 1 - p);
    for (int i : erase)
        if (std::find(powers.begin(), powers.end(), n - 1 - i) == powers.end()) errata.push_back(i);

    const Poly locator = rpoly_mul(C, gamma);
    Poly omega = rpoly_mul(synd, locator);
    if (static_cast<int>(omega.size()) > nsym) omega.resize(nsym);
    Poly deriv;
    for (std::size_t k = 0; k + 1 < locator.size(); ++k) deriv.push_back(k % 2 == 0 ? locator[k + 1] : 0);
    int changed = 0;
    for (int idx : errata) {
        const int p = n - 1 - idx;
        const int x_inv = rpow(255 - p);
        const int dl = deriv.empty() ? 0 : rpoly_eval(deriv, x_inv);
        if (dl == 0) return std::nullopt;
        const int mag = rmul(rpow(p), rdiv(rpoly_eval(omega, x_inv), dl));
        if (mag != 0) {
            cw[idx] ^= static_cast<std::uint8_t>(mag);
            ++changed;
        }
    }
    const Poly check = rsyndromes(cw, nsym);
    if (std::any_of(check.begin(), check.end(), [](int s) { return s != 0; })) return std::nullopt;
    return changed;
}

// The stream decoder on top of it, for a stream with one flag per byte; bytes that never
// arrived are zeros and erased, and a block that lost more bytes than its parity fails.
pc::DecodeResult rdecode(const V& stream, const std::vector<bool>& flags, std::size_t plen, int nsym) {
    pc::DecodeResult res;
    if (plen == 0) return res;
    const std::size_t k = 255 - nsym;
    std::vector<std::size_t> lengths(plen / k, 255);
    if (plen % k) lengths.push_back(plen % k + nsym);
    std::vector<std::size_t> start(lengths.size());
    std::size_t total = 0;
    for (std::size_t b = 0; b < lengths.size(); ++b) start[b] = total, total += lengths[b];
    std::vector<std::size_t> table;
    for (std::size_t i = 0; i < 255; ++i)
        for (std::size_t b = 0; b < lengths.size(); ++b)
            if (lengths[b] > i) table.push_back(start[b] + i);
    V work(total, 0);
    std::vector<bool> erased(total, false), lost(total, false);
    for (std::size_t j = 0; j < total; ++j) {
        if (j < stream.size()) {
            work[table[j]] = stream[j];
            erased[table[j]] = flags[j];
        } else {
            erased[table[j]] = lost[table[j]] = true;
        }
    }
    for (std::size_t b = 0; b < lengths.size(); ++b) {
        V cw(work.begin() + start[b], work.begin() + start[b] + lengths[b]);
        const Poly s = rsyndromes(cw, nsym);
        const auto lost_here = std::count(lost.begin() + start[b], lost.begin() + start[b] + lengths[b], true);
        if (lost_here > nsym) {
            res.ok = false;
        } else if (std::any_of(s.begin(), s.end(), [](int v) { return v != 0; })) {
            std::vector<int> er;
            for (std::size_t i = 0; i < lengths[b]; ++i)
                if (erased[start[b] + i]) er.push_back(static_cast<int>(i));
            if (const auto fixed = rcorrect(cw, s, er, nsym))
                res.corrected += *fixed;
            else
                res.ok = false;
        }
        res.data.insert(res.data.end(), cw.begin(), cw.end() - nsym);
    }
    return res;
}

// ---------------------------------------------------------------- damage

enum class Outcome { restored, failed, miscorrected };

struct Tally {
    int restored = 0, failed = 0, miscorrected = 0;
    void add(Outcome o) { (o == Outcome::restored ? restored : o == Outcome::failed ? failed : miscorrected)++; }
};

// Damages `count` distinct bytes of cw, the first `errors` of them unflagged, the rest
// flagged (and changed three times out of four). Gives the flagged positions.
std::vector<int> hit(std::mt19937& rng, V& cw, int errors, int erasures) {
    std::vector<int> places(cw.size());
    std::iota(places.begin(), places.end(), 0);
    std::shuffle(places.begin(), places.end(), rng);
    std::vector<int> flagged;
    for (int e = 0; e < errors + erasures; ++e) {
        if (e < errors || rng() % 4) cw[places[e]] ^= 1 + rng() % 255;
        if (e >= errors) flagged.push_back(places[e]);
    }
    return flagged;
}

class CrossCheck : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { use_portable_kernels(GetParam()); }
    void TearDown() override { use_portable_kernels(false); }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Kernels, CrossCheck, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "portable" : "fastest"; });

// One codeword at a time: syndromes and the corrector against the reference, with errors
// and erasures up to and beyond the capacity, repeated erasure indexes and random words.
TEST_P(CrossCheck, CorrectorMatchesReference) {
    std::mt19937 rng(GetParam() ? 404 : 303);
    Tally tally;
    for (int trial = 0; trial < 3000; ++trial) {
        static constexpr int common[] = {2, 4, 8, 16, 32, 64, 128};
        const int nsym = trial % 3 ? common[rng() % 7] : 1 + static_cast<int>(rng() % 254);
        const int n = trial % 2 ? 255 : nsym + 1 + static_cast<int>(rng() % (255 - nsym));
        V cw = encode_blocks(random_bytes(rng, n - nsym), 1, nsym);
        const V sent = cw;
        std::vector<int> erasures;
        if (trial % 50 == 0) {
            cw = random_bytes(rng, n);
        } else {
            // Damage measured in "capacity units" 2e + r from 0 to about 1.5 nsym.
            const int budget = static_cast<int>(rng() % (nsym + nsym / 2 + 2));
            const int r = std::min<int>(budget - 2 * static_cast<int>(rng() % (budget / 2 + 1)), n);
            const int e = std::min<int>((budget - r) / 2, n - r);
            erasures = hit(rng, cw, e, r);
            if (trial % 37 == 0 && !erasures.empty()) erasures.push_back(erasures[rng() % erasures.size()]);
        }
        const V s = syndromes(cw, 1, nsym);
        const Poly rs = rsyndromes(cw, nsym);
        ASSERT_TRUE(std::equal(s.begin(), s.end(), rs.begin())) << "trial " << trial;
        if (std::all_of(s.begin(), s.end(), [](auto v) { return v == 0; })) continue;
        V ours = cw, ref = cw;
        const auto got = correct(ours, s, erasures, nsym);
        const auto want = rcorrect(ref, rs, erasures, nsym);
        ASSERT_EQ(got, want) << "trial " << trial << " nsym " << nsym << " n " << n;
        ASSERT_EQ(ours, ref) << "trial " << trial;
        tally.add(!got ? Outcome::failed : ours == sent ? Outcome::restored : Outcome::miscorrected);
    }
    // The damage must reach every outcome, or the comparison proves little.
    EXPECT_GT(tally.restored, 500);
    EXPECT_GT(tally.failed, 300);
    EXPECT_GT(tally.miscorrected, 5);
}

// Whole streams of 1 to about 70 blocks (one lane up to more than one batch), every block
// damaged by its own amount up to beyond its capacity, some streams cut short: the
// payload, the verdict and the count of changed bytes equal the reference's.
TEST_P(CrossCheck, StreamDecodeMatchesReference) {
    std::mt19937 rng(GetParam() ? 17 : 71);
    Tally tally;
    for (int trial = 0; trial < 300; ++trial) {
        static constexpr int modem[] = {8, 16, 32, 64, 128};
        const int nsym = trial % 4 ? modem[rng() % 5] : 1 + static_cast<int>(rng() % 254);
        const std::size_t k = 255 - nsym;
        std::size_t plen;
        switch (trial % 5) {
        case 0: plen = k; break;                       // exactly one full block
        case 1: plen = 1 + rng() % k; break;           // one shortened block
        case 2: plen = k * (2 + rng() % 40); break;    // whole blocks only
        case 3: plen = 1 + rng() % (k * 20); break;    // a few blocks, one at a time
        default: plen = 1 + rng() % (k * 70); break;   // more than one batch
        }
        const V data = random_bytes(rng, plen);
        V stream = pc::encode(data, nsym);
        std::vector<bool> flags(stream.size(), false);
        const std::size_t blocks = pc::block_count(plen, nsym);
        // Damage per block, placed through the interleaving: byte i of block b sits at
        // stream position i * blocks + b while every block is that long.
        const Layout lay(plen, nsym);
        for (std::size_t b = 0; b < blocks; ++b) {
            V cw(lay.block_len(b));
            for (std::size_t i = 0; i < cw.size(); ++i) cw[i] = stream[lay.pos(i, b)];
            const int budget = static_cast<int>(rng() % (nsym + nsym / 3 + 2));
            const int r = std::min<int>(static_cast<int>(rng() % (budget + 1)), cw.size());
            const int e = std::min<int>((budget - r) / 2, cw.size() - r);
            for (int i : hit(rng, cw, e, r)) flags[lay.pos(i, b)] = true;
            for (std::size_t i = 0; i < cw.size(); ++i) stream[lay.pos(i, b)] = cw[i];
        }
        if (trial % 7 == 0) {  // cut short, by up to a little more than one block's parity per block
            const std::size_t cut = std::min(stream.size() - 1, rng() % (nsym * blocks + blocks + 1));
            stream.resize(stream.size() - cut);
            flags.resize(stream.size());
        }
        const auto got = pc::decode(stream, flags, plen, nsym);
        const auto want = rdecode(stream, flags, plen, nsym);
        ASSERT_EQ(got.ok, want.ok) << "trial " << trial << " nsym " << nsym << " plen " << plen;
        ASSERT_EQ(got.corrected, want.corrected) << "trial " << trial;
        ASSERT_EQ(got.data, want.data) << "trial " << trial;
        tally.add(!got.ok ? Outcome::failed : got.data == data ? Outcome::restored : Outcome::miscorrected);
    }
    EXPECT_GT(tally.restored, 30);
    EXPECT_GT(tally.failed, 30);
}
