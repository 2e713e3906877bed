// The Site: its routes, request handling and error answers.
#include "site_fixture.hpp"

#include <cmath>
#include <limits>

using namespace minisite_test;

namespace {

// The home body is the same with or without a callsign; only the page title changes.
const std::string kHomeBody =
    "<p>A web site on a radio link. Pages are tiny on purpose.</p><ul><li><a href='/about'>about</a></li>"
    "<li><a href='/time'>time</a></li><li><a href='/hello?name=radio'>hello</a></li>"
    "<li><a href='/echo?text=hello'>echo</a></li><li><a href='/api/status'>status (JSON)</a></li>"
    "<li><a href='/guestbook'>guestbook</a></li><li><a href='/files/'>files</a></li></ul>";

std::string about_body(std::string_view station) {
    return "<p>Station " + std::string(station) +
           ". HTTP/1.0 over a ZELVO Server 2.0 connection, port 80. No encryption, no scripts, no audio.</p>"
           "<p><a href='/'>home</a></p>";
}

std::string hello_body(std::string_view name) {
    return "<p>Hello, " + std::string(name) + "!</p><p><a href='/'>home</a></p>";
}

// Keeps everything up to and including the blank line, to compare a HEAD answer with the head of
// the GET answer.
std::string head_of(const std::string& response) {
    return response.substr(0, response.find("\r\n\r\n") + 4);
}

}  // namespace

using RoutesTest = SiteFixture;

TEST_F(RoutesTest, AnswersByteExact) {
    // With no files folder and no guestbook file, /files answers 404 and the guestbook starts
    // empty.
    Site site("N0CALL", std::nullopt, std::nullopt, test_clock());
    const std::string empty_guestbook =
        "<ul><li>(empty)</li></ul><form method=post action=/guestbook><input name=text maxlength=80>"
        "<input type=submit value=Add></form><p><a href='/'>home</a></p>";
    struct Case { std::string request, want; };
    // %61 decodes to 'a' before routing. Names are cut to 40 characters and the last duplicate
    // wins. Routes match exactly and case-sensitively, so "/about/" and "/About" miss. POST is 405
    // on a known route and 404 on an unknown one. Other methods get 501 even on unknown paths. A
    // 404 message shows the decoded path. "text=+++" decodes to spaces only and counts as empty.
    const Case cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", html("N0CALL radio web server", kHomeBody)},
        {"GET /index.html HTTP/1.0\r\n\r\n", html("N0CALL radio web server", kHomeBody)},
        {"GET /about HTTP/1.0\r\n\r\n", html("About", about_body("N0CALL"))},
        {"GET /%61bout HTTP/1.0\r\n\r\n", html("About", about_body("N0CALL"))},
        {"GET /time HTTP/1.0\r\n\r\n", build_response(200, "2023-11-14 22:13:20 UTC\n")},
        {"GET /api/time HTTP/1.0\r\n\r\n",
         build_response(200, R"({"unix": 1700000000, "utc": "2023-11-14T22:13:20Z"})", CTYPE_JSON)},
        {"GET /hello HTTP/1.0\r\n\r\n", html("Hello", hello_body("world"))},
        {"GET /hello?name= HTTP/1.0\r\n\r\n", html("Hello", hello_body(""))},
        {"GET /hello?name=a&name=b HTTP/1.0\r\n\r\n", html("Hello", hello_body("b"))},
        {"GET /hello?name=" + std::string(50, 'n') + " HTTP/1.0\r\n\r\n", html("Hello", hello_body(std::string(40, 'n')))},
        {"GET /hello?name=%3Cb%3E HTTP/1.0\r\n\r\n", html("Hello", hello_body("&lt;b&gt;"))},
        {"GET /echo HTTP/1.0\r\n\r\n", build_response(200, "")},
        {"GET /echo?text=a+b%21 HTTP/1.0\r\n\r\n", build_response(200, "a b!")},
        {"POST /echo HTTP/1.0\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nx=1&y",
         build_response(200, "x=1&y")},
        {"GET /robots.txt HTTP/1.0\r\n\r\n", build_response(200, "User-agent: *\nDisallow:\n")},
        {"GET /guestbook HTTP/1.0\r\n\r\n", html("Guestbook", empty_guestbook)},
        {"GET /files HTTP/1.0\r\n\r\n", html_error(404, "no files are published here")},
        {"GET /files/a.txt HTTP/1.0\r\n\r\n", html_error(404, "no files are published here")},
        {"PUT / HTTP/1.0\r\n\r\n", html_error(501, "only GET, HEAD and POST")},
        {"DELETE /nowhere HTTP/1.0\r\n\r\n", html_error(501, "only GET, HEAD and POST")},
        {"POST / HTTP/1.0\r\n\r\n", html_error(405, "POST is not allowed here")},
        {"POST /about HTTP/1.0\r\n\r\n", html_error(405, "POST is not allowed here")},
        {"POST /files/ HTTP/1.0\r\n\r\n", html_error(405, "POST is not allowed here")},
        {"POST /nowhere HTTP/1.0\r\n\r\n", html_error(404, "/nowhere is not here")},
        {"GET /about/ HTTP/1.0\r\n\r\n", html_error(404, "/about/ is not here")},
        {"GET /About HTTP/1.0\r\n\r\n", html_error(404, "/About is not here")},
        {"GET /filesX HTTP/1.0\r\n\r\n", html_error(404, "/filesX is not here")},
        {"GET /a%20b HTTP/1.0\r\n\r\n", html_error(404, "/a b is not here")},
        {"POST /guestbook HTTP/1.0\r\nContent-Length: 8\r\n\r\ntext=+++", html_error(400, "text= is empty")},
        {"GET / FTP/1.0\r\n\r\n", html_error(400, "bad request line")},
        {"GET /" + std::string(600, 'a') + " HTTP/1.0\r\n\r\n", html_error(414, "URI Too Long")},
    };
    // ask parses each raw request, so parse failures such as a bad version or a long target are
    // answered through error() as the server would.
    for (const auto& c : cases) EXPECT_EQ(ask(site, c.request), c.want) << c.request.substr(0, 60);

    // The echo cuts at 1024 bytes of UTF-8, even inside a character.
    std::string euros;
    // 400 euro signs of 3 bytes each decode to 1200 bytes of UTF-8.
    for (int i = 0; i < 400; ++i) euros += "%E2%82%AC";
    // The Request is built directly, skipping parse_request, so the 512-character target limit
    // does not apply to this 3611-character target.
    std::string echoed = Site("").handle(Request("GET", "/echo?text=" + euros, "HTTP/1.0", {}, ""));
    std::string body = echoed.substr(echoed.find("\r\n\r\n") + 4);
    ASSERT_EQ(body.size(), 1024u);
    // 1024 bytes hold 341 whole signs (1023 bytes) plus the first byte of the next, so the tail is
    // one whole sign and a lone 0xE2.
    EXPECT_EQ(body.substr(1020), "\u20ac\xE2");
}

TEST_F(RoutesTest, EmptyCallsign) {
    // With an empty callsign the title falls back to a fixed name and /about shows a placeholder,
    // while the JSON keeps the empty string.
    Site site("", std::nullopt, std::nullopt, test_clock());
    EXPECT_EQ(get(site, "/"), html("ZELVO radio web server", kHomeBody));
    EXPECT_EQ(get(site, "/about"), html("About", about_body("(no callsign set)")));
    EXPECT_EQ(get(site, "/api/status"),
              build_response(200, R"({"callsign": "", "uptime_s": 0, "requests": 2, "guestbook": 0})", CTYPE_JSON));
    site.callsign = "DL\u00d61<b>";
    EXPECT_EQ(get(site, "/about"), html("About", about_body("DL\u00d61&lt;b&gt;")));
    EXPECT_EQ(get(site, "/api/status"),
              build_response(200, R"({"callsign": "DL\u00d61<b>", "uptime_s": 0, "requests": 4, "guestbook": 0})",
                             CTYPE_JSON));
}

TEST_F(RoutesTest, StatusCountsRequestsAndFollowsTheClock) {
    Site site("N0CALL", std::nullopt, std::nullopt, test_clock());
    auto status = [&](int uptime, int requests) {
        return build_response(200,
                              R"({"callsign": "N0CALL", "uptime_s": )" + std::to_string(uptime) +
                                  R"(, "requests": )" + std::to_string(requests) + R"(, "guestbook": 0})",
                              CTYPE_JSON);
    };
    // The count leaves out the current request, so the first status shows 0.
    EXPECT_EQ(get(site, "/api/status"), status(0, 0));
    EXPECT_EQ(get(site, "/api/status"), status(0, 1));
    get(site, "/nowhere");  // refused requests count too
    site.error(400, "bad");  // error() does not
    // Uptime is truncated: 99.9 seconds shows 99. The 3 requests are the two earlier statuses and
    // /nowhere.
    now = kNow + 99.9;
    EXPECT_EQ(get(site, "/api/status"), status(99, 3));
    now = kNow - 10.7;  // a clock set back gives a negative uptime
    // -10.7 is truncated toward zero to -10, not floored to -11.
    EXPECT_EQ(get(site, "/api/status"), status(-10, 4));
    // Five requests in all: four statuses and /nowhere, with the error() call not counted.
    EXPECT_EQ(site.served, 5);
}

TEST_F(RoutesTest, HeadGivesTheGetHeadWithoutBody) {
    Site site("N0CALL", std::nullopt, std::nullopt, test_clock());
    // For every route, 404 included, the HEAD answer must equal the head of the GET answer byte
    // for byte, Content-Length included.
    for (std::string target : {"/", "/about", "/time", "/api/time", "/hello?name=x", "/echo?text=abc",
                               "/guestbook", "/robots.txt", "/files", "/nowhere"}) {
        std::string full = get(site, target);
        std::string head = get(site, target, "HEAD");
        EXPECT_EQ(head, head_of(full)) << target;
    }
    // The HEAD answer's Content-Length is the length the body would have had: 3 for "abc".
    EXPECT_NE(get(site, "/echo?text=abc", "HEAD").find("Content-Length: 3\r\n"), std::string::npos);
}

TEST_F(RoutesTest, FailuresInsideAnEndpointGive500) {
    Site site("N0CALL", std::nullopt, std::nullopt, test_clock());
    // A NaN, a huge or a far-negative clock makes time formatting fail inside the endpoint. The
    // site answers 500 with the kind of failure as plain text, instead of throwing out of handle.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { double clock; std::string target, kind; };
    const Case cases[] = {
        {nan, "/time", "ValueError"},
        {nan, "/api/time", "ValueError"},
        {nan, "/api/status", "ValueError"},
        {1e300, "/time", "OverflowError"},
        {-1e12, "/api/time", "OverflowError"},
        {std::numeric_limits<double>::infinity(), "/api/status", "OverflowError"},
    };
    for (const auto& c : cases) {
        now = c.clock;
        long long before = site.served;
        EXPECT_EQ(get(site, c.target), build_response(500, "Server error: " + c.kind)) << c.target;
        // A request that ends in 500 is still counted in served.
        EXPECT_EQ(site.served, before + 1);
    }
}

TEST_F(RoutesTest, ErrorPages) {
    Site site;
    // With no message the paragraph is empty; it is not filled with the reason phrase.
    EXPECT_EQ(site.error(400), html("400 Bad Request", "<p></p>", 400));
    EXPECT_EQ(site.error(413, "headers too long"), html("413 Payload Too Large", "<p>headers too long</p>", 413));
    // Status 299 has no phrase, so the title is "299 " with a trailing space and the status line
    // says "Status". The message is HTML-escaped.
    std::string odd = site.error(299, "a<b");
    EXPECT_EQ(odd, build_response(299, _page("299 ", "<p>a&lt;b</p>"), CTYPE_HTML));
    EXPECT_EQ(odd.substr(0, 21), "HTTP/1.0 299 Status\r\n");
    // error() only builds pages, so served stays 0.
    EXPECT_EQ(site.served, 0);
}

TEST_F(RoutesTest, NeedAllowsOnlyTheNamedMethods) {
    // _need is static: it returns when the method is in the list and otherwise throws 405 naming
    // the method.
    EXPECT_NO_THROW(Site::_need("HEAD", {"GET", "HEAD"}));
    try {
        Site::_need("POST", {"GET", "HEAD"});
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 405);
        EXPECT_STREQ(e.what(), "POST is not allowed here");
    }
}

TEST_F(RoutesTest, TimeFormatsOnTheUtcCalendar) {
    Site site("", std::nullopt, std::nullopt, test_clock());
    struct Case { double t; std::string line; };
    // -0.5 shows the last second of the day before the epoch, so /time floors instants, unlike the
    // truncated uptime. The cases also cover a leap day and the first and last seconds of years 1
    // to 9999.
    const Case cases[] = {
        {0, "1970-01-01 00:00:00 UTC\n"},
        {-0.5, "1969-12-31 23:59:59 UTC\n"},
        {951782400, "2000-02-29 00:00:00 UTC\n"},
        {253402300799.9, "9999-12-31 23:59:59 UTC\n"},
        {-62135596800.0, "0001-01-01 00:00:00 UTC\n"},
    };
    for (const auto& c : cases) {
        now = c.t;
        EXPECT_EQ(get(site, "/time"), build_response(200, c.line)) << c.t;
    }
    now = -0.5;
    // The same instant gives "unix": 0, truncated, but a UTC time one second before the epoch,
    // floored.
    EXPECT_EQ(get(site, "/api/time"), build_response(200, R"({"unix": 0, "utc": "1969-12-31T23:59:59Z"})", CTYPE_JSON));
}
