// Non-blocking socket steps of the bridge, each reporting what happened.
// Private to the library.
#pragma once

#include "loopgate.hpp"

namespace zelvo::loopgate::detail {

// A new non-blocking, close-on-exec listener on 127.0.0.1:`port` with address
// reuse and the system's largest backlog (SOMAXCONN). Throws std::system_error on a socket error.
Socket listen_loopback(int port);
// The local port a socket is bound to.
int local_port(const Socket& s);
// One pending connection as a non-blocking, close-on-exec socket; a closed Socket
// when nothing is pending or accepting fails in any way.
Socket accept_one(const Socket& listener);

// Accepts pending connections into `list` while it holds fewer than MAX_CLIENTS;
// the first failure (nothing pending or any error) ends accepting for this pass.
template <class Client>
void accept_pending(const Socket& listener, std::vector<std::unique_ptr<Client>>& list) {
    while (list.size() < MAX_CLIENTS) {
        Socket s = accept_one(listener);
        if (!s.is_open()) return;
        list.push_back(std::make_unique<Client>(std::move(s)));
    }
}

// One send of at most WRITE_CHUNK bytes from the front of `out`, removing what was
// written. False when the connection failed (not for would-block or interruption).
bool write_some(const Socket& s, ByteQueue& out);

// Removes the record at `i`; a record's socket closes with it and its queues are
// discarded.
template <class Client>
void erase_at(std::vector<std::unique_ptr<Client>>& list, std::size_t i) {
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
}

enum class ReadStep { got, nothing, ended };
// One receive of at most `max` bytes, appended to `into`. `ended` covers both the
// end of the stream and a socket error.
ReadStep read_some(const Socket& s, std::size_t max, std::string& into);
ReadStep read_some(const Socket& s, std::size_t max, ByteQueue& into);

}  // namespace zelvo::loopgate::detail
