// The body refinement pass: on the fastest two-tone profiles every body symbol of a file
// or error-corrected frame is decided a second time once all of them are in, each tone
// pair judged against its own average level, so that pairs the link carries weakly are
// not outvoted by pairs it carries strongly.
#include <algorithm>
#include <cmath>

#include "back_detail.hpp"
#include "tonecodec/coding.hpp"
#include "tonecodec/decoder.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace detail {

namespace {

// Decides every candidate against the weights: the hop-major position of the largest
// quotient score / weight, the first on ties. Division by a positive weight keeps order,
// so the best quotient is that of some column's best hop (its top); of the columns that
// reach it, the one whose top comes at the earliest hop wins, then the lowest column.
[[gnu::target_clones("avx2", "default")]]
void decide(const RefineRows& rows, std::size_t first, const double* weight, std::vector<Refined>& out) {
    const std::size_t m = rows.cols();
    std::vector<double> q(m);
    for (std::size_t j = 0; j < out.size(); ++j) {
        const std::size_t i = first + j;
        const float* top = rows.top(i);
        double best_q = -1.0;
        for (std::size_t c = 0; c < m; ++c) {
            q[c] = double(top[c]) / weight[c];
            best_q = q[c] > best_q ? q[c] : best_q;
        }
        std::size_t best = 0;
        int best_hop = 3;
        for (std::size_t c = 0; c < m; ++c)
            if (q[c] == best_q) {
                const int h = rows.hop(i, c);
                if (h < best_hop) {
                    best_hop = h;
                    best = c;
                }
            }
        out[j].column = static_cast<int>(best);
        out[j].score = best_hop < 3 ? best_q : -1.0;
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

std::vector<Refined> refine_decisions(const RefineRows& rows, std::size_t first, int passes) {
    const std::size_t m = rows.cols();
    const std::size_t n = rows.size() > first ? rows.size() - first : 0;
    std::vector<double> weight(m, 1.0);
    std::vector<Refined> dec(n);
    std::vector<double> total(m);
    std::vector<long long> count(m);
    for (int pass = 0; pass < passes; ++pass) {
        decide(rows, first, weight.data(), dec);
        std::fill(total.begin(), total.end(), 0.0);
        std::fill(count.begin(), count.end(), 0);
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t c = static_cast<std::size_t>(dec[j].column);
            ++count[c];
            total[c] += rows.top(first + j)[c];
        }
        std::vector<double> reliable;
        for (std::size_t c = 0; c < m; ++c)
            if (count[c] >= REFINE_MIN_COUNT) reliable.push_back(total[c] / double(count[c]));
        if (reliable.empty()) return {};
        double fill = median(reliable);
        for (std::size_t c = 0; c < m; ++c) {
            double w = count[c] >= REFINE_MIN_COUNT ? total[c] / double(count[c]) : fill;
            weight[c] = std::max(w, REFINE_MIN_WEIGHT);
        }
    }
    decide(rows, first, weight.data(), dec);
    return dec;
}

std::vector<Refined> refine_decisions(std::span<const float* const> rows, int m, int passes) {
    RefineRows store(static_cast<std::size_t>(m));
    for (const float* r : rows) store.push(r);
    return refine_decisions(store, 0, passes);
}

}  // namespace detail

void Decoder::_refine_body() {
    const std::size_t b0 = static_cast<std::size_t>(_body_start);
    const std::size_t end = _syms.size();
    const int m = static_cast<int>(_body_cols.size());
    if (m <= 0 || b0 >= end) return;
    // Every stored symbol has the rows r-1, r and r+1 (the reader never decides a symbol
    // without its neighbours), so every body symbol with a stored entry is a candidate.
    const std::size_t stored = std::min(_srows.size(), end);
    if (_srows.cols() != static_cast<std::size_t>(m) || stored <= b0) return;
    if (stored - b0 < static_cast<std::size_t>(REFINE_MIN) * static_cast<std::size_t>(m / FILE_TONES))
        return;
    std::vector<detail::Refined> dec = detail::refine_decisions(_srows, b0, REFINE_PASSES);
    if (dec.empty()) return;
    std::span<const std::int64_t> key;
    if (_scrambled) key = _keystream_upto(end - b0);
    for (std::size_t j = 0; j < dec.size() && b0 + j < stored; ++j) {
        const std::size_t i = b0 + j;
        if (dec[j].score < REFINE_FLOOR) {
            _syms[i] = std::nullopt;
            continue;
        }
        int tone = dec[j].column % FILE_TONES;
        int bank = dec[j].column / FILE_TONES;
        if (_scrambled) tone = static_cast<int>(floor_mod(tone - key[i - b0], FILE_TONES));
        _syms[i] = tone;
        if (_bank_mode && i < _lv.size()) _lv[i] = bank;
    }
}

}  // namespace zelvo::tonecodec
