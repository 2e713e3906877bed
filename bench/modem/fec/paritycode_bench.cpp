// Encoding and decoding speed of paritycode, and beside it libfec (Phil Karn's classic
// Reed-Solomon library, the same code with init_rs_char(8, 0x11d, 0, 1, nroots, pad))
// coding the same blocks with the same damage.
//
// Arguments of the stream benchmarks: parity bytes per block, payload bytes.
// "Damaged" puts nsym / 2 wrong bytes (no erasures) into every block: the most a block can
// take without flags, and the slowest path of the corrector.
//
// The one-block benchmarks decode a single RS(255,223) block per call, as a receiver of
// short frames does, and report "x_libfec": libfec's time for the same blocks divided by
// ours (above 1 means faster than libfec).
#include "paritycode.hpp"
#include "rs_detail.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

#include <cstring>
#include <map>
#include <tuple>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>

extern "C" {
#include <fec.h>
}

namespace pc = zelvo::paritycode;
using zelvo::paritycode::detail::Layout;
using V = std::vector<std::uint8_t>;

namespace {

struct Case {
    int nsym;
    std::size_t plen;
    V data, stream, damaged;     // payload, clean stream, stream with nsym/2 errors per block
    std::vector<V> blocks;       // codewords (data + parity), block order
    std::vector<V> hit_blocks;   // the same codewords with the same damage

    Case(int nsym_, std::size_t plen_, bool damage) : nsym(nsym_), plen(plen_) {
        std::mt19937 rng(static_cast<unsigned>(nsym * 7919 + plen));
        data.resize(plen);
        for (auto& b : data) b = rng();
        stream = pc::encode(data, nsym);
        damaged = stream;
        const Layout lay(plen, nsym);
        for (std::size_t b = 0; b < lay.blocks; ++b) {
            const std::size_t n = lay.block_len(b);
            V cw(n);
            for (std::size_t i = 0; i < n; ++i) cw[i] = stream[lay.pos(i, b)];
            blocks.push_back(cw);
            if (damage) {
                std::vector<std::size_t> places(n);
                std::iota(places.begin(), places.end(), 0);
                std::shuffle(places.begin(), places.end(), rng);
                for (int e = 0; e < nsym / 2; ++e) damaged[lay.pos(places[e], b)] ^= 1 + rng() % 255;
            }
            for (std::size_t i = 0; i < n; ++i) cw[i] = damaged[lay.pos(i, b)];
            hit_blocks.push_back(cw);
        }
    }
};

// libfec codecs for the full blocks and the shortened last one.
struct Libfec {
    void* full = nullptr;
    void* last = nullptr;
    Libfec(int nsym, std::size_t last_len) {
        full = init_rs_char(8, 0x11d, 0, 1, nsym, 0);
        last = init_rs_char(8, 0x11d, 0, 1, nsym, 255 - static_cast<int>(last_len));
        if (!full || !last) throw std::runtime_error("init_rs_char failed");
    }
    ~Libfec() {
        free_rs_char(full);
        free_rs_char(last);
    }
    void* for_len(std::size_t n) const { return n == 255 ? full : last; }
};

const Case& get_case(int nsym, std::size_t plen, bool damage) {
    static std::map<std::tuple<int, std::size_t, bool>, std::unique_ptr<Case>> cache;
    auto& c = cache[{nsym, plen, damage}];
    if (!c) c = std::make_unique<Case>(nsym, plen, damage);
    return *c;
}

void set_counters(benchmark::State& state, const Case& c) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.plen));
    state.SetLabel(zelvo::paritycode::detail::kernel_name());
}

void BM_Encode(benchmark::State& state) {
    const Case& c = get_case(state.range(0), state.range(1), false);
    for (auto _ : state) benchmark::DoNotOptimize(pc::encode(c.data, c.nsym));
    set_counters(state, c);
}

void BM_LibfecEncode(benchmark::State& state) {
    const Case& c = get_case(state.range(0), state.range(1), false);
    const Libfec rs(c.nsym, c.blocks.back().size());
    std::vector<V> work = c.blocks;
    for (auto& cw : work)
        encode_rs_char(rs.for_len(cw.size()), cw.data(), cw.data() + cw.size() - c.nsym);
    if (work != c.blocks) state.SkipWithError("libfec parity differs from ours");
    for (auto _ : state) {
        for (auto& cw : work) encode_rs_char(rs.for_len(cw.size()), cw.data(), cw.data() + cw.size() - c.nsym);
        benchmark::ClobberMemory();
    }
    set_counters(state, c);
}

void decode_ours(benchmark::State& state, bool damage) {
    const Case& c = get_case(state.range(0), state.range(1), damage);
    const auto check = pc::decode(c.damaged, {}, c.plen, c.nsym);
    if (!check.ok || check.data != c.data) state.SkipWithError("decode failed");
    for (auto _ : state) benchmark::DoNotOptimize(pc::decode(c.damaged, {}, c.plen, c.nsym));
    set_counters(state, c);
}

void decode_libfec(benchmark::State& state, bool damage) {
    const Case& c = get_case(state.range(0), state.range(1), damage);
    const Libfec rs(c.nsym, c.blocks.back().size());
    std::vector<V> work = c.hit_blocks;
    for (auto& cw : work)
        if (decode_rs_char(rs.for_len(cw.size()), cw.data(), nullptr, 0) < 0) state.SkipWithError("libfec failed");
    if (work != c.blocks) state.SkipWithError("libfec decoded wrongly");
    for (auto _ : state) {
        for (std::size_t b = 0; b < work.size(); ++b) {
            std::memcpy(work[b].data(), c.hit_blocks[b].data(), work[b].size());
            benchmark::DoNotOptimize(decode_rs_char(rs.for_len(work[b].size()), work[b].data(), nullptr, 0));
        }
    }
    set_counters(state, c);
}

void BM_DecodeClean(benchmark::State& state) { decode_ours(state, false); }
void BM_LibfecDecodeClean(benchmark::State& state) { decode_libfec(state, false); }
void BM_DecodeDamaged(benchmark::State& state) { decode_ours(state, true); }
void BM_LibfecDecodeDamaged(benchmark::State& state) { decode_libfec(state, true); }

// The same decoding on the portable kernels, for processors without AVX2.
void BM_DecodeCleanPortable(benchmark::State& state) {
    zelvo::paritycode::detail::use_portable_kernels(true);
    decode_ours(state, false);
    zelvo::paritycode::detail::use_portable_kernels(false);
}
void BM_DecodeDamagedPortable(benchmark::State& state) {
    zelvo::paritycode::detail::use_portable_kernels(true);
    decode_ours(state, true);
    zelvo::paritycode::detail::use_portable_kernels(false);
}

// ---------------------------------------------------------------- one block per call

// A set of RS(255,223) blocks, each with the same kind of damage: `errors` wrong bytes and
// `erasures` flagged bytes (wrong ones too) at random places.
struct OneBlockSet {
    static constexpr int NSYM = 32;
    static constexpr std::size_t K = 255 - NSYM;
    static constexpr std::size_t COUNT = 64;

    std::vector<V> data, sent, received;
    std::vector<std::vector<std::uint8_t>> flags;  // per byte, for ours
    std::vector<std::vector<int>> erasures;       // positions, for libfec

    OneBlockSet(int errors, int erasures_per_block) {
        std::mt19937 rng(static_cast<unsigned>(errors * 131 + erasures_per_block));
        for (std::size_t b = 0; b < COUNT; ++b) {
            V d(K);
            for (auto& x : d) x = rng();
            V cw = pc::encode(d, NSYM);
            V got = cw;
            std::vector<std::size_t> places(cw.size());
            std::iota(places.begin(), places.end(), 0);
            std::shuffle(places.begin(), places.end(), rng);
            std::vector<std::uint8_t> fl(cw.size(), 0);
            std::vector<int> er;
            for (int e = 0; e < errors + erasures_per_block; ++e) {
                got[places[e]] ^= 1 + rng() % 255;
                if (e >= errors) fl[places[e]] = 1, er.push_back(static_cast<int>(places[e]));
            }
            data.push_back(std::move(d));
            sent.push_back(std::move(cw));
            received.push_back(std::move(got));
            flags.push_back(std::move(fl));
            erasures.push_back(std::move(er));
        }
    }
    bool flagged() const { return !erasures[0].empty(); }
};

const OneBlockSet& one_block_set(int errors, int erasures) {
    static std::map<std::pair<int, int>, std::unique_ptr<OneBlockSet>> cache;
    auto& c = cache[{errors, erasures}];
    if (!c) c = std::make_unique<OneBlockSet>(errors, erasures);
    return *c;
}

// libfec's decoder for the set's blocks; libfec corrects in place, so each call first
// copies the received block.
class LibfecOneBlock {
public:
    explicit LibfecOneBlock(const OneBlockSet& set) : set_(set), work_(255), er_(OneBlockSet::NSYM) {
        rs_ = init_rs_char(8, 0x11d, 0, 1, OneBlockSet::NSYM, 0);
        if (!rs_) throw std::runtime_error("init_rs_char failed");
    }
    ~LibfecOneBlock() { free_rs_char(rs_); }
    LibfecOneBlock(const LibfecOneBlock&) = delete;
    LibfecOneBlock& operator=(const LibfecOneBlock&) = delete;

    int decode(std::size_t b) {
        std::memcpy(work_.data(), set_.received[b].data(), 255);
        const int ne = static_cast<int>(set_.erasures[b].size());
        std::copy(set_.erasures[b].begin(), set_.erasures[b].end(), er_.begin());
        return decode_rs_char(rs_, work_.data(), ne ? er_.data() : nullptr, ne);
    }
    const V& work() const { return work_; }

    // Mean seconds per decode, cycling through the set for at least `budget_s`.
    double seconds_per_call(double budget_s) {
        const auto t0 = std::chrono::steady_clock::now();
        std::int64_t calls = 0;
        double took = 0;
        do {
            for (std::size_t b = 0; b < OneBlockSet::COUNT; ++b) {
                benchmark::DoNotOptimize(decode(b));
                benchmark::ClobberMemory();
            }
            calls += OneBlockSet::COUNT;
            took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        } while (took < budget_s);
        return took / static_cast<double>(calls);
    }

private:
    const OneBlockSet& set_;
    void* rs_ = nullptr;
    V work_;
    std::vector<int> er_;
};

// Arguments: wrong bytes, erased bytes per block.
void one_block(benchmark::State& state, bool portable) {
    const OneBlockSet& set = one_block_set(state.range(0), state.range(1));
    zelvo::paritycode::detail::use_portable_kernels(portable);
    for (std::size_t b = 0; b < OneBlockSet::COUNT; ++b) {
        const auto r = set.flagged() ? pc::decode(set.received[b], set.flags[b], OneBlockSet::K, OneBlockSet::NSYM)
                                     : pc::decode(set.received[b], {}, OneBlockSet::K, OneBlockSet::NSYM);
        if (!r.ok || r.data != set.data[b]) state.SkipWithError("decode failed");
    }
    std::size_t b = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (set.flagged())
            benchmark::DoNotOptimize(pc::decode(set.received[b], set.flags[b], OneBlockSet::K, OneBlockSet::NSYM));
        else
            benchmark::DoNotOptimize(pc::decode(set.received[b], {}, OneBlockSet::K, OneBlockSet::NSYM));
        b = (b + 1) % OneBlockSet::COUNT;
    }
    const std::chrono::duration<double> ours = std::chrono::steady_clock::now() - t0;
    state.SetLabel(zelvo::paritycode::detail::kernel_name());
    zelvo::paritycode::detail::use_portable_kernels(false);
    state.SetItemsProcessed(state.iterations());
    LibfecOneBlock rs(set);
    state.counters["x_libfec"] =
        rs.seconds_per_call(0.2) / (ours.count() / static_cast<double>(state.iterations()));
}

void BM_DecodeOneBlock(benchmark::State& state) { one_block(state, false); }
void BM_DecodeOneBlockPortable(benchmark::State& state) { one_block(state, true); }
void BM_LibfecDecodeOneBlock(benchmark::State& state) {
    const OneBlockSet& set = one_block_set(state.range(0), state.range(1));
    LibfecOneBlock rs(set);
    for (std::size_t b = 0; b < OneBlockSet::COUNT; ++b)
        if (rs.decode(b) < 0 || rs.work() != set.sent[b]) state.SkipWithError("libfec decoded wrongly");
    std::size_t b = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rs.decode(b));
        benchmark::ClobberMemory();
        b = (b + 1) % OneBlockSet::COUNT;
    }
    state.SetItemsProcessed(state.iterations());
}

void one_block_damage(benchmark::internal::Benchmark* b) {
    // Clean, one wrong byte, a full load of wrong bytes, and errors with erasures.
    b->Args({0, 0})->Args({1, 0})->Args({16, 0})->Args({8, 16});
    b->ArgNames({"errors", "erasures"})->Unit(benchmark::kMicrosecond);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int nsym : {16, 32, 64, 128})
        for (int plen : {1 << 10, 1 << 14, 1 << 17, 1 << 20}) b->Args({nsym, plen});
    b->ArgNames({"nsym", "bytes"})->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_Encode)->Apply(sizes);
BENCHMARK(BM_LibfecEncode)->Apply(sizes);
BENCHMARK(BM_DecodeClean)->Apply(sizes);
BENCHMARK(BM_LibfecDecodeClean)->Apply(sizes);
BENCHMARK(BM_DecodeDamaged)->Apply(sizes);
BENCHMARK(BM_LibfecDecodeDamaged)->Apply(sizes);
BENCHMARK(BM_DecodeCleanPortable)->Apply(sizes);
BENCHMARK(BM_DecodeDamagedPortable)->Apply(sizes);
BENCHMARK(BM_DecodeOneBlock)->Apply(one_block_damage);
BENCHMARK(BM_DecodeOneBlockPortable)->Apply(one_block_damage);
BENCHMARK(BM_LibfecDecodeOneBlock)->Apply(one_block_damage);
