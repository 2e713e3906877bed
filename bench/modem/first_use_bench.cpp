// The first multi-speed receiver and the first air-time estimate of a process: the window
// makes both as it opens and on the first keystroke, so they must not wait on tables made
// at first use. Each iteration runs first_use_probe in a fresh process and takes the time
// it measured there (the process start itself is not counted). Target: under 50 ms each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Microseconds that the probe measured for `what`, or a negative value on failure.
double probe(const char* what) {
    const std::string cmd = std::string(ZELVO_PROBE) + " " + what;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return -1.0;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    const int rc = pclose(f);
    return read && rc == 0 ? std::strtod(line, nullptr) : -1.0;
}

void run(benchmark::State& state, const char* what) {
    double worst = 0.0;
    for (auto _ : state) {
        const double us = probe(what);
        if (us < 0.0) {
            state.SkipWithError("first_use_probe failed");
            return;
        }
        worst = std::max(worst, us);
        state.SetIterationTime(us / 1e6);
    }
    state.counters["worst_ms"] = worst / 1e3;
}

void BM_FirstAutoDecoder(benchmark::State& state) { run(state, "receiver"); }
void BM_FirstEstimate(benchmark::State& state) { run(state, "estimate"); }

BENCHMARK(BM_FirstAutoDecoder)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstEstimate)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
