/*
 * Serves PNG tiles over HTTP on the loopback interface for the tests, one request per connection.
 * The constructor binds a free port and starts the accept thread. Each accepted socket gets its
 * own thread, which reads the request head, takes the path, counts the hit, records the user agent
 * and picks a reply. The reply starts as a numbered tile for "/z/x/y.png" or a 404, and then
 * set_all and set override it, in that order. The reply maps, hit counts and user agent are shared
 * under m_, while stop_ and released_ are polled every 20 ms so that every thread can be joined.
 */
#include "fake_tiles.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tile_png.hpp"

namespace maptest {

FakeTileServer::FakeTileServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("fake tile server: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { serve(); });
}

FakeTileServer::~FakeTileServer() {
    // stop_ is set first because the accept loop and every handler see it within one 20 ms poll,
    // so the joins below return. conns_ is read only after the accept thread, its only writer, has
    // ended.
    stop_ = true;
    accept_thread_.join();
    for (auto& t : conns_) t.join();
    ::close(listen_fd_);
}

std::string FakeTileServer::url_template() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/{z}/{x}/{y}.png";
}

void FakeTileServer::set(const std::string& path, Reply reply) {
    std::lock_guard lock(m_);
    replies_[path] = std::move(reply);
}

void FakeTileServer::set_all(Reply reply) {
    std::lock_guard lock(m_);
    all_ = std::move(reply);
}

void FakeTileServer::release() {
    {
        std::lock_guard lock(m_);
        all_.reset();
    }
    released_ = true;
}

int FakeTileServer::hits(const std::string& path) const {
    std::lock_guard lock(m_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

int FakeTileServer::total_hits() const {
    std::lock_guard lock(m_);
    int n = 0;
    for (const auto& [p, k] : hits_) n += k;
    return n;
}

std::string FakeTileServer::last_user_agent() const {
    std::lock_guard lock(m_);
    return user_agent_;
}

void FakeTileServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // A timed poll is used instead of a blocking accept so that the loop can see stop_.
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        conns_.emplace_back([this, fd] { handle(fd); });
    }
}

void FakeTileServer::handle(int fd) {
    std::string head;
    char buf[4096];
    // Reading stops at the blank line that ends the headers, at 64 KiB, when the peer closes, or
    // on stop. A request body is never read.
    while (!stop_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, std::size_t(n));
    }
    std::string path;
    // In "GET /5/17/11.png HTTP/1.1" the path is the text between the first two spaces.
    if (auto sp = head.find(' '); sp != std::string::npos) path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    Reply reply{404, "no such tile", false};
    int z = 0, x = 0, y = 0;
    char tail = 0;
    // The %c after "pn" has to read 'g', so "/5/17/11.png" gives z 5, x 17 and y 11, and anything
    // else stays a 404.
    if (std::sscanf(path.c_str(), "/%d/%d/%d.pn%c", &z, &x, &y, &tail) == 4 && tail == 'g')
        reply = Reply{200, numbered_tile(z, x, y), false};
    // The default reply is kept so that a released stall can still send the numbered tile or the
    // 404.
    const Reply plain = reply;
    {
        std::lock_guard lock(m_);
        // The hit is counted before any override, so stalled requests and 404s are counted too.
        ++hits_[path];
        // The key starts with CRLF so that only a header line can match, and it is searched in a
        // lower-case copy. The value is then cut from the original text, up to the next CRLF.
        const std::string key = "\r\nuser-agent: ";
        std::string lower = head;
        for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find(key); at != std::string::npos)
            user_agent_ = head.substr(at + key.size(), head.find("\r\n", at + 2) - at - key.size());
        if (all_) reply = *all_;
        // The per-path reply is checked after all_, so set wins over set_all.
        if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    }
    if (reply.stall) {
        while (!stop_ && !released_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // If stop ended the wait, the reply keeps its stall flag and nothing is sent.
        if (!stop_) reply = plain;
    }
    if (!reply.stall) {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: image/png\r\nContent-Length: " +
                          std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            // MSG_NOSIGNAL turns a peer that has gone into an error return rather than SIGPIPE.
            // Partial sends loop until everything is out.
            ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += std::size_t(n);
        }
    }
    ::close(fd);
}

}  // namespace maptest
