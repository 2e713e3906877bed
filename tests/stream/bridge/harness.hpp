// Test helpers: the far end of a bridge connection on a real loopback socket, hand-made
// WebSocket frames, and a pump that ticks the bridge until something happens.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "loopgate.hpp"

namespace lgtest {

using zelvo::loopgate::Bytes;
using zelvo::loopgate::LocalBridge;

// A masked frame as a page sends it. `length_form` forces the 7-bit (0), 16-bit (1) or
// 64-bit (2) length form; -1 picks the shortest.
Bytes masked_frame(int opcode, std::string_view payload, bool fin = true, int length_form = -1,
                   std::string_view mask = "\x37\xfa\x21\x3d");

// An upgrade request for `port` with optional extra header lines (each ending in \r\n).
std::string upgrade_request(int port, std::string_view extra = "Origin: http://127.0.0.1:{port}\r\n");

// One unmasked frame as the bridge sends it, taken from the front of a buffer.
struct ServerFrame {
    int opcode = -1;
    bool fin = false;
    Bytes payload;
};
// Takes one complete frame off the front of `buf`; false when none is complete yet.
bool take_frame(std::string& buf, ServerFrame& f);

// The far end of one connection: a non-blocking client socket on 127.0.0.1.
class Peer {
public:
    explicit Peer(int port, const char* address = "127.0.0.1");
    Peer(Peer&& o) noexcept : fd_(o.fd_), in_(std::move(o.in_)), eof_(o.eof_) { o.fd_ = -1; }
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Writes all of `bytes` (waiting while the socket is full).
    void write(std::string_view bytes);
    // Reads whatever has arrived into in(); notes the end of the stream.
    void poll();
    std::string& in() { return in_; }
    bool eof() const { return eof_; }
    // Closes with a reset instead of an orderly close.
    void reset();
    void close();

private:
    int fd_ = -1;
    std::string in_;
    bool eof_ = false;
};

// Ticks the bridge (with `can_read`) until `done` holds or `timeout_s` passes; the
// chunks returned on the way are appended to `got`. Returns whether `done` held.
bool pump(LocalBridge& b, const std::function<bool()>& done, std::vector<Bytes>* got = nullptr,
          double timeout_s = 5.0, bool can_read = true);

// Sends `request` on a new connection and ticks until the bridge has closed it;
// returns everything the bridge wrote.
std::string exchange(LocalBridge& b, std::string_view request);

// Opens a WebSocket on the bridge's browser port and reads the 101 answer.
Peer open_ws(LocalBridge& b);

// Number of open file descriptors of this process.
int open_fds();
// The open socket descriptors of this process.
std::vector<int> socket_fds();

}  // namespace lgtest
