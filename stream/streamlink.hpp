// The reliable stream protocol: a stop-and-wait relative of TCP that carries an ordered
// byte stream between two stations inside the tone modem's server-type file frames.
//
// Segments travel as the content of a file frame named "t" on the stream path of the
// destination ("tc" + its six-character direct-message address). An Endpoint holds one
// station's connections: it opens, feeds, acknowledges, repeats, closes and reports them.
// It keeps no clock and has no thread: every operation that needs the time is given `now`
// (seconds on the caller's monotonic clock), and the caller collects what happened with
// take_events(). One thread (the owner's window poll) drives an Endpoint.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelvo::stream {

// A byte string (segment payloads and byte forms).
using Bytes = std::string;

// ---------------------------------------------------------------- wire constants

inline constexpr std::string_view TCP_PREFIX = "tc";  // first characters of a stream path
inline constexpr std::size_t STREAM_PATH_LEN = 8;     // the modem's server-path length
inline constexpr std::size_t ADDR_LEN = STREAM_PATH_LEN - TCP_PREFIX.size();  // 6
inline constexpr std::string_view FRAME_NAME = "t";   // file name of every segment frame

inline constexpr int SYN = 1;
inline constexpr int ACK = 2;
inline constexpr int FIN = 4;
inline constexpr int RST = 8;

inline constexpr std::int64_t MOD = std::int64_t(1) << 32;  // sequence number modulus
inline constexpr std::size_t HEAD = 12;                     // bytes before the source
inline constexpr std::size_t MAX_SRC = 15;                  // longest source callsign

// ---------------------------------------------------------------- protocol constants

inline constexpr int DEFAULT_MSS = 200;      // payload bytes per data segment
inline constexpr int MAX_MSS = 4000;         // largest payload bytes per segment
inline constexpr int DEFAULT_RETRIES = 6;    // repeats of one segment before giving up
inline constexpr double SLACK_S = 20.0;      // slack per back-off step of the timer
inline constexpr int BACKOFF_CAP = 8;        // largest back-off multiplier
inline constexpr double LINGER_S = 300.0;    // TIME_WAIT, and how long finished entries stay
// The shortest wait of FIN_WAIT_2 for the peer's next segment before the connection is
// given up ("timed out"). The wait grows with the air time of the segments this endpoint
// sends (see Endpoint::fin_wait_2_s), so that a live peer on a slow profile, whose longest
// gap under the back-off is 8 x (ack air time + slack + its segment's air time), is never
// cut off.
inline constexpr double FIN_WAIT_2_S = 600.0;
// Resets queued in answer to received segments beyond this many are not queued: a reset
// is never repeated, and the peer's next repeat calls for another one.
inline constexpr std::size_t MAX_QUEUED_RESETS = 32;
// Finished connections (CLOSED, TIME_WAIT) kept beyond this many lose the oldest first.
inline constexpr std::size_t MAX_FINISHED_CONNS = 256;

// ---------------------------------------------------------------- segments

// One segment. Integers are kept as given; the byte form reduces them.
struct Segment {
    std::int64_t flags = 0;  // SYN | ACK | FIN | RST
    std::int64_t conn = 0;   // connection id (0..255 on the air)
    std::int64_t port = 0;   // port (0..255 on the air)
    std::int64_t seq = 0;    // sequence number of the first unit
    std::int64_t ack = 0;    // cumulative acknowledgement (0 unless ACK is set)
    std::string src;         // callsign of the sending station
    Bytes data;              // payload

    // The byte form: 12-byte head, source (normalised, ASCII, at most 15 bytes), payload.
    Bytes to_bytes() const;
    // The segment in raw, or no value when raw is no segment. Never throws.
    static std::optional<Segment> from_bytes(std::string_view raw);
    // Sequence numbers the segment occupies: payload bytes, +1 for SYN, +1 for FIN.
    std::int64_t span() const;
    // Log text, e.g. "SA seq=70 ack=2 len=0".
    std::string describe() const;

    bool operator==(const Segment&) const = default;
};

// The name, content and path of the file transmission that carries a segment.
struct SegmentFrame {
    std::string name;  // FRAME_NAME
    Bytes content;     // the segment's byte form
    std::string path;  // the destination's stream path

    bool operator==(const SegmentFrame&) const = default;
};

// A callsign as the protocol stores, compares and sends it: upper-cased (full Unicode
// mapping), every white-space character removed. Never throws.
std::string _norm(std::string_view callsign);

// lo < x <= hi in sequence space (modulo 2^32), for any integers.
bool _between(std::int64_t lo, std::int64_t x, std::int64_t hi);

// The stream path of a callsign. Throws InvalidValue ("Enter the callsign the direct
// message is for.") when the callsign normalises to the empty text.
std::string tcp_path(std::string_view callsign);
// Whether path has the form of a stream path ("tc" + six address characters).
bool is_tcp_path(std::optional<std::string_view> path);
// No value when path is no stream path; else whether it is the stream path of callsign
// (false for a callsign that normalises to the empty text).
std::optional<bool> tcp_for(std::optional<std::string_view> path, std::string_view callsign);

// The file frame carrying seg to dest. Throws InvalidValue as tcp_path does.
SegmentFrame frame_for(const Segment& seg, std::string_view dest);
// The segment in a decoded file frame (name, content, checksum verdict, path), or no
// value when the checksum failed, the name is not FRAME_NAME, the path is no stream path
// or the content is no segment. Never throws.
std::optional<Segment> parse_frame(std::string_view name, std::string_view data, bool ok,
                                   std::optional<std::string_view> path);

// ---------------------------------------------------------------- connections

enum class State {
    CLOSED,
    SYN_SENT,
    SYN_RCVD,
    ESTABLISHED,
    FIN_WAIT_1,
    FIN_WAIT_2,
    CLOSE_WAIT,
    CLOSING,
    LAST_ACK,
    TIME_WAIT,
};

// "CLOSED", "SYN_SENT", ...: each state's own name.
std::string_view state_name(State s);

inline constexpr State OPEN_STATES[] = {State::SYN_SENT,   State::SYN_RCVD,
                                        State::ESTABLISHED, State::FIN_WAIT_1,
                                        State::FIN_WAIT_2,  State::CLOSE_WAIT,
                                        State::CLOSING,     State::LAST_ACK};
// Every state but CLOSED and TIME_WAIT.
bool is_open_state(State s);

using SegmentPtr = std::shared_ptr<Segment>;

// One stream connection. The Endpoint owns it in its table and changes it; owners of the
// Endpoint hold shared references, read the fields and may set `mss`.
struct Conn {
    Conn(std::string_view peer, int conn_id, int port, State state, std::int64_t iss,
         int mss, bool active);

    std::string peer;              // the remote station's normalised callsign
    int id;                        // connection id
    int port;                      // port of the connection
    State state;
    bool active;                   // this station opened the connection
    int mss;                       // payload bytes per data segment
    std::uint32_t iss;             // own initial sequence number
    std::uint32_t snd_una;         // oldest own sequence number not yet acknowledged
    std::uint32_t snd_nxt;         // next own sequence number
    std::uint32_t rcv_nxt = 0;     // next sequence number expected from the peer
    Bytes out;                     // written, not yet in a segment
    SegmentPtr unacked;            // the one segment in flight, or null
    double rto_at = 0.0;           // when the segment in flight is due (again)
    int retries = 0;               // repeats of the segment now in flight
    // The peer has just repeated its SYN (SYN_RCVD): the SYN+ACK answers it even when the
    // repeats are used up, since the peer was heard; the next silent timer gives up.
    bool answer_due = false;
    bool ack_owed = false;         // an acknowledgement is owed to the peer
    bool fin_queued = false;       // the application asked for an orderly close
    bool peer_fin = false;         // the peer's FIN has been accepted
    std::string reason;            // why the connection ended (empty: in order)
    std::optional<double> closed_at;  // when it entered TIME_WAIT or ended
    std::int64_t sent_bytes = 0;   // own payload bytes the peer acknowledged
    std::int64_t recv_bytes = 0;   // payload bytes received in order
    std::int64_t segments_sent = 0;    // segments handed to Endpoint::sent
    std::int64_t retransmissions = 0;  // repeats over the connection's life
    // When FIN_WAIT_2 began or last heard the peer (its time-out counts from here).
    std::optional<double> quiet_since;

    // (peer, id): the connection's key in the Endpoint's table.
    std::pair<std::string, int> key() const { return {peer, id}; }
    bool is_open() const { return is_open_state(state); }
    // Whether the connection wants a segment sent at time now.
    bool has_work(double now) const;
    // Whether the own FIN may go now.
    bool _fin_ready() const;
};

using ConnPtr = std::shared_ptr<Conn>;

// ---------------------------------------------------------------- events

// The three-way handshake completed.
struct OpenEvent {
    static constexpr std::string_view kind = "open";
    ConnPtr conn;
};
// In-order payload arrived (at least one byte).
struct DataEvent {
    static constexpr std::string_view kind = "data";
    ConnPtr conn;
    Bytes data;
};
// The peer's FIN was accepted: it sends nothing more.
struct PeerCloseEvent {
    static constexpr std::string_view kind = "peer_close";
    ConnPtr conn;
};
// The connection is over for the application; reason empty for an orderly end.
struct ClosedEvent {
    static constexpr std::string_view kind = "closed";
    ConnPtr conn;
    std::string reason;
};
// A connection request was refused.
struct RefusedEvent {
    static constexpr std::string_view kind = "refused";
    std::string peer;  // normalised callsign of the calling station
    int port;          // the port it asked for
};

using StreamEvent = std::variant<OpenEvent, DataEvent, PeerCloseEvent, ClosedEvent, RefusedEvent>;

// "open", "data", "peer_close", "closed" or "refused".
std::string_view event_kind(const StreamEvent& e);

// What next_segment returns: the segment, where it goes, and its connection (null for a
// queued reset). Hand segment and connection back to sent() unchanged: the segment in
// flight is recognised by identity.
struct OutgoingSegment {
    SegmentPtr segment;
    std::string destination;
    ConnPtr connection;
};

// ---------------------------------------------------------------- randomness

// Where connection ids and initial sequence numbers come from.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // The given values in a random order, each once.
    virtual std::vector<int> shuffled(std::vector<int> values) = 0;
    // A uniform integer in [0, bound); bound > 0.
    virtual std::uint64_t below(std::uint64_t bound) = 0;
};

// A general-purpose source (64-bit Mersenne Twister): reproducible from a seed, or seeded
// by the platform's random device.
class SeededRandom : public RandomSource {
public:
    SeededRandom();
    explicit SeededRandom(std::uint64_t seed);
    ~SeededRandom() override;
    std::vector<int> shuffled(std::vector<int> values) override;
    std::uint64_t below(std::uint64_t bound) override;

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

// ---------------------------------------------------------------- endpoint

// One station's side of the protocol. Not thread-safe: one thread drives it.
class Endpoint {
public:
    // callsign is normalised; mss is clamped to 1..MAX_MSS; without rng a SeededRandom
    // seeded by the platform serves.
    explicit Endpoint(std::string_view callsign, int mss = DEFAULT_MSS,
                      int max_retries = DEFAULT_RETRIES, double slack_s = SLACK_S,
                      std::unique_ptr<RandomSource> rng = nullptr, int max_conns = 1);

    // Fields the owner sets directly.
    std::string callsign;      // own normalised callsign, the src of every segment
    int mss;                   // segment size for connections made from now on
    int max_retries;           // repeats allowed before a connection is given up
    double slack_s;            // slack per back-off step, seconds
    int max_conns;             // open connections above which requests are refused
    double ack_air_s = 15.0;   // air time of a bare acknowledgement, seconds
    std::set<int> listening;   // ports on which connections are accepted

    // ---- operations of the application

    // Accepts connections on port & 255 (on), or stops (off). Throws InvalidValue when on
    // and the own callsign is not 1 to 15 ASCII characters.
    void listen(std::int64_t port, bool on = true);
    // Opens a connection to peer on port & 255 (the SYN goes with the next next_segment).
    // Throws InvalidValue for an empty or unusable peer, an open connection, or an
    // unusable own callsign.
    ConnPtr connect(std::string_view peer, std::int64_t port, double now);
    // Queues bytes. Throws InvalidValue when the connection is not open for sending.
    void write(const ConnPtr& conn, std::string_view data);
    // Orderly close: written bytes first, then FIN.
    void close(const ConnPtr& conn, double now = 0.0);
    // Drops the connection now; a reset goes out when the peer may think it open.
    void abort(const ConnPtr& conn, double now, std::string_view reason = "aborted");
    // The first open connection (in the order they were made), or null.
    ConnPtr live() const;
    std::vector<ConnPtr> live_conns() const;
    // Every connection, open or lingering, in the order they were entered.
    const std::vector<ConnPtr>& conns() const { return conns_; }

    // ---- receiving

    // Takes one segment addressed to this station. Returns its connection, a new one in
    // SYN_RCVD, or null. Never throws for any segment.
    ConnPtr receive(const Segment& seg, double now);

    // ---- sending and timers

    bool wants_to_send(double now);
    // The one segment to transmit next, or no value.
    std::optional<OutgoingSegment> next_segment(double now);
    // The caller transmitted seg starting at now for airtime_s seconds (0.0 when it
    // failed to build or start). Arms the timer of the segment in flight.
    void sent(const SegmentPtr& seg, const ConnPtr& conn, double now, double airtime_s);
    // Events since the last call, oldest first.
    std::vector<StreamEvent> take_events();
    // Seconds until the earliest timer of a segment in flight (0.0 when due), or none.
    std::optional<double> next_deadline(double now) const;

    // Resets waiting to go out.
    std::size_t queued_resets() const { return rst_.size(); }

    // ---- internal steps, public for tests

    SegmentPtr _make(const Conn& c, int flags, std::string_view data,
                     std::optional<std::int64_t> seq = std::nullopt) const;
    void _queue_rst(const Conn& c);
    void _finish(const ConnPtr& c, std::string_view reason, double now);
    void _expire(double now);

    // How long FIN_WAIT_2 waits in silence: FIN_WAIT_2_S, or the longest back-off gap of a
    // peer that sends segments as long (on the air) as the longest this endpoint sent.
    double fin_wait_2_s() const;

private:
    struct QueuedReset {
        SegmentPtr segment;
        std::string destination;
    };

    double longest_air_s_ = 0.0;  // longest air time of a segment sent so far, seconds
    ConnPtr find(const std::pair<std::string, int>& key) const;
    void erase(const Conn* c);
    void enter(const ConnPtr& c);
    void queue_answer_reset(Segment seg, std::string destination);
    void check_own_callsign() const;

    ConnPtr _receive_new(const Segment& seg, const std::string& peer, double now);
    void _receive(const ConnPtr& c, const Segment& seg, double now);
    void _peer_fin(const ConnPtr& c, double now);
    void _our_fin_acked(const ConnPtr& c, double now);

    std::unique_ptr<RandomSource> rng_;
    std::vector<ConnPtr> conns_;
    std::vector<StreamEvent> events_;
    std::deque<QueuedReset> rst_;
};

}  // namespace zelvo::stream
