// The outside calls: the chat request, the web search and the page fetch.
#include <arpa/inet.h>

#include <algorithm>
#include <initializer_list>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "http.hpp"
#include "relayhouse.hpp"

namespace zelvo::relayhouse {

namespace {

using detail::HttpRequest;

bool starts_with_https(std::string_view url) { return ascii_lower(url.substr(0, 8)) == "https://"; }

// The scheme of an address as a URL splitter reads it: the letters before the first ":"
// when they form a scheme, else empty.
std::string scheme_of(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return "";
    const std::string_view s = url.substr(0, colon);
    // The first character must be a letter, and only letters, digits, "+", "-" and "." may follow
    // it. So "host.name:8080/x" yields "host.name", while "//host:80" yields empty because "/" is
    // not a letter.
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) return "";
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    return ascii_lower(s);
}

// Each test keeps the top `bits` bits of both values and compares them. For 0x0A010203 and
// in(0x0A000000, 8), both shift down to 0x0A, so the address counts as non-public.
bool v4_non_public(std::uint32_t a) {  // host byte order
    const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x00000000, 8)       // unspecified, "this network"
           || in(0x0A000000, 8)    // private
           || in(0x64400000, 10)   // shared address space (carrier NAT)
           || in(0x7F000000, 8)    // loopback
           || in(0xA9FE0000, 16)   // link-local (cloud metadata services live here)
           || in(0xAC100000, 12)   // private
           || in(0xC0000000, 24)   // protocol assignments (NAT64 discovery and the like)
           || in(0xC0000200, 24)   // documentation
           || in(0xC0A80000, 16)   // private
           || in(0xC6120000, 15)   // benchmarking
           || in(0xC6336400, 24)   // documentation
           || in(0xCB007100, 24)   // documentation
           || in(0xE0000000, 4)    // multicast
           || in(0xF0000000, 4);   // reserved and broadcast
}

bool is_loopback(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        // Byte 12 is the first octet of the IPv4 address embedded in ::ffff:a.b.c.d.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

// Fills only the fields that all three outside calls share. Each caller then adds its own headers,
// body, byte cap, protocols and address gate.
HttpRequest base_request(const CallOptions& o, std::string url, double timeout_s, double default_deadline_s) {
    HttpRequest rq;
    rq.url = std::move(url);
    rq.timeout_s = timeout_s;
    // A non-positive deadline in the options falls back to the caller's default: deadline_s 0 with
    // a default of 60 gives 60.
    rq.deadline_s = o.deadline_s > 0 ? o.deadline_s : default_deadline_s;
    rq.ca_file = o.settings.ca_file;
    rq.cancel = o.cancel;
    rq.max_redirects = MAX_REDIRECTS;
    return rq;
}

}  // namespace

// Parses the text as IPv4 first, then as IPv6. Text that is neither counts as non-public, so a
// gate built on this function refuses it.
bool non_public_address(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return v4_non_public(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return true;
    const std::uint8_t* b = v6.s6_addr;
    // The IPv4 address held in four bytes from `at`.
    const auto v4_at = [b](int at) {
        return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
               b[at + 3];
    };
    const auto starts = [b](std::initializer_list<std::uint8_t> prefix) {
        return std::equal(prefix.begin(), prefix.end(), b);
    };
    // Checked before the compatible form below, because :: and ::1 also lie inside ::/96.
    if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // Forms that reach an IPv4 address through a translator or a tunnel are judged by
    // that address: mapped (::ffff:0:0/96), compatible (::/96), translated
    // (::ffff:0:0:0/96), NAT64 of the well-known prefix (64:ff9b::/96) and 6to4
    // (2002::/16, the address in bytes 2 to 5).
    if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6) ||
        starts({0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}) ||
        starts({0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}))
        return v4_non_public(v4_at(12));
    // For 2002:c0a8:0101::1, bytes 2 to 5 hold c0 a8 01 01, which falls inside the 0xC0A80000/16
    // private range.
    if (starts({0x20, 0x02})) return v4_non_public(v4_at(2));
    // NAT64 of the local-use prefix (64:ff9b:1::/48) stays inside one network, which
    // places the IPv4 address where it chooses.
    return starts({0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})
           || b[0] == 0xff                              // multicast
           || (b[0] & 0xfe) == 0xfc                     // unique local (private)
           || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)   // link-local
           || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0);  // site-local (old private)
}

// Builds a chat JSON body from the system prompt and the sanitized user text and sends it with the
// key as a bearer header. Returns the stripped content of the first choice's message. Problems
// with the key, the address, the exchange or the answer's shape are thrown as OutsideError.
std::string ask_chatgpt(const std::string& user_text, double timeout_s, const CallOptions& options) {
    const char* env_key = std::getenv("OPENAI_API_KEY");
    if (!env_key || !*env_key) throw OutsideError("OPENAI_API_KEY is not set");
    // The configured address is checked before the key is placed in any request. The protocols
    // field set below also limits redirects to https.
    if (!starts_with_https(options.settings.chat_url))
        throw OutsideError("refusing to send the chat request to an address that is not https");

    Json body = {
        {"model", OPENAI_MODEL},
        {"messages", Json::array({Json{{"role", "system"}, {"content", OPENAI_SYSTEM_PROMPT}},
                                  Json{{"role", "user"}, {"content", utf8_sanitize(user_text)}}})},
        {"max_tokens", OPENAI_MAX_TOKENS},
    };
    HttpRequest rq = base_request(options, options.settings.chat_url, timeout_s, OPENAI_DEADLINE_S);
    rq.body = json_dump(body);
    rq.max_bytes = OPENAI_MAX_BYTES;
    rq.over_cap_fails = true;
    rq.protocols = "https";
    // The key now sits in this string and in the header's copy of it; wipe zeroes both once the
    // exchange ends.
    std::string authorization = std::string("Bearer ") + env_key;
    rq.headers = {{"Content-Type", "application/json"}, {"Authorization", authorization}};
    const auto wipe = [&] {
        explicit_bzero(authorization.data(), authorization.size());
        for (auto& h : rq.headers) explicit_bzero(h.second.data(), h.second.size());
    };
    detail::HttpResponse answer;
    try {
        answer = detail::http_request(rq);
    } catch (...) {
        wipe();
        throw;
    }
    wipe();

    // Invalid UTF-8 is refused before parsing. A parse exception is rewrapped with its message, so
    // callers see only OutsideError.
    if (!utf8_valid(answer.body)) throw OutsideError("the answer is not valid UTF-8");
    Json parsed;
    try {
        parsed = json_parse<Json>(answer.body);
    } catch (const std::exception& e) {
        throw OutsideError(std::string("the answer is not valid JSON: ") + e.what());
    }
    // Each step of choices[0].message.content is checked for presence and type before it is read.
    // A malformed answer therefore yields a message naming the missing part rather than a library
    // exception.
    if (!parsed.is_object() || !parsed.contains("choices")) throw OutsideError("the answer has no 'choices'");
    const Json& choices = parsed["choices"];
    if (!choices.is_array() || choices.empty()) throw OutsideError("the answer's 'choices' is empty");
    const Json& first = choices[0];
    if (!first.is_object() || !first.contains("message") || !first["message"].is_object())
        throw OutsideError("the answer's first choice has no 'message'");
    const Json& message = first["message"];
    if (!message.contains("content")) throw OutsideError("the answer's message has no 'content'");
    if (!message["content"].is_string()) throw OutsideError("the answer's 'content' is not text");
    return strip(message["content"].get<std::string>());
}

// Requests the search page with the form-encoded query after "?q=". Only GOOGLE_MAX_FETCH_BYTES of
// the body are kept; over_cap_fails stays false, so the rest is not read. Result links are then
// parsed from the page.
std::vector<SearchResult> duckduckgo_search(const std::string& query, std::size_t count, double timeout_s,
                                            const CallOptions& options) {
    if (!starts_with_https(options.settings.search_url))
        throw OutsideError("refusing to search at an address that is not https");
    HttpRequest rq = base_request(options, options.settings.search_url + "?q=" + form_encode(query), timeout_s,
                                  GOOGLE_DEADLINE_S);
    rq.headers = {{"User-Agent", std::string(GOOGLE_USER_AGENT)}};
    rq.max_bytes = GOOGLE_MAX_FETCH_BYTES;
    rq.protocols = "https";
    const detail::HttpResponse page = detail::http_request(rq);
    std::vector<SearchResult> results = _parse_ddg_results(utf8_sanitize(page.body), count);
    // An empty parse is an error. The byte count in the message distinguishes an empty page from
    // one whose layout the pattern did not match.
    if (results.empty())
        throw OutsideError("no results parsed from a " + std::to_string(page.body.size()) + "-byte response");
    return results;
}

std::string fetch_page_text(const std::string& url, double timeout_s, std::size_t max_bytes,
                            const CallOptions& options) {
    const std::string scheme = scheme_of(url);
    if (scheme != "http" && scheme != "https") throw OutsideError("refusing to fetch a non-http(s) URL");
    HttpRequest rq = base_request(options, url, timeout_s, GOOGLE_DEADLINE_S);
    rq.headers = {{"User-Agent", std::string(GOOGLE_USER_AGENT)}};
    rq.max_bytes = max_bytes;
    // Unlike the chat and search calls, plain http is allowed here, for the first request and for
    // every redirect.
    rq.protocols = "http,https";
    rq.use_proxy = false;  // the address checked must be the page's own
    // A gate supplied in the options replaces the default entirely, and loopback_pages then has no
    // effect.
    if (options.address_allowed) {
        rq.address_allowed = options.address_allowed;
    } else {
        const bool loopback = options.settings.loopback_pages;
        // The default gate passes public addresses, and passes loopback only when loopback_pages
        // is set. Every other non-public address is refused at connect time.
        rq.address_allowed = [loopback](const std::string& a, int) {
            return !non_public_address(a) || (loopback && is_loopback(a));
        };
    }
    // A missing or empty Content-Type is accepted. Otherwise it must contain "text" or "html", so
    // "text/plain" and "application/xhtml+xml" pass while "image/png" throws before its body is
    // kept.
    rq.check_head = [](const std::optional<std::string>& type) {
        const std::string value = type.value_or("");
        if (!value.empty() && value.find("text") == std::string::npos && value.find("html") == std::string::npos)
            throw OutsideError("not a text page (Content-Type: " + value + ")");
    };
    // The kept body, at most max_bytes of the page, loses scripts, styles, tags and references,
    // leaving plain text.
    const detail::HttpResponse page = detail::http_request(rq);
    return _html_to_text(utf8_sanitize(page.body));
}

}  // namespace zelvo::relayhouse
