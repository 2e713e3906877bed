// A fake tile server on 127.0.0.1 for the map tests: it answers GET /z/x/y.png with a
// numbered tile, or with what the test set for a path (a status, a body, or a stall).
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace maptest {

class FakeTileServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        bool stall = false;  // read the request, then send nothing until the server stops
    };

    FakeTileServer();   // listening on an unused port of 127.0.0.1
    ~FakeTileServer();  // stops; every connection thread is joined
    FakeTileServer(const FakeTileServer&) = delete;
    FakeTileServer& operator=(const FakeTileServer&) = delete;

    // "http://127.0.0.1:<port>/{z}/{x}/{y}.png"
    std::string url_template() const;
    // Replaces the answer for one path ("/3/4/2.png").
    void set(const std::string& path, Reply reply);
    // Every path answers like this one from now on (stalls, for example).
    void set_all(Reply reply);
    // Ends set_all and every stall: stalled requests get their numbered tile now.
    void release();
    int hits(const std::string& path) const;
    int total_hits() const;
    std::string last_user_agent() const;

private:
    void serve();
    void handle(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> released_{false};
    mutable std::mutex m_;
    std::map<std::string, Reply> replies_;
    std::optional<Reply> all_;
    std::map<std::string, int> hits_;
    std::string user_agent_;
    std::thread accept_thread_;
    std::vector<std::thread> conns_;
};

}  // namespace maptest
