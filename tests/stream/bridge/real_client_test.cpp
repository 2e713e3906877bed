// A real WebSocket client from Debian (python3-websockets) against the browser port.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "harness.hpp"

using namespace zelvo::loopgate;
using namespace lgtest;

extern char** environ;

namespace {

// Runs the client script against `port` while ticking the bridge; the bridge echoes
// what the page sends: stream bytes back as stream bytes, controls as events.
int run_client(LocalBridge& b, const std::string& mode) {
    const std::string script = std::string(ZELVO_SOURCE_DIR) + "/tests/stream/bridge/ws_client.py";
    const std::string port = std::to_string(b.web_port());
    // Debian's own interpreter, which has Debian's python3-websockets.
    std::vector<std::string> args = {"/usr/bin/python3", script, port, mode};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;

    int status = 0;
    std::vector<Bytes> got;
    bool exited = pump(b, [&] {
        for (const Bytes& chunk : got) b.send(chunk);
        got.clear();
        for (const Json& control : b.take_controls()) b.send_event({{"type", "echo"}, {"got", control}});
        return waitpid(pid, &status, WNOHANG) == pid;
    }, &got, 30.0);
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

}  // namespace

TEST(RealClient, ExchangesTextAndBinaryPingsAndCloses) {
    LocalBridge b;
    b.start_web(0);
    EXPECT_EQ(run_client(b, "exchange"), 0);
    EXPECT_EQ(b.web_count(), 0u);
}

TEST(RealClient, PageFromAnotherOriginIsRefused) {
    LocalBridge b;
    b.start_web(0);
    EXPECT_EQ(run_client(b, "foreign"), 0);
    EXPECT_EQ(b.take_new_ws(), 0);
}
