// The modem's receiver and WAV reader as the window uses them.
#include <algorithm>
#include <cmath>

#include "stationdesk.hpp"
#include "wavfile.hpp"

#if __has_include("tonecodec/wavio.hpp")
#include "tonecodec/wavio.hpp"
// With the codec's WAV reader present, read_wav uses it instead of the local wav functions.
#define ZELVO_DESK_HAS_WAVIO 1
#else
#define ZELVO_DESK_HAS_WAVIO 0
#endif

namespace zelvo::desk {

// MessageEvent is named "message" here; every other event type must supply a static kind_name.
std::string_view kind_of(const DecoderEvent& e) {
    return std::visit(
        [](const auto& ev) -> std::string_view {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, MessageEvent>) return "message";
            else return T::kind_name;
        },
        e);
}

namespace {

#if ZELVO_DESK_HAS_RECEIVER
// Forwards every call to a tonecodec::AutoDecoder. snapshot fills DecoderSnapshot with the
// decoder's getters in the aggregate's member order.
class AutoReceiver : public Receiver {
public:
    Events feed(std::span<const float> samples) override { return d_.feed(samples); }
    void reset() override { d_.reset(); }
    void set_sensitivity(double s) override { d_.set_sensitivity(s); }
    std::vector<std::pair<std::string, double>> sync_report() override { return d_.sync_report(); }
    DecoderSnapshot snapshot() const override {
        return {d_.receiving(), d_.header_ready(), d_.live_path(),  d_.kind(),        d_.breaking(),
                d_.progress(),  d_.file_name(),    d_.seconds_left(), d_.partial_text()};
    }

private:
    tonecodec::AutoDecoder d_;
};
#else
// Hears nothing: the modem has no receiver in this build yet.
class SilentReceiver : public Receiver {
public:
    Events feed(std::span<const float>) override { return {}; }
    void reset() override {}
    void set_sensitivity(double) override {}
    // Every profile is listed with a score of 0, so the report still names each one.
    std::vector<std::pair<std::string, double>> sync_report() override {
        std::vector<std::pair<std::string, double>> out;
        for (const auto* p : tonecodec::PROFILES) out.emplace_back(p->name(), 0.0);
        return out;
    }
    DecoderSnapshot snapshot() const override { return {}; }
};
#endif

}  // namespace

std::unique_ptr<Receiver> make_auto_receiver() {
#if ZELVO_DESK_HAS_RECEIVER
    return std::make_unique<AutoReceiver>();
#else
    return std::make_unique<SilentReceiver>();
#endif
}

bool receiver_available() { return ZELVO_DESK_HAS_RECEIVER; }

std::pair<double, double> thresholds_for(double sensitivity) {
#if ZELVO_DESK_HAS_RECEIVER
    return tonecodec::thresholds_for(sensitivity);
#else
    // NaN counts as 0.5, and the result is clamped to [0, 1]. The line falls from 0.8 at 0 to 0.55
    // at 0.5 and on to 0.01 at 1. For example, 0.25 gives 0.8 − 0.25 × 0.25 / 0.5 = 0.675, used
    // for both values.
    double s = std::clamp(std::isnan(sensitivity) ? 0.5 : sensitivity, 0.0, 1.0);
    double t = s <= 0.5 ? 0.8 + (0.55 - 0.8) * s / 0.5 : 0.55 + (0.01 - 0.55) * (s - 0.5) / 0.5;
    return {t, t};
#endif
}

std::vector<float> read_wav(const std::filesystem::path& path) {
#if ZELVO_DESK_HAS_WAVIO
    auto audio = tonecodec::read_wav(path);
    return std::vector<float>(audio.begin(), audio.end());
#else
    wav::Wav w = wav::read_wav_file(path);
    // Only 8-, 16- and 32-bit samples pass; a 24-bit file reports "24-bit WAV files are not
    // supported".
    if (w.sample_width != 1 && w.sample_width != 2 && w.sample_width != 4)
        throw InvalidValue(std::to_string(w.sample_width * 8) + "-bit WAV files are not supported");
    // The samples are mixed to mono, then resampled from the file's rate to the modem rate FS.
    std::vector<float> x = wav::mix_to_mono(wav::to_float(w.data, w.sample_width), w.channels);
    return wav::resample_rate(x, w.frame_rate, tonecodec::FS);
#endif
}

}  // namespace zelvo::desk
