// Polyphase rational resampling. Conceptually the input is up-sampled by `up` (zeros
// inserted), filtered with one long low-pass FIR h and down-sampled by `down`; only
// the products that touch real input samples are computed. h is split into `up`
// phases; output sample k uses phase (k * down + delay) mod up.
#include "wavfile.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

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

// Output sample k of the resampling by f.up / down of an input of n samples (n >= 1), of
// which `window` holds the samples from index `first` on, at least those that k meets.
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

void check_ratio(std::uint64_t up, std::uint64_t down) {
    if (std::max(up, down) > MAX_RESAMPLE_FACTOR)
        throw InvalidValue("The sample rate ratio " + std::to_string(up) + "/" +
                           std::to_string(down) + " is too fine to convert.");
}

}  // namespace

std::vector<float> resample_poly(std::span<const float> x, std::uint64_t up, std::uint64_t down) {
    check(up >= 1 && down >= 1, "resample_poly: up and down must be at least 1");
    check_ratio(up, down);
    check(x.size() <= MAX_SAMPLES, "resample_poly: input too long");
    std::uint64_t n = x.size();
    std::uint64_t out_len = (n * up + down - 1) / down;
    std::vector<float> out(out_len);
    if (n == 0) return out;
    PolyphaseFilter f(up, down);
    for (std::uint64_t k = 0; k < out_len; ++k) out[k] = output_at(f, down, n, x.data(), 0, k);
    return out;
}

std::vector<float> resample_rate(std::span<const float> x, std::uint64_t rate_in,
                                 std::uint64_t rate_out) {
    check(rate_in >= 1 && rate_out >= 1, "resample_rate: rates must be at least 1");
    if (rate_in == rate_out || x.empty()) return {x.begin(), x.end()};
    std::uint64_t g = std::gcd(rate_in, rate_out);
    return resample_poly(x, rate_out / g, rate_in / g);
}

// ---------------------------------------------------------------- in pieces

struct StreamResampler::Filter : PolyphaseFilter {
    using PolyphaseFilter::PolyphaseFilter;
};

StreamResampler::StreamResampler(std::uint64_t rate_in, std::uint64_t rate_out, std::uint64_t input_length)
    : in_len_(input_length), out_len_(input_length) {
    check(rate_in >= 1 && rate_out >= 1, "StreamResampler: rates must be at least 1");
    check(input_length <= MAX_SAMPLES, "StreamResampler: input too long");
    if (rate_in == rate_out || input_length == 0) return;
    const std::uint64_t g = std::gcd(rate_in, rate_out);
    up_ = rate_out / g;
    down_ = rate_in / g;
    check_ratio(up_, down_);
    out_len_ = (in_len_ * up_ + down_ - 1) / down_;
    filter_ = std::make_unique<Filter>(up_, down_);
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
