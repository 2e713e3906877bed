// The relay's libcurl client (see http.hpp).
#include "http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>

#include "relayhouse.hpp"

namespace zelvo::relayhouse::detail {

namespace {

using Clock = std::chrono::steady_clock;

// A file-scope object: it calls curl_global_init when the program loads and curl_global_cleanup
// when it exits.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
} curl_global;

// Holds per-request state that the callbacks reach through their user pointer. It lives on
// http_request's stack for one curl_easy_perform. last_down and last_up start at -1, so the first
// progress call always counts as progress.
struct Transfer {
    const HttpRequest* rq = nullptr;
    CURL* curl = nullptr;
    HttpResponse out;
    std::string reason;            // reason phrase of the latest status line
    bool head_checked = false;
    bool stopped_at_cap = false;   // the body reached max_bytes: not an error
    bool stalled = false;
    bool cancelled = false;
    std::optional<std::string> refused;  // an address the gate refused
    std::exception_ptr failure;
    Clock::time_point started = Clock::now();
    Clock::time_point last_byte = Clock::now();
    curl_off_t last_down = -1, last_up = -1;
};

// An all-blank string becomes empty: find_first_not_of gives npos, and erase(0, npos) clears it.
// For example, "  text/html\r\n" becomes "text/html".
std::string trim(std::string s) {
    const char* ws = " \t\r\n";
    s.erase(0, s.find_first_not_of(ws));
    s.erase(s.find_last_not_of(ws) + 1);
    return s;
}

// Returns the port in host byte order, or 0 for a family other than IPv4 or IPv6.
int port_of(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    return 0;
}

// Returns the empty string for another family or a failed conversion, because the buffer starts
// zeroed.
std::string address_text(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

// Every address libcurl tries passes through here. Sockets of any other purpose are refused
// outright. A gate that throws, or an address that cannot be printed, counts as refused. A refusal
// records the address and returns CURL_SOCKET_BAD, so libcurl may still go on to another address
// of the same name. SOCK_CLOEXEC keeps the socket out of child processes.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    if (t->rq->address_allowed) {
        const std::string addr = address_text(&a->addr);
        bool ok = false;
        try {
            ok = !addr.empty() && t->rq->address_allowed(addr, port_of(&a->addr));
        } catch (...) {
            ok = false;
        }
        if (!ok) {
            t->refused = addr.empty() ? std::string("an unknown address") : addr;
            return CURL_SOCKET_BAD;
        }
    }
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Cancellation is checked first. Any change in either byte count resets the stall clock. For
// example, with timeout_s 20 and the last byte at 0 s, a call at 20.5 s with unchanged counts
// marks the transfer stalled. Returning 1 makes libcurl abort the transfer.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (t->rq->cancel && t->rq->cancel->load()) {
        t->cancelled = true;
        return 1;
    }
    if (dlnow != t->last_down || ulnow != t->last_up) {
        t->last_down = dlnow;
        t->last_up = ulnow;
        t->last_byte = now;
        return 0;
    }
    if (std::chrono::duration<double>(now - t->last_byte).count() > t->rq->timeout_s) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

// Header lines count as activity for the stall check. A status line resets content_type, so a
// redirect's type does not carry over. For "HTTP/1.1 404 Not Found", sp1 follows the version, sp2
// follows "404", and the reason is "Not Found". For "HTTP/1.1 200" the reason is empty. Header
// names are matched case-insensitively, and a later Content-Type replaces an earlier one.
size_t on_header(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * nmemb;
    t->last_byte = Clock::now();
    std::string line(ptr, n);
    if (line.rfind("HTTP/", 0) == 0) {  // a new response (after a redirect or 100)
        t->out.content_type.reset();
        const std::string rest = trim(line);
        const size_t sp1 = rest.find(' ');
        const size_t sp2 = sp1 == std::string::npos ? sp1 : rest.find(' ', sp1 + 1);
        t->reason = sp2 == std::string::npos ? "" : trim(rest.substr(sp2 + 1));
        return n;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos && ascii_lower(trim(line.substr(0, colon))) == "content-type")
        t->out.content_type = trim(line.substr(colon + 1));
    return n;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Bodies of non-2xx responses, redirects among them, are consumed and discarded. check_head runs
// once, before the first kept byte, and may throw to reject the page. For example, with max_bytes
// 200000, 199000 bytes stored and a 4000-byte chunk, room is 1000: those 1000 bytes are kept and
// returning 0 stops the transfer. Exceptions are stored in failure because they must not cross
// libcurl's C frames.
size_t on_body(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * nmemb;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!is_success(status)) return n;  // an error page: not kept
    try {
        if (!t->head_checked) {
            t->head_checked = true;
            if (t->rq->check_head) t->rq->check_head(t->out.content_type);
        }
        const size_t room = t->rq->max_bytes - std::min(t->rq->max_bytes, t->out.body.size());
        if (n > room) {
            if (t->rq->over_cap_fails)
                throw OutsideError("the answer is larger than " + std::to_string(t->rq->max_bytes) + " bytes");
            t->out.body.append(ptr, room);
            t->stopped_at_cap = true;
            return 0;
        }
        t->out.body.append(ptr, n);
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return n;
}

// "%g" drops needless zeros: 20.0 prints as "20" and 0.5 as "0.5".
std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// The request's header lines; wiped before they are freed (one may carry a key).
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() {
        for (curl_slist* p = list; p; p = p->next) explicit_bzero(p->data, std::strlen(p->data));
        curl_slist_free_all(list);
    }
    // When curl_slist_append fails it returns null and leaves the old list intact, so list still
    // frees everything added so far.
    void add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw OutsideError("out of memory for the request headers");
        list = next;
    }
};

}  // namespace

// Performs one blocking exchange. The outcome is checked in this order: a callback's exception, a
// refused address, cancellation, a stall, the whole-request deadline, other libcurl errors, a
// non-2xx status, and finally check_head if no body arrived.
HttpResponse http_request(const HttpRequest& rq) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) throw OutsideError("cannot start an HTTP request");
    CURL* c = handle.get();
    Transfer t;
    t.rq = &rq;
    t.curl = c;
    char errbuf[CURL_ERROR_SIZE] = {0};

    HeaderList headers;
    for (const auto& [name, value] : rq.headers) headers.add(name + ": " + value);
    // A header given with no value removes libcurl's own Accept header. "Expect:" stops libcurl
    // from sending Expect: 100-continue on a POST.
    headers.add("Accept:");  // only the headers given above
    headers.add("Expect:");

    // Seconds are rounded up to whole milliseconds, at least 1: 20.0 becomes 20000, and 0.0001
    // becomes 1. A 0 would turn libcurl's time-out off.
    const long timeout_ms = std::max(1L, static_cast<long>(std::ceil(rq.timeout_s * 1000)));
    const long deadline_ms = std::max(1L, static_cast<long>(std::ceil(rq.deadline_s * 1000)));
    curl_easy_setopt(c, CURLOPT_URL, rq.url.c_str());
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    // The same protocol list limits both the first URL and every redirect target.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, rq.protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, rq.protocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, rq.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, rq.max_redirects);
    // Credentials are not sent on to a different host after a redirect. An empty proxy string
    // below ignores proxies set in the environment.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!rq.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, rq.ca_file.c_str());
    if (!rq.use_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
    // No signals are used, as libcurl requires when timeouts run on worker threads. The connect
    // time-out is timeout_s; the whole transfer is bounded by deadline_s.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, deadline_ms);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // A null encoding sends no Accept-Encoding and decodes nothing, so max_bytes counts the bytes
    // as received.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    if (rq.body) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body->size()));
        // POSTFIELDS points into rq.body without copying it. The body stays valid because rq
        // outlives curl_easy_perform.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, rq.body->data());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(c);
    // The stored exception is rethrown first, so a check_head or size-cap error keeps its own
    // message instead of libcurl's write error.
    if (t.failure) std::rethrow_exception(t.failure);
    // A refused address matters only when no other address of the name could be used.
    if (t.refused && rc != CURLE_OK)
        throw OutsideError("refusing to connect to " + *t.refused + ": not a public address");
    if (t.cancelled) throw OutsideError("the request was cancelled");
    if (t.stalled) throw OutsideError("timed out: no data for " + seconds_text(rq.timeout_s) + " s");
    // CURLE_OPERATION_TIMEDOUT also covers the connect time-out, so only an elapsed time of at
    // least 99% of deadline_s gets the deadline message. For example, with deadline_s 60, 59.5 s
    // is at least 59.4 s. Any other timeout falls through to the generic libcurl message.
    if (rc == CURLE_OPERATION_TIMEDOUT &&
        std::chrono::duration<double>(Clock::now() - t.started).count() >= rq.deadline_s * 0.99)
        throw OutsideError("timed out: the request took longer than " + seconds_text(rq.deadline_s) + " s");
    // Stopping at the cap makes libcurl report CURLE_WRITE_ERROR; that case counts as success.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped_at_cap))
        throw OutsideError(*errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.out.status);
    // The message carries the reason phrase of the last status line, for example "HTTP Error 404:
    // Not Found".
    if (!is_success(t.out.status))
        throw OutsideError("HTTP Error " + std::to_string(t.out.status) + (t.reason.empty() ? "" : ": " + t.reason));
    // When no body byte arrived, on_body never ran check_head, so it runs here and an empty page
    // is still checked.
    if (!t.head_checked && rq.check_head) rq.check_head(t.out.content_type);
    return std::move(t.out);
}

}  // namespace zelvo::relayhouse::detail
