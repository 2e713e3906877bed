// The small web site: HTTP/1.0 request parsing and response building, and a `Site` that
// answers parsed requests with fixed pages, a guestbook and a folder of published files.
//
// Pure logic on bytes: no sockets, no threads, no callbacks. The owner (the web server
// window) feeds it what a stream connection delivered and writes back the bytes it gets.
// A `Site` is used from one thread at a time; the free functions are thread-safe.
//
// Text is UTF-8 in std::string; byte strings (request buffers, bodies, responses) are
// std::string too. The request head is read as ISO-8859-1 and the response head written
// as ISO-8859-1 (characters it cannot hold become "?").
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvocommon.hpp"

namespace zelvo::minisite {

// ---------------------------------------------------------------- limits

inline constexpr std::size_t MAX_HEADER_BYTES = 4096;  // an unfinished head longer than this is refused
inline constexpr std::size_t MAX_BODY_BYTES = 1024;    // the largest request body accepted
inline constexpr std::size_t MAX_TARGET_CHARS = 512;   // the longest request target accepted
inline constexpr std::size_t GUESTBOOK_MAX = 20;       // guestbook entries kept
inline constexpr std::size_t GUESTBOOK_TEXT = 80;      // characters of one guestbook note
inline constexpr std::size_t STATIC_MAX_BYTES = 20000; // largest published file served

// Lower-case file suffixes that are never listed or served.
inline constexpr std::string_view NO_MUSIC[] = {
    ".mp3", ".wav", ".ogg", ".oga", ".flac", ".aac", ".m4a", ".mid", ".midi",
    ".wma", ".opus", ".aif", ".aiff", ".mp4", ".webm", ".mkv", ".avi", ".mov",
};

// The reason phrases the site knows, by status code.
inline constexpr std::pair<int, std::string_view> REASONS[] = {
    {200, "OK"},
    {204, "No Content"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
};
// The reason phrase of `status` in REASONS, or no value.
std::optional<std::string_view> reason_phrase(int status);

inline constexpr std::string_view CTYPE_HTML = "text/html; charset=utf-8";
inline constexpr std::string_view CTYPE_TEXT = "text/plain; charset=utf-8";
inline constexpr std::string_view CTYPE_JSON = "application/json";

// ---------------------------------------------------------------- requests

// The site's one refusal: an HTTP status and a message. The message is `why` when it is
// not empty, else the status's reason phrase, else empty.
class HttpError : public Error {
public:
    explicit HttpError(int status, std::string_view why = {});
    int status() const noexcept { return status_; }
    const char* kind() const noexcept override { return "HttpError"; }

private:
    int status_;
};

// Text to text, as the request's headers, query and form are held.
using TextMap = std::map<std::string, std::string>;

// One parsed request. `method`, `target`, `version` and `headers` are the head's text
// (ISO-8859-1 characters as UTF-8); `body` is bytes. `path` and `query` are derived from
// `target` when the request is made.
struct Request {
    Request(std::string method, std::string target, std::string version, TextMap headers,
            std::string body);

    std::string method;   // upper-cased first word of the request line
    std::string target;   // second word exactly as sent (not decoded)
    std::string version;  // upper-cased, begins with "HTTP/"; "HTTP/0.9" for two words
    TextMap headers;      // lower-cased trimmed name -> trimmed value (last one wins)
    std::string body;     // exactly Content-Length bytes
    std::string path;     // percent-decoded path component of target, "/" when empty
    TextMap query;        // query component read by the form rules

    // The body (UTF-8, invalid sequences replaced) read by the form rules. Not stored.
    TextMap form() const;
};

// Parses everything a connection has delivered so far. Gives a Request when `buf` holds
// a complete one, no value when more bytes are needed, and throws HttpError for a bad or
// too large request. The same buffer always gives the same answer.
std::optional<Request> parse_request(std::string_view buf);

// Percent-decoding of text: within each run of ASCII characters, "%" and two hexadecimal
// digits become that byte, and the bytes are read as UTF-8 (invalid sequences become
// U+FFFD); other characters pass unchanged. "+" stays "+".
std::string percent_decode(std::string_view text);
// The form rules: pieces split at "&" (empty ones skipped), each cut at its first "=",
// "+" read as a space, then percent-decoded. A name given twice keeps its last value.
TextMap form_decode(std::string_view text);
// Percent-encoding of a file name for a link: ASCII letters, digits and "_.-~/" stay,
// every other byte becomes "%XX" (upper-case hexadecimal).
std::string percent_encode_path(std::string_view name);

// ---------------------------------------------------------------- responses

// Extra response headers, in the caller's order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The exact bytes of a response: status line, the fixed headers Server, Content-Type,
// Content-Length (always the length of `body`) and Connection, the extra headers, an
// empty line, then `body` unless `head_only`.
std::string build_response(int status, std::string_view body = {},
                           std::string_view content_type = CTYPE_TEXT,
                           const HeaderList& headers = {}, bool head_only = false);

// The site's HTML escaping: & < > " become &amp; &lt; &gt; &quot; and ' becomes &#x27;.
// Invalid UTF-8 in `text` is replaced by U+FFFD.
std::string html_escape(std::string_view text);

// A whole HTML page (UTF-8 bytes) with `title` escaped as its title and heading, followed
// by `body_html` unchanged (the caller escapes what it puts there).
std::string _page(std::string_view title, std::string_view body_html);

// ---------------------------------------------------------------- the site

// What the router gives back for one request.
struct RouteResult {
    int status = 200;
    std::string ctype;
    std::string body;
    HeaderList extra;
};

// One guestbook note: when it was added (seconds since the Unix epoch, with fraction)
// and its text (at most GUESTBOOK_TEXT characters).
struct GuestbookEntry {
    double t = 0;
    std::string text;
};

// Current time as seconds since the Unix epoch, with fraction.
using Clock = std::function<double()>;
// The system's wall clock in that form.
double wall_clock();

// The content type guessed from a file name's extension, or no value when unknown.
std::optional<std::string> guess_content_type(std::string_view file_name);

class Site {
public:
    // An empty `www` or `guestbook_file` path counts as absent; an empty `clock` is the
    // wall clock. Reads the guestbook file once (a bad file gives an empty guestbook).
    explicit Site(std::string callsign = "", std::optional<std::filesystem::path> www = {},
                  std::optional<std::filesystem::path> guestbook_file = {}, Clock clock = {});

    // The complete response for a request. Never throws (but for lack of memory):
    // refusals become HTML error pages, other failures a 500 plain-text answer.
    // Counts the request in `served`.
    std::string handle(const Request& req);
    // An HTML error response for a request that could not even be parsed. Does not
    // count it.
    std::string error(int status, std::string_view why = {}) const;

    // Owner-visible state; `callsign` may be replaced between requests.
    std::string callsign;
    std::optional<std::filesystem::path> www;
    std::optional<std::filesystem::path> guestbook_file;
    Clock clock;
    double started = 0;             // clock reading at construction
    long long served = 0;           // requests answered by handle
    std::vector<GuestbookEntry> guestbook;  // oldest first

    // The parts of handle, public for tests.
    RouteResult _route(const Request& req);
    // Does nothing when `method` is one of `allowed`, else throws HttpError 405.
    static void _need(std::string_view method, std::initializer_list<std::string_view> allowed);
    // The published folder: the listing for an empty name, else one file below `www`.
    RouteResult _files(std::string_view name) const;
    void _load_guestbook();
    void _save_guestbook() const;

private:
    RouteResult guestbook_post(const Request& req);
    RouteResult guestbook_page() const;
};

}  // namespace zelvo::minisite
