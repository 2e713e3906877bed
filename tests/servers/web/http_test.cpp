// The HTTP/1.0 layer: request parsing, percent and form decoding, responses, pages.
#include "minisite.hpp"

#include <gtest/gtest.h>

using namespace zelvo::minisite;

namespace {

// The outcome of one parse as text: "none", "error <status> <message>" or "ok".
std::string outcome(std::string_view buf) {
    // An empty optional means the buffer does not yet hold a whole request, so waiting and
    // refusing are told apart. HttpError is turned into text so each case compares as a single
    // string.
    try {
        return parse_request(buf) ? "ok" : "none";
    } catch (const HttpError& e) {
        return "error " + std::to_string(e.status()) + " " + e.what();
    }
}

// Throws on an incomplete request, so a test that expects a full parse fails at once instead of
// reading an empty optional.
Request must_parse(std::string_view buf) {
    std::optional<Request> r = parse_request(buf);
    if (!r) throw std::runtime_error("incomplete request");
    return *r;
}

}  // namespace

TEST(ParseRequest, Outcomes) {
    // A 512-character target is one slash plus 511 letters. The case with one more letter shows
    // that 512 is the longest target accepted and 513 gives 414.
    const std::string target512 = "/" + std::string(511, 'a');
    struct Case { std::string buf, want; };
    // 4096 bytes with no blank line still wait for more, while 4097 are refused with 413. For
    // Content-Length, an underscore between digits, a leading plus and -0 are accepted. A leading
    // underscore, a doubled underscore, a real minus, and letters are refused. An empty value
    // counts as no body, and a value over 1024 gives 413. A body shorter than its declared length
    // still waits.
    const Case cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", "ok"},
        {"get /x http/1.1\n\n", "ok"},
        {"GET /\r\n\r\n", "ok"},
        {"GET / HTTP/1.0\r\n", "none"},
        {"", "none"},
        {std::string(4096, 'G'), "none"},
        {std::string(4097, 'G'), "error 413 headers too long"},
        {"GET\r\n\r\n", "error 400 bad request line"},
        {"GET / HTTP/1.0 extra\r\n\r\n", "error 400 bad request line"},
        {"GET / FTP/1.0\r\n\r\n", "error 400 bad request line"},
        {"\r\nGET / HTTP/1.0\r\n\r\n", "error 400 bad request line"},
        {"\r\n\r\n", "error 400 bad request line"},
        {"GET " + target512 + " HTTP/1.0\r\n\r\n", "ok"},
        {"GET " + target512 + "b HTTP/1.0\r\n\r\n", "error 414 URI Too Long"},
        {"GET / HTTP/1.0\r\nNoColon\r\n\r\n", "error 400 bad header"},
        {"GET / HTTP/1.0\r\nA: 1\r\n folded\r\n\r\n", "error 400 bad header"},
        {"GET / HTTP/1.0\r\n   \r\n\r\n", "error 400 bad header"},
        // LF LF first, CR LF CR LF later: the head runs to the later one and holds an empty line.
        {"GET / HTTP/1.0\n\nX: 1\r\n\r\n", "error 400 bad header"},
        {"POST / HTTP/1.0\r\nContent-Length: abc\r\n\r\n", "error 400 bad Content-Length"},
        {"POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", "error 400 bad Content-Length"},
        {"POST / HTTP/1.0\r\nContent-Length: 1__0\r\n\r\n", "error 400 bad Content-Length"},
        {"POST / HTTP/1.0\r\nContent-Length: _1\r\n\r\n", "error 400 bad Content-Length"},
        {"POST / HTTP/1.0\r\nContent-Length: 1025\r\n\r\n", "error 413 body too large"},
        {"POST / HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n", "error 413 body too large"},
        {"POST / HTTP/1.0\r\nContent-Length: 1_0\r\n\r\n0123456789", "ok"},
        {"POST / HTTP/1.0\r\nContent-Length: +3\r\n\r\nabc", "ok"},
        {"POST / HTTP/1.0\r\nContent-Length: -0\r\n\r\n", "ok"},
        {"POST / HTTP/1.0\r\nContent-Length:\r\n\r\n", "ok"},
        {"POST / HTTP/1.0\r\nContent-Length: 1024\r\n\r\n" + std::string(1023, 'b'), "none"},
        {"POST / HTTP/1.0\r\n\r\n", "ok"},
        // A complete head is not measured again, however long.
        {"GET / HTTP/1.0\r\nX: " + std::string(5000, 'x') + "\r\n\r\n", "ok"},
    };
    // Only the first 80 bytes of a failing buffer are printed, so the 4097-byte cases do not flood
    // the log.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.buf), c.want) << c.buf.substr(0, 80);
}

TEST(ParseRequest, Fields) {
    // A bare request line gives an empty header map and body; path and query are derived from the
    // target.
    Request r = must_parse("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.version, "HTTP/1.0");
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.path, "/");
    EXPECT_TRUE(r.query.empty());

    // Method and version are upper-cased, and a head ended by LF LF instead of CR LF CR LF is
    // accepted.
    r = must_parse("get /x http/1.1\n\n");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.version, "HTTP/1.1");
    // A request line with no version is reported as HTTP/0.9.
    EXPECT_EQ(must_parse("GET /\r\n\r\n").version, "HTTP/0.9");

    // Header names are trimmed and lower-cased and values are trimmed. A repeated name keeps its
    // last value and an empty name is kept. Only the first colon splits, so the value "c:d"
    // survives whole.
    r = must_parse("GET / HTTP/1.0\r\nX-A: 1\r\n  x-a  :  2  \r\n: empty\r\nA B: c:d\r\n\r\n");
    EXPECT_EQ(r.headers, (TextMap{{"x-a", "2"}, {"", "empty"}, {"a b", "c:d"}}));

    // The body is cut to Content-Length: of 1030 bytes sent, only 1024 are kept.
    r = must_parse("POST / HTTP/1.0\r\nContent-Length: 1024\r\n\r\n" + std::string(1030, 'b'));
    EXPECT_EQ(r.body, std::string(1024, 'b'));
    r = must_parse("GET / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabcdef");
    EXPECT_EQ(r.body, "abc");

    // Head bytes above 127 are ISO-8859-1 characters.
    r = must_parse("GET /\xE9 HTTP/1.0\r\nX: \xE9\xC0\r\n\r\n");
    // The single byte 0xE9 read as ISO-8859-1 becomes U+00E9, held in the fields as UTF-8.
    EXPECT_EQ(r.target, "/\u00e9");
    EXPECT_EQ(r.path, "/\u00e9");
    EXPECT_EQ(r.headers.at("x"), "\u00e9\u00c0");
    // The byte 0xDF is read as ß, and upper-casing turns it into two letters, so "gß" becomes
    // "GSS".
    EXPECT_EQ(must_parse("g\xDF / HTTP/1.0\r\n\r\n").method, "GSS");
}

// Requests are built directly rather than parsed, so only the derivation of path and query from
// the target is tested.
TEST(ParseRequest, PathAndQuery) {
    struct Case { std::string target, path; TextMap query; };
    // The path is percent-decoded but keeps '+', while query values turn '+' into a space. For a
    // repeated key the last value wins. Absolute-form and '//' targets lose their scheme and
    // authority, even an unclosed bracket host. A fragment ends both path and query. Broken
    // escapes stay literal, and decoded bytes that are not UTF-8 become U+FFFD. A semicolon does
    // not separate pairs.
    const Case cases[] = {
        {"/a%20b?x=1&x=2&y&z=a+b", "/a b", {{"x", "2"}, {"y", ""}, {"z", "a b"}}},
        {"?q=1", "/", {{"q", "1"}}},
        {"http://host:80/p/q?a=1#frag", "/p/q", {{"a", "1"}}},
        {"//authority/only", "/only", {}},
        {"http://host", "/", {}},
        {"/x#f?g=1", "/x", {}},
        {"/%ZZ%4", "/%ZZ%4", {}},
        {"/%FF", "/\ufffd", {}},
        {"/%C3%A9", "/\u00e9", {}},
        {"/a+b", "/a+b", {}},
        {"/%00", std::string("/\0", 2), {}},
        {"/?a=%41&&=v&b==&c;d=1", "/", {{"a", "A"}, {"", "v"}, {"b", "="}, {"c;d", "1"}}},
        {"/http://x", "/http://x", {}},
        {"/x?a=%E2%82", "/x", {{"a", "\ufffd"}}},
        {"http://[bad/x", "/x", {}},
    };
    for (const auto& c : cases) {
        Request r("GET", c.target, "HTTP/1.0", {}, "");
        EXPECT_EQ(r.path, c.path) << c.target;
        EXPECT_EQ(r.query, c.query) << c.target;
    }
}

// form() decodes the body like a query: '+' becomes a space and the last duplicate key wins.
TEST(ParseRequest, FormReadsTheBody) {
    Request r("POST", "/", "HTTP/1.0", {}, "text=hello+world&text=again");
    EXPECT_EQ(r.form(), (TextMap{{"text", "again"}}));
    // A raw 0xFF byte in the body is not UTF-8 and becomes U+FFFD, while %C3%A9 decodes to é. A
    // key without '=' gets an empty value.
    Request bad("POST", "/", "HTTP/1.0", {}, "a=\xFF%C3%A9&b");
    EXPECT_EQ(bad.form(), (TextMap{{"a", "\ufffd\u00e9"}, {"b", ""}}));
}

// With no message, what() gives the reason phrase of the status. The unknown status 299 gives an
// empty message but keeps its number.
TEST(HttpErrorTest, Messages) {
    EXPECT_STREQ(HttpError(404).what(), "Not Found");
    EXPECT_STREQ(HttpError(404, "no such file").what(), "no such file");
    EXPECT_STREQ(HttpError(414).what(), "URI Too Long");
    EXPECT_STREQ(HttpError(299).what(), "");
    EXPECT_EQ(HttpError(299).status(), 299);
}

// The header order is fixed: Server, Content-Type, Content-Length, Connection. The content type
// defaults to UTF-8 plain text.
TEST(BuildResponse, ExactBytes) {
    EXPECT_EQ(build_response(200, "hi"),
              "HTTP/1.0 200 OK\r\nServer: zelvo-radio-http\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 2\r\nConnection: close\r\n\r\nhi");
    // A status with no known phrase gets the word "Status" in its status line.
    EXPECT_EQ(build_response(299).substr(0, 22), "HTTP/1.0 299 Status\r\nS");
    const std::string fixed = "Server: zelvo-radio-http\r\nContent-Type: x\r\nContent-Length: 10\r\nConnection: close\r\n";
    // With the head-only flag, Content-Length still gives the real body's 10 bytes, but no body
    // bytes follow the blank line.
    EXPECT_EQ(build_response(404, "0123456789", "x", {}, true), "HTTP/1.0 404 Not Found\r\n" + fixed + "\r\n");
    EXPECT_EQ(build_response(204, "", "x"),
              "HTTP/1.0 204 No Content\r\nServer: zelvo-radio-http\r\nContent-Type: x\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    // Extra headers follow the fixed four in the order given, not sorted.
    EXPECT_EQ(build_response(200, "0123456789", "x", {{"B", "2"}, {"A", "1"}}),
              "HTTP/1.0 200 OK\r\n" + fixed + "B: 2\r\nA: 1\r\n\r\n0123456789");
    // The head is ISO-8859-1: é is one byte, the euro sign cannot be held.
    EXPECT_EQ(build_response(200, "", "t/\u20ac", {{"X", "caf\u00e9 \u20ac"}}),
              "HTTP/1.0 200 OK\r\nServer: zelvo-radio-http\r\nContent-Type: t/?\r\nContent-Length: 0\r\n"
              "Connection: close\r\nX: caf\xE9 ?\r\n\r\n");
    // The body is never re-encoded.
    EXPECT_EQ(build_response(200, "\u20ac").substr(build_response(200, "\u20ac").size() - 3), "\u20ac");
}

// _page escapes the title in both <title> and <h1>, but inserts the body as given.
TEST(Page, EscapesTheTitleOnly) {
    EXPECT_EQ(_page("a<b", "<p>x & y</p>"),
              "<!doctype html><html><head><meta charset=utf-8><title>a&lt;b</title></head><body>"
              "<h1>a&lt;b</h1><p>x & y</p></body></html>");
    EXPECT_EQ(_page("", ""),
              "<!doctype html><html><head><meta charset=utf-8><title></title></head><body><h1></h1>"
              "</body></html>");
    // html_escape also escapes both quote signs and does not skip existing entities, so "&amp;"
    // becomes "&amp;amp;".
    EXPECT_EQ(html_escape("<x'\">&amp;"), "&lt;x&#x27;&quot;&gt;&amp;amp;");
    // A byte that is not valid UTF-8 is replaced by U+FFFD instead of being passed through.
    EXPECT_EQ(html_escape("caf\u00e9 \xFF"), "caf\u00e9 \ufffd");
}

TEST(PercentEncode, FileNames) {
    // Letters, '/', '_', '.', '-' and '~' pass unchanged, while space and apostrophe are escaped.
    EXPECT_EQ(percent_encode_path("a b'c/d_e.f-g~h"), "a%20b%27c/d_e.f-g~h");
    // Non-ASCII text is escaped byte by byte as upper-case hex of its UTF-8. A stray 0xFF is
    // escaped as it stands, not replaced.
    EXPECT_EQ(percent_encode_path("\u00e9\xFF"), "%C3%A9%FF");
}
