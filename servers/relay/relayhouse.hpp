// relayhouse: the relay radio server of ZELVO (the program ZELVO-Relay).
//
// The relay is the request/reply server of answerbox with five routes of its own, each
// answered with an ordinary text message:
//   "document"  the text of DOCUMENT_FILE;
//   "chatgpt"   the answer of a chat-completions service to the message;
//   "smpost"    the message is added to a five-post log, the reply is "200";
//   "smget"     the logged posts, numbered, oldest first;
//   "google"    a web search for the message, or the text of a page the last search found.
// The two outside routes run on worker threads under daily caps; their results come back
// on the engine's ui_q and are transmitted by its poll.
//
// Layers, lowest first:
// - route_for, the constants and the files beside the module (usage counters, post log);
// - the outside calls ask_chatgpt, duckduckgo_search and fetch_page_text (libcurl; they
//   block and belong on worker threads) and the text helpers that need no network;
// - `Server`, the answerbox engine with the relay's routes, and `main`, the program entry.
//
// Service addresses are settings read from the environment at each call (RelaySettings);
// the chat service's key is read from OPENAI_API_KEY for each request and kept nowhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "answerbox.hpp"
#include "zelvocommon.hpp"

namespace zelvo::relayhouse {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------- constants

using answerbox::DEFAULT_AFTER_END_S;
using answerbox::DEFAULT_DELAY_S;
using answerbox::DEFAULT_REPLY;
using answerbox::DEFAULT_TRIGGER;
using answerbox::GUARD_S;
using answerbox::MAX_PENDING;

inline constexpr std::string_view DOCUMENT_PATH = "document";
inline constexpr std::string_view DOCUMENT_NAME = "document_25.txt";
inline constexpr std::string_view CHATGPT_PATH = "chatgpt";
inline constexpr std::string_view OPENAI_MODEL = "gpt-4o-mini";
inline constexpr double OPENAI_TIMEOUT_S = 20.0;     // connect and each wait for data
inline constexpr int OPENAI_DAILY_LIMIT = 100;       // chat calls per local calendar day
inline constexpr std::string_view OPENAI_SYSTEM_PROMPT =
    "You are answering over a very slow amateur radio text link. Reply in well under 200 "
    "characters, plain language, minimal punctuation.";
inline constexpr int OPENAI_MAX_TOKENS = 120;
inline constexpr std::string_view USAGE_NAME = "chatgpt_usage.json";
inline constexpr std::string_view SMPOST_PATH = "smpost";
inline constexpr std::string_view SMGET_PATH = "smget";
inline constexpr std::string_view SM_LOG_NAME = "sm_posts.json";
inline constexpr std::size_t SM_MAX_POSTS = 5;
// Most characters one post may hold: five such posts make a "smget" reply of about two
// minutes at the default speed and six at Normal. A longer post is refused, not stored.
inline constexpr std::size_t SM_MAX_POST_CHARS = 300;
inline constexpr std::string_view GOOGLE_PATH = "google";
inline constexpr std::size_t GOOGLE_RESULT_COUNT = 5;
inline constexpr std::size_t GOOGLE_CONTENT_CHARS = 800;
inline constexpr int GOOGLE_DAILY_LIMIT = 100;       // searches plus page fetches per day
inline constexpr double GOOGLE_TIMEOUT_S = 20.0;
inline constexpr std::size_t GOOGLE_MAX_FETCH_BYTES = 200000;
inline constexpr std::string_view GOOGLE_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0 Safari/537.36";
inline constexpr std::string_view GOOGLE_USAGE_NAME = "google_usage.json";

// Bounds of every outside call besides the per-wait time-out.
inline constexpr double OPENAI_DEADLINE_S = 60.0;    // a whole chat call
inline constexpr double GOOGLE_DEADLINE_S = 60.0;    // a whole search or page fetch
inline constexpr std::size_t OPENAI_MAX_BYTES = std::size_t(1) << 20;  // chat answer body
inline constexpr long MAX_REDIRECTS = 10;            // per search or page fetch

// The folder of this module's own file, links resolved; the files below lie there.
const fs::path& module_dir();
const fs::path& SETTINGS_FILE();      // "radio_server.json", shared with ZELVO-Answer
const fs::path& DOCUMENT_FILE();      // "document_25.txt"
const fs::path& USAGE_FILE();         // "chatgpt_usage.json"
const fs::path& SM_LOG_FILE();        // "sm_posts.json"
const fs::path& GOOGLE_USAGE_FILE();  // "google_usage.json"

// ---------------------------------------------------------------- settings

// Where the outside services are, read from the environment at each call:
//   ZELVO_CHAT_URL     chat-completions address; https only
//                      (default https://api.openai.com/v1/chat/completions)
//   ZELVO_SEARCH_URL   search page; https only (default https://html.duckduckgo.com/html/)
//   ZELVO_CA_FILE      certificate authorities to trust (default: the system store)
//   ZELVO_RELAY_TEST_LOOPBACK=1   lets page fetches reach 127.0.0.1 (tests only)
struct RelaySettings {
    std::string chat_url = "https://api.openai.com/v1/chat/completions";
    std::string search_url = "https://html.duckduckgo.com/html/";
    std::string ca_file;
    bool loopback_pages = false;

    static RelaySettings from_environment();
};

// ---------------------------------------------------------------- routes

// The route kind of a decoded message's path ("document", "chatgpt", "smpost", "smget",
// "google"), or no value: both sides compared as clean_path makes them.
std::optional<std::string> route_for(const std::optional<std::string>& path);

// ---------------------------------------------------------------- usage counters and post log

// The local calendar date of t as "%Y-%m-%d".
std::string _today(std::time_t t = std::time(nullptr));

// The usage record {"date", "count"} of `today` from a counter file: the stored record
// when it is an object of that date with a whole count of 0 or more (further keys kept),
// else a fresh {"date": today, "count": 0}. A missing or damaged file (unreadable, larger
// than 4 MiB, not UTF-8, not JSON, nested too deeply, no such record) gives the fresh
// record; the file is not touched. take_daily_call, which counts paid calls, instead
// fails closed on a damaged file.
Json load_usage(const fs::path& file, const std::string& today);
// Writes the record whole (temporary file and rename), compact on one line. Throws
// std::system_error when it cannot be stored.
void save_usage(const fs::path& file, const Json& record);

// The post log: the stored array, or an empty one for a missing or damaged file. `damage`
// says why a file that is there cannot be used (unreadable, larger than 4 MiB, not UTF-8,
// not JSON, nested too deeply, no list).
struct PostLog {
    Json posts = Json::array();
    std::optional<std::string> damage{};
};
PostLog read_posts(const fs::path& file);
Json load_posts(const fs::path& file);  // read_posts(file).posts
// Writes the posts whole, indented by two spaces (temporary files that a writer which
// died left beside it are removed first). Throws std::system_error.
void save_posts(const fs::path& file, const Json& posts);

// A counter file that cannot be read; what() names the file, why, and where it was kept.
class UnreadableCounter : public Error {
public:
    explicit UnreadableCounter(const std::string& message);
    const char* kind() const noexcept override { return "UnreadableCounter"; }
};

// Counts one call against a daily cap, under a lock on the counter file: removes the
// temporary files a writer that died left beside it, loads today's record, and when fewer
// than `limit` calls were made, raises the count and stores it before returning the calls
// left after this one. No value when the cap is used up (the file is then not written).
// Fails closed, so that no paid call is made: throws std::system_error when the count
// cannot be stored, and UnreadableCounter when the file is damaged; the damaged file is
// then kept aside (keep_aside) and replaced by today's record with the cap used up, so
// that the counter starts again the next day.
std::optional<int> take_daily_call(const fs::path& file, int limit, const std::string& today);

// ---------------------------------------------------------------- outside calls

// A failed outside call; what() is the text the relay logs.
class OutsideError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "OutsideError"; }
};

// What every outside call may be given besides its own arguments.
struct CallOptions {
    RelaySettings settings = RelaySettings::from_environment();
    double deadline_s = 0.0;                    // whole call; 0: the route's own deadline
    const std::atomic<bool>* cancel = nullptr;  // set: the call ends as soon as it can
    // Page fetches: decides whether an address and port libcurl is about to connect to
    // may be used (address in text form, "1.2.3.4" or "::1"). Default: public addresses
    // only (and loopback with settings.loopback_pages).
    std::function<bool(const std::string& address, int port)> address_allowed{};
};

// One search result.
struct SearchResult {
    std::string title;
    std::string address;
    bool operator==(const SearchResult&) const = default;
};

// The chat service's answer to user_text, trimmed. Throws OutsideError: "OPENAI_API_KEY
// is not set" (nothing sent), the client's description of a failed exchange or a status
// outside 200-299, or the reason the answer could not be read.
std::string ask_chatgpt(const std::string& user_text, double timeout_s = OPENAI_TIMEOUT_S,
                        const CallOptions& options = {});

// Up to `count` results of the search page for query. Throws OutsideError, also "no
// results parsed from a N-byte response".
std::vector<SearchResult> duckduckgo_search(const std::string& query, std::size_t count = GOOGLE_RESULT_COUNT,
                                            double timeout_s = GOOGLE_TIMEOUT_S, const CallOptions& options = {});

// The plain text of a page (http or https; at most max_bytes of its body read). Throws
// OutsideError: "refusing to fetch a non-http(s) URL", a refused address, a failed
// exchange, "not a text page (Content-Type: ...)".
std::string fetch_page_text(const std::string& url, double timeout_s = GOOGLE_TIMEOUT_S,
                            std::size_t max_bytes = GOOGLE_MAX_FETCH_BYTES, const CallOptions& options = {});

// Whether a connection to this address (text form) is refused for page fetches:
// loopback, private, link-local, multicast, unspecified, documentation, benchmarking and
// other non-public ranges. An IPv6 address that stands for an IPv4 one (mapped,
// compatible, translated, NAT64, 6to4) is judged by that IPv4 address; the local-use
// NAT64 prefix is refused whole.
bool non_public_address(const std::string& address);

// ---------------------------------------------------------------- page text

// Tags become spaces, character references are decoded, white space runs become one
// space, the ends are trimmed.
std::string _strip_tags(std::string_view fragment);
// _strip_tags after every closed script and style element has become a space.
std::string _html_to_text(std::string_view page_html);
// The target address of a result link (its "uddg" parameter when it has one).
std::string _resolve_ddg_href(std::string_view href);
// The first `count` results with a title and an http(s) address, in page order.
std::vector<SearchResult> _parse_ddg_results(std::string_view page_html, std::size_t count = GOOGLE_RESULT_COUNT);
// The text cut to at most `limit` characters, before the last space within the limit
// when there is one after the first character.
std::string _truncate_at_word(std::string_view text, std::size_t limit);
// HTML character references (named, decimal, hexadecimal) decoded as HTML5 does in text.
std::string decode_html_references(std::string_view text);
// The query's form encoding: UTF-8 bytes, space as "+", all but A-Z a-z 0-9 _ . - ~
// as %XX with upper-case digits.
std::string form_encode(std::string_view text);

// ---------------------------------------------------------------- the relay server

// The outside work a relay does on its worker threads; each member blocks. Tests may
// replace them; the defaults are the functions above with their default arguments.
struct OutsideCalls {
    std::function<std::string(const std::string& user_text, const std::atomic<bool>& cancel)> ask{};
    std::function<std::vector<SearchResult>(const std::string& query, const std::atomic<bool>& cancel)> search{};
    std::function<std::string(const std::string& url, const std::atomic<bool>& cancel)> fetch{};
};

struct RelayOptions {
    answerbox::ServerOptions server{};  // settings_file and document_file default to the relay's
    std::optional<fs::path> usage_file{};
    std::optional<fs::path> google_usage_file{};
    std::optional<fs::path> posts_file{};
    std::function<std::time_t()> wall_clock{};  // local dates and post times; default time()
    OutsideCalls outside{};
    // Whether OPENAI_API_KEY holds a key (the start warning); default: the environment.
    std::function<bool()> key_present{};
};

// The relay engine: answerbox's Server with the relay's routes.
class Server : public answerbox::Server {
public:
    explicit Server(RelayOptions options = {});
    // Asks running workers to give up and waits for them.
    ~Server() override;

    std::optional<std::string> route_for(const std::optional<std::string>& path) const override;
    std::string _what(const std::string& kind) const override;
    void log_routes() override;
    void stop_server() override;
    void transmit_reply(const answerbox::ReplyEntry& entry) override;
    bool handle_message(const answerbox::ServerQueueMessage& message) override;
    bool may_dispatch() const override;
    std::optional<std::string> busy_status() const override;
    void on_tick() override;

    // The reply text of a local route ("document", "smpost", "smget", else the trigger
    // reply). Throws what the file operations throw.
    std::string _reply_text_for(const std::string& kind, const std::string& msg_text);
    // Throws InvalidValue for a post longer than SM_MAX_POST_CHARS (nothing is stored).
    std::string _do_smpost(const std::string& msg_text);
    std::string _do_smget();
    // Builds and plays any reply as a plain text message; a failed build is logged, and
    // so is a reply that would take too long on air (refused before its audio is made).
    virtual void _transmit_text(const std::string& kind, const std::string& reply_text);
    void _start_chatgpt_fetch(const std::string& user_text);
    void _start_google_fetch(const std::string& msg_text);

    bool awaiting_chatgpt = false;
    bool awaiting_google = false;
    std::map<std::string, std::string> google_results;  // "1".. -> page address

    const fs::path& usage_file() const { return usage_file_; }
    const fs::path& google_usage_file() const { return google_usage_file_; }
    const fs::path& posts_file() const { return posts_file_; }
    // Outside results that arrived while a transmission played, sent once it has ended.
    std::size_t held_replies() const { return held_.size(); }

private:
    std::string today() const;
    std::optional<int> take_call(const fs::path& file, int limit, const char* route);

    fs::path usage_file_, google_usage_file_, posts_file_;
    std::function<std::time_t()> wall_clock_;
    OutsideCalls outside_;
    std::function<bool()> key_present_;
    std::vector<std::pair<std::string, std::string>> held_;  // (kind, reply text)
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    Workers workers_;  // last: joined before the members its jobs use go
};

// The program entry: answerbox::run with the relay server.
void main(const answerbox::MainOptions& options = {});

}  // namespace zelvo::relayhouse
