// The website client: the shared state file, the privacy-policy consent, every call to
// the maker's website (account, callsign listing, feedback, notifications, update check)
// and the self-updater.
//
// Website calls block and are meant for worker threads; none of them touches a window.
// The public calls report their outcome as status words or (result, reason) pairs and
// never throw for anything the network or the website does. The transport functions and
// api_call throw TransportError; the updater throws zelvo::InvalidValue with one sentence
// for the operator.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvocommon.hpp"

namespace zelvo::sitelink {

using Json = nlohmann::ordered_json;
using Path = std::filesystem::path;
// Where a call reads or writes UserState; no value means STATE_FILE.
using StatePath = std::optional<Path>;

// ---------------------------------------------------------------- constants
// Fixed when the library loads. ZELVO_SITE_URL, ZELVO_CA_FILE and ZELVO_TIMEOUT_S in the
// environment replace the website's address, the certificate authorities (default: the
// system store) and the network time-out; tests point them at a local fake website.

extern const std::string APP_VERSION;  // "3.6.3"
extern const std::string APP_BUILD;
extern const Path APP_DIR;             // folder of libsitelink.so, links resolved
extern const Path STATE_FILE;          // APP_DIR / "zelvo_user.json"
extern const std::string SITE_URL;     // scheme and host, no trailing slash
extern const std::string SITE_HOST;    // host name of SITE_URL
extern const std::string CA_FILE;      // empty: the system's trusted roots
extern const double TIMEOUT_S;         // connect and each wait for data
extern const std::string PRIVACY_URL, USERS_URL, PROTOCOL_URL, ACCOUNT_PAGE, VERSION_URL, NOTES_URL;
extern const std::string CONSENT_TEXT;

inline constexpr int POLICY_VERSION = 6;
inline constexpr std::int64_t MAX_UPDATE_BYTES = 41'943'040;
inline constexpr std::int64_t MAX_EXE_UPDATE_BYTES = 419'430'400;
inline constexpr std::size_t FEEDBACK_MAX_CHARS = 2000;
inline constexpr std::size_t THREAD_TEXT_MAX = 1000;
inline constexpr std::size_t THREAD_MESSAGES_SHOWN = 200;
inline constexpr std::size_t NOTE_TITLE_MAX = 120;
inline constexpr std::size_t NOTE_BODY_MAX = 2000;
inline constexpr std::size_t NOTES_MAX = 50;
inline constexpr std::size_t API_ANSWER_MAX = 1'048'576;  // bytes kept of an API or JSON answer

// Updater files in the program folder.
inline constexpr const char* STATE_NAME = "zelvo_user.json";
inline constexpr const char* UPDATE_ZIP = "update_download.zip";
inline constexpr const char* UPDATE_STAGING = "update_staging";
inline constexpr const char* UPDATE_BACKUP = "update_backup";
inline constexpr const char* UPDATE_BAT = "update_apply";         // the staged installer helper
inline constexpr const char* UPDATE_LOG = "update_log.txt";
inline constexpr const char* INSTALLER_PROGRAM = "zelvo-install"; // the helper as delivered
inline constexpr const char* EXE_PROGRAM = "ZELVO";               // the main program
inline constexpr const char* WINDOW_LIBRARY_PREFIX = "libstationdesk.";
inline constexpr const char* MODULE_EXT = ".so";
// Source update: the program's source-file extension and its second variant.
inline constexpr const char* SOURCE_EXT = ".cpp";
inline constexpr const char* SOURCE_EXT_ALT = ".hpp";
inline constexpr std::int64_t MAX_SOURCE_FILE = 20'971'520;

// ---------------------------------------------------------------- errors

// A failure of the transport or of reading what the website sent. kind() is the name
// shown before ": " ("HTTPError", "URLError", "TimeoutError", "UnicodeDecodeError",
// "JSONDecodeError", "KeyError", "TypeError", "ValueError").
class TransportError : public zelvo::Error {
public:
    TransportError(std::string kind, const std::string& message)
        : Error(message), kind_(std::move(kind)) {}
    const char* kind() const noexcept override { return kind_.c_str(); }

private:
    std::string kind_;
};

// An answer whose HTTP status lies outside 200-299.
class HttpStatusError : public TransportError {
public:
    HttpStatusError(int status, std::string body)
        : TransportError("HTTPError", "HTTP Error " + std::to_string(status)),
          status_(status), body_(std::move(body)) {}
    int status() const noexcept { return status_; }
    const std::string& body() const noexcept { return body_; }

private:
    int status_;
    std::string body_;
};

// ---------------------------------------------------------------- state file

// The UserState object of `path` (STATE_FILE by default); {} for a missing, unreadable,
// non-UTF-8 or non-JSON file and for any JSON value that is not an object.
Json load_state(const StatePath& path = std::nullopt);
// Writes `state` whole (unique temporary file, rename, mode 0600) under the file's lock.
// False when the file system refused; the earlier file then stays as it was.
bool save_state(const Json& state, const StatePath& path = std::nullopt);
// Load, change and save under one lock held across threads and processes, so that
// concurrent writers never lose each other's keys. Returns the object as saved and
// whether the save succeeded. `change` runs with the lock held.
std::pair<Json, bool> update_state(const std::function<void(Json&)>& change,
                                   const StatePath& path = std::nullopt);
// Sentences for the operator about the state file `path` not yet taken: that it cannot
// be saved there and why (once per run), that a damaged file was kept aside and where.
// Each is returned once.
std::vector<std::string> take_state_notices(const StatePath& path = std::nullopt);
// The stored form: two-space indentation, ": " after keys, \u escapes, no final newline.
std::string state_text(const Json& state);

// ---------------------------------------------------------------- consent

// Whether `state` records an acceptance of POLICY_VERSION; a damaged value counts as
// not accepted.
bool has_accepted(const Json& state);
bool has_accepted();  // of STATE_FILE
// Stores "policy" and "accepted_at"; returns the object (saved or not).
Json accept_policy(const StatePath& path = std::nullopt);
// The start-up gate: true when the program may run. Shows no window when the policy is
// already accepted; otherwise `ask` gives the answer (must be set; the windows pass their
// consent dialog here).
bool ensure_consent(const std::function<bool()>& ask, const StatePath& path = std::nullopt);

// Opens an address in the desktop's web browser (xdg-open); never fails the caller.
bool open_in_browser(const std::string& url);

// ---------------------------------------------------------------- transport

// Request headers in order; a later entry replaces an earlier one of the same name
// (names compare without case).
using Headers = std::vector<std::pair<std::string, std::string>>;

// GET (no data) or POST, with User-Agent "ZELVO/<version>" and the caller's headers.
// Calls `sink` with each piece of a 2xx body (return false to stop reading); throws
// HttpStatusError for other statuses and TransportError for network failures and
// time-outs. Returns the status.
int request_stream(const std::string& url, const std::optional<std::string>& data,
                   const Headers& headers, const std::function<bool(std::string_view)>& sink);
// The parsed JSON value of the first API_ANSWER_MAX bytes of the answer.
Json http_get_json(const std::string& url);
// POSTs payload as JSON; returns the 2xx status.
int http_post_json(const std::string& url, const Json& payload);
// The whole body; throws TransportError "download is larger than the limit" past `limit`.
std::string http_get_bytes(const std::string& url, std::int64_t limit = MAX_UPDATE_BYTES);

// A flag shared by an owner and its worker threads. Once it is set, the website requests
// of every thread that carries it end within about a second with TransportError
// ("URLError", "cancelled"), so that the owner can join its threads without waiting for
// the network.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// Ties the calling thread's later requests to `flag` (an empty flag: none).
void set_thread_cancel(CancelFlag flag);

// ---------------------------------------------------------------- API and account

struct ApiAnswer {
    int status = 0;
    Json answer = Json::object();  // {} unless the answer was a JSON object
};
// One request to SITE_URL + path: POST of `payload` as JSON when given, else GET; bearer
// `token` when not empty. HTTP error statuses are returned; only a website that cannot
// be reached throws (TransportError).
ApiAnswer api_call(const std::string& path, const std::optional<Json>& payload = std::nullopt,
                   const std::string& token = "", const Headers& headers = {});

// The stored AccountRecord when it holds a token, else {} (a copy).
Json get_account(const Json& state);
Json get_account();  // of STATE_FILE

struct CodeMessage {
    std::string code;     // a SiteStatus word
    std::string message;  // sentence for the user, may be empty
};
CodeMessage account_signup(const std::string& email, const std::string& password,
                           const std::string& callsign, const StatePath& path = std::nullopt);
// The text of a log-in refused with HTTP 429 whose answer carries no error text.
extern const std::string LOGIN_LIMITED;
CodeMessage account_login(const std::string& identifier, const std::string& password,
                          const StatePath& path = std::nullopt);
bool account_reset_request(const std::string& email);
// Tells the website that the log-in ends (every failure ignored) and removes the stored
// account. It blocks the caller: the whole request is bounded by TIMEOUT_S.
void account_logout(const StatePath& path = std::nullopt);

// ---------------------------------------------------------------- callsign listing

std::string normalize_callsign(std::string_view callsign);
bool valid_callsign(std::string_view callsign);
// "sent", "already", "declined", "noaccount", "invalid" or "failed".
std::string register_callsign(const std::string& callsign = "", const StatePath& state_path = std::nullopt);
// Starts register_callsign on a new thread, which then calls `done` with the word; the
// caller owns the thread (join it, or detach it to let it run on its own).
std::thread register_in_background(const std::string& callsign,
                            std::function<void(const std::string&)> done = {},
                            const StatePath& state_path = std::nullopt);

// ---------------------------------------------------------------- feedback

struct ThreadSummary {
    long long id = 0;
    std::string kind;
    long long time = 0;
    std::string text;
    long long count = 1;
    bool operator==(const ThreadSummary&) const = default;
};
struct ThreadMessage {
    std::string who;  // "support" or "you"
    long long time = 0;
    std::string text;
    bool operator==(const ThreadMessage&) const = default;
};

// "sent", "declined", "empty", "noaccount", "limited" or "failed".
std::string send_feedback(const std::string& kind, const std::string& message,
                          const std::string& contact = "", const std::string& callsign = "",
                          const StatePath& state_path = std::nullopt);
// Result or reason ("declined", "noaccount", "gone", "limited", "failed").
struct ThreadList {
    std::optional<std::vector<ThreadSummary>> threads;
    std::string reason;
};
struct MessageList {
    std::optional<std::vector<ThreadMessage>> messages;
    std::string reason;
};
ThreadList list_threads(const StatePath& state_path = std::nullopt);
MessageList fetch_thread(long long thread_id, const StatePath& state_path = std::nullopt);
// reason is "sent" with the conversation, or "empty", "declined", "noaccount", "gone",
// "limited", "failed" without.
MessageList post_reply(long long thread_id, const std::string& text,
                       const StatePath& state_path = std::nullopt);

// ---------------------------------------------------------------- notifications

struct SiteNotification {
    long long id = 0;
    long long time = 0;
    std::string title;
    std::string body;
    bool operator==(const SiteNotification&) const = default;
};
struct NotificationList {
    std::optional<std::vector<SiteNotification>> notes;  // highest id first
    std::optional<std::string> error;                    // "Kind: text"
};
NotificationList fetch_notifications();
std::set<long long> notes_seen(const Json& state);
std::set<long long> notes_seen();
void mark_notes_seen(const std::vector<long long>& ids, const StatePath& path = std::nullopt);

// ---------------------------------------------------------------- update check

std::vector<long long> version_tuple(std::string_view version);
bool is_newer(std::string_view latest, std::optional<std::string_view> current = std::nullopt);

struct UpdateInfo {
    std::string version;
    std::string sha256;  // 64 lower-case hex digits
    std::int64_t size = 0;
    std::string url;     // always SITE_URL + "/..."
    std::string released;
    // The program-build update: all three or none.
    std::optional<std::string> exe_sha256;
    std::optional<std::int64_t> exe_size;
    std::optional<std::string> exe_url;
};
struct UpdateCheck {
    std::optional<UpdateInfo> info;
    std::optional<std::string> error;  // both empty: no newer version
};
UpdateCheck check_for_update();

// ---------------------------------------------------------------- source update

using PlanEntry = std::pair<std::string, std::string>;  // (relative path, "code" | "if-missing")
struct InstallResult {
    std::vector<std::string> replaced, added, kept;
    std::string backup;
};
std::string download_update(const UpdateInfo& info);
std::vector<PlanEntry> plan_update(std::string_view zip_bytes);
InstallResult install_update(std::string_view zip_bytes, const std::optional<Path>& target = std::nullopt);

// ---------------------------------------------------------------- program update

void download_exe_update(const UpdateInfo& info, const Path& dest);
// Relative paths of the file members of the archive file at zip_path.
std::vector<std::string> plan_exe_update(const Path& zip_path);
// Unpacks into app_dir/UPDATE_STAGING/ZELVO, removes the archive and places the installer
// helper at app_dir/UPDATE_BAT; returns that path.
Path stage_exe_update(const Path& zip_path, const std::optional<Path>& app_dir = std::nullopt);
// Starts the staged installer detached, with its folder and this process's id.
void launch_exe_update(const Path& installer);

// ---------------------------------------------------------------- helpers

// SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace zelvo::sitelink
