// The Transmit tab of the operator window (needs an X display, for example xvfb-run):
//
// - BM_PreviewUpdate1000Chars: the live preview of a 1,000-character message (cleaning,
//   the compression plan, counting tones, the air-time estimate and the widgets), which
//   runs on every key release.
// - BM_PollPauseWhileBuilding100kB: the longest pause of the window's event loop while a
//   100 kB file transmission is built with the real builder in the fastest speed, from
//   "Transmit" until it plays ("longest_pause_ms"; "build_s" is the whole build). The
//   pause includes handing the finished audio to the player.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

#include "scripted_dialogs.hpp"
#include "standin_audio.hpp"
#include "stationdesk.hpp"

namespace zelvo::desk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Window {
    explicit Window(const std::string& name) {
        dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "state.json") << R"({"location": "JN48aa12"})";
        tk = std::make_unique<tk::Interp>();
        AppOptions o;
        o.dialogs = &dialogs;
        o.audio = &audio;
        o.state_path = dir / "state.json";
        o.heard_dir = dir;
        app = std::make_unique<App>(*tk, std::move(o));
        app->callsign.set("AB1CDE");
    }
    ~Window() {
        app.reset();
        tk.reset();
        fs::remove_all(dir);
    }
    fs::path dir;
    tk::ScriptedDialogs dialogs;
    StandinAudio audio;
    std::unique_ptr<tk::Interp> tk;
    std::unique_ptr<App> app;
};

std::unique_ptr<Window> open_window(benchmark::State& state, const std::string& name) {
    try {
        return std::make_unique<Window>(name);
    } catch (const std::exception& e) {
        state.SkipWithError((std::string("needs an X display: ") + e.what()).c_str());
        return nullptr;
    }
}

void BM_PreviewUpdate1000Chars(benchmark::State& state) {
    auto w = open_window(state, "preview-bench");
    if (!w) return;
    std::string text;
    while (text.size() < 1000) text += "The quick brown fox jumps over the lazy dog. ";
    text.resize(1000);
    w->app->message.call({"insert", "1.0", text});
    for (auto _ : state) w->app->update_info();
    state.SetLabel(w->app->tx_time.str().substr(0, 40));
}
BENCHMARK(BM_PreviewUpdate1000Chars)->Unit(benchmark::kMillisecond);

void BM_PollPauseWhileBuilding100kB(benchmark::State& state) {
    auto w = open_window(state, "build-bench");
    if (!w) return;
    std::mt19937 rng(1);
    std::string data(100000, '\0');
    for (auto& c : data) c = char(rng() & 0xFF);
    std::ofstream(w->dir / "data.bin", std::ios::binary) << data;
    App& app = *w->app;
    app.speed.set(speed_choices().front());
    app.mode.set("file");
    app.on_mode();
    app.file_path.set((w->dir / "data.bin").string());
    double longest = 0, build_s = 0;
    for (auto _ : state) {
        // A timer of our own beside the window's poll: its gaps are the event loop's pauses.
        Clock::time_point last = Clock::now();
        double worst = 0;
        bool ticking = true;
        std::function<void()> beat = [&] {
            const auto t = Clock::now();
            worst = std::max(worst, std::chrono::duration<double, std::milli>(t - last).count());
            last = t;
            if (ticking) w->tk->after(10, beat);
        };
        w->tk->after(10, beat);
        const auto start = Clock::now();
        w->dialogs.answer(true);  // yes to the long-transmission question
        app.transmit();
        while (app._builder->busy() && Clock::now() - start < std::chrono::minutes(5)) w->tk->do_one_event(true);
        build_s = std::chrono::duration<double>(Clock::now() - start).count();
        if (!app.playing) state.SkipWithError(("did not start: " + app.tx_status.str()).c_str());
        ticking = false;
        longest = std::max(longest, worst);
        app.stop_tx();
        for (int i = 0; i < 20; ++i) w->tk->do_one_event(false);
    }
    state.counters["longest_pause_ms"] = longest;
    state.counters["build_s"] = build_s;
}
BENCHMARK(BM_PollPauseWhileBuilding100kB)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelvo::desk
