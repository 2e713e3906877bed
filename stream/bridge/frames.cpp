// WebSocket frames: the writer for frames to pages and the reader for frames from
// pages.
#include "netio.hpp"
#include "zelvocommon.hpp"

namespace zelvo::loopgate {

namespace {

enum Opcode : int { CONTINUATION = 0, TEXT = 1, BINARY = 2, CLOSE = 8, PING = 9, PONG = 10 };

std::uint64_t read_be(std::string_view bytes) {
    std::uint64_t v = 0;
    for (unsigned char b : bytes) v = (v << 8) | b;
    return v;
}

// Appends a reply to c.out, held to the output bound like everything queued.
void reply(WebClient& c, int opcode, std::string_view payload) {
    c.out.append(ws_frame(opcode, payload));
    if (c.out.size() > MAX_OUT_BYTES) throw InvalidValue("output queue full");
}

// Ends the connection with a close frame carrying `code`: nothing more is read.
void fail(WebClient& c, int code) {
    const char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    reply(c, CLOSE, std::string_view(status, 2));
    c.close_after = true;
}

// Close codes a peer may send (RFC 6455, section 7.4): those defined for use in a close
// frame, and the ranges for libraries and applications.
bool valid_close_code(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

// A text message (valid UTF-8) is a control message when it is a JSON object of at most
// MAX_CONTROL bytes; anything else is ignored.
void take_control(std::string_view msg, std::vector<Json>& controls) {
    if (msg.size() > MAX_CONTROL) return;
    std::optional<Json> value = json_try_parse<Json>(msg);
    if (value && value->is_object()) controls.push_back(std::move(*value));
}

}  // namespace

Bytes ws_frame(int opcode, std::string_view payload) {
    check(opcode >= 0 && opcode <= 15, "ws_frame: opcode out of range");
    const std::uint64_t n = payload.size();
    Bytes frame;
    frame.reserve(payload.size() + 10);
    frame.push_back(static_cast<char>(0x80 | opcode));
    int length_bytes = 0;
    if (n <= 125) {
        frame.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        frame.push_back(static_cast<char>(126));
        length_bytes = 2;
    } else {
        frame.push_back(static_cast<char>(127));
        length_bytes = 8;
    }
    for (int i = length_bytes - 1; i >= 0; --i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    frame.append(payload);
    return frame;
}

namespace detail {

void read_frames(WebClient& c, std::vector<Json>& controls) {
    // A connection that is being closed reads nothing more.
    while (!c.close_after) {
        const std::string_view in = c.inbuf.view();
        if (in.size() < 2) return;
        const auto b0 = static_cast<unsigned char>(in[0]);
        const auto b1 = static_cast<unsigned char>(in[1]);
        const int op = b0 & 0x0F;
        const bool fin = (b0 & 0x80) != 0;
        const bool masked = (b1 & 0x80) != 0;
        std::uint64_t len = b1 & 0x7F;
        std::size_t header = 2;
        if (len == 126) {
            if (in.size() < 4) return;
            len = read_be(in.substr(2, 2));
            header = 4;
        } else if (len == 127) {
            if (in.size() < 10) return;
            len = read_be(in.substr(2, 8));
            header = 10;
        }
        // Refused as soon as the header is in, before any payload is awaited. A page
        // masks every frame; no extension is ever agreed, so no reserved bit may be set
        // and no other opcode is known; a continuation belongs to a message begun;
        // control frames are final and carry at most 125 bytes.
        const bool control = op == CLOSE || op == PING || op == PONG;
        const bool known = control || op == TEXT || op == BINARY || (op == CONTINUATION && c.frag_op != 0);
        if (!masked || (b0 & 0x70) != 0 || !known || (control && (!fin || len > 125)))
            return fail(c, CLOSE_PROTOCOL_ERROR);
        if (len > MAX_IN_BYTES) throw InvalidValue("bad frame");
        const std::size_t total = header + 4 + static_cast<std::size_t>(len);
        if (in.size() < total) return;

        const std::string_view mask = in.substr(header, 4);
        Bytes payload(in.substr(header + 4, static_cast<std::size_t>(len)));
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
        c.inbuf.consume(total);

        switch (op) {
            case CLOSE: {
                // Echo the status code only; frames after the close are not read.
                if (payload.size() == 1) return fail(c, CLOSE_PROTOCOL_ERROR);
                if (payload.size() >= 2) {
                    const int code = static_cast<int>(read_be(std::string_view(payload).substr(0, 2)));
                    if (!valid_close_code(code)) return fail(c, CLOSE_PROTOCOL_ERROR);
                    if (!utf8_valid(std::string_view(payload).substr(2))) return fail(c, CLOSE_INVALID_DATA);
                }
                reply(c, CLOSE, std::string_view(payload).substr(0, 2));
                c.close_after = true;
                return;
            }
            case PING:
                reply(c, PONG, payload);
                continue;
            case PONG:
                continue;
            case TEXT:
            case BINARY:
                // A new message replaces one that was never finished.
                c.frag_op = op;
                c.frag = std::move(payload);
                break;
            default:  // a continuation of the message begun
                c.frag += payload;
                break;
        }
        if (c.frag.size() > MAX_IN_BYTES) throw InvalidValue("message too long");
        if (!fin) continue;

        const int kind = c.frag_op;
        Bytes msg;
        msg.swap(c.frag);
        c.frag_op = 0;
        if (kind == BINARY) {
            c.data += msg;
        } else {
            if (!utf8_valid(msg)) return fail(c, CLOSE_INVALID_DATA);
            take_control(msg, controls);
        }
    }
}

}  // namespace detail

}  // namespace zelvo::loopgate
