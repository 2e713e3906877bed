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

}  // namespace

std::vector<float> resample_poly(std::span<const float> x, std::uint64_t up, std::uint64_t down) {
    check(up >= 1 && down >= 1, "resample_poly: up and down must be at least 1");
    if (std::max(up, down) > MAX_RESAMPLE_FACTOR)
        throw InvalidValue("The sample rate ratio " + std::to_string(up) + "/" +
                           std::to_string(down) + " is too fine to convert.");
    check(x.size() <= MAX_SAMPLES, "resample_poly: input too long");
    std::uint64_t n = x.size();
    std::uint64_t out_len = (n * up + down - 1) / down;
    std::vector<float> out(out_len);
    if (n == 0) return out;
    PolyphaseFilter f(up, down);
    const std::int64_t last = std::int64_t(n) - 1, taps = std::int64_t(f.taps);
    for (std::uint64_t k = 0; k < out_len; ++k) {
        std::uint64_t t = k * down + f.delay;
        const float* coef = &f.table[(t % up) * f.taps];
        // Input samples base .. base + taps - 1 meet this phase's coefficients.
        std::int64_t base = std::int64_t(t / up) - (taps - 1);
        std::int64_t r0 = std::max<std::int64_t>(0, -base);
        std::int64_t r1 = std::min<std::int64_t>(taps - 1, last - base);
        float acc = 0.0f;
        for (std::int64_t r = r0; r <= r1; ++r) acc += coef[r] * x[std::size_t(base + r)];
        out[k] = acc;
    }
    return out;
}

std::vector<float> resample_rate(std::span<const float> x, std::uint64_t rate_in,
                                 std::uint64_t rate_out) {
    check(rate_in >= 1 && rate_out >= 1, "resample_rate: rates must be at least 1");
    if (rate_in == rate_out || x.empty()) return {x.begin(), x.end()};
    std::uint64_t g = std::gcd(rate_in, rate_out);
    return resample_poly(x, rate_out / g, rate_in / g);
}

}  // namespace zelvo::wav
