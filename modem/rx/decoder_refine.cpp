// The body refinement pass: on the fastest two-tone profiles every body symbol of a file
// or error-corrected frame is decided a second time once all of them are in, each tone
// pair judged against its own average level, so that pairs the link carries weakly are
// not outvoted by pairs it carries strongly.
#include <algorithm>
#include <cmath>

#include "back_detail.hpp"
#include "tonecodec/coding.hpp"
#include "tonecodec/constants.hpp"
#include "tonecodec/decoder.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace detail {

namespace {

// Decides candidates first + j for j in [from, to) against the weights: the hop-major
// position of the largest quotient score / weight, the first on ties. Division by a
// positive weight keeps order, so the best quotient is that of some column's best hop (its
// top); of the columns that reach it, the one whose top comes at the earliest hop wins,
// then the lowest column.
//
// The quotients are first estimated in single precision (a relative error under 1e-6);
// only the columns whose estimate comes that close to the best one are divided exactly.
[[gnu::always_inline]] inline void decide_body(const RefineRows& rows, std::size_t first, const double* weight,
                                               Refined* out, std::size_t from, std::size_t to) {
    const std::size_t m = rows.cols();
    float inv[128], qf[128], scratch[128];
    for (std::size_t c = 0; c < m; ++c) inv[c] = static_cast<float>(1.0 / weight[c]);
    for (std::size_t j = from; j < to; ++j) {
        const std::size_t i = first + j;
        const float* top = rows.top(i, scratch);
        float most = -1.0f;
        for (std::size_t c = 0; c < m; ++c) {
            qf[c] = top[c] * inv[c];
            most = qf[c] > most ? qf[c] : most;
        }
        const float near = most - std::abs(most) * 1e-6f;
        double best_q = -1.0;
        std::size_t best = 0;
        int best_hop = 3;
        for (std::size_t c = 0; c < m; ++c) {
            if (!(qf[c] >= near)) continue;
            const double q = double(top[c]) / weight[c];
            if (q < best_q) continue;
            const int h = rows.hop(i, c);
            if (q > best_q) {
                best_q = q;
                best_hop = 3;
            }
            if (h < best_hop) {
                best_hop = h;
                best = c;
            }
        }
        out[j - from].column = static_cast<int>(best);
        out[j - from].score = best_hop < 3 ? best_q : -1.0;
    }
}

[[gnu::target("avx2")]] void decide_avx2(const RefineRows& rows, std::size_t first, const double* weight,
                                          Refined* out, std::size_t from, std::size_t to) {
    decide_body(rows, first, weight, out, from, to);
}

void decide_portable(const RefineRows& rows, std::size_t first, const double* weight, Refined* out,
                     std::size_t from, std::size_t to) {
    decide_body(rows, first, weight, out, from, to);
}

void decide(const RefineRows& rows, std::size_t first, const double* weight, Refined* out, std::size_t from,
            std::size_t to) {
    if (features_avx2()) decide_avx2(rows, first, weight, out, from, to);
    else decide_portable(rows, first, weight, out, from, to);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

Refinement::Refinement(const RefineRows& rows, std::size_t first, int passes, Sink sink)
    : rows_(rows), first_(first), n_(rows.size() > first ? rows.size() - first : 0), passes_(passes),
      sink_(std::move(sink)), weight_(rows.cols(), 1.0), total_(rows.cols(), 0.0), count_(rows.cols(), 0) {
    check(rows.cols() <= 128, "Refinement: too many body columns");
}

bool Refinement::step(std::size_t budget) {
    const std::size_t m = rows_.cols();
    Refined part[256];
    while (!failed_ && pass_ <= passes_) {
        if (budget == 0) return false;
        if (pass_ == passes_ && pos_ == 0 && !sink_) dec_.reserve(n_);
        const std::size_t to = pos_ + std::min({budget, n_ - pos_, std::size(part)});
        decide(rows_, first_, weight_.data(), part, pos_, to);
        budget -= to - pos_;
        if (pass_ < passes_) {
            for (std::size_t j = pos_; j < to; ++j) {
                const std::size_t c = static_cast<std::size_t>(part[j - pos_].column);
                ++count_[c];
                total_[c] += rows_.value(first_ + j, c);
            }
        } else if (sink_) {
            sink_(pos_, std::span<const Refined>(part, to - pos_));
        } else {
            dec_.insert(dec_.end(), part, part + (to - pos_));
        }
        pos_ = to;
        if (pos_ < n_) continue;
        pos_ = 0;
        if (pass_ < passes_) {
            // New weights: each reliable column's average, the median of those elsewhere.
            std::vector<double> reliable;
            for (std::size_t c = 0; c < m; ++c)
                if (count_[c] >= REFINE_MIN_COUNT) reliable.push_back(total_[c] / double(count_[c]));
            if (reliable.empty()) {
                failed_ = true;
                break;
            }
            const double fill = median(reliable);
            for (std::size_t c = 0; c < m; ++c) {
                const double w = count_[c] >= REFINE_MIN_COUNT ? total_[c] / double(count_[c]) : fill;
                weight_[c] = std::max(w, REFINE_MIN_WEIGHT);
            }
            std::fill(total_.begin(), total_.end(), 0.0);
            std::fill(count_.begin(), count_.end(), 0);
        }
        ++pass_;
    }
    return true;
}

std::vector<Refined> refine_decisions(const RefineRows& rows, std::size_t first, int passes) {
    Refinement r(rows, first, passes);
    r.step(SIZE_MAX);
    return r.result();  // empty when a pass failed
}

std::vector<Refined> refine_decisions(std::span<const float* const> rows, int m, int passes) {
    RefineRows store(static_cast<std::size_t>(m));
    for (const float* r : rows) store.push(r);
    return refine_decisions(store, 0, passes);
}

}  // namespace detail

std::size_t Decoder::_refine_candidates() const {
    const std::size_t b0 = static_cast<std::size_t>(_body_start);
    const std::size_t m = _body_cols.size();
    // Every stored symbol has the rows r-1, r and r+1 (the reader never decides a symbol
    // without its neighbours), so every body symbol with a stored entry is a candidate.
    const std::size_t stored = std::min(_srows.size(), _syms.size());
    if (m == 0 || _srows.cols() != m || stored <= b0) return 0;
    if (stored - b0 < static_cast<std::size_t>(REFINE_MIN) * (m / FILE_TONES)) return 0;
    return stored - b0;
}

void Decoder::_refine_body() {
    if (_refine_candidates() == 0) return;
    detail::Refinement pass(_srows, static_cast<std::size_t>(_body_start), REFINE_PASSES,
                            [this](std::size_t from, std::span<const detail::Refined> d) { _apply_refined(from, d); });
    pass.step(SIZE_MAX);
}

void Decoder::_apply_refined(std::size_t from, std::span<const detail::Refined> dec) {
    const std::size_t b0 = static_cast<std::size_t>(_body_start);
    const std::size_t end = _syms.size();
    for (std::size_t j = from; j < from + dec.size() && b0 + j < end; ++j) {
        const std::size_t i = b0 + j;
        const detail::Refined& d = dec[j - from];
        if (d.score < REFINE_FLOOR) {
            _syms[i] = std::nullopt;
            continue;
        }
        int tone = d.column % FILE_TONES;
        int bank = d.column / FILE_TONES;
        if (_scrambled) tone = static_cast<int>(floor_mod(tone - _key_refine.at(j), FILE_TONES));
        _syms[i] = tone;
        if (_bank_mode && i < _lv.size()) _lv[i] = bank;
    }
}

}  // namespace zelvo::tonecodec
