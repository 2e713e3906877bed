#include "desk_fixture.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include "wavfile.hpp"

namespace desktest {

Events ScriptedReceiver::feed(std::span<const float> samples) {
    if (s_->throw_on_feed) throw zelvo::InvalidValue("the receiver broke");
    fed_ += samples.size();
    Events out;
    while (next_ < s_->cues.size() && s_->cues[next_].at <= fed_) {
        const Cue& c = s_->cues[next_++];
        out.insert(out.end(), c.events.begin(), c.events.end());
        status_ = c.status;
    }
    return out;
}

DeskTest::DeskTest() {
    dir = fs::path(ZELVO_BIN_DIR).parent_path() / "test-tmp" /
          (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
}

DeskTest::~DeskTest() {
    app.reset();
    fs::remove_all(dir);
}

void DeskTest::make(const Json& state) {
    std::ofstream(dir / "state.json") << state.dump();
    AppOptions o;
    o.dialogs = &dialogs;
    o.audio = &audio;
    o.clock = [this] { return t; };
    if (!real_receiver) o.make_receiver = [s = script] { return std::make_unique<ScriptedReceiver>(s); };
    o.state_path = dir / "state.json";
    o.heard_dir = dir;
    app = std::make_unique<App>(tk, std::move(o));
}

void DeskTest::tick(double dt) {
    t += dt;
    app->poll();
}

bool DeskTest::wait_on_air() {
    for (int i = 0; i < 1000 && !audio.on_air(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return audio.on_air();
}

bool DeskTest::play_out(const std::function<bool()>& done, double step) {
    for (int i = 0; i < 100000 && audio.on_air(); ++i) {
        t += step;
        audio.advance_s(step);
        if (!app->closed()) app->poll();
    }
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!app->closed()) tick();
    }
    return done();
}

bool DeskTest::tick_until_logged(const std::string& text) {
    for (int i = 0; i < 300; ++i) {
        if (log_text().find(text) != std::string::npos) return true;
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log_text().find(text) != std::string::npos;
}

std::string DeskTest::log_text() const { return app->log.call({"get", "1.0", "end"}).str(); }

fs::path DeskTest::write_wav(const std::string& name, const std::vector<float>& samples) const {
    zelvo::wav::Wav w{1, 2, 24000, zelvo::wav::to_pcm16(samples)};
    fs::path p = dir / name;
    zelvo::wav::write_wav_file(p, w);
    return p;
}

}  // namespace desktest
