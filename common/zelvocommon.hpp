// Small helpers every ZELVO library shares: rounding, text, errors, JSON writing and
// whole-file writes. Everything here is thread-safe unless a comment says otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace zelvo {

// ---------------------------------------------------------------- errors

// Base of the system's own exceptions: each has a kind name so that texts of the
// form "Kind: message" can be produced for logs.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    virtual const char* kind() const noexcept = 0;
};

// An invalid value given by the operator or by a caller; what() is one sentence meant
// for the operator.
class InvalidValue : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "ValueError"; }
};

// A broken internal promise (a programming error). Thrown, never assert()ed.
class InternalError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "AssertionError"; }
};

// Throws InternalError with `message` when `condition` is false.
inline void check(bool condition, const char* message) {
    if (!condition) throw InternalError(message);
}

// "Kind: message" for any exception (standard ones get their usual kind names).
std::string describe_exception(const std::exception& e);

// ---------------------------------------------------------------- numbers

// Round half to even, as "rounded to the nearest" means everywhere in the system.
double round_half_even(double x);
// Round to the nearest integer (half to even) and convert; x must be finite.
long long round_int(double x);
// Round to one decimal, exact ties going to the even tenth (0.25 -> 0.2, 0.35 -> 0.4).
double round_tenth(double x);
// Truncation toward zero, as int() does; x must be finite and in range.
long long trunc_int(double x);
// Non-negative remainder: floor_mod(-1, 5) == 4. b must be positive.
inline long long floor_mod(long long a, long long b) {
    long long r = a % b;
    return r < 0 ? r + b : r;
}
// Floor division matching floor_mod.
inline long long floor_div(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
// Shortest round-trip text of a double, written as Python writes floats ("1.0", "0.1",
// "1e-05", "1e+16", "inf", "nan").
std::string float_repr(double x);

// ---------------------------------------------------------------- text

// Decodes UTF-8; each maximal invalid subpart becomes U+FFFD.
std::u32string utf8_decode(std::string_view s);
// Encodes code points as UTF-8 (surrogates and values past U+10FFFF become U+FFFD).
std::string utf8_encode(std::u32string_view s);
void utf8_append(std::string& out, char32_t c);
// Re-encodes s so that it is valid UTF-8 (invalid subparts become U+FFFD).
std::string utf8_sanitize(std::string_view s);
bool utf8_valid(std::string_view s);
// Length in code points (of the sanitized text).
std::size_t utf8_length(std::string_view s);
// The code points [start, start + count) of s, clamped to its length.
std::string utf8_substr(std::string_view s, std::size_t start,
                        std::size_t count = std::string::npos);

// The system's white-space set: U+0009-000D, U+001C-001F, U+0020, U+0085, U+00A0,
// U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);
// Removes leading and trailing white space (the set above).
std::string strip(std::string_view s);
// Full Unicode case mappings through ICU ("ß" -> "SS").
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
// ASCII-only case change, for protocol tokens.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// ---------------------------------------------------------------- JSON

// How json_dump writes: the defaults give "{"a": 1, "b": [1, 2]}".
struct JsonStyle {
    int indent = -1;                  // < 0: one line; otherwise spaces per level
    std::string item_separator = ", ";
    std::string key_separator = ": ";
    bool ensure_ascii = true;         // non-ASCII as lower-case \uXXXX (surrogate pairs)
};
// Writes a JSON value in the system's fixed form: keys in stored order, floats as
// float_repr, strings escaped as above. With indent >= 0 the item separator's trailing
// blanks are dropped at line ends, as is usual.
std::string json_dump(const nlohmann::ordered_json& value, const JsonStyle& style = {});
std::string json_dump(const nlohmann::json& value, const JsonStyle& style = {});
// Quotes one string as a JSON string literal (with the ensure_ascii rule).
std::string json_quote(std::string_view s, bool ensure_ascii = true);

// The deepest nesting of arrays and objects that any JSON the programs read may have.
// Every file, answer and message they read is far shallower; a deeper value would make
// the JSON library's copies and writes recurse once per level and run out of stack.
inline constexpr std::size_t JSON_MAX_DEPTH = 64;

// Whether text nests arrays and objects more than max_depth levels deep, counted in one
// pass without building anything (brackets inside strings do not count). Exact for valid
// JSON; for other text the answer is only a guess, and the parser refuses it anyway.
bool json_too_deep(std::string_view text, std::size_t max_depth = JSON_MAX_DEPTH);

// Thrown by json_parse for text nested deeper than JSON_MAX_DEPTH.
class JsonTooDeep : public std::runtime_error {
public:
    JsonTooDeep();
};

// Parses JSON text (nlohmann::json or nlohmann::ordered_json) as every reader of the
// programs must: text nested deeper than JSON_MAX_DEPTH is refused before any value is
// built. Throws JsonTooDeep, or the JSON library's parse error for text that is not JSON.
// A UTF-8 byte-order mark is skipped, as the library does; callers that refuse one check
// for it first.
template <class Json = nlohmann::json>
Json json_parse(std::string_view text) {
    if (json_too_deep(text)) throw JsonTooDeep();
    return Json::parse(text.begin(), text.end());
}

// json_parse without exceptions: no value for text that is not JSON or nested too deeply.
template <class Json = nlohmann::json>
std::optional<Json> json_try_parse(std::string_view text) {
    if (json_too_deep(text)) return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// ---------------------------------------------------------------- files

// Writes `data` to `path` whole: a unique temporary file in the same folder, flushed
// and renamed over the target. Throws std::system_error on failure; the target is then
// untouched and the temporary file removed.
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       mode_t mode = 0644);
// Removes the temporary files that write_file_atomic left beside `path` when a writer
// died between creating and renaming one: only names of its own pattern, regular files
// owned by this user and unchanged for at least `min_age_s` seconds (longer than a
// write can take). Errors are ignored. Returns how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path, double min_age_s);
// Reads a whole file of at most max_bytes; no value when missing, unreadable or larger.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t max_bytes = std::size_t(64) << 20);
// Moves a damaged file out of the way before a new one takes its place, so that what it
// may still hold can be looked at: renamed to "<name>.unreadable-<UTC time>" (with "-N"
// added when that name is taken), never over an existing file, and made readable by its
// owner only. Returns the new path, or no value (errno set) when it cannot be moved.
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& path);

// An exclusive lock across threads and processes, held on "<path>.lock" with flock()
// for the lifetime of the object. Each object opens its own descriptor, so two
// threads of one process exclude each other as well.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

// ---------------------------------------------------------------- processes

// Starts argv[0] (looked up on PATH when it holds no slash) with the arguments argv,
// never through a shell: in a session of its own, with standard input and output on
// /dev/null, no other descriptor inherited, and in the folder cwd (this process's own
// when empty). The caller does not wait: children that have ended are reaped by later
// calls. Returns the child's process id; throws std::system_error when it cannot start.
pid_t spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// ---------------------------------------------------------------- queues

// An unbounded first-in-first-out queue that any thread may use.
template <class T>
class Queue {
public:
    void put(T item) {
        {
            std::lock_guard lock(m_);
            q_.push_back(std::move(item));
        }
        cv_.notify_one();
    }
    std::optional<T> try_get() {
        std::lock_guard lock(m_);
        if (q_.empty()) return std::nullopt;
        T item = std::move(q_.front());
        q_.pop_front();
        return item;
    }
    // Waits for an item; no value once close() was called and the queue is empty.
    std::optional<T> get() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !q_.empty() || closed_; });
        if (q_.empty()) return std::nullopt;
        T item = std::move(q_.front());
        q_.pop_front();
        return item;
    }
    // Drops every waiting item; returns how many there were.
    std::size_t clear() {
        std::lock_guard lock(m_);
        std::size_t n = q_.size();
        q_.clear();
        return n;
    }
    std::size_t size() const {
        std::lock_guard lock(m_);
        return q_.size();
    }
    void close() {
        {
            std::lock_guard lock(m_);
            closed_ = true;
        }
        cv_.notify_all();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> q_;
    bool closed_ = false;
};

// ---------------------------------------------------------------- worker threads

// Threads an object starts for one job each and owns. Finished threads are joined when the
// next job starts; the destructor (or join_all) waits for the rest, so a job never outlives
// its owner: declare it after every member its jobs touch, so that it is destroyed (and
// joins) first. A job must not throw (what it throws ends the process): catch inside it.
class Workers {
public:
    Workers() = default;
    ~Workers() { join_all(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    // Starts job on a new thread. Any thread may call.
    void run(std::function<void()> job);
    // Waits for every job started so far.
    void join_all();
    // Jobs started and not yet finished.
    std::size_t running() const;

private:
    struct Slot {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_locked();
    mutable std::mutex m_;
    std::vector<Slot> slots_;
};

}  // namespace zelvo
