// Building transmissions and estimating their air time.
//
// Reports build time and the peak resident memory of the process ("peak_rss_mb") for a
// 10 kB file in FAST and a 100 kB file in XXXFAST under a 60 s time-out, and the
// latency of estimate for a 1,000-character message (it runs on every keystroke).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <random>

#include "tonecodec.hpp"

namespace zelvo::tonecodec {
namespace {

std::string random_file(std::size_t size) {
    std::mt19937 rng(1);
    std::string d(size, '\0');
    for (auto& c : d) c = char(rng() & 0xFF);
    return d;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

// The program folder's clips when the build made them.
TransmitOptions options(const Profile& p, double tot) {
    TransmitOptions o;
    const auto dir = std::filesystem::path(ZELVO_BIN_DIR) / "audio";
    if (std::filesystem::exists(dir)) o.audio_dir = dir;
    o.timing.profile = &p;
    o.timing.tot_s = tot;
    return o;
}

void file_build(benchmark::State& state, const Profile& p, std::size_t size, double tot) {
    const std::string data = random_file(size);
    const TransmitOptions o = options(p, tot);
    std::size_t samples = 0;
    for (auto _ : state) {
        const Transmission tx = build_file_transmission("AB1CDE", "data.bin", data, o);
        samples = tx.audio.size();
        benchmark::DoNotOptimize(tx.audio.data());
    }
    state.counters["audio_s"] = double(samples) / FS;
    state.counters["audio_mb"] = double(samples) * 4 / 1e6;
    state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_File10kFast(benchmark::State& s) { file_build(s, FAST, 10000, DEFAULT_TOT_S); }
void BM_File100kXXXFastTot60(benchmark::State& s) { file_build(s, XXXFAST, 100000, 60); }
BENCHMARK(BM_File10kFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_File100kXXXFastTot60)->Unit(benchmark::kMillisecond);

void BM_Estimate1000Chars(benchmark::State& state) {
    std::string text;
    while (text.size() < 1000) text += "The quick brown fox jumps over the lazy dog. ";
    text.resize(1000);
    const TransmitOptions o = options(FAST, state.range(0));
    for (auto _ : state) {
        // What a window does on a keystroke: count the frame, then estimate.
        const std::size_t n = frame_symbols(clean_text(text).text).size();
        benchmark::DoNotOptimize(estimate("AB1CDE", n, o));
    }
}
BENCHMARK(BM_Estimate1000Chars)->Arg(DEFAULT_TOT_S)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelvo::tonecodec
