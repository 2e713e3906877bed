// The operator window while its receivers are busy: how long the window's 50 ms poll was
// held up at most (target: under 200 ms between two passes) while it decodes a half-hour
// recording, while Stop is pressed during a busy live decode and while the Server 2.0 tab
// sends its largest segment in the slowest profile; and the peak memory of decoding a
// 90-minute recording through the window (target: under 200 MB). Needs an X display
// (xvfb-run).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

#include "../modem/heap_meter.hpp"
#include "scripted_dialogs.hpp"
#include "standin_audio.hpp"
#include "stationdesk.hpp"
#include "streamlink.hpp"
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

using clock_type = std::chrono::steady_clock;

// Runs the event loop while `going` holds; the longest time between two polls.
template <class Going>
double longest_poll_gap(zelvo::tk::Interp& tk, const App& app, Going going) {
    double longest = 0.0;
    auto last = clock_type::now();
    std::uint64_t polls = app.polls;
    while (going()) {
        tk.do_one_event(true);
        if (app.polls != polls) {
            const auto now = clock_type::now();
            longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            polls = app.polls;
        }
    }
    return longest;
}

std::unique_ptr<zelvo::tk::Interp> make_interp(benchmark::State& state) {
    try {
        return std::make_unique<zelvo::tk::Interp>();
    } catch (const std::exception& e) {
        state.SkipWithError("needs an X display (run it under xvfb-run)");
        return nullptr;
    }
}

fs::path bench_dir() {
    const fs::path dir = fs::temp_directory_path() / ("desk-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

bool logged(const App& app, const std::string& text) {
    return app.log.call({"get", "1.0", "end"}).str().find(text) != std::string::npos;
}

void BM_PollWhileDecodingHalfAnHour(benchmark::State& state) {
    std::unique_ptr<zelvo::tk::Interp> tk = make_interp(state);
    if (!tk) return;
    const fs::path dir = bench_dir();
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
        // The same window idle for three seconds, for comparison on a busy machine.
        const auto idle_until = clock_type::now() + std::chrono::seconds(3);
        idle_ms = longest_poll_gap(*tk, app, [&] { return clock_type::now() < idle_until; });
        dialogs.answer_file(wav.string());
        const auto start = clock_type::now();
        app.decode_file();
        longest_ms = longest_poll_gap(*tk, app, [&] { return app.decoding(); });
        seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    }
    state.counters["longest_poll_gap_ms"] = longest_ms;
    state.counters["idle_longest_poll_gap_ms"] = idle_ms;
    state.counters["decode_s"] = seconds;
    fs::remove_all(dir);
}
BENCHMARK(BM_PollWhileDecodingHalfAnHour)->Iterations(1)->Unit(benchmark::kSecond);

// Listening with the modem's receiver: four minutes of noise with a transmission at its
// end arrive twenty seconds at every poll, faster than the receiver decodes them, so work
// piles up; then Stop is pressed. The poll goes on (the longest pause from Stop until the
// transmission is shown), and the transmission is still shown, after the stop.
void BM_PollWhileStoppingABusyDecode(benchmark::State& state) {
    std::unique_ptr<zelvo::tk::Interp> tk = make_interp(state);
    if (!tk) return;
    const fs::path dir = bench_dir();
    std::vector<float> heard(240 * 24000);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (float& v : heard) v = noise(rng);
    const auto tx = zelvo::tonecodec::build_transmission("", "HEARD BEFORE THE STOP").audio;
    heard.insert(heard.end(), tx.begin(), tx.end());
    heard.resize(heard.size() + 24000, 0.0f);
    zelvo::tk::ScriptedDialogs dialogs;
    StandinAudio audio;
    double longest_ms = 0.0, feeding_ms = 0.0, stop_ms = 0.0, late_s = 0.0, stopped_at_s = 0.0;
    for (auto _ : state) {
        AppOptions o;
        o.dialogs = &dialogs;
        o.audio = &audio;
        o.state_path = dir / "state.json";
        o.heard_dir = dir;
        App app(*tk, std::move(o));
        app.enable_threaded_rx();
        if (!app.start_listening(true)) {
            state.SkipWithError("the stand-in input did not open");
            return;
        }
        const auto start = clock_type::now();
        std::size_t pushed = 0;
        std::uint64_t pushed_at = app.polls;
        feeding_ms = longest_poll_gap(*tk, app, [&] {
            if (app.polls != pushed_at) {
                const std::size_t n = std::min<std::size_t>(20 * 24000, heard.size() - pushed);
                audio.push(std::span<const float>(heard).subspan(pushed, n));
                pushed += n;
                pushed_at = app.polls;
            }
            return pushed < heard.size();
        });
        // Everything has gone to the worker: Stop now, while it decodes.
        bool stopped = false;
        const auto stopped_at = clock_type::now();
        longest_ms = longest_poll_gap(*tk, app, [&] {
            if (!stopped) {
                app.stop_listening();
                stop_ms = std::chrono::duration<double, std::milli>(clock_type::now() - stopped_at).count();
                stopped = true;
            }
            return !logged(app, "HEARD BEFORE THE STOP");
        });
        stopped_at_s = std::chrono::duration<double>(stopped_at - start).count();
        late_s = std::chrono::duration<double>(clock_type::now() - start).count();
    }
    state.counters["longest_poll_gap_ms"] = longest_ms;  // from Stop until the late event shows
    state.counters["feeding_longest_poll_gap_ms"] = feeding_ms;  // 20 s of audio per poll before
    state.counters["stop_ms"] = stop_ms;
    state.counters["until_late_event_s"] = late_s;
    state.counters["stop_to_late_event_s"] = late_s - stopped_at_s;
    fs::remove_all(dir);
}
BENCHMARK(BM_PollWhileStoppingABusyDecode)->Iterations(1)->Unit(benchmark::kSecond);

// The Server 2.0 tab sends a segment of the largest size in the slowest profile; the
// poll goes on while its audio is built, until it plays.
void BM_PollWhileTheStreamTabBuildsItsLargestSegment(benchmark::State& state) {
    std::unique_ptr<zelvo::tk::Interp> tk = make_interp(state);
    if (!tk) return;
    const fs::path dir = bench_dir();
    std::ofstream(dir / "state.json") << R"({"location": "JN48aa12"})";
    std::string slowest;
    for (const auto& [label, profile] : ALL_SPEEDS.entries())
        if (profile == &zelvo::tonecodec::SLOWEST) slowest = label;
    zelvo::tk::ScriptedDialogs dialogs;
    StandinAudio audio;
    double longest_ms = 0.0, build_s = 0.0, air_s = 0.0;
    for (auto _ : state) {
        AppOptions o;
        o.dialogs = &dialogs;
        o.audio = &audio;
        o.state_path = dir / "state.json";
        o.heard_dir = dir;
        App app(*tk, std::move(o));
        app.callsign.set("N0CALL");
        app.speed.set(slowest);
        audio.set_paced(true);  // the segment stays on the air until the run ends
        auto seg = std::make_shared<zelvo::stream::Segment>(zelvo::stream::Segment{
            .flags = zelvo::stream::ACK, .conn = 3, .port = 7, .seq = 1000, .ack = 1,
            .src = "N0CALL", .data = std::string(zelvo::stream::MAX_MSS, 'x')});
        const auto start = clock_type::now();
        app.tcp->_transmit({seg, "QXQX", nullptr});
        longest_ms = longest_poll_gap(*tk, app, [&] { return !app.playing; });
        build_s = std::chrono::duration<double>(clock_type::now() - start).count();
        air_s = app.last_info ? app.last_info->total_s : 0.0;
        app.stop_tx();
        audio.set_paced(false);
    }
    state.counters["longest_poll_gap_ms"] = longest_ms;
    state.counters["build_s"] = build_s;
    state.counters["segment_air_s"] = air_s;
    fs::remove_all(dir);
}
BENCHMARK(BM_PollWhileTheStreamTabBuildsItsLargestSegment)->Iterations(1)->Unit(benchmark::kSecond);

// 90 minutes of 16-bit stereo at 48 kHz (1.04 GB, beyond what read_wav takes whole):
// silence, written sparsely, with a transmission every half hour. Decoded through the
// window's "Decode WAV file" path; the peak of the heap while it runs.
void BM_DecodeNinetyMinutesPeakMemory(benchmark::State& state) {
    std::unique_ptr<zelvo::tk::Interp> tk = make_interp(state);
    if (!tk) return;
    const fs::path dir = bench_dir();
    const std::uint64_t frames = 90ull * 60 * 48000;
    const fs::path wav = dir / "ninety-minutes.wav";
    {
        std::string header = zelvo::wav::format_wav(zelvo::wav::Wav{2, 2, 48000, ""});
        auto put32 = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) header[at + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
        };
        put32(4, std::uint32_t(36 + frames * 4));
        put32(40, std::uint32_t(frames * 4));
        std::ofstream out(wav, std::ios::binary);
        out << header;
        const auto tx = zelvo::tonecodec::build_transmission("", "EVERY HALF HOUR").audio;
        const auto at_48k = zelvo::wav::resample_rate(tx, 24000, 48000);
        std::vector<float> stereo;
        for (float v : at_48k) stereo.insert(stereo.end(), {v, v});
        for (int minute : {15, 45, 75}) {
            out.seekp(std::streamoff(44 + std::uint64_t(minute) * 60 * 48000 * 4));
            out << zelvo::wav::to_pcm16(stereo);
        }
    }
    fs::resize_file(wav, 44 + frames * 4);
    zelvo::tk::ScriptedDialogs dialogs;
    StandinAudio audio;
    double peak_mb = 0.0, before_mb = 0.0, seconds = 0.0;
    for (auto _ : state) {
        AppOptions o;
        o.dialogs = &dialogs;
        o.audio = &audio;
        o.state_path = dir / "state.json";
        o.heard_dir = dir;
        App app(*tk, std::move(o));
        dialogs.answer_file(wav.string());
        heap_meter::reset_peak();
        before_mb = heap_meter::live_mb();
        const auto start = clock_type::now();
        app.decode_file();
        longest_poll_gap(*tk, app, [&] { return app.decoding(); });
        seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        peak_mb = heap_meter::peak_mb();
        if (!logged(app, "EVERY HALF HOUR")) state.SkipWithError("the recording's transmissions were not decoded");
    }
    state.counters["peak_heap_mb"] = peak_mb;
    state.counters["heap_before_mb"] = before_mb;
    state.counters["decode_s"] = seconds;
    fs::remove_all(dir);
}
BENCHMARK(BM_DecodeNinetyMinutesPeakMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
