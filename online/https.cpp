// The HTTPS client: libcurl with certificate checks, redirects only to https, a bound
// on every wait and a cap on every answer.
#include "detail.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <curl/curl.h>
#include <openssl/evp.h>

namespace zelvo::sitelink {

namespace {

// libcurl's global set-up, once, when the library loads.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
} curl_global;

// Each thread holds its own flag, empty until set_thread_cancel is called on that thread, so one
// thread's flag never stops another thread's requests.
thread_local CancelFlag thread_cancel;

// An empty flag tests false before load() is reached, so a thread that never set a flag is never
// cancelled.
bool cancelled() { return thread_cancel && thread_cancel->load(); }

bool same_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Replaces the value of the first header whose name matches without case, keeping its place and
// spelling; for example, setting "content-type" over "Content-Type" changes only the value.
// Otherwise the header is appended.
void set_header(Headers& hs, const std::string& name, const std::string& value) {
    for (auto& h : hs)
        if (same_name(h.first, name)) {
            h.second = value;
            return;
        }
    hs.emplace_back(name, value);
}

// User-Agent goes in first, so a User-Agent entry from the caller replaces it rather than adding a
// second one.
Headers base_headers(const Headers& extra) {
    Headers hs{{"User-Agent", "ZELVO/" + APP_VERSION}};
    for (const auto& [k, v] : extra) set_header(hs, k, v);
    return hs;
}

// One exchange. Non-2xx statuses are returned, not thrown; `sink` gets the body.
struct Exchange {
    std::string url;
    std::optional<std::string> body;
    Headers headers;
    double max_total_s = 0;  // 0: no bound on the whole call
    // Called with the current response status and each body piece; returning false stops the
    // transfer.
    std::function<bool(long status, std::string_view piece)> sink;
};

// Shared by perform and both callbacks through libcurl's user pointer. It lives on perform's
// stack, so it is valid only while curl_easy_perform runs.
struct CurlState {
    CURL* curl = nullptr;
    const Exchange* ex = nullptr;
    bool stopped = false;  // the sink asked to stop: not an error
    // Exceptions must not cross libcurl's C frames, so the sink's exception waits here and perform
    // rethrows it after curl_easy_perform returns.
    std::exception_ptr failure;
    // The wait bound: no byte moved in either direction for TIMEOUT_S ends the request.
    curl_off_t last_down = -1, last_up = -1;
    std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
    bool stalled = false;
    bool cancelled = false;
};

// Returning non-zero aborts the transfer; the flags set here tell perform which error to throw.
// Example: with TIMEOUT_S = 10 and both counters unchanged since t, the first call after t+10
// marks the request stalled.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* st = static_cast<CurlState*>(user);
    if (cancelled()) {
        st->cancelled = true;
        return 1;
    }
    auto now = std::chrono::steady_clock::now();
    // Any movement in either direction restarts the stall clock. The -1 starting values make the
    // first call count as movement.
    if (dlnow != st->last_down || ulnow != st->last_up) {
        st->last_down = dlnow;
        st->last_up = ulnow;
        st->last_change = now;
        return 0;
    }
    if (std::chrono::duration<double>(now - st->last_change).count() > TIMEOUT_S) {
        st->stalled = true;
        return 1;
    }
    return 0;
}

// Returning anything other than n makes libcurl end with CURLE_WRITE_ERROR. The stopped flag marks
// a stop the sink asked for, which perform then treats as success.
size_t on_data(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* st = static_cast<CurlState*>(user);
    size_t n = size * nmemb;
    long status = 0;
    curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &status);
    try {
        if (!st->ex->sink(status, std::string_view(ptr, n))) {
            st->stopped = true;
            return 0;
        }
    } catch (...) {
        st->failure = std::current_exception();
        return 0;
    }
    return n;
}

// The error buffer's detail is preferred when libcurl filled it. Connect and whole-call time-outs
// both arrive as CURLE_OPERATION_TIMEDOUT.
[[noreturn]] void throw_curl(CURLcode rc, const char* errbuf) {
    std::string text = (errbuf && *errbuf) ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw TransportError("TimeoutError", "timed out: " + text);
    throw TransportError("URLError", text);
}

long perform(const Exchange& ex) {
    // Checked before any handle or connection is made, so an already-cancelled thread never
    // touches the network.
    if (cancelled()) throw TransportError("URLError", "cancelled");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw TransportError("URLError", "cannot start an HTTPS request");
    CURL* c = curl.get();
    CurlState st;
    st.curl = c;
    st.ex = &ex;
    // Zeroed, so an empty buffer after a failure falls back to curl_easy_strerror. It must outlive
    // curl_easy_perform because libcurl writes into it.
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* list = nullptr;
    for (const auto& [k, v] : ex.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(list, curl_slist_free_all);

    // Rounded up and kept at least 1 ms, because 0 means "no time-out" to libcurl; for example,
    // 2.5 s gives 2500 ms.
    const long timeout_ms = std::max(1L, static_cast<long>(std::ceil(TIMEOUT_S * 1000)));
    curl_easy_setopt(c, CURLOPT_URL, ex.url.c_str());
    // Both the first address and every redirect target are limited to https, so a redirect to http
    // fails the request.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);  // credentials stay with the first host
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!CA_FILE.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, CA_FILE.c_str());
    // Stops libcurl from using signals for its time-outs, which these calls need because they run
    // on worker threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // The transfer-info callback is called only when progress reporting is on.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
    if (ex.max_total_s > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(ex.max_total_s * 1000)));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);  // bodies arrive as sent
    if (ex.body) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body->size()));
        // libcurl does not copy these bytes, so ex.body must stay alive until curl_easy_perform
        // returns, and it does because ex is held by the caller.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, ex.body->data());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(c);
    // Order matters. A sink's exception, cancellation and a stall each abort with a libcurl error,
    // so they are checked before rc to report the real cause.
    if (st.failure) std::rethrow_exception(st.failure);
    if (st.cancelled) throw TransportError("URLError", "cancelled");
    if (st.stalled) throw TransportError("TimeoutError", "timed out: no data for " + float_repr(TIMEOUT_S) + " s");
    // A write error caused by the sink's own stop is a normal end of reading.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && st.stopped)) throw_curl(rc, errbuf);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Reads at most `cap` bytes of any answer; returns the status.
long capped_exchange(Exchange ex, std::string& body, std::size_t cap) {
    body.clear();
    // Keeps at most cap bytes of any status. Example: cap 10, 6 kept, a 4-byte piece gives room 4,
    // so all 4 are appended and the transfer stops because 4 < 4 is false.
    ex.sink = [&](long, std::string_view piece) {
        std::size_t room = cap - body.size();
        body.append(piece.substr(0, room));
        return piece.size() < room;
    };
    return perform(ex);
}

// Whole-call bound for the small JSON exchanges; downloads have none.
double json_call_bound_s() { return 6 * TIMEOUT_S; }

}  // namespace

int request_stream(const std::string& url, const std::optional<std::string>& data,
                   const Headers& headers, const std::function<bool(std::string_view)>& sink) {
    // A zero bound leaves only the connect and stall limits, so long downloads are not cut off.
    Exchange ex{url, data, base_headers(headers), 0, nullptr};
    std::string error_body;
    // Only 2xx pieces reach the caller's sink. Error bodies are collected instead, and std::min
    // keeps the room from going below zero.
    ex.sink = [&](long status, std::string_view piece) {
        if (!is_success(status)) {
            error_body.append(piece.substr(0, API_ANSWER_MAX - std::min(API_ANSWER_MAX, error_body.size())));
            return error_body.size() < API_ANSWER_MAX;
        }
        return sink(piece);
    };
    long status = perform(ex);
    if (!is_success(status)) throw HttpStatusError(static_cast<int>(status), error_body);
    return static_cast<int>(status);
}

Json http_get_json(const std::string& url) {
    // An answer cut at API_ANSWER_MAX is usually no longer valid JSON, so parse_json then throws
    // JSONDecodeError.
    Exchange ex{url, std::nullopt, base_headers({}), json_call_bound_s(), nullptr};
    std::string body;
    long status = capped_exchange(ex, body, API_ANSWER_MAX);
    if (!is_success(status)) throw HttpStatusError(static_cast<int>(status), body);
    return detail::parse_json(body);
}

// The answer body is read only to be carried by HttpStatusError, capped at 64 KiB.
int http_post_json(const std::string& url, const Json& payload) {
    Exchange ex{url, json_dump(payload), base_headers({{"Content-Type", "application/json"}}),
                json_call_bound_s(), nullptr};
    std::string body;
    long status = capped_exchange(ex, body, 65'536);
    if (!is_success(status)) throw HttpStatusError(static_cast<int>(status), body);
    return static_cast<int>(status);
}

std::string http_get_bytes(const std::string& url, std::int64_t limit) {
    check(limit >= 0, "http_get_bytes needs a non-negative limit");
    std::string body;
    bool over = false;
    request_stream(url, std::nullopt, {}, [&](std::string_view piece) {
        // The size is checked before appending, so body never exceeds limit. Example: limit 100,
        // 90 held, a 20-byte piece gives 110 and stops the download.
        if (static_cast<std::int64_t>(body.size() + piece.size()) > limit) {
            over = true;
            return false;
        }
        body.append(piece);
        return true;
    });
    if (over) throw TransportError("ValueError", "download is larger than the limit");
    return body;
}

// Affects only the calling thread's later requests. Requests already running keep the flag they
// read.
void set_thread_cancel(CancelFlag flag) { thread_cancel = std::move(flag); }

namespace {

// Authorization and Content-Type are set after the caller's headers and override them. Any status
// is returned, and an answer that is not a JSON object leaves answer as {}.
ApiAnswer api_exchange(double max_total_s, const std::string& path, const std::optional<Json>& payload,
                       const std::string& token, const Headers& headers) {
    Headers hs = base_headers(headers);
    if (!token.empty()) set_header(hs, "Authorization", "Bearer " + token);
    std::optional<std::string> body;
    if (payload) {
        body = json_dump(*payload);
        set_header(hs, "Content-Type", "application/json");
    }
    Exchange ex{SITE_URL + path, body, hs, max_total_s, nullptr};
    std::string raw;
    ApiAnswer out;
    out.status = static_cast<int>(capped_exchange(ex, raw, API_ANSWER_MAX));
    try {
        Json v = detail::parse_json(raw);
        if (v.is_object()) out.answer = std::move(v);
    } catch (const std::exception&) {
    }
    return out;
}

}  // namespace

ApiAnswer api_call(const std::string& path, const std::optional<Json>& payload,
                   const std::string& token, const Headers& headers) {
    return api_exchange(json_call_bound_s(), path, payload, token, headers);
}

// Always a POST, using the caller's whole-call bound instead of json_call_bound_s.
ApiAnswer detail::api_call_within(double max_total_s, const std::string& path, const Json& payload,
                                  const std::string& token) {
    return api_exchange(max_total_s, path, payload, token, {});
}

// Each digest byte becomes two hex digits, high half first, so 0xA7 gives "a7" and the 32 SHA-256
// bytes give 64 digits.
std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

}  // namespace zelvo::sitelink
