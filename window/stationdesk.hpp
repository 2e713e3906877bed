// stationdesk: the operator window of ZELVO.
//
// The program's start-up (`zelvo_main`, the entry the launcher calls), the main window
// object `App` with its eight tabs and bottom bar, the receive path (sound input, the
// decode worker, the audio pump, decoded events, saving received files, decoding WAV
// files), the 50 ms poll loop and closing. The shared look, the choice tables and the
// small window helpers come from deskstyle and are re-exported here.
//
// Threads: everything of App runs on the window thread (the thread that made its
// Interp), except the sound library's input callback, which only appends blocks to
// `in_q`, and the decode worker, which only touches `_dec_in`, `_dec_out`, `_dropped` and,
// under `_dec_lock`, the receiver; the window thread never waits for the worker. Other
// threads reach the window through `ui_q`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "chartview.hpp"
#include "deskstyle.hpp"
#include "memberwin.hpp"
#include "online_rules.hpp"
#include "replychat.hpp"
#include "sitelink.hpp"
#include "streampanel.hpp"
#include "tkwrap.hpp"
#include "tonecodec.hpp"
#include "zelvocommon.hpp"

#include "tonecodec/events.hpp"
#include "tonecodec/receiver.hpp"
#include "txlogic.hpp"

namespace zelvo::desk {

// ---------------------------------------------------------------- receiver events

using tonecodec::BigFileEvent;
using tonecodec::DecoderEvent;
using tonecodec::EndToneEvent;
using tonecodec::FecEvent;
using tonecodec::FileEvent;
using tonecodec::LostEvent;
using tonecodec::MessageEvent;
using tonecodec::PackedEvent;
using tonecodec::SyncEvent;
using Events = std::vector<DecoderEvent>;

// The kind name of an event ("sync", "message", ...).
std::string_view kind_of(const DecoderEvent& e);

// ---------------------------------------------------------------- receiver

// The nine live status values of a receiver, copied right after a feed.
struct DecoderSnapshot {
    bool receiving = false;
    bool header_ready = false;
    std::optional<std::string> live_path;
    std::optional<std::string> kind;  // "text", "file" or none
    bool breaking = false;
    std::optional<double> progress;   // 0..1
    std::optional<std::string> file_name;
    std::optional<double> seconds_left;
    std::string partial_text;
};

// What the window needs of a multi-speed receiver. Not thread-safe: the window calls it
// under `_dec_lock` only.
class Receiver {
public:
    virtual ~Receiver() = default;
    // samples: mono audio at tonecodec::FS, any length. May throw.
    virtual Events feed(std::span<const float> samples) = 0;
    // The audio has ended (a whole recording): what waits for more audio decides now.
    virtual Events finish() { return {}; }
    virtual void reset() = 0;
    virtual void set_sensitivity(double sensitivity) = 0;
    // Profile name -> best synchronisation score since the last report, in the
    // receiver's profile order; the scores start over.
    virtual std::vector<std::pair<std::string, double>> sync_report() = 0;
    virtual DecoderSnapshot snapshot() const = 0;
};

// The modem's AutoDecoder with every speed profile and its own default thresholds.
std::unique_ptr<Receiver> make_auto_receiver();

// The sync threshold and per-symbol minimum of a sensitivity (0..1, clamped).
std::pair<double, double> thresholds_for(double sensitivity);

// A mono WAV recording as audio at FS. Throws with a text for the operator.
std::vector<float> read_wav(const std::filesystem::path& path);

// ---------------------------------------------------------------- sound

// An open input stream; closing is idempotent, and the destructor closes.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual void close() = 0;
};

// The sound library as the window uses it. One instance per program; any thread.
// What play() throws when the output cannot be opened at all, so no sound went out.
class OutputUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    // Whether the library could be loaded and started.
    virtual bool available() const = 0;
    virtual const DeviceSource& devices() const = 0;
    // Opens and starts a mono 32-bit float input at FS delivering blocks of `block`
    // frames to on_block on the library's audio thread. device: a device number, or no
    // value for the default input. Throws std::runtime_error with the library's text.
    virtual std::unique_ptr<InputStream> open_input(std::optional<int> device, int block,
                                                    std::function<void(std::span<const float>)> on_block) = 0;
    // Plays mono audio at FS on an output device (no value: the default output) and
    // returns when it has played or stop_all() cut it short. Blocks: call it on a
    // playback thread. Throws std::runtime_error with the library's text; an
    // OutputUnavailable when the output could not be opened.
    virtual void play(std::span<const float> audio, std::optional<int> device) = 0;
    // As play(), but does not start, or ends at its next block, once `cancelled` is set.
    virtual void play_until(std::span<const float> audio, std::optional<int> device,
                            const std::atomic<bool>& cancelled) {
        if (!cancelled) play(audio, device);
    }
    // Stops every playback of this process.
    virtual void stop_all() = 0;
};

// PortAudio, started on first use; unavailable when it cannot be started.
AudioSystem& portaudio_system();

// ---------------------------------------------------------------- window messages

// What worker threads and timers post on ui_q. Online results whose shapes belong to
// the online hooks travel as JSON under their kind name.
struct TxDone {
    std::int64_t tx_id = 0;
};
struct TxError {
    std::int64_t tx_id = 0;
    std::string text;
    bool nothing_sent = false;  // the output never opened: no sound went out
};
struct RegisterDone {
    std::string callsign;
    std::string status;
};
struct Located {
    std::optional<LatLon> where;
};
// kind "notes", "feedback_done", "update_info" or "update_done".
// update_info: {"info": object or null, "error": text or null, "manual": bool};
// update_done: {"info": object, "result": object or null, "error": text or null}.
struct OnlineMessage {
    std::string kind;
    nlohmann::ordered_json payload;
};
// A result of the Feedback tab's website traffic.
struct FeedbackMessage {
    replychat::Result result;
};
using UiMessage = std::variant<TxDone, TxError, RegisterDone, Located, OnlineMessage, FeedbackMessage>;

// One job of the decode worker: every block one pump run took, joined, and its level;
// or a change to the receiver made in its turn (`change` set: a reset, a sensitivity).
struct DecodeJob {
    std::vector<float> samples{};
    double rms_db = 0.0;
    std::uint64_t seq = 0;  // feeds are numbered in the order they were taken
    std::function<void(Receiver&)> change{};
};
// One result of the decode worker. A failed feed has no snapshot and `error` set.
struct DecodeResult {
    Events events{};
    std::optional<DecoderSnapshot> snapshot{};
    double rms_db = 0.0;
    std::string error{};
    std::uint64_t seq = 0;  // the feed's
    std::vector<std::pair<std::string, double>> sync{};  // the receiver's report after it
};

// Feeds whose audio was dropped before the worker reached them (the window heard its
// own transmission): ranges of feed numbers. The window adds them; the window and the
// worker ask. Any thread.
class DroppedFeeds {
public:
    // Feeds from .. to - 1 are dropped.
    void drop(std::uint64_t from, std::uint64_t to);
    bool dropped(std::uint64_t seq) const;
    // Feeds before seq are all handled: their ranges are forgotten.
    void handled_before(std::uint64_t seq);

private:
    mutable std::mutex m_;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> ranges_;
};

// A received file waiting for its save prompt.
struct ReceivedFile {
    std::string name;
    std::string data;
    bool crc_ok = false;
};

// A heard station as kept under "contacts".
struct ContactPoint {
    std::string loc;
    double t = 0.0;
};
struct ContactRecord {
    std::string loc;
    double t = 0.0;
    std::vector<ContactPoint> hist;
};

// Heard contacts from a stored "contacts" value: entries whose record is not an object or
// whose locator does not normalise are dropped; of "hist" the last MAX_HISTORY items are
// looked at and the good ones kept.
std::vector<std::pair<std::string, ContactRecord>> load_contacts(const nlohmann::ordered_json& stored);

// The capture of everything heard: a mono 16-bit WAV file at FS whose header is
// completed on close. Writing stops before the file would pass the format's 4 GiB limit.
class HeardWav {
public:
    // Creates (or replaces) the file. Throws std::system_error.
    explicit HeardWav(const std::filesystem::path& path);
    ~HeardWav();
    HeardWav(const HeardWav&) = delete;
    HeardWav& operator=(const HeardWav&) = delete;
    enum class Write { ok, full, failed };
    // Appends samples (clipped, times 32767, truncated). `full` when they would pass
    // the limit (nothing written), `failed` on an I/O error.
    Write write(std::span<const float> samples);
    // Completes the header and closes; false on an I/O error. Idempotent.
    bool close();
    std::uint64_t data_bytes() const { return data_bytes_; }
    // Bytes of sample data the format can describe.
    static std::uint64_t max_data_bytes();
    // For tests: pretend this many data bytes were written already.
    void _pretend_written(std::uint64_t bytes) { data_bytes_ = bytes; }

private:
    std::FILE* f_ = nullptr;
    std::uint64_t data_bytes_ = 0;
};

// ---------------------------------------------------------------- the main window

}  // namespace zelvo::desk
namespace zelvo::walkthrough {
class Tour;
class Host;
class Platform;
}  // namespace zelvo::walkthrough
namespace zelvo::desk {

// Test and platform seams of the window object. Defaults: the Tk dialogs, PortAudio, the
// monotonic clock, the modem's receiver, the shared state file, the module folder.
struct AppOptions {
    bool online = false;
    tk::Dialogs* dialogs = nullptr;
    AudioSystem* audio = nullptr;
    std::function<double()> clock{};
    std::function<std::unique_ptr<Receiver>()> make_receiver{};
    sitelink::StatePath state_path{};
    std::optional<std::filesystem::path> heard_dir{};  // folder of HEARD_WAV
    std::shared_ptr<walkthrough::Platform> tour_platform{};  // the guided tour's window manager
    std::optional<std::filesystem::path> update_dir{};  // receives update downloads (default APP_DIR)
    std::function<double()> wall_clock{};  // seconds since the epoch (heard contacts)
    chartview::Fetcher tile_fetcher{};     // the map's tiles (default: the tile server)
};

class App;

// A WAV recording being decoded on a thread of its own (decode_worker.cpp).
class FileDecode;

using streampanel::Tcp2Tab;

// The stream tab's view of the window.
std::unique_ptr<streampanel::Host> make_stream_host(App& app);

using replychat::FeedbackTab;

// The Feedback tab's view of the window: its online flag, its queue, its state file.
std::unique_ptr<replychat::Host> make_feedback_host(App& app);

class App {
public:
    static constexpr int POLL_MS = desk::POLL_MS;

    // Builds the whole main window into the main window "." of tk and runs the first
    // poll pass. Throws what a step throws.
    App(tk::Interp& tk, AppOptions options = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    double now() const;

    // ------------------------------------------------ receive tab and log
    void log_line(const std::string& text, const std::string& tag = "", bool stamp = true);
    void clear_log();
    void on_sensitivity();
    void _rx_say(const std::string& text);

    // ------------------------------------------------ poll loop
    void poll();
    void post(UiMessage m) { ui_q.put(std::move(m)); }

    // ------------------------------------------------ input and worker
    void toggle_listen();
    bool start_listening(bool quiet = false);
    void stop_listening();
    void _open_heard_wav();
    void _close_heard_wav();
    void enable_threaded_rx();
    // Resets the receiver. drop: the audio of this listening taken so far is not
    // decoded and what it gave is not shown (audio from before the last stop still is).
    void _reset_decoder(bool drop = true);
    // Runs change on the receiver: in the worker's turn when it runs, else at once.
    void _with_decoder(std::function<void(Receiver&)> change);
    void _rx_collect();
    // Keeps the receiver's best synchronisation scores for the hint.
    void _note_sync(const std::vector<std::pair<std::string, double>>& report);
    void _sync_hint();

    // ------------------------------------------------ pump and status
    void pump_audio();
    void _rx_after(const Events& events, const DecoderSnapshot& d, double rms_db);

    // ------------------------------------------------ events, files
    void handle_events(const Events& events, const std::string& source = "");
    void _station_id_heard(const std::string& callsign, const std::string& role, bool ok,
                           const std::string& source = "",
                           const std::optional<std::string>& loc = std::nullopt);
    void save_next();
    // Asks for a WAV recording and decodes it on a worker thread; the window stays usable
    // and shows the progress on the Receive status line. One recording at a time.
    void decode_file();
    bool decoding() const { return bool(_file_decode); }
    // Poll: shows what the recording's decoder found since the last pass.
    void _decode_collect();
    // Puts a live receive status on the Receive status line (with the progress of a
    // recording being decoded in front of it).
    void _show_rx_status(const std::string& live);

    // ------------------------------------------------ closing
    void close();
    void _really_close();
    bool closed() const { return closed_; }

    // ------------------------------------------------ transmission parameters
    // The settings as they stand now (every getter below reads them afresh).
    StationSettings settings() const;
    const tonecodec::Profile& profile() const;
    int fec_level() const;
    int comp_mode() const;
    double lead_in_s() const;
    double key_seconds() const;
    double pause_seconds() const;
    double tot_seconds() const;
    double tot_limit() const;
    bool _id_data() const;
    tonecodec::TransmitTiming _timing() const;
    void on_vox();

    // ------------------------------------------------ direct messages
    void on_dm();
    std::optional<std::string> _dm_path(bool strict = true) const;

    // ------------------------------------------------ compression plan
    std::optional<FilePlan> _file_plan(const std::string& path);

    // ------------------------------------------------ identification clock
    double since_id_s() const { return since_id_s(now()); }
    double since_id_s(double at) const { return desk::since_id_s(comm_start, last_id_t, at); }
    void tick_id();
    bool send_callsign();
    void on_id_mode();

    // ------------------------------------------------ location
    int _loc_chars() const;
    std::optional<std::string> _my_locator() const;
    bool _need_location(bool quiet = false);
    std::string _loc_status_text() const;
    void _save_loc();
    void on_loc_toggle() { _save_loc(); }
    void on_location_apply();
    void use_computer_location();

    // ------------------------------------------------ transmit tab
    // What the tab would send, as a build to run (window thread: reads the widgets, says
    // "Nothing to send" itself and gives no value then).
    std::optional<BuildWorker::Job> _tx_job();
    std::string _note(const tonecodec::TransmissionInfo& info) const;
    void update_info();
    std::pair<std::string, bool> _time_text(const tonecodec::AirTimeEstimate& est, const std::string& note = "") const;
    void on_mode();
    void browse_file();
    void on_show_old();
    void transmit();
    // Builds what make_job gives off the window thread, then starts it (server: a request).
    void _send_built(const std::function<std::optional<BuildWorker::Job>()>& make_job, bool server);
    bool _start_tx(std::vector<float> audio, const std::string& note, bool server = false, bool id_only = false,
                   bool confirm = true);
    void stop_tx();
    void _tx_finished(const std::string& status);
    void save_wav(bool server = false);
    // Runs job on the build thread; done(transmission) follows on the window thread.
    // Stop and a newer build drop it. Failures show "Cannot build audio".
    void _build_async(BuildWorker::Job job, std::function<void(tonecodec::Transmission)> done);
    void _build_tick();  // the poll's turn: hands a finished build on
    // The Server tab's request as a build (its tab fills this in); no value: nothing to send.
    std::function<std::optional<BuildWorker::Job>()> _srv_job;

    // ------------------------------------------------ automatic identification
    void on_auto_id();
    std::optional<std::string> auto_id_reason() const { return auto_id_reason(now()); }
    std::optional<std::string> auto_id_reason(double at) const {
        return desk::auto_id_reason(comm_start, last_tx_end, last_busy, at);
    }
    void auto_id_tick();

    // ------------------------------------------------ server tab
    void _fix_path();
    // The request the tab would send, as a build (says "Nothing to send" itself).
    std::optional<BuildWorker::Job> _make_srv_job();
    void send_to_server();
    void _after_server_send();
    void on_smode();
    void browse_srv_file();
    void srv_update_info();
    void _located(const std::optional<LatLon>& lat_lon);
    std::optional<bool> _dm_for_me(const std::optional<std::string>& path) const;
    std::optional<bool> _announce_data(const std::optional<std::string>& path,
                                       const std::string& source = "");
    void _remember_contact(const std::string& callsign, const std::string& loc);
    double wall_now() const;
    // How long ago wall-clock time t was, seen from now: "12 min ago", "3 h ago", "2 days ago".
    static std::string _ago(double now, double t);
    std::vector<chartview::MapContact> _contact_points() const;  // latest positions, by callsign
    std::vector<chartview::MapContact> _history_points() const;  // earlier positions
    void _refresh_map();
    void on_map_tiles();
    void on_appearance();
    // Empty: the theme or look in force.
    void restyle(std::string theme = "", std::string look = "");
    bool _location_missing() const { return REQUIRE_LOCATION && my_locator.empty(); }
    // ------------------------------------------------ tab changes and the guided tour
    // Tells the map, the notices and the Feedback tab whether they are in front; while a
    // tour runs only keeps the map inactive.
    void _on_tab_changed();
    void start_tutorial();
    void _tour_closed(bool completed);
    // Asks once, on the first start, whether to take the tour.
    void maybe_start_tutorial();
    // The map widget, when the Map tab has one.
    std::optional<tk::Widget> _map_widget() const;
    void _map_set_active(bool active);
    walkthrough::Tour* _tour = nullptr;  // the running tour, set and cleared by the tour
    bool map_active = false;             // what the map was last told

    // ------------------------------------------------ website account
    // Opens the sign-in window, or raises the one that is open.
    void open_login();
    // Shows the stored account (or none) in the Settings tab's account box.
    void _show_account();

    // ------------------------------------------------ online hooks
    // Notifications tab.
    void _build_notes(const tk::Widget& f);
    void _style_notes();
    void start_notes_fetch(bool manual = false);
    // payload: {"notes", "error", "manual"} as notes_payload makes it.
    void _notes_arrived(const nlohmann::ordered_json& payload);
    void _notes_arrived(std::optional<std::vector<sitelink::SiteNotification>> notes,
                        const std::optional<std::string>& err, bool manual);
    bool _notes_tab_visible() const;
    void _notes_looked_at();
    void _tab_badge(std::optional<std::size_t> unread = std::nullopt);
    void _render_notes();
    // Feedback window.
    void open_feedback();
    void submit_feedback();
    void _feedback_done(const nlohmann::ordered_json& result);
    // Periodic checks, the automatic-checks box and log-out.
    void _online_tick();
    void on_check_updates();
    void on_logout();
    // Update check and offer.
    void start_update_check(bool manual = false);
    void _offer_update(const nlohmann::ordered_json& info);
    // Ends the website threads and timers of the online hooks (closing).
    void _stop_online();

    // ------------------------------------------------ members
    tk::Interp& tk;
    tk::Widget root;
    bool online = false;

private:
    std::unique_ptr<tk::Dialogs> own_dialogs_;  // the Tk dialogs when none were given

public:
    tk::Dialogs& dialogs;
    AudioSystem& audio;

    std::unique_ptr<Receiver> decoder;
    // Whether the receiver is inside a frame, as of its last feed (written by whichever
    // thread feeds it, read by the stream tab on the window thread).
    std::atomic<bool> rx_receiving{false};
    Queue<std::vector<float>> in_q;
    std::atomic<bool> rx_threaded{false};
    std::recursive_mutex _dec_lock;
    Queue<DecodeJob> _dec_in;
    Queue<DecodeResult> _dec_out;
    std::thread _dec_thread;
    tk::Var record_heard;
    std::unique_ptr<HeardWav> _heard_wav;
    std::vector<std::pair<std::string, double>> _sync_seen;
    double _sync_hint_at = 0.0;
    Queue<UiMessage> ui_q;
    std::unique_ptr<InputStream> stream;
    std::shared_ptr<FileDecode> _file_decode;  // the recording being decoded, if any
    std::uint64_t polls = 0;                   // poll passes so far

    std::int64_t tx_id = 0;
    int tx_count = 0;
    bool playing = false;
    double meter_db = -90.0;
    std::deque<ReceivedFile> save_queue;
    bool saving = false;
    bool server_tx = false;
    double deaf_until = 0.0;
    std::optional<double> last_id_t;
    std::optional<double> comm_start;
    // The identification clock as it was before the running transmission started, put
    // back when that transmission could not be played at all.
    struct IdClock {
        std::optional<double> last_id_t, comm_start;
        int tx_count = 0;
    } _id_before;
    std::vector<double> pending_ids;
    bool id_only_tx = false;
    double last_busy = -std::numeric_limits<double>::infinity();
    bool closing = false;
    double close_wait_from = 0.0;
    double last_tx_end = -std::numeric_limits<double>::infinity();
    tk::Var auto_id;
    bool _ends_with_id = false;
    std::optional<std::string> sender;
    std::optional<Announcement> _announce;
    std::optional<std::string> _rx_kind;

    nlohmann::ordered_json account = nlohmann::ordered_json::object();
    std::set<std::string> _tried;
    bool _register_busy = false;
    double _retry_at = 0.0;
    bool _update_busy = false;
    std::optional<nlohmann::ordered_json> _pending_update;
    tk::Var update_status;
    tk::Var check_updates;
    std::vector<sitelink::SiteNotification> _notes;
    std::set<long long> _notes_new;
    bool _notes_busy = false;
    double _notes_next = 0.0;
    std::set<long long> _notes_seen;
    tk::Var notes_status;
    tk::Widget notes_box;
    bool _notes_unreadable_logged = false;  // one log line per spell of unreadable lists
    bool _download_busy = false;            // an update download runs
    tk::Widget _fb_win;                     // the feedback window last opened (empty: none)
    bool _fb_sending = false;
    tk::Var fb_kind, fb_contact, fb_include_cs, fb_status;
    tk::Widget fb_text, fb_send;
    std::string _fb_callsign;               // the callsign the include box offers
    std::vector<tk::Command> _fb_cmds;      // the feedback window's commands
    tk::TimerId _logout_timer = 0;
    OnlineWorkers _online_workers;          // after ui_q: joined before it goes

    tk::Var dark_mode, look, id_mode, loc_on;
    std::string my_locator;
    tk::Var loc_entry, loc_prec, loc_status, map_tiles, map_status;
    std::vector<std::pair<std::string, ContactRecord>> contacts;

    tk::Widget nb, id_btn, id_label, id_status_label, tx_status_label, srv_status_label;
    std::string id_label_bg;
    tk::Var id_status;
    std::vector<std::unique_ptr<ScrollFrame>> _scrolls;
    std::unique_ptr<streampanel::Host> _tcp_host;
    std::unique_ptr<Tcp2Tab> tcp;
    std::unique_ptr<replychat::Host> _fb_host;
    std::unique_ptr<FeedbackTab> fbtab;
    std::unique_ptr<memberwin::AccountWindow> _account_win;
    std::vector<std::unique_ptr<memberwin::AccountWindow>> _closed_account_wins;  // requests may still run
    tk::Var account_line;
    tk::Widget login_btn;
    ScrollFrame* fb_tab = nullptr;
    ScrollFrame* cfg_scroll = nullptr;
    ScrollFrame* notes_tab = nullptr;
    ScrollFrame* map_tab = nullptr;
    std::unique_ptr<chartview::MapView> map_view;

    // Transmit tab.
    tk::Var callsign, morse, mode, file_path, dm_on, dm_to, level, lead_in, out_dev, speed,
        show_old, fec, comp, vox, key_s, pause_s, tot_s, tx_status, tx_info, tx_time;
    PlanCache _comp_cache;
    tk::Widget dm_entry, text_box, message, file_box, time_label, tx_btn, stop_btn, save_btn;

    // Receive tab.
    tk::Var in_dev, sensitivity, sens_text, rx_status, meter_text;
    tk::Widget listen_btn, meter, log, decode_btn;
    std::unique_ptr<StatusLine> rx_status_line;
    std::vector<tk::Widget> logs;

    // Server tab (the parts the receive path drives).
    tk::Var srv_status, srv_meter_text, path, smode, sfile_path, srv_info, srv_time, srv_path_note;
    tk::Widget stext_box, smessage, sfile_box, srv_time_label;
    tk::Widget srv_log, srv_listen_btn, srv_meter, srv_send_btn, srv_stop_btn;

    // Settings tab.
    tk::Widget key_box, srv_key_box, speed_box;

    // Transmissions: the description of the audio built last, when the input was last
    // opened, when auto callsign may next try to open it, the build and playback threads.
    std::optional<tonecodec::TransmissionInfo> last_info;
    double _listen_from = -std::numeric_limits<double>::infinity();
    double _auto_reopen_at = -std::numeric_limits<double>::infinity();
    std::function<void(tonecodec::Transmission)> _build_done;
    std::unique_ptr<BuildWorker> _builder = std::make_unique<BuildWorker>();
    std::unique_ptr<Player> _player;
    Workers _loc_threads;

    // Builders.
    tk::Widget _build_station(const tk::Widget& parent);
    tk::Widget _build_listening(const tk::Widget& parent);
    void _build_tx(const tk::Widget& parent);
    void _build_rx(const tk::Widget& parent);
    void _build_srv(const tk::Widget& parent);
    void _build_map(const tk::Widget& f);
    void _build_settings(const tk::Widget& f);

    const AppOptions& options() const { return opts_; }

private:
    // A Tcl command kept for the life of the window; returns its name.
    tk::Value cmd(std::function<void()> fn, std::string_view hint = "cb");
    tk::Var var(const tk::Value& initial) { return tk.variable(initial); }
    void keep(tk::Trace t) { traces_.push_back(std::move(t)); }
    void handle_message(const UiMessage& m, bool& ended);
    bool poll_tick();
    void _decode_worker();
    std::filesystem::path heard_path() const;

    AppOptions opts_;
    std::vector<tk::Command> cmds_;
    std::vector<tk::Trace> traces_;
    std::atomic<bool> stopping_{false};
    std::uint64_t _feed_seq = 0;         // feeds taken so far (window thread)
    std::uint64_t _listen_seq = 0;       // the first feed of this listening
    DroppedFeeds _dropped;
    bool closed_ = false;
    tk::TimerId poll_timer_ = 0;
    std::set<tk::TimerId> save_timers_;
    std::unique_ptr<walkthrough::Host> tour_host_;
    std::unique_ptr<walkthrough::Tour> tour_owner_;  // the last tour made; kept past its stop
};

// The program: styles the hidden main window, shows the splash, asks for consent, builds
// App and runs the event loop until the window is closed. `ask` replaces the consent
// window (tests).
struct MainOptions {
    std::function<bool()> ask;
    double splash_s = SPLASH_S;
    std::function<void(tk::Interp&, App&)> started;  // after the window is built (tests)
    sitelink::StatePath state_path;                  // the state file (default STATE_FILE)
};
void main(const MainOptions& options = {});

// The one hook of a test build into the program (the programs set none): main() calls it
// once the window is up, before the event loop, and keeps what it returns until the loop
// has ended. Set it before main() runs.
using StartHook = std::function<std::shared_ptr<void>(tk::Interp&, App&)>;
void set_start_hook(StartHook hook);

}  // namespace zelvo::desk

// The entry the launcher calls.
extern "C" void zelvo_main();
