// The online hooks' threads, schedule, queue payloads and texts (no toolkit here).
#include "online_rules.hpp"

#include <cstdio>
#include <ctime>

namespace zelvo::desk {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------- worker threads

OnlineWorkers::OnlineWorkers() : cancel_(std::make_shared<std::atomic<bool>>(false)) {}

// After stop nothing new starts. Each task first installs the shared cancel flag for its own
// thread, so the website calls it makes can see stop's request.
void OnlineWorkers::start(std::function<void()> fn) {
    if (stopped_) return;
    workers_.run([fn = std::move(fn), cancel = cancel_] {
        sitelink::set_thread_cancel(cancel);
        try {
            fn();
        } catch (...) {
            // fn reports its own failures; nothing may escape a thread.
        }
    });
}

// stopped_ is set before the flag is raised, then join_all waits for every running task, so stop
// returns only after the last one finishes.
void OnlineWorkers::stop() {
    stopped_ = true;
    cancel_->store(true);
    workers_.join_all();
}

// ---------------------------------------------------------------- schedule

bool notes_fetch_due(bool automatic, bool busy, double next_s, double now_s) {
    // E.g. automatic, not busy, next 100 and now 100 is due; now 99.9, or a fetch still busy, is
    // not.
    return automatic && !busy && now_s >= next_s;
}

std::optional<std::string> listing_due(const Json& account, const std::set<std::string>& tried, bool busy,
                                       double retry_at_s, double now_s) {
    // A non-object or empty account has no callsign to list.
    if (!account.is_object() || account.empty()) return std::nullopt;
    auto it = account.find("callsign");
    // A missing or non-string callsign is read as empty and then fails the validity check.
    const std::string raw = (it != account.end() && it->is_string()) ? it->get<std::string>() : "";
    const std::string cs = sitelink::normalize_callsign(raw);
    // The normalized form is both checked and returned; one already in tried is never sent again,
    // and a busy listing or an unreached retry time makes it wait.
    if (!sitelink::valid_callsign(cs) || tried.contains(cs) || busy || now_s < retry_at_s) return std::nullopt;
    return cs;
}

// ---------------------------------------------------------------- queue payloads

Json notes_payload(const sitelink::NotificationList& result, bool manual) {
    // notes stays null when the fetch gave no list; read_notes_payload then needs a string error
    // beside it.
    Json notes = nullptr;
    if (result.notes) {
        notes = Json::array();
        for (const auto& n : *result.notes)
            notes.push_back({{"id", n.id}, {"time", n.time}, {"title", n.title}, {"body", n.body}});
    }
    return {{"notes", notes}, {"error", result.error ? Json(*result.error) : Json(nullptr)}, {"manual", manual}};
}

std::optional<NotesResult> read_notes_payload(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    // Missing keys read as null, and a missing manual as false.
    const Json notes = payload.value("notes", Json());
    const Json error = payload.value("error", Json());
    const Json manual = payload.value("manual", Json(false));
    if (!manual.is_boolean() || !(error.is_null() || error.is_string())) return std::nullopt;
    // Exactly one of notes and error must be set: a list with an error, or neither, is refused.
    if (notes.is_null() == error.is_null()) return std::nullopt;  // exactly one of the two
    NotesResult out;
    out.manual = manual.get<bool>();
    if (error.is_string()) out.error = error.get<std::string>();
    if (notes.is_array()) {
        // More than NOTES_MAX entries, or any entry without an integer id and time and a string
        // title and body, refuses the whole payload rather than keeping part of it.
        if (notes.size() > sitelink::NOTES_MAX) return std::nullopt;
        std::vector<sitelink::SiteNotification> list;
        for (const Json& n : notes) {
            if (!n.is_object()) return std::nullopt;
            const Json id = n.value("id", Json()), time = n.value("time", Json());
            const Json title = n.value("title", Json()), body = n.value("body", Json());
            if (!id.is_number_integer() || !time.is_number_integer() || !title.is_string() || !body.is_string())
                return std::nullopt;
            list.push_back({id.get<long long>(), time.get<long long>(), title.get<std::string>(), body.get<std::string>()});
        }
        out.notes = std::move(list);
    } else if (!notes.is_null()) {
        return std::nullopt;
    }
    return out;
}

bool unreadable_notes_error(const std::string& error) {
    // Matches only at the start of the text: "KeyError: 'id'" counts, while a message containing
    // "KeyError:" further on does not.
    for (const char* kind : {"JSONDecodeError:", "UnicodeDecodeError:", "KeyError:", "TypeError:", "ValueError:"})
        if (error.rfind(kind, 0) == 0) return true;
    return false;
}

Json update_info_json(const sitelink::UpdateInfo& info) {
    Json out = {{"version", info.version}, {"size", info.size}, {"sha256", info.sha256},
                {"url", info.url},         {"released", info.released}};
    // The exe fields go in only as a full set of three, the same set read_update_info requires.
    if (info.exe_url && info.exe_size && info.exe_sha256) {
        out["exe_url"] = *info.exe_url;
        out["exe_size"] = *info.exe_size;
        out["exe_sha256"] = *info.exe_sha256;
    }
    return out;
}

std::optional<sitelink::UpdateInfo> read_update_info(const Json& info) {
    if (!info.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> const Json* {
        auto it = info.find(key);
        return it != info.end() && it->is_string() ? &*it : nullptr;
    };
    auto number = [&](const char* key) -> const Json* {
        auto it = info.find(key);
        return it != info.end() && it->is_number_integer() ? &*it : nullptr;
    };
    sitelink::UpdateInfo out;
    // version, sha256, url and an integer size are required; released is optional.
    if (!text("version") || !text("sha256") || !text("url") || !number("size")) return std::nullopt;
    out.version = info["version"].get<std::string>();
    out.sha256 = info["sha256"].get<std::string>();
    out.url = info["url"].get<std::string>();
    out.size = info["size"].get<std::int64_t>();
    if (text("released")) out.released = info["released"].get<std::string>();
    // Exe details are kept only when all three are present and typed; otherwise exe_url stays
    // empty and _offer_update shows the no-download text.
    if (text("exe_url") && text("exe_sha256") && number("exe_size")) {
        out.exe_url = info["exe_url"].get<std::string>();
        out.exe_sha256 = info["exe_sha256"].get<std::string>();
        out.exe_size = info["exe_size"].get<std::int64_t>();
    }
    return out;
}

// ---------------------------------------------------------------- texts

namespace {
// word carries its own leading space; e.g. (1, " notification") gives "1 notification" and (3, "
// notification") gives "3 notifications".
std::string plural(std::size_t n, const char* word) { return std::to_string(n) + word + (n == 1 ? "" : "s"); }
}  // namespace

std::string notes_status_text(std::size_t count, const std::string& stamp) {
    if (count == 0) return "No notifications. Checked " + stamp + ".";
    return plural(count, " notification") + ", checked " + stamp + ".";
}

std::string new_notes_log_text(std::size_t count) {
    return plural(count, " new notification") + ": see the Notifications tab.";
}

std::string notes_tab_title(std::size_t unread) {
    // E.g. 3 unread gives "  Notifications (3)  "; 0 gives the title with no count.
    return unread ? "  Notifications (" + std::to_string(unread) + ")  " : std::string("  Notifications  ");
}

std::string notes_date(long long epoch_s) {
    std::time_t t = static_cast<std::time_t>(epoch_s);
    std::tm tm{};
    // A time localtime_r cannot convert gives an empty string, and so does strftime's 0 when the
    // text does not fit.
    if (!localtime_r(&t, &tm)) return "";
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%m/%d/%Y %I:%M %p", &tm);
    return std::string(buf, n);
}

std::string notes_empty_text() {
    return "Nothing posted yet. Messages from the site owner appear here (the program asks " + sitelink::SITE_HOST +
           " when it starts, now and then, and when you press Refresh).";
}

std::string feedback_result_text(const std::string& result) {
    if (result == "declined") return "The privacy policy has not been accepted, so nothing was sent.";
    if (result == "empty") return "Write a message first.";
    if (result == "noaccount") return "You are not logged in to your website account, so nothing was sent.";
    if (result == "limited") return "Too many feedback messages from this address just now. Try again later.";
    // Any other result, "failed" among them, gets the could-not-reach text.
    return "Could not reach the website. Your message is still here: try again in a moment.";
}

std::string feedback_contact(const std::string& contact, const std::string& callsign) {
    // With callsign C, contact "mail" becomes "Callsign C; mail" and a blank or all-space contact
    // becomes "Callsign C"; a nonblank contact is passed on unstripped.
    if (callsign.empty()) return contact;
    const std::string head = "Callsign " + callsign;
    return strip(contact).empty() ? head : head + "; " + contact;
}

std::string megabytes_text(std::int64_t bytes) {
    char buf[48];
    // Decimal megabytes to one place: 2,345,678 bytes gives "2.3".
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1'000'000.0);
    return buf;
}

std::string update_question(const sitelink::UpdateInfo& info, bool exe) {
    // The exe question shows the exe size, 0 when unknown; otherwise the package size.
    const std::int64_t size = exe ? info.exe_size.value_or(0) : info.size;
    return "ZELVO " + info.version + " is available (this is " + sitelink::APP_VERSION + ").\n\nDownload it (" +
           megabytes_text(size) + " MB) from " + sitelink::SITE_HOST +
           " and install it now?\n\nThe download is checked against its published checksum, the files it replaces "
           "are copied to an update_backup folder first, and your settings, document texts and audio clips are left "
           "alone. " +
           (exe ? "The program then closes by itself and starts again." : "You restart the program afterwards.");
}

std::string update_no_exe_text(const sitelink::UpdateInfo& info) {
    return "ZELVO " + info.version + " is available (this is " + sitelink::APP_VERSION +
           "), but the website does not list an exe download for it yet.\n\nDownload it from " + sitelink::SITE_HOST +
           "/zelvo.";
}

std::string logout_question() {
    return "Log out of your " + sitelink::SITE_HOST + " account?\n\nThe program closes afterwards.";
}

}  // namespace zelvo::desk
