// The relay's HTTP client on libcurl: certificate checks, a protocol list for the first
// request and for every redirect, a time-out on connecting and on every wait for data, an
// overall deadline, a cap on the body, and an address gate on every connection libcurl
// opens (so that a redirect or a name that resolves somewhere unexpected is refused
// before any byte is sent). Blocks; meant for worker threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::relayhouse::detail {

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::optional<std::string> body;  // POST when present, else GET
    double timeout_s = 20.0;          // connecting, and every wait for data
    double deadline_s = 60.0;         // the whole call, redirects included
    std::size_t max_bytes = 0;        // body bytes kept
    bool over_cap_fails = false;      // more than max_bytes: error (else the rest is not read)
    const char* protocols = "https";  // allowed for the request and every redirect
    long max_redirects = 0;
    bool use_proxy = true;            // false: proxies from the environment are ignored
    std::string ca_file;              // empty: the system store
    // Asked for every address and port libcurl is about to connect to; false refuses it.
    std::function<bool(const std::string& address, int port)> address_allowed;
    const std::atomic<bool>* cancel = nullptr;
    // Called with the final response's Content-Type (no value when it has none) before
    // any byte of a 2xx body is kept; may throw to refuse the body.
    std::function<void(const std::optional<std::string>&)> check_head;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::optional<std::string> content_type;
};

// Throws OutsideError for a failed exchange (with the client's description) and for a
// final status outside 200-299 ("HTTP Error 404: Not Found").
HttpResponse http_request(const HttpRequest& request);

}  // namespace zelvo::relayhouse::detail
