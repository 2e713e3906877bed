// The server engine under test: a clock the test moves, the stand-in sound library as the
// server's sound card, a second stand-in that hears everything the server plays, and
// either the modem's receiver or a receiver that reports what the test hands it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "answerbox.hpp"
#include "standin_audio.hpp"

namespace servertest {

using namespace zelvo::answerbox;
namespace desk = zelvo::desk;
namespace tonecodec = zelvo::tonecodec;
using Json = nlohmann::ordered_json;

// Reports, at its next feed, the events the test queued; counts what it was fed.
class HandReceiver : public desk::Receiver {
public:
    struct State {
        Events next;
        std::size_t fed = 0;
        int resets = 0;
        double sensitivity = -1;
        desk::DecoderSnapshot status;
    };
    explicit HandReceiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Events feed(std::span<const float> samples) override {
        s_->fed += samples.size();
        return std::exchange(s_->next, {});
    }
    void reset() override { ++s_->resets; }
    void set_sensitivity(double s) override { s_->sensitivity = s; }
    std::vector<std::pair<std::string, double>> sync_report() override { return {}; }
    desk::DecoderSnapshot snapshot() const override { return s_->status; }

private:
    std::shared_ptr<State> s_;
};

class ServerTest : public ::testing::Test {
protected:
    ServerTest();
    ~ServerTest() override;

    // Options over the test folder; with `hand` the HandReceiver, else the modem's.
    ServerOptions options(bool hand = true);
    // Writes the settings file (before make()).
    void write_settings(const Json& settings) const;
    void write_document(const std::string& text) const;
    // Builds the server and runs its second phase.
    void make(bool hand = true);
    // make() and start_server(); the server must run.
    void make_running(bool hand = true);
    // Moves the clock by dt and runs one poll.
    void tick(double dt = 0.05);
    // One block of silence reaches the server and the HandReceiver reports `events`.
    void hear(Events events);
    // Feeds audio block by block (one block per tick) while polling; stops early once the
    // log holds `until` (when given).
    void feed(std::span<const float> audio, const std::string& until = "");
    // Runs polls in real time until the reply being played has been reported (the
    // playback thread runs on its own); false after `max_ms`.
    bool settle(int max_ms = 5000);
    // Ticks until the log holds `text` (at most `max_s` of clock); true when found.
    bool tick_until_logged(const std::string& text, double max_s = 60.0);
    bool logged(const std::string& text) const;
    std::string log_text() const;
    // What the listening stand-in heard so far.
    std::vector<float> heard();

    std::filesystem::path dir;
    double t = 1000.0;
    desk::StandinAudio air;       // the server's sound card
    desk::StandinAudio listener;  // hears what the server plays
    std::shared_ptr<HandReceiver::State> rx = std::make_shared<HandReceiver::State>();
    std::unique_ptr<Server> server;

private:
    std::unique_ptr<desk::InputStream> listening_;
    std::mutex heard_m_;
    std::vector<float> heard_;
};

// A message event as the receiver reports one.
inline desk::DecoderEvent message(std::string text, bool ok = true, std::optional<std::string> path = std::nullopt) {
    return tonecodec::MessageEvent{std::move(text), ok, std::move(path)};
}

// A request as the operator window's Server tab sends it: a server frame on `path`, and
// the end tone when asked. Short keying and no website clip keep the audio brief.
tonecodec::Audio request(const std::string& text, std::optional<std::string> path, bool end_tone);

// The texts of the good plain messages (no path) in audio.
std::vector<std::string> plain_messages(const std::vector<float>& audio);

}  // namespace servertest
