// The bridge's life cycle and its raw port, on real sockets bound to 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <filesystem>
#include <system_error>
#include <thread>

#include "harness.hpp"
#include "zelvocommon.hpp"

using namespace zelvo::loopgate;
using namespace lgtest;

namespace {

// Reduces one tick's chunks to their lengths, so a test can check how a write was split. For
// example, 10000 bytes read over three ticks give {4096}, {4096} and {1808}.
std::vector<std::size_t> sizes(const std::vector<Bytes>& chunks) {
    std::vector<std::size_t> s;
    for (const auto& c : chunks) s.push_back(c.size());
    return s;
}

// Ticks until the bridge holds `n` programs.
void accept_programs(LocalBridge& b, std::size_t n) {
    // An ASSERT inside a void helper returns only from the helper. After a failure the calling
    // test goes on, with the bridge's count printed.
    ASSERT_TRUE(pump(b, [&] { return b.count() == n; })) << "count " << b.count();
}

// Gives written bytes time to reach the bridge's socket.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

}  // namespace

TEST(BridgeLifeCycle, StartStopAndQueries) {
    LocalBridge b;
    EXPECT_FALSE(b.running());
    EXPECT_TRUE(b.tick().empty());

    // Port 0 lets the system choose a free port, and port() then reports the port actually bound.
    b.start(0);
    EXPECT_TRUE(b.raw_running());
    EXPECT_FALSE(b.web_running());
    const int port = b.port();
    EXPECT_GT(port, 0);

    // Only the loopback address 127.0.0.1 listens, not the rest of 127/8.
    Peer elsewhere(port, "127.0.0.2");
    // A Peer whose connect fails keeps a negative descriptor, so connected() is false here.
    EXPECT_FALSE(elsewhere.connected());

    b.start_web(0);
    Peer prog(port);
    accept_programs(b, 1);
    // stop() ends only the raw side: it drops its programs but remembers the port. The browser
    // listener started just above is why running() stays true.
    b.stop();
    EXPECT_FALSE(b.raw_running());
    EXPECT_EQ(b.count(), 0u);
    EXPECT_EQ(b.port(), port);
    EXPECT_TRUE(b.running());  // the browser side still listens
    // The program sees end of stream only once the bridge has closed its socket, so each pump step
    // polls it until eof() holds.
    ASSERT_TRUE(pump(b, [&] { prog.poll(); return prog.eof(); }));
    b.stop();  // stopping twice does nothing
    b.stop_web();
    EXPECT_FALSE(b.running());
    EXPECT_TRUE(b.tick().empty());
}

TEST(BridgeLifeCycle, EverySocketIsNonBlockingAndCloseOnExec) {
    const auto inherited = socket_fds();
    LocalBridge b;
    b.start(0);
    b.start_web(0);
    Peer raw(b.port());
    Peer page = open_ws(b);
    ASSERT_TRUE(pump(b, [&] { return b.count() == 1; }));
    // The test's own peers are made the same way, so every socket must pass.
    std::vector<int> fds;
    // Sockets that were open before the bridge existed are left out, so only the bridge's and the
    // peers' sockets are checked.
    for (int fd : socket_fds())
        if (std::find(inherited.begin(), inherited.end(), fd) == inherited.end()) fds.push_back(fd);
    EXPECT_EQ(fds.size(), 6u);  // two listeners, two accepted, two peers
    for (int fd : fds) {
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << fd;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }
}

TEST(BridgeLifeCycle, ClientPageLiesBesideTheLibrary) {
    namespace fs = std::filesystem;
    EXPECT_TRUE(client_html().is_absolute());
    EXPECT_EQ(client_html().filename(), "zelvo_client.html");
    // Both sides are made canonical so that symlinks or a trailing slash in the configured
    // directory do not make equal directories compare unequal.
    EXPECT_EQ(fs::weakly_canonical(client_html().parent_path()), fs::weakly_canonical(ZELVO_BIN_DIR));
}

TEST(BridgeLifeCycle, RestartClosesProgramsAlsoOnTheSamePort) {
    LocalBridge b;
    b.start(0);
    const int port = b.port();
    Peer prog(port);
    accept_programs(b, 1);
    // Starting again on the port this same bridge already holds must not throw. It drops the
    // connected program and then accepts a new one on that port.
    b.start(port);
    EXPECT_EQ(b.count(), 0u);
    EXPECT_EQ(b.port(), port);
    ASSERT_TRUE(pump(b, [&] { prog.poll(); return prog.eof(); }));
    Peer again(port);
    accept_programs(b, 1);
}

TEST(BridgeLifeCycle, PortInUseFailsWithTheSocketErrorAndLeavesTheSideStopped) {
    LocalBridge holder, b;
    holder.start(0);
    b.start(0);
    Peer prog(b.port());
    accept_programs(b, 1);
    try {
        // A failed bind throws std::system_error carrying the errno. It also leaves the raw side
        // stopped and its earlier program dropped.
        b.start(holder.port());
        FAIL() << "bind succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRINUSE);
    }
    EXPECT_FALSE(b.raw_running());
    EXPECT_EQ(b.count(), 0u);
    EXPECT_THROW(b.start_web(holder.port()), std::system_error);
    EXPECT_FALSE(b.web_running());
    // Ports outside 0..65535 raise zelvo::InvalidValue instead of a socket error.
    EXPECT_THROW(b.start(65536), zelvo::InvalidValue);
    EXPECT_THROW(b.start(-1), zelvo::InvalidValue);
}

TEST(BridgeLifeCycle, DefaultPorts) {
    LocalBridge b;
    try {
        b.start();
        b.start_web();
    } catch (const std::system_error& e) {
        GTEST_SKIP() << "a default port is taken on this machine: " << e.what();
    }
    EXPECT_EQ(b.port(), 7373);
    EXPECT_EQ(b.web_port(), 7374);
}

TEST(RawSide, ReadsOneChunkOfAtMost4096BytesPerProgramAndPass) {
    LocalBridge b;
    b.start(0);
    Peer a(b.port());
    accept_programs(b, 1);
    Peer second(b.port());
    accept_programs(b, 2);

    a.write(std::string(10000, 'a'));
    settle();
    // One tick reads at most one 4096-byte chunk per program, so the 10000 bytes take three ticks:
    // 4096 + 4096 + 1808.
    EXPECT_EQ(sizes(b.tick()), (std::vector<std::size_t>{4096}));
    EXPECT_EQ(sizes(b.tick()), (std::vector<std::size_t>{4096}));
    EXPECT_EQ(sizes(b.tick()), (std::vector<std::size_t>{1808}));
    EXPECT_TRUE(b.tick().empty());

    // Programs come in the order in which they connected, whoever wrote first.
    second.write("B");
    a.write("A");
    settle();
    // Chunks are ordered by connection, so a's "A" precedes "B" although second wrote first.
    EXPECT_EQ(b.tick(), (std::vector<Bytes>{"A", "B"}));
}

TEST(RawSide, WritesAtMost65536BytesPerProgramAndPass) {
    LocalBridge b;
    b.start(0);
    Peer p(b.port());
    accept_programs(b, 1);
    std::string data(100000, '\0');
    // Byte i is i*7 truncated to a char, so a reordered or shifted block would not compare equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    b.send(data);

    // The first tick writes 65536 of the 100000 bytes and the second tick writes the remaining
    // 34464. settle() gives each batch time to arrive before poll() reads it.
    b.tick();
    settle();
    p.poll();
    EXPECT_EQ(p.in().size(), 65536u);
    b.tick();
    settle();
    p.poll();
    EXPECT_EQ(p.in(), data);
}

TEST(RawSide, WithoutReadingStillAcceptsAndWritesButReadsNothing) {
    LocalBridge b;
    b.start(0);
    Peer p(b.port());
    ASSERT_TRUE(pump(b, [&] { return b.count() == 1; }, nullptr, 5.0, /*can_read=*/false));
    p.write("held back");
    b.send("out");
    p.close();
    settle();
    // tick(false) neither reads the waiting bytes nor notices the close that follows them.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.tick(false).empty());
    EXPECT_EQ(b.count(), 1u);  // its close is noticed only by reading
    // A reading tick returns the held bytes first; the close behind them is seen on a later pass.
    EXPECT_EQ(b.tick(true), (std::vector<Bytes>{"held back"}));
    ASSERT_TRUE(pump(b, [&] { return b.count() == 0; }));
}

// Both listeners take the system's largest backlog: a burst of connects completes its
// handshakes in the queue, none waits for a repeated SYN.
TEST(BridgeLifeCycle, ListenBacklogIsTheSystemsLargest) {
    LocalBridge b;
    b.start(0);
    b.start_web(0);
    for (int port : {b.port(), b.web_port()}) {
        int listener = -1;
        for (int fd : socket_fds()) {
            int listening = 0;
            socklen_t len = sizeof listening;
            sockaddr_in addr{};
            socklen_t alen = sizeof addr;
            // The listener is the socket with SO_ACCEPTCONN set whose local port matches the
            // bridge's port.
            if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 && ntohs(addr.sin_port) == port)
                listener = fd;
        }
        ASSERT_GE(listener, 0);
        tcp_info info{};
        socklen_t len = sizeof info;
        ASSERT_EQ(::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
        // A listener reports its backlog here (capped by net.core.somaxconn).
        EXPECT_GE(info.tcpi_sacked, 128u) << port;

        std::vector<int> fds;
        for (int i = 0; i < 40; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            fds.push_back(fd);
        }
        int connected = 0;
        for (int fd : fds) {
            pollfd p{fd, POLLOUT, 0};
            int err = -1;
            socklen_t elen = sizeof err;
            if (::poll(&p, 1, 5000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0)
                ++connected;
        }
        EXPECT_EQ(connected, 40);
        ASSERT_EQ(::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
        // The bridge is never ticked in this test, so it accepts none of the 40 connections.
        EXPECT_EQ(info.tcpi_unacked, 40u);  // all of them wait in the queue, none accepted yet
        for (int fd : fds) ::close(fd);
    }
}

TEST(RawSide, NinthProgramWaitsUntilAPlaceIsFree) {
    LocalBridge b;
    b.start(0);
    std::vector<Peer> eight;
    // On reallocation the vector uses Peer's move constructor, which leaves the moved-from Peer
    // with descriptor -1, so each connection stays open.
    for (int i = 0; i < 8; ++i) eight.emplace_back(b.port());
    accept_programs(b, 8);
    Peer ninth(b.port());
    ASSERT_TRUE(ninth.connected());  // waits in the listener's queue
    ninth.write("9");
    settle();
    // Eight programs is the limit here: the ninth stays unaccepted, and its byte is not read.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.tick().empty());
    EXPECT_EQ(b.count(), 8u);

    // Closing one program frees a place. A later pass accepts the ninth and returns its "9", which
    // brings the count back to 8.
    eight.front().close();
    std::vector<Bytes> got;
    ASSERT_TRUE(pump(b, [&] { return !got.empty(); }, &got));
    EXPECT_EQ(got, (std::vector<Bytes>{"9"}));
    EXPECT_EQ(b.count(), 8u);
}

TEST(RawSide, ProgramPastTheOutputBoundIsDropped) {
    LocalBridge b;
    b.start(0);
    Peer slow(b.port());
    accept_programs(b, 1);
    // (MAX_OUT_BYTES - 1) + 1 bytes queued is exactly the bound and is kept; the next byte exceeds
    // it.
    b.send(std::string(MAX_OUT_BYTES - 1, 'x'));
    b.send("y");
    EXPECT_EQ(b.count(), 1u);  // exactly MAX_OUT_BYTES waiting is kept
    b.send("z");
    EXPECT_EQ(b.count(), 0u);

    // One send above the bound drops every program at once.
    Peer p1(b.port()), p2(b.port());
    accept_programs(b, 2);
    b.send(std::string(MAX_OUT_BYTES + 1, 'x'));
    EXPECT_EQ(b.count(), 0u);
    ASSERT_TRUE(pump(b, [&] { p1.poll(); p2.poll(); return p1.eof() && p2.eof(); }));
}

TEST(RawSide, ClosedAndResetProgramsAreDroppedWithoutDisturbingOthers) {
    LocalBridge b;
    b.start(0);
    Peer quiet(b.port());
    { Peer gone(b.port()); }  // connects and closes without writing
    Peer reset(b.port());
    accept_programs(b, 2);  // the closed one is dropped in the pass that accepts it
    reset.reset();
    quiet.write("still here");
    std::vector<Bytes> got;
    // The test waits both for the reset program's removal and for quiet's data, so the second
    // program is seen to keep working.
    ASSERT_TRUE(pump(b, [&] { return b.count() == 1 && !got.empty(); }, &got));
    EXPECT_EQ(got, (std::vector<Bytes>{"still here"}));
}

TEST(RawSide, ThousandConnectCloseCyclesLeaveNoDescriptorBehind) {
    LocalBridge b;
    b.start(0);
    b.start_web(0);
    // The baseline of open descriptors is taken only after the bridge has run one pass.
    b.tick();
    const int before = open_fds();
    for (int i = 0; i < 1000; ++i) {
        {
            // Odd cycles use the raw port and even cycles the browser port. Every fourth cycle
            // writes a byte before closing.
            Peer p(i % 2 ? b.port() : b.web_port());
            if (i % 4 == 0) p.write("x");
        }
        b.tick();
    }
    // The predicate itself ticks, so each check runs another pass. It succeeds once no program
    // remains, a pass returns nothing, and the descriptor count is back to the baseline.
    ASSERT_TRUE(pump(b, [&] { return b.count() == 0 && b.tick().empty() && open_fds() == before; }))
        << "open descriptors " << open_fds() << ", before " << before;
}
