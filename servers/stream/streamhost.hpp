// streamhost: the window of every server that speaks the reliable stream protocol.
//
// A stream server is the request/reply server (answerbox::Server) with one stream
// Endpoint added. Segments heard for this station's callsign go into the endpoint; what
// the endpoint wants to send goes out one segment at a time as a server file frame with
// the end tone, when the channel has been quiet and the peer has finished; the
// connection's events reach three hooks that a server overrides:
//
//   class EchoServer : public streamhost::Server2 {
//   public:
//       explicit EchoServer(answerbox::ServerOptions o) : Server2(std::move(o), {7}, "...") {}
//       void on_data(const stream::ConnPtr& c, const stream::Bytes& d) override { send(c, d); }
//   };
//   streamhost::run<EchoServer>();
//
// The server's own trigger and document replies stay, and share the one transmitter
// (`transmitting`, `tx_id`, `deaf_until`) with the segments.
//
// Threads: everything runs on the window thread, inside the base server's poll.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "answerbox.hpp"
#include "streamlink.hpp"

namespace zelvo::streamhost {

using answerbox::Events;

inline constexpr double REPLY_WAIT_S = 30.0;  // longest wait after a received segment
inline constexpr double QUIET_S = 2.0;        // the input must have been quiet this long
inline constexpr double AFTER_SEND_S = 1.0;   // shortest pause after an own transmission
inline constexpr double BUILD_RETRY_S = 10.0; // no transmission this long after a failed build
// Locations announced by stations that have not sent a segment yet, kept at most.
inline constexpr std::size_t MAX_NEAR = 64;

class Server2 : public answerbox::Server {
public:
    // ports: the stream ports (0..255) accepted while the server runs.
    explicit Server2(answerbox::ServerOptions options, std::vector<int> ports = {7},
                     std::string title = "ZELVO Server 2.0 server");

    std::string title() const override { return title_; }
    const std::vector<int>& ports() const { return ports_; }

    // ------------------------------------------------ hooks (window thread)
    virtual void on_open(const stream::ConnPtr& conn);
    // Default: the bytes go straight back.
    virtual void on_data(const stream::ConnPtr& conn, const stream::Bytes& data);
    // Default: this side closes too.
    virtual void on_peer_close(const stream::ConnPtr& conn);
    // The connection is over (reason empty for an orderly end); what a server keeps for
    // it can go. Default: nothing.
    virtual void on_closed(const stream::ConnPtr& conn, const std::string& reason);

    // Queues bytes on the connection; false (and a log line) when it is not open for sending.
    bool send(const stream::ConnPtr& conn, std::string_view data);
    // Orderly close: a FIN after the bytes already queued.
    void close_conn(const stream::ConnPtr& conn);

    // ------------------------------------------------ overrides of the base server
    void start_server() override;
    void stop_server() override;
    void handle_events(const Events& events) override;
    void on_tick() override;
    void on_end_tone() override;
    void _tx_finished() override;

    void _on_segment(const std::string& name, const std::string& data, bool ok, const std::optional<std::string>& path);
    void _sync_endpoint();
    void _endpoint_events();
    void _send_segment(const stream::OutgoingSegment& out);

    stream::Endpoint ep;
    double reply_at = 0.0;
    double _last_busy = 0.0;
    // Normalised callsign -> locator of its last starting identification, oldest first.
    std::vector<std::pair<std::string, std::string>> _near;

private:
    std::vector<int> ports_;
    std::string title_;
};

// The program entry of a stream server: answerbox::run with a window of class S.
template <class S>
void run(const answerbox::MainOptions& options = {}) {
    answerbox::run([](answerbox::ServerOptions o) { return std::make_unique<S>(std::move(o)); }, options);
}

}  // namespace zelvo::streamhost
