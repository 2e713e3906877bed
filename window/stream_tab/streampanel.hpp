// streampanel: the operator window's "Server 2.0" tab. It drives one stream Endpoint over
// the window's transmitter and receiver, and one LocalBridge for programs and browser
// pages on this computer.
//
// The tab reaches the window only through `Host` (the window implements it in a small
// adapter), and its widgets only through `Panel`: the Tk panel that build() makes, or a
// MemoryPanel in tests. So the protocol driving below runs without Tk, with the clock the
// host gives.
//
// Threads: every member function runs on the window thread. Host::receiving() is the one
// value another thread (the decode worker) produces; the host keeps it atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopgate.hpp"
#include "sitelink.hpp"
#include "streamlink.hpp"
#include "tkwrap.hpp"
#include "tonecodec.hpp"

namespace zelvo::streampanel {

inline constexpr double REPLY_WAIT_S = 30.0;  // hold back after a received segment
inline constexpr double AFTER_END_S = 1.0;    // after the other station's end tone
inline constexpr double QUIET_S = 2.0;        // the channel must have been quiet this long
inline constexpr double AFTER_SEND_S = 1.0;   // after the tab's own transmission
inline constexpr double RETRY_S = 10.0;       // after a segment that did not go out
inline constexpr std::size_t ACK_CONTENT = 20;  // content bytes of a bare acknowledgement
inline constexpr std::size_t BRIDGE_QUEUE_MAX = 32768;

// Connection state -> the words of the status line.
std::string state_text(stream::State s);

// The number in text truncated toward zero and clamped to low..high; no value when the
// text is no finite number.
std::optional<long long> parse_int(std::string_view text, long long low, long long high);
// A page's port value as an integer: integers, finite numbers (truncated), booleans and
// texts holding a decimal integer; no value for anything else.
std::optional<long long> json_port(const nlohmann::ordered_json& v);

// What the tab needs of the operator window.
class Host {
public:
    virtual ~Host() = default;
    virtual double now() const = 0;
    virtual std::string callsign() const = 0;  // as typed
    virtual bool location_missing() const = 0;
    virtual std::string location_msg() const = 0;
    virtual bool need_location(bool quiet = false) = 0;
    virtual bool stream_open() const = 0;
    virtual bool start_listening(bool quiet) = 0;
    virtual double level() const = 0;
    virtual tonecodec::TransmitTiming timing() const = 0;
    virtual double lead_in_s() const = 0;
    virtual bool playing() const = 0;
    virtual bool closing() const = 0;
    virtual bool receiving() const = 0;  // the receiver is inside a frame
    virtual double last_busy() const = 0;
    virtual void set_last_info(const tonecodec::TransmissionInfo& info) = 0;
    virtual std::string note(const tonecodec::TransmissionInfo& info) const = 0;
    // Plays audio as a server-type send without asking; true when playback started.
    virtual bool start_tx(std::vector<float> audio, const std::string& note) = 0;
    // A segment's audio as built: the transmission, or the failure's text.
    struct Built {
        std::optional<tonecodec::Transmission> tx{};
        std::string error{};
    };
    // Runs build (which touches nothing of the tab or the window) and hands its result to
    // done on the window thread. Here both run at once; the window builds on a thread of
    // its own and calls done from collect_builds(), so that a long segment never holds
    // the window up. One build at a time.
    virtual void build_audio(std::function<tonecodec::Transmission()> build, std::function<void(Built)> done) {
        Built b;
        try {
            b.tx = build();
        } catch (const std::exception& e) {
            b.error = e.what();
        }
        done(std::move(b));
    }
    // Hands a finished build to its done (the tab's tick calls it first).
    virtual void collect_builds() {}
    virtual tk::Dialogs& dialogs() = 0;
    virtual std::string root_path() const = 0;
    virtual sitelink::StatePath state_path() const = 0;
    virtual bool open_url(const std::string& url) = 0;
    // Window boxes placed on the tab and the window's list of log boxes (Tk only).
    virtual tk::Widget build_station(const tk::Widget& parent) = 0;
    virtual tk::Widget build_listening(const tk::Widget& parent) = 0;
    virtual void add_log(const tk::Widget& log) = 0;
};

// The tab's boxes as the driving code sees them.
enum class Field { peer, port, listen_port, mss, tries, bridge_port, web_port, status, bridge_status };
enum class Flag { listen_on, echo, bridge_on, web_on };

class Panel {
public:
    virtual ~Panel() = default;
    virtual std::string get(Field f) const = 0;
    virtual void set(Field f, const std::string& value) = 0;
    virtual bool flag(Flag f) const = 0;
    virtual void set_flag(Flag f, bool on) = 0;
    virtual std::string send_text() const = 0;
    virtual void clear_send_text() = 0;
    virtual void line(const std::string& text, const std::string& tag) = 0;
    virtual void buttons(bool connect, bool disconnect, bool send) = 0;
    // Everything the log shows, one line per line.
    virtual std::string log_text() const = 0;
};

// A panel kept in memory (tests; the values before build()).
class MemoryPanel : public Panel {
public:
    struct Line {
        std::string text, tag;
    };
    std::string get(Field f) const override;
    void set(Field f, const std::string& value) override { fields[f] = value; }
    bool flag(Flag f) const override { return flags.contains(f) && flags.at(f); }
    void set_flag(Flag f, bool on) override { flags[f] = on; }
    std::string send_text() const override { return outgoing; }
    void clear_send_text() override { outgoing.clear(); }
    void line(const std::string& text, const std::string& tag) override { lines.push_back({text, tag}); }
    void buttons(bool c, bool d, bool s) override {
        connect_on = c;
        disconnect_on = d;
        send_on = s;
    }
    std::string log_text() const override;

    std::map<Field, std::string> fields;
    std::map<Flag, bool> flags;
    std::string outgoing;
    std::vector<Line> lines;
    bool connect_on = true, disconnect_on = false, send_on = false;
};

class Tcp2Tab {
public:
    // The bridge serves `page` on its browser port.
    explicit Tcp2Tab(Host& host, std::filesystem::path page = loopgate::client_html());
    ~Tcp2Tab();
    Tcp2Tab(const Tcp2Tab&) = delete;
    Tcp2Tab& operator=(const Tcp2Tab&) = delete;

    // Makes the Tk widgets inside parent.
    void build(tk::Interp& tk, const tk::Widget& parent);
    // Uses panel (tests): as build() without Tk, with the stored bridge settings.
    void attach(std::unique_ptr<Panel> panel);
    Panel* panel() const { return panel_.get(); }
    bool built() const { return panel_ != nullptr; }
    // The Tk variable of a box and the send box, once build() made them (test drivers).
    tk::Var field_var(Field f) const;
    tk::Widget send_widget() const;

    int _int(Field f, long long dflt, long long low, long long high) const;
    void line(const std::string& text, const std::string& tag = "");
    stream::ConnPtr conn();

    void _set_buttons();
    void _sync_settings();
    void _update_status();
    bool _blocked();

    void on_bridge(bool save = true);
    void on_open_browser();
    void _bridge_tick();
    void _web_control(const loopgate::Json& ctl);

    void on_listen();
    void on_connect();
    void on_disconnect();

    void on_send();
    void on_send_file();
    void _write(const stream::ConnPtr& c, std::string_view data, const std::string& shown);
    void on_save();
    // source: empty for live audio; a decoded recording's name otherwise.
    void on_file(const std::string& name, const std::string& data, bool ok,
                 const std::optional<std::string>& path, const std::string& source = "");
    void on_end_tone();

    void _handle_events();
    void tick();
    void _estimate_ack_air();
    // Builds the segment's audio (through the host), then plays it.
    void _transmit(const stream::OutgoingSegment& out);
    void _built(Host::Built built);
    void after_send();
    // The window's transmission was stopped or failed; a segment still being built is
    // dropped and counts as not sent.
    void aborted();

    Host& host;
    stream::Endpoint ep;
    bool tx_pending = false;
    double reply_at = 0.0;
    stream::Bytes rx_bytes;
    loopgate::LocalBridge bridge;
    std::string _bridge_text;
    std::optional<stream::State> _last_state;
    stream::ConnPtr _cur;
    std::optional<stream::OutgoingSegment> _building;  // the segment whose audio is being built
    std::uint64_t _build_id = 0;                        // of the latest build

private:
    struct TkPanel;
    std::unique_ptr<Panel> panel_;
    std::vector<tk::Command> cmds_;
};

}  // namespace zelvo::streampanel
