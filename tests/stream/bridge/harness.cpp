/*
 * Helpers that let bridge tests talk to a LocalBridge over loopback sockets and build and parse
 * WebSocket frames by hand. masked_frame and upgrade_request produce the client side of the
 * protocol, take_frame decodes the bridge's unmasked frames, and Peer wraps a nonblocking TCP
 * client whose received bytes collect in in_. pump advances the bridge by calling tick until a
 * condition holds or a timeout passes, so every wait goes through it; exchange and open_ws are
 * built on it. open_fds and socket_fds count the process's descriptors.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace lgtest {

// length_form 0, 1 or 2 selects a 7-bit, 16-bit or 64-bit length, and a negative value picks the
// shortest that fits. The mask bit is always set, and payload byte i is XORed with mask[i % 4].
Bytes masked_frame(int opcode, std::string_view payload, bool fin, int length_form, std::string_view mask) {
    const std::uint64_t n = payload.size();
    if (length_form < 0) length_form = n <= 125 ? 0 : n <= 0xFFFF ? 1 : 2;
    Bytes f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const int extra = length_form == 0 ? 0 : length_form == 1 ? 2 : 8;
    f.push_back(static_cast<char>(0x80 | (length_form == 0 ? n : length_form == 1 ? 126 : 127)));
    // Writes the 2 or 8 extended length bytes big-endian; for example, n = 200 in form 1 gives 00
    // c8.
    for (int i = extra - 1; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    f.append(mask.substr(0, 4));
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
}

std::string upgrade_request(int port, std::string_view extra) {
    std::string x(extra);
    // Every "{port}" in the extra headers is replaced with the port number.
    for (std::size_t at; (at = x.find("{port}")) != std::string::npos;) x.replace(at, 6, std::to_string(port));
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           x + "\r\n";
}

// Returns false and leaves buf unchanged until a whole frame is present. On success, the frame is
// removed from the front of buf.
bool take_frame(std::string& buf, ServerFrame& f) {
    if (buf.size() < 2) return false;
    const auto b0 = static_cast<unsigned char>(buf[0]), b1 = static_cast<unsigned char>(buf[1]);
    // Frames from the server must be unmasked, so a set mask bit aborts the test.
    if (b1 & 0x80) throw std::runtime_error("the bridge sent a masked frame");
    std::uint64_t n = b1 & 0x7F;
    std::size_t header = 2;
    if (n >= 126) {
        header = n == 126 ? 4 : 10;
        if (buf.size() < header) return false;
        n = 0;
        for (std::size_t i = 2; i < header; ++i) n = (n << 8) | static_cast<unsigned char>(buf[i]);
    }
    if (buf.size() < header + n) return false;
    f.opcode = b0 & 0x0F;
    f.fin = (b0 & 0x80) != 0;
    f.payload = buf.substr(header, n);
    buf.erase(0, header + n);
    return true;
}

Peer::Peer(int port, const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    // If the connection fails, fd_ is set to -1 and the Peer is left unconnected instead of
    // throwing.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Peer::~Peer() { close(); }

void Peer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// A zero linger makes close send a reset instead of a normal shutdown.
void Peer::reset() {
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close();
}

void Peer::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            throw std::runtime_error("peer write failed");
        }
    }
}

void Peer::poll() {
    char buf[65536];
    for (;;) {
        // Drains everything available now. Because the socket is nonblocking, EAGAIN ends the loop
        // instead of blocking.
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            in_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // Zero means the other side closed. Any error other than EAGAIN or EINTR also counts as
        // end of stream.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) eof_ = true;
        return;
    }
}

bool pump(LocalBridge& b, const std::function<bool()>& done, std::vector<Bytes>* got, double timeout_s,
          bool can_read) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        // The chunks each tick returns are collected in got when it is given.
        auto chunks = b.tick(can_read);
        if (got) got->insert(got->end(), chunks.begin(), chunks.end());
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string exchange(LocalBridge& b, std::string_view request) {
    Peer p(b.web_port());
    p.write(request);
    // Waits for the bridge to close the connection. The result is whatever arrived before the
    // close, or before pump timed out.
    pump(b, [&] { p.poll(); return p.eof(); });
    return p.in();
}

Peer open_ws(LocalBridge& b) {
    Peer p(b.web_port());
    p.write(upgrade_request(b.web_port()));
    // Stops once the response headers end. Any frame bytes after them stay in in() for the test.
    pump(b, [&] { p.poll(); return p.in().find("\r\n\r\n") != std::string::npos; });
    if (!p.in().starts_with("HTTP/1.1 101 ")) throw std::runtime_error("upgrade refused: " + p.in());
    p.in().erase(0, p.in().find("\r\n\r\n") + 4);
    return p;
}

int open_fds() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1;  // the directory stream's own descriptor
}

std::vector<int> socket_fds() {
    std::vector<int> fds;
    // Checks descriptors 0 to 4095 and keeps those that are sockets.
    for (int fd = 0; fd < 4096; ++fd) {
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) fds.push_back(fd);
    }
    return fds;
}

}  // namespace lgtest
