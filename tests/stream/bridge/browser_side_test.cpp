// The browser port on real sockets: routes, Host and Origin checks, the upgrade, head
// limits, the connection limit and the hand-over of page bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "harness.hpp"
#include "zelvocommon.hpp"

using namespace zelvo::loopgate;
using namespace lgtest;
namespace fs = std::filesystem;

namespace {

// The page holds a two-byte UTF-8 é, so byte-exact body checks catch any re-encoding. Its byte
// size is the Content-Length expected later.
const std::string PAGE = "<!doctype html><title>bridge</title><p>caf\xc3\xa9</p>\n";

// Replaces every {p} with the bridge's port and every {q} with the next port, so a request can
// name the right Host or a wrong one without knowing the port in advance.
std::string fill_ports(std::string s, int port) {
    auto put = [&](const std::string& key, int value) {
        for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), std::to_string(value));
    };
    put("{p}", port);
    put("{q}", port + 1);
    return s;
}

class BrowserPort : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name joins the process id and the test name, so parallel runs and separate
        // tests never share a page file.
        dir_ = fs::temp_directory_path() / ("loopgate-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        page_ = dir_ / "zelvo_client.html";
        std::ofstream(page_, std::ios::binary) << PAGE;
        // Each test gets its own bridge serving page_. start_web(0) lets the system choose the
        // port, which web_port() reads back.
        bridge_ = std::make_unique<LocalBridge>(page_);
        bridge_->start_web(0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    LocalBridge& b() { return *bridge_; }
    int port() { return bridge_->web_port(); }

    // Sends one request and returns the whole answer: up to the end of stream for an
    // ordinary response, the head for an upgrade (whose connection stays open).
    std::string answer(const std::string& request) {
        // Each call opens a fresh connection, and pump ticks the bridge until the predicate holds.
        Peer p(port());
        p.write(fill_ports(request, port()));
        pump(b(), [&] {
            p.poll();
            // An upgraded socket stays open, so waiting for end of stream would only time out. A
            // 101 status line followed by a blank line marks the whole head instead.
            return p.eof() || (p.in().starts_with("HTTP/1.1 101 ") && p.in().find("\r\n\r\n") != std::string::npos);
        });
        return p.in();
    }

    fs::path dir_, page_;
    std::unique_ptr<LocalBridge> bridge_;
};

// Returns up to the first CRLF, or the whole text when there is none.
std::string status_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string body_of(const std::string& response) {
    // An answer with no blank line, such as the empty text of a dropped connection, gives an empty
    // body.
    auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

}  // namespace

TEST_F(BrowserPort, AnswersEachRequestAsTheTableSays) {
    // Upgrade and key lines shared by the WebSocket cases; each case appends its own version line.
    const std::string upgrade = "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        std::string request, status, body;
    };
    const Case cases[] = {
        // routes
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n\r\n", "200 OK", PAGE},
        {"GET /?x=1 HTTP/1.1\r\nHost: localhost:{p}\r\n\r\n", "200 OK", PAGE},
        {"GET /index.html HTTP/1.0\r\nhost:  LOCALHOST:{p} \r\n\r\n", "200 OK", PAGE},
        {"GET /client HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n\r\n", "200 OK", PAGE},
        {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n\r\n", "404 Not Found", "not here\n"},
        {"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n\r\n", "404 Not Found", "not here\n"},
        // the method is tested first, then the Host
        {"HEAD / HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n\r\n", "405 Method Not Allowed", "GET only\n"},
        {"post / HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n\r\n", "405 Method Not Allowed", "GET only\n"},
        {"GET /\r\nHost: 127.0.0.1:{p}\r\n\r\n", "405 Method Not Allowed", "GET only\n"},
        {"HEAD / HTTP/1.1\r\nHost: evil.example\r\n\r\n", "405 Method Not Allowed", "GET only\n"},
        {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "403 Forbidden", "wrong Host\n"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:{q}\r\n\r\n", "403 Forbidden", "wrong Host\n"},
        {"GET / HTTP/1.1\r\n\r\n", "403 Forbidden", "wrong Host\n"},
        {"GET /ws HTTP/1.1\r\nHost: evil.example:{p}\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n",
         "403 Forbidden", "wrong Host\n"},
        // the upgrade: Origin, version and key
        {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\nOrigin: http://localhost:{p}\r\n" + upgrade +
             "Sec-WebSocket-Version: 13\r\n\r\n",
         "101 Switching Protocols", ""},
        {"GET /ws?v=2 HTTP/1.1\r\nHost: localhost:{p}\r\nOrigin: HTTP://LocalHost:{p}\r\n" + upgrade +
             "Sec-WebSocket-Version: 13\r\n\r\n",
         "101 Switching Protocols", ""},
        {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n",
         "101 Switching Protocols", ""},
        {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\nOrigin: null\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n",
         "403 Forbidden", "this page only\n"},
        {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\nOrigin: http://127.0.0.1:{q}\r\n" + upgrade +
             "Sec-WebSocket-Version: 13\r\n\r\n",
         "403 Forbidden", "this page only\n"},
        {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\nOrigin: https://evil.example\r\n" + upgrade +
             "Sec-WebSocket-Version: 13\r\n\r\n",
         "403 Forbidden", "this page only\n"},
        {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n" + upgrade + "Sec-WebSocket-Version: 8\r\n\r\n",
         "400 Bad Request", "not a WebSocket request\n"},
        {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "400 Bad Request", "not a WebSocket request\n"},
        {"GET /other HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n",
         "404 Not Found", "not here\n"},
    };
    for (const Case& c : cases) {
        const std::string got = answer(c.request);
        EXPECT_EQ(status_of(got), "HTTP/1.1 " + c.status) << c.request;
        EXPECT_EQ(body_of(got), c.body) << c.request;
    }
    // Exactly three cases end in 101, so three new WebSockets wait to be taken.
    EXPECT_EQ(b().take_new_ws(), 3);
}

TEST_F(BrowserPort, PageAnswerCarriesExactlyTheseHeaders) {
    const std::string p = std::to_string(port());
    // Only the page answer carries the Content-Security-Policy. Its connect-src names both
    // loopback host names with the bridge's own port, so the page can reach only this bridge by
    // WebSocket.
    EXPECT_EQ(answer("GET / HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(PAGE.size()) +
                  "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                  "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src "
                  "'unsafe-inline'; img-src data: blob:; frame-src about:; connect-src ws://127.0.0.1:" +
                  p + " ws://localhost:" + p +
                  "\r\nX-Frame-Options: DENY\r\nConnection: close\r\n\r\n" + PAGE);
    // Error answers carry only the no-store and nosniff headers besides the basics; "not here\n"
    // is 9 bytes.
    EXPECT_EQ(answer("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nnot here\n");
}

TEST_F(BrowserPort, UpgradeGivesTheSampleAcceptValue) {
    // ws_accept derives the accept value from the client's key, and the upgrade answer must carry
    // that value and no other extra headers.
    EXPECT_EQ(detail::ws_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(answer(upgrade_request(port())),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST_F(BrowserPort, KeyOutsideAsciiIsDroppedUnanswered) {
    // A key with a non-ASCII byte gets no answer at all, not even 400. The connection closes with
    // no bytes sent and no WebSocket is counted.
    const std::string got = answer(upgrade_request(port(), "Sec-WebSocket-Key: caf\xe9\r\n"));
    EXPECT_EQ(got, "");
    EXPECT_EQ(b().take_new_ws(), 0);
}

TEST_F(BrowserPort, MissingPageIsReportedAndReadAgainOnTheNextRequest) {
    // The page file is read on each request rather than once at start. Removing it gives a 404
    // naming the file, and a new file is served on the next request.
    fs::remove(page_);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n\r\n";
    std::string got = answer(request);
    EXPECT_EQ(status_of(got), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(body_of(got), "zelvo_client.html is missing\n");
    std::ofstream(page_, std::ios::binary) << "new page";
    EXPECT_EQ(body_of(answer(request)), "new page");
}

TEST_F(BrowserPort, PageJustUnderTheOutputBoundIsServedWhole) {
    // The answer's head takes the queue past the bound; it is one bounded answer, not a
    // growing queue, so the page still goes out.
    const std::string big(MAX_OUT_BYTES - 10, 'x');
    std::ofstream(page_, std::ios::binary | std::ios::trunc) << big;
    Peer p(port());
    p.write(fill_ports("GET / HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n\r\n", port()));
    // Stream bytes and events sent meanwhile go to open WebSockets only.
    ASSERT_TRUE(pump(b(), [&] {
        // Bytes and events sent while the page loads must not enter the HTTP connection; the body
        // check below shows nothing was mixed in.
        b().send("x");
        b().send_event({{"type", "status"}});
        p.poll();
        return p.eof();
    }));
    EXPECT_EQ(status_of(p.in()), "HTTP/1.1 200 OK");
    // EXPECT_TRUE on a comparison keeps gtest from printing the huge strings if they differ.
    EXPECT_TRUE(body_of(p.in()) == big);
}

TEST_F(BrowserPort, SplitRequestIsAnsweredOnceItsBlankLineArrives) {
    Peer p(port());
    // The head is split inside the Host header name, with time between the parts. No answer may go
    // out until the blank line arrives.
    p.write("GET / HTTP/1.1\r\nHo");
    pump(b(), [] { return false; }, nullptr, 0.05);
    p.write(fill_ports("st: 127.0.0.1:{p}\r\n", port()));
    pump(b(), [] { return false; }, nullptr, 0.05);
    p.poll();
    EXPECT_EQ(p.in(), "");
    // Bytes after the blank line arrive in the same write but are neither answered as a second
    // request nor added to the page.
    p.write("\r\nbytes after the head are ignored");
    ASSERT_TRUE(pump(b(), [&] { p.poll(); return p.eof(); }));
    EXPECT_EQ(body_of(p.in()), PAGE);
}

TEST_F(BrowserPort, UnfinishedHeadPastTheLimitIsDroppedButACompleteLongHeadIsAnswered) {
    Peer endless(port());
    // MAX_HEAD bytes after the request line put an unfinished head past the limit. The connection
    // is closed with nothing written, not even a 413.
    endless.write("GET / HTTP/1.1\r\nX: " + std::string(MAX_HEAD, 'a'));
    ASSERT_TRUE(pump(b(), [&] { endless.poll(); return endless.eof(); }));
    EXPECT_EQ(endless.in(), "");

    // 10,000 bytes of head, blank line included, arrive in one read.
    std::string head = fill_ports("GET / HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\nX: ", port());
    // 10000 - head.size() - 4 leaves room for the closing CRLF CRLF, so the complete head is
    // exactly 10,000 bytes.
    head += std::string(10000 - head.size() - 4, 'a') + "\r\n\r\n";
    EXPECT_EQ(status_of(answer(head)), "HTTP/1.1 200 OK");
}

TEST_F(BrowserPort, UpgradeAndFirstFrameInOneWriteAreHandledInOnePass) {
    Peer p(port());
    // The handshake and a binary frame arrive in one write, so the bridge must read the frame from
    // bytes already buffered behind the head rather than wait for another read.
    p.write(upgrade_request(port()) + masked_frame(2, "hello"));
    // The pause lets both parts arrive before the first tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::vector<Bytes> got;
    int new_ws = 0;
    ASSERT_TRUE(pump(b(), [&] {
        new_ws += b().take_new_ws();
        return !got.empty() || new_ws > 0;
    }, &got));
    EXPECT_EQ(new_ws, 1);
    EXPECT_EQ(got, (std::vector<Bytes>{"hello"}));
    EXPECT_EQ(b().web_count(), 1u);
}

TEST_F(BrowserPort, WebCountCountsOnlyOpenWebSockets) {
    Peer loading(port());
    // A connection that has sent only a request line is a page still loading. It is not a
    // WebSocket and does not count.
    loading.write("GET / HTTP/1.1\r\n");
    pump(b(), [] { return false; }, nullptr, 0.05);
    EXPECT_EQ(b().web_count(), 0u);
    Peer ws = open_ws(b());
    EXPECT_EQ(b().web_count(), 1u);
    EXPECT_EQ(b().take_new_ws(), 1);
    // take_new_ws reports each new WebSocket once and then returns 0.
    EXPECT_EQ(b().take_new_ws(), 0);

    // A page still loading over HTTP gets neither stream bytes nor events.
    b().send("bytes");
    b().send_event({{"type", "status"}});
    // 7 bytes are the two-byte frame header plus "bytes", and 20 are the framed status event. The
    // loading peer must have received none of them.
    ASSERT_TRUE(pump(b(), [&] { ws.poll(); return ws.in().size() >= 7 + 20; }));
    loading.poll();
    EXPECT_EQ(loading.in(), "");
}

TEST_F(BrowserPort, NinthConnectionWaitsWhileEightAreOpen) {
    std::vector<Peer> eight;
    // Four open WebSockets and four connections stuck in their heads fill eight places. Loading
    // pages take a place even though web_count leaves them out.
    for (int i = 0; i < 4; ++i) eight.push_back(open_ws(b()));
    for (int i = 0; i < 4; ++i) {
        eight.emplace_back(port());
        eight.back().write("GET / HTTP/1.1\r\n");  // still loading
    }
    pump(b(), [] { return false; }, nullptr, 0.05);
    Peer ninth(port());
    ninth.write(fill_ports("GET / HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n\r\n", port()));
    pump(b(), [] { return false; }, nullptr, 0.1);
    ninth.poll();
    // The kernel accepts the ninth connection, but it gets no answer while all eight places are
    // taken.
    EXPECT_EQ(ninth.in(), "");
    // Closing one loading peer frees a place, and the ninth is answered.
    eight.back().close();
    ASSERT_TRUE(pump(b(), [&] { ninth.poll(); return ninth.eof(); }));
    EXPECT_EQ(body_of(ninth.in()), PAGE);
}

// While the caller cannot take bytes, a page is not read at all: TCP holds it back as it
// holds back a raw program, and every byte arrives once reading resumes.
TEST_F(BrowserPort, HeldBackPageLosesNothingAndGetsThroughOnceReadingResumes) {
    Peer ws = open_ws(b());
    std::string sent;
    // Chunks of 65,536 bytes of one letter each, followed by the chunk index, are added until the
    // total reaches four times MAX_IN_BYTES, so lost or reordered bytes show up in the comparison.
    for (int i = 0; sent.size() < 4 * MAX_IN_BYTES; ++i) sent += std::string(65536, static_cast<char>('a' + i % 26)) + std::to_string(i);
    // The page writes from its own thread, since the bridge reads only when ticked.
    std::atomic<bool> written{false}, failed{false};
    // ws.write blocks once the socket buffers fill, so the writer needs its own thread while this
    // thread ticks the bridge.
    std::thread writer([&] {
        try {
            for (std::size_t at = 0; at < sent.size(); at += 65536 + 8)
                ws.write(masked_frame(2, std::string_view(sent).substr(at, 65536 + 8)));
        } catch (const std::exception&) {
            failed = true;
        }
        written = true;
    });
    std::vector<Bytes> got;
    // For one second the bridge is ticked with can_read false. Nothing may be delivered, and the
    // page must stay open while its writes are held back.
    pump(b(), [] { return false; }, &got, 1.0, /*can_read=*/false);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(b().web_count(), 1u);
    std::string received;
    // With reading resumed, chunks are joined as they arrive. The loop ends once the writer is
    // done and every byte is in.
    const bool through = pump(b(), [&] {
        for (const Bytes& chunk : got) received += chunk;
        got.clear();
        return written && received.size() >= sent.size();
    }, &got, 20.0);
    if (!through) ws.reset();  // unblocks the writer
    writer.join();
    ASSERT_TRUE(through);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
    EXPECT_EQ(b().web_count(), 1u);
}

// An unfinished request head has HEAD_TIMEOUT_S from its connect; open pages and raw
// programs may stay idle as long as they like.
TEST_F(BrowserPort, UnfinishedHeadsAreDroppedAfterTheTimeOutIdleStreamsStay) {
    // A bridge with a settable clock, so the head timeout can be crossed without waiting.
    double now = 1000.0;
    LocalBridge tb(page_, [&] { return now; });
    tb.start_web(0);
    // start(0) also opens the raw program port used by the program peer below.
    tb.start(0);
    std::vector<Peer> idle;
    // MAX_CLIENTS - 2 peers stay inside their heads. With the silent peer and the open page they
    // take every place on the web port.
    for (std::size_t i = 0; i + 2 < MAX_CLIENTS; ++i) {
        idle.emplace_back(tb.web_port());
        idle.back().write("GET / HTTP/1.1\r\nHost: 127.0.0.1");
    }
    Peer silent(tb.web_port());  // connects and sends nothing
    Peer page = open_ws(tb);
    Peer program(tb.port());
    ASSERT_TRUE(pump(tb, [&] { return tb.web_count() == 1 && tb.count() == 1; }));
    // Half a second short of the timeout, so no unfinished head may be dropped yet.
    now += HEAD_TIMEOUT_S - 0.5;
    pump(tb, [] { return false; }, nullptr, 0.2);
    for (auto& p : idle) {
        p.poll();
        EXPECT_FALSE(p.eof());
    }
    // A ninth connection waits: every place is taken.
    Peer ninth(tb.web_port());
    ninth.write("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(tb.web_port()) + "\r\n\r\n");
    // Now half a second past HEAD_TIMEOUT_S from the first connects. Every unfinished head, the
    // silent one included, is dropped, which frees a place for the ninth, itself only one second
    // old.
    now += 1.0;
    ASSERT_TRUE(pump(tb, [&] {
        for (auto& p : idle) p.poll();
        silent.poll();
        ninth.poll();
        return std::all_of(idle.begin(), idle.end(), [](Peer& p) { return p.eof(); }) && silent.eof() && ninth.eof();
    }));
    EXPECT_EQ(idle[0].in(), "");  // dropped unanswered
    EXPECT_EQ(status_of(ninth.in()), "HTTP/1.1 200 OK");  // its place came free, and it was answered in time
    // An hour later the page and the program are still there and still work.
    now += 3600.0;
    page.write(masked_frame(2, "still here"));
    program.write("me too");
    std::vector<Bytes> got;
    ASSERT_TRUE(pump(tb, [&] { return got.size() == 2; }, &got));
    EXPECT_EQ(got[0], "me too");
    EXPECT_EQ(got[1], "still here");
}

TEST_F(BrowserPort, CloseIsEchoedAndTheSocketClosedOnceWritten) {
    Peer ws = open_ws(b());
    // A close frame with a status and the reason "bye" is followed, in the same write, by a data
    // frame.
    ws.write(masked_frame(8, "\x03\xe8" "bye") + masked_frame(2, "after the close"));
    std::vector<Bytes> got;
    ASSERT_TRUE(pump(b(), [&] { ws.poll(); return ws.eof(); }, &got));
    // The echo carries only the two status bytes, without the reason, and the data frame after the
    // close is not delivered.
    EXPECT_EQ(ws.in(), std::string("\x88\x02\x03\xe8", 4));
    EXPECT_TRUE(got.empty());
}

// A page that breaks the framing gets the close frame with status 1002 on its socket,
// then the end of the stream; what it sent after the bad frame is not read.
TEST_F(BrowserPort, FramingErrorsGetACloseFrameWith1002BeforeTheSocketCloses) {
    // Four ways to break the framing: a frame without a mask, a continuation with no message
    // started, and opcodes 3 and 11.
    const std::pair<const char*, Bytes> cases[] = {
        {"unmasked", std::string("\x82\x01x", 3)},
        {"stray continuation", masked_frame(0, "x")},
        {"opcode 3", masked_frame(3, "x")},
        {"opcode 11", masked_frame(11, "")},
    };
    for (const auto& [what, frame] : cases) {
        SCOPED_TRACE(what);
        Peer ws = open_ws(b());
        ws.write(frame + masked_frame(2, "after the bad frame"));
        std::vector<Bytes> got;
        ASSERT_TRUE(pump(b(), [&] { ws.poll(); return ws.eof(); }, &got));
        EXPECT_EQ(ws.in(), std::string("\x88\x02\x03\xea", 4));
        // Nothing after the bad frame is delivered, and the page no longer counts as open.
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(b().web_count(), 0u);
    }
}

TEST_F(BrowserPort, StopWebClosesPagesAndKeepsWhatTheySent) {
    Peer ws = open_ws(b());
    // A text frame carrying a JSON control message.
    ws.write(masked_frame(1, R"({"type": "connect"})"));
    ASSERT_TRUE(pump(b(), [&] { return b().web_count() == 1; }));
    // The extra 0.05 s lets the control frame be read before stop_web runs.
    pump(b(), [] { return false; }, nullptr, 0.05);
    // stop_web closes pages without sending a close frame.
    b().stop_web();
    EXPECT_FALSE(b().web_running());
    ASSERT_TRUE(pump(b(), [&] { ws.poll(); return ws.eof(); }));
    EXPECT_EQ(ws.in(), "");  // no close message
    // The WebSocket opened before stop_web is still reported, once.
    EXPECT_EQ(b().take_new_ws(), 1);
    auto controls = b().take_controls();
    // The connect control read before stopping is kept and handed out by take_controls.
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0]["type"], "connect");
}
