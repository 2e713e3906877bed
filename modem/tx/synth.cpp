/*
 * Turns symbol sequences into audio by copying precomputed per-symbol waveforms for a profile and
 * scaling them, and makes steady key and end tones. _table builds each profile's SymbolTable once
 * and keeps it for the process. Rows come in blocks of N_TONES: the first block holds plain
 * symbols and each later block holds a level or a bank. _modulate_append therefore reads row
 * symbol + N_TONES * (1 + level), where level -1 selects the plain block. modulate_frame replaces
 * the caller's PREAMBLE prefix with the profile's own preamble from _preamble, which may add
 * calibration symbols that carry levels.
 */
#include "tonecodec/synth.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <unordered_map>

#include "tonecodec/constants.hpp"
#include "tonecodec/profiles.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;

// sin(2 pi f n / FS) for n = 0 .. n_samples - 1, in double precision.
std::vector<double> sine(double hz, std::size_t n_samples) {
    std::vector<double> s(n_samples);
    for (std::size_t n = 0; n < n_samples; ++n) s[n] = std::sin(TWO_PI * hz * double(n) / FS);
    return s;
}

SymbolTable build_table(const Profile& p) {
    const std::size_t cols = static_cast<std::size_t>(p.sym());
    std::vector<std::vector<double>> tone;
    // One sine per profile frequency, indexed by tone number and lasting one symbol of p.sym()
    // samples.
    for (double f : p.freqs()) tone.push_back(sine(f, cols));

    SymbolTable t;
    t.cols = cols;
    auto add_row = [&](auto&& sample) {
        for (std::size_t n = 0; n < cols; ++n) t.samples.push_back(static_cast<float>(sample(n)));
        ++t.rows;
    };
    auto add_pair = [&](int a, int b) {
        const auto& x = tone[std::size_t(a)];
        const auto& y = tone[std::size_t(b)];
        // Averaging the two tones keeps the row's peak within 1.
        add_row([&](std::size_t n) { return (x[n] + y[n]) / 2.0; });
    };

    // Bank profiles lay out the pairs block first, then N_TONES rows per bank. Rows past the
    // bank's size or past FILE_TONES are silent, so row indexing stays uniform.
    if (!p.bank_pairs().empty()) {
        for (const auto& [a, b] : p.pairs()) add_pair(a, b);
        for (const auto& bank : p.bank_pairs()) {
            for (int k = 0; k < N_TONES; ++k) {
                if (std::size_t(k) < bank.size() && k < FILE_TONES)
                    add_pair(bank[std::size_t(k)].first, bank[std::size_t(k)].second);
                else
                    add_row([](std::size_t) { return 0.0; });
            }
        }
        return t;
    }

    const ToneTable rows = p.symbol_tones();
    for (int k = 0; k < N_TONES; ++k) {
        auto r = rows.row(std::size_t(k));
        if (r.size() == 1)
            add_row([&](std::size_t n) { return tone[std::size_t(r[0])][n]; });
        else
            add_pair(r[0], r[1]);
    }
    // Each extra level adds a block that mixes the row's two tones LEVEL_DB[j] dB apart, and this
    // block needs two tones per row. The weights sum to 1; at 20 dB the ratio is 10, so w_low is
    // 10/11 and w_high is 1/11.
    for (int j = 0; j < p.levels() && p.levels() > 1; ++j) {
        const double ratio = std::pow(10.0, LEVEL_DB[std::size_t(j)] / 20.0);
        const double w_low = ratio / (1.0 + ratio), w_high = 1.0 / (1.0 + ratio);
        for (int k = 0; k < N_TONES; ++k) {
            auto r = rows.row(std::size_t(k));
            const auto& lo = tone[std::size_t(r[0])];
            const auto& hi = tone[std::size_t(r[1])];
            add_row([&](std::size_t n) { return lo[n] * w_low + hi[n] * w_high; });
        }
    }
    return t;
}

// Rising half of a raised cosine: 0.5 - 0.5 cos(pi k / n), k = 0 .. n - 1.
std::vector<float> ramp(int n) {
    std::vector<float> r(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
        r[std::size_t(k)] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * k / n));
    return r;
}

// Fades the first and last ramp.size() samples in and out (they overlap on short audio).
void fade_ends(std::span<float> x, const std::vector<float>& up) {
    const std::size_t n = std::min(up.size(), x.size());
    for (std::size_t k = 0; k < n; ++k) x[k] *= up[k];
    for (std::size_t k = 0; k < n; ++k) x[x.size() - 1 - k] *= up[k];
}

const std::vector<float>& burst_ramp() {
    // Built once and shared by every burst.
    static const std::vector<float> r = ramp(FADE_SAMPLES);
    return r;
}

}  // namespace

const SymbolTable& _table(const Profile& profile) {
    static std::mutex mu;
    // Entries are unique_ptr, so a returned reference stays valid when the map rehashes. Tables
    // are built under the lock, once per profile.
    static std::unordered_map<Profile, std::unique_ptr<const SymbolTable>> cache;
    std::lock_guard lock(mu);
    auto it = cache.find(profile);
    if (it == cache.end())
        it = cache.emplace(profile, std::make_unique<const SymbolTable>(build_table(profile))).first;
    return *it->second;
}

void _modulate_append(Audio& out, std::span<const int> symbols, double level,
                      const Profile& profile, std::span<const int> levels) {
    // Empty input throws before anything is appended to out.
    if (symbols.empty()) throw InvalidValue("There are no symbols to send.");
    check(levels.empty() || levels.size() == symbols.size(),
          "modulate: one level value per symbol is needed");
    const SymbolTable& table = _table(profile);
    const float gain = static_cast<float>(level);
    const std::size_t start = out.size();
    out.resize(start + symbols.size() * table.cols);
    float* dst = out.data() + start;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const int lv = levels.empty() ? -1 : levels[i];
        // A symbol with level -1, or with no levels given, reads the plain block. For example,
        // symbol 3 at level 0 reads row 3 + N_TONES.
        const long row = symbols[i] + long(N_TONES) * (1 + lv);
        check(symbols[i] >= 0 && symbols[i] < N_TONES && row >= 0 && std::size_t(row) < table.rows,
              "modulate: symbol or level value outside the profile's table");
        const float* src = table.samples.data() + std::size_t(row) * table.cols;
        // Symbol rows are joined with no smoothing between them; only the burst as a whole is
        // faded.
        for (std::size_t n = 0; n < table.cols; ++n) dst[n] = src[n] * gain;
        dst += table.cols;
    }
    // Only the newly appended burst is faded, which leaves anything already in out untouched.
    fade_ends(std::span<float>(out).subspan(start), burst_ramp());
}

Audio modulate(std::span<const int> symbols, double level, const Profile& profile,
               std::span<const int> levels) {
    Audio out;
    _modulate_append(out, symbols, level, profile, levels);
    return out;
}

Audio modulate_frame(std::span<const int> symbols, double level, const Profile& profile,
                     std::span<const int> levels) {
    // The frame must begin with PREAMBLE, and those symbols are then replaced by the profile's own
    // preamble.
    check(symbols.size() >= PREAMBLE.size() &&
              std::equal(PREAMBLE.begin(), PREAMBLE.end(), symbols.begin()),
          "modulate_frame: the frame must begin with PREAMBLE");
    check(levels.empty() || levels.size() == symbols.size(),
          "modulate_frame: one level value per symbol is needed");
    Preamble pre = _preamble(profile);
    std::vector<int> syms = pre.symbols;
    syms.insert(syms.end(), symbols.begin() + PREAMBLE.size(), symbols.end());
    if (!pre.levels) return modulate(syms, level, profile, levels);
    std::vector<int> lv = *pre.levels;
    // Plain symbols get level -1. Otherwise the caller's levels for the PREAMBLE positions are
    // dropped, and the rest follow the preamble's levels.
    if (levels.empty())
        lv.resize(syms.size(), -1);
    else
        lv.insert(lv.end(), levels.begin() + PREAMBLE.size(), levels.end());
    return modulate(syms, level, profile, lv);
}

Audio _steady_tone(double hz, double seconds, double level) {
    // Negative lengths are not rejected here; they give n <= 0 and return empty audio.
    if (!std::isfinite(seconds) || seconds > MAX_STEADY_S)
        throw InvalidValue("A keying or end tone must be 0 to 3600 seconds long.");
    const long long n = trunc_int(seconds * FS);
    if (n <= 0) return {};
    Audio x(static_cast<std::size_t>(n));
    for (long long i = 0; i < n; ++i)
        x[std::size_t(i)] = static_cast<float>(level * std::sin(TWO_PI * hz * double(i) / FS));
    // The fade is at most half the tone, so fade-in and fade-out never overlap. For example, n =
    // 100 gives a fade of at most 50 samples.
    const int f = static_cast<int>(std::min<long long>(n / 2, STEADY_FADE_SAMPLES));
    if (f > 0) fade_ends(x, ramp(f));
    return x;
}

Audio key_tone(double seconds, double level) { return _steady_tone(KEY_TONE_HZ, seconds, level); }

Audio end_tone(double seconds, double level) { return _steady_tone(END_TONE_HZ, seconds, level); }

Preamble _preamble(const Profile& profile) {
    Preamble p;
    p.symbols.assign(profile.preamble().begin(), profile.preamble().end());
    // A single-level profile uses its preamble as is, with no levels.
    if (profile.levels() == 1) return p;
    if (!profile.bank_pairs().empty()) {
        p.levels = std::vector<int>(p.symbols.size(), -1);
        return p;
    }
    // Multi-level profiles append every plain symbol, then AX_CAL_REPEAT copies of AX_CAL_SYM at
    // each level. For example, 2 levels and 3 repeats add levels 0,0,0,1,1,1.
    for (int k = 0; k < N_TONES; ++k) p.symbols.push_back(k);
    std::vector<int> lv(p.symbols.size(), -1);
    for (int j = 0; j < profile.levels(); ++j)
        for (int r = 0; r < AX_CAL_REPEAT; ++r) {
            p.symbols.push_back(AX_CAL_SYM);
            lv.push_back(j);
        }
    p.levels = std::move(lv);
    return p;
}

}  // namespace zelvo::tonecodec
