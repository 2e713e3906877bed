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
    reopen();
}

void DeskTest::reopen() {
    app.reset();
    AppOptions o;
    o.dialogs = &dialogs;
    o.audio = &audio;
    o.clock = [this] { return t; };
    if (!real_receiver) o.make_receiver = [s = script] { return std::make_unique<ScriptedReceiver>(s); };
    o.state_path = dir / "state.json";
    o.heard_dir = dir;
    o.wall_clock = wall_clock;
    o.tile_fetcher = tile_fetcher;
    app = std::make_unique<App>(tk, std::move(o));
}

void DeskTest::tick(double dt) {
    t += dt;
    app->poll();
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
