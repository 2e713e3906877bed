// curl --http1.0 against the site through a test-only loopback shim: the shim takes
// socket bytes on 127.0.0.1, hands them to parse_request and Site::handle (or
// Site::error for a refused request), writes the answer back and closes.
#include "site_fixture.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// environ is handed to posix_spawnp so that curl inherits the test's environment.
extern char** environ;

using namespace minisite_test;

namespace {

// Serves one connection at a time on 127.0.0.1, port chosen by the system.
class LoopbackShim {
public:
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. Any
    // failing step throws before the thread is started.
    explicit LoopbackShim(Site& site) : site_(site) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot set up the loopback shim");
        port_ = ntohs(addr.sin_port);
        // The thread starts only after every descriptor exists, since run() polls listen_fd_ and
        // stop_[0] from its first pass.
        thread_ = std::thread([this] { run(); });
    }
    // The byte written to the pipe wakes the poll in run(). join() then waits for any connection
    // being served to finish before the descriptors are closed.
    ~LoopbackShim() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        ::close(listen_fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    int port() const { return port_; }

private:
    void run() {
        for (;;) {
            // Polls the listener and the stop pipe with no timeout, so the thread sleeps until a
            // client connects or the destructor writes.
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // A stop request wins over a connection waiting at the same time.
            if (fds[1].revents) return;
            int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is skipped instead of ending the loop.
            if (conn < 0) continue;
            // Connections are served one after another on this thread, and later clients wait in
            // the listen backlog of 8.
            serve(conn);
            ::close(conn);
        }
    }

    // Reads until parse_request returns a request or throws; either way answer becomes non-empty
    // and reading stops. Bytes after the request are never read.
    void serve(int conn) {
        std::string buf;
        std::string answer;
        char chunk[2048];
        // The whole buffer is parsed again after each chunk, since parse_request takes all bytes
        // received so far.
        while (answer.empty()) {
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;  // a silent peer gets no answer
            ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // closed before a whole request: no answer
            buf.append(chunk, static_cast<std::size_t>(n));
            try {
                // An incomplete buffer returns no value and leaves answer empty, so the loop goes
                // on reading.
                if (std::optional<Request> req = parse_request(buf)) answer = site_.handle(*req);
            } catch (const HttpError& e) {
                // A refused request is answered with the error page built from its status and
                // message.
                answer = site_.error(e.status(), e.what());
            }
        }
        std::size_t sent = 0;
        while (sent < answer.size()) {
            // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE in the test
            // process. A short send resumes at offset sent.
            ssize_t n = ::send(conn, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(conn, SHUT_WR);
    }

    // The Site is borrowed and must outlive the shim, because the thread calls it until the
    // destructor joins.
    Site& site_;
    int listen_fd_ = -1;
    // The thread polls stop_[0], and the destructor writes to stop_[1].
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
};

// Runs curl with `args` and gives back what it wrote on its standard output, or no
// value when curl cannot be started.
std::optional<std::string> run_curl(const fs::path& out_file, std::vector<std::string> args) {
    // --noproxy "*" keeps proxy settings in the environment from diverting loopback requests, and
    // --max-time limits a hung shim to 20 seconds.
    args.insert(args.begin(), {"curl", "--http1.0", "--silent", "--show-error", "--max-time", "20", "--noproxy", "*"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // curl's standard output, descriptor 1, goes to out_file. The file is truncated on each run,
    // so it holds only this call's output.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A non-zero return from posix_spawnp means curl could not be started at all.
    if (rc != 0) return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 127 is the usual sign that a program could not be run, so it is treated like a
    // failed start. Any other exit status still returns the output.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return std::nullopt;
    return read_whole(out_file);
}

}  // namespace

class CurlTest : public SiteFixture {
protected:
    // Throws instead of returning an empty string, so a curl failure fails the test rather than
    // comparing empty output.
    std::string curl(std::vector<std::string> args) {
        std::optional<std::string> out = run_curl(dir / "curl.out", std::move(args));
        if (!out) throw std::runtime_error("curl cannot be started");
        return *out;
    }
    std::string url(const LoopbackShim& shim, std::string_view target) {
        return "http://127.0.0.1:" + std::to_string(shim.port()) + std::string(target);
    }
};

TEST_F(CurlTest, RoutesGuestbookAndFiles) {
    // "curl --version" probes for curl, and the test is skipped rather than failed where curl is
    // missing.
    if (!run_curl(dir / "probe.out", {"--version"})) GTEST_SKIP() << "curl is not installed";
    fs::create_directory(dir / "www");
    write_file(dir / "www" / "note.txt", "published over the air\n");
    Site site("N0CALL", dir / "www", dir / "http_guestbook.json", test_clock());
    LoopbackShim shim(site);

    // -i makes curl print the response head too, so the whole answer is compared byte for byte
    // with what build_response gives.
    EXPECT_EQ(curl({"-i", url(shim, "/hello?name=radio")}),
              html("Hello", "<p>Hello, radio!</p><p><a href='/'>home</a></p>"));
    EXPECT_EQ(curl({"-i", url(shim, "/time")}), build_response(200, "2023-11-14 22:13:20 UTC\n"));
    // requests shows 2: the two earlier requests are counted but this one is not yet.
    EXPECT_EQ(curl({"-i", url(shim, "/api/status")}),
              build_response(200, R"({"callsign": "N0CALL", "uptime_s": 0, "requests": 2, "guestbook": 0})", CTYPE_JSON));
    EXPECT_EQ(curl({"-i", url(shim, "/nowhere")}), html_error(404, "/nowhere is not here"));
    // -I sends HEAD. The expected answer is the head-only form, whose Content-Length still gives
    // the length of the real body.
    EXPECT_EQ(curl({"-I", url(shim, "/robots.txt")}), build_response(200, "User-agent: *\nDisallow:\n", CTYPE_TEXT, {}, true));
    // A 601-character target is longer than 512, so the shim answers with Site::error and status
    // 414.
    EXPECT_EQ(curl({"-i", url(shim, "/" + std::string(600, 'a'))}), html_error(414, "URI Too Long"));

    // The posted text has two spaces after "hello", but the listing and the saved JSON hold one.
    // Runs of spaces are therefore collapsed when an entry is added.
    EXPECT_EQ(curl({"-i", "--data-urlencode", "text=hello  <x'\"> from curl", url(shim, "/guestbook")}),
              html("Thanks", "<p>Added.</p><p><a href='/guestbook'>guestbook</a></p>"));
    // The entry is listed with month, day, hour and minute from the clock, and its text is
    // HTML-escaped.
    EXPECT_EQ(curl({"-i", url(shim, "/guestbook")}),
              html("Guestbook", "<ul><li>11-14 22:13 hello &lt;x&#x27;&quot;&gt; from curl</li></ul>"
                                "<form method=post action=/guestbook><input name=text maxlength=80>"
                                "<input type=submit value=Add></form><p><a href='/'>home</a></p>"));
    // The file keeps the unescaped text and the full clock value, fraction included.
    EXPECT_EQ(read_whole(dir / "http_guestbook.json"), R"([{"t": 1700000000.5, "text": "hello <x'\"> from curl"}])");

    // Only note.txt is listed; "published over the air" plus its newline makes 23 bytes.
    EXPECT_EQ(curl({"-i", url(shim, "/files/")}),
              html("Files", "<ul><li><a href='/files/note.txt'>note.txt</a> (23 bytes)</li></ul><p><a href='/'>home</a></p>"));
    EXPECT_EQ(curl({"-i", url(shim, "/files/note.txt")}),
              build_response(200, "published over the air\n", "text/plain; charset=utf-8"));
    // --path-as-is stops curl from collapsing '..', so the site itself must refuse to serve the
    // guestbook file beside the www folder.
    EXPECT_EQ(curl({"-i", "--path-as-is", url(shim, "/files/../http_guestbook.json")}), html_error(404, "no such file"));
}
