// Helpers of the transmission audio tests: a temporary clip folder with small clips.
#pragma once

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <span>
#include <string>

#include "tonecodec.hpp"

namespace zelvo::tonecodec::testing {

// The largest magnitude in x.
inline double peak(std::span<const float> x) {
    double p = 0;
    for (float v : x) p = std::max(p, double(std::fabs(v)));
    return p;
}

// A temporary folder removed when the object goes.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("zelvo-tx-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// silence_s of silence, tone_s of a tone at hz and peak, silence_s of silence.
inline Audio padded_tone(double hz, double tone_s, double silence_s, double peak) {
    const std::size_t quiet = std::size_t(silence_s * FS), loud = std::size_t(tone_s * FS);
    Audio a(quiet, 0.0f);
    for (std::size_t i = 0; i < loud; ++i)
        a.push_back(float(peak * std::sin(2 * std::numbers::pi * hz * double(i) / FS)));
    a.resize(a.size() + quiet, 0.0f);
    return a;
}

// Writes "<c>.wav" for each character of chars: 0.1 s of a tone between 0.1 s of silence.
inline void write_clips(const std::filesystem::path& dir, std::string_view chars, double tone_s = 0.1,
                        double peak = 0.5) {
    double hz = 300;
    for (char c : chars) {
        write_wav(dir / (std::string(1, c) + ".wav"), padded_tone(hz, tone_s, 0.1, peak));
        hz += 20;
    }
}

}  // namespace zelvo::tonecodec::testing
