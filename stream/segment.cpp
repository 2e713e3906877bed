// Segments, their byte form, callsigns, stream paths and sequence comparison.
#include "streamlink.hpp"

#include "modem_link.hpp"

#include <zelvocommon.hpp>

namespace zelvo::stream {

namespace {

std::uint32_t mod32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

void put32(Bytes& out, std::uint32_t v) {
    // Big-endian: 0x01020304 becomes the bytes 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::uint32_t get32(std::string_view raw, std::size_t at) {
    std::uint32_t v = 0;
    // Callers make sure four bytes exist from at onward.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(raw[at + i]);
    return v;
}

}  // namespace

std::string _norm(std::string_view callsign) {
    // Upper-cased first, then every white-space character is dropped: " ab 1 " becomes "AB1".
    std::u32string upper = utf8_decode(to_upper(callsign));
    std::string out;
    for (char32_t c : upper)
        if (!is_space(c)) utf8_append(out, c);
    return out;
}

bool _between(std::int64_t lo, std::int64_t x, std::int64_t hi) {
    // Unsigned differences wrap instead of overflowing, and their low 32 bits are the
    // differences modulo 2^32 for any integers.
    auto diff = [](std::int64_t a, std::int64_t b) {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
    };
    // The distances are taken modulo 2^32. For lo = 2^32-2, x = 1, hi = 5, step is 3 and the range
    // is 7, so the result is true despite the wrap. A step of 0 (x == lo) is excluded.
    std::uint32_t step = diff(x, lo);
    return step > 0 && step <= diff(hi, lo);
}

Bytes Segment::to_bytes() const {
    std::string source;
    for (char32_t c : utf8_decode(_norm(src))) {
        // The source is cut to MAX_SRC characters, and each non-ASCII character becomes '?'.
        if (source.size() == MAX_SRC) break;
        source.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    Bytes out;
    out.reserve(HEAD + source.size() + data.size());
    // The head is 12 bytes: flags (low 4 bits), conn and port (low byte each), seq and ack (4
    // bytes each), then the source length at offset 11.
    out.push_back(static_cast<char>(flags & 15));
    out.push_back(static_cast<char>(conn & 255));
    out.push_back(static_cast<char>(port & 255));
    put32(out, mod32(seq));
    put32(out, mod32(ack));
    out.push_back(static_cast<char>(source.size()));
    out += source;
    out += data;
    return out;
}

std::optional<Segment> Segment::from_bytes(std::string_view raw) {
    if (raw.size() < HEAD) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(raw[i]); };
    // Flag values above 15 cannot come from to_bytes and are rejected.
    if (byte(0) > 15) return std::nullopt;
    std::size_t n = byte(11);
    if (n == 0 || n > MAX_SRC || raw.size() < HEAD + n) return std::nullopt;
    for (std::size_t i = HEAD; i < HEAD + n; ++i)
        if (byte(i) >= 0x80) return std::nullopt;
    // There is no payload length field: everything after the source is payload.
    return Segment{.flags = byte(0),
                   .conn = byte(1),
                   .port = byte(2),
                   .seq = get32(raw, 3),
                   .ack = get32(raw, 7),
                   .src = std::string(raw.substr(HEAD, n)),
                   .data = Bytes(raw.substr(HEAD + n))};
}

std::int64_t Segment::span() const {
    return static_cast<std::int64_t>(data.size()) + ((flags & SYN) ? 1 : 0) + ((flags & FIN) ? 1 : 0);
}

std::string Segment::describe() const {
    std::string letters;
    if (flags & SYN) letters += 'S';
    if (flags & ACK) letters += 'A';
    if (flags & FIN) letters += 'F';
    if (flags & RST) letters += 'R';
    if (letters.empty()) letters = "-";
    return letters + " seq=" + std::to_string(seq) + " ack=" + std::to_string(ack) +
           " len=" + std::to_string(data.size());
}

std::string tcp_path(std::string_view callsign) {
    // station_address throws InvalidValue for a callsign that normalises to nothing.
    return std::string(TCP_PREFIX) + detail::station_address(callsign);
}

bool is_tcp_path(std::optional<std::string_view> path) {
    // A stream path is exactly 8 characters: "tc" followed by six address characters.
    if (!path || path->size() != STREAM_PATH_LEN || !path->starts_with(TCP_PREFIX)) return false;
    for (char c : path->substr(TCP_PREFIX.size()))
        if (!detail::is_address_char(c)) return false;
    return true;
}

std::optional<bool> tcp_for(std::optional<std::string_view> path, std::string_view callsign) {
    if (!is_tcp_path(path)) return std::nullopt;
    try {
        return *path == tcp_path(callsign);
    } catch (const InvalidValue&) {
        return false;
    }
}

SegmentFrame frame_for(const Segment& seg, std::string_view dest) {
    return SegmentFrame{std::string(FRAME_NAME), seg.to_bytes(), tcp_path(dest)};
}

std::optional<Segment> parse_frame(std::string_view name, std::string_view data, bool ok,
                                   std::optional<std::string_view> path) {
    // Frames whose checksum failed are dropped before the content is looked at.
    if (!ok || name != FRAME_NAME || !is_tcp_path(path)) return std::nullopt;
    return Segment::from_bytes(data);
}

}  // namespace zelvo::stream
