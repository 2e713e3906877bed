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
// so the best quotient is that of some column's best hop; only the columns reaching it
// are then scanned, hop by hop, for the first position with that exact quotient.
void decide(std::span<const float* const> rows, int m, const std::vector<double>& weight,
            std::vector<Refined>& out, std::vector<int>& hop_of) {
    std::vector<double> q(m);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const float* r = rows[i];
        double best_q = -1.0;
        for (int c = 0; c < m; ++c) {
            const float top = std::max(std::max(r[c], r[m + c]), r[2 * m + c]);
            q[c] = double(top) / weight[c];
            if (q[c] > best_q) best_q = q[c];
        }
        int best = 0;
        bool found = false;
        for (int h = 0; h < 3 && !found; ++h)
            for (int c = 0; c < m; ++c)
                if (q[c] == best_q && double(r[h * m + c]) / weight[c] == best_q) {
                    best = h * m + c;
                    found = true;
                    break;
                }
        out[i].column = best % m;
        out[i].score = found ? best_q : -1.0;
        hop_of[i] = best / m;
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

std::vector<Refined> refine_decisions(std::span<const float* const> rows, int m, int passes) {
    const std::size_t n = rows.size();
    std::vector<double> weight(m, 1.0);
    std::vector<Refined> dec(n);
    std::vector<int> hop(n);
    std::vector<double> total(m);
    std::vector<long long> count(m);
    for (int pass = 0; pass < passes; ++pass) {
        decide(rows, m, weight, dec, hop);
        std::fill(total.begin(), total.end(), 0.0);
        std::fill(count.begin(), count.end(), 0);
        for (std::size_t i = 0; i < n; ++i) {
            int c = dec[i].column;
            ++count[c];
            total[c] += rows[i][hop[i] * m + c];
        }
        std::vector<double> reliable;
        for (int c = 0; c < m; ++c)
            if (count[c] >= REFINE_MIN_COUNT) reliable.push_back(total[c] / double(count[c]));
        if (reliable.empty()) return {};
        double fill = median(reliable);
        for (int c = 0; c < m; ++c) {
            double w = count[c] >= REFINE_MIN_COUNT ? total[c] / double(count[c]) : fill;
            weight[c] = std::max(w, REFINE_MIN_WEIGHT);
        }
    }
    decide(rows, m, weight, dec, hop);
    return dec;
}

}  // namespace detail

void Decoder::_refine_body() {
    const std::size_t b0 = static_cast<std::size_t>(_body_start);
    const std::size_t end = _syms.size();
    const int m = static_cast<int>(_body_cols.size());
    if (m <= 0 || b0 >= end) return;
    std::vector<const float*> rows;
    std::vector<std::size_t> index;
    rows.reserve(end - b0);
    index.reserve(end - b0);
    // Every stored symbol has the rows r-1, r and r+1 (the reader never decides a symbol
    // without its neighbours), so every body symbol with a stored entry is a candidate.
    const std::size_t stride = _srows_stride();
    const std::size_t stored = stride ? _srows.size() / stride : 0;
    for (std::size_t i = b0; i < end && i < stored; ++i) {
        rows.push_back(_srows.data() + i * stride);
        index.push_back(i);
    }
    if (rows.size() < static_cast<std::size_t>(REFINE_MIN) * static_cast<std::size_t>(m / FILE_TONES))
        return;
    std::vector<detail::Refined> dec = detail::refine_decisions(rows, m, REFINE_PASSES);
    if (dec.empty()) return;
    std::span<const std::int64_t> key;
    if (_scrambled) key = _keystream_upto(end - b0);
    for (std::size_t j = 0; j < dec.size(); ++j) {
        std::size_t i = index[j];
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
