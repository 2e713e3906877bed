// The Site object: the router with its fixed pages, and request handling.
#include "minisite.hpp"
#include "site_detail.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace zelvo::minisite {

namespace detail {

namespace {

struct Civil {
    long long year;
    int month, day, hour, minute, second;
};

// The proleptic Gregorian date of a day count since 1970-01-01.
Civil civil_from_seconds(long long secs) {
    // The hour, minute and second below are cut from sod, so sod must fall in 0 to 86399 and days
    // must be the day that holds secs, for times before 1970 as well.
    long long days = floor_div(secs, 86400);
    long long sod = floor_mod(secs, 86400);
    // From here the years run from March to February, as the month mapping below shows. For secs =
    // 0: days = 719468, era = 4, doe = 135080, yoe = 369, doy = 306 and mp = 10. That gives day 1,
    // month 1 and year 369 + 1600 + 1 = 1970.
    days += 719468;
    // 146097 days make one 400-year Gregorian cycle; dividing by floor keeps doe in 0 to 146096
    // when days is negative.
    long long era = floor_div(days, 146097);
    long long doe = days - era * 146097;
    // The three subtractions take out the leap days so that dividing by 365 gives the year within
    // the cycle, 0 to 399. The last of them keeps the cycle's final day, doe = 146096, in year 399
    // rather than 400.
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // Day within the March-based year, 0 to 365.
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index counted from March, so 10 is January and 11 is February; five months span 153
    // days, which this fraction spreads over the 31- and 30-day months.
    long long mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next calendar year, since each era year begins in March.
    long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day, static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
            static_cast<int>(sod % 60)};
}

// Seconds of 0001-01-01T00:00:00Z and of 9999-12-31T23:59:59Z.
constexpr double kFirstSecond = -62135596800.0;
// format_utc refuses seconds outside these bounds, so %Y always prints exactly four digits.
constexpr double kLastSecond = 253402300799.0;

}  // namespace

// floor drops the fraction of a second downward, so t = -0.5 gives 1969-12-31 23:59:59, not
// 1970-01-01. NaN and infinity are refused before the floor is taken.
std::string format_utc(double t, std::string_view fmt) {
    if (!std::isfinite(t)) throw InvalidValue("The time is not a number.");
    double whole = std::floor(t);
    if (whole < kFirstSecond || whole > kLastSecond)
        throw std::overflow_error("The time is out of the range of dates.");
    Civil c = civil_from_seconds(static_cast<long long>(whole));
    std::string out;
    char buf[32];
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        // A lone % at the end of fmt is copied as it is.
        if (fmt[i] != '%' || i + 1 == fmt.size()) {
            out.push_back(fmt[i]);
            continue;
        }
        char f = fmt[++i];
        int n = 0;
        switch (f) {
            case 'Y': n = std::snprintf(buf, sizeof buf, "%04lld", c.year); break;
            case 'm': n = std::snprintf(buf, sizeof buf, "%02d", c.month); break;
            case 'd': n = std::snprintf(buf, sizeof buf, "%02d", c.day); break;
            case 'H': n = std::snprintf(buf, sizeof buf, "%02d", c.hour); break;
            case 'M': n = std::snprintf(buf, sizeof buf, "%02d", c.minute); break;
            case 'S': n = std::snprintf(buf, sizeof buf, "%02d", c.second); break;
            // An unknown directive is written back with its percent sign, so %% stays %% and %Z
            // stays %Z.
            default: n = std::snprintf(buf, sizeof buf, "%%%c", f); break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// %.0f prints every integer digit of a double, and buf holds the 309 digits of the largest finite
// one. Adding 0.0 turns the -0.0 that trunc gives for -0.7 into 0, so the text is 0 and never -0.
std::string integer_text(double x) {
    if (std::isnan(x)) throw InvalidValue("The number is not a number.");
    if (std::isinf(x)) throw std::overflow_error("An infinite number has no integer part.");
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.0f", std::trunc(x) + 0.0);
    return std::string(buf, static_cast<std::size_t>(n));
}

// Checks run from most to least specific: the own Error kind, then system errors by errno (other
// codes or categories give OSError), then overflow_error. Anything else is named by the part of
// describe_exception's text before the first ": ", or by the whole text when there is no such
// mark.
std::string error_kind(const std::exception& e) {
    if (auto* own = dynamic_cast<const Error*>(&e)) return own->kind();
    if (auto* sys = dynamic_cast<const std::system_error*>(&e)) {
        if (sys->code().category() == std::generic_category() ||
            sys->code().category() == std::system_category()) {
            switch (sys->code().value()) {
                case ENOENT: return "FileNotFoundError";
                case EACCES:
                case EPERM: return "PermissionError";
                case EISDIR: return "IsADirectoryError";
                case ENOTDIR: return "NotADirectoryError";
                default: break;
            }
        }
        return "OSError";
    }
    if (dynamic_cast<const std::overflow_error*>(&e)) return "OverflowError";
    std::string described = describe_exception(e);
    return described.substr(0, described.find(": "));
}

// A status missing from REASONS gives a title of just the number and a space, for example "418 ".
// The message is escaped into a single paragraph.
std::string error_page(int status, std::string_view message) {
    std::string title = std::to_string(status) + " ";
    title += reason_phrase(status).value_or("");
    return _page(title, "<p>" + html_escape(message) + "</p>");
}

}  // namespace detail

// Counting in nanoseconds before dividing keeps the fraction of a second.
double wall_clock() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1e9;
}

// clock is set before started reads it, because the header declares clock first. An empty path
// becomes no value, so later code only has to test whether a value is there.
Site::Site(std::string callsign_, std::optional<std::filesystem::path> www_,
           std::optional<std::filesystem::path> guestbook_file_, Clock clock_)
    : callsign(std::move(callsign_)),
      www(www_ && !www_->empty() ? std::move(www_) : std::nullopt),
      guestbook_file(guestbook_file_ && !guestbook_file_->empty() ? std::move(guestbook_file_)
                                                                   : std::nullopt),
      clock(clock_ ? std::move(clock_) : Clock(wall_clock)),
      started(clock()) {
    // Runs after every member is set, since loading needs guestbook_file.
    _load_guestbook();
}

// The 405 message names the refused method, for example "POST is not allowed here" on /about.
void Site::_need(std::string_view method, std::initializer_list<std::string_view> allowed) {
    for (std::string_view m : allowed)
        if (m == method) return;
    throw HttpError(405, std::string(method) + " is not allowed here");
}

// The method is checked before the path, so DELETE on an unknown path gets 501, not 404. Each
// route then calls _need, so a known path with a wrong method gets 405. Every HttpError thrown
// here leaves to the caller, which handle turns into an error page.
RouteResult Site::_route(const Request& req) {
    const std::string& m = req.method;
    if (m != "GET" && m != "HEAD" && m != "POST") throw HttpError(501, "only GET, HEAD and POST");
    const std::string& p = req.path;
    auto html = [](std::string title, std::string_view body) {
        return RouteResult{200, std::string(CTYPE_HTML), _page(title, body), {}};
    };
    auto text = [](std::string body) { return RouteResult{200, std::string(CTYPE_TEXT), std::move(body), {}}; };
    auto json = [](std::string body) { return RouteResult{200, std::string(CTYPE_JSON), std::move(body), {}}; };

    if (p == "/" || p == "/index.html") {
        _need(m, {"GET", "HEAD"});
        // The callsign goes into the title unescaped because _page escapes the title itself.
        return html((callsign.empty() ? std::string("ZELVO") : callsign) + " radio web server",
                    "<p>A web site on a radio link. Pages are tiny on purpose.</p><ul>"
                    "<li><a href='/about'>about</a></li>"
                    "<li><a href='/time'>time</a></li>"
                    "<li><a href='/hello?name=radio'>hello</a></li>"
                    "<li><a href='/echo?text=hello'>echo</a></li>"
                    "<li><a href='/api/status'>status (JSON)</a></li>"
                    "<li><a href='/guestbook'>guestbook</a></li>"
                    "<li><a href='/files/'>files</a></li></ul>");
    }
    if (p == "/about") {
        _need(m, {"GET", "HEAD"});
        // The callsign is escaped here because _page passes body_html through unchanged.
        return html("About", "<p>Station " +
                                 (callsign.empty() ? std::string("(no callsign set)") : html_escape(callsign)) +
                                 ". HTTP/1.0 over a ZELVO Server 2.0 connection, port 80. No encryption, "
                                 "no scripts, no audio.</p><p><a href='/'>home</a></p>");
    }
    if (p == "/time") {
        _need(m, {"GET", "HEAD"});
        return text(detail::format_utc(clock(), "%Y-%m-%d %H:%M:%S UTC") + "\n");
    }
    if (p == "/api/time") {
        _need(m, {"GET", "HEAD"});
        std::string body = "{\"unix\": " + detail::integer_text(clock());
        body += ", \"utc\": " + json_quote(detail::format_utc(clock(), "%Y-%m-%dT%H:%M:%SZ")) + "}";
        return json(std::move(body));
    }
    if (p == "/hello") {
        _need(m, {"GET", "HEAD"});
        auto it = req.query.find("name");
        // A missing name gives "world"; a given one is cut with utf8_substr(…, 0, 40) and escaped
        // before it enters the page.
        std::string name = it == req.query.end() ? std::string("world") : utf8_substr(it->second, 0, 40);
        return html("Hello", "<p>Hello, " + html_escape(name) + "!</p><p><a href='/'>home</a></p>");
    }
    if (p == "/echo") {
        // POST echoes the body as it came, whose size parse_request bounds by MAX_BODY_BYTES. GET
        // and HEAD echo the query text, cut to the same number of bytes.
        if (m == "POST") return text(req.body);
        _need(m, {"GET", "HEAD"});
        auto it = req.query.find("text");
        std::string value = it == req.query.end() ? std::string() : it->second;
        if (value.size() > MAX_BODY_BYTES) value.resize(MAX_BODY_BYTES);
        return text(std::move(value));
    }
    if (p == "/api/status") {
        _need(m, {"GET", "HEAD"});
        std::string body = "{\"callsign\": " + json_quote(callsign);
        // served counts only earlier requests, since handle adds the current one after routing
        // returns.
        body += ", \"uptime_s\": " + detail::integer_text(clock() - started);
        body += ", \"requests\": " + std::to_string(served);
        body += ", \"guestbook\": " + std::to_string(guestbook.size()) + "}";
        return json(std::move(body));
    }
    if (p == "/guestbook") {
        if (m == "POST") return guestbook_post(req);
        _need(m, {"GET", "HEAD"});
        return guestbook_page();
    }
    if (p == "/robots.txt") {
        _need(m, {"GET", "HEAD"});
        return text("User-agent: *\nDisallow:\n");
    }
    if (p == "/files" || p.rfind("/files/", 0) == 0) {
        _need(m, {"GET", "HEAD"});
        std::string_view name = std::string_view(p).substr(6);
        while (!name.empty() && name.front() == '/') name.remove_prefix(1);
        return _files(name);
    }
    throw HttpError(404, p + " is not here");
}

// HEAD runs the same route as GET, so the response still reports the body's length while head_only
// leaves the body out. HttpError is caught first so refusals keep their status and message; other
// failures show only error_kind, never the exception's text. Every request, refused ones included,
// adds one to served.
std::string Site::handle(const Request& req) {
    const bool head_only = req.method == "HEAD";
    RouteResult r;
    try {
        r = _route(req);
    } catch (const HttpError& e) {
        r = {e.status(), std::string(CTYPE_HTML), detail::error_page(e.status(), e.what()), {}};
    } catch (const std::exception& e) {
        r = {500, std::string(CTYPE_TEXT), "Server error: " + detail::error_kind(e), {}};
    } catch (...) {
        r = {500, std::string(CTYPE_TEXT), "Server error: Exception", {}};
    }
    ++served;
    return build_response(r.status, r.body, r.ctype, r.extra, head_only);
}

// Routes nothing and leaves served untouched, so it can answer bytes that never became a Request.
std::string Site::error(int status, std::string_view why) const {
    return build_response(status, detail::error_page(status, why), CTYPE_HTML);
}

}  // namespace zelvo::minisite
