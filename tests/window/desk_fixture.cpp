/*
 * Runs the operator window under test: a scripted receiver hands out each cue's events once enough
 * samples were fed to it, and the DeskTest helpers build the App in a fresh folder per test, move
 * the clock `t` that the App reads, and poll it. The helpers that wait on worker or audio threads
 * loop with a wall-clock deadline of wait_limit, so a hung thread fails the test instead of
 * stalling it. The test and every receiver the App makes share one Script, whose atomic counters
 * and hold flag let a test watch and pause the receiver thread. make() or reopen() must run before
 * any helper that touches `app`. Other helpers read the log or write 24000 Hz mono 16-bit WAV
 * files into the folder.
 */
#include "desk_fixture.hpp"

#include <chrono>
#include <algorithm>
#include <fstream>
#include <thread>

#include "wavfile.hpp"

namespace desktest {

// Returns only the cues that became due with this feed, in script order, and keeps the last one's
// status for snapshot().
Events ScriptedReceiver::feed(std::span<const float> samples) {
    ++s_->feeds;
    while (s_->hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (s_->throw_on_feed) throw zelvo::InvalidValue("the receiver broke");
    if (s_->feed_delay_us) std::this_thread::sleep_for(std::chrono::microseconds(s_->feed_delay_us));
    fed_ += samples.size();
    // Sleeps every due cue's feed_ms before handing any of them over; it uses its own index so
    // next_ still points at the first cue not yet delivered.
    for (std::size_t i = next_; i < s_->cues.size() && s_->cues[i].at <= fed_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(s_->cues[i].feed_ms));
    Events out;
    // Cues must be sorted by `at`, because the loop stops at the first one not yet reached. For
    // example, cues at 100 and 24100 with 24000-sample feeds: the first feed returns only the
    // first cue, and the second feed returns the other.
    while (next_ < s_->cues.size() && s_->cues[next_].at <= fed_) {
        const Cue& c = s_->cues[next_++];
        out.insert(out.end(), c.events.begin(), c.events.end());
        status_ = c.status;
    }
    return out;
}

DeskTest::DeskTest() {
    // The test's name plus the process id keeps concurrent test processes out of each other's
    // folders.
    dir = fs::path(ZELVO_BIN_DIR).parent_path() / "test-tmp" /
          (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + std::to_string(::getpid()));
    // Clears whatever an earlier run that did not finish left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
    state_file = dir / "state.json";
}

DeskTest::~DeskTest() {
    // The window goes first, so nothing it runs still uses the folder while it is removed.
    app.reset();
    fs::remove_all(dir);
}

void DeskTest::make(const Json& state) {
    std::ofstream(state_file) << state.dump();
    reopen();
}

void DeskTest::reopen() {
    // The old window is destroyed before the new one is built, so two windows never share the
    // state file.
    app.reset();
    AppOptions o;
    o.dialogs = &dialogs;
    o.audio = &audio;
    // Reads `t` on every call, so tick() and play_out() move the window's time without a real
    // wait.
    o.clock = [this] { return t; };
    // Each receiver gets a copy of the shared pointer, so all receivers share one script and its
    // counters.
    if (!real_receiver) o.make_receiver = [s = script] { return std::make_unique<ScriptedReceiver>(s); };
    o.state_path = state_file;
    o.heard_dir = dir;
    o.online = online;
    o.update_dir = dir;
    o.wall_clock = wall_clock;
    o.tile_fetcher = tile_fetcher;
    o.tour_platform = tour_platform;
    app = std::make_unique<App>(tk, std::move(o));
}

void DeskTest::tick(double dt) {
    t += dt;
    app->poll();
}

bool DeskTest::wait_on_air() {
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (!audio.on_air() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return audio.on_air();
}

bool DeskTest::play_out(const std::function<bool()>& done, double step) {
    // While the paced playback is on the air, clock and air move together by `step`; the cap of
    // 100000 steps bounds a playback that never ends. Polling stops once the window is closed.
    for (int i = 0; i < 100000 && audio.on_air(); ++i) {
        t += step;
        audio.advance_s(step);
        if (!app->closed()) app->poll();
    }
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!app->closed()) tick();
    }
    return done();
}

bool DeskTest::tick_until_logged(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log_text().find(text) != std::string::npos) return true;
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log_text().find(text) != std::string::npos;
}

void DeskTest::decode(const fs::path& wav) {
    dialogs.answer_file(wav.string());
    app->decode_file();
    // At least 1 ms per round, so the loop gives up after about a minute.
    for (int i = 0; i < 60000 && app->decoding(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tick();
    }
    ASSERT_FALSE(app->decoding()) << "the recording is still being decoded";
}

std::string DeskTest::log_text() const { return app->log.call({"get", "1.0", "end"}).str(); }

std::vector<std::string> DeskTest::log_lines() const {
    std::vector<std::string> lines;
    std::string text = log_text();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Drops an 11-character prefix of '[', eight characters, ']' and a space.
        if (line.size() >= 11 && line[0] == '[' && line[9] == ']' && line[10] == ' ') line.erase(0, 11);
        if (!line.empty()) lines.push_back(line);
        // A trailing newline leaves start at text.size(), which ends the loop without an empty
        // line.
        start = end + 1;
    }
    return lines;
}

void DeskTest::decode_in_one_go(const fs::path& wav) {
    std::vector<float> samples = read_wav(wav);
    std::unique_ptr<Receiver> rx = real_receiver ? make_auto_receiver() : std::make_unique<ScriptedReceiver>(script);
    // 0.3 × 24000 = 7200 samples of silence, so the receiver also sees what comes right after the
    // last sound.
    samples.resize(samples.size() + std::size_t(0.3 * 24000), 0.0f);
    Events events;
    // One-second blocks: 60000 samples plus 7200 are fed as 24000, 24000 and 19200.
    for (std::size_t at = 0; at < samples.size(); at += 24000) {
        std::size_t n = std::min<std::size_t>(24000, samples.size() - at);
        Events got = rx->feed(std::span<const float>(samples.data() + at, n));
        events.insert(events.end(), got.begin(), got.end());
    }
    const std::string base = wav.filename().string();
    bool found = std::any_of(events.begin(), events.end(), [](const DecoderEvent& e) {
        auto k = kind_of(e);
        return k == "message" || k == "file" || k == "lost";
    });
    if (!found) app->log_line("No message found in " + base, "note");
    app->handle_events(events, "   \u2190 " + base);
}

fs::path DeskTest::write_long_wav(const std::string& name, double seconds,
                                   const std::vector<std::pair<double, std::vector<float>>>& inserts) const {
    const std::uint64_t frames = std::uint64_t(seconds * 24000);
    // The header is formatted for an empty data chunk, then its RIFF size (offset 4) and data size
    // (offset 40) are patched. For example, 300 s gives 7200000 frames, 14400000 data bytes and a
    // RIFF size of 14400036.
    std::string header = zelvo::wav::format_wav(zelvo::wav::Wav{1, 2, 24000, ""});
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) header[at + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
    };
    put32(4, std::uint32_t(36 + frames * 2));
    put32(40, std::uint32_t(frames * 2));
    fs::path p = dir / name;
    {
        std::ofstream out(p, std::ios::binary);
        out << header;
        for (const auto& [at_s, audio] : inserts) {
            // Each mono 16-bit frame takes 2 bytes after the 44-byte header, so audio inserted at
            // 60 s starts at byte 44 + 2880000.
            out.seekp(std::streamoff(44 + std::uint64_t(at_s * 24000) * 2));
            out << zelvo::wav::to_pcm16(audio);
        }
    }
    // Growing the file with resize_file adds zero bytes, which is silence, without writing them
    // out.
    if (fs::file_size(p) < 44 + frames * 2) fs::resize_file(p, 44 + frames * 2);
    return p;
}

fs::path DeskTest::write_wav(const std::string& name, const std::vector<float>& samples) const {
    zelvo::wav::Wav w{1, 2, 24000, zelvo::wav::to_pcm16(samples)};
    fs::path p = dir / name;
    zelvo::wav::write_wav_file(p, w);
    return p;
}

}  // namespace desktest
