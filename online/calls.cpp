// Website calls: account, callsign listing, feedback conversations, notifications and
// the update check. None of them throws for anything the network or the website does.
#include "detail.hpp"

#include <algorithm>

namespace zelvo::sitelink {

using detail::cut;
using detail::is_empty;
using detail::to_int;
using detail::to_text;

// ---------------------------------------------------------------- account

Json get_account(const Json& state) {
    // Returns the stored account only when it is an object whose token is present and not empty;
    // in every other case the result is an empty object, which is what callers test with `empty()`
    // to mean "not logged in".
    if (state.is_object()) {
        auto it = state.find("account");
        if (it != state.end() && it->is_object()) {
            auto tok = it->find("token");
            if (tok != it->end() && !is_empty(*tok)) return *it;
        }
    }
    return Json::object();
}

// Same check on the state loaded from the default place.
Json get_account() { return get_account(load_state()); }

namespace {

// `at` throws when there is no token; callers pass only accounts that `get_account` returned,
// which always carry one.
std::string account_token(const Json& account) { return to_text(account.at("token")); }

// A missing key gives an empty string; any present value, null included, goes through `to_text`.
std::string text_or_empty(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? std::string() : to_text(*it);
}

// A success status alone is not enough to store an account; the answer must also carry a non-empty
// token.
bool has_token(const Json& answer) {
    auto it = answer.find("token");
    return it != answer.end() && !is_empty(*it);
}

// Replaces any earlier account with just these three fields, so other fields in the answer are not
// kept. Returns the record as stored.
Json store_account(const Json& info, const StatePath& path) {
    Json record = {{"token", to_text(info.at("token"))},
                   {"email", text_or_empty(info, "email")},
                   {"callsign", text_or_empty(info, "callsign")}};
    update_state([&](Json& s) { s["account"] = record; }, path);
    return record;
}

// Prefers the website's own error text, capped at 300 characters, and falls back when the text is
// missing or empty.
std::string error_of(const Json& answer, const std::string& fallback) {
    auto it = answer.find("error");
    if (it == answer.end() || is_empty(*it)) return fallback;
    return cut(to_text(*it), 300);
}

// The one message shown for every exception from the network call, whatever its cause.
std::string unreachable() {
    return "Could not reach " + SITE_HOST + ". Check the internet connection.";
}

const char* NOT_ACCEPTED = "The privacy policy has not been accepted.";

}  // namespace

// Fallback text for a 429 from the login call when the website sends no error text of its own.
const std::string LOGIN_LIMITED = "Too many log-in attempts just now. Wait a few minutes, then try again.";

CodeMessage account_signup(const std::string& email, const std::string& password,
                           const std::string& callsign, const StatePath& path) {
    // The privacy check comes before any network traffic, so nothing is sent until the policy is
    // accepted.
    if (!has_accepted(load_state(path))) return {"invalid", NOT_ACCEPTED};
    ApiAnswer a;
    // Any exception from `api_call` becomes "failed"; no HTTP status is looked at in that case.
    try {
        a = api_call("/api/account/signup",
                     Json{{"email", strip(email)}, {"password", password},
                          {"callsign", normalize_callsign(callsign)}});
    } catch (const std::exception&) {
        return {"failed", unreachable()};
    }
    // Success needs both a 201 and a token; a 201 without a token falls through to "invalid".
    // Whether mail was sent is taken from the truthiness of `email_sent`, as `is_empty` judges it.
    if (a.status == 201 && has_token(a.answer)) {
        store_account(a.answer, path);
        auto sent = a.answer.find("email_sent");
        bool mailed = sent != a.answer.end() && !is_empty(*sent);
        return {"ok", mailed ? "email sent" : "email not sent"};
    }
    // 409 gives "exists", 429 gives "limited", and anything else, for example 400 or 500, gives
    // "invalid".
    std::string code = a.status == 409 ? "exists" : a.status == 429 ? "limited" : "invalid";
    return {code, error_of(a.answer, "Could not create the account.")};
}

// The identifier may be an email address or a callsign, but it is sent under the "email" key
// either way.
CodeMessage account_login(const std::string& identifier, const std::string& password,
                          const StatePath& path) {
    if (!has_accepted(load_state(path))) return {"bad", NOT_ACCEPTED};
    ApiAnswer a;
    try {
        a = api_call("/api/account/login", Json{{"email", strip(identifier)}, {"password", password}});
    } catch (const std::exception&) {
        return {"failed", unreachable()};
    }
    // Only a 200 that carries a token counts as a login and stores the account.
    if (a.status == 200 && has_token(a.answer)) {
        store_account(a.answer, path);
        return {"ok", ""};
    }
    // A refusal for too many attempts says so: "wrong password" would send the operator
    // retrying (and hitting the limit again) with a password that may be right.
    if (a.status == 429) return {"limited", error_of(a.answer, LOGIN_LIMITED)};
    // Every other status, 401 and 500 alike, is reported as "bad".
    return {"bad", error_of(a.answer, "Wrong email/callsign or password.")};
}

// True only for a 200; any other status, or a failed call, gives false.
bool account_reset_request(const std::string& email) {
    try {
        return api_call("/api/account/reset", Json{{"email", strip(email)}}).status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

// Telling the website is best-effort. The local account is erased in every case: when there is no
// account, when the call throws, and when it succeeds.
void account_logout(const StatePath& path) {
    Json account = get_account(load_state(path));
    if (!account.empty()) {
        try {
            // The window waits for this call: one bound for all of it.
            detail::api_call_within(TIMEOUT_S, "/api/account/logout", Json::object(), account_token(account));
        } catch (const std::exception&) {
        }
    }
    // Runs after the network attempt whatever its result, so the operator is always logged out
    // locally.
    update_state([](Json& s) { s.erase("account"); }, path);
}

// ---------------------------------------------------------------- callsign listing

std::string normalize_callsign(std::string_view callsign) { return to_upper(strip(callsign)); }

// After trimming and upper-casing, accepts 3 to 15 characters made only of digits, letters and
// '/', with at least one digit and one letter. For example, "dl1abc" becomes "DL1ABC" and passes;
// "ABCD" fails for want of a digit; "K1-AB" fails on the hyphen.
bool valid_callsign(std::string_view callsign) {
    std::string c = normalize_callsign(callsign);
    if (c.size() < 3 || c.size() > 15) return false;
    bool digit = false, letter = false;
    for (char ch : c) {
        if (ch >= '0' && ch <= '9') digit = true;
        else if (ch >= 'A' && ch <= 'Z') letter = true;
        else if (ch != '/') return false;
    }
    return digit && letter;
}

namespace {
// True when the "registered" array holds the callsign as a string; entries of other kinds are
// ignored.
bool listed(const Json& state, const std::string& callsign) {
    auto it = state.find("registered");
    if (it == state.end() || !it->is_array()) return false;
    return std::any_of(it->begin(), it->end(),
                       [&](const Json& v) { return v.is_string() && v.get<std::string>() == callsign; });
}
}  // namespace

// Checks run in order (policy, account, callsign, already listed) and each returns its word before
// any request is made. Only "sent" means the website answered with a 2xx.
std::string register_callsign(const std::string& callsign, const StatePath& state_path) {
    std::string cs = normalize_callsign(callsign);
    Json state = load_state(state_path);
    if (!has_accepted(state)) return "declined";
    Json account = get_account(state);
    if (account.empty()) return "noaccount";
    auto own = account.find("callsign");
    std::string account_cs = (own == account.end() || own->is_null()) ? "" : normalize_callsign(to_text(*own));
    // A missing or null account callsign becomes "", which can never match, since a valid callsign
    // has at least 3 characters.
    if (!valid_callsign(cs) || cs != account_cs) return "invalid";
    if (listed(state, cs)) return "already";
    try {
        // The request body carries only the version; the account is identified by its token.
        ApiAnswer a = api_call("/zelvousers/api/register", Json{{"version", APP_VERSION}},
                               account_token(account));
        // Any status outside 200..299 is "failed", with no finer reason.
        if (a.status < 200 || a.status > 299) return "failed";
    } catch (const std::exception&) {
        return "failed";
    }
    // Checked again against the state that `update_state` hands in, so the callsign is added at
    // most once and a non-array "registered" value is replaced by a fresh list.
    update_state([&](Json& s) {
        auto it = s.find("registered");
        if (it == s.end() || !it->is_array()) s["registered"] = Json::array();
        if (!listed(s, cs)) s["registered"].push_back(cs);
    }, state_path);
    return "sent";
}

// Everything is captured by copy, so the caller's arguments need not outlive the thread. `done`
// runs on the new thread. The returned `std::thread` must be joined or detached before it is
// destroyed.
std::thread register_in_background(const std::string& callsign,
                                   std::function<void(const std::string&)> done,
                                   const StatePath& state_path) {
    return std::thread([callsign, done = std::move(done), state_path] {
        std::string word = register_callsign(callsign, state_path);
        if (done) {
            try {
                done(word);
            } catch (...) {
                // An error in the caller's hook ends this thread and reaches nobody else.
            }
        }
    });
}

// ---------------------------------------------------------------- feedback

namespace {

// Result of a feedback request: `status` tells whether the website answered at all, and `reason`
// explains why it did not.
struct ThreadCall {
    std::optional<int> status;  // set when the request was made
    std::string reason;         // "declined", "noaccount", "failed" otherwise
    Json answer = Json::object();
};

// Shared gate for the thread calls: policy first, then account, then the request. Only the
// request's exception is caught here.
ThreadCall thread_call(const std::string& path, const Json& payload, const StatePath& state_path) {
    Json state = load_state(state_path);
    if (!has_accepted(state)) return {std::nullopt, "declined"};
    Json account = get_account(state);
    if (account.empty()) return {std::nullopt, "noaccount"};
    try {
        ApiAnswer a = api_call(path, payload, account_token(account));
        return {a.status, "", std::move(a.answer)};
    } catch (const std::exception&) {
        return {std::nullopt, "failed"};
    }
}

// Turns a call that did not yield the wanted status into a word. With no status, the gate's reason
// is used; a status not listed, 201 included, gives "failed".
std::string reason_of(const ThreadCall& c) {
    if (!c.status) return c.reason;
    switch (*c.status) {
        case 401: return "noaccount";
        case 404: return "gone";
        case 429: return "limited";
        default: return "failed";
    }
}

// A list under `key`, missing or empty giving []; another kind of value also gives [].
const Json& list_of(const Json& answer, const char* key) {
    // A function-local static, so the reference returned for a missing list stays valid after this
    // call.
    static const Json empty = Json::array();
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_array()) return empty;
    return *it;
}

// A missing or empty value gives the fallback; `to_int` may still throw on other values, and
// callers catch that per entry.
long long int_or(const Json& obj, const char* key, long long fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || is_empty(*it)) return fallback;
    return to_int(*it);
}

// Reads at most `THREAD_MESSAGES_SHOWN` positions from the head of the list, skipped entries
// included. "from" must be exactly the string "support" to be shown as support; anything else is
// shown as the operator's own.
std::vector<ThreadMessage> clean_messages(const Json& answer) {
    std::vector<ThreadMessage> out;
    const Json& list = list_of(answer, "messages");
    for (std::size_t i = 0; i < list.size() && i < THREAD_MESSAGES_SHOWN; ++i) {
        const Json& m = list[i];
        if (!m.is_object()) continue;  // unreadable entries are skipped
        try {
            ThreadMessage msg;
            auto from = m.find("from");
            msg.who = (from != m.end() && from->is_string() && from->get<std::string>() == "support") ? "support" : "you";
            msg.time = int_or(m, "time", 0);
            auto text = m.find("text");
            // Shown text is capped at twice `THREAD_TEXT_MAX`.
            msg.text = text == m.end() ? "" : cut(to_text(*text), 2 * THREAD_TEXT_MAX);
            out.push_back(std::move(msg));
        } catch (const std::exception&) {
        }
    }
    return out;
}

}  // namespace

// The checks run in this order: policy, then empty text, then account. An unaccepted policy
// therefore reports "declined" even for an empty message. Any kind other than bug, idea or other
// is sent as "other".
std::string send_feedback(const std::string& kind, const std::string& message, const std::string& contact,
                          const std::string& /*callsign*/, const StatePath& state_path) {
    std::string text = strip(message);
    Json state = load_state(state_path);
    if (!has_accepted(state)) return "declined";
    if (text.empty()) return "empty";
    Json account = get_account(state);
    if (account.empty()) return "noaccount";
    const bool known = kind == "bug" || kind == "idea" || kind == "other";
    Json body = {{"kind", known ? kind : "other"},
                 {"message", cut(text, FEEDBACK_MAX_CHARS)},
                 {"contact", cut(strip(contact), 120)},
                 {"version", APP_VERSION}};
    int status;
    try {
        status = api_call("/zelvo/api/feedback", body, account_token(account)).status;
    } catch (const std::exception&) {
        return "failed";
    }
    // Any 2xx, such as 201 or 204, counts as sent.
    if (status >= 200 && status <= 299) return "sent";
    if (status == 401) return "noaccount";
    if (status == 429) return "limited";
    return "failed";
}

// Only a 200 yields a list. At most 50 positions are read, and entries that are not objects or
// have no "id" are skipped. A missing kind defaults to "other", a missing count to 1, and text is
// cut to 80 characters.
ThreadList list_threads(const StatePath& state_path) {
    ThreadCall c = thread_call("/zelvo/api/feedback/list", Json::object(), state_path);
    if (c.status != 200) return {std::nullopt, reason_of(c)};
    std::vector<ThreadSummary> out;
    const Json& list = list_of(c.answer, "threads");
    for (std::size_t i = 0; i < list.size() && i < 50; ++i) {
        const Json& e = list[i];
        if (!e.is_object() || !e.contains("id")) continue;
        try {
            ThreadSummary t;
            t.id = to_int(e["id"]);
            auto kind = e.find("kind");
            t.kind = kind == e.end() ? "other" : to_text(*kind);
            t.time = int_or(e, "time", 0);
            auto text = e.find("text");
            t.text = text == e.end() ? "" : cut(to_text(*text), 80);
            t.count = int_or(e, "count", 1);
            out.push_back(std::move(t));
        } catch (const std::exception&) {
        }
    }
    return {std::move(out), ""};
}

// Any status but 200 is reported through `reason_of`, with no messages.
MessageList fetch_thread(long long thread_id, const StatePath& state_path) {
    ThreadCall c = thread_call("/zelvo/api/feedback/thread", Json{{"id", thread_id}}, state_path);
    if (c.status != 200) return {std::nullopt, reason_of(c)};
    return {clean_messages(c.answer), ""};
}

// Text that is empty after trimming returns "empty" without any request. On 200 or 201 the
// answer's message list is returned with "sent".
MessageList post_reply(long long thread_id, const std::string& text, const StatePath& state_path) {
    std::string t = strip(text);
    if (t.empty()) return {std::nullopt, "empty"};
    ThreadCall c = thread_call("/zelvo/api/feedback/reply",
                               Json{{"id", thread_id}, {"text", cut(t, THREAD_TEXT_MAX)}}, state_path);
    if (c.status == 200 || c.status == 201) return {clean_messages(c.answer), "sent"};
    return {std::nullopt, reason_of(c)};
}

// ---------------------------------------------------------------- notifications

NotificationList fetch_notifications() {
    // Unlike the feedback lists, one bad entry here, such as one with no "id", fails the whole
    // fetch. Every exception ends up as a described error instead of a list.
    try {
        Json file = http_get_json(NOTES_URL);
        static const Json none = Json::array();
        const Json& all = detail::require(file, "notifications");
        // An empty string in place of the list is read as an empty list.
        const Json& list = (all.is_string() && all.get_ref<const std::string&>().empty()) ? none : all;
        // Any other value that is not a list throws, and the catch below turns that into the
        // returned error.
        if (!list.is_array()) throw TransportError("TypeError", "\"notifications\" is not a list");
        std::vector<SiteNotification> out;
        for (std::size_t i = 0; i < list.size() && i < NOTES_MAX; ++i) {
            const Json& e = list[i];
            SiteNotification n;
            n.id = to_int(detail::require(e, "id"));
            n.time = int_or(e, "time", 0);
            auto title = e.find("title");
            n.title = title == e.end() ? "" : cut(to_text(*title), NOTE_TITLE_MAX);
            auto body = e.find("body");
            n.body = body == e.end() ? "" : cut(to_text(*body), NOTE_BODY_MAX);
            out.push_back(std::move(n));
        }
        // Newest first by id. `stable_sort` keeps equal ids in file order.
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
        return {std::move(out), std::nullopt};
    } catch (const std::exception& e) {
        return {std::nullopt, describe_exception(e)};
    }
}

// Booleans are stored as 1 for true and 0 for false, integers as themselves; values of any other
// kind, and integers that `to_int` refuses, are skipped.
std::set<long long> notes_seen(const Json& state) {
    std::set<long long> out;
    if (!state.is_object()) return out;
    auto it = state.find("notes_seen");
    if (it == state.end() || !it->is_array()) return out;
    for (const Json& v : *it) {
        if (v.is_boolean()) out.insert(v.get<bool>() ? 1 : 0);
        else if (v.is_number_integer()) {
            try {
                out.insert(to_int(v));
            } catch (const std::exception&) {
            }
        }
    }
    return out;
}

std::set<long long> notes_seen() { return notes_seen(load_state()); }

// Merges the new ids into the stored ones. The set sorts them ascending, and only the 500 largest
// are kept: with 503 ids, the three smallest are dropped.
void mark_notes_seen(const std::vector<long long>& ids, const StatePath& path) {
    update_state([&](Json& s) {
        std::set<long long> seen = notes_seen(s);
        seen.insert(ids.begin(), ids.end());
        std::vector<long long> sorted(seen.begin(), seen.end());
        if (sorted.size() > 500) sorted.erase(sorted.begin(), sorted.end() - 500);
        s["notes_seen"] = sorted;
    }, path);
}

// ---------------------------------------------------------------- update check

std::vector<long long> version_tuple(std::string_view version) {
    // Trims the text, drops leading 'v' or 'V', then splits on '.' and reads each piece's leading
    // digits. "v1.10.2-beta" gives [1,10,2], "1..x" gives [1,0,0], and an empty string gives [0].
    std::string v = strip(version);
    std::size_t start = v.find_first_not_of("vV");
    v = start == std::string::npos ? std::string() : v.substr(start);
    std::vector<long long> out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t dot = v.find('.', pos);
        std::string_view piece = std::string_view(v).substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        long long n = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') break;
            // Once the value passes 2^58, further digits leave it unchanged; 10 * 2^58 + 9 still
            // fits in a long long, so the step itself cannot overflow.
            n = n > (1LL << 58) ? n : n * 10 + (c - '0');  // absurdly long numbers saturate
        }
        out.push_back(n);
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return out;
}

// The shorter tuple is padded with zeros so that "1.2" equals "1.2.0", and the vectors are then
// compared element by element: "1.10" against "1.9" compares [1,10] with [1,9] and is newer. With
// no current version, `APP_VERSION` is used.
bool is_newer(std::string_view latest, std::optional<std::string_view> current) {
    auto a = version_tuple(latest);
    auto b = version_tuple(current ? *current : std::string_view(APP_VERSION));
    std::size_t n = std::max(a.size(), b.size());
    a.resize(n, 0);
    b.resize(n, 0);
    return a > b;
}

namespace {

// A URL that starts with '/' is taken as a path on the site and gets `SITE_URL` prepended; any
// other URL is returned unchanged.
std::string on_site(std::string url) {
    if (!url.empty() && url.front() == '/') url = SITE_URL + url;
    return url;
}

// The slash after `SITE_URL` is part of the prefix, so a URL that only continues the site's name
// with other characters does not match.
bool under_site(const std::string& url) { return url.rfind(SITE_URL + "/", 0) == 0; }

}  // namespace

// There are three outcomes: info with no message means an update is available; neither means up to
// date; a message alone means the check failed. The four required fields are read and validated
// before the version comparison.
UpdateCheck check_for_update() {
    UpdateInfo info;
    Json answer;
    try {
        answer = http_get_json(VERSION_URL);
        info.version = to_text(detail::require(answer, "version"));
        info.sha256 = ascii_lower(to_text(detail::require(answer, "sha256")));
        info.size = to_int(detail::require(answer, "size"));
        info.url = to_text(detail::require(answer, "url"));
    } catch (const std::exception& e) {
        return {std::nullopt, describe_exception(e)};
    }
    if (!detail::is_sha256_hex(info.sha256) || info.size <= 0 || info.size > MAX_UPDATE_BYTES)
        return {std::nullopt, "the website's update information is not usable"};
    info.url = on_site(info.url);
    if (!under_site(info.url)) return {std::nullopt, "the update is not on the ZELVO website"};
    // Being up to date is not an error, so both parts come back empty.
    if (!is_newer(info.version)) return {std::nullopt, std::nullopt};
    auto released = answer.find("released");
    info.released = released == answer.end() ? "" : to_text(*released);
    // The executable fields are taken all together or not at all: if any is missing, invalid or
    // off-site, they keep their defaults and the main update is still reported.
    try {
        std::string sha = ascii_lower(to_text(detail::require(answer, "exe_sha256")));
        long long size = to_int(detail::require(answer, "exe_size"));
        std::string url = on_site(to_text(detail::require(answer, "exe_url")));
        if (detail::is_sha256_hex(sha) && size > 0 && size <= MAX_EXE_UPDATE_BYTES && under_site(url)) {
            info.exe_sha256 = sha;
            info.exe_size = size;
            info.exe_url = url;
        }
    } catch (const std::exception&) {
    }
    return {std::move(info), std::nullopt};
}

}  // namespace zelvo::sitelink
