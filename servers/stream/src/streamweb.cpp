#include "streamweb.hpp"

namespace zelvo::streamweb {

std::filesystem::path WWW() { return answerbox::module_dir() / "www"; }
std::filesystem::path GUESTBOOK() { return answerbox::module_dir() / "http_guestbook.json"; }

HttpServer::HttpServer(answerbox::ServerOptions options, SiteFiles files)
    : Server2(std::move(options), {80}, "ZELVO Server 2.0 web server"),
      site("", files.www.value_or(WWW()), files.guestbook.value_or(GUESTBOOK())) {}

void HttpServer::on_open(const stream::ConnPtr& conn) { buffers[conn->key()].clear(); }

void HttpServer::on_data(const stream::ConnPtr& conn, const stream::Bytes& data) {
    std::string& buf = buffers[conn->key()];
    buf += data;
    site.callsign = to_upper(strip(setting("callsign")));
    std::optional<minisite::Request> req;
    try {
        req = minisite::parse_request(buf);
        if (!req && buf.size() > MAX_REQUEST) throw minisite::HttpError(413, "request too long");
    } catch (const minisite::HttpError& e) {
        log_line("Bad request (" + std::to_string(e.status()) + " " + e.what() + ")", "bad");
        _reply(conn, site.error(e.status(), e.what()));
        return;
    }
    if (!req) return;
    log_line(req->method + " " + req->target, "ok");
    _reply(conn, site.handle(*req));
}

void HttpServer::on_peer_close(const stream::ConnPtr& conn) {
    buffers.erase(conn->key());
    close_conn(conn);
}

// A connection that ended without an answer or the client's close (reset, no answer)
// leaves nothing behind.
void HttpServer::on_closed(const stream::ConnPtr& conn, const std::string&) { buffers.erase(conn->key()); }

void HttpServer::_reply(const stream::ConnPtr& conn, const std::string& response) {
    buffers.erase(conn->key());
    send(conn, response);
    close_conn(conn);
}

void main(const answerbox::MainOptions& options) { streamhost::run<HttpServer>(options); }

}  // namespace zelvo::streamweb

// The entry a launcher calls. No shipped program starts the web server; the end-to-end
// runs start it through a launcher of their own.
extern "C" void zelvo_main() { zelvo::streamweb::main(); }
