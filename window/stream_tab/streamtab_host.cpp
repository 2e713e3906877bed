// The stream tab's view of the operator window.
#include "stationdesk.hpp"

namespace zelvo::desk {

namespace {

// Adapts the operator window (App) to the tab's Host interface. Nearly every member reads or
// forwards to the matching App member or function; build_audio and collect_builds instead keep
// their own worker and pending callback, so a segment's audio is built off the window thread.
class StreamHost : public streampanel::Host {
public:
    explicit StreamHost(App& app) : app_(app) {}
    double now() const override { return app_.now(); }
    // A callsign that does not pass App's validity check reaches the tab as empty text, not as the
    // typed characters.
    std::string callsign() const override { return app_.callsign.valid() ? app_.callsign.str() : ""; }
    bool location_missing() const override { return app_._location_missing(); }
    std::string location_msg() const override { return std::string(LOCATION_MSG); }
    bool need_location(bool quiet) override { return app_._need_location(quiet); }
    bool stream_open() const override { return app_.stream != nullptr; }
    bool start_listening(bool quiet) override { return app_.start_listening(quiet); }
    // The level box's text is read through seconds_from, with tonecodec::DEFAULT_LEVEL as the
    // fallback value.
    double level() const override { return seconds_from(app_.level.str(), tonecodec::DEFAULT_LEVEL, 1.0); }
    tonecodec::TransmitTiming timing() const override { return app_._timing(); }
    double lead_in_s() const override { return app_.lead_in_s(); }
    bool playing() const override { return app_.playing; }
    bool closing() const override { return app_.closing; }
    // The decode worker writes this flag from its own thread, so it is read with an atomic load.
    bool receiving() const override { return app_.rx_receiving.load(); }
    double last_busy() const override { return app_.last_busy; }
    void set_last_info(const tonecodec::TransmissionInfo& info) override { app_.last_info = info; }
    std::string note(const tonecodec::TransmissionInfo& info) const override { return app_._note(info); }
    bool start_tx(std::vector<float> audio, const std::string& note) override {
        return app_._start_tx(std::move(audio), note, true, false, false);
    }
    // Only one pending callback is held, so a second call before its result is collected replaces
    // the first done; the Host contract of one build at a time relies on this.
    void build_audio(std::function<tonecodec::Transmission()> build, std::function<void(Built)> done) override {
        done_ = std::move(done);
        builder_.submit(std::move(build));
    }
    // Polled from the tab's tick: returns at once while the worker has no finished result, and
    // otherwise hands it to the stored done on the window thread.
    void collect_builds() override {
        auto result = builder_.take();
        if (!result) return;
        // std::exchange clears done_ before done runs, so a done that starts the next build keeps
        // the new callback it stores. A result that arrives with no stored done is dropped.
        if (auto done = std::exchange(done_, nullptr)) done({.tx = std::move(result->tx), .error = result->error});
    }
    tk::Dialogs& dialogs() override { return app_.dialogs; }
    std::string root_path() const override { return app_.root.path(); }
    sitelink::StatePath state_path() const override { return app_.options().state_path; }
    bool open_url(const std::string& url) override { return open_browser(url); }
    tk::Widget build_station(const tk::Widget& parent) override { return app_._build_station(parent); }
    tk::Widget build_listening(const tk::Widget& parent) override { return app_._build_listening(parent); }
    void add_log(const tk::Widget& log) override { app_.logs.push_back(log); }

private:
    App& app_;
    // Segments are built here, apart from the Transmit tab's builds; closing waits for
    // the one running.
    BuildWorker builder_;
    std::function<void(Built)> done_;
};

}  // namespace

// The host keeps a reference to app, so the App must outlive the returned object.
std::unique_ptr<streampanel::Host> make_stream_host(App& app) { return std::make_unique<StreamHost>(app); }

}  // namespace zelvo::desk
