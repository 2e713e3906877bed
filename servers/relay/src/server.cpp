// The relay engine: answerbox's Server with the relay's routes, its outside requests on
// worker threads under daily caps, and their results turned into replies by the poll.
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "relayhouse.hpp"

namespace zelvo::relayhouse {

namespace {

using answerbox::ReplyEntry;
using answerbox::ServerQueueMessage;

constexpr const char* CHAT_LIMIT_REPLY = "chatgpt limit reached for today try again tomorrow";
constexpr const char* GOOGLE_LIMIT_REPLY = "google limit reached for today try again tomorrow";
constexpr std::size_t TITLE_CHARS = 70;

// The text itself when it has at most n characters, else its first n - 3 and "...".
std::string shorten(const std::string& text, std::size_t n) {
    // Counts characters, not bytes, so a UTF-8 text is cut only on character boundaries; for
    // example n = 40 and a 50-character text give its first 37 characters plus "...", 40 in all.
    // Callers here pass 40, 60 or 70.
    if (utf8_length(text) <= n) return text;
    return utf8_substr(text, 0, n - 3) + "...";
}

std::string local_time(std::time_t t, const char* format) {
    std::tm tm{};
    // Formats in the local time zone; the 64-byte buffer is ample for the "%Y-%m-%d %H:%M:%S"
    // format used by the post log.
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

answerbox::ServerOptions with_relay_files(answerbox::ServerOptions o) {
    // Fills in only the files the caller left unset, so a settings or document path given in the
    // options wins over the file beside the module.
    if (!o.settings_file) o.settings_file = SETTINGS_FILE();
    if (!o.document_file) o.document_file = DOCUMENT_FILE();
    return o;
}

// The whole document as UTF-8 text; throws the file system's error, or InvalidValue for
// a file that is too large or not UTF-8.
std::string read_document(const fs::path& path) {
    // Reads in 64 KiB chunks and stops as soon as the collected data passes MAX_DOCUMENT_BYTES, so
    // an oversized file is never read whole; the size check is thrown before the read-error check,
    // so an oversized file reports as too large even if a read also failed.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::system_error(errno, std::generic_category(), path.string());
    std::string data;
    char buf[65536];
    std::size_t n = 0;
    bool too_large = false;
    while (!too_large && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        data.append(buf, n);
        too_large = data.size() > answerbox::MAX_DOCUMENT_BYTES;
    }
    const bool failed = std::ferror(f);
    // errno is saved right after ferror, because fclose may overwrite it before the error is
    // thrown.
    const int err = errno;
    std::fclose(f);
    if (too_large) throw InvalidValue(path.filename().string() + " is too large to send.");
    if (failed) throw std::system_error(err, std::generic_category(), path.string());
    if (!utf8_valid(data)) throw InvalidValue(path.filename().string() + " is not UTF-8 text.");
    return data;
}

OutsideCalls default_calls(OutsideCalls calls) {
    // Each outside call left empty gets a default that passes the server's shared cancel flag
    // through CallOptions, so the flag the destructor sets reaches calls still running; callers
    // can supply their own functions instead.
    if (!calls.ask)
        calls.ask = [](const std::string& text, const std::atomic<bool>& cancel) {
            CallOptions o;
            o.cancel = &cancel;
            return ask_chatgpt(text, OPENAI_TIMEOUT_S, o);
        };
    if (!calls.search)
        calls.search = [](const std::string& query, const std::atomic<bool>& cancel) {
            CallOptions o;
            o.cancel = &cancel;
            return duckduckgo_search(query, GOOGLE_RESULT_COUNT, GOOGLE_TIMEOUT_S, o);
        };
    if (!calls.fetch)
        calls.fetch = [](const std::string& url, const std::atomic<bool>& cancel) {
            CallOptions o;
            o.cancel = &cancel;
            return fetch_page_text(url, GOOGLE_TIMEOUT_S, GOOGLE_MAX_FETCH_BYTES, o);
        };
    return calls;
}

bool key_in_environment() {
    // Only checks that the variable is set and non-empty; the key itself is not validated here.
    const char* key = std::getenv("OPENAI_API_KEY");
    return key && *key;
}

bool all_digits(const std::string& s) {
    // An empty string is not all digits, so an empty google message is searched as text rather
    // than looked up as a result id.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// Each file path falls back to its file beside the module when the options leave it unset, and
// key_present falls back to checking OPENAI_API_KEY; wall_clock may stay empty, and then today()
// and post times use std::time.
Server::Server(RelayOptions options)
    : answerbox::Server(with_relay_files(std::move(options.server))),
      usage_file_(options.usage_file.value_or(USAGE_FILE())),
      google_usage_file_(options.google_usage_file.value_or(GOOGLE_USAGE_FILE())),
      posts_file_(options.posts_file.value_or(SM_LOG_FILE())),
      wall_clock_(std::move(options.wall_clock)),
      outside_(default_calls(std::move(options.outside))),
      key_present_(options.key_present ? std::move(options.key_present) : key_in_environment) {}

Server::~Server() {
    // The cancel flag is set before the join, so outside calls that watch it can end early instead
    // of the join waiting out their full timeouts.
    cancel_->store(true);
    workers_.join_all();
}

// An injected wall clock, when given, decides the date, so the daily caps can be driven by a fixed
// time.
std::string Server::today() const { return _today(wall_clock_ ? wall_clock_() : std::time(nullptr)); }

// ---------------------------------------------------------------- routes and start

std::optional<std::string> Server::route_for(const std::optional<std::string>& path) const {
    return relayhouse::route_for(path);
}

// Names in words what each route answers with; any unknown kind falls back to "the reply".
std::string Server::_what(const std::string& kind) const {
    if (kind == "document") return "the text in " + document_file().filename().string();
    if (kind == "chatgpt") return "a chatgpt reply";
    if (kind == "smpost") return "a post confirmation";
    if (kind == "smget") return "the recent posts";
    if (kind == "google") return "a google reply";
    return "the reply";
}

void Server::log_routes() {
    const std::string doc = document_file().filename().string();
    log_line("Also answers path '" + std::string(DOCUMENT_PATH) + "' with the text in " + doc + ", '" +
                 std::string(CHATGPT_PATH) + "' by asking OpenAI (capped at " + std::to_string(OPENAI_DAILY_LIMIT) +
                 "/day), '" + std::string(SMPOST_PATH) + "' by logging the message (replies '200'), '" +
                 std::string(SMGET_PATH) + "' with the last 5 logged messages, and '" + std::string(GOOGLE_PATH) +
                 "' by DuckDuckGo search (a number instead fetches that result), capped at " +
                 std::to_string(GOOGLE_DAILY_LIMIT) + "/day -- all sent as text, not files (same timing).",
             "note");
    // A missing document or API key is only logged as a warning here: the server still starts, and
    // the matching request fails when it arrives.
    std::error_code ec;
    if (!fs::exists(document_file(), ec))
        log_line(doc + " is missing, so a '" + std::string(DOCUMENT_PATH) +
                     "' request will fail until it exists next to this script.",
                 "bad");
    if (!key_present_())
        log_line("OPENAI_API_KEY is not set, so a '" + std::string(CHATGPT_PATH) +
                     "' request will fail until it is set in the environment this was started from.",
                 "bad");
}

void Server::stop_server() {
    // The awaiting flags and held replies are cleared after the base stop, so a restarted server
    // can dispatch at once and does not play replies left from before; results that workers
    // deliver later are dropped by handle_message because running is false.
    answerbox::Server::stop_server();
    awaiting_chatgpt = false;
    awaiting_google = false;
    held_.clear();
}

// ---------------------------------------------------------------- local routes

void Server::transmit_reply(const ReplyEntry& entry) {
    // The two outside routes do not reply at once: they start a worker request whose result comes
    // back through handle_message, which transmits it later.
    if (entry.kind == "chatgpt") {
        _start_chatgpt_fetch(entry.text);
        return;
    }
    if (entry.kind == "google") {
        _start_google_fetch(entry.text);
        return;
    }
    std::string reply;
    // A local route that fails (unreadable document, post too long, damaged log that cannot be
    // kept aside) is logged and the request gets no reply at all.
    try {
        reply = _reply_text_for(entry.kind, entry.text);
    } catch (const std::exception& e) {
        log_line(std::string("Cannot build the reply: ") + e.what(), "bad");
        return;
    }
    _transmit_text(entry.kind, reply);
}

std::string Server::_reply_text_for(const std::string& kind, const std::string& msg_text) {
    if (kind == "document") return read_document(document_file());
    if (kind == "smpost") return _do_smpost(msg_text);
    if (kind == "smget") return _do_smget();
    // Any other kind answers with the configured "reply" setting, cleaned for the tone codec.
    return tonecodec::clean_text(setting("reply")).text;
}

std::string Server::_do_smpost(const std::string& msg_text) {
    // The length is checked in characters before the lock is taken, so an oversized post never
    // touches the log.
    const std::size_t chars = utf8_length(msg_text);
    if (chars > SM_MAX_POST_CHARS)
        throw InvalidValue("The post is too long to keep: it has " + std::to_string(chars) +
                           " characters, and a post may hold at most " + std::to_string(SM_MAX_POST_CHARS) + ".");
    // The file lock is held across read, append and save, so writers taking the same lock cannot
    // interleave between reading the log and saving it.
    FileLock lock(posts_file_);
    PostLog log = read_posts(posts_file_);
    if (log.damage) {
        // The new log replaces the damaged one, which is kept for a look at what it held.
        const std::string name = posts_file_.filename().string();
        // If the damaged log cannot be moved aside, the post is refused, so the damaged file is
        // never overwritten.
        const std::optional<fs::path> aside = keep_aside(posts_file_);
        if (!aside)
            throw InvalidValue(name + " cannot be read (" + *log.damage + ") nor kept aside, so the post is not stored.");
        log_line(name + " could not be read (" + *log.damage + "); kept it as " + aside->filename().string() +
                     " and started a new one.",
                 "bad");
    }
    Json& posts = log.posts;
    const std::time_t t = wall_clock_ ? wall_clock_() : std::time(nullptr);
    posts.push_back(Json{{"time", local_time(t, "%Y-%m-%d %H:%M:%S")}, {"text", msg_text}});
    Json kept = Json::array();
    // Keeps only the newest SM_MAX_POSTS entries; with a cap of 5 and 6 posts after the push, skip
    // is 1 and the oldest post is dropped.
    const std::size_t skip = posts.size() > SM_MAX_POSTS ? posts.size() - SM_MAX_POSTS : 0;
    for (std::size_t i = skip; i < posts.size(); ++i) kept.push_back(posts[i]);
    save_posts(posts_file_, kept);
    return "200";
}

std::string Server::_do_smget() {
    // load_posts gives an empty list for a missing or damaged log, so both read as "no posts yet".
    const Json posts = load_posts(posts_file_);
    if (posts.empty()) return "no posts yet";
    std::string out;
    for (std::size_t i = 0; i < posts.size(); ++i) {
        const Json& post = posts[i];
        // A post without a string text fails the whole reply rather than being skipped; posts are
        // numbered from 1, so two posts "hi" and "yo" give "1 hi 2 yo".
        if (!post.is_object() || !post.contains("text") || !post["text"].is_string())
            throw InvalidValue("Post " + std::to_string(i + 1) + " of " + posts_file_.filename().string() +
                               " has no text.");
        if (i > 0) out += " ";
        out += std::to_string(i + 1) + " " + post["text"].get<std::string>();
    }
    return out;
}

// ---------------------------------------------------------------- transmitting a reply text

void Server::_transmit_text(const std::string& kind, const std::string& reply_text) {
    tonecodec::Transmission built;
    try {
        tonecodec::TransmitOptions o = reply_options();
        // The label names the document file for the document route, "The reply" for plain text and
        // "The <kind> reply" otherwise, and is handed to build_within_air_limit to name the text
        // being built.
        const std::string what = kind == "document" ? document_file().filename().string()
                                 : kind == "text"   ? "The reply"
                                                    : "The " + kind + " reply";
        built = build_within_air_limit(what, reply_text, o);
    } catch (const std::exception& e) {
        log_line(std::string("Cannot build the reply: ") + e.what(), "bad");
        return;
    }
    // _begin_tx runs only once building succeeded, so a reply that cannot be built never marks the
    // server as transmitting.
    _begin_tx();
    const std::string shown = shorten(built.info.text.value_or(""), 40);
    const std::string label = kind == "text" ? "'" + shown + "'" : kind + ": '" + shown + "'";
    log_line("Transmitting " + label + " (" + desk::fmt_duration(built.info.total_s) + ")", "tx");
    // Characters the codec could not carry are dropped from the transmission, and each one is
    // listed in the log.
    if (built.info.dropped && !built.info.dropped->empty()) {
        std::string chars;
        for (const std::string& c : *built.info.dropped) chars += c;
        const std::string where = kind == "document" ? document_file().filename().string() : "the reply text";
        log_line(std::to_string(built.info.dropped->size()) + " character(s) in " + where +
                     " could not be sent and were dropped: " + chars,
                 "bad");
    }
    _play_reply(std::move(built.audio));
}

// ---------------------------------------------------------------- outside requests

std::optional<int> Server::take_call(const fs::path& file, int limit, const char* route) {
    // Returns the calls left after this one, or nullopt when no request may go out: the cap is
    // used up (a fixed reply is sent instead), or the counter cannot be read or stored (nothing is
    // sent).
    try {
        std::optional<int> left = take_daily_call(file, limit, today());
        if (!left) {
            log_line(std::string(route) + ": today's " + std::to_string(limit) +
                         "-call limit is used up; sending a fixed reply instead.",
                     "bad");
            // The limit reply goes straight to _transmit_text, without a worker or the held queue.
            _transmit_text(route, std::string(route) == "chatgpt" ? CHAT_LIMIT_REPLY : GOOGLE_LIMIT_REPLY);
        }
        return left;
    } catch (const UnreadableCounter& e) {
        log_line(std::string(route) + ": the usage count cannot be read, so no request is sent today: " + e.what(),
                 "bad");
        return std::nullopt;
    } catch (const std::exception& e) {
        // Without a stored count the cap cannot hold: no paid call is made.
        log_line(std::string(route) + ": the usage count cannot be stored, so no request is sent: " + e.what(),
                 "bad");
        return std::nullopt;
    }
}

void Server::_start_chatgpt_fetch(const std::string& user_text) {
    // The call is counted before the request starts, so a request that later fails still uses one
    // of today's calls.
    const std::optional<int> left = take_call(usage_file_, OPENAI_DAILY_LIMIT, "chatgpt");
    if (!left) return;
    log_line("chatgpt: asking '" + shorten(user_text, 40) + "' (" + std::to_string(*left) + " call(s) left today)",
             "note");
    // awaiting_chatgpt makes may_dispatch refuse new requests until handle_message sees the
    // chatgpt_done result.
    awaiting_chatgpt = true;
    // The worker copies the call function and the text and shares the cancel flag; every outcome,
    // an exception included, becomes exactly one message on ui_q, which the poll turns into a
    // reply or a log line.
    workers_.run([q = &ui_q, ask = outside_.ask, cancel = cancel_, user_text] {
        ServerQueueMessage m{.tag = "chatgpt_done"};
        try {
            m.payload = {{"reply", ask(user_text, *cancel)}};
        } catch (const std::exception& e) {
            m.payload = {{"error", e.what()}};
        } catch (...) {
            m.payload = {{"error", "unknown error"}};
        }
        q->put(std::move(m));
    });
}

void Server::_start_google_fetch(const std::string& msg_text) {
    // A message of digits only that matches an id from the last search fetches that result's
    // address, e.g. "3" after a search fetches the third result; any other message, or an id the
    // last search did not give, is searched as text.
    const std::string stripped = strip(msg_text);
    std::optional<std::string> target;
    if (all_digits(stripped))
        if (auto it = google_results.find(stripped); it != google_results.end()) target = it->second;
    // A result fetch and a search both count against the same daily google cap.
    const std::optional<int> left = take_call(google_usage_file_, GOOGLE_DAILY_LIMIT, "google");
    if (!left) return;
    awaiting_google = true;
    const std::string calls_left = " (" + std::to_string(*left) + " call(s) left today)";
    if (target) {
        log_line("google: fetching id " + stripped + " -> " + shorten(*target, 60) + calls_left, "note");
        workers_.run([q = &ui_q, fetch = outside_.fetch, cancel = cancel_, url = *target] {
            ServerQueueMessage m{.tag = "google_fetch_done"};
            try {
                m.payload = {{"text", fetch(url, *cancel)}};
            } catch (const std::exception& e) {
                m.payload = {{"error", e.what()}};
            } catch (...) {
                m.payload = {{"error", "unknown error"}};
            }
            q->put(std::move(m));
        });
        return;
    }
    log_line("google: searching '" + shorten(msg_text, 40) + "'" + calls_left, "note");
    workers_.run([q = &ui_q, search = outside_.search, cancel = cancel_, msg_text] {
        ServerQueueMessage m{.tag = "google_search_done"};
        try {
            nlohmann::json results = nlohmann::json::array();
            // Each result travels as a two-element array, title then address, which handle_message
            // reads back by index.
            for (const SearchResult& r : search(msg_text, *cancel)) results.push_back({r.title, r.address});
            m.payload = {{"results", std::move(results)}};
        } catch (const std::exception& e) {
            m.payload = {{"error", e.what()}};
        } catch (...) {
            m.payload = {{"error", "unknown error"}};
        }
        q->put(std::move(m));
    });
}

// ---------------------------------------------------------------- results

bool Server::handle_message(const ServerQueueMessage& m) {
    // A payload without an "error" key counts as a success.
    const auto error_of = [&m]() -> std::optional<std::string> {
        if (m.payload.is_object() && m.payload.contains("error")) return m.payload["error"].get<std::string>();
        return std::nullopt;
    };
    // An outside reply never starts while another transmission plays.
    const auto deliver = [this](const std::string& kind, std::string text) {
        // A reply arriving mid-transmission waits in held_, which on_tick drains one entry at a
        // time once transmitting is false.
        if (transmitting) held_.emplace_back(kind, std::move(text));
        else _transmit_text(kind, text);
    };
    if (m.tag == "chatgpt_done") {
        awaiting_chatgpt = false;
        // The awaiting flag is cleared first either way, and results arriving after stop_server
        // are dropped.
        if (!running) return true;
        if (auto error = error_of()) log_line("chatgpt: request failed, no reply sent: " + *error, "bad");
        else deliver("chatgpt", m.payload.at("reply").get<std::string>());
        return true;
    }
    if (m.tag == "google_search_done") {
        awaiting_google = false;
        if (!running) return true;
        if (auto error = error_of()) {
            log_line("google: search failed, no reply sent: " + *error, "bad");
            return true;
        }
        // A successful search replaces the id table, so ids from an older search no longer fetch
        // anything; a failed search leaves the old table in place.
        google_results.clear();
        std::string reply;
        std::size_t n = 0;
        for (const auto& r : m.payload.at("results")) {
            ++n;
            // Ids run from 1 in the order the search returned, e.g. the third result is stored
            // under "3" and announced as "3 <title>", each title cut to TITLE_CHARS characters.
            google_results[std::to_string(n)] = r.at(1).get<std::string>();
            if (n > 1) reply += " ";
            reply += std::to_string(n) + " " + shorten(r.at(0).get<std::string>(), TITLE_CHARS);
        }
        deliver("google", n == 0 ? "no results" : reply);
        return true;
    }
    if (m.tag == "google_fetch_done") {
        awaiting_google = false;
        if (!running) return true;
        if (auto error = error_of()) {
            log_line("google: fetch failed, no reply sent: " + *error, "bad");
            return true;
        }
        // The page text is cleaned for the codec first, then cut at a word boundary to
        // GOOGLE_CONTENT_CHARS.
        const std::string text = tonecodec::clean_text(m.payload.at("text").get<std::string>()).text;
        deliver("google", _truncate_at_word(text, GOOGLE_CONTENT_CHARS));
        return true;
    }
    // Any other tag is left for the caller to handle.
    return false;
}

// No new request is dispatched while an outside call is pending or a reply is held, so held
// replies go out before anything new starts.
bool Server::may_dispatch() const { return !awaiting_chatgpt && !awaiting_google && held_.empty(); }

std::optional<std::string> Server::busy_status() const {
    if (awaiting_chatgpt) return "Waiting for chatgpt\u2026";
    if (awaiting_google) return "Waiting for google\u2026";
    return std::nullopt;
}

void Server::on_tick() {
    // Plays at most one held reply per tick and only when nothing is on the air; the next one
    // waits for a later tick after this one ends.
    if (transmitting || held_.empty()) return;
    auto [kind, text] = std::move(held_.front());
    held_.erase(held_.begin());
    _transmit_text(kind, text);
}

}  // namespace zelvo::relayhouse
