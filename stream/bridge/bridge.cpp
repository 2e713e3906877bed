// The bridge's life cycle, its output queues and the raw side's pass.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "netio.hpp"
#include "zelvocommon.hpp"

namespace zelvo::loopgate {

namespace {

// dladdr on this function's own address gives the file of the loaded code, and the page is looked
// for beside it. If dladdr fails, the folder stays empty and the name is relative; if absolute
// fails, the path is returned unnormalised.
std::filesystem::path locate_client_html() {
    Dl_info info{};
    std::filesystem::path folder;
    if (::dladdr(reinterpret_cast<const void*>(&locate_client_html), &info) != 0 && info.dli_fname)
        folder = std::filesystem::path(info.dli_fname).parent_path();
    std::error_code ec;
    auto abs = std::filesystem::absolute(folder / "zelvo_client.html", ec);
    return ec ? folder / "zelvo_client.html" : abs.lexically_normal();
}

// Worked out once, when the library loads.
const std::filesystem::path g_client_html = locate_client_html();

// True when every value in `v` has a JSON text that a page's reader accepts.
bool has_json_form(const Json& v) {
    // Binary and discarded values and NaN or infinite floats are refused. Arrays and objects are
    // checked value by value, so one bad value at any depth refuses the whole event.
    switch (v.type()) {
        case Json::value_t::binary:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::number_float:
            return std::isfinite(v.get<double>());
        case Json::value_t::array:
        case Json::value_t::object:
            return std::all_of(v.begin(), v.end(), has_json_form);
        default:
            return true;
    }
}

}  // namespace

// Returns the path worked out at load time; nothing recomputes it.
const std::filesystem::path& client_html() { return g_client_html; }

// ---------------------------------------------------------------- life cycle

LocalBridge::LocalBridge(std::filesystem::path page, std::function<double()> clock)
    : page_(std::move(page)), clock_(std::move(clock)) {
    // The default clock is the steady clock in seconds, so its readings only compare with each
    // other and are not wall time.
    if (!clock_)
        clock_ = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
}

// stop and stop_web are noexcept, so the destructor does not throw.
LocalBridge::~LocalBridge() {
    stop();
    stop_web();
}

// Restarting drops every connected program first. port_ is read back from the listening socket
// rather than copied from port.
void LocalBridge::start(int port) {
    stop();
    srv_ = detail::listen_loopback(port);
    port_ = detail::local_port(srv_);
}

void LocalBridge::start_web(int port) {
    stop_web();
    web_srv_ = detail::listen_loopback(port);
    web_port_ = detail::local_port(web_srv_);
}

void LocalBridge::stop() noexcept {
    clients_.clear();
    srv_.close();
}

void LocalBridge::stop_web() noexcept {
    web_clients_.clear();
    web_srv_.close();
}

// Only web clients with ws set are counted; a connection without it receives no frames.
std::size_t LocalBridge::web_count() const {
    return static_cast<std::size_t>(
        std::count_if(web_clients_.begin(), web_clients_.end(), [](const auto& c) { return c->ws; }));
}

// ---------------------------------------------------------------- output queues

void LocalBridge::send(std::string_view data) {
    // Each program gets data queued; one whose queue passes MAX_OUT_BYTES is dropped, and i moves
    // on only when the program is kept.
    for (std::size_t i = 0; i < clients_.size();) {
        RawClient& cl = *clients_[i];
        cl.out.append(data);
        if (cl.out.size() > MAX_OUT_BYTES) detail::erase_at(clients_, i);
        else ++i;
    }
    // The frame is built only when some page can receive it.
    if (web_count() > 0) queue_to_pages(ws_frame(2, data));
}

void LocalBridge::send_event(const Json& event) {
    // Both checks run before anything is queued, so a refused event reaches no page.
    check(event.is_object(), "send_event takes a JSON object");
    if (!has_json_form(event)) throw InvalidValue("The event holds a value that has no JSON form.");
    queue_to_pages(ws_frame(1, json_dump(event)));
}

void LocalBridge::queue_to_pages(const Bytes& frame) {
    // Every append is held to the output bound, events included: a page that never
    // reads must not make the bridge hold more and more.
    for (std::size_t i = 0; i < web_clients_.size();) {
        WebClient& c = *web_clients_[i];
        // Clients without ws get nothing and are never dropped here.
        if (c.ws) c.out.append(frame);
        if (c.ws && c.out.size() > MAX_OUT_BYTES) detail::erase_at(web_clients_, i);
        else ++i;
    }
}

std::vector<Json> LocalBridge::take_controls() {
    std::vector<Json> taken;
    // The swap hands the caller every control gathered so far and leaves controls_ empty for the
    // next ones.
    taken.swap(controls_);
    return taken;
}

int LocalBridge::take_new_ws() {
    // Gives the count gathered since the last call and resets it to zero.
    int n = new_ws_;
    new_ws_ = 0;
    return n;
}

// ---------------------------------------------------------------- polling

std::vector<Bytes> LocalBridge::tick(bool can_read) {
    // Raw chunks come first in the result, then the web side's.
    std::vector<Bytes> got = tick_raw(can_read);
    std::vector<Bytes> web = tick_web(can_read);
    got.insert(got.end(), std::make_move_iterator(web.begin()), std::make_move_iterator(web.end()));
    return got;
}

std::vector<Bytes> LocalBridge::tick_raw(bool can_read) {
    std::vector<Bytes> got;
    if (!srv_.is_open()) return got;

    // New programs are accepted before the loop, so they take part in this pass.
    detail::accept_pending(srv_, clients_);

    // Each program gets at most one write and one read per pass.
    for (std::size_t i = 0; i < clients_.size();) {
        RawClient& cl = *clients_[i];
        // The write comes first and happens even when can_read is false; a failed write or an
        // ended read drops the program.
        bool keep = detail::write_some(cl.sock, cl.out);
        if (keep && can_read) {
            Bytes chunk;
            switch (detail::read_some(cl.sock, READ_CHUNK, chunk)) {
                case detail::ReadStep::got: got.push_back(std::move(chunk)); break;
                case detail::ReadStep::nothing: break;
                case detail::ReadStep::ended: keep = false; break;
            }
        }
        // Dropping a program closes its socket and discards its queued output.
        if (keep) ++i;
        else detail::erase_at(clients_, i);
    }
    return got;
}

}  // namespace zelvo::loopgate
