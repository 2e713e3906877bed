// The sound library (PortAudio) and the capture file of everything heard.
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "stationdesk.hpp"
#include "wavfile.hpp"

namespace zelvo::desk {

// ---------------------------------------------------------------- PortAudio

namespace {

class PaInput : public InputStream {
public:
    explicit PaInput(std::function<void(std::span<const float>)> on_block) : on_block_(std::move(on_block)) {}
    ~PaInput() override { close(); }
    void close() override {
        if (!s_) return;
        Pa_StopStream(s_);
        Pa_CloseStream(s_);
        s_ = nullptr;
    }
    static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* self) {
        auto* me = static_cast<PaInput*>(self);
        if (input) me->on_block_(std::span<const float>(static_cast<const float*>(input), frames));
        return paContinue;
    }
    PaStream* s_ = nullptr;

private:
    std::function<void(std::span<const float>)> on_block_;
};

// A sentence about the device for the operator, then the library's text.
std::string device_problem(bool input, const char* step, PaError err) {
    return std::string("The sound ") + (input ? "input" : "output") +
           " device could not be opened: another program may be using it, or it cannot work at 24,000 "
           "samples per second in mono. Choose another device, or System default.\n\nPortAudio: " + step +
           Pa_GetErrorText(err);
}

// Playback keeps at least this much audio queued ahead of the device. A transmission is one
// long blocking write, and a device that runs dry for a moment puts a gap on the air that no
// receiver can bridge; the default "high" latency of some hosts (about 35 ms through
// PulseAudio's ALSA plugin) is shorter than the pauses a busy computer gives a thread. Stopping
// a transmission drops what is queued, so the margin costs nothing there.
constexpr double kMinPlayAhead = 0.5;  // seconds

class PaSystem : public AudioSystem {
public:
    bool available() const override { return portaudio_devices().available(); }
    const DeviceSource& devices() const override { return portaudio_devices(); }
    std::unique_ptr<InputStream> open_input(std::optional<int> device, int block,
                                            std::function<void(std::span<const float>)> on_block) override {
        PaStreamParameters in = params(device, true);
        auto stream = std::make_unique<PaInput>(std::move(on_block));
        PaError err = Pa_OpenStream(&stream->s_, &in, nullptr, tonecodec::FS, unsigned(block), paNoFlag,
                                    &PaInput::callback, stream.get());
        if (err != paNoError) {
            stream->s_ = nullptr;
            throw std::runtime_error(device_problem(true, "Error opening InputStream: ", err));
        }
        err = Pa_StartStream(stream->s_);
        if (err != paNoError) throw std::runtime_error(device_problem(true, "Error starting stream: ", err));
        return stream;
    }
    void play(std::span<const float> audio, std::optional<int> device) override {
        std::atomic<bool> never{false};
        play_until(audio, device, never);
    }
    void play_until(std::span<const float> audio, std::optional<int> device,
                    const std::atomic<bool>& cancelled) override {
        PaStreamParameters out;
        try {
            out = params(device, false);
        } catch (const std::runtime_error& e) {
            throw OutputUnavailable(e.what());
        }
        const std::uint64_t generation = stop_generation_.load();
        if (cancelled) return;
        PaStream* s = nullptr;
        PaError err;
        {
            std::lock_guard lock(open_mutex_);  // stream set-up is not safe on two threads at once
            err = Pa_OpenStream(&s, nullptr, &out, tonecodec::FS, 1200, paNoFlag, nullptr, nullptr);
            if (err == paNoError) err = Pa_StartStream(s);
        }
        if (!s) throw OutputUnavailable(device_problem(false, "Error opening OutputStream: ", err));
        const long room = err == paNoError ? Pa_GetStreamWriteAvailable(s) : 0;  // nothing queued yet
        auto stopped = [&] { return cancelled.load() || stop_generation_.load() != generation; };
        for (std::size_t at = 0; err == paNoError && at < audio.size(); at += 1200) {
            if (stopped()) break;
            unsigned long n = static_cast<unsigned long>(std::min<std::size_t>(1200, audio.size() - at));
            err = Pa_WriteStream(s, audio.data() + at, n);
            if (err == paOutputUnderflowed) err = paNoError;
        }
        if (err == paNoError) wait_until_played(s, room, stopped);
        {
            std::lock_guard lock(open_mutex_);
            if (stopped()) Pa_AbortStream(s);
            else Pa_StopStream(s);
            Pa_CloseStream(s);
        }
        if (err != paNoError) throw std::runtime_error(std::string("Error playing audio: ") + Pa_GetErrorText(err));
    }
    // Every playback running now returns at its next block.
    void stop_all() override { ++stop_generation_; }

private:
    // Some hosts (PulseAudio's ALSA plugin) drop what is still queued when a stream is stopped,
    // which would cut the end off every transmission: wait until the device has taken it all.
    // `room` is the free space of the empty buffer; the wait is bounded by what it can hold.
    template <class Stopped>
    static void wait_until_played(PaStream* s, long room, const Stopped& stopped) {
        if (room <= 0) return;
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(1000 + room * 1000 / tonecodec::FS);
        for (long free = Pa_GetStreamWriteAvailable(s); free >= 0 && free < room && !stopped();
             free = Pa_GetStreamWriteAvailable(s)) {
            if (std::chrono::steady_clock::now() > deadline) return;
            Pa_Sleep(10);
        }
    }

    // Mono float parameters of a device (no value: the default of the direction).
    PaStreamParameters params(std::optional<int> device, bool input) const {
        if (!available()) throw std::runtime_error("The sound library (PortAudio) is not available.");
        const char* what = input ? "input" : "output";
        PaDeviceIndex dev = device ? PaDeviceIndex(*device) : input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        if (!device && dev == paNoDevice)
            throw std::runtime_error(std::string("No sound ") + what +
                                     " device was found. Connect one (or check the computer's sound settings), "
                                     "then try again.\n\nPortAudio: no default " + what + " device.");
        if (dev < 0 || dev >= Pa_GetDeviceCount())
            throw std::runtime_error(std::string("The chosen sound ") + what + " device " +
                                     std::to_string(device.value_or(-1)) +
                                     " is not there any more. Choose another one, or System default.\n\n"
                                     "PortAudio: Error querying device " + std::to_string(device.value_or(-1)));
        const PaDeviceInfo* found = Pa_GetDeviceInfo(dev);
        if (found && (input ? found->maxInputChannels : found->maxOutputChannels) < 1)
            throw std::runtime_error(std::string("The chosen device ") + std::to_string(dev) + " (" + found->name +
                                     ") has no sound " + what + ". Choose another one.\n\nPortAudio: " +
                                     Pa_GetErrorText(paInvalidChannelCount));
        PaStreamParameters p{};
        p.device = dev;
        p.channelCount = 1;
        p.sampleFormat = paFloat32;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(dev);
        p.suggestedLatency = !info ? 0.1 : input ? info->defaultLowInputLatency : info->defaultHighOutputLatency;
        if (!input) p.suggestedLatency = std::max(p.suggestedLatency, kMinPlayAhead);
        return p;
    }

    std::atomic<std::uint64_t> stop_generation_{0};
    std::mutex open_mutex_;
};

}  // namespace

AudioSystem& portaudio_system() {
    static PaSystem system;
    return system;
}

// ---------------------------------------------------------------- capture file

namespace {

void put_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::string wav_header(std::uint32_t data_bytes) {
    unsigned char h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0};
    put_u32(h + 4, 36 + data_bytes);
    put_u32(h + 24, tonecodec::FS);
    put_u32(h + 28, tonecodec::FS * 2);
    h[32] = 2;
    h[34] = 16;
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_bytes);
    return std::string(reinterpret_cast<char*>(h), sizeof h);
}

}  // namespace

std::uint64_t HeardWav::max_data_bytes() { return 0xFFFFFFFFull - 36; }

HeardWav::HeardWav(const std::filesystem::path& path) {
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) throw std::system_error(errno, std::generic_category(), path.string());
    std::string h = wav_header(0);
    if (std::fwrite(h.data(), 1, h.size(), f_) != h.size()) {
        int e = errno;
        std::fclose(f_);
        f_ = nullptr;
        throw std::system_error(e, std::generic_category(), path.string());
    }
}

HeardWav::~HeardWav() { close(); }

HeardWav::Write HeardWav::write(std::span<const float> samples) {
    if (!f_) return Write::failed;
    std::uint64_t bytes = std::uint64_t(samples.size()) * 2;
    if (data_bytes_ + bytes > max_data_bytes()) return Write::full;
    std::string pcm = wav::to_pcm16(samples);
    if (std::fwrite(pcm.data(), 1, pcm.size(), f_) != pcm.size()) return Write::failed;
    data_bytes_ += pcm.size();
    return Write::ok;
}

bool HeardWav::close() {
    if (!f_) return true;
    std::FILE* f = std::exchange(f_, nullptr);
    std::string h = wav_header(std::uint32_t(data_bytes_));
    bool ok = std::fflush(f) == 0 && std::fseek(f, 0, SEEK_SET) == 0 &&
              std::fwrite(h.data(), 1, h.size(), f) == h.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace zelvo::desk
