// streamweb: the small web site on stream port 80. Each connection carries one HTTP/1.0
// request: its bytes are collected until they parse, the site answers, and the
// connection closes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>

#include "minisite.hpp"
#include "streamhost.hpp"

namespace zelvo::streamweb {

// The longest buffer a connection may fill without completing a request.
inline constexpr std::size_t MAX_REQUEST = minisite::MAX_HEADER_BYTES + minisite::MAX_BODY_BYTES + 64;

// The published folder and the guestbook beside the module.
std::filesystem::path WWW();
std::filesystem::path GUESTBOOK();

struct SiteFiles {
    std::optional<std::filesystem::path> www{};        // default WWW()
    std::optional<std::filesystem::path> guestbook{};  // default GUESTBOOK()
};

class HttpServer : public streamhost::Server2 {
public:
    explicit HttpServer(answerbox::ServerOptions options, SiteFiles files = {});

    void on_open(const stream::ConnPtr& conn) override;
    void on_data(const stream::ConnPtr& conn, const stream::Bytes& data) override;
    void on_peer_close(const stream::ConnPtr& conn) override;
    void on_closed(const stream::ConnPtr& conn, const std::string& reason) override;
    void _reply(const stream::ConnPtr& conn, const std::string& response);

    std::map<std::pair<std::string, int>, std::string> buffers;
    minisite::Site site;
};

// The program entry: the web server's window.
void main(const answerbox::MainOptions& options = {});

}  // namespace zelvo::streamweb

// The entry a launcher calls.
extern "C" void zelvo_main();
