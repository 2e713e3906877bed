// The transmit rules of the operator window without widgets (see txlogic.hpp).
#include "txlogic.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "deskstyle.hpp"
#include "stationdesk.hpp"
#include "streamlink.hpp"

namespace zelvo::desk {

// ---------------------------------------------------------------- settings

double seconds_from(std::string_view text, double fallback, double high) {
    // Applies the operator window's transmit rules without touching any widget. It parses the
    // settings into a TransmitTiming, works out direct-message paths and announcements, caches
    // file compression plans, and runs the callsign clock and automatic ID checks. It also writes
    // the status and warning texts. BuildWorker runs jobs one at a time on one lazily started
    // thread: submit replaces any queued job and marks its id as wanted_; run stores a result only
    // while its id is still wanted; take hands that result over once and clears wanted_; cancel
    // forgets it. Player runs each playback as a task on its thread group with its own cancel
    // flag, and reports the outcome through the Report callback.
    std::string s = strip(text);
    std::string_view v = s;
    // One leading '+' is accepted because from_chars rejects a sign of '+'; "++5" gives the
    // fallback.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.front() == '+') return fallback;
    double x = 0.0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    // Trailing text, a failed parse, and "inf" or "nan" (which from_chars accepts) all give the
    // fallback.
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(x)) return fallback;
    // The value is clamped to 0..high: "-3" gives 0, and "9" with high 5 gives 5.
    x = x > 0 ? x : 0.0;
    return high < x ? high : x;
}

const tonecodec::Profile& StationSettings::profile() const {
    const tonecodec::Profile* const* p = ALL_SPEEDS.find(speed);
    // An unknown speed name falls back to FAST.
    return p ? **p : tonecodec::FAST;
}

int StationSettings::fec_level() const {
    const int* v = FEC_CHOICES.find(fec);
    // An unknown error correction choice means level 0, that is none.
    return v ? *v : 0;
}

int StationSettings::comp_mode() const {
    const int* v = COMP_CHOICES.find(comp);
    return v ? *v : squeeze::NONE;
}

double StationSettings::lead_in_s() const { return seconds_from(lead_in, 0.5, 5.0); }

double StationSettings::key_seconds() const {
    // The keying tone is used only with VOX; otherwise it lasts 0 s.
    if (!vox) return 0.0;
    return seconds_from(key_s, tonecodec::DEFAULT_KEY_S, 15.0);
}

double StationSettings::pause_seconds() const {
    return seconds_from(pause_s, tonecodec::DEFAULT_PAUSE_S, tonecodec::MAX_PAUSE_S);
}

double StationSettings::tot_seconds() const {
    return tonecodec::clean_tot(seconds_from(tot_s, tonecodec::DEFAULT_TOT_S, tonecodec::MAX_TOT_S));
}

double StationSettings::tot_limit() const {
    double tot = tot_seconds();
    // TOT_OFF means no limit, so infinity makes every comparison against it false; otherwise the
    // margin is subtracted from the time-out.
    if (tot == tonecodec::TOT_OFF) return std::numeric_limits<double>::infinity();
    return tot - tonecodec::TOT_MARGIN_S;
}

bool StationSettings::id_data() const {
    // REQUIRE_LOCATION forces data IDs whatever id_mode says.
    if (REQUIRE_LOCATION) return true;
    const std::string* m = ID_MODE_LABELS.find(id_mode);
    return (m ? *m : std::string(DEFAULT_ID_MODE)) == "new";
}

tonecodec::TransmitTiming StationSettings::timing(double since_id, const std::optional<std::string>& locator) const {
    const bool data = id_data();
    // With data IDs, the locator goes along and since_id does not; with spoken IDs it is the other
    // way round.
    return tonecodec::TransmitTiming{
        .profile = &profile(),
        .key_s = key_seconds(),
        .pause_s = pause_seconds(),
        .tot_s = tot_seconds(),
        .morse = morse,
        .since_id_s = data ? std::nullopt : std::optional<double>(since_id),
        .id_data = data,
        .id_grid = data ? locator : std::nullopt,
        .fec = fec_level(),
        .compress = comp_mode(),
        .website = tonecodec::website_due(tx_count),
    };
}

// ---------------------------------------------------------------- direct messages

std::optional<std::string> dm_path_for(bool on, std::string_view to, bool strict) {
    if (!on) return std::nullopt;
    try {
        return tonecodec::dm_path(to);
    } catch (const InvalidValue&) {
        // The strict form passes the error on; the lenient form returns DM_PREFIX followed by
        // DM_ADDR_LEN zeros, which has the same length as a real path.
        if (strict) throw;
        return std::string(tonecodec::DM_PREFIX) + std::string(tonecodec::DM_ADDR_LEN, '0');
    }
}

std::optional<bool> dm_for_me(const std::optional<std::string>& path, std::string_view me) {
    std::optional<std::string_view> p;
    if (path) p = *path;
    // An answer from stream::tcp_for takes precedence; only when it has none does tonecodec
    // decide.
    if (auto s = stream::tcp_for(p, me)) return s;
    return tonecodec::dm_for(p, me);
}

std::optional<LogLine> announce_line(const std::optional<Announcement>& held, std::optional<bool> answer,
                                     std::string_view source) {
    // Without a held announcement, only a direct message for someone else is logged, and without
    // its sender.
    if (!held) {
        if (answer == std::optional<bool>(false))
            return LogLine{"A direct message for somebody else was heard (not shown)" + std::string(source), "note"};
        return std::nullopt;
    }
    const std::string head = held->callsign + held->place + held->source;
    // No answer means no direct message, so the announcement is public.
    if (!answer) return LogLine{head + " is sending a public message", "ok"};
    if (*answer) return LogLine{head + " is sending you a message", "ok"};
    return LogLine{head + " sent a dm to somebody else", "note"};
}

// ---------------------------------------------------------------- compression plan

PlanCache::PlanCache(Planner planner) : planner_(std::move(planner)) {
    // Without a planner given, the real compressor is used.
    if (!planner_)
        planner_ = [](std::string_view name, std::string_view data, int mode) {
            return tonecodec::compress_file_plan(name, data, mode);
        };
}

std::optional<FilePlan> PlanCache::plan(const std::filesystem::path& path, int mode) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto status = fs::status(path, ec);
    // A missing file or any filesystem error gives no plan instead of an exception.
    if (ec || !fs::exists(status)) return std::nullopt;
    auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    auto mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // Path, modification time in nanoseconds, size and mode form the key; a change in any of them
    // plans the file again.
    Key key{path.string(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count(), size, mode};
    if (key_ != key) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
        squeeze::PreparedFile p = planner_(path.filename().string(), data, mode);
        ++plans_made_;
        // The key is cleared before the value is replaced, so if storing the value throws, the
        // next call plans again instead of matching the old key.
        key_.reset();
        value_ = FilePlan{std::move(p.name), p.content.size(), p.info};
        key_ = std::move(key);
    }
    // A hit returns the stored plan without reading the file; plans_made_ counts only the files
    // actually planned.
    return value_;
}

std::string comp_note(const std::optional<squeeze::CompressionInfo>& info) {
    // Mode 0 means no compression, so no note is written.
    if (!info || info->mode == 0) return "";
    std::vector<std::string> parts;
    if (info->lossy && !info->lossy->empty()) parts.push_back("lossy step: " + *info->lossy);
    if (info->packed) {
        // After a lossy step, the packed size is compared with the lossy output, not with the
        // original.
        std::uint64_t before = info->lossy_size ? *info->lossy_size : info->before;
        parts.push_back("packed " + with_thousands(std::int64_t(before)) + " -> " +
                        with_thousands(std::int64_t(info->after)) + " bytes (method " +
                        std::to_string(info->method.value_or(0)) + ")");
    } else {
        parts.push_back("not packed: it would not be shorter");
    }
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "; " : "") + parts[i];
    return "\nCompression: " + joined + ". The receiver must be this version or newer.";
}

// ---------------------------------------------------------------- identification clock

double since_id_s(const std::optional<double>& comm_start, const std::optional<double>& last_id_t, double now) {
    // A running communication counts from its start; otherwise an ID younger than ID_RULE_S counts
    // from that ID; otherwise 0.
    if (comm_start) return now - *comm_start;
    if (last_id_t && now - *last_id_t < ID_RULE_S) return now - *last_id_t;
    return 0.0;
}

void take_ids(std::vector<double>& pending_ids, std::optional<double>& last_id_t, std::optional<double>& comm_start,
              bool ends_with_id, bool id_only, double now) {
    // Every ID time already reached is consumed from the front, and each sets last_id_t.
    while (!pending_ids.empty() && pending_ids.front() <= now) {
        last_id_t = pending_ids.front();
        pending_ids.erase(pending_ids.begin());
        const bool last = pending_ids.empty() && ends_with_id;
        // Each ID restarts the communication clock, except a callsign-only send or the final ID of
        // a send that ends with one, which close it.
        if (id_only || last) comm_start.reset();
        else comm_start = last_id_t;
    }
}

namespace {

// "m:ss" of whole seconds (minutes not padded, not cut at 60).
std::string minutes_seconds(double seconds) {
    // Negative times show as 0; 125 s gives "2:05", and 3725 s gives "62:05".
    long long e = seconds > 0 ? trunc_int(seconds) : 0;
    char ss[8];
    std::snprintf(ss, sizeof ss, "%02lld", e % 60);
    return std::to_string(e / 60) + ":" + ss;
}

}  // namespace

IdLabel id_label_for(const std::optional<double>& comm_start, const std::optional<double>& last_id_t, double now,
                     const std::string& fg, const std::string& dim, const std::string& bg) {
    IdLabel out{"", dim, bg};
    if (comm_start) {
        const double since = now - *comm_start;
        out.text = "Since callsign: " + minutes_seconds(since);
        out.fg = fg;
        // The warning flashes by the parity of whole half-seconds: at now 10.2, floor(20.4) = 20
        // is even, giving white on red; at 10.7, 21 is odd, giving red text.
        if (since >= ID_FLASH_S) {
            out.text += "  send your callsign!";
            if (floor_mod(static_cast<long long>(std::floor(now * 2)), 2) == 0) {
                out.fg = "white";
                out.bg = "#c00000";
            } else {
                out.fg = "#c00000";
            }
        }
    } else if (!last_id_t) {
        out.text = "No callsign sent yet";
    } else {
        out.text = "Callsign sent " + minutes_seconds(now - *last_id_t) + " ago, nothing sent since";
    }
    return out;
}

// ---------------------------------------------------------------- automatic identification

std::optional<std::string> auto_id_reason(const std::optional<double>& comm_start, double last_tx_end,
                                          double last_busy, double now) {
    if (!comm_start) return std::nullopt;
    // "due" is checked first, so a long communication reports "due" even when it is also idle.
    if (now - *comm_start >= AUTO_ID_DUE_S) return "due";
    if (now - std::max(last_tx_end, last_busy) >= AUTO_ID_IDLE_S) return "idle";
    return std::nullopt;
}

bool channel_clear(double last_tx_end, double last_busy, double listen_from, double now) {
    // The channel counts as clear only when CLEAR_S has passed since the latest of our last send,
    // the last busy moment and the start of listening.
    return now - std::max({last_tx_end, last_busy, listen_from}) >= CLEAR_S;
}

// ---------------------------------------------------------------- texts

std::string tx_note(const tonecodec::TransmissionInfo& info, std::string_view dm_to) {
    std::string s = fmt_duration(info.total_s) + " total";
    if (info.bursts > 1) s += " in " + std::to_string(info.bursts) + " bursts";
    const char* how = info.morse ? "sent in Morse" : "spoken";
    if (info.id_data.value_or(false)) {
        // The data IDs at the start and at the end account for two; only the rest are spoken or
        // sent in Morse between bursts.
        const int more = info.ids - 2;
        s += " (" + fmt_duration(info.tones_s) + " of tones, callsign sent as a data ID at the start and the end";
        if (more > 0)
            s += std::string(", and ") + how + " " + std::to_string(more) + " more time" + (more == 1 ? "" : "s") +
                 " between bursts";
        s += ")";
    } else if (info.voice_s != 0.0 && info.ids != 0) {
        s += " (" + fmt_duration(info.tones_s) + " of tones, callsign " + how + " " +
             (info.ids == 1 ? std::string("once") : std::to_string(info.ids) + " times") + " to keep within 10 minutes)";
    } else if (info.voice_s != 0.0) {
        s += " (no callsign in it: use Send callsign)";
    } else {
        s += " (no callsign entered)";
    }
    if (info.website_s != 0.0)
        s += ". website.wav (" + std::to_string(round_int(info.website_s)) + " s) plays before the last callsign";
    if (!info.callsign_skipped.empty()) {
        s += info.morse ? ". Callsign characters with no Morse code were skipped: "
                        : ". Callsign characters without a clip were skipped: ";
        for (std::size_t i = 0; i < info.callsign_skipped.size(); ++i) s += (i ? " " : "") + info.callsign_skipped[i];
    }
    // Only a level inside FEC_NAMES is named; 0 and out-of-range levels are left out.
    if (info.fec && *info.fec > 0 && *info.fec < int(tonecodec::FEC_NAMES.size()))
        s += ". Error correction: " + std::string(tonecodec::FEC_NAMES[std::size_t(*info.fec)]);
    if (info.path) {
        if (tonecodec::is_dm_path(std::string_view(*info.path)))
            s += ". Direct message to " + to_upper(strip(dm_to)) + " (not encrypted)";
        else
            s += ". Path '" + *info.path + "', ends with a tone so the server knows you are done";
    }
    return s;
}

std::pair<std::string, bool> time_text(const tonecodec::AirTimeEstimate& est, std::string_view note, double tot,
                                       double tot_limit) {
    std::string text = "Time on air: about " + fmt_duration(est.total_s) + std::string(note);
    if (est.bursts > 1)
        text += ", in " + std::to_string(est.bursts) + " bursts of up to " + std::to_string(est.burst_s) + " s";
    // Memory = seconds × FS samples × 4 bytes per float, in MB.
    const double mb = est.total_s * tonecodec::FS * 4 / 1'000'000;
    if (mb > MEMORY_WARN_MB)
        text += "\nBuilding this much audio needs about " + with_thousands(round_int(mb)) + " MB of memory.";
    text += "\nLongest keyed stretch: " + std::to_string(round_int(est.longest_keyed_s)) + " s (radio time-out " +
            (tot == tonecodec::TOT_OFF ? std::string("off") : "set to " + std::to_string(round_int(tot)) + " s") + ")";
    // The result is marked bad when the whole send is too long or one keyed stretch passes the
    // time-out limit.
    const bool bad = est.total_s > LONG_TX_SECONDS || est.longest_keyed_s > tot_limit;
    return {text, bad};
}

std::string escaped_char(std::string_view utf8_char) {
    std::u32string cps = utf8_decode(utf8_char);
    std::string out;
    for (char32_t c : cps) {
        if (c == U'\\') {
            out += "\\\\";
            continue;
        }
        if (c == U'\t' || c == U'\n' || c == U'\r') {
            out += c == U'\t' ? "\\t" : c == U'\n' ? "\\n" : "\\r";
            continue;
        }
        bool printable = true;
        // A plain space is kept as it is; every other space separator is escaped.
        if (c != U' ') {
            switch (u_charType(UChar32(c))) {
            case U_CONTROL_CHAR:
            case U_FORMAT_CHAR:
            case U_SURROGATE:
            case U_PRIVATE_USE_CHAR:
            case U_UNASSIGNED:
            case U_LINE_SEPARATOR:
            case U_PARAGRAPH_SEPARATOR:
            case U_SPACE_SEPARATOR:
                printable = false;
                break;
            default:
                break;
            }
        }
        if (printable) {
            utf8_append(out, c);
            continue;
        }
        char buf[16];
        if (c < 0x100) std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(c));
        else if (c < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
        else std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(c));
        out += buf;
    }
    return out;
}

std::optional<std::string> long_tx_question(double seconds, int bursts, double longest, double tot, double tot_limit,
                                            std::string_view callsign) {
    // The stretch check uses the limit with its margin, while the message quotes the time-out
    // itself.
    const bool stretch = longest > tot_limit;
    const bool long_one = seconds > LONG_TX_SECONDS;
    if (!stretch && !long_one) return std::nullopt;
    std::string text = "This will take about " + fmt_duration(seconds) + " on air, in " + std::to_string(bursts) +
                       " burst(s).";
    if (stretch)
        text += "\nOne stretch keeps the radio keyed for " + std::to_string(round_int(longest)) + " s, too close to the " +
                std::to_string(round_int(tot)) + " s time-out that is set. Shorten the lead-in or the keying tone.";
    if (long_one)
        text += strip(callsign).empty() ? "\nNO CALLSIGN is entered, so no station ID will be sent."
                                        : "\nYour callsign goes out by itself during it, so 10 minutes never pass "
                                          "without one.";
    return text + "\n\nContinue?";
}

// ---------------------------------------------------------------- build worker

BuildWorker::~BuildWorker() {
    {
        // Setting stop_ under the lock and clearing the queue ends run at its next wait; a job
        // already running finishes before the join returns.
        std::lock_guard lock(m_);
        stop_ = true;
        jobs_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t BuildWorker::submit(Job job) {
    std::lock_guard lock(m_);
    const std::uint64_t id = ++next_;
    // Only the newest id is wanted; a result with any other id is thrown away.
    wanted_ = id;
    jobs_.clear();  // an older job nobody waits for any more is not built
    jobs_.emplace_back(id, std::move(job));
    // The thread is started on the first submit and then reused.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
    return id;
}

void BuildWorker::run() {
    std::unique_lock lock(m_);
    for (;;) {
        // The predicate guards against spurious wake-ups and against jobs queued before the wait
        // began.
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        auto [id, job] = std::move(jobs_.front());
        jobs_.pop_front();
        // The job runs unlocked, so submit, take and cancel do not wait for a build.
        lock.unlock();
        Result r;
        r.id = id;
        try {
            r.tx = job();
        } catch (const std::exception& e) {
            r.error = e.what();
        }
        // The job and its captures are destroyed before the lock is taken again.
        job = nullptr;
        lock.lock();
        // A result arriving after cancel or after a newer submit no longer matches wanted_ and is
        // dropped.
        if (r.id == wanted_) done_.push_back(std::move(r));
    }
}

std::optional<BuildWorker::Result> BuildWorker::take() {
    std::lock_guard lock(m_);
    while (!done_.empty()) {
        Result r = std::move(done_.front());
        done_.pop_front();
        // A stale result is discarded; taking the wanted one clears wanted_, so busy() turns
        // false.
        if (r.id == wanted_) {
            wanted_ = 0;
            return r;
        }
    }
    return std::nullopt;
}

void BuildWorker::cancel() {
    std::lock_guard lock(m_);
    // A job that is already running cannot be stopped, but its result will not match wanted_ and
    // is dropped.
    wanted_ = 0;
    jobs_.clear();
    done_.clear();
}

bool BuildWorker::busy() const {
    std::lock_guard lock(m_);
    return wanted_ != 0;
}

// ---------------------------------------------------------------- player

Player::Player(AudioSystem& audio, Report report) : audio_(audio), report_(std::move(report)) {}

Player::~Player() {
    // Every run is cancelled before the threads are joined, so destruction does not wait for a
    // playback to end.
    stop_all();
    threads_.join_all();
}

void Player::start(std::shared_ptr<const std::vector<float>> audio, std::optional<int> device, std::int64_t tid) {
    // Runs whose thread has finished are pruned before a new one is added.
    std::erase_if(runs_, [](const auto& r) { return r->finished.load(); });
    auto run = std::make_shared<Run>();
    runs_.push_back(run);
    // The Run is shared with the task, so its flags stay alive even after it is pruned from runs_.
    threads_.run([this, audio = std::move(audio), device, tid, run] {
        std::optional<std::string> error;
        bool nothing_sent = false;
        try {
            audio_.play_until(*audio, device, run->cancelled);
        } catch (const OutputUnavailable& e) {
            error = e.what();
            // An OutputUnavailable failure means no audio reached the output, so nothing_sent is
            // set.
            nothing_sent = true;
        } catch (const std::exception& e) {
            error = e.what();
        }
        // The report is sent before finished is set, so a run is not pruned before it has
        // reported.
        report_(tid, std::move(error), nothing_sent);
        run->finished.store(true);
    });
}

void Player::stop_all() {
    // Each run's cancel flag is set before the audio system is stopped.
    for (const auto& r : runs_) r->cancelled.store(true);
    audio_.stop_all();
}

std::size_t Player::running() const { return threads_.running(); }

}  // namespace zelvo::desk
