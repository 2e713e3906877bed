// Constants, the shared state file, value conversions and the privacy-policy consent.
#include "detail.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::sitelink {

namespace {

// An empty value counts as unset: a variable set to "" yields the fallback just as an unset one
// does.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

// dladdr on this function's own address names the loaded file that holds this code, so the result
// is that file's folder, with symbolic links resolved by canonical. If either step fails the
// working directory is used, and the error_code overloads keep every step from throwing.
Path find_app_dir() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&find_app_dir), &info) && info.dli_fname) {
        std::error_code ec;
        Path lib = std::filesystem::canonical(info.dli_fname, ec);
        if (!ec) return lib.parent_path();
    }
    std::error_code ec;
    return std::filesystem::current_path(ec);
}

std::string trim_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Only a value that parses in full and is finite and positive is used: "2.5" gives 2.5 seconds,
// while "2.5s", "0", "-1", "inf" and an unset variable all give 10.
double timeout_from_env() {
    std::string v = env_or("ZELVO_TIMEOUT_S", "");
    double t = 0;
    if (!v.empty()) {
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
        if (ec == std::errc() && p == v.data() + v.size() && std::isfinite(t) && t > 0) return t;
    }
    return 10.0;
}

}  // namespace

// Initialised in this order when the library loads.
const std::string APP_VERSION = "3.6.3";
const std::string APP_BUILD = "2026-10-17 08:00 CDT";
// Each constant below reads ones defined above it (STATE_FILE needs APP_DIR, SITE_HOST and the
// addresses need SITE_URL). Moving a definition below one of its readers would have that reader
// use an object not yet constructed.
const Path APP_DIR = find_app_dir();
const Path STATE_FILE = APP_DIR / STATE_NAME;
const std::string SITE_URL = trim_slash(env_or("ZELVO_SITE_URL", "https://zelvo.example.org"));
const std::string SITE_HOST = detail::host_of(SITE_URL);
const std::string CA_FILE = env_or("ZELVO_CA_FILE", "");
const double TIMEOUT_S = timeout_from_env();
const std::string PRIVACY_URL = SITE_URL + "/zelvoprivacy";
const std::string USERS_URL = SITE_URL + "/zelvousers";
const std::string PROTOCOL_URL = SITE_URL + "/zelvoprotocol";
const std::string ACCOUNT_PAGE = SITE_URL + "/account";
const std::string VERSION_URL = SITE_URL + "/zelvo/version.json";
const std::string NOTES_URL = SITE_URL + "/zelvo/notifications.json";

// Built once at load. It names SITE_HOST in section 3, so it must stay below that constant.
const std::string CONSENT_TEXT =
    "The website then holds your email, a hashed password and your callsign, plus feedback only "
    "when you press Send in the Feedback form. Separately, over the RADIO, the program broadcasts "
    "your approximate location whenever you transmit (see 3 below).\n"
    "\n"
    "1. WHAT IS SENT TO THE WEBSITE, AND WHEN\n"
    "  - Your account: when you sign up, your email address, password (the website keeps only a "
    "salted hash) and callsign. A confirmation link is emailed to you. When you log in, the email "
    "or callsign and the password; the program keeps a login token on your computer and sends it "
    "with later requests.\n"
    "  - Your callsign is put on the public users list once, when the program first runs while you "
    "are logged in. It always comes from your logged-in account, never from what you type.\n"
    "  - The website records the time it received things.\n"
    "  - The program also asks the website which version is newest, and for the notifications the "
    "site owner posted (shown on the Notifications tab). Nothing personal goes with those requests, "
    "and it never installs anything without asking you.\n"
    "  - Feedback: only when you press Send in the Feedback form. It sends the kind, the message you "
    "wrote, the program version and, only if you fill them in or tick the box, a contact address "
    "and your callsign. It is read by the site owner and is not published.\n"
    "  - Feedback conversation: that feedback also carries a random code the program made (it is not "
    "derived from anything about you; the website keeps only a hash of it). It is how the site "
    "owner's answer reaches your program. Only when you open the Feedback tab or press Check for "
    "replies, the program sends that code and receives that conversation's messages (shown as plain "
    "text); a message you type in the Feedback tab is sent with it. Nothing is checked in the "
    "background.\n"
    "\n"
    "2. THE LIST IS PUBLIC\n"
    "  Your callsign, and when it was first seen, are shown on the public \"ZELVO users\" page of the "
    "website, which also offers the whole list for download. Your email, your password and your "
    "feedback are not part of it.\n"
    "\n"
    "3. YOUR LOCATION, OVER THE RADIO (REQUIRED TO TRANSMIT)\n"
    "  - To transmit you must enter a location (Settings tab); receiving needs none. Your callsign "
    "frame at the start and end of every transmission also carries your neighbourhood as a grid "
    "square, a Maidenhead locator (about 0.5 x 0.7 km; you can make it coarser). It is sent over the "
    "radio, so ANYONE who can receive your signal can read it, and anyone's program shows it on its "
    "Map tab. It is NOT sent to " +
    SITE_HOST +
    ".\n"
    "  - You cannot switch it off, but you choose how coarse it is (Settings tab, Location: "
    "neighbourhood, district or region). Only a grid square is kept on your computer, never exact "
    "coordinates. Stations you hear are remembered on your computer for the map.\n"
    "  - The Map tab downloads map pictures (tiles) from tile.openstreetmap.org when you open it, "
    "which tells that server your internet address and the part of the map you look at. Switch "
    "that off with the map tiles box.\n"
    "\n"
    "4. WHAT IS NOT SENT\n"
    "  To the website: no transmitted or received messages, files, audio, settings, location or "
    "computer information.\n"
    "\n"
    "You have to accept to use the program. If you decline the program closes and nothing is sent. "
    "To have your account, callsign or feedback removed, see the full policy.\n";

// ---------------------------------------------------------------- conversions

namespace detail {

namespace {

// Quotes text like Python's repr: double quotes are used only when the text holds a single quote
// and no double quote. The chosen quote and backslashes are escaped, and newline, tab and carriage
// return become \n, \t and \r, while other bytes are copied as they are. So it's gives "it's", and
// a'b"c gives 'a\'b"c'.
std::string py_repr_string(const std::string& s) {
    bool has_single = s.find('\'') != std::string::npos;
    bool has_double = s.find('"') != std::string::npos;
    char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
        if (c == q || c == '\\') out.push_back('\\');
        if (c == '\n') { out += "\\n"; continue; }
        if (c == '\t') { out += "\\t"; continue; }
        if (c == '\r') { out += "\\r"; continue; }
        out.push_back(c);
    }
    out.push_back(q);
    return out;
}

// Lists and objects nested deeper than this print as "[...]" and "{...}", so that a
// hostile answer cannot exhaust the stack.
constexpr int MAX_REPR_DEPTH = 500;

// Prints containers as Python would, with keys and strings quoted and other scalars passed to
// to_text: [1, "a", null, true] becomes [1, 'a', None, True]. depth grows by one per nesting
// level.
std::string py_repr(const Json& v, int depth = 0) {
    if (v.is_string()) return py_repr_string(v.get<std::string>());
    if (v.is_array()) {
        if (depth >= MAX_REPR_DEPTH) return "[...]";
        std::string out = "[";
        for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + py_repr(v[i], depth + 1);
        return out + "]";
    }
    if (v.is_object()) {
        if (depth >= MAX_REPR_DEPTH) return "{...}";
        std::string out = "{";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it, first = false)
            out += (first ? "" : ", ") + py_repr_string(it.key()) + ": " + py_repr(it.value(), depth + 1);
        return out + "}";
    }
    return to_text(v);
}

}  // namespace

// Gives Python's str() of a value. A top-level string comes back unquoted, null and booleans come
// back as None, True and False, and floats go through float_repr. Containers fall to the default
// branch, where py_repr quotes the strings inside them.
std::string to_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string: return v.get<std::string>();
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case Json::value_t::number_float: return float_repr(v.get<double>());
        default: return py_repr(v);
    }
}

// Converts like Python's int(). Booleans give 0 or 1, floats are cut toward zero (-2.7 gives -2),
// and text is read in base 10. A value that does not fit a long long, text that is not an integer,
// and other types each raise the matching Python error name.
long long to_int(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer: return v.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
                throw TransportError("ValueError", "integer out of range: " + std::to_string(u));
            return static_cast<long long>(u);
        }
        case Json::value_t::number_float: {
            double d = v.get<double>();
            // 9.2e18 lies just below the long long limit of about 9.22e18, so any float that
            // passes this test truncates to a value the cast can hold.
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
                throw TransportError("ValueError", "cannot convert float " + float_repr(d) + " to integer");
            return static_cast<long long>(std::trunc(d));
        }
        case Json::value_t::string: {
            std::string s = strip(v.get<std::string>());
            std::string digits;
            std::size_t i = 0;
            bool negative = false;
            // After stripping, one sign may lead. A text that is empty or only a sign, such as
            // "-", fails on the next line.
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
            bool ok = i < s.size();
            // An underscore is allowed only after a digit and before a character other than an
            // underscore, as between Python digits: "1_000" gives 1000, while "_1", "1_" and
            // "1__0" are refused.
            for (; ok && i < s.size(); ++i) {
                char c = s[i];
                if (c >= '0' && c <= '9') digits.push_back(c);
                else if (c == '_' && !digits.empty() && i + 1 < s.size() && s[i + 1] != '_') continue;
                else ok = false;
            }
            long long value = 0;
            if (ok && !digits.empty()) {
                auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
                // All digits must be consumed and fit a long long. A value that is too large
                // leaves ec set and reaches the ValueError.
                if (ec == std::errc() && p == digits.data() + digits.size()) return negative ? -value : value;
            }
            throw TransportError("ValueError", "invalid literal for int() with base 10: " +
                                                   py_repr_string(v.get<std::string>()));
        }
        default:
            throw TransportError("TypeError", "int() argument must be a string or a number, not " +
                                                  std::string(v.type_name()));
    }
}

// Follows Python truthiness: null, false, 0, 0.0, "" and an empty list or object are empty, and
// all other kinds are not.
bool is_empty(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
        case Json::value_t::number_float: return v.get<double>() == 0.0;
        case Json::value_t::string: return v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return v.empty();
        default: return false;
    }
}

// Fails the way Python's obj[key] would: a TypeError for a non-object and a KeyError naming an
// absent key. The returned reference points into obj and stays valid only while obj lives
// unchanged.
const Json& require(const Json& obj, const char* key) {
    if (!obj.is_object())
        throw TransportError("TypeError", std::string(obj.type_name()) + " has no key '" + key + "'");
    auto it = obj.find(key);
    if (it == obj.end()) throw TransportError("KeyError", std::string("'") + key + "'");
    return *it;
}

// Checks in order that the bytes are UTF-8, carry no leading byte order mark, and parse. Both
// parse failures caught here become a JSONDecodeError, so callers catch one exception type.
Json parse_json(std::string_view bytes) {
    if (!utf8_valid(bytes)) throw TransportError("UnicodeDecodeError", "'utf-8' codec can't decode the answer");
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        throw TransportError("JSONDecodeError", "Unexpected UTF-8 BOM: line 1 column 1 (char 0)");
    try {
        return json_parse<Json>(bytes);
    } catch (const Json::exception& e) {
        throw TransportError("JSONDecodeError", e.what());
    } catch (const JsonTooDeep& e) {
        throw TransportError("JSONDecodeError", e.what());
    }
}

std::string cut(std::string_view s, std::size_t n) { return utf8_substr(s, 0, n); }

std::string host_of(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
    return std::string(url.substr(0, url.find(':')));
}

// Requires exactly 64 lowercase hex characters. Uppercase is refused, so checksums compared
// through this must be lowercase.
bool is_sha256_hex(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A path holding no value means STATE_FILE. Notices are keyed by the resulting path, so two
// spellings of one file keep separate lists.
Path state_target(const StatePath& path) { return path ? *path : STATE_FILE; }

}  // namespace detail

// ---------------------------------------------------------------- state file

namespace {

// Sentences about the state file that its window has not shown yet, by file; and the
// files whose "cannot be saved" was already said in this run (it is said once).
std::mutex notices_mutex;
// A list grows until take_state_notices hands it out and erases it for that path.
std::map<Path, std::vector<std::string>> notices;
std::set<Path> unsaved_said;

void add_notice(const Path& target, std::string text) {
    std::lock_guard lock(notices_mutex);
    notices[target].push_back(std::move(text));
}

// The lock is dropped before add_notice runs, because add_notice takes the same non-recursive
// mutex and would otherwise block forever. A bare file name has an empty parent, which is shown as
// ".".
void cannot_save(const Path& target, const std::string& reason) {
    {
        std::lock_guard lock(notices_mutex);
        if (!unsaved_said.insert(target).second) return;
    }
    Path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    add_notice(target, "Settings cannot be saved in " + folder.string() + ": " + reason +
                           ". ZELVO works, but what you set (the privacy answer included) is forgotten when it "
                           "closes.");
}

// Temporary files of the state file older than this were left by a writer that died:
// a write of the state takes milliseconds, and holds the file's lock meanwhile.
constexpr double STALE_TEMP_S = 60.0;

// What the state file holds: its object, or that a file is there that gives none.
struct StateFile {
    Json state = Json::object();
    bool unreadable = false;  // a file that is too large, not UTF-8, not JSON or no object
};

// A missing path, or one that is not a plain file, gives an empty object that is not marked
// unreadable, so the next save simply creates the file. A plain file that read_file does not
// return, that fails to parse, or that holds no object is marked unreadable.
StateFile read_state_file(const Path& target) {
    struct stat st{};
    // Missing, or no plain file (a folder there makes every write fail anyway).
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (auto text = read_file(target)) {
        try {
            Json v = detail::parse_json(*text);
            if (v.is_object()) return {std::move(v), false};
        } catch (const std::exception&) {
        }
    }
    return {Json::object(), true};
}

// Moves an unreadable state file out of the way before a new one replaces it, so that
// what it may still hold (a log-in, the consent) is not lost, and says so. False when it
// cannot be moved; the new file is then not written either.
bool keep_state_aside(const Path& target) {
    // On success keep_aside gives the moved file's new path. The news goes both to standard error
    // and to this path's notices.
    if (auto aside = keep_aside(target)) {
        std::fprintf(stderr, "%s could not be read; kept it as %s and started a new one.\n", target.c_str(),
                     aside->filename().c_str());
        add_notice(target, "The settings file " + target.string() + " was damaged and could not be read. "
                           "The old file was kept as " + aside->string() + " and a new one was started.");
        return true;
    }
    cannot_save(target, std::string("the damaged file there cannot be kept aside (") + std::strerror(errno) + ")");
    std::fprintf(stderr, "%s could not be read nor kept aside (%s); it was left as it is.\n", target.c_str(),
                 std::strerror(errno));
    return false;
}

}  // namespace

namespace detail {

// save_state and update_state call this while holding their lock. Temporaries left by a dead
// writer are removed first. An unreadable file is then moved aside, and if that fails nothing is
// written, so the damaged file is never overwritten. The write itself is atomic with mode 0600,
// readable only by the owner, and a write that throws becomes a notice and false.
bool write_state(const Json& state, const Path& target) {
    remove_stale_temporaries(target, STALE_TEMP_S);
    if (read_state_file(target).unreadable && !keep_state_aside(target)) return false;
    try {
        write_file_atomic(target, state_text(state), 0600);
        return true;
    } catch (const std::system_error& e) {
        cannot_save(target, e.code().message());
        return false;
    } catch (const std::exception& e) {
        cannot_save(target, e.what());
        return false;
    }
}

}  // namespace detail

namespace {
// Lock of the state file; absent when the folder refuses a lock file (the save that
// follows fails there too).
std::optional<FileLock> try_lock(const Path& target) {
    // The lock is built in place inside the optional, so FileLock never needs to be moved. A
    // throwing constructor leaves no lock, and the save then goes ahead unlocked.
    try {
        return std::optional<FileLock>(std::in_place, target);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
}  // namespace

std::string state_text(const Json& state) {
    JsonStyle style;
    style.indent = 2;
    return json_dump(state, style);
}

// A damaged file reads as an empty object, so it shows no consent.
Json load_state(const StatePath& path) { return read_state_file(detail::state_target(path)).state; }

// Moving the list out and erasing it under the lock hands each sentence out once.
std::vector<std::string> take_state_notices(const StatePath& path) {
    std::lock_guard lock(notices_mutex);
    auto it = notices.find(detail::state_target(path));
    if (it == notices.end()) return {};
    std::vector<std::string> out = std::move(it->second);
    notices.erase(it);
    return out;
}

// lock lives until the function returns, so it covers the whole write_state call. Without a lock
// the write still runs.
bool save_state(const Json& state, const StatePath& path) {
    check(state.is_object(), "save_state needs a JSON object");
    Path target = detail::state_target(path);
    auto lock = try_lock(target);
    return detail::write_state(state, target);
}

// Load, change and write all happen under one lock, so another caller holding the same lock cannot
// write in between. The state is returned even when saving failed, and if change throws, nothing
// is written.
std::pair<Json, bool> update_state(const std::function<void(Json&)>& change, const StatePath& path) {
    Path target = detail::state_target(path);
    auto lock = try_lock(target);
    Json state = load_state(target);
    change(state);
    bool saved = detail::write_state(state, target);
    return {std::move(state), saved};
}

// ---------------------------------------------------------------- consent

bool has_accepted(const Json& state) {
    if (!state.is_object()) return false;
    auto it = state.find("policy");
    // A missing or empty value (null, 0, false, "") is no consent. Otherwise to_int reads the
    // value, so "3" and 3.9 both count as 3.
    if (it == state.end() || detail::is_empty(*it)) return false;
    try {
        // Only a version of at least POLICY_VERSION counts. Raising POLICY_VERSION therefore voids
        // older acceptances, and the question is asked again.
        return detail::to_int(*it) >= POLICY_VERSION;
    } catch (const std::exception&) {
        return false;  // a damaged value is no acceptance
    }
}

bool has_accepted() { return has_accepted(load_state()); }

// The stamp "YYYY-MM-DD HH:MM:SS UTC" has 23 characters, well inside the buffer. Other keys are
// kept, and the state is returned even when it could not be saved.
Json accept_policy(const StatePath& path) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return update_state([&](Json& s) {
        s["policy"] = POLICY_VERSION;
        s["accepted_at"] = stamp;
    }, path).first;
}

// Asks only when there is no current consent, and a decline writes nothing. The answer is returned
// even when saving failed; since nothing was stored, the question comes again at the next start.
bool ensure_consent(const std::function<bool()>& ask, const StatePath& path) {
    check(static_cast<bool>(ask), "ensure_consent needs a way to ask");
    if (has_accepted(load_state(path))) return true;
    bool answer = ask();
    if (answer) accept_policy(path);
    return answer;
}

bool open_in_browser(const std::string& url) {
    // Only web pages: a local path or another scheme could open or run a local file.
    const std::string scheme = ascii_lower(url.substr(0, 8));
    if (scheme.rfind("https://", 0) != 0 && scheme.rfind("http://", 0) != 0) return false;
    // xdg-open gets the address as its one argument; no shell ever sees it.
    try {
        spawn_detached({"xdg-open", url});
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace zelvo::sitelink
