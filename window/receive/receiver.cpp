// The modem's receiver and WAV reader as the window uses them.
#include <algorithm>
#include <cmath>

#include "stationdesk.hpp"
#include "wavfile.hpp"

#include "tonecodec/wavio.hpp"

namespace zelvo::desk {

// Forwards to tonecodec::event_kind, so the window and the codec give each decoder event the same
// kind name.
std::string_view kind_of(const DecoderEvent& e) { return tonecodec::event_kind(e); }

namespace {

// Adapts tonecodec::AutoDecoder to the Receiver interface. Every call forwards to the one decoder
// d_, so feed, finish, reset and sensitivity all act on the same stream state.
class AutoReceiver : public Receiver {
public:
    Events feed(std::span<const float> samples) override { return d_.feed(samples); }
    Events finish() override { return d_.finish(); }
    void reset() override { d_.reset(); }
    void set_sensitivity(double s) override { d_.set_sensitivity(s); }
    std::vector<std::pair<std::string, double>> sync_report() override { return d_.sync_report(); }
    // The values are taken by position, so their order must match the order of DecoderSnapshot's
    // fields.
    DecoderSnapshot snapshot() const override {
        return {d_.receiving(), d_.header_ready(), d_.live_path(),  d_.kind(),        d_.breaking(),
                d_.progress(),  d_.file_name(),    d_.seconds_left(), d_.partial_text()};
    }

private:
    tonecodec::AutoDecoder d_;
};

}  // namespace

// Each call builds a separate receiver with its own fresh decoder state.
std::unique_ptr<Receiver> make_auto_receiver() {
    return std::make_unique<AutoReceiver>();
}

std::pair<double, double> thresholds_for(double sensitivity) {
    return tonecodec::thresholds_for(sensitivity);
}

std::vector<float> read_wav(const std::filesystem::path& path) {
    return tonecodec::read_wav(path);
}

}  // namespace zelvo::desk
