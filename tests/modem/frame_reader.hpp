// A small reader of whole frames for the tests: it walks a received frame with the
// decoding functions of tonecodec (and paritycode for protected bodies), the way a
// receiver does, and gives back the text or the file with its checksum verdict.
#pragma once

#include <optional>
#include <string>

#include "tonecodec.hpp"

#include "paritycode.hpp"

namespace zelvo::tonecodec::frametest {

// Holds what read_head takes from the symbols after the sync: the real type, the flag (0 without
// an extended head), the raw head symbols for the checksums, an optional path, and the index where
// the body begins.
struct Head {
    int type = -1;
    int flag = 0;
    std::vector<int> symbols;  // every head symbol, TYPE_EXT included
    std::optional<std::string> path;
    std::size_t body_start = 0;
};

inline std::optional<Head> read_head(const RxSymbols& f) {
    Head h;
    std::size_t i = PREAMBLE.size();
    // Each call consumes and records one symbol. A missing or erased symbol ends the head read
    // with no value.
    auto take = [&]() -> std::optional<int> {
        if (i >= f.size() || !f[i]) return std::nullopt;
        h.symbols.push_back(*f[i]);
        return f[i++];
    };
    auto type = take();
    if (!type) return std::nullopt;
    h.type = *type;
    // An extended head is TYPE_EXT, then the real type, a burst code and the flag. The burst code
    // is kept only in symbols, where the checksums cover it.
    if (h.type == TYPE_EXT) {
        auto real = take(), burst = take(), flag = take();
        if (!real || !burst || !flag) return std::nullopt;
        h.type = *real;
        h.flag = *flag;
    }
    if (h.type == TYPE_SERVER_TEXT || h.type == TYPE_SERVER_FILE) {
        RxSymbols p;
        for (int k = 0; k < PATH_LEN; ++k) {
            auto s = take();
            if (!s) return std::nullopt;
            p.push_back(*s);
        }
        h.path = symbols_to_path(p);
    }
    h.body_start = i;
    return h;
}

struct ReadText {
    std::string text;
    bool crc_ok = false;
    std::optional<std::string> path;
};

struct ReadBytes {
    Bytes payload;
    bool ok = false;
};

// The payload of a FecStream body at a level, or no value.
inline std::optional<ReadBytes> read_fec(const Bytes& stream, int level) {
    // The header uses the level's head parity and the rest uses FEC_PARITY at that level. If the
    // header fails there is no length, so nothing is returned; a body beyond repair still gives
    // its best-effort bytes with ok false.
    const int hp = fec_head_parity(level);
    const std::size_t hb = paritycode::header_bytes(hp);
    auto plen = paritycode::decode_header(stream, std::nullopt, hp);
    if (!plen || stream.size() < hb) return std::nullopt;
    std::span<const std::uint8_t> rest(stream.data() + hb, stream.size() - hb);
    auto r = paritycode::decode(rest, std::nullopt, *plen, FEC_PARITY[static_cast<std::size_t>(level)]);
    return ReadBytes{std::move(r.data), r.ok};
}

inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// CRC-32 chained over the head symbols after the first, as bytes, then over the body. For an
// extended head this leaves out TYPE_EXT; for a plain head it leaves out the type.
inline std::uint32_t head_crc(const Head& h, std::span<const std::uint8_t> body) {
    Bytes covered;
    for (std::size_t k = 1; k < h.symbols.size(); ++k) covered.push_back(static_cast<std::uint8_t>(h.symbols[k]));
    return crc32(body, crc32(covered));
}

inline std::optional<ReadText> read_text_frame(const RxSymbols& f) {
    auto h = read_head(f);
    if (!h || f.size() < h->body_start + 1 || f.back() != END) return std::nullopt;
    RxSymbols body(f.begin() + static_cast<long>(h->body_start), f.end() - 1);
    // The flag holds level × 2 plus the scramble bit, so flag 9 is level 4, scrambled.
    const int level = h->flag / 2;
    const bool scrambled = h->flag % 2 == 1;
    ReadText out;
    out.path = h->path;
    if (level == 0) {
        if (scrambled) body = scramble(body, TEXT_MOD, -1);
        // The last two body symbols are the CRC-8 digits, high then low. If either is missing, the
        // result has no text and crc_ok false.
        if (body.size() < 2 || !body[body.size() - 2] || !body.back()) return out;
        const int got = *body[body.size() - 2] * N_DATA + *body.back();
        body.resize(body.size() - 2);
        std::vector<int> covered = h->symbols;
        // The CRC-8 input is every head symbol, TYPE_EXT included, then the body, with each erased
        // symbol counted as -1.
        for (const auto& s : body) covered.push_back(s.value_or(-1));
        out.crc_ok = crc8(covered) == got;
        out.text = symbols_to_text(body);
        return out;
    }
    if (scrambled) body = scramble(body, FILE_TONES, -1);
    auto payload = read_fec(symbols_to_bytes(body).data, level);
    // A protected text payload is the 6-bit packed text followed by a big-endian CRC-32, so fewer
    // than 4 bytes cannot be read.
    if (!payload || payload->payload.size() < 4) return out;
    const Bytes& p = payload->payload;
    std::span<const std::uint8_t> packed(p.data(), p.size() - 4);
    // crc_ok needs both a fully repaired stream and a matching CRC. The text is returned even if
    // either fails.
    out.crc_ok = payload->ok && head_crc(*h, packed) == be32(p.data() + p.size() - 4);
    out.text = symbols_to_text(_unpack6(packed));
    return out;
}

struct ReadFile {
    std::string name;
    Bytes data;
    bool crc_ok = false;
    std::optional<std::string> path;
};

// levels: empty for base-32 bodies, else one entry per frame symbol; nbits as built.
inline std::optional<ReadFile> read_file_frame(const RxSymbols& f, const RxSymbols& levels = {},
                                               int nbits = 7) {
    auto h = read_head(f);
    // Unlike read_text_frame, this drops the last symbol as END without checking it.
    if (!h || f.size() < h->body_start + 1) return std::nullopt;
    RxSymbols body(f.begin() + static_cast<long>(h->body_start), f.end() - 1);
    if (h->flag % 2 == 1) body = scramble(body, FILE_TONES, -1);
    Bytes bytes;
    if (levels.empty()) {
        bytes = symbols_to_bytes(body).data;
    } else {
        // The level track is cut over the same range as the body, so it needs one entry per frame
        // symbol.
        RxSymbols lv(levels.begin() + static_cast<long>(h->body_start), levels.end() - 1);
        bytes = symbols_to_bytes7(body, lv, nbits).data;
    }
    const int level = h->flag / 2;
    bool ok = true;
    if (level > 0) {
        auto r = read_fec(bytes, level);
        if (!r) return std::nullopt;
        bytes = std::move(r->payload);
        ok = r->ok;
    }
    // File body: name-length byte, name, 4-byte big-endian size, data, 4-byte CRC. This check
    // makes sure the size field can be read; the next makes sure the data and CRC fit.
    if (bytes.empty() || bytes.size() < 1u + bytes[0] + 8u) return std::nullopt;
    const std::size_t nlen = bytes[0];
    const std::uint32_t size = be32(bytes.data() + 1 + nlen);
    const std::size_t end = 1 + nlen + 4 + std::size_t(size);
    if (bytes.size() < end + 4) return std::nullopt;
    ReadFile out;
    out.path = h->path;
    out.name = safe_filename(std::string(bytes.begin() + 1, bytes.begin() + 1 + static_cast<long>(nlen)));
    out.data.assign(bytes.begin() + 1 + static_cast<long>(nlen) + 4, bytes.begin() + static_cast<long>(end));
    // The CRC covers the whole body up to the end of the data, name and size included, chained
    // after the head symbols.
    out.crc_ok = ok && head_crc(*h, std::span(bytes.data(), end)) == be32(bytes.data() + end);
    return out;
}

}  // namespace zelvo::tonecodec::frametest
