// The multi-speed receiver's load: ten decoders (one per profile) over ten minutes of
// noisy audio holding a text frame of every profile, fed in blocks of 1,200 samples.
// Reports the real-time factor (seconds of audio per second of CPU on one core), the
// worst single block (all ten decoders) and the process's peak memory.
#include <benchmark/benchmark.h>

#include <ctime>
#include <fstream>
#include <string>

#include "../../tests/modem/rx_synth.hpp"
#include "tonecodec.hpp"

using namespace zelvo::tonecodec;
using namespace zelvo::tonecodec::rxtest;

namespace {

constexpr double kMinutes = 10.0;
constexpr std::size_t kBlock = 1200;

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Peak resident memory of the process in MB (VmHWM).
double peak_mb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

// Noise at -26 dB full scale with one text frame of every profile laid in after another.
const std::vector<float>& audio() {
    static const std::vector<float> x = [] {
        std::vector<float> out(static_cast<std::size_t>(kMinutes * 60 * FS), 0.0f);
        std::size_t at = static_cast<std::size_t>(5 * FS);
        for (const Profile* p : PROFILES) {
            const auto f = synth_frame(*p, text_after_preamble("cq cq de n0call test"), {}, {.lead_s = 0, .tail_s = 0});
            if (at + f.size() > out.size()) break;
            std::copy(f.begin(), f.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
            at += f.size() + static_cast<std::size_t>(10 * FS);
        }
        add_noise(out, 0.05, 42);
        return out;
    }();
    return x;
}

void BM_TenDecoders(benchmark::State& state) {
    const auto& x = audio();
    const double audio_s = static_cast<double>(x.size()) / FS;
    double worst_block_ms = 0.0, cpu_total = 0.0;
    std::size_t events = 0;
    for (auto _ : state) {
        std::vector<Decoder> decoders;
        for (const Profile* p : PROFILES) decoders.emplace_back(*p);
        const double t0 = thread_cpu_s();
        for (std::size_t at = 0; at < x.size(); at += kBlock) {
            const auto block = std::span<const float>(x).subspan(at, std::min(kBlock, x.size() - at));
            const double b0 = thread_cpu_s();
            for (auto& d : decoders) events += d.feed(block).size();
            worst_block_ms = std::max(worst_block_ms, (thread_cpu_s() - b0) * 1e3);
        }
        cpu_total += thread_cpu_s() - t0;
    }
    const double per_iter = cpu_total / static_cast<double>(state.iterations());
    state.counters["realtime_x"] = audio_s / per_iter;
    state.counters["worst_block_ms"] = worst_block_ms;
    state.counters["peak_mb"] = peak_mb();
    state.counters["audio_mb"] = static_cast<double>(x.size() * sizeof(float)) / 1e6;
    state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TenDecoders)->Unit(benchmark::kSecond)->Iterations(1);

// One decoder per profile over one minute of noise, for the share of each.
void BM_OneDecoder(benchmark::State& state) {
    const Profile& p = *PROFILES[static_cast<std::size_t>(state.range(0))];
    std::vector<float> x(static_cast<std::size_t>(60 * FS), 0.0f);
    add_noise(x, 0.1, 1);
    for (auto _ : state) {
        Decoder d(p);
        for (std::size_t at = 0; at < x.size(); at += kBlock)
            benchmark::DoNotOptimize(d.feed(std::span<const float>(x).subspan(at, kBlock)));
    }
    state.SetLabel(p.name());
    state.counters["realtime_x"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneDecoder)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);

}  // namespace
