// The operator window under test: scripted dialogs, the stand-in sound library, a clock
// the test moves and a receiver that plays a script.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_dialogs.hpp"
#include "standin_audio.hpp"
#include "stationdesk.hpp"
#include "window_test_util.hpp"

namespace desktest {

using namespace zelvo::desk;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// What a scripted receiver reports: once `at` samples were fed, `events` (once), and
// from then on `status`.
struct Cue {
    std::size_t at = 0;
    Events events;
    DecoderSnapshot status;
    int feed_ms = 0;  // the feed that delivers this cue takes this long first
};
struct Script {
    std::vector<Cue> cues;
    bool throw_on_feed = false;
    int feed_delay_us = 0;  // each feed takes at least this long (a slow receiver)
    std::atomic<bool> hold{false};  // feeds wait while it is set (a receiver busy for as long as a test likes)
    std::atomic<int> feeds{0};      // feeds begun
    std::atomic<int> made{0};
};

class ScriptedReceiver : public Receiver {
public:
    explicit ScriptedReceiver(std::shared_ptr<Script> s) : s_(std::move(s)) { ++s_->made; }
    Events feed(std::span<const float> samples) override;
    void reset() override {}
    void set_sensitivity(double s) override { sensitivity = s; }
    std::vector<std::pair<std::string, double>> sync_report() override { return {{"fast", 0.12}, {"normal", 0.3}}; }
    DecoderSnapshot snapshot() const override { return status_; }
    double sensitivity = -1;

private:
    std::shared_ptr<Script> s_;
    std::size_t fed_ = 0, next_ = 0;
    DecoderSnapshot status_;
};

class DeskTest : public ::testing::Test {
protected:
    DeskTest();
    ~DeskTest() override;
    // How long a wait for worker threads may take before the test fails: far beyond their
    // real work, so a busy machine only makes a test slower.
    static constexpr std::chrono::seconds wait_limit{60};
    // Builds the window over a state file holding `state`.
    void make(const Json& state = Json::object());
    // Builds the window again over the state file as the last window left it (a restart).
    void reopen();
    // Moves the clock by dt and runs one poll tick.
    void tick(double dt = 0.05);
    // Paced air: waits until a playback is on the air; false after wait_limit.
    bool wait_on_air();
    // Paced air: moves the clock and the air on by `step` and polls until the playback
    // on the air has ended and `done` holds (or wait_limit passed); true when it did.
    bool play_out(const std::function<bool()>& done, double step = 1.0);
    // Ticks until the log holds `text` or wait_limit passed; true when found.
    bool tick_until_logged(const std::string& text);
    std::string log_text() const;
    // The log's lines without their time stamps.
    std::vector<std::string> log_lines() const;
    // Decodes a recording on the window thread in one go, as the window did before it
    // had a worker for it: read, 0.3 s of silence added, fed a second at a time to a
    // fresh receiver, "No message found" when nothing was, then every event at once.
    void decode_in_one_go(const fs::path& wav);
    std::string str(const zelvo::tk::Var& v) const { return v.str(); }
    // Decodes a recording through the Receive tab's button and ticks until it is done.
    void decode(const fs::path& wav);
    // Writes samples as a 16-bit mono WAV file at FS in the test folder.
    fs::path write_wav(const std::string& name, const std::vector<float>& samples) const;
    // A long 16-bit mono WAV recording at FS of silence, written sparsely, with each
    // (second, audio) pair's audio written from that second on.
    fs::path write_long_wav(const std::string& name, double seconds,
                            const std::vector<std::pair<double, std::vector<float>>>& inserts = {}) const;

    fs::path dir;
    fs::path state_file;  // the window's state file: dir/state.json unless a test moves it
    zelvo::tk::Interp tk;
    zelvo::tk::ScriptedDialogs dialogs;
    StandinAudio audio;
    double t = 1000.0;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    bool real_receiver = false;  // the modem's receiver instead of the script
    bool online = false;         // the window may talk to the website
    std::function<double()> wall_clock;  // the window's wall clock when set
    // The map's tiles; by default none arrive (no test reaches a tile server).
    zelvo::chartview::Fetcher tile_fetcher = [](int, int, int) { return std::optional<std::string>(); };
    std::shared_ptr<zelvo::walkthrough::Platform> tour_platform;  // none: the real one
    std::unique_ptr<App> app;
};

}  // namespace desktest
