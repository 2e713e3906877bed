// The transmit side of the operator window without any widget: reading the station
// settings into the modem's timing, direct-message paths, the file compression plan
// cache, the station-identification clock, the automatic-identification rule, the texts
// of the Transmit tab, and the two threads behind a transmission (building its audio,
// playing it).
//
// Times are seconds on the window's monotonic clock, always passed in by the caller, so
// tests drive every rule with a clock of their own. Everything here runs on the window
// thread unless a class says otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "squeeze.hpp"
#include "tonecodec.hpp"
#include "zelvocommon.hpp"

namespace zelvo::desk {

class AudioSystem;

// Seconds between two tries of automatic identification to open an input that failed.
inline constexpr double AUTO_ID_REOPEN_S = 5.0;

// ---------------------------------------------------------------- settings

// The number in a setting's text brought into 0..high; `fallback` when the text is not a
// finite decimal number (blank, letters, "nan", "inf").
double seconds_from(std::string_view text, double fallback, double high);

// The station settings as the window's variables hold them, read at one moment.
struct StationSettings {
    std::string speed;     // speed label
    std::string fec;       // error-correction label
    std::string comp;      // compression label
    std::string lead_in;   // texts of the number boxes
    std::string key_s;
    std::string pause_s;
    std::string tot_s;
    bool vox = true;
    bool morse = false;
    std::string id_mode;   // "Station ID" label
    std::uint64_t tx_count = 0;  // transmissions started, the callsign alone not counted

    const tonecodec::Profile& profile() const;   // unknown label: FAST
    int fec_level() const;                        // unknown label: 0
    int comp_mode() const;                        // unknown label: no compression
    double lead_in_s() const;                     // 0..5, blank 0.5
    double key_seconds() const;                   // 0 without VOX, else 0..15
    double pause_seconds() const;                 // 0..MAX_PAUSE_S
    // The modem's clean_tot of the box (fractions kept): TOT_OFF or 30..600.
    double tot_seconds() const;
    // Longest keyed stretch allowed: infinity with the time-out off, else tot - margin.
    double tot_limit() const;
    bool id_data() const;  // the callsign goes out as an identification frame
    // The modem's keyword set; since_id_s is used only without identification frames,
    // locator only with them.
    tonecodec::TransmitTiming timing(double since_id_s, const std::optional<std::string>& locator) const;
};

// ---------------------------------------------------------------- direct messages

// The path of the "Direct message to" box: none when it is clear; the callsign's
// direct-message path; for a callsign the modem refuses, the modem's InvalidValue when
// strict, else "dm" and six zeros (a path of the right length for counting tones).
std::optional<std::string> dm_path_for(bool on, std::string_view to, bool strict);

// Whether a received path is for `me`: none for a public path, true for mine (a stream
// path to me counts too), false for another station's.
std::optional<bool> dm_for_me(const std::optional<std::string>& path, std::string_view me);

// The log line that announces a received frame: `held` is the announcement of the
// sender's opening identification (callsign, " (near ...)" or "", source), answer the
// path's dm_for_me. No value when nothing is to be logged.
struct LogLine {
    std::string text;
    std::string tag;
};
struct Announcement {
    std::string callsign, place, source;
};
std::optional<LogLine> announce_line(const std::optional<Announcement>& held, std::optional<bool> answer,
                                     std::string_view source);

// ---------------------------------------------------------------- compression plan

// The whole content of a file to send; throws InvalidValue with one sentence for the operator.
std::string read_to_send(const std::string& path);

struct FilePlan {
    std::string name;          // name the file goes out under
    std::uint64_t bytes = 0;   // bytes that go out
    squeeze::CompressionInfo info;
};

// The compression plan of one file, kept for one (path, modification time, size, mode)
// at a time so that the preview reads and compresses a file once.
class PlanCache {
public:
    using Planner = std::function<squeeze::PreparedFile(std::string_view name, std::string_view data, int mode)>;
    explicit PlanCache(Planner planner = {});
    // No value when the file cannot be examined or read; the entry held stays then.
    std::optional<FilePlan> plan(const std::filesystem::path& path, int mode);
    bool empty() const { return !key_; }
    int plans_made() const { return plans_made_; }

private:
    struct Key {
        std::string path;
        std::int64_t mtime_ns = 0;
        std::uint64_t size = 0;
        int mode = 0;
        bool operator==(const Key&) const = default;
    };
    Planner planner_;
    std::optional<Key> key_;
    FilePlan value_;
    int plans_made_ = 0;
};

// The preview's compression note ("\nCompression: ..."), or "" for no compression.
std::string comp_note(const std::optional<squeeze::CompressionInfo>& info);

// ---------------------------------------------------------------- identification clock

// Seconds counted for the ten-minute rule at `now`.
double since_id_s(const std::optional<double>& comm_start, const std::optional<double>& last_id_t, double now);

// Takes the callsigns of pending_ids (rising times) that have gone out by `now`: each
// moves last_id_t, and comm_start moves to it or ends (after a callsign-only
// transmission, or the closing callsign of one that ends with one).
void take_ids(std::vector<double>& pending_ids, std::optional<double>& last_id_t,
              std::optional<double>& comm_start, bool ends_with_id, bool id_only, double now);

struct IdLabel {
    std::string text, fg, bg;
    bool operator==(const IdLabel&) const = default;
};
// The clock label at `now`: fg and dim are the palette's text colours, bg its background.
IdLabel id_label_for(const std::optional<double>& comm_start, const std::optional<double>& last_id_t, double now,
                     const std::string& fg, const std::string& dim, const std::string& bg);

// ---------------------------------------------------------------- automatic identification

// "due", "idle" or no value: whether a callsign is wanted at `now`.
std::optional<std::string> auto_id_reason(const std::optional<double>& comm_start, double last_tx_end,
                                          double last_busy, double now);

// Whether the channel counts as clear at `now`: nothing sent, nothing heard, and the
// input listening, for CLEAR_S. listen_from is when the input was (re)opened.
bool channel_clear(double last_tx_end, double last_busy, double listen_from, double now);

// ---------------------------------------------------------------- texts of the Transmit tab

// The one-line note of a built transmission; dm_to is the "Direct message to" entry.
std::string tx_note(const tonecodec::TransmissionInfo& info, std::string_view dm_to);

// The time-on-air lines of an estimate and whether they warn.
std::pair<std::string, bool> time_text(const tonecodec::AirTimeEstimate& est, std::string_view note, double tot,
                                       double tot_limit);

// A character that cannot be sent, written so that it can be read: printable as itself
// (a backslash doubled), \t \n \r, else \xNN, \uNNNN or \UNNNNNNNN.
std::string escaped_char(std::string_view utf8_char);

// The question before a long transmission, or no value when none is needed.
std::optional<std::string> long_tx_question(double seconds, int bursts, double longest, double tot,
                                            double tot_limit, std::string_view callsign);

// ---------------------------------------------------------------- building off the window thread

// Builds transmissions on a thread of its own, one at a time, so that the window stays
// live however long a build takes. submit/take/cancel from one thread (the window's).
class BuildWorker {
public:
    using Job = std::function<tonecodec::Transmission()>;
    struct Result {
        std::uint64_t id = 0;
        std::optional<tonecodec::Transmission> tx;  // no value: the build failed
        std::string error;                          // the failure's one sentence
    };
    BuildWorker() = default;
    ~BuildWorker();  // waits for the running build, drops the rest
    BuildWorker(const BuildWorker&) = delete;
    BuildWorker& operator=(const BuildWorker&) = delete;

    std::uint64_t submit(Job job);
    // The finished build of the latest submitted job, once; results of earlier or
    // cancelled jobs are dropped.
    std::optional<Result> take();
    // The result of every job submitted so far will be dropped.
    void cancel();
    bool busy() const;  // a job whose result has not been taken or dropped yet

private:
    void run();
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<std::uint64_t, Job>> jobs_;
    std::deque<Result> done_;
    std::uint64_t next_ = 0, wanted_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// Plays transmissions, each on a thread of its own that reports its end once. The
// threads are owned: the destructor stops every playback and joins them.
class Player {
public:
    // report(tid, error, nothing_sent): called on the playback thread when the audio has
    // played or was stopped (no error) or when playback failed (its text; nothing_sent
    // when the output never opened, so no sound went out).
    using Report = std::function<void(std::int64_t tid, std::optional<std::string> error, bool nothing_sent)>;
    Player(AudioSystem& audio, Report report);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    void start(std::shared_ptr<const std::vector<float>> audio, std::optional<int> device, std::int64_t tid);
    // Ends every playback at once, also one whose thread has not begun to play yet.
    void stop_all();
    std::size_t running() const;

private:
    struct Run {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> finished{false};
    };
    AudioSystem& audio_;
    Report report_;
    std::vector<std::shared_ptr<Run>> runs_;  // playbacks not yet seen to have finished
    Workers threads_;                        // last: joined before the rest goes
};

}  // namespace zelvo::desk
