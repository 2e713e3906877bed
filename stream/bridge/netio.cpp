#include "netio.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "zelvocommon.hpp"

namespace zelvo::loopgate::detail {

// ---------------------------------------------------------------- Socket

Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.release();
    }
    return *this;
}

void Socket::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);  // the descriptor is gone whatever close reports
        fd_ = -1;
    }
}

// ---------------------------------------------------------------- ByteQueue

namespace {
// An emptied queue gives back storage above this size, so that one burst does not
// pin its memory for the life of the connection.
constexpr std::size_t KEEP_CAPACITY = 256 * 1024;
}

void ByteQueue::append(std::string_view bytes) {
    // Compact once the consumed front is at least half the buffer: each byte is then
    // moved at most once on average.
    if (head_ > 0 && head_ >= buf_.size() / 2) {
        buf_.erase(0, head_);
        head_ = 0;
    }
    buf_.append(bytes);
}

void ByteQueue::consume(std::size_t n) {
    check(n <= size(), "ByteQueue::consume past the end");
    head_ += n;
    if (head_ == buf_.size()) clear();
}

void ByteQueue::clear() {
    if (buf_.capacity() > KEEP_CAPACITY) std::string().swap(buf_);
    else buf_.clear();
    head_ = 0;
}

// ---------------------------------------------------------------- socket steps

namespace {

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

Socket listen_loopback(int port) {
    if (port < 0 || port > 65535) throw InvalidValue("The port must lie between 0 and 65535.");
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.is_open()) throw_errno("socket");
    // Linux has no exclusive-address option; address reuse lets a restarted bridge
    // bind again while old connections linger in TIME_WAIT, and still refuses a
    // port that another socket listens on.
    int one = 1;
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        throw_errno("setsockopt SO_REUSEADDR");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw_errno("bind 127.0.0.1");
    // The system's largest backlog: a burst of connects waits in the queue instead of
    // losing SYNs (each lost one costs its program a second or more).
    if (::listen(s.fd(), SOMAXCONN) != 0) throw_errno("listen");
    return s;
}

int local_port(const Socket& s) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw_errno("getsockname");
    return ntohs(addr.sin_port);
}

Socket accept_one(const Socket& listener) {
    for (;;) {
        int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return Socket(fd);
        if (errno != EINTR) return Socket();
    }
}

bool write_some(const Socket& s, ByteQueue& out) {
    if (out.empty()) return true;
    std::string_view chunk = out.view().substr(0, WRITE_CHUNK);
    for (;;) {
        ssize_t n = ::send(s.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            out.consume(static_cast<std::size_t>(n));
            return true;
        }
        if (errno == EINTR) continue;
        return transient(errno);
    }
}

namespace {

template <class Sink>
ReadStep read_into(const Socket& s, std::size_t max, Sink& into) {
    char buf[WEB_READ_CHUNK];
    max = std::min(max, sizeof buf);
    for (;;) {
        ssize_t n = ::recv(s.fd(), buf, max, 0);
        if (n > 0) {
            into.append(std::string_view(buf, static_cast<std::size_t>(n)));
            return ReadStep::got;
        }
        if (n == 0) return ReadStep::ended;
        if (errno == EINTR) continue;
        return transient(errno) ? ReadStep::nothing : ReadStep::ended;
    }
}

}  // namespace

ReadStep read_some(const Socket& s, std::size_t max, std::string& into) {
    return read_into(s, max, into);
}

ReadStep read_some(const Socket& s, std::size_t max, ByteQueue& into) {
    return read_into(s, max, into);
}

}  // namespace zelvo::loopgate::detail
