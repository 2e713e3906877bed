// The local stream bridge: lets programs on this computer use the open stream
// connection through a loopback TCP port (a plain byte stream), and a browser page
// through HTTP and a WebSocket on a second loopback port.
//
// The bridge has no threads and never blocks: every socket is non-blocking and
// close-on-exec, and its owner drives it with `tick` from its poll. Every operation
// must be called from the owner's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo::loopgate {

// Bytes travel in std::string: a byte buffer here, never text.
using Bytes = std::string;

// A JSON object received from or sent to a page, members in their own order.
using Json = nlohmann::ordered_json;

inline constexpr int DEFAULT_PORT = 7373;      // raw listener
inline constexpr int DEFAULT_WEB_PORT = 7374;  // browser listener
inline constexpr std::string_view WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr std::size_t MAX_HEAD = 8192;            // unfinished HTTP head, bytes
inline constexpr std::size_t MAX_CONTROL = 4096;         // text message that is parsed, bytes
inline constexpr std::size_t MAX_IN_BYTES = 1048576;     // frame, message, waiting page bytes
inline constexpr std::size_t MAX_CLIENTS = 8;            // clients per side (the backlog is the system's)
inline constexpr std::size_t MAX_OUT_BYTES = 4194304;    // one client's output queue
inline constexpr std::size_t READ_CHUNK = 4096;          // one read from a raw program
inline constexpr std::size_t WEB_READ_CHUNK = 16384;     // one read from a browser
inline constexpr std::size_t WRITE_CHUNK = 65536;        // one write to any client
// A browser connection that has not become a WebSocket this long after it was accepted
// (an unfinished request head, an answer it does not read) is dropped, so that idle
// connections cannot hold every place. Raw programs and open pages may stay idle.
inline constexpr double HEAD_TIMEOUT_S = 10.0;

// WebSocket close codes (RFC 6455, section 7.4.1) the bridge sends when a page breaks
// the protocol.
inline constexpr int CLOSE_PROTOCOL_ERROR = 1002;
inline constexpr int CLOSE_INVALID_DATA = 1007;  // text that is not UTF-8

// CLIENT_HTML: "zelvo_client.html" in the folder that holds this library, as an
// absolute path worked out when the library loads. The file may be missing.
const std::filesystem::path& client_html();

// One final, unmasked WebSocket frame (opcode 1 text, 2 binary, 8 close, 10 pong)
// carrying `payload`, with the shortest length form.
Bytes ws_frame(int opcode, std::string_view payload);

namespace detail {

// A connected or listening socket descriptor, closed when the object ends.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(o.release()) {}
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    // Closes the descriptor; closing twice does nothing and errors are ignored.
    void close() noexcept;

private:
    int fd_ = -1;
};

// A byte buffer that is appended to at the back and consumed from the front, both
// in amortised constant time per byte.
class ByteQueue {
public:
    std::size_t size() const { return buf_.size() - head_; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return std::string_view(buf_).substr(head_); }
    void append(std::string_view bytes);
    // Removes the first n bytes (at most size()).
    void consume(std::size_t n);
    void clear();

private:
    std::string buf_;
    std::size_t head_ = 0;
};

}  // namespace detail

// One program connected to the raw port.
struct RawClient {
    explicit RawClient(detail::Socket s) : sock(std::move(s)) {}
    detail::Socket sock;
    detail::ByteQueue out;  // stream bytes queued for the program, not yet written
};

// One browser connection: one HTTP request, then WebSocket frames if it upgraded.
struct WebClient {
    explicit WebClient(detail::Socket s = {}) : sock(std::move(s)) {}
    detail::Socket sock;
    detail::ByteQueue inbuf;   // received, not yet parsed: the request head, then frames
    detail::ByteQueue out;     // queued for the browser, not yet written
    bool ws = false;           // the WebSocket upgrade has been answered
    bool close_after = false;  // read no more; drop once `out` is empty
    Bytes data;                // stream bytes from binary messages, not yet collected
    int frag_op = 0;           // message being assembled: 0 none, 1 text, 2 binary
    Bytes frag;                // payload of that message so far
    double accepted_at = 0.0;  // when the connection was accepted (bridge clock, s)
};

// The bridge. Creating it opens no socket; both sides start stopped and are
// independent of each other. The bridge owns its listeners, clients and sockets.
class LocalBridge {
public:
    // `page` is the client page served on the browser port; it is read anew for
    // every request and may be missing. `clock` gives the time in seconds (a
    // monotonic clock when empty); tests pass their own.
    explicit LocalBridge(std::filesystem::path page = client_html(), std::function<double()> clock = {});
    LocalBridge(const LocalBridge&) = delete;
    LocalBridge& operator=(const LocalBridge&) = delete;
    ~LocalBridge();

    // (Re)opens the raw side on 127.0.0.1:`port` (0 to 65535; 0 lets the system
    // choose). Connected programs are closed first. Throws std::system_error with
    // the socket error when the port cannot be bound; the side is then stopped.
    void start(int port = DEFAULT_PORT);
    // The same for the browser side; open pages are closed without a close message.
    void start_web(int port = DEFAULT_WEB_PORT);
    // Close one side with its clients; never fails, stopping twice does nothing.
    void stop() noexcept;
    void stop_web() noexcept;

    bool running() const { return raw_running() || web_running(); }
    bool raw_running() const { return srv_.is_open(); }
    bool web_running() const { return web_srv_.is_open(); }
    // The port bound by the last successful start / start_web.
    int port() const { return port_; }
    int web_port() const { return web_port_; }
    // Connected raw programs; browser connections whose WebSocket is open.
    std::size_t count() const { return clients_.size(); }
    std::size_t web_count() const;

    // Queues stream bytes to every raw program and, as one binary message, to every
    // open WebSocket page. A client whose queue grows past MAX_OUT_BYTES is dropped.
    void send(std::string_view data);
    // Queues one JSON event as a text message to every open WebSocket page (dropping
    // a page whose queue grows past MAX_OUT_BYTES). Throws InvalidValue before
    // queueing anything when the event holds a value with no JSON form.
    void send_event(const Json& event);
    // JSON objects that pages sent since the last call, oldest first.
    std::vector<Json> take_controls();
    // Pages that completed the WebSocket upgrade since the last call.
    int take_new_ws();

    // One bounded pass over both sides: accept, write out, read, answer. Returns the
    // byte chunks that programs (first, oldest first) and pages (then) sent. With
    // `can_read` false nothing is read from programs, and an open page is read only until
    // one message of data waits (its control messages still arrive): both are held back
    // by TCP and lose nothing (browser connections still speaking HTTP are served).
    std::vector<Bytes> tick(bool can_read = true);

private:
    std::vector<Bytes> tick_raw(bool can_read);
    std::vector<Bytes> tick_web(bool can_read);
    void queue_to_pages(const Bytes& frame);

    std::filesystem::path page_;
    detail::Socket srv_;
    int port_ = 0;
    std::vector<std::unique_ptr<RawClient>> clients_;
    detail::Socket web_srv_;
    int web_port_ = 0;
    std::vector<std::unique_ptr<WebClient>> web_clients_;
    std::vector<Json> controls_;
    int new_ws_ = 0;
    std::function<double()> clock_;
};

namespace detail {

// What the browser side answers, given apart from the sockets so that it can be
// tested and fuzzed on its own.

// The Sec-WebSocket-Accept value for a key: Base64 of SHA-1 of key + WS_GUID.
std::string ws_accept(std::string_view key);

// Queues one complete HTTP response on c.out and sets c.close_after.
void http_reply(WebClient& c, std::string_view status, std::string_view body = {},
                std::string_view ctype = "text/plain; charset=utf-8",
                std::string_view extra = {});

// Answers the request head in c.inbuf once it is complete: an ordinary response or
// the upgrade (then c.ws is set and true is returned). Throws InvalidValue ("headers
// too long") when more than MAX_HEAD bytes wait without a complete head, and when
// an upgrade key is not ASCII; the caller then drops the connection unanswered.
bool answer_http(WebClient& c, int web_port, const std::filesystem::path& page);

// Handles every complete WebSocket frame in c.inbuf: answers pings and the page's
// close, reassembles messages, appends binary messages to c.data and JSON objects
// from text messages to `controls`. A page that breaks the protocol in the ways RFC
// 6455 answers with a status is closed with it (a close frame queued, c.close_after
// set, nothing more read): 1002 for an unmasked frame, reserved bits set, an unknown
// opcode, a continuation with no message begun, a control frame that is not final or
// carries more than 125 bytes, a close payload of one byte or an invalid close code;
// 1007 for a text message or close reason that is not UTF-8. Throws InvalidValue ("bad
// frame" for a frame announcing more than MAX_IN_BYTES, "message too long", "output
// queue full"); the caller then drops the connection without a close frame.
void read_frames(WebClient& c, std::vector<Json>& controls);

}  // namespace detail

}  // namespace zelvo::loopgate
