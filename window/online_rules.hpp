// The operator window's online hooks without the toolkit: the threads that talk to the
// website, when the automatic requests are due, the shapes of their results on the
// window's queue, and the texts the window shows for them.
//
// Everything here is plain C++ with the time passed in (seconds on the window's clock),
// so the rules are tested without a window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sitelink.hpp"
#include "zelvocommon.hpp"

namespace zelvo::desk {

// ---------------------------------------------------------------- worker threads

// The website threads of one window: Workers whose threads carry one cancel flag, so
// stop() ends their requests at once and joins them; a window never waits long for the
// network when it closes. start and stop are called on the window thread.
class OnlineWorkers {
public:
    OnlineWorkers();
    ~OnlineWorkers() { stop(); }
    OnlineWorkers(const OnlineWorkers&) = delete;
    OnlineWorkers& operator=(const OnlineWorkers&) = delete;

    // Runs fn on a new thread; what fn throws is dropped (fn reports its own failures by
    // posting its result). After stop() nothing more starts.
    void start(std::function<void()> fn);
    // Ends the website requests of every thread and joins them all. Idempotent.
    void stop();
    // Threads started and not yet finished.
    std::size_t running() const { return workers_.running(); }

private:
    sitelink::CancelFlag cancel_;
    bool stopped_ = false;
    Workers workers_;  // last: joined before the flag goes
};

// ---------------------------------------------------------------- schedule

// Whether the automatic notifications fetch starts now: the automatic checks are on,
// no fetch runs and its due time has come.
bool notes_fetch_due(bool automatic, bool busy, double next_s, double now_s);

// The normalized callsign of `account` to list on the public users list now, or none:
// somebody is logged in with a valid callsign not yet answered in this run, no listing
// runs, and the retry time has come.
std::optional<std::string> listing_due(const nlohmann::ordered_json& account,
                                       const std::set<std::string>& tried, bool busy,
                                       double retry_at_s, double now_s);

// ---------------------------------------------------------------- queue payloads

// ("notes", payload): {"notes": list or null, "error": text or null, "manual": bool}.
nlohmann::ordered_json notes_payload(const sitelink::NotificationList& result, bool manual);
struct NotesResult {
    std::optional<std::vector<sitelink::SiteNotification>> notes;
    std::optional<std::string> error;
    bool manual = false;
};
// The payload read back; none when it is not of that shape.
std::optional<NotesResult> read_notes_payload(const nlohmann::ordered_json& payload);
// Whether a fetch failed on the website's data rather than on the way to it.
bool unreadable_notes_error(const std::string& error);

// An UpdateInfo as it travels on the queue and waits in _pending_update, and back; none
// when the object lacks a field of the right type.
nlohmann::ordered_json update_info_json(const sitelink::UpdateInfo& info);
std::optional<sitelink::UpdateInfo> read_update_info(const nlohmann::ordered_json& info);

// ---------------------------------------------------------------- texts

// "3 notifications, checked 14:05." / "No notifications. Checked 14:05."
std::string notes_status_text(std::size_t count, const std::string& stamp);
// "2 new notifications: see the Notifications tab."
std::string new_notes_log_text(std::size_t count);
// "  Notifications (2)  ", or "  Notifications  " for 0.
std::string notes_tab_title(std::size_t unread);
// The local date and time of a notice: "03/07/2026 02:05 PM".
std::string notes_date(long long epoch_s);
// The empty-list text of the Notifications tab.
std::string notes_empty_text();

// The operator's text for a feedback answer other than "sent".
std::string feedback_result_text(const std::string& result);
// The contact sent with feedback: the callsign, when it is included, goes at its head,
// since the website's feedback request has no field of its own for it.
std::string feedback_contact(const std::string& contact, const std::string& callsign);

// Bytes as decimal megabytes with one digit after the point: 12345678 -> "12.3".
std::string megabytes_text(std::int64_t bytes);
// The question of the update offer.
std::string update_question(const sitelink::UpdateInfo& info, bool exe);
// The information box for an update the executable build cannot download.
std::string update_no_exe_text(const sitelink::UpdateInfo& info);
// One sentence for the log-out question's second paragraph and the whole question.
std::string logout_question();

}  // namespace zelvo::desk
