// Packing speed and ratio for each method, and for pack() as a whole, on 1 MiB of text
// and 1 MiB of random bytes. The ratio counter is output bytes over input bytes.
#include "squeeze.hpp"

#include <benchmark/benchmark.h>

#include <random>

using namespace zelvo::squeeze;

namespace {

constexpr std::size_t SIZE = 1 << 20;

// English-like text: words of the preset dictionary in a random order, with sentences.
const std::string& text_input() {
    static const std::string text = [] {
        std::vector<std::string_view> words;
        for (std::size_t start = 0; start < ZDICT.size();) {
            std::size_t end = ZDICT.find(' ', start);
            words.push_back(ZDICT.substr(start, end - start));
            start = end + 1;
        }
        std::mt19937 rng(1);
        std::string s;
        while (s.size() < SIZE) {
            s += words[rng() % words.size()];
            s += rng() % 11 == 0 ? ".\n" : " ";
        }
        s.resize(SIZE);
        return s;
    }();
    return text;
}

const std::string& random_input() {
    static const std::string bytes = [] {
        std::mt19937 rng(2);
        std::string s(SIZE, '\0');
        for (auto& c : s) c = char(rng());
        return s;
    }();
    return bytes;
}

const char* const METHOD_NAMES[] = {"stored", "deflate", "deflate_dict", "bzip2", "lzma"};

// range(0): method, or -1 for pack(); range(1): 0 text, 1 random.
void BM_Pack(benchmark::State& state) {
    int method = int(state.range(0));
    const std::string& in = state.range(1) == 0 ? text_input() : random_input();
    std::size_t out_size = 0;
    for (auto _ : state) {
        std::string out = method < 0 ? pack(in, KIND_FILE) : *detail::encode(in, method);
        out_size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * in.size()));
    state.counters["ratio"] = double(out_size) / double(in.size());
    state.SetLabel(std::string(method < 0 ? "pack" : METHOD_NAMES[method]) +
                   (state.range(1) == 0 ? " text" : " random"));
}

void BM_Unpack(benchmark::State& state) {
    std::string packed = pack(text_input(), KIND_TEXT);
    for (auto _ : state) benchmark::DoNotOptimize(unpack(packed));
    state.SetBytesProcessed(std::int64_t(state.iterations() * SIZE));
    state.SetLabel(std::string("text packed with ") + METHOD_NAMES[std::uint8_t(packed[1])]);
}

}  // namespace

BENCHMARK(BM_Pack)
    ->ArgsProduct({{-1, DEFLATE, DEFLATE_DICT, BZIP2, LZMA}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond);
