// answerbox: the request/reply radio server of ZELVO (the program ZELVO-Answer), and the
// base of every server window.
//
// The server listens all the time, recognises requests (a text equal to the trigger, or a
// message sent to a routed path), queues one reply per request, holds it until the
// client's end tone (then `after_end` seconds) or the fallback wait, and transmits the
// replies one at a time, deaf while it sends and for GUARD_S afterwards.
//
// Two layers:
// - `Server` is the engine: settings, recognition, the reply queue, timing, building and
//   playing replies, the audio pump, status texts. Plain C++: no Tk. Time comes from an
//   injected clock, sound from a desk::AudioSystem (PortAudio in the program, the
//   test support's StandinAudio "virtual air" in tests), the receiver from a factory.
// - `ServerWindow` is the Tk window on top: it mirrors the settings into Tk variables,
//   shows the log, the status line and the meter, and runs the engine's poll every
//   POLL_MS on the window thread.
//
// How a derived server (the stream servers, the relay server) uses this header:
//   class EchoServer : public answerbox::Server {
//   public:
//       using Server::Server;                       // takes ServerOptions
//       std::string title() const override { return "..."; }
//       void handle_events(const Events& e) override { ...; Server::handle_events(rest); }
//       void on_tick() override { ... }             // the base one is empty
//       void start_server() override { Server::start_server(); if (running) ...; }
//   };
//   answerbox::run([](answerbox::ServerOptions o) { return std::make_unique<EchoServer>(std::move(o)); });
// Start-up is two-phase: the constructor only makes state (no virtual call reaches the
// derived class from there); `start()` loads the settings, applies VOX and sensitivity
// and sets the window title; ServerWindow::start() then runs the first poll and schedules
// start_server 500 ms later. Headless tests call Server::start() and drive poll()
// themselves. Every hook is a virtual member; an override that extends calls the base:
//   title, start_server, stop_server, update_status, log_routes (the start lines naming
//   the routes), route_for, handle_events, schedule_reply, _what, on_end_tone,
//   transmit_reply (takes the whole ReplyEntry), _tx_finished, on_tick (empty here),
//   handle_message (ui_q tags of a derived server), may_dispatch (hold queued replies),
//   busy_status (a status line right after "Transmitting…").
// A derived server that transmits by itself uses reply_options(), _begin_tx() and
// _play_reply() (or play_audio()), as transmit_reply does.
//
// Threads: everything runs on one thread (the window thread), except the sound library's
// input callback, which only puts blocks on `in_q`, and one playback thread per reply,
// which only calls the sound library and puts one message on `ui_q`. Playback threads
// (and the website's callsign listing) are owned by the Server and joined by ~Server
// (after stop_all()); ServerWindow cancels its timers before the engine goes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "deskstyle.hpp"
#include "sitelink.hpp"
#include "stationdesk.hpp"
#include "tkwrap.hpp"
#include "tonecodec.hpp"
#include "zelvocommon.hpp"

namespace zelvo::answerbox {

using desk::Events;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- constants

inline constexpr std::string_view SETTINGS_NAME = "radio_server.json";
inline constexpr std::string_view DOCUMENT_NAME = "document.txt";
inline constexpr std::string_view DEFAULT_TRIGGER = "ping";
inline constexpr std::string_view DEFAULT_REPLY = "pong";
inline constexpr double DEFAULT_DELAY_S = 30.0;      // fallback wait after a request
inline constexpr double DEFAULT_AFTER_END_S = 1.0;   // wait after the client's end tone
inline constexpr std::size_t MAX_PENDING = 5;        // pending + awaiting together
inline constexpr double GUARD_S = 1.5;               // deaf seconds after a transmission
inline constexpr std::string_view DOCUMENT_PATH = "document";
inline constexpr std::string_view TITLE = "ZELVO Radio Server";
inline constexpr int START_DELAY_MS = 500;           // listening starts this long after start()
inline constexpr int INPUT_BLOCK = 1200;             // samples per input block (50 ms at FS)
inline constexpr double MIN_LEVEL = 0.05;            // output level range of a reply
inline constexpr double MAX_LEVEL = 1.0;
// Longest document file read for a reply; longer files are refused before any work.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = std::size_t(1) << 20;
// Log lines kept by the engine for whoever did not take them as they came (the window's
// log keeps as many: desk::LOG_KEEP_LINES).
inline constexpr std::size_t LOG_KEEP = 2000;
static_assert(LOG_KEEP == desk::LOG_KEEP_LINES);

// Longest text, in characters, that each text setting takes from the settings file; a
// longer value keeps the default. The callsign is held to what an identification frame
// carries: every character of it is also spoken or keyed with each reply.
inline constexpr std::size_t MAX_CALLSIGN_CHARS = tonecodec::ID_MAX_CHARS;
inline constexpr std::size_t MAX_LOCATION_CHARS = 64;   // a locator or "lat, lon"
inline constexpr std::size_t MAX_DEVICE_CHARS = 256;    // out_dev, in_dev
inline constexpr std::size_t MAX_LABEL_CHARS = 256;     // speed, fec (the longest label has 67)
inline constexpr std::size_t MAX_TRIGGER_CHARS = 1000;
inline constexpr std::size_t MAX_REPLY_CHARS = 1000;
inline constexpr std::size_t MAX_NUMBER_CHARS = 64;     // a number setting given as text

// The folder of this module (the program folder); SETTINGS_FILE and DOCUMENT_FILE lie there.
const fs::path& module_dir();
const fs::path& SETTINGS_FILE();
const fs::path& DOCUMENT_FILE();

// ---------------------------------------------------------------- settings

enum class SettingKind { text, flag, number };
struct SettingSpec {
    std::string_view name;
    SettingKind kind;
};

// The 20 persisted settings, in their stored order. Each name is the JSON key.
inline constexpr std::array<SettingSpec, 20> _SAVED = {{
    {"callsign", SettingKind::text},   {"morse", SettingKind::flag},
    {"id_new", SettingKind::flag},     {"loc_on", SettingKind::flag},
    {"location", SettingKind::text},   {"out_dev", SettingKind::text},
    {"in_dev", SettingKind::text},     {"level", SettingKind::number},
    {"lead_in", SettingKind::number},  {"speed", SettingKind::text},
    {"fec", SettingKind::text},        {"vox", SettingKind::flag},
    {"key_s", SettingKind::number},    {"pause_s", SettingKind::number},
    {"tot_s", SettingKind::number},    {"sensitivity", SettingKind::number},
    {"trigger", SettingKind::text},    {"reply", SettingKind::text},
    {"delay", SettingKind::number},    {"after_end", SettingKind::number},
}};

// The most characters a setting's text may have when it is loaded from the file.
std::size_t setting_chars_max(const SettingSpec& spec);

// The 20 settings as text, the way a Tk variable holds them: text as typed, flags "1"/"0",
// numbers as their text (which may be something that is no number, typed by the operator).
class ServerSettings {
public:
    ServerSettings();  // every setting at its default
    // Throws InternalError for a name that is not one of the 20.
    const std::string& get(std::string_view name) const;
    void set(std::string_view name, std::string value);
    static std::string default_value(std::string_view name);

    // The settings file's object: keys in stored order; a number that cannot be read as
    // a finite number is left out.
    nlohmann::ordered_json to_json() const;
    // The file's text: two-space indentation, non-ASCII as \uXXXX, no final newline.
    std::string dump() const;
    // Takes the keys of a parsed object. Returns one sentence per refused key (the key
    // keeps its value), naming the key: a value its kind cannot take, or a text longer
    // than the setting's limit (setting_chars_max). Keys not among the 20 are ignored.
    std::vector<std::string> load_json(const nlohmann::json& object);

private:
    std::map<std::string, std::string, std::less<>> values_;
};

// A number typed into a setting: its value when the whole text is a finite decimal
// number, else no value.
std::optional<double> parse_number(std::string_view text);
// A Tk boolean word or number as a flag; no value for anything else.
std::optional<bool> parse_flag(std::string_view text);

// ---------------------------------------------------------------- queue and messages

// One waiting reply: when it may go and which route it answers. `text` is the request's
// message text (the relay server's routes use it).
struct ReplyEntry {
    double due = 0.0;    // seconds of Server::now()
    std::string kind{};  // "text", "document", or a derived server's route
    std::string text{};
};

// What other threads post on ui_q. tag "tx_done" (tx_id) and "tx_error" (tx_id, text)
// are the base window's; derived servers use their own tags with `payload`.
struct ServerQueueMessage {
    std::string tag{};
    std::int64_t tx_id = 0;
    std::string text{};
    nlohmann::json payload{};
};

// The route kind of a message's path: "document" for the path "document", no value
// for no path or another path. No route ever makes a file name from the path.
std::optional<std::string> route_for(const std::optional<std::string>& path);

// One line of the server log: "[HH:MM:SS] " + text, coloured by tag ("ok", "bad",
// "note", "tx", or empty).
struct LogLine {
    std::string stamp;  // "[12:34:56] "
    std::string text;
    std::string tag;
};

// What the window shows besides the settings; the engine keeps it current.
struct ServerDisplay {
    std::string status = "Not running.";
    std::string counts;
    std::string meter_text;
    double meter = 0.0;  // 0..100
    std::string sens_text;
    std::string run_text = "Start server";
    bool key_box_enabled = true;
};

// ---------------------------------------------------------------- the engine

struct ServerOptions {
    bool online = false;                  // list the callsign on the website at each start
    desk::AudioSystem* audio = nullptr;   // default: PortAudio
    std::function<double()> clock{};      // default: the monotonic clock, in seconds
    std::function<std::unique_ptr<desk::Receiver>()> make_receiver{};  // default: the modem's
    std::optional<fs::path> settings_file{};  // default: SETTINGS_FILE()
    std::optional<fs::path> document_file{};  // default: DOCUMENT_FILE()
    std::optional<fs::path> audio_dir{};   // callsign and website clips; default the modem's
    sitelink::StatePath state_path{};      // the website client's state file
    // Replaces the website's callsign listing (tests); called with the callsign as typed.
    std::function<void(const std::string&)> register_callsign{};
};

class Server {
public:
    static constexpr int POLL_MS = 50;

    // Phase one: state only, no file read, no virtual call.
    explicit Server(ServerOptions options = {});
    // Stops every playback, closes the input and joins the playback threads.
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Phase two, once, by the owner: _load_settings, on_vox, on_sensitivity.
    virtual void start();
    // The window's title.
    virtual std::string title() const { return std::string(TITLE); }

    double now() const;

    // ------------------------------------------------ settings
    const std::string& setting(std::string_view name) const { return settings_.get(name); }
    bool flag(std::string_view name) const;
    // Sets a setting as the operator would (the window mirrors it).
    void set_setting(std::string_view name, std::string value);
    ServerSettings& settings() { return settings_; }
    void _load_settings();
    void _save_settings();
    // A number held as text: `def` when it is not a finite number, else clamped to [low, high].
    static double _number(std::string_view text, double def, double low, double high);
    double _number_of(std::string_view name, double def, double low, double high) const {
        return _number(setting(name), def, low, high);
    }
    const tonecodec::Profile& profile() const;
    bool _website_next();
    int fec_level() const;
    void on_vox();
    void on_sensitivity();
    void log_line(const std::string& text, const std::string& tag = "");
    double _delay_s() const;
    double _after_end_s() const;
    bool matches(const std::string& text) const;
    std::optional<std::string> _norm_location();
    std::optional<std::string> _locator();

    // ------------------------------------------------ lifecycle (hooks: start_server, stop_server)
    void toggle_server();
    virtual void start_server();
    bool _open_stream();
    void restart_listening();
    virtual void stop_server();
    virtual void update_status();
    // The window is closing: save, stop when running. The window destroys itself after.
    void close();

    // ------------------------------------------------ requests (hooks)
    // The route of a path for this server; the base asks answerbox::route_for.
    virtual std::optional<std::string> route_for(const std::optional<std::string>& path) const;
    virtual void handle_events(const Events& events);
    void _add_pending(ReplyEntry entry);
    virtual std::string _what(const std::string& kind) const;
    virtual void schedule_reply(const std::string& text, const std::string& via = "",
                                const std::string& kind = "text", bool wait_for_end_tone = false);
    virtual void on_end_tone();

    // ------------------------------------------------ replies and the poll
    void pump_audio();
    std::pair<tonecodec::Audio, tonecodec::TransmissionInfo> build_reply();
    std::pair<tonecodec::Audio, tonecodec::TransmissionInfo> build_document_reply();
    // Builder options from the settings, for reply text; counts the website clip.
    // website false: no website clip, and the transmission is not counted for it.
    tonecodec::TransmitOptions reply_options(bool website = true);
    // The transmission of a reply text, refused before its audio is made when it would
    // take longer on air than the operator window lets a transmission run without
    // asking (desk::LONG_TX_SECONDS): throws InvalidValue "<what> is too long to send: it
    // would take 2 h 3 min on air, and a reply may take at most 10 min." Throws what
    // the builder throws.
    tonecodec::Transmission build_within_air_limit(const std::string& what, std::string_view text,
                                                   const tonecodec::TransmitOptions& o) const;
    virtual void transmit_reply(const ReplyEntry& entry);
    // Enters the transmitting state: tx_id + 1, transmitting, deaf until the end,
    // receiver reset. Returns the new tx_id.
    std::int64_t _begin_tx();
    // Plays on the output device of the settings as transmission tx_id; a failure to
    // start becomes a "tx_error" on ui_q.
    void _play_reply(tonecodec::Audio audio);
    // Plays on a new owned thread and reports ("tx_done"/"tx_error", tid) on ui_q.
    void play_audio(tonecodec::Audio audio, std::optional<int> dev, std::int64_t tid);
    virtual void _tx_finished();
    // A message of another tag than tx_done/tx_error; true when handled.
    virtual bool handle_message(const ServerQueueMessage&) { return false; }
    // Whether a due reply may start now (besides not transmitting).
    virtual bool may_dispatch() const { return true; }
    // A status line that comes right after "Transmitting…" (the relay's outside requests).
    virtual std::optional<std::string> busy_status() const { return std::nullopt; }
    // The start lines naming the routes (and what they need); logged by start_server.
    virtual void log_routes();
    // One run of the loop, without rescheduling (the window or the test schedules it).
    void poll();
    virtual void on_tick() {}

    // ------------------------------------------------ state (a contract for derived servers)
    bool online = false;
    std::unique_ptr<desk::Receiver> decoder;
    zelvo::Queue<std::vector<float>> in_q;
    zelvo::Queue<ServerQueueMessage> ui_q;
    std::unique_ptr<desk::InputStream> stream;
    bool running = false;
    bool transmitting = false;
    std::int64_t tx_id = 0;
    std::uint64_t tx_count = 0;
    double deaf_until = 0.0;
    std::vector<ReplyEntry> pending;   // sorted by due, stable
    std::deque<ReplyEntry> awaiting;   // oldest first
    double meter_db = -90.0;
    std::int64_t sent = 0;
    ServerDisplay display;
    std::deque<LogLine> log;           // the last LOG_KEEP lines

    // Where log lines and setting changes go as they happen (the window).
    std::function<void(const LogLine&)> on_log;
    std::function<void(std::string_view name)> on_setting;
    // Current time of day as "[%H:%M:%S] " (tests may fix it).
    std::function<std::string()> stamp;

    desk::AudioSystem& audio() { return *audio_; }
    const fs::path& settings_file() const { return settings_file_; }
    const fs::path& document_file() const { return document_file_; }
    const ServerOptions& options() const { return opts_; }

private:
    ServerOptions opts_;
    desk::AudioSystem* audio_;
    fs::path settings_file_, document_file_;
    ServerSettings settings_;
    bool started_ = false;
    // Playback and website jobs; declared last so that they are joined before anything
    // they touch goes.
    Workers workers_;
};

// ---------------------------------------------------------------- the window

// The Tk window of a server, built into the main window "." of tk.
class ServerWindow {
public:
    ServerWindow(tk::Interp& tk, std::unique_ptr<Server> server);
    // Cancels the poll and start timers, then lets the engine go.
    ~ServerWindow();
    ServerWindow(const ServerWindow&) = delete;
    ServerWindow& operator=(const ServerWindow&) = delete;

    // Phase two: server.start(), title, close protocol, the first poll, start_server in
    // START_DELAY_MS. Once.
    void start();
    Server& server() { return *server_; }
    // One poll run and the display refresh; reschedules itself.
    void poll();
    // Copies the engine's display state into the widgets.
    void refresh();
    // The close request: the engine's close, then the window goes.
    void close();
    bool closed() const { return closed_; }

    tk::Interp& tk;
    tk::Widget root, frame, run_btn, meter, log, key_box, loc_entry, in_dev_box, sens_scale;
    std::map<std::string, tk::Var, std::less<>> vars;  // the 20 settings
    tk::Var sens_text, meter_text, status, counts;

private:
    void _build();
    tk::Value cmd(std::function<void()> fn, std::string_view hint = "cb");
    void add_log(const LogLine& line);
    std::unique_ptr<Server> server_;
    std::vector<tk::Command> cmds_;
    std::vector<tk::Trace> traces_;
    tk::TimerId poll_timer_ = 0, start_timer_ = 0;
    bool started_ = false, closed_ = false, syncing_ = false;
};

// ---------------------------------------------------------------- program entry

using ServerFactory = std::function<std::unique_ptr<Server>(ServerOptions)>;

struct MainOptions {
    std::function<bool()> ask{};  // replaces the consent window (tests)
    ServerOptions server{};       // `online` is set to true by run()
    // After the window is built and started (tests).
    std::function<void(tk::Interp&, ServerWindow&)> started{};
};

// The program entry of a server module: icon, consent (declined: returns at once), the
// window of the server `make` builds, with online true, and the event loop until it closes.
void run(const ServerFactory& make, const MainOptions& options = {});
// run() with the template server.
void main(const MainOptions& options = {});

// The one hook of a test build into the server programs (the programs set none): run()
// calls it once the window is started, before the event loop, and keeps what it returns
// until the loop has ended. Set it before run() runs.
using StartHook = std::function<std::shared_ptr<void>(tk::Interp&, ServerWindow&)>;
void set_start_hook(StartHook hook);

}  // namespace zelvo::answerbox

// The entry the launcher calls.
extern "C" void zelvo_main();
