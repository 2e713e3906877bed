/*
 * Defines the tone profiles. Each Profile checks its ProfileFields, then works out the physical
 * tone count, bits per symbol, preamble tones and burst interval. Single-tone profiles send symbol
 * k on tone k, while two-tone profiles send each symbol as a tone pair. Those pairs come either
 * from the near-pair table or, for bank profiles, from a codebook pruned by how alike the pairs
 * look to the tone detectors. profile_set builds the fixed profile set once, on first use, and
 * checks its grid frequencies. A std::hash specialisation mixes every field.
 */
#include "tonecodec/profiles.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <set>

#include "tonecodec/constants.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace {

void check_fields(const ProfileFields& f) {
    const double spacing = static_cast<double>(f.sym) * f.df;
    // The comparison is exact in floating point. With the profiles below, sym × df is 24000 for
    // every profile except the bank profile, which has 12000, so they can only all pass with the
    // bank profile in the half-spacing case.
    check(spacing == FS || spacing == FS / 2,
          "tone spacing must be 1 / symbol time (orthogonal tones), or half of it (a bank "
          "profile: neighbours overlap)");
    // For normal, 550 × 4800 / FS must be whole.
    const double cycles = f.f0 * f.sym / FS;
    check(cycles == std::floor(cycles), "tones must have whole cycles per symbol");
    if (!f.pairs.empty()) {
        // A set compares ordered pairs, so (1, 3) and (3, 1) count as distinct. Exactly N_TONES
        // pairs with no repeats are needed.
        std::set<TonePair> distinct(f.pairs.begin(), f.pairs.end());
        check(f.pairs.size() == N_TONES && distinct.size() == N_TONES,
              "a two-tone profile needs a different tone pair for every symbol");
    }
}

int highest_tone(const ProfileFields& f) {
    if (f.pairs.empty()) return N_TONES - 1;
    int top = 0;
    auto take = [&](const TonePair& p) { top = std::max({top, p.first, p.second}); };
    for (const auto& p : f.pairs) take(p);
    // Bank pairs can reach tones that no symbol pair uses, so they also count toward the tone
    // count.
    for (const auto& bank : f.bank_pairs)
        for (const auto& p : bank) take(p);
    return top;
}

}  // namespace

Profile::Profile(ProfileFields fields) : f_(std::move(fields)) {
    check_fields(f_);
    n_phys_ = highest_tone(f_) + 1;
    // levels 0 gives 4 bits, 2 gives 4 + 2 = 6, and 4 gives 4 + 3 = 7.
    bits_ = 4 + static_cast<int>(std::bit_width(static_cast<unsigned>(std::abs(f_.levels))));
    for (std::size_t i = 0; i < BARKER11.size(); ++i) {
        // With a sync pair, the preamble sounds its first tone where BARKER11 is positive and its
        // second tone elsewhere.
        if (f_.sync)
            preamble_[i] = BARKER11[i] > 0 ? f_.sync->first : f_.sync->second;
        else
            preamble_[i] = PREAMBLE[i];
    }
    // The burst interval, in symbols, is BURST_S × FS / sym, rounded.
    burst_every_ = static_cast<int>(round_int(static_cast<double>(BURST_S) * FS / f_.sym));
}

ToneTable Profile::symbol_tones() const {
    ToneTable t;
    if (f_.pairs.empty()) {
        t.width = 1;
        for (int k = 0; k < N_TONES; ++k) t.tones.push_back(k);
        return t;
    }
    t.width = 2;
    auto add = [&](const TonePair& p) {
        t.tones.push_back(p.first);
        t.tones.push_back(p.second);
    };
    for (const auto& p : f_.pairs) add(p);
    // Symbol i uses tones[2i] and tones[2i + 1]. Bank 0 is skipped because _bank_profile makes it
    // the same 32 pairs that open f_.pairs, so listing it again would repeat them.
    for (std::size_t b = 1; b < f_.bank_pairs.size(); ++b)
        for (const auto& p : f_.bank_pairs[b]) add(p);
    return t;
}

std::vector<double> Profile::freqs() const {
    std::vector<double> out(static_cast<std::size_t>(n_phys_));
    // For normal, tone 39 is 550 + 5 × 39 = 745, the last frequency check_grid expects.
    for (int k = 0; k < n_phys_; ++k) out[static_cast<std::size_t>(k)] = f_.f0 + f_.df * k;
    return out;
}

// Pairs are listed by gap 2 to 5, then by lower tone, and the first N_TONES are kept. With 15
// tones, gaps 2 to 4 give 13 + 12 + 11 = 36 pairs, so only four gap-5 pairs survive. The highest
// tone is then 14, as check_grid's 560 + 40 × 14 = 1120 expects.
std::vector<TonePair> _near_pairs(int n_phys) {
    std::vector<TonePair> out;
    for (int d = 2; d <= 5; ++d)
        for (int i = 0; i < n_phys - d; ++i) out.emplace_back(i, i + d);
    check(out.size() >= N_TONES, "");
    out.resize(N_TONES);
    return out;
}

double leak(int d, double cycles_per_step) {
    if (d == 0) return 1.0;
    // This is the squared sinc of the tone offset. At 0.5 cycles per step, d = 1 gives (2/π)² ≈
    // 0.405 and d = 2 gives about 0.
    const double u = std::numbers::pi * cycles_per_step * std::abs(d);
    const double s = std::sin(u) / u;
    return s * s;
}

std::vector<TonePair> _bank_codebook(int n_tones, int count, std::span<const int> gaps,
                                     double cycles_per_step, std::span<const TonePair> exclude) {
    // Candidates are every pair (i, i + g) that fits the grid, minus the excluded pairs, in
    // gap-then-position order.
    std::vector<TonePair> cand;
    for (int g : gaps)
        for (int i = 0; i + g < n_tones; ++i) {
            TonePair p{i, i + g};
            if (std::find(exclude.begin(), exclude.end(), p) == exclude.end()) cand.push_back(p);
        }
    check(count >= 0 && static_cast<std::size_t>(count) <= cand.size(),
          "more tone pairs asked for than the grid offers");

    // Unit energy templates: what the n_tones detectors see when a pair sounds.
    const std::size_t n = cand.size(), nt = static_cast<std::size_t>(n_tones);
    std::vector<double> tmpl(n * nt);
    for (std::size_t c = 0; c < n; ++c) {
        double norm = 0.0;
        for (int a = 0; a < n_tones; ++a) {
            // Each detector sees the leakage of both tones. Scaling each template to unit length
            // makes every dot product a cosine similarity between 0 and 1.
            double v = leak(a - cand[c].first, cycles_per_step) +
                       leak(a - cand[c].second, cycles_per_step);
            tmpl[c * nt + static_cast<std::size_t>(a)] = v;
            norm += v * v;
        }
        norm = std::sqrt(norm);
        for (std::size_t a = 0; a < nt; ++a) tmpl[c * nt + a] /= norm;
    }
    std::vector<double> sim(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            double dot = 0.0;
            for (std::size_t a = 0; a < nt; ++a) dot += tmpl[i * nt + a] * tmpl[j * nt + a];
            // The matrix is symmetric, and its diagonal stays 0 so a pair never counts as alike to
            // itself.
            sim[i * n + j] = sim[j * n + i] = dot;
        }

    // Drop the earlier member of the most alike couple until `count` remain.
    std::vector<std::size_t> live(n);
    for (std::size_t i = 0; i < n; ++i) live[i] = i;
    std::vector<double> worst(n);
    // Each round recomputes every live candidate's highest similarity to the rest, because the
    // last removal can lower it. Exact equality finds the top, since top is one of those same
    // values. On a tie, the lowest index, earliest in gap-then-position order, goes.
    while (live.size() > static_cast<std::size_t>(count)) {
        double top = -1.0;
        for (std::size_t i : live) {
            double w = 0.0;
            for (std::size_t j : live) w = std::max(w, sim[i * n + j]);
            worst[i] = w;
            top = std::max(top, w);
        }
        auto it = std::find_if(live.begin(), live.end(),
                               [&](std::size_t i) { return worst[i] == top; });
        // Erasing in place keeps live in ascending order, so the result keeps candidate order.
        live.erase(it);
    }
    std::vector<TonePair> out;
    for (std::size_t i : live) out.push_back(cand[i]);
    return out;
}

Profile _bank_profile(const std::string& name, int banks, int n_tones, double f0) {
    const std::array<TonePair, 3> control = {{{5, 9}, {13, 17}, {21, 25}}};
    for (const auto& p : control) check(p.second < n_tones, "control pair beyond the tone grid");
    const std::array<int, 8> gaps = {4, 6, 8, 10, 12, 14, 16, 18};
    const int data_count = 32 * banks;
    // With two banks this asks for 69 pairs: 64 for the banks plus 5 more. Those 5 and the 3
    // control pairs make up f.pairs' 40.
    auto chosen = _bank_codebook(n_tones, data_count + 5, gaps, 0.5, control);
    // Sorting by gap, then lower tone, fixes the order of banks and extras however the pruning
    // ran.
    std::stable_sort(chosen.begin(), chosen.end(), [](const TonePair& a, const TonePair& b) {
        const int ga = a.second - a.first, gb = b.second - b.first;
        return ga != gb ? ga < gb : a.first < b.first;
    });
    // sym × df = 12000, half the 24000 of the other profiles, so this profile passes check_fields
    // as a half-spaced bank.
    ProfileFields f{.name = name, .sym = 240, .f0 = f0, .df = 50.0};
    f.pairs.assign(chosen.begin(), chosen.begin() + 32);
    // f.pairs is bank 0, then the five extras, then the control pairs. Pairs of later banks appear
    // only in bank_pairs.
    f.pairs.insert(f.pairs.end(), chosen.begin() + data_count, chosen.end());
    f.pairs.insert(f.pairs.end(), control.begin(), control.end());
    check(f.pairs.size() == N_TONES, "the bank profile needs 40 symbol pairs");
    for (int b = 0; b < banks; ++b)
        f.bank_pairs.emplace_back(chosen.begin() + 32 * b, chosen.begin() + 32 * (b + 1));
    f.warn_bytes = 100000;
    // levels equals the bank count, so two banks give bits_ = 4 + 2 = 6.
    f.levels = banks;
    f.refine = true;
    f.sync_scale = 0.7;
    f.weak_scale = 0.5;
    return Profile(std::move(f));
}

namespace detail {

namespace {

// The tone grid of the common profiles, checked once after the profiles are made.
void check_grid(const ProfileSet& p) {
    auto normal = p.normal.freqs(), fast = p.fast.freqs(), x = p.xfast.freqs(), xx = p.xxfast.freqs(),
         xxx = p.xxxfast.freqs();
    // These pin the resulting frequencies, so any change to f0, df or the pair tables must keep
    // them true.
    check(normal[N_DATA - 1] == 730 && normal.back() == 745, "");
    check(fast.back() == 1140, "");
    check(x.front() == 560 && x.back() == 1120, "");
    check(xx.front() == 600 && xx.back() == 2000, "");
    check(xxx.front() == 600 && xxx.back() == 2700, "");
}

ProfileSet make_profiles() {
    // Members are made in declaration order: NORMAL, FAST, XFAST, AXFAST, ...
    ProfileSet p{
        .normal = Profile({.name = "normal", .sym = 4800, .f0 = 550.0, .df = 5.0}),
        .fast = Profile({.name = "fast", .sym = 1600, .f0 = 555.0, .df = 15.0}),
        .xfast = Profile({.name = "xfast", .sym = 600, .f0 = 560.0, .df = 40.0,
                          .pairs = _near_pairs(15), .warn_bytes = 100000}),
        .axfast = Profile({.name = "axfast", .sym = 600, .f0 = 560.0, .df = 40.0,
                           .pairs = _near_pairs(15), .warn_bytes = 100000, .levels = 4,
                           .sync = AX_SYNC}),
        .xxfast = Profile({.name = "xxfast", .sym = 240, .f0 = 600.0, .df = 100.0,
                           .pairs = _near_pairs(15), .warn_bytes = 100000}),
        .xxxfast = Profile({.name = "xxxfast", .sym = 160, .f0 = 600.0, .df = 150.0,
                            .pairs = _near_pairs(15), .warn_bytes = 100000, .refine = true,
                            .sync_scale = 0.7, .weak_scale = 0.5}),
        .xxxfast_new = _bank_profile("xxxfastn", 2),
        .slow = Profile({.name = "slow", .sym = 9600, .f0 = 1200.0, .df = 2.5, .warn_bytes = 5000,
                         .band_frac = true}),
        .superslow = Profile({.name = "superslow", .sym = 19200, .f0 = 1400.0, .df = 1.25,
                              .warn_bytes = 2000, .band_frac = true}),
        .slowest = Profile({.name = "slowest", .sym = 38400, .f0 = 1600.0, .df = 0.625,
                            .warn_bytes = 1000, .band_frac = true}),
    };
    check_grid(p);
    return p;
}

}  // namespace

const ProfileSet& profile_set() {
    // The local static is built once. If make_profiles throws, the next call tries again.
    static const ProfileSet profiles = make_profiles();
    return profiles;
}

}  // namespace detail

}  // namespace zelvo::tonecodec

std::size_t std::hash<zelvo::tonecodec::Profile>::operator()(
    const zelvo::tonecodec::Profile& p) const noexcept {
    const auto& f = p.fields();
    std::size_t h = std::hash<std::string>{}(f.name);
    // Each mix folds one value into h, and the order of the calls changes the result.
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(std::hash<int>{}(f.sym));
    mix(std::hash<double>{}(f.f0));
    mix(std::hash<double>{}(f.df));
    // a × 64 + b keeps pairs apart while b stays below 64.
    for (const auto& [a, b] : f.pairs) mix(static_cast<std::size_t>(a * 64 + b));
    mix(std::hash<int>{}(f.warn_bytes));
    mix(std::hash<int>{}(f.levels));
    // Sync is mixed only when present. The +1 keeps a (0, 0) pair from adding the same value as a
    // missing one would.
    if (f.sync) mix(static_cast<std::size_t>(f.sync->first * 64 + f.sync->second + 1));
    for (const auto& bank : f.bank_pairs)
        for (const auto& [a, b] : bank) mix(static_cast<std::size_t>(a * 64 + b));
    mix(f.refine);
    mix(std::hash<double>{}(f.sync_scale));
    mix(std::hash<double>{}(f.weak_scale));
    mix(f.band_frac);
    return h;
}
