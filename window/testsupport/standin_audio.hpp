// standinaudio: an in-process sound library for the tests and benchmarks of the windows
// and the servers, in place of PortAudio. It is no part of the programs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stationdesk.hpp"

namespace zelvo::desk {

// An in-process sound library for tests: the test pushes audio, which is cut into the
// stream's blocks and delivered on the caller's thread (as the audio thread would).
//
// Its output is a virtual air that hands what this station plays to a connected
// listener (another stand-in, which delivers it to its open input). Instant air (the
// default): play() hands over all its audio at once and returns. Paced air: play()
// waits while the test moves the air on with advance(), which delivers that many
// samples to the listener (silence while nothing plays); stop_all() ends a playback at
// once. Any thread may play; advance() belongs to the test's thread.
class StandinAudio : public AudioSystem {
public:
    StandinAudio();
    ~StandinAudio() override;
    bool available() const override { return available_; }
    const DeviceSource& devices() const override;
    std::unique_ptr<InputStream> open_input(std::optional<int> device, int block,
                                            std::function<void(std::span<const float>)> on_block) override;
    void play(std::span<const float> audio, std::optional<int> device) override;
    void play_until(std::span<const float> audio, std::optional<int> device,
                    const std::atomic<bool>& cancelled) override;
    void stop_all() override;

    // Paced air on or off (off: instant).
    void set_paced(bool paced);
    // Moves the paced air on by `samples` (or seconds at FS).
    void advance(std::size_t samples);
    void advance_s(double seconds);
    // Whether a paced playback is under way.
    bool on_air() const;

    // Another station's stand-in that hears what this one plays, with white noise of
    // `noise_rms` (full scale 1.0) from a generator seeded with `noise_seed`.
    void connect_to(StandinAudio* listener, double noise_rms = 0.0, std::uint32_t noise_seed = 1);
    std::size_t played_samples = 0;
    std::optional<int> played_device;

    // Delivers samples to the open stream in whole blocks; a partial block waits for
    // the next push. Returns the number of blocks delivered (0 when nothing is open).
    std::size_t push(std::span<const float> samples);
    bool is_open() const;

    bool available_ = true;
    std::optional<std::string> fail_open;  // open_input throws this text
    std::optional<std::string> fail_play;  // play throws this text (no output device)
    std::optional<int> opened_device;
    int open_calls = 0;  // open_input calls, failed ones included
    int stops = 0;

private:
    struct Shared;
    struct Air;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Air> air_;
    StandinAudio* listener_ = nullptr;
    double noise_rms_ = 0.0;
    std::uint32_t noise_seed_ = 1;
    std::unique_ptr<DeviceSource> devices_;
};

}  // namespace zelvo::desk
