// The browser side: its pass, the request head parser and its answers, and the
// WebSocket upgrade.
#include <openssl/evp.h>

#include <map>

#include "netio.hpp"
#include "zelvocommon.hpp"

namespace zelvo::loopgate {

namespace detail {

namespace {

// The request head is read one character per byte (ISO-8859-1); white space is the
// system's set restricted to those characters.
bool latin1_space(char ch) { return is_space(static_cast<unsigned char>(ch)); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && latin1_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && latin1_space(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && latin1_space(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !latin1_space(s[i])) ++i;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

struct Request {
    std::vector<std::string_view> words;          // of the request line
    std::map<std::string, std::string> headers;   // lower-case name -> trimmed value

    const std::string* header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    }
    std::string header_or_empty(const std::string& name) const {
        const std::string* v = header(name);
        return v ? *v : std::string();
    }
};

// Splits a head (without its blank line) into the request line's words and the
// headers; a later header of one name replaces an earlier one, lines without a
// colon are skipped.
Request parse_head(std::string_view head) {
    Request req;
    bool first = true;
    for (;;) {
        std::size_t eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        if (first) {
            req.words = split_words(line);
            first = false;
        } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            req.headers[ascii_lower(trim(line.substr(0, colon)))] =
                std::string(trim(line.substr(colon + 1)));
        }
        if (eol == std::string_view::npos) break;
        head.remove_prefix(eol + 2);
    }
    return req;
}

bool is_ascii(std::string_view s) {
    for (char ch : s)
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    return true;
}

}  // namespace

std::string ws_accept(std::string_view key) {
    std::string material(key);
    material += WS_GUID;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    check(EVP_Digest(material.data(), material.size(), digest, &digest_len, EVP_sha1(), nullptr) == 1,
          "SHA-1 digest failed");
    unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int n = EVP_EncodeBlock(text, digest, static_cast<int>(digest_len));
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

void http_reply(WebClient& c, std::string_view status, std::string_view body, std::string_view ctype,
                std::string_view extra) {
    std::string head = "HTTP/1.1 ";
    head += status;
    head += "\r\nContent-Type: ";
    head += ctype;
    head += "\r\nContent-Length: ";
    head += std::to_string(body.size());
    head += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    head += extra;
    head += "Connection: close\r\n\r\n";
    c.out.append(head);
    c.out.append(body);
    c.close_after = true;
}

bool answer_http(WebClient& c, int web_port, const std::filesystem::path& page) {
    const std::size_t end = c.inbuf.view().find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // Only an unfinished head is limited: a complete one is answered whatever
        // its length.
        if (c.inbuf.size() > MAX_HEAD) throw InvalidValue("headers too long");
        return false;
    }
    const std::string head(c.inbuf.view().substr(0, end));
    c.inbuf.consume(end + 4);
    const Request req = parse_head(head);

    if (req.words.size() != 3 || req.words[0] != "GET") {
        http_reply(c, "405 Method Not Allowed", "GET only\n");
        return false;
    }
    const std::string port = std::to_string(web_port);
    const std::string local_ip = "127.0.0.1:" + port, local_name = "localhost:" + port;
    const std::string host = ascii_lower(req.header_or_empty("host"));
    if (host != local_ip && host != local_name) {
        http_reply(c, "403 Forbidden", "wrong Host\n");
        return false;
    }
    std::string_view path = req.words[1];
    path = path.substr(0, path.find('?'));

    const bool upgrade = ascii_lower(req.header_or_empty("upgrade")).find("websocket") != std::string::npos;
    if (upgrade && path == "/ws") {
        // Only this page may open the WebSocket; a request without an Origin does
        // not come from a page of another site.
        if (const std::string* origin = req.header("origin")) {
            const std::string o = ascii_lower(*origin);
            if (o != "http://" + local_ip && o != "http://" + local_name) {
                http_reply(c, "403 Forbidden", "this page only\n");
                return false;
            }
        }
        const std::string key = req.header_or_empty("sec-websocket-key");
        const std::string* version = req.header("sec-websocket-version");
        if (key.empty() || !version || *version != "13") {
            http_reply(c, "400 Bad Request", "not a WebSocket request\n");
            return false;
        }
        if (!is_ascii(key)) throw InvalidValue("The WebSocket key is not ASCII.");
        c.out.append("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Accept: ");
        c.out.append(ws_accept(key));
        c.out.append("\r\n\r\n");
        c.ws = true;
        return true;
    }

    if (path == "/" || path == "/index.html" || path == "/client") {
        // A page too big for one client's output queue could never be served.
        const auto body = read_file(page, MAX_OUT_BYTES);
        if (!body) {
            http_reply(c, "404 Not Found", "zelvo_client.html is missing\n");
            return false;
        }
        const std::string csp =
            "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
            "script-src 'unsafe-inline'; img-src data: blob:; frame-src about:; connect-src ws://" +
            local_ip + " ws://" + local_name + "\r\nX-Frame-Options: DENY\r\n";
        http_reply(c, "200 OK", *body, "text/html; charset=utf-8", csp);
        return false;
    }
    http_reply(c, "404 Not Found", "not here\n");
    return false;
}

}  // namespace detail

std::vector<Bytes> LocalBridge::tick_web(bool can_read) {
    std::vector<Bytes> got;
    if (!web_srv_.is_open()) return got;

    const double now = clock_();
    const std::size_t before = web_clients_.size();
    detail::accept_pending(web_srv_, web_clients_);
    for (std::size_t i = before; i < web_clients_.size(); ++i) web_clients_[i]->accepted_at = now;

    // Each connection gets at most one write and one read per pass; output queued
    // in this pass leaves from the next one.
    for (std::size_t i = 0; i < web_clients_.size();) {
        WebClient& c = *web_clients_[i];
        bool keep = detail::write_some(c.sock, c.out);
        // A connection still speaking HTTP has a short time to finish.
        if (!c.ws && now - c.accepted_at > HEAD_TIMEOUT_S) keep = false;
        if (keep && c.close_after) {
            // Being closed: dropped once its answer is out; nothing more is read.
            keep = !c.out.empty();
        } else if (keep) {
            // A page whose bytes the caller cannot take is not read at all, so that TCP
            // holds it back as it holds back a raw program; a request is always read.
            if (can_read || !c.ws)
                keep = detail::read_some(c.sock, WEB_READ_CHUNK, c.inbuf) != detail::ReadStep::ended;
            try {
                if (keep && !c.ws && detail::answer_http(c, web_port_, page_)) ++new_ws_;
                // Frames that came with the upgrade request are read in the same pass.
                if (keep && c.ws) detail::read_frames(c, controls_);
            } catch (const InvalidValue&) {
                keep = false;
            }
            // An HTTP answer is one bounded reply (the page is read with a cap), so only
            // a WebSocket's queue is held to the output bound here.
            keep = keep && (!c.ws || c.out.size() <= MAX_OUT_BYTES);
            if (keep && can_read && !c.data.empty()) {
                got.push_back(std::move(c.data));
                c.data.clear();
            }
            // Only bytes held back wait here (those that came with the upgrade request).
            keep = keep && c.data.size() <= MAX_IN_BYTES;
        }
        if (keep) ++i;
        else detail::erase_at(web_clients_, i);
    }
    return got;
}

}  // namespace zelvo::loopgate
