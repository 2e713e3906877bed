// Two stream tabs over an in-process air: each tab's host hands what it plays to the
// other station's receiver (the modem's own, in the fastest profile), with a clock the
// test moves. No Tk: the tabs use memory panels.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scripted_dialogs.hpp"
#include "streampanel.hpp"
#include "tonecodec/receiver.hpp"

namespace streamtest {

using namespace zelvo::streampanel;
namespace stream = zelvo::stream;
namespace tonecodec = zelvo::tonecodec;

struct Clock {
    double t = 1000.0;
};

class FakeHost : public Host {
public:
    explicit FakeHost(Clock& c, std::string call) : clock(c), call_sign(std::move(call)) {}
    double now() const override { return clock.t; }
    std::string callsign() const override { return call_sign; }
    bool location_missing() const override { return no_location; }
    std::string location_msg() const override { return "Set your location first."; }
    bool need_location(bool) override {
        ++location_asks;
        return no_location;
    }
    bool stream_open() const override { return listening; }
    bool start_listening(bool) override {
        ++listen_calls;
        listening = true;
        return true;
    }
    double level() const override { return 0.7; }
    tonecodec::TransmitTiming timing() const override {
        tonecodec::TransmitTiming t;
        t.profile = &tonecodec::XXXFAST;
        t.key_s = 0.1;
        t.pause_s = 0.5;
        t.since_id_s = 0.0;  // just identified: no callsign in the segments
        t.website = false;
        return t;
    }
    double lead_in_s() const override { return 0.1; }
    bool playing() const override { return is_playing; }
    bool closing() const override { return is_closing; }
    bool receiving() const override { return rx_busy; }
    double last_busy() const override { return busy_at; }
    void set_last_info(const tonecodec::TransmissionInfo&) override { ++infos; }
    std::string note(const tonecodec::TransmissionInfo&) const override { return "note"; }
    bool start_tx(std::vector<float> audio, const std::string&) override {
        ++starts;
        if (fail_start || no_location) return false;
        on_air = std::move(audio);
        is_playing = true;
        return true;
    }
    zelvo::tk::Dialogs& dialogs() override { return dialog; }
    std::string root_path() const override { return "."; }
    zelvo::sitelink::StatePath state_path() const override { return state; }
    bool open_url(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    zelvo::tk::Widget build_station(const zelvo::tk::Widget&) override { return {}; }
    zelvo::tk::Widget build_listening(const zelvo::tk::Widget&) override { return {}; }
    void add_log(const zelvo::tk::Widget&) override {}

    Clock& clock;
    std::string call_sign;
    bool no_location = false, listening = false, is_playing = false, is_closing = false, rx_busy = false;
    bool fail_start = false;
    double busy_at = -1e300;
    int location_asks = 0, listen_calls = 0, starts = 0, infos = 0;
    std::optional<std::vector<float>> on_air;
    zelvo::tk::ScriptedDialogs dialog;
    zelvo::sitelink::StatePath state;
    std::vector<std::string> opened;
};

// One station: its host, its tab and the tab's memory panel.
struct Station {
    Station(Clock& c, const std::string& call, const std::filesystem::path& state_file,
            const std::filesystem::path& page = {})
        : host(c, call), tab(host, page) {
        host.state = state_file;
        auto p = std::make_unique<MemoryPanel>();
        panel = p.get();
        tab.attach(std::move(p));
    }
    FakeHost host;
    Tcp2Tab tab;
    MemoryPanel* panel = nullptr;
};

// What one transmission carried, as the other station's receiver heard it.
struct Heard {
    int segments = 0;
    int end_tones = 0;
};

// Plays the audio `from` has on the air to `to`: the clock moves on by its length, `to`
// hears the channel busy until then and gets the decoded segments and end tones; then
// `from`'s window reports the end of its transmission.
Heard play_out(Station& from, Station& to, Clock& clock);

// Ticks both stations every 50 ms (playing out whatever they start) until done() holds
// or `limit_s` seconds of the clock have passed; true when done() held.
bool run_until(Station& a, Station& b, Clock& clock, const std::function<bool()>& done, double limit_s);

}  // namespace streamtest
