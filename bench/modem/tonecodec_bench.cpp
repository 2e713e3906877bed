// Throughput of file-body coding (bytes to tones and back) and of keystream access.
#include <benchmark/benchmark.h>

#include "tonecodec.hpp"

using namespace zelvo::tonecodec;

namespace {

// Deterministic filler with no random generator: byte i is the low eight bits of i*131 + (i >> 5),
// so values spread over the whole byte range; for example i=40 gives 5240+1=5241, whose low byte
// is 121.
Bytes sample(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 5));
    return b;
}

void BM_BytesToSymbols(benchmark::State& state) {
    // range(0) is the input size (1 KiB or 1 MiB from the registrations), and throughput is
    // counted in input bytes, not in the symbols produced.
    const Bytes data = sample(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(bytes_to_symbols(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_SymbolsToBytes(benchmark::State& state) {
    // Encoding and as_received run once, before the timed loop, so only decoding is measured.
    const RxSymbols syms = as_received(bytes_to_symbols(sample(static_cast<std::size_t>(state.range(0)))));
    for (auto _ : state) benchmark::DoNotOptimize(symbols_to_bytes(syms));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_BytesToWide(benchmark::State& state) {
    const Bytes data = sample(static_cast<std::size_t>(state.range(0)));
    // range(1) is the nbits argument; the registrations run it as 7 and as 6 on a 1 MiB input.
    const int nbits = static_cast<int>(state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(bytes_to_symbols7(data, nbits));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_WideToBytes(benchmark::State& state) {
    const int nbits = static_cast<int>(state.range(1));
    auto wide = bytes_to_symbols7(sample(static_cast<std::size_t>(state.range(0))), nbits);
    // The wide encoding yields two streams, pairs and levels; both are turned into received
    // symbols and decoded together with the same nbits used to encode them.
    const RxSymbols pairs = as_received(wide.pairs), levels = as_received(wide.levels);
    for (auto _ : state) benchmark::DoNotOptimize(symbols_to_bytes7(pairs, levels, nbits));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// What a receiver does per body symbol: ask for the array that covers one more position.
void BM_KeystreamUpto(benchmark::State& state) {
    // n runs 1, 2, …, 100000 and then wraps to 1 (100000 % 100000 + 1 = 1); reading ks[n - 1]
    // keeps each call from being optimised away.
    std::size_t n = 1;
    for (auto _ : state) {
        auto ks = _keystream_upto(n);
        benchmark::DoNotOptimize(ks[n - 1]);
        n = n % 100000 + 1;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_ScrambleFileBody(benchmark::State& state) {
    // The file body is encoded once; each iteration scrambles it with FILE_TONES, and throughput
    // is counted in symbols rather than bytes.
    const std::vector<int> body = bytes_to_symbols(sample(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(scramble(std::span<const int>(body), FILE_TONES));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

}  // namespace

BENCHMARK(BM_BytesToSymbols)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_SymbolsToBytes)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_BytesToWide)->Args({1 << 20, 7})->Args({1 << 20, 6});
BENCHMARK(BM_WideToBytes)->Args({1 << 20, 7})->Args({1 << 20, 6});
BENCHMARK(BM_KeystreamUpto);
BENCHMARK(BM_ScrambleFileBody)->Arg(1 << 10)->Arg(1 << 16);
