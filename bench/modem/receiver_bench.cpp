// The receiver as the system runs it:
//  - AutoDecoder over ten minutes of noisy audio holding frames of every profile, in
//    blocks of 1,200 samples: real-time factor on one core (seconds of audio per second
//    of CPU) and the worst block;
//  - the end of frame of the largest error-corrected file (level 1) that 60 minutes of
//    symbols carry in XXXFAST_NEW and in SLOWEST, and that the longest frame the receiver
//    accepts (three hours of symbols) carries in XXXFAST_NEW and XXXFAST: the worst block
//    from the frame's last symbol until its events are out, and the decoder's peak memory;
//  - a frame started by noise whose length header announces a huge length, then noise:
//    time and peak memory;
//  - the end of a long frame whose payload is a container unpacking to 8 MiB: the worst
//    block while it is opened;
//  - decode_events on a ten-minute WAV recording (read, converted, decoded).
#include <benchmark/benchmark.h>

#include <ctime>
#include <numbers>
#include <random>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "heap_meter.hpp"
#include "../../tests/modem/rx_synth.hpp"
#include "../../tests/modem/symbol_feeder.hpp"
#include "../../tests/modem/tx/tx_fixture.hpp"
#include "paritycode.hpp"
#include "squeeze.hpp"
#include "tonecodec.hpp"
#include "wavfile.hpp"

using namespace zelvo::tonecodec;
using namespace zelvo::tonecodec::rxtest;

namespace {

constexpr std::size_t kBlock = 1200;

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Resident memory of the process in MB: now (VmRSS) or at its peak (VmHWM).
double status_mb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size())) / 1024.0;
    return 0.0;
}

// The receiver's own heap: what it holds between calls and its peak inside them. Each
// measured call runs between begin() and end(); the caller allocates nothing of its own
// in between (the events the call returned are gone by end()).
class RxHeap {
public:
    void begin() {
        heap_meter::reset_peak();
        at_ = heap_meter::live.load();
    }
    void end() {
        peak_ = std::max(peak_, held_ + (heap_meter::peak.load() - at_));
        held_ += heap_meter::live.load() - at_;
    }
    double peak_mb() const { return static_cast<double>(peak_) / (1 << 20); }

private:
    std::int64_t at_ = 0, held_ = 0, peak_ = 0;
};

std::vector<int> after_preamble(const std::vector<int>& f) {
    return {f.begin() + static_cast<std::ptrdiff_t>(PREAMBLE.size()), f.end()};
}

// Ten minutes: noise at -26 dB full scale, a text frame of every profile and an
// error-corrected file in the fast ones, laid in one after another.
const std::vector<float>& ten_minutes() {
    static const std::vector<float> x = [] {
        std::vector<float> out(static_cast<std::size_t>(600 * FS), 0.0f);
        std::size_t at = static_cast<std::size_t>(5 * FS);
        Bytes data(300);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
        auto lay = [&](const std::vector<float>& f) {
            if (at + f.size() > out.size()) return;
            std::copy(f.begin(), f.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
            at += f.size() + static_cast<std::size_t>(8 * FS);
        };
        for (const Profile* p : PROFILES) {
            lay(synth_frame(*p, text_after_preamble("cq cq de n0call test", std::nullopt,
                                                    ExtParams{37, true, 1}),
                            {}, {.lead_s = 0, .tail_s = 0}));
            if (p->sym() <= 600) {
                auto f = file_frame_symbols("d.bin", data,
                                            {.ext = ExtParams{37, true, 2}, .with_levels = p->levels() > 1,
                                             .nbits = p->bits()});
                std::vector<int> lv;
                if (!f.levels.empty()) lv.assign(f.levels.begin() + 11, f.levels.end());
                lay(synth_frame(*p, after_preamble(f.symbols), lv, {.lead_s = 0, .tail_s = 0, .every = 1 << 20}));
            }
        }
        add_noise(out, 0.05, 42);
        return out;
    }();
    return x;
}

void BM_AutoDecoder(benchmark::State& state) {
    const auto& x = ten_minutes();
    const double audio_s = static_cast<double>(x.size()) / FS;
    double worst_ms = 0.0, cpu = 0.0;
    std::size_t good = 0;
    for (auto _ : state) {
        AutoDecoder rx;
        good = 0;
        const double c0 = thread_cpu_s();
        for (std::size_t at = 0; at < x.size(); at += kBlock) {
            const double b0 = thread_cpu_s();
            auto evs = rx.feed(std::span<const float>(x).subspan(at, std::min(kBlock, x.size() - at)));
            worst_ms = std::max(worst_ms, (thread_cpu_s() - b0) * 1e3);
            for (auto& e : evs)
                if (auto* m = std::get_if<MessageEvent>(&e); m && m->crc_ok) ++good;
                else if (auto* f = std::get_if<FileEvent>(&e); f && f->crc_ok) ++good;
        }
        cpu += thread_cpu_s() - c0;
    }
    state.counters["realtime_x"] = audio_s * static_cast<double>(state.iterations()) / cpu;
    state.counters["worst_block_ms"] = worst_ms;
    state.counters["good_results"] = static_cast<double>(good);
    state.counters["peak_mb"] = status_mb("VmHWM:");
}
BENCHMARK(BM_AutoDecoder)->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------- a realistic hour

// Sixty minutes of a busy channel, made as it is fed so that the audio never sits in
// memory whole: transmissions in every profile one after another (a message with the
// spoken callsign and the website clip, then a file with error correction 0 to 2),
// gaps of 2 to 9 seconds, noise throughout. Fed in blocks of 50 ms to one AutoDecoder.
void BM_RealisticHour(benchmark::State& state) {
    zelvo::tonecodec::testing::TempDir clips;
    zelvo::tonecodec::testing::write_clips(clips.path(), "n0cal", 0.15, 0.5);
    {
        Audio site;
        for (int i = 0; i < 3 * FS; ++i) {
            const double t = double(i) / FS;
            const double f = 400 + 300 * std::sin(2 * std::numbers::pi * 1.3 * t);
            site.push_back(float(0.3 * std::sin(2 * std::numbers::pi * f * t)));
        }
        write_wav(clips.path() / "website.wav", site);
    }
    const std::size_t total = static_cast<std::size_t>(3600) * FS;
    double worst_ms = 0.0, cpu = 0.0, peak = 0.0;
    std::size_t sent = 0, good = 0;
    for (auto _ : state) {
        RxHeap heap;
        heap.begin();
        auto rx = std::make_unique<AutoDecoder>();
        heap.end();
        std::mt19937 gen(17);
        std::normal_distribution<float> noise(0.0f, 0.03f);
        Audio pending;  // audio made but not yet fed
        std::size_t made = 0, fed = 0, item = 0;
        sent = good = 0;
        std::vector<float> block(kBlock);
        while (fed < total) {
            while (pending.size() < kBlock && made < total) {
                // The next transmission (or the gap after one).
                const Profile& p = *PROFILES[(item / 2) % PROFILES.size()];
                TransmitOptions o;
                o.lead_in = 0.3;
                o.audio_dir = clips.path();
                o.end_tone_s = END_TONE_S;
                o.timing.profile = &p;
                o.timing.key_s = 0.5;
                o.timing.fec = static_cast<int>(item % 3);
                Audio a;
                if (item % 2 == 0) {
                    a = build_transmission("n0call", "cq cq de n0call, message " + std::to_string(item), o).audio;
                } else {
                    // About 40 s of tones in any profile.
                    const std::size_t bytes = std::max<std::size_t>(4, static_cast<std::size_t>(40.0 / p.sym_s() * 5 / 8 / 2));
                    std::string data(bytes, '\0');
                    for (std::size_t i = 0; i < bytes; ++i) data[i] = char(i * 31 + item);
                    o.timing.website = false;
                    a = build_file_transmission("n0call", "f" + std::to_string(item) + ".bin", data, o).audio;
                }
                a.resize(a.size() + static_cast<std::size_t>((2 + item % 8) * FS), 0.0f);
                pending.insert(pending.end(), a.begin(), a.end());
                made += a.size();
                ++item;
                ++sent;
            }
            const std::size_t n = std::min({kBlock, total - fed, pending.size()});
            for (std::size_t i = 0; i < n; ++i) block[i] = pending[i] + noise(gen);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
            heap.begin();
            {
                const double b0 = thread_cpu_s();
                auto evs = rx->feed(std::span<const float>(block).first(n));
                const double took = thread_cpu_s() - b0;
                cpu += took;
                worst_ms = std::max(worst_ms, took * 1e3);
                for (auto& e : evs)
                    if (auto* m = std::get_if<MessageEvent>(&e); m && m->crc_ok) ++good;
                    else if (auto* f = std::get_if<FileEvent>(&e); f && f->crc_ok) ++good;
            }
            heap.end();
            fed += n;
        }
        peak = std::max(peak, heap.peak_mb());
    }
    state.counters["realtime_x"] = 3600.0 * static_cast<double>(state.iterations()) / cpu;
    state.counters["worst_block_ms"] = worst_ms;
    state.counters["receiver_peak_mb"] = peak;
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["good_results"] = static_cast<double>(good);
}
BENCHMARK(BM_RealisticHour)->Iterations(1)->Unit(benchmark::kSecond);

// An hour of noise alone at the highest sensitivity: every decoder starts frames on it
// all the time; counted are the messages and files that pass their checksum anyway.
void BM_NoiseHourHighestSensitivity(benchmark::State& state) {
    double cpu = 0.0;
    std::size_t good = 0, failed = 0;
    for (auto _ : state) {
        AutoDecoder rx;
        rx.set_sensitivity(1.0);
        std::mt19937 gen(23);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        std::vector<float> block(kBlock);
        good = failed = 0;
        for (std::size_t fed = 0; fed < static_cast<std::size_t>(3600) * FS; fed += kBlock) {
            for (float& v : block) v = noise(gen);
            const double b0 = thread_cpu_s();
            auto evs = rx.feed(block);
            cpu += thread_cpu_s() - b0;
            for (auto& e : evs) {
                if (auto* m = std::get_if<MessageEvent>(&e)) (m->crc_ok ? good : failed) += 1;
                if (auto* f = std::get_if<FileEvent>(&e)) (f->crc_ok ? good : failed) += 1;
            }
        }
    }
    state.counters["realtime_x"] = 3600.0 * static_cast<double>(state.iterations()) / cpu;
    state.counters["good_results"] = static_cast<double>(good);
    state.counters["failed_results"] = static_cast<double>(failed);
}
BENCHMARK(BM_NoiseHourHighestSensitivity)->Iterations(1)->Unit(benchmark::kSecond);

// Building a receiver once the process has built one (the tables are shared).
void BM_AutoDecoderConstruction(benchmark::State& state) {
    { AutoDecoder first; }
    for (auto _ : state) {
        AutoDecoder rx;
        benchmark::DoNotOptimize(rx.decoders.data());
    }
}
BENCHMARK(BM_AutoDecoderConstruction)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- end of frame

// The longest frame the receiver accepts, in minutes of symbols.
constexpr double MAX_FRAME_MINUTES = 180.0;

// The largest level-1 payload whose file frame fits `minutes` of symbols.
std::size_t largest_payload(const Profile& p, double minutes) {
    const std::size_t budget = static_cast<std::size_t>(minutes * 60 / p.sym_s());
    const int bits = p.levels() > 1 ? p.bits() : 5;
    std::size_t lo = 1, hi = 1 << 24;
    while (lo < hi) {
        std::size_t mid = (lo + hi + 1) / 2;
        if (file_frame_length("f.bin", mid, {.extended = true, .bits = bits, .fec = 1}) <= budget) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

// The last symbol of a frame fed symbol by symbol, then quiet blocks of 50 ms until its
// events are out (the end of a long frame is worked through over the blocks after it).
struct FrameEnd {
    bool ended = false;
    double end_ms = 0.0, worst_ms = 0.0, delay_s = 0.0;
};
FrameEnd end_frame(Decoder& d, const Sym& last, DecoderEvents& evs) {
    FrameEnd out;
    double t0 = thread_cpu_s();
    out.ended = feed_symbol(d, last, evs);
    out.end_ms = out.worst_ms = (thread_cpu_s() - t0) * 1e3;
    const std::vector<float> quiet(kBlock, 0.0f);
    int blocks = 0;
    while (evs.empty() && blocks < 100000) {
        t0 = thread_cpu_s();
        evs = d.feed(quiet);
        out.worst_ms = std::max(out.worst_ms, (thread_cpu_s() - t0) * 1e3);
        ++blocks;
    }
    out.delay_s = blocks * static_cast<double>(kBlock) / FS;
    return out;
}

void BM_EndOfLargestFile(benchmark::State& state) {
    const Profile& p = *PROFILES[static_cast<std::size_t>(state.range(0))];
    const std::size_t size = largest_payload(p, static_cast<double>(state.range(1)));
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = std::uint8_t(i * 131 + 7);
    auto f = file_frame_symbols("f.bin", data,
                                {.ext = ExtParams{37, true, 1}, .with_levels = p.levels() > 1, .nbits = p.bits()});
    auto syms = received(f.symbols, f.levels);
    // Damage at random places (a regular spacing would line up with the interleaving and
    // pile onto a few blocks): one body symbol in 400 unreadable, one in 800 wrong.
    std::mt19937 gen(11);
    for (std::size_t i = 40; i + 1 < syms.size(); ++i) {
        const auto r = gen() % 800;
        if (r < 2) syms[i].tone.reset();
        else if (r == 2) syms[i].tone = (*syms[i].tone + 3) % FILE_TONES;
    }
    syms.pop_back();  // END: the frame ends on its length
    bool ok = false;
    double peak = 0.0, end_ms = 0.0, worst_ms = 0.0, delay_s = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        RxHeap heap;
        heap.begin();
        auto dp = std::make_unique<Decoder>(p);
        Decoder& d = *dp;
        start_frame(d);
        DecoderEvents evs;
        for (std::size_t i = 0; i + 1 < syms.size(); ++i) feed_symbol(d, syms[i], evs);
        state.ResumeTiming();
        const FrameEnd end = end_frame(d, syms.back(), evs);
        state.PauseTiming();
        end_ms = end.end_ms;
        worst_ms = end.worst_ms;
        delay_s = end.delay_s;
        ok = end.ended;
        for (auto& e : evs)
            if (auto* fe = std::get_if<FileEvent>(&e)) ok = ok && fe->crc_ok && fe->data == data;
        evs.clear();
        evs.shrink_to_fit();
        heap.end();
        peak = std::max(peak, heap.peak_mb());
        dp.reset();
        state.ResumeTiming();
    }
    state.counters["payload_bytes"] = static_cast<double>(size);
    state.counters["symbols"] = static_cast<double>(syms.size());
    state.counters["good"] = ok;
    state.counters["decoder_peak_mb"] = peak;
    state.counters["end_block_ms"] = end_ms;
    state.counters["worst_block_ms"] = worst_ms;
    state.counters["events_after_s"] = delay_s;
}
BENCHMARK(BM_EndOfLargestFile)
    ->Args({6, 60})
    ->Args({9, 60})
    ->Args({6, static_cast<long>(MAX_FRAME_MINUTES)})  // the longest frame the receiver accepts
    ->Args({5, static_cast<long>(MAX_FRAME_MINUTES)})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->ArgNames({"profile", "minutes"});

// The end of a long XXXFAST_NEW frame whose payload is a container unpacking to the
// receiver's cap (8 MiB): a text (arg 0) or a binary file (arg 1), packed with bzip2 or
// LZMA (arg 2), the two slowest methods to open. The worst block from the frame's last
// symbol until the restored event is out, and how much later it comes.
void BM_EndOfCompressedFile(benchmark::State& state) {
    namespace sq = zelvo::squeeze;
    const Profile& p = XXXFAST_NEW;
    const bool text = state.range(0) == 0;
    const int method = static_cast<int>(state.range(1));
    const std::size_t target = (std::size_t(8) << 20) - 4096;
    std::mt19937 gen(5);
    std::string raw;
    raw.reserve(target + 64);
    if (text) {
        // Lines of a station log: a few phrases in random order.
        static const char* lines[] = {"signal report five nine, antenna a dipole at ten metres\n",
                                      "propagation on the band poor this morning, noise S5\n",
                                      "r\xC3\xA9sum\xC3\xA9 of the contest: 412 contacts, 38 countries\n",
                                      "rig running 50 watts into the vertical, 73 and good DX\n"};
        while (raw.size() < target) raw += lines[gen() % 4];
    } else {
        // Records of a log: a counter, a slowly moving value and a few random bits.
        for (std::uint32_t i = 0; raw.size() < target; ++i) {
            const std::uint32_t v[4] = {i, i / 100 * 7, std::uint32_t(gen() % 32 == 0), 0xC0FFEEu};
            raw.append(reinterpret_cast<const char*>(v), sizeof v);
        }
    }
    raw.resize(target);
    std::string container{char(text ? sq::KIND_TEXT : sq::KIND_FILE), char(method)};
    container += *sq::detail::encode(raw, method);
    const Bytes data(container.begin(), container.end());
    const std::string name = text ? std::string(sq::TEXT_NAME) : "log.bin.zelz";
    if (data.size() > largest_payload(p, MAX_FRAME_MINUTES)) {
        state.SkipWithError("the container does not fit the longest frame");
        return;
    }
    auto f = file_frame_symbols(name, data, {.ext = ExtParams{37, true, 1}, .with_levels = true, .nbits = p.bits()});
    auto syms = received(f.symbols, f.levels);
    syms.pop_back();  // END: the frame ends on its length
    bool ok = false;
    double worst_ms = 0.0, delay_s = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        auto dp = std::make_unique<Decoder>(p);
        Decoder& d = *dp;
        start_frame(d);
        DecoderEvents evs;
        for (std::size_t i = 0; i + 1 < syms.size(); ++i) feed_symbol(d, syms[i], evs);
        state.ResumeTiming();
        const FrameEnd end = end_frame(d, syms.back(), evs);
        state.PauseTiming();
        worst_ms = end.worst_ms;
        delay_s = end.delay_s;
        ok = evs.size() >= 2 && std::holds_alternative<PackedEvent>(evs[evs.size() - 2]);
        if (ok && text) ok = std::get<MessageEvent>(evs.back()).text.size() >= raw.size();
        if (ok && !text) ok = std::get<FileEvent>(evs.back()).data.size() == raw.size();
        evs.clear();
        dp.reset();
        state.ResumeTiming();
    }
    state.counters["container_bytes"] = static_cast<double>(data.size());
    state.counters["unpacked_bytes"] = static_cast<double>(raw.size());
    state.counters["good"] = ok;
    state.counters["worst_block_ms"] = worst_ms;
    state.counters["events_after_s"] = delay_s;
}
BENCHMARK(BM_EndOfCompressedFile)
    ->ArgNames({"binary", "method"})
    ->Args({0, zelvo::squeeze::BZIP2})
    ->Args({0, zelvo::squeeze::LZMA})
    ->Args({1, zelvo::squeeze::BZIP2})
    ->Args({1, zelvo::squeeze::LZMA})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- the longest frame, heard

// The audio of one frame, made a stretch at a time: lead-in, the preamble, bursts of
// `every` symbols with a pause and the preamble again between them, then a tail. Each
// symbol's samples come from a table (every symbol starts on a whole number of symbol
// lengths, so its tones start at the same phase).
class FrameAudio {
public:
    FrameAudio(const Profile& p, std::vector<int> frame, std::vector<int> levels, int every, double lead_s,
               double tail_s)
        : p_(p), frame_(std::move(frame)), levels_(std::move(levels)), every_(every) {
        lead_ = static_cast<std::size_t>(lead_s * FS);
        tail_ = static_cast<std::size_t>(tail_s * FS);
    }
    // Appends the next stretch (a symbol, a pause, ...) to out; false at the end.
    bool next(std::vector<float>& out) {
        if (lead_) {
            out.resize(out.size() + lead_, 0.0f);
            lead_ = 0;
            return true;
        }
        if (i_ < frame_.size()) {
            const bool last = i_ + 1 == frame_.size();
            if (!synced_ || (i_ != burst_at_ && i_ % static_cast<std::size_t>(every_) == 0 && !(last && frame_[i_] == END))) {
                if (synced_) out.resize(out.size() + FS, 0.0f);  // a pause of 1 s
                for (int s : p_.preamble()) symbol(out, s, -1);
                synced_ = true;
                burst_at_ = i_;
                return true;
            }
            symbol(out, frame_[i_], levels_.empty() ? -1 : levels_[i_]);
            ++i_;
            return true;
        }
        if (tail_) {
            out.resize(out.size() + tail_, 0.0f);
            tail_ = 0;
            return true;
        }
        return false;
    }

private:
    void symbol(std::vector<float>& out, int s, int level) {
        auto& t = table_[{s, level}];
        if (t.empty()) rxtest::add_symbol(t, p_, s, level, 0.5);
        out.insert(out.end(), t.begin(), t.end());
    }

    const Profile& p_;
    std::vector<int> frame_, levels_;
    int every_;
    std::size_t lead_ = 0, tail_ = 0, i_ = 0, burst_at_ = 0;
    bool synced_ = false;
    std::map<std::pair<int, int>, std::vector<float>> table_;
};

// The multi-speed receiver hears the largest error-corrected file (level 1, scrambled,
// no radio time-out) that `minutes` of symbols carry in `profile` (the longest frame it
// accepts, and a short one to compare), in noise,
// block by block: the worst block while the frame arrives and from its end until its
// events are out, and the receiver's peak memory.
void BM_LongestFrameHeard(benchmark::State& state) {
    const Profile& p = *PROFILES[static_cast<std::size_t>(state.range(0))];
    const std::size_t size = largest_payload(p, static_cast<double>(state.range(1)));
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = std::uint8_t(i * 131 + 7);
    auto f = file_frame_symbols("longest.bin", data,
                                {.ext = ExtParams{NO_TOT_CODE, true, 1}, .with_levels = p.levels() > 1, .nbits = p.bits()});
    std::vector<int> frame(f.symbols.begin() + static_cast<std::ptrdiff_t>(PREAMBLE.size()), f.symbols.end());
    std::vector<int> levels;
    if (!f.levels.empty()) levels.assign(f.levels.begin() + static_cast<std::ptrdiff_t>(PREAMBLE.size()), f.levels.end());
    const std::size_t frame_symbols = frame.size();
    double during_ms = 0.0, after_ms = 0.0, peak = 0.0, audio_s = 0.0, delay_s = 0.0;
    bool good = false;
    for (auto _ : state) {
        FrameAudio audio(p, frame, levels, burst_every_for(NO_TOT_CODE, p), 1.0, 120.0);
        std::mt19937 gen(29);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        RxHeap heap;
        heap.begin();
        auto rx = std::make_unique<AutoDecoder>();
        heap.end();
        std::vector<float> pending, block(kBlock);
        bool more = true, started = false, ended = false;
        std::size_t fed = 0, ended_at = 0;
        good = false;
        while (more || !pending.empty()) {
            while (more && pending.size() < kBlock) more = audio.next(pending);
            const std::size_t n = std::min(kBlock, pending.size());
            for (std::size_t i = 0; i < n; ++i) block[i] = pending[i] + noise(gen);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
            heap.begin();
            {
                const double t0 = thread_cpu_s();
                auto evs = rx->feed(std::span<const float>(block).first(n));
                const double ms = (thread_cpu_s() - t0) * 1e3;
                started = started || rx->receiving();
                if (started && !ended && !rx->receiving()) {
                    ended = true;
                    ended_at = fed;
                }
                (ended ? after_ms : during_ms) = std::max(ended ? after_ms : during_ms, ms);
                for (auto& e : evs)
                    if (auto* fe = std::get_if<FileEvent>(&e); fe && fe->data.size() == size) {
                        good = fe->crc_ok && fe->data == data;
                        delay_s = static_cast<double>(fed + n - ended_at) / FS;
                    }
            }
            heap.end();
            fed += n;
        }
        audio_s = static_cast<double>(fed) / FS;
        peak = heap.peak_mb();
    }
    state.counters["audio_s"] = audio_s;
    state.counters["symbols"] = static_cast<double>(frame_symbols);
    state.counters["good"] = good;
    state.counters["worst_block_during_ms"] = during_ms;
    state.counters["worst_block_after_ms"] = after_ms;
    state.counters["events_after_s"] = delay_s;
    state.counters["receiver_peak_mb"] = peak;
}
BENCHMARK(BM_LongestFrameHeard)
    ->Args({6, static_cast<long>(MAX_FRAME_MINUTES)})
    ->Args({5, static_cast<long>(MAX_FRAME_MINUTES)})
    ->Args({6, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->ArgNames({"profile", "minutes"});

// ---------------------------------------------------------------- huge announced lengths

// A frame whose length header announces `plen` bytes, then noise for `seconds`.
void BM_NoiseFrameHugeLength(benchmark::State& state) {
    const Profile& p = XXXFAST;
    const std::int64_t plen = state.range(0) < 0 ? 0xFFFFFFFFll : state.range(0);
    std::vector<int> frame = {TYPE_EXT, TYPE_FILE, 37, 2};
    for (int t : bytes_to_symbols(zelvo::paritycode::encode_header(plen, fec_head_parity(1)))) frame.push_back(t);
    // Then `seconds` of random tones of the same profile: every symbol reads as a good one,
    // so nothing but the length itself can end the frame.
    std::mt19937 gen(5);
    for (int i = 0; i < state.range(1) * FS / p.sym(); ++i) frame.push_back(int(gen() % FILE_TONES));
    auto x = synth_frame(p, frame, {}, {.lead_s = 0.5, .tail_s = 0, .every = 1 << 20});
    add_noise(x, 0.02, 5);
    const double rss0 = status_mb("VmRSS:");
    double grew = 0.0;
    std::size_t lost = 0;
    bool receiving = false;
    for (auto _ : state) {
        Decoder d(p);
        lost = 0;
        for (std::size_t at = 0; at < x.size(); at += kBlock) {
            for (auto& e : d.feed(std::span<const float>(x).subspan(at, std::min(kBlock, x.size() - at))))
                lost += std::holds_alternative<LostEvent>(e);
            grew = std::max(grew, status_mb("VmRSS:") - rss0);
        }
        receiving = d.receiving;
    }
    state.counters["still_receiving"] = receiving;
    state.counters["audio_s"] = static_cast<double>(x.size()) / FS;
    state.counters["lost_events"] = static_cast<double>(lost);
    state.counters["rss_growth_mb"] = grew;
}
BENCHMARK(BM_NoiseFrameHugeLength)
    ->Args({-1, 60})           // 4,294,967,295 bytes announced: refused at the header
    ->Args({500000, 60})       // within the bound: the frame reads on, work grows per symbol
    ->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- whole recordings

void BM_DecodeTenMinuteWav(benchmark::State& state) {
    const auto& x = ten_minutes();
    // Written at 48,000 samples per second so that reading includes the resampling.
    auto up = zelvo::wav::resample_rate(x, FS, 48000);
    zelvo::wav::Wav w{.channels = 1, .sample_width = 2, .frame_rate = 48000,
                      .data = zelvo::wav::to_pcm16(up)};
    const auto path = std::filesystem::temp_directory_path() / "zelvo_receiver_bench.wav";
    zelvo::wav::write_wav_file(path, w);
    std::size_t messages = 0;
    for (auto _ : state) {
        auto wav = zelvo::wav::read_wav_file(path);
        auto samples = zelvo::wav::to_float(wav.data, wav.sample_width);
        auto evs = decode_events(samples, static_cast<int>(wav.frame_rate));
        messages = 0;
        for (auto& e : evs) messages += std::holds_alternative<MessageEvent>(e) || std::holds_alternative<FileEvent>(e);
    }
    std::filesystem::remove(path);
    state.counters["results"] = static_cast<double>(messages);
}
BENCHMARK(BM_DecodeTenMinuteWav)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
