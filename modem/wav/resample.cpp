// Polyphase rational resampling. Conceptually the input is up-sampled by `up` (zeros
// inserted), filtered with one long low-pass FIR h and down-sampled by `down`; only
// the products that touch real input samples are computed. h is split into `up`
// phases; output sample k uses phase (k * down + delay) mod up.
#include "wavfile.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <tuple>
#include <utility>

namespace zelvo::wav {
namespace {

// Zero crossings of the windowed sinc on each side of its centre, and the Kaiser
// window's shape: about 80 dB of stop-band attenuation, with a transition band of
// roughly +-16 % around the cut-off.
constexpr std::uint64_t HALF_ZEROS = 16;
constexpr double KAISER_BETA = 8.0;
// Inputs longer than this (2^40 samples) would overflow the position arithmetic.
constexpr std::uint64_t MAX_SAMPLES = std::uint64_t(1) << 40;

double bessel_i0(double x) {
    double term = 1.0, sum = 1.0, q = x * x / 4.0;
    for (int k = 1; k < 500 && term > 1e-17 * sum; ++k) {
        term *= q / (double(k) * double(k));
        sum += term;
    }
    return sum;
}

}  // namespace

namespace detail {

// The prototype filter, cut off at 1 / max(up, down) of the up-sampled Nyquist
// frequency and scaled to a gain of `up` at zero frequency, stored as `up` phases of
// `taps` coefficients each. Phase p holds h[p + j * up] for j = taps-1 down to 0, so
// that its dot product with a contiguous stretch of input runs forwards.
struct PolyphaseFilter {
    std::uint64_t up, taps, delay;
    std::vector<float> table;  // up * taps

    PolyphaseFilter(std::uint64_t up_, std::uint64_t down) : up(up_) {
        std::uint64_t m = std::max(up, down);
        delay = HALF_ZEROS * m;
        std::uint64_t length = 2 * delay + 1;
        std::vector<double> h(length);
        double sum = 0;
        double i0_beta = bessel_i0(KAISER_BETA);
        for (std::uint64_t i = 0; i < length; ++i) {
            double t = (double(i) - double(delay)) / double(m);
            double sinc = t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
            double r = (double(i) - double(delay)) / double(delay);
            double w = bessel_i0(KAISER_BETA * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
            h[i] = sinc * w;
            sum += h[i];
        }
        taps = (length + up - 1) / up;
        table.assign(up * taps, 0.0f);
        for (std::uint64_t i = 0; i < length; ++i) {
            std::uint64_t phase = i % up, j = i / up;
            table[phase * taps + (taps - 1 - j)] = float(h[i] * double(up) / sum);
        }
    }
};

}  // namespace detail

namespace {

using detail::PolyphaseFilter;

// Output sample k of the resampling by f.up / down of an input of n samples (n >= 1), of
// which `window` holds the samples from index `first` on, at least those that k meets
// (those outside the input count as zero).
inline float output_at(const PolyphaseFilter& f, std::uint64_t down, std::uint64_t n, const float* window,
                       std::uint64_t first, std::uint64_t k) {
    const std::int64_t last = std::int64_t(n) - 1, taps = std::int64_t(f.taps);
    const std::uint64_t t = k * down + f.delay;
    const float* coef = &f.table[(t % f.up) * f.taps];
    // Input samples base .. base + taps - 1 meet this phase's coefficients.
    const std::int64_t base = std::int64_t(t / f.up) - (taps - 1);
    const std::int64_t r0 = std::max<std::int64_t>(0, -base);
    const std::int64_t r1 = std::min<std::int64_t>(taps - 1, last - base);
    const std::int64_t at = base - std::int64_t(first);
    float acc = 0.0f;
    for (std::int64_t r = r0; r <= r1; ++r) acc += coef[r] * window[std::size_t(at + r)];
    return acc;
}

// The filter for up / down, made once for the few small ratios a process meets (a clip
// read at 22,050 Hz, say, each time the callsign is spoken); large tables are made anew.
std::shared_ptr<const PolyphaseFilter> filter_for(std::uint64_t up, std::uint64_t down) {
    constexpr std::size_t KEEP = 4, KEEP_COEFFICIENTS = 1 << 16;
    static std::mutex mu;
    static std::list<std::tuple<std::uint64_t, std::uint64_t, std::shared_ptr<const PolyphaseFilter>>> kept;
    {
        std::lock_guard lock(mu);
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (std::get<0>(*it) == up && std::get<1>(*it) == down) {
                kept.splice(kept.begin(), kept, it);
                return std::get<2>(kept.front());
            }
    }
    auto made = std::make_shared<const PolyphaseFilter>(up, down);
    if (made->table.size() <= KEEP_COEFFICIENTS) {
        std::lock_guard lock(mu);
        kept.emplace_front(up, down, made);
        if (kept.size() > KEEP) kept.pop_back();
    }
    return made;
}

std::pair<std::uint64_t, std::uint64_t> reduced(std::uint64_t rate_in, std::uint64_t rate_out) {
    check(rate_in >= 1 && rate_out >= 1, "resample_rate: rates must be at least 1");
    const std::uint64_t g = std::gcd(rate_in, rate_out);
    return {rate_out / g, rate_in / g};
}

void check_ratio(std::uint64_t up, std::uint64_t down) {
    if (std::max(up, down) > MAX_RESAMPLE_FACTOR)
        throw InvalidValue("The sample rate ratio " + std::to_string(up) + "/" +
                           std::to_string(down) + " is too fine to convert.");
}

void check_poly(std::size_t n, std::uint64_t up, std::uint64_t down) {
    check(up >= 1 && down >= 1, "resample_poly: up and down must be at least 1");
    check_ratio(up, down);
    check(n <= MAX_SAMPLES, "resample_poly: input too long");
}

// Input samples per block of the magnitude summary LazyResample keeps.
constexpr std::size_t BLOCK = 64;

}  // namespace

std::vector<float> resample_poly(std::span<const float> x, std::uint64_t up, std::uint64_t down) {
    check_poly(x.size(), up, down);
    std::uint64_t n = x.size();
    std::uint64_t out_len = (n * up + down - 1) / down;
    std::vector<float> out(out_len);
    if (n == 0) return out;
    const auto f = filter_for(up, down);
    for (std::uint64_t k = 0; k < out_len; ++k) out[k] = output_at(*f, down, n, x.data(), 0, k);
    return out;
}

std::vector<float> resample_rate(std::span<const float> x, std::uint64_t rate_in,
                                 std::uint64_t rate_out) {
    check(rate_in >= 1 && rate_out >= 1, "resample_rate: rates must be at least 1");
    if (rate_in == rate_out || x.empty()) return {x.begin(), x.end()};
    const auto [up, down] = reduced(rate_in, rate_out);
    return resample_poly(x, up, down);
}

LazyResample::LazyResample(std::span<const float> x, std::uint64_t rate_in, std::uint64_t rate_out)
    : x_(x) {
    const auto [up, down] = reduced(rate_in, rate_out);
    if (rate_in == rate_out || x.empty()) {
        size_ = x.size();
    } else {
        check_poly(x.size(), up, down);
        down_ = down;
        size_ = std::size_t((std::uint64_t(x.size()) * up + down - 1) / down);
        filter_ = filter_for(up, down);
        // The sum of a phase's dot product is at most its coefficients' magnitudes times
        // the largest input magnitude, give or take the rounding of taps float steps.
        double l1 = 0.0;
        for (std::uint64_t p = 0; p < filter_->up; ++p) {
            double s = 0.0;
            for (std::uint64_t j = 0; j < filter_->taps; ++j)
                s += std::fabs(double(filter_->table[p * filter_->taps + j]));
            l1 = std::max(l1, s);
        }
        const double rounding = double(filter_->taps + 1) * 0x1p-23;
        gain_ = rounding < 0.5 ? l1 * (1.0 + 2.0 * rounding) : HUGE_VAL;
    }
    blocks_.resize((x.size() + BLOCK - 1) / BLOCK, 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i)
        blocks_[i / BLOCK] = std::max(blocks_[i / BLOCK], std::fabs(x[i]));
}

float LazyResample::operator[](std::size_t k) const {
    return filter_ ? output_at(*filter_, down_, x_.size(), x_.data(), 0, k) : x_[k];
}

double LazyResample::bound(std::size_t k0, std::size_t k1) const {
    if (k0 >= k1 || x_.empty()) return 0.0;
    std::size_t from = k0, to = k1 - 1;  // input samples met, inclusive
    if (filter_) {
        const std::uint64_t up = filter_->up, taps = filter_->taps;
        const std::uint64_t first = (std::uint64_t(k0) * down_ + filter_->delay) / up;
        const std::uint64_t last = (std::uint64_t(k1 - 1) * down_ + filter_->delay) / up;
        from = first + 1 > taps ? std::size_t(first + 1 - taps) : 0;
        to = std::size_t(std::min<std::uint64_t>(last, x_.size() - 1));
        if (from > to) return 0.0;
    }
    float m = 0.0f;
    for (std::size_t b = from / BLOCK; b <= to / BLOCK; ++b) m = std::max(m, blocks_[b]);
    return filter_ ? double(m) * gain_ : double(m);
}

// ---------------------------------------------------------------- in pieces

StreamResampler::StreamResampler(std::uint64_t rate_in, std::uint64_t rate_out, std::uint64_t input_length)
    : in_len_(input_length), out_len_(input_length) {
    check(rate_in >= 1 && rate_out >= 1, "StreamResampler: rates must be at least 1");
    check(input_length <= MAX_SAMPLES, "StreamResampler: input too long");
    if (rate_in == rate_out || input_length == 0) return;
    std::tie(up_, down_) = reduced(rate_in, rate_out);
    check_ratio(up_, down_);
    out_len_ = (in_len_ * up_ + down_ - 1) / down_;
    filter_ = filter_for(up_, down_);
    buf_.reserve(2 * filter_->taps);
}

StreamResampler::~StreamResampler() = default;

void StreamResampler::push(std::span<const float> x) {
    check(x.size() <= in_len_ - pushed_, "StreamResampler: more input than announced");
    pushed_ += x.size();
    // Input that no output to come meets any more goes first.
    buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(used_));
    first_ += used_;
    used_ = 0;
    buf_.insert(buf_.end(), x.begin(), x.end());
}

std::size_t StreamResampler::pull(std::size_t most, std::vector<float>& out) {
    if (!filter_) {
        const std::size_t n = std::min<std::uint64_t>(most, buf_.size() - used_);
        out.insert(out.end(), buf_.begin() + std::ptrdiff_t(used_), buf_.begin() + std::ptrdiff_t(used_ + n));
        used_ += n;
        next_ += n;
        return n;
    }
    const PolyphaseFilter& f = *filter_;
    // Output k meets input up to (k * down + delay) / up, or the last sample.
    auto newest_needed = [&](std::uint64_t k) { return std::min(in_len_ - 1, (k * down_ + f.delay) / f.up); };
    std::size_t n = 0;
    while (n < most && next_ < out_len_ && newest_needed(next_) < pushed_) {
        out.push_back(output_at(f, down_, in_len_, buf_.data(), first_, next_));
        ++next_;
        ++n;
    }
    const std::uint64_t t = next_ * down_ + f.delay;
    const std::uint64_t oldest = t / f.up >= f.taps - 1 ? t / f.up - (f.taps - 1) : 0;
    used_ = std::size_t(std::min<std::uint64_t>(oldest > first_ ? oldest - first_ : 0, buf_.size()));
    return n;
}

}  // namespace zelvo::wav
