// Decompression bombs and a picture of many frames, each run once with the process's
// peak memory reset before it: "peak_mb" is the highest resident memory during the run,
// "grew_mb" how far it rose above where it stood at the start.
//  - unpack() refusing 1 GiB of bzip2 and of deflate under the 256 MiB cap, and
//    accepting a deflate stream of exactly 256 MiB (the result plus one buffer);
//  - the receiver given a frame of 194 bytes of bzip2 that stand for 255 MiB of 0xFF as
//    a text message (it must stay well under 100 MB);
//  - the lossy picture step on a GIF of 200,000 one-pixel frames.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fstream>
#include <string>

#include "bombs.hpp"
#include "gif_frames.hpp"
#include "squeeze.hpp"
#include "symbol_feeder.hpp"
#include "tonecodec.hpp"

using namespace zelvo;

namespace {

double status_mb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size())) / 1024.0;
    return 0.0;
}

// Resets the peak resident memory to the present (Linux 4.0 and later).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs `work` once per iteration with the peak reset first, and reports it.
template <class Work>
void with_peak(benchmark::State& state, Work work) {
    double peak = 0.0, grew = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_peak();
        const double before = status_mb("VmRSS:");
        state.ResumeTiming();
        work();
        state.PauseTiming();
        peak = std::max(peak, status_mb("VmHWM:"));
        grew = std::max(grew, status_mb("VmHWM:") - before);
        state.ResumeTiming();
    }
    state.counters["peak_mb"] = peak;
    state.counters["grew_mb"] = grew;
}

std::string container(int kind, int method, std::string_view data) {
    std::string c{char(kind), char(method)};
    c += data;
    return c;
}

// Raw deflate of n zero bytes, made in pieces so that the input is never held whole.
std::string deflate_zeros(std::size_t n) {
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buf[1 << 16];
    for (std::size_t left = n;;) {
        const std::size_t piece = std::min(left, zeros.size());
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        s.avail_in = uInt(piece);
        left -= piece;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            s.next_out = reinterpret_cast<Bytef*>(buf);
            s.avail_out = sizeof buf;
            rc = ::deflate(&s, flush);
            out.append(buf, sizeof buf - s.avail_out);
        } while (s.avail_out == 0);
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&s);
    return out;
}

void BM_UnpackBzip2Bomb(benchmark::State& state) {
    const std::string c = container(squeeze::KIND_FILE, squeeze::BZIP2,
                                    bombs::view(bombs::BZIP2_1_GIB, sizeof bombs::BZIP2_1_GIB));
    bool refused = false;
    with_peak(state, [&] { refused = !squeeze::unpack(c); });
    if (!refused) state.SkipWithError("the bomb was opened");
}

void BM_UnpackDeflateBomb(benchmark::State& state) {
    const std::string c = container(squeeze::KIND_FILE, squeeze::DEFLATE, deflate_zeros(std::size_t(1) << 30));
    bool refused = false;
    with_peak(state, [&] { refused = !squeeze::unpack(c); });
    if (!refused) state.SkipWithError("the bomb was opened");
}

void BM_UnpackDeflateAtTheCap(benchmark::State& state) {
    const std::string c = container(squeeze::KIND_FILE, squeeze::DEFLATE, deflate_zeros(squeeze::MAX_UNPACKED));
    std::size_t size = 0;
    with_peak(state, [&] {
        auto out = squeeze::unpack(c);
        size = out ? out->data.size() : 0;
    });
    if (size != squeeze::MAX_UNPACKED) state.SkipWithError("not opened whole");
}

void BM_ReceiverBzip2Bomb(benchmark::State& state) {
    using namespace zelvo::tonecodec;
    const std::string c = container(squeeze::KIND_TEXT, squeeze::BZIP2,
                                    bombs::view(bombs::BZIP2_255_MIB, sizeof bombs::BZIP2_255_MIB));
    const Profile& p = XXXFAST;
    auto f = file_frame_symbols(squeeze::TEXT_NAME, Bytes(c.begin(), c.end()),
                                {.with_levels = p.levels() > 1, .nbits = p.bits()});
    const auto syms = rxtest::received(f.symbols, f.levels);
    std::size_t events = 0;
    with_peak(state, [&] {
        Decoder d(p);
        events = rxtest::feed_symbols(d, syms).size();
    });
    state.counters["frame_bytes"] = double(c.size());
    if (events == 0) state.SkipWithError("no event");
}

void BM_GifOfManyFrames(benchmark::State& state) {
    const std::string gif = gif_frames::many_frames(200000);
    std::string note;
    with_peak(state, [&] { note = squeeze::lossy_file("many.gif", gif, 1).note; });
    state.SetLabel(note);
    state.counters["file_mb"] = double(gif.size()) / 1e6;
}

}  // namespace

BENCHMARK(BM_UnpackBzip2Bomb)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpackDeflateBomb)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpackDeflateAtTheCap)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiverBzip2Bomb)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifOfManyFrames)->Iterations(1)->Unit(benchmark::kMillisecond);
