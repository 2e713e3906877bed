// The WebSocket frame writer and reader with hand-made frames, and the output queues.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "zelvocommon.hpp"

using namespace zelvo::loopgate;
using namespace lgtest;

namespace {

// A page's connection after its upgrade, fed by hand.
struct Page {
    WebClient c;
    // The reader appends each JSON object it accepts from a text message here. The vector persists
    // across feeds, so tests clear it when they reuse a page.
    std::vector<Json> controls;

    // Marks the client as upgraded, as the struct's comment says, so the bytes put in inbuf are
    // read as WebSocket frames.
    Page() { c.ws = true; }
    // Bytes are appended before reading, so a frame split over several calls is read once its last
    // byte arrives. Any incomplete tail stays in inbuf.
    void feed(std::string_view bytes) {
        c.inbuf.append(bytes);
        detail::read_frames(c, controls);
    }
    // The reader's error message, or "" when it did not fail.
    std::string fails_with(std::string_view bytes) {
        // Only zelvo::InvalidValue is caught. Errors the reader answers with a close frame do not
        // throw, so they also return "" here.
        try {
            feed(bytes);
        } catch (const zelvo::InvalidValue& e) {
            return e.what();
        }
        return "";
    }
    std::vector<ServerFrame> replies() {
        // Decodes every frame the reader queued for the page. If the queue does not end on a frame
        // boundary, the EXPECT below fails the test.
        std::string out(c.out.view());
        std::vector<ServerFrame> frames;
        for (ServerFrame f; take_frame(out, f);) frames.push_back(f);
        EXPECT_EQ(out, "") << "a partial frame was queued";
        return frames;
    }
};

// Each byte depends on its position: (i*31+7) mod 256 gives 7 for byte 0 and 38 for byte 1. A
// wrong mask offset or a truncated copy therefore changes the result.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return s;
}

}  // namespace

TEST(WsFrame, UsesTheShortestLengthForm) {
    // Each pair is a payload size and its expected header size: 2 bytes up to 125, 4 bytes with a
    // 16-bit length up to 65535, and 10 bytes with a 64-bit length beyond that.
    const std::pair<std::size_t, std::size_t> header_sizes[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
    for (auto [n, header] : header_sizes) {
        const Bytes f = ws_frame(2, std::string(n, 'p'));
        EXPECT_EQ(f.size(), n + header) << n;
        // 0x82 is FIN set with opcode 2, binary.
        EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x82);
    }
    EXPECT_EQ(ws_frame(1, "hi"), std::string("\x81\x02hi", 4));
    // 200 is 0xC8, so the 126 marker (0x7e) is followed by the big-endian 16-bit length 00 c8.
    EXPECT_EQ(ws_frame(2, std::string(200, 'x')).substr(0, 4), std::string("\x82\x7e\x00\xc8", 4));
    // 65536 needs the 127 marker and eight big-endian length bytes: 00 00 00 00 00 01 00 00.
    EXPECT_EQ(ws_frame(2, std::string(65536, 'x')).substr(0, 10), std::string("\x82\x7f\0\0\0\0\0\x01\0\0", 10));
}

TEST(FrameReader, ReadsEveryLengthFormAndUnmasks) {
    for (std::size_t n : {0u, 5u, 125u, 126u, 200u, 65535u, 65536u}) {
        // Starts at the shortest form that fits n and then tries every longer one, so the reader
        // must accept lengths that are not in minimal form. For example, n = 200 tries forms 1 and
        // 2.
        for (int form = n <= 125 ? 0 : n <= 0xFFFF ? 1 : 2; form <= 2; ++form) {
            Page p;
            const std::string payload = pattern(n);
            p.feed(masked_frame(2, payload, true, form));
            EXPECT_EQ(p.c.data, payload) << n << " form " << form;
            // An empty inbuf shows that the header, mask and payload were all consumed.
            EXPECT_TRUE(p.c.inbuf.empty());
        }
    }
}

TEST(FrameReader, HandlesWholeFramesAndLeavesPartialOnesUntouched) {
    Page p;
    p.feed(masked_frame(2, "one") + masked_frame(2, "two"));
    EXPECT_EQ(p.c.data, "onetwo");

    const Bytes f = masked_frame(2, "split across reads");
    p.feed(f.substr(0, 1));
    p.feed(f.substr(1, 7));
    // After 1 byte and then 7 more, all 8 bytes (2 header, 4 mask, 2 payload) stay buffered and
    // nothing is delivered.
    EXPECT_EQ(p.c.inbuf.size(), 8u);
    EXPECT_EQ(p.c.data, "onetwo");
    p.feed(f.substr(8));
    EXPECT_EQ(p.c.data, "onetwosplit across reads");

    Page q;
    // Only three bytes are fed: the two header bytes and the first of the two 16-bit length bytes.
    q.feed(masked_frame(2, std::string(300, 'x')).substr(0, 3));  // 16-bit length not yet complete
    EXPECT_EQ(q.c.inbuf.size(), 3u);
}

TEST(FrameReader, RefusesAnOversizedFrameOnItsHeaderAlone) {
    // Builds a binary frame header using the 64-bit length form (0xff is the mask bit plus 127)
    // followed by a 4-byte mask, with no payload.
    auto header = [](std::uint64_t n) {
        std::string h("\x82\xff", 2);
        for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        return h + "mask";
    };
    Page at_limit;
    // At exactly MAX_IN_BYTES the header is accepted and the reader waits for the payload.
    EXPECT_EQ(at_limit.fails_with(header(MAX_IN_BYTES)), "");
    Page past_limit;
    // The header is cut to its 10 length bytes, before the mask, so the refusal rests on the
    // announced length alone.
    EXPECT_EQ(past_limit.fails_with(header(MAX_IN_BYTES + 1).substr(0, 10)), "bad frame");
    Page huge;
    // The largest 64-bit length is refused the same way.
    EXPECT_EQ(huge.fails_with(header(~std::uint64_t{0}).substr(0, 10)), "bad frame");

    Page whole;
    whole.feed(masked_frame(2, std::string(MAX_IN_BYTES, 'm')));
    EXPECT_EQ(whole.c.data.size(), MAX_IN_BYTES);
}

TEST(FrameReader, FailsOnProtocolErrors) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* error;
    };
    // The first fragment is exactly MAX_IN_BYTES long, so one more byte in a continuation makes
    // the message too long even though each frame fits alone.
    const Case cases[] = {
        {"message too long",
         masked_frame(2, std::string(MAX_IN_BYTES, 'a'), false) + masked_frame(0, "b"), "message too long"},
    };
    for (const Case& c : cases) {
        Page p;
        EXPECT_EQ(p.fails_with(c.bytes), c.error) << c.what;
    }
}

TEST(FrameReader, ReassemblesFragmentsAroundAPing) {
    Page p;
    p.feed(masked_frame(2, "frag", false));
    // A ping between fragments is answered with a pong at once and leaves the partial message as
    // it was.
    p.feed(masked_frame(9, "are you there"));
    EXPECT_EQ(p.c.data, "");
    // An unasked-for pong is accepted and produces no reply.
    p.feed(masked_frame(0, "men", false) + masked_frame(10, "unasked pong"));
    p.feed(masked_frame(0, "ts"));
    EXPECT_EQ(p.c.data, "fragments");
    // frag_op returns to 0 once the final fragment has arrived.
    EXPECT_EQ(p.c.frag_op, 0);
    const auto replies = p.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].opcode, 10);
    EXPECT_EQ(replies[0].payload, "are you there");

    // A new text message discards an unfinished binary one.
    p.feed(masked_frame(2, "lost", false));
    p.feed(masked_frame(1, "{\"a\": ", false) + masked_frame(0, "1}"));
    // data still holds only the earlier message, so none of "lost" reached it. The text fragments
    // were joined into {"a": 1}.
    EXPECT_EQ(p.c.data, "fragments");
    ASSERT_EQ(p.controls.size(), 1u);
    EXPECT_EQ(p.controls[0]["a"], 1);
}

TEST(FrameReader, EchoesTheCloseStatusAndReadsNothingAfterIt) {
    struct Case {
        Bytes payload, echoed;
    };
    // The first two payload bytes are the status code (0x03e8 is 1000). Only the code is echoed
    // and the reason is dropped. An empty close is echoed empty.
    const Case cases[] = {
        {std::string("\x03\xe8" "going away", 12), std::string("\x03\xe8", 2)},
        {"", ""},
        {std::string("\x0f\xa0" "app", 5), std::string("\x0f\xa0", 2)},  // 4000, an application's code
    };
    for (const Case& c : cases) {
        Page p;
        // The binary frame after the close must not be read.
        p.feed(masked_frame(8, c.payload) + masked_frame(2, "after"));
        EXPECT_TRUE(p.c.close_after);
        EXPECT_EQ(p.c.data, "");
        const auto replies = p.replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].opcode, 8);
        EXPECT_EQ(replies[0].payload, c.echoed);
    }
}

TEST(FrameReader, KeepsOnlyJsonObjectsFromTextMessages) {
    const std::string object = R"({"type": "connect", "call": "N0CALL", "port": 80})";
    // Valid JSON that is not an object, an incomplete object and an empty message are all skipped
    // without error.
    const std::string ignored[] = {"[1, 2]", "42", "\"text\"", "null", "{\"a\": ", ""};
    Page p;
    for (const std::string& text : ignored) p.feed(masked_frame(1, text));
    EXPECT_TRUE(p.controls.empty());
    p.feed(masked_frame(1, object));
    ASSERT_EQ(p.controls.size(), 1u);
    EXPECT_EQ(p.controls[0].dump(), R"({"type":"connect","call":"N0CALL","port":80})");  // order kept

    // Nesting: up to JSON_MAX_DEPTH levels are read, one more is ignored before parsing.
    auto nested = [](std::size_t levels) {
        std::string s;
        for (std::size_t i = 0; i < levels; ++i) s += "{\"a\":";
        return s + "1" + std::string(levels, '}');
    };
    p.controls.clear();
    // Both one level too many and an array nested 2001 deep yield nothing.
    p.feed(masked_frame(1, nested(zelvo::JSON_MAX_DEPTH + 1)));
    p.feed(masked_frame(1, "[" + std::string(2000, '[') + std::string(2000, ']') + "]"));
    EXPECT_TRUE(p.controls.empty());
    p.feed(masked_frame(1, nested(zelvo::JSON_MAX_DEPTH)));
    EXPECT_EQ(p.controls.size(), 1u);
    p.controls.clear();

    // The size limit counts bytes: 4,096 are parsed, 4,097 are not, whatever they hold.
    auto sized = [](std::size_t n) {
        std::string s = "{\"pad\": \"";
        // The padding makes the whole message exactly n bytes long: the 9-byte prefix, n-11 z's
        // and the 2 closing bytes.
        s += std::string(n - s.size() - 2, 'z');
        return s + "\"}";
    };
    Page q;
    q.feed(masked_frame(1, sized(MAX_CONTROL)));
    q.feed(masked_frame(1, sized(MAX_CONTROL + 1)));
    ASSERT_EQ(q.controls.size(), 1u);
    // MAX_CONTROL - 11 padding bytes shows that the accepted message was the one of exactly
    // MAX_CONTROL bytes.
    EXPECT_EQ(q.controls[0]["pad"].get<std::string>().size(), MAX_CONTROL - 11);
}

// Protocol errors RFC 6455 answers with a status: the page gets a close frame with
// that status (never an echo of its own frame), and nothing after it is read.
TEST(FrameReader, ProtocolErrorsCloseWithTheStatusTheRfcGives) {
    auto with_b0 = [](Bytes frame, unsigned char b0) {
        frame[0] = static_cast<char>(b0);
        return frame;
    };
    // Builds a masked close frame whose payload is the two-byte big-endian code followed by the
    // reason.
    auto close_with = [](int code, std::string_view reason = "") {
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        return masked_frame(8, payload + std::string(reason));
    };
    struct Case {
        const char* what;
        Bytes bytes;
        int status;
    };
    // Each case must end in a close carrying 1002 (protocol error) or 1007 (invalid payload data).
    // Reserved close codes and codes outside the allowed ranges count as protocol errors.
    const Case cases[] = {
        {"unmasked", std::string("\x82\x01x", 3), 1002},
        {"unmasked announcing more than the limit", std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10), 1002},
        {"continuation first", masked_frame(0, "x"), 1002},
        {"continuation after a finished message", masked_frame(1, "\"a\"") + masked_frame(0, "b"), 1002},
        {"opcode 3", masked_frame(3, "x"), 1002},
        {"opcode 7", masked_frame(7, ""), 1002},
        {"opcode 11", masked_frame(11, ""), 1002},
        {"opcode 15 inside a message", masked_frame(1, "{", false) + masked_frame(15, "}"), 1002},
        {"ping of 126 bytes", masked_frame(9, std::string(126, 'p')), 1002},
        {"pong of 126 bytes", masked_frame(10, std::string(126, 'p')), 1002},
        {"close of 126 bytes", close_with(1000, std::string(124, 'r')), 1002},
        {"ping without FIN", masked_frame(9, "p", false), 1002},
        {"close without FIN", with_b0(close_with(1000), 0x08), 1002},
        {"RSV1 on a binary frame", with_b0(masked_frame(2, "x"), 0xC2), 1002},
        {"RSV2 on a text frame", with_b0(masked_frame(1, "{}"), 0xA1), 1002},
        {"RSV3 on a ping", with_b0(masked_frame(9, ""), 0x99), 1002},
        {"RSV1 on a continuation", masked_frame(2, "a", false) + with_b0(masked_frame(0, "b"), 0xC0), 1002},
        {"close with one byte", masked_frame(8, "\x03"), 1002},
        {"close code 999", close_with(999), 1002},
        {"close code 1004", close_with(1004), 1002},
        {"close code 1005", close_with(1005), 1002},
        {"close code 1006", close_with(1006), 1002},
        {"close code 1012", close_with(1012), 1002},
        {"close code 1015", close_with(1015), 1002},
        {"close code 2999", close_with(2999), 1002},
        {"close code 5000", close_with(5000), 1002},
        {"close reason not UTF-8", close_with(1000, "\xff"), 1007},
        {"text not UTF-8", masked_frame(1, "{\"a\": \"\xff\"}"), 1007},
        {"text with a surrogate", masked_frame(1, "\xed\xa0\x80"), 1007},
        {"long text not UTF-8", masked_frame(1, std::string(MAX_CONTROL, 'a') + "\xc3"), 1007},
        {"fragmented text not UTF-8", masked_frame(1, "ab\xc3", false) + masked_frame(0, "\x28"), 1007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Page p;
        // The binary frame and ping after the faulty one check that nothing later is read. The ""
        // shows the reader threw nothing.
        EXPECT_EQ(p.fails_with(c.bytes + masked_frame(2, "after") + masked_frame(9, "ping")), "");
        EXPECT_TRUE(p.c.close_after);
        EXPECT_EQ(p.c.data, "");
        EXPECT_TRUE(p.controls.empty());
        const auto replies = p.replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].opcode, 8);
        EXPECT_TRUE(replies[0].fin);
        // The close payload is just the big-endian status code, with no reason.
        EXPECT_EQ(replies[0].payload, std::string({static_cast<char>(c.status >> 8), static_cast<char>(c.status & 0xFF)}));
        // Frames arriving later are not read either.
        p.feed(masked_frame(2, "later"));
        EXPECT_EQ(p.c.data, "");
    }
    // At the limits: 125 bytes of control payload, every valid close code, UTF-8 text.
    Page ok;
    // A 125-byte ping is the largest control payload allowed. The quoted string is valid UTF-8 but
    // not an object, so only the second text message becomes a control.
    ok.feed(masked_frame(9, std::string(125, 'p')) + masked_frame(1, "\"caf\xc3\xa9\"") +
            masked_frame(1, "{\"k\": \"\xf0\x9f\x98\x80\"}"));
    EXPECT_FALSE(ok.c.close_after);
    EXPECT_EQ(ok.controls.size(), 1u);
    // These are the accepted codes from 1000 to 1011 (1004 to 1006 are left out), plus 3000 and
    // 4999 at the ends of the upper ranges.
    for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 4999}) {
        Page p;
        p.feed(close_with(code, "fine"));
        const auto replies = p.replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].payload, std::string({static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}))
            << code;
    }
}

TEST(FrameReader, RepliesAreHeldToTheOutputBound) {
    Page p;
    // Leaves 20 bytes of room. The pong to a 5-byte ping takes 7 bytes and fits; the pong to a
    // 20-byte ping takes 22 bytes and does not.
    p.c.out.append(std::string(MAX_OUT_BYTES - 20, 'q'));
    EXPECT_EQ(p.fails_with(masked_frame(9, "small")), "");
    EXPECT_EQ(p.fails_with(masked_frame(9, std::string(20, 'p'))), "output queue full");
}

// A bridge with one raw program and one open WebSocket page.
class OutputQueues : public ::testing::Test {
protected:
    // Starts both listeners on port 0, connects a raw peer and an upgraded page, then pumps until
    // the bridge counts the raw connection.
    void SetUp() override {
        b.start(0);
        b.start_web(0);
        raw = std::make_unique<Peer>(b.port());
        page = std::make_unique<Peer>(open_ws(b));
        ASSERT_TRUE(pump(b, [&] { return b.count() == 1; }));
    }
    LocalBridge b;
    std::unique_ptr<Peer> raw, page;
};

TEST_F(OutputQueues, SendAndEventsReachOnlyOpenPagesInCallOrder) {

    // An empty send still reaches the page as an empty binary frame.
    b.send("");
    b.send_event({{"type", "status"}, {"text", "caf\xc3\xa9 \xf0\x9f\x93\xbb"}});
    b.send("abc");
    // The raw program receives the bytes without framing, and the empty send adds nothing to them.
    ASSERT_TRUE(pump(b, [&] { raw->poll(); return raw->in() == "abc"; }));
    std::vector<ServerFrame> frames;
    ASSERT_TRUE(pump(b, [&] {
        page->poll();
        for (ServerFrame f; take_frame(page->in(), f);) frames.push_back(f);
        return frames.size() == 3;
    }));
    EXPECT_EQ(frames[0].opcode, 2);
    EXPECT_EQ(frames[0].payload, "");
    EXPECT_EQ(frames[1].opcode, 1);
    EXPECT_EQ(frames[1].payload, R"({"type": "status", "text": "caf\u00e9 \ud83d\udcfb"})");
    EXPECT_EQ(Json::parse(frames[1].payload)["text"], "caf\xc3\xa9 \xf0\x9f\x93\xbb");
    EXPECT_EQ(frames[2].opcode, 2);
    EXPECT_EQ(frames[2].payload, "abc");

    // An event holding NaN is refused with InvalidValue.
    EXPECT_THROW(b.send_event({{"x", std::nan("")}}), zelvo::InvalidValue);
    EXPECT_TRUE(b.take_controls().empty());
}

TEST_F(OutputQueues, PagesPastTheOutputBoundAreDroppedFramingIncluded) {
    b.send(std::string(MAX_OUT_BYTES, 's'));  // the page's copy carries 10 bytes of header
    // The raw client stays connected. Only the page is dropped, because its copy exceeds
    // MAX_OUT_BYTES once the header is counted.
    EXPECT_EQ(b.count(), 1u);
    EXPECT_EQ(b.web_count(), 0u);

    // Events are held to the same bound: a page that never reads is dropped.
    Peer deaf = open_ws(b);
    const Json event = {{"type", "log"}, {"text", std::string(4000, 'e')}};
    // Each event carries about 4 KB of text. The loop stops as soon as the page is dropped, or
    // after 2000 sends.
    for (int i = 0; i < 2000 && b.web_count() == 1; ++i) b.send_event(event);
    EXPECT_EQ(b.web_count(), 0u);
}
