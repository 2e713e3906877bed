// The browser client page in headless Chromium, served by one station's bridge, while
// that station holds a connection with a second station over the in-process air.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "stations.hpp"

// environ is handed to posix_spawn so the Python driver inherits the test's environment.
extern char** environ;

namespace streamtest {
namespace {

namespace fs = std::filesystem;

// A loopback port that was free a moment ago.
int free_port() {
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back
    // before the socket is closed.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

TEST(ClientPage, HeadlessBrowserUsesTheConnection) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
    const fs::path dir = fs::temp_directory_path() / ("streampage_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The screenshot goes to test-output beside the build's bin directory, so it outlives the
    // temporary directory.
    const fs::path out = fs::path(ZELVO_BIN_DIR).parent_path() / "test-output" / "stream_tab";
    fs::create_directories(out);

    Clock clock;
    // Only A gets the page file, which its bridge serves.
    Station a(clock, "AB1CD", dir / "a.json", fs::path(ZELVO_BIN_DIR) / "zelvo_client.html");
    Station b(clock, "EF2GH", dir / "b.json");
    b.panel->set(Field::listen_port, "7");
    b.panel->set_flag(Flag::listen_on, true);
    b.tab.on_listen();
    const int port = free_port();
    a.panel->set(Field::web_port, std::to_string(port));
    a.panel->set_flag(Flag::web_on, true);
    a.tab.on_bridge();
    ASSERT_TRUE(a.tab.bridge.web_running()) << a.panel->log_text();

    // The window holds a connection on port 7 before the page opens.
    a.panel->set(Field::peer, "EF2GH");
    a.panel->set(Field::port, "7");
    a.tab.on_connect();
    // first records the window's own connection so the page's later connection can be told apart
    // from it.
    stream::ConnPtr first;
    ASSERT_TRUE(run_until(a, b, clock, [&] {
        first = b.tab.ep.live();
        return first && first->state == stream::State::ESTABLISHED;
    }, 600)) << a.panel->log_text();

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string script = std::string(ZELVO_SOURCE_DIR) + "/tests/window/stream_tab/page_driver.py";
    const std::string shot = (out / "client_page.png").string();
    // The driver gets the page URL, the peer, the port and the screenshot path.
    std::vector<std::string> args = {"/usr/bin/python3", script, url, "EF2GH", "7", shot};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

    int status = -1;
    bool greeted = false;
    // The wall-clock limit of 5 minutes guards against a hung driver; on timeout it is sent
    // SIGTERM and reaped.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    auto finished = [&] {
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, &status, 0);
            return true;
        }
        // The other station writes once the page's own connection is up; markup in the
        // stream must reach the page as text.
        auto c = b.tab.ep.live();
        // B greets only once, on a live connection other than first that has reached ESTABLISHED.
        if (!greeted && c && c != first && c->state == stream::State::ESTABLISHED) {
            greeted = true;
            b.panel->outgoing = "<b>from the other station</b>\n";
            b.tab.on_send();
        }
        // The 2 ms sleep per step gives the browser real time while the test clock moves 50 ms per
        // loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return false;
    };
    // The 1e9 s limit leaves finished() as the only real way out of the loop.
    run_until(a, b, clock, finished, 1e9);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the page driver failed (see its output above)";
    // The driver types "typed in the page", and A logs both the connect and the close as asked by
    // the browser.
    EXPECT_NE(b.tab.rx_bytes.find("typed in the page"), std::string::npos);
    const std::string log = a.panel->log_text();
    EXPECT_NE(log.find("Connecting to EF2GH on port 7 (asked by the browser)\u2026"), std::string::npos);
    EXPECT_NE(log.find("Closing the connection (asked by the browser)."), std::string::npos);
    EXPECT_TRUE(fs::exists(shot));
    a.tab.bridge.stop_web();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace streamtest
