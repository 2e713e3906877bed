// A plain tone generator for the receiver's unit tests: symbols become tones at the
// profile's frequencies with absolute-time phase, cut into bursts with silent pauses the
// way a sender lays a frame out (SYNC at every burst start, the amplitude profile's
// calibration block after it). Seeded noise and clock drift are added on request.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tonecodec.hpp"

namespace zelvo::tonecodec::rxtest {

struct SynthOptions {
    double amplitude = 0.5;      // peak of one symbol (shared by the tones of a pair)
    double pause_s = 1.0;        // silence between bursts
    double lead_s = 0.5;         // silence before the frame
    double tail_s = 1.0;         // silence after the frame
    std::optional<int> every{};  // symbols per burst (default: the profile's burst_every)
};

// Appends one symbol (tone or pair, bank pair, balance level) at absolute sample t0.
inline void add_symbol(std::vector<float>& out, const Profile& p, int symbol, int level,
                       double amplitude) {
    const auto freqs = p.freqs();
    const std::size_t t0 = out.size();
    out.resize(t0 + static_cast<std::size_t>(p.sym()), 0.0f);
    std::vector<std::pair<int, double>> tones;
    if (p.pairs().empty()) {
        tones.push_back({symbol, amplitude});
    } else {
        TonePair pair = p.pairs()[static_cast<std::size_t>(symbol)];
        double a = amplitude / 2, b = amplitude / 2;
        if (!p.bank_pairs().empty() && level > 0) {
            pair = p.bank_pairs()[static_cast<std::size_t>(level)][static_cast<std::size_t>(symbol)];
        } else if (p.levels() > 1 && level >= 0) {
            const double g = std::pow(10.0, LEVEL_DB[static_cast<std::size_t>(level)] / 40.0);
            a *= g;
            b /= g;
        }
        tones.push_back({pair.first, a});
        tones.push_back({pair.second, b});
    }
    for (std::size_t n = 0; n < static_cast<std::size_t>(p.sym()); ++n) {
        double v = 0.0;
        for (auto [k, a] : tones)
            v += a * std::sin(2.0 * std::numbers::pi * freqs[static_cast<std::size_t>(k)] *
                              static_cast<double>(t0 + n) / FS);
        out[t0 + n] = static_cast<float>(v);
    }
}

inline void add_silence(std::vector<float>& out, double seconds) {
    out.resize(out.size() + static_cast<std::size_t>(seconds * FS), 0.0f);
}

// The preamble of the profile, then on the amplitude profile its calibration block.
inline void add_sync(std::vector<float>& out, const Profile& p, double amplitude) {
    for (int s : p.preamble()) add_symbol(out, p, s, -1, amplitude);
    if (p.levels() > 1 && p.bank_pairs().empty()) {
        for (int k = 0; k < N_TONES; ++k) add_symbol(out, p, k, -1, amplitude);
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < AX_CAL_REPEAT; ++i) add_symbol(out, p, AX_CAL_SYM, j, amplitude);
    }
}

// `frame` is the frame after its preamble, END included; `levels` (when not empty) gives
// each of those symbols its bank or balance level (-1 for none).
inline std::vector<float> synth_frame(const Profile& p, const std::vector<int>& frame,
                                      const std::vector<int>& levels = {},
                                      const SynthOptions& o = {}) {
    std::vector<float> out;
    add_silence(out, o.lead_s);
    const int every = o.every.value_or(p.burst_every());
    add_sync(out, p, o.amplitude);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const bool last = i + 1 == frame.size();
        if (i > 0 && i % static_cast<std::size_t>(every) == 0 && !(last && frame[i] == END)) {
            add_silence(out, o.pause_s);
            add_sync(out, p, o.amplitude);
        }
        add_symbol(out, p, frame[i], levels.empty() ? -1 : levels[i], o.amplitude);
    }
    add_silence(out, o.tail_s);
    return out;
}

// Symbols of a text frame after its preamble (the frame builder's own layout).
inline std::vector<int> text_after_preamble(const std::string& text,
                                            const std::optional<std::string>& path = {},
                                            const std::optional<ExtParams>& ext = {}) {
    auto f = frame_symbols(text, path, ext);
    return {f.begin() + static_cast<std::ptrdiff_t>(PREAMBLE.size()), f.end()};
}

inline void add_noise(std::vector<float>& x, double rms, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> n(0.0, rms);
    for (auto& v : x) v = static_cast<float>(v + n(gen));
}

// Seeded noise band-limited to 300..3,000 Hz (a voice radio's pass band), added to the
// whole of x at `snr_db` below the mean power of x[from, to) (the tones).
inline void add_band_noise(std::vector<float>& x, std::size_t from, std::size_t to, double snr_db,
                           unsigned seed) {
    double signal = 0.0;
    for (std::size_t i = from; i < to; ++i) signal += static_cast<double>(x[i]) * x[i];
    signal /= static_cast<double>(std::max<std::size_t>(to - from, 1));
    // A windowed-sinc band pass of 101 taps.
    constexpr int TAPS = 101;
    std::vector<double> h(TAPS);
    const double lo = 300.0 / FS, hi = 3000.0 / FS;
    for (int k = 0; k < TAPS; ++k) {
        const double m = k - (TAPS - 1) / 2.0;
        const auto sinc = [m](double f) {
            return m == 0.0 ? 2.0 * f : std::sin(2.0 * std::numbers::pi * f * m) / (std::numbers::pi * m);
        };
        const double w = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * k / (TAPS - 1));
        h[static_cast<std::size_t>(k)] = (sinc(hi) - sinc(lo)) * w;
    }
    std::mt19937 gen(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    std::vector<double> white(x.size() + TAPS), band(x.size());
    for (auto& v : white) v = n(gen);
    double power = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        double v = 0.0;
        for (std::size_t k = 0; k < TAPS; ++k) v += h[k] * white[i + k];
        band[i] = v;
        power += v * v;
    }
    power /= static_cast<double>(std::max<std::size_t>(x.size(), 1));
    const double scale = std::sqrt(signal / std::pow(10.0, snr_db / 10.0) / std::max(power, 1e-30));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(x[i] + scale * band[i]);
}

// Linear-interpolated resampling by (1 + ppm / 1e6): the sender's clock runs fast.
inline std::vector<float> drift(const std::vector<float>& x, double ppm) {
    const double step = 1.0 + ppm * 1e-6;
    std::vector<float> out;
    for (double t = 0; t + 1 < static_cast<double>(x.size()); t += step) {
        const auto i = static_cast<std::size_t>(t);
        const double f = t - static_cast<double>(i);
        out.push_back(static_cast<float>(x[i] * (1 - f) + x[i + 1] * f));
    }
    return out;
}

// Feeds audio in blocks of `block` samples (0: all at once) and collects the events.
inline DecoderEvents feed_all(Decoder& d, const std::vector<float>& x, std::size_t block = 1200) {
    DecoderEvents all;
    if (block == 0) block = x.size() ? x.size() : 1;
    for (std::size_t at = 0; at < x.size(); at += block) {
        auto ev = d.feed(std::span<const float>(x).subspan(at, std::min(block, x.size() - at)));
        all.insert(all.end(), ev.begin(), ev.end());
    }
    return all;
}

// Seeded text of `length` letters and digits (data tones only).
inline std::string seeded_text(unsigned seed, std::size_t length) {
    static constexpr std::string_view chars = "qwertyuiopasdfghjklzxcvbnm1234567890";
    std::mt19937 gen(seed);
    std::string s(length, ' ');
    for (auto& c : s) c = chars[gen() % chars.size()];
    return s;
}

// Whether a decoder of `p` at `sensitivity` reads the message `text` (its check good)
// from `audio`.
inline bool reads_message(const Profile& p, double sensitivity, const std::vector<float>& audio,
                          const std::string& text) {
    Decoder d(p);
    d.set_sensitivity(sensitivity);
    for (const auto& e : feed_all(d, audio))
        if (auto m = std::get_if<MessageEvent>(&e); m && m->crc_ok && m->text == text) return true;
    return false;
}

// Seeded text messages of profile `p` (messages `first` .. `first + count - 1`) in
// band-limited noise at each SNR, each after a seeded stretch of noise alone, read by the
// profile's decoder at the default sensitivity and at the highest.
struct SensitivitySweep {
    int sent = 0;
    int read_default = 0;            // read at sensitivity 0.5
    std::vector<std::string> lost;   // read at 0.5 but not at 1.0
};

inline SensitivitySweep sweep_sensitivity(const Profile& p, unsigned first, int count, std::size_t length,
                                          std::initializer_list<double> snrs_db) {
    SensitivitySweep out;
    for (unsigned seed = first; seed < first + static_cast<unsigned>(count); ++seed) {
        const std::string text = seeded_text(seed, length);
        std::mt19937 gen(seed * 7919u + 1u);
        SynthOptions o;
        o.lead_s = 0.2 + 0.5 * std::uniform_real_distribution<double>(0.0, 1.0)(gen);
        o.tail_s = 0.5 + 14 * p.sym_s();
        const auto clean = synth_frame(p, text_after_preamble(text), {}, o);
        const auto from = static_cast<std::size_t>(o.lead_s * FS);
        const auto to = clean.size() - static_cast<std::size_t>(o.tail_s * FS);
        for (double snr : snrs_db) {
            auto audio = clean;
            add_band_noise(audio, from, to, snr, seed);
            ++out.sent;
            if (!reads_message(p, 0.5, audio, text)) continue;
            ++out.read_default;
            if (!reads_message(p, 1.0, audio, text))
                out.lost.push_back(p.name() + " message " + std::to_string(seed) + " at " +
                                   std::to_string(static_cast<int>(snr)) + " dB");
        }
    }
    return out;
}

inline std::string describe(const DecoderEvents& ev) {
    std::string s;
    for (const auto& e : ev) s += describe_event(e) + "\n";
    return s;
}

}  // namespace zelvo::tonecodec::rxtest
