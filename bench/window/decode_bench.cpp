// The operator window while it decodes a half-hour recording with the modem's receiver:
// how long the window's 50 ms poll was held up at most (target: under 200 ms between two
// passes). Needs an X display (xvfb-run).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>

#include "stationdesk.hpp"
#include "wavfile.hpp"

namespace {

using namespace zelvo::desk;
namespace fs = std::filesystem;

// 30 minutes of silence at FS with one transmission in the middle, written sparsely.
fs::path half_hour_recording(const fs::path& dir) {
    const std::uint64_t frames = 30ull * 60 * 24000;
    std::string header = zelvo::wav::format_wav(zelvo::wav::Wav{1, 2, 24000, ""});
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) header[at + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
    };
    put32(4, std::uint32_t(36 + frames * 2));
    put32(40, std::uint32_t(frames * 2));
    const fs::path p = dir / "half-hour.wav";
    {
        std::ofstream out(p, std::ios::binary);
        out << header;
        out.seekp(std::streamoff(44 + 900ull * 24000 * 2));
        out << zelvo::wav::to_pcm16(zelvo::tonecodec::build_transmission("", "IN THE MIDDLE").audio);
    }
    fs::resize_file(p, 44 + frames * 2);
    return p;
}

void BM_PollWhileDecodingHalfAnHour(benchmark::State& state) {
    std::unique_ptr<zelvo::tk::Interp> tk;
    try {
        tk = std::make_unique<zelvo::tk::Interp>();
    } catch (const std::exception& e) {
        state.SkipWithError("needs an X display (run it under xvfb-run)");
        return;
    }
    const fs::path dir = fs::temp_directory_path() / ("desk-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path wav = half_hour_recording(dir);
    zelvo::tk::ScriptedDialogs dialogs;
    StandinAudio audio;
    double longest_ms = 0.0, idle_ms = 0.0, seconds = 0.0;
    for (auto _ : state) {
        AppOptions o;
        o.dialogs = &dialogs;
        o.audio = &audio;
        o.state_path = dir / "state.json";
        o.heard_dir = dir;
        App app(*tk, std::move(o));
        using clock = std::chrono::steady_clock;
        // Runs the event loop while `going` holds; the longest time between two polls.
        auto longest_gap = [&](auto going) {
            double longest = 0.0;
            auto last = clock::now();
            std::uint64_t polls = app.polls;
            while (going()) {
                tk->do_one_event(true);
                if (app.polls != polls) {
                    const auto now = clock::now();
                    longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
                    last = now;
                    polls = app.polls;
                }
            }
            return longest;
        };
        // The same window idle for three seconds, for comparison on a busy machine.
        const auto idle_until = clock::now() + std::chrono::seconds(3);
        idle_ms = longest_gap([&] { return clock::now() < idle_until; });
        dialogs.answer_file(wav.string());
        const auto start = clock::now();
        app.decode_file();
        longest_ms = longest_gap([&] { return app.decoding(); });
        seconds = std::chrono::duration<double>(clock::now() - start).count();
    }
    state.counters["longest_poll_gap_ms"] = longest_ms;
    state.counters["idle_longest_poll_gap_ms"] = idle_ms;
    state.counters["decode_s"] = seconds;
    fs::remove_all(dir);
}
BENCHMARK(BM_PollWhileDecodingHalfAnHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
