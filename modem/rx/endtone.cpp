// The end-of-transmission tone detector and the live-stream resampler.
#include "tonecodec/receiver.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "tonecodec/constants.hpp"
#include "tonecodec/decoder.hpp"
#include "wavfile.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace {

// Dot product of two windows, accumulated in double over four lanes.
static_assert(EndToneDetector::WINDOW % 4 == 0);
double dot(const float* a, const float* b) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int i = 0; i < EndToneDetector::WINDOW; i += 4) {
        s0 += double(a[i]) * b[i];
        s1 += double(a[i + 1]) * b[i + 1];
        s2 += double(a[i + 2]) * b[i + 2];
        s3 += double(a[i + 3]) * b[i + 3];
    }
    return (s0 + s1) + (s2 + s3);
}

}  // namespace

EndToneDetector::EndToneDetector(double hz)
    : threshold(Decoder::SYNC_THRESHOLD), cos_(WINDOW), sin_(WINDOW) {
    for (int n = 0; n < WINDOW; ++n) {
        double ph = 2.0 * std::numbers::pi * hz * n / FS;
        cos_[n] = static_cast<float>(std::cos(ph));
        sin_[n] = static_cast<float>(std::sin(ph));
    }
    buf_.reserve(2 * WINDOW);
    reset();
}

void EndToneDetector::reset() {
    buf_.clear();
    start_ = 0;
    run_ = 0;
    armed_ = true;
}

int EndToneDetector::feed(std::span<const float> x) {
    // Consumed samples stay at the front until they outnumber a window: compacting then
    // moves each sample a bounded number of times.
    if (start_ >= std::size_t(WINDOW)) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), x.begin(), x.end());
    int done = 0;
    while (buf_.size() - start_ >= std::size_t(WINDOW)) {
        const float* w = buf_.data() + start_;
        double c = dot(w, cos_.data());
        double s = dot(w, sin_.data());
        double e = dot(w, w);
        double share = (c * c + s * s) / ((WINDOW / 2.0) * e + 0.0001);
        if (share >= threshold) {
            ++run_;
            if (run_ >= NEED && armed_) {
                ++done;
                armed_ = false;
            }
        } else {
            run_ = 0;
            armed_ = true;
        }
        start_ += HOP;
    }
    return done;
}

// ---------------------------------------------------------------- live resampling

namespace detail {

void StreamResampler::reset() {
    rate_ = 0;
    buf_.clear();
    start_ = next_out_ = 0;
}

std::vector<float> StreamResampler::feed(std::span<const float> x, std::uint64_t fs_in) {
    check(fs_in >= 1, "StreamResampler: rate must be at least 1");
    if (fs_in != rate_) {
        reset();
        rate_ = fs_in;
        std::uint64_t g = std::gcd(fs_in, std::uint64_t(FS));
        up_ = FS / g;
        down_ = fs_in / g;
        // The filter reaches 16 zero crossings of its sinc to either side; twice that
        // (plus rounding) is a safe margin whatever the ratio.
        std::uint64_t m = std::max(up_, down_);
        guard_ = (32 * m + up_ - 1) / up_ + 2;
    }
    if (fs_in == std::uint64_t(FS)) return {x.begin(), x.end()};
    buf_.insert(buf_.end(), x.begin(), x.end());
    const std::uint64_t end = start_ + buf_.size();
    // Output k sits at input time k * down / up and is complete once `guard_` input
    // samples after that time have arrived.
    if (end < guard_) return {};
    const std::uint64_t last = ((end - guard_) * up_) / down_;  // outputs < last are complete
    std::vector<float> out;
    if (last > next_out_) {
        std::vector<float> y = wav::resample_poly(buf_, up_, down_);
        // buf_ starts at a multiple of down_, so y[j] is stream output start_*up/down + j.
        const std::uint64_t base = start_ / down_ * up_;
        std::uint64_t hi = std::min<std::uint64_t>(last, base + y.size());
        if (hi > next_out_) {
            out.assign(y.begin() + std::ptrdiff_t(next_out_ - base), y.begin() + std::ptrdiff_t(hi - base));
            next_out_ = hi;
        }
    }
    // Keep what the next outputs still need, from a multiple of down_.
    std::uint64_t need = next_out_ * down_ / up_;
    need = need > guard_ ? need - guard_ : 0;
    std::uint64_t new_start = need / down_ * down_;
    if (new_start > start_) {
        buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(new_start - start_));
        start_ = new_start;
    }
    return out;
}

}  // namespace detail

}  // namespace zelvo::tonecodec
