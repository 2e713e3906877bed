// The stand-in sound library: see standin_audio.hpp.
#include "standin_audio.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>

namespace zelvo::desk {

namespace {

// Reports the owner's available_ as it is at each call, so a test can switch the library off after
// construction and be seen at once.
class StandinDevices : public DeviceSource {
public:
    explicit StandinDevices(const StandinAudio& owner) : owner_(owner) {}
    bool available() const override { return owner_.available_; }
    std::optional<int> default_host_api(bool) const override { return 0; }
    std::vector<DeviceInfo> devices() const override {
        // Two fixed devices, whatever the test does.
        return {{"Stand-in input", 0, 1, 0}, {"Stand-in output", 0, 0, 2}};
    }

private:
    const StandinAudio& owner_;
};

class StandinInput : public InputStream {
public:
    explicit StandinInput(std::function<void()> on_close) : on_close_(std::move(on_close)) {}
    ~StandinInput() override { close(); }
    // std::exchange empties on_close_ before calling it, so a second close or the destructor after
    // close does nothing.
    void close() override {
        if (on_close_) std::exchange(on_close_, nullptr)();
    }

private:
    std::function<void()> on_close_;
};

}  // namespace

// Held by shared_ptr so that an input stream, which keeps only a weak_ptr, finds nothing to clear
// once this StandinAudio is gone.
struct StandinAudio::Shared {
    std::mutex m;
    std::function<void(std::span<const float>)> on_block;
    int block = 1200;
    std::vector<float> pending;
};

// The output side: what is being played and how far the air has carried it.
struct StandinAudio::Air {
    mutable std::mutex m;
    std::condition_variable cv;
    bool paced = false;
    std::span<const float> playing;  // the audio of the paced playback under way
    bool busy = false;
    std::size_t at = 0;
    // Bumped by stop_all. A paced play_until remembers the value it started under and gives up
    // when it changes, so one stop_all ends the playback under way and all waiting ones.
    std::uint64_t stop_gen = 0;
    std::mt19937 noise_gen{1};
};

StandinAudio::StandinAudio()
    : shared_(std::make_shared<Shared>()), air_(std::make_unique<Air>()),
      devices_(std::make_unique<StandinDevices>(*this)) {}

StandinAudio::~StandinAudio() { stop_all(); }

void StandinAudio::connect_to(StandinAudio* listener, double noise_rms, std::uint32_t noise_seed) {
    std::lock_guard lock(air_->m);
    listener_ = listener;
    noise_rms_ = noise_rms;
    noise_seed_ = noise_seed;
    // This generator feeds only the noise of advance(). Instant playbacks seed their own from
    // noise_seed_.
    air_->noise_gen.seed(noise_seed);
}

void StandinAudio::set_paced(bool paced) {
    std::lock_guard lock(air_->m);
    air_->paced = paced;
}

bool StandinAudio::on_air() const {
    std::lock_guard lock(air_->m);
    return air_->busy;
}

void StandinAudio::stop_all() {
    {
        std::lock_guard lock(air_->m);
        ++stops;
        ++air_->stop_gen;
    }
    air_->cv.notify_all();
}

void StandinAudio::advance_s(double seconds) {
    if (seconds > 0) advance(std::size_t(seconds * tonecodec::FS));
}

// For example, with 1000 samples playing and at = 800, advance(500) takes the last 200 samples and
// pads with 300 zeros. Then at = 1000 wakes the waiting play_until.
void StandinAudio::advance(std::size_t samples) {
    std::vector<float> heard;
    StandinAudio* listener = nullptr;
    {
        std::lock_guard lock(air_->m);
        listener = listener_;
        if (air_->busy) {
            std::size_t n = std::min(samples, air_->playing.size() - air_->at);
            auto part = air_->playing.subspan(air_->at, n);
            heard.assign(part.begin(), part.end());
            air_->at += n;
        }
        heard.resize(samples, 0.0f);
        if (listener && noise_rms_ > 0.0) {
            std::normal_distribution<float> noise(0.0f, float(noise_rms_));
            // Noise is drawn under the lock because noise_gen is shared with other calls to
            // advance.
            for (float& v : heard) v += noise(air_->noise_gen);
        }
    }
    air_->cv.notify_all();
    // Delivered outside the air lock, so the listener's block callback runs without this station's
    // mutex held.
    if (listener) listener->push(heard);
}

const DeviceSource& StandinAudio::devices() const { return *devices_; }

std::unique_ptr<InputStream> StandinAudio::open_input(std::optional<int> device, int block,
                                                      std::function<void(std::span<const float>)> on_block) {
    // Counted before the checks, so failed opens are included.
    ++open_calls;
    if (!available_) throw std::runtime_error("The sound library (PortAudio) is not available.");
    if (fail_open) throw std::runtime_error(*fail_open);
    std::lock_guard lock(shared_->m);
    shared_->on_block = std::move(on_block);
    shared_->block = block;
    // A partial block left from an earlier stream is dropped, so the new stream starts on a block
    // boundary.
    shared_->pending.clear();
    opened_device = device;
    std::weak_ptr<Shared> weak = shared_;
    return std::make_unique<StandinInput>([weak] {
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->m);
            s->on_block = nullptr;
            s->pending.clear();
        }
    });
}

void StandinAudio::play(std::span<const float> audio, std::optional<int> device) {
    std::atomic<bool> never{false};
    play_until(audio, device, never);
}

void StandinAudio::play_until(std::span<const float> audio, std::optional<int> device,
                              const std::atomic<bool>& cancelled) {
    if (!available_) throw std::runtime_error("The sound library (PortAudio) is not available.");
    if (fail_play) throw OutputUnavailable(*fail_play);
    std::unique_lock lock(air_->m);
    // A flag already set means nothing is played or counted.
    if (cancelled) return;
    played_samples += audio.size();
    played_device = device;
    if (air_->paced) {
        // One playback on the air at a time, as on one sound card output.
        const std::uint64_t gen = air_->stop_gen;
        // Waits its turn while another paced playback is on the air. A cancel or a stop_all that
        // comes in the meantime ends the wait without playing.
        air_->cv.wait(lock, [&] { return !air_->busy || cancelled || air_->stop_gen != gen; });
        if (cancelled || air_->stop_gen != gen) return;
        air_->playing = audio;
        air_->at = 0;
        air_->busy = true;
        air_->cv.wait(lock, [&] { return air_->at >= audio.size() || cancelled || air_->stop_gen != gen; });
        air_->busy = false;
        air_->playing = {};
        lock.unlock();
        // Wakes any play_until waiting for the air to come free.
        air_->cv.notify_all();
        return;
    }
    StandinAudio* listener = listener_;
    // Each instant playback takes the next seed, so repeated runs add the same noise while
    // successive playbacks differ.
    const std::uint32_t seed = noise_seed_++;
    lock.unlock();
    if (!listener) return;
    if (noise_rms_ <= 0.0) {
        listener->push(audio);
        return;
    }
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0f, float(noise_rms_));
    std::vector<float> heard(audio.begin(), audio.end());
    for (float& v : heard) v += noise(gen);
    listener->push(heard);
}

bool StandinAudio::is_open() const {
    std::lock_guard lock(shared_->m);
    return bool(shared_->on_block);
}

// Example: block 1200 with 500 pending, then push 2000. That gives 2500 samples, two blocks
// delivered (0–1200 and 1200–2400), and 100 kept. on_block runs with the shared mutex held, so it
// must not call push or is_open on the same object.
std::size_t StandinAudio::push(std::span<const float> samples) {
    std::lock_guard lock(shared_->m);
    if (!shared_->on_block) return 0;
    auto& p = shared_->pending;
    p.insert(p.end(), samples.begin(), samples.end());
    std::size_t n = 0, at = 0, b = std::size_t(shared_->block);
    for (; at + b <= p.size(); at += b, ++n) shared_->on_block(std::span<const float>(p.data() + at, b));
    p.erase(p.begin(), p.begin() + std::ptrdiff_t(at));
    return n;
}

}  // namespace zelvo::desk
