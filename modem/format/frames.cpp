/*
 * Builds the tone-symbol sequence of text and file frames, each laid out as PREAMBLE, a head, a
 * body and END. The head is a type symbol, then four extension symbols when ExtParams is given,
 * then any path symbols. A text body is either the text symbols plus a two-symbol CRC-8, or, with
 * error correction, the packed text plus a CRC-32 inside an error-correction stream. A file body
 * is name length, name, data length, data and a CRC-32, optionally error-corrected, then turned
 * into symbols and optionally scrambled. file_frame_length predicts a file frame's symbol count
 * without building it, and safe_filename reduces any sent name to a bare file name.
 */
#include "tonecodec/frames.hpp"

#include "tonecodec/coding.hpp"
#include "tonecodec/constants.hpp"
#include "tonecodec/text.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace {

// The CRC-32 of the head symbols after the first (one byte each), continued over `body`.
std::uint32_t head_crc32(std::span<const int> head, std::span<const std::uint8_t> body) {
    Bytes covered;
    covered.reserve(head.size());
    // Starting at 1 leaves the first head symbol (the type, or TYPE_EXT) out of the CRC. Each
    // later symbol is cut to one byte.
    for (std::size_t i = 1; i < head.size(); ++i) covered.push_back(static_cast<std::uint8_t>(head[i]));
    return crc32(body, crc32(covered));
}

void append_be32(Bytes& out, std::uint32_t v) {
    // Most significant byte first: 0x01020304 appends 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::vector<int> assemble(std::span<const int> head, std::span<const int> body) {
    std::vector<int> out(PREAMBLE.begin(), PREAMBLE.end());
    out.reserve(PREAMBLE.size() + head.size() + body.size() + 1);
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    // Every frame ends in one END symbol, which file_frame_length counts as its trailing +1.
    out.push_back(END);
    return out;
}

// 1234567 -> "1,234,567".
std::string grouped(std::uint64_t v) {
    std::string digits = std::to_string(v), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit, except the first, that has a multiple of three digits
        // left. In "1234567", i = 1 leaves 6 digits and i = 4 leaves 3.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// b must be nonzero, which file_frame_length checks before calling.
std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

}  // namespace

int _ext_fec(const std::optional<ExtParams>& ext) {
    // No ExtParams means level 0, that is, no error correction.
    const int level = ext ? ext->fec : 0;
    const int top = static_cast<int>(FEC_PARITY.size()) - 1;
    if (level < 0 || level > top)
        throw InvalidValue("Error correction level must be 0 to " + std::to_string(top) + ".");
    return level;
}

std::vector<int> _head(int base_type, std::span<const int> path_syms,
                       const std::optional<ExtParams>& ext) {
    std::vector<int> head;
    if (ext) {
        const int level = _ext_fec(ext);
        // The flags symbol holds the scramble flag in its lowest bit and the level above it.
        // Scrambling with level 3 gives 1 + 6 = 7.
        head = {TYPE_EXT, base_type, ext->burst_code, (ext->scramble ? 1 : 0) + 2 * level};
    } else {
        head = {base_type};
    }
    // Path symbols always come last in the head, after any extension symbols.
    head.insert(head.end(), path_syms.begin(), path_syms.end());
    return head;
}

std::vector<int> frame_symbols(std::string_view text, const std::optional<std::string>& path,
                               const std::optional<ExtParams>& ext) {
    const std::vector<int> path_syms = path ? path_to_symbols(*path) : std::vector<int>{};
    // A path turns the frame into the server variant of its type.
    const std::vector<int> head = _head(path ? TYPE_SERVER_TEXT : TYPE_TEXT, path_syms, ext);
    const std::vector<int> syms = text_to_symbols(text);
    const int level = _ext_fec(ext);
    const bool scrambled = ext && ext->scramble;

    if (level > 0) {
        // The error-correction branch packs the symbols into bytes. It then appends a CRC-32 over
        // the head (minus its first symbol) and that payload, so the error-correction stream also
        // protects the CRC.
        Bytes payload = _pack6(syms);
        append_be32(payload, head_crc32(head, payload));
        std::vector<int> body = bytes_to_symbols(fec_stream(payload, level));
        // This body is scrambled with FILE_TONES, as file bodies are, while the plain text body
        // below uses TEXT_MOD.
        if (scrambled) body = scramble(std::span<const int>(body), FILE_TONES);
        return assemble(head, body);
    }

    std::vector<int> covered = head;
    covered.insert(covered.end(), syms.begin(), syms.end());
    // Unlike the CRC-32 branch, this CRC-8 covers the whole head, including its first symbol. It
    // is sent as two base-N_DATA digits, high first, so it reads back as high × N_DATA + low.
    const int crc = crc8(covered);
    std::vector<int> body = syms;
    body.push_back(crc / N_DATA);
    body.push_back(crc % N_DATA);
    if (scrambled) body = scramble(std::span<const int>(body), TEXT_MOD);
    return assemble(head, body);
}

FileFrame file_frame_symbols(std::string_view name, std::span<const std::uint8_t> data,
                             const FileFrameOptions& options) {
    const std::string safe = safe_filename(name);
    // The name's byte length must fit the one-byte field pushed below.
    if (safe.size() > 255) throw InvalidValue("File name is too long (255 bytes max).");
    const std::uint64_t limit =
        options.max_bytes ? std::min(*options.max_bytes, FORMAT_MAX_BYTES) : FORMAT_MAX_BYTES;
    if (data.size() > limit)
        throw InvalidValue("File is too large (" + grouped(data.size()) + " bytes; the limit is " +
                           grouped(limit) + ").");

    Bytes body;
    // The layout is one length byte, the name, a 4-byte big-endian data length, the data and a
    // 4-byte CRC-32. These 9 fixed bytes are the 9 in file_frame_length.
    body.reserve(1 + safe.size() + 4 + data.size() + 4);
    body.push_back(static_cast<std::uint8_t>(safe.size()));
    body.insert(body.end(), safe.begin(), safe.end());
    append_be32(body, static_cast<std::uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());

    const std::vector<int> path_syms =
        options.path ? path_to_symbols(*options.path) : std::vector<int>{};
    const std::vector<int> head =
        _head(options.path ? TYPE_SERVER_FILE : TYPE_FILE, path_syms, options.ext);
    // The head must exist before the CRC, because the CRC covers the head's symbols after the
    // first as well as the body so far.
    append_be32(body, head_crc32(head, body));

    const int level = _ext_fec(options.ext);
    // With error correction, the whole body, CRC included, is replaced by the header-plus-blocks
    // stream.
    if (level > 0) body = fec_stream(body, level);

    FileFrame frame;
    std::vector<int> tones;
    std::vector<int> levels;
    if (options.with_levels) {
        WideSymbols wide = bytes_to_symbols7(body, options.nbits);
        tones = std::move(wide.pairs);
        levels = std::move(wide.levels);
    } else {
        tones = bytes_to_symbols(body);
    }
    // Scrambling happens after the conversion to tones and leaves the levels untouched.
    if (options.ext && options.ext->scramble) tones = scramble(std::span<const int>(tones), FILE_TONES);

    frame.symbols = assemble(head, tones);
    if (options.with_levels) {
        // Levels line up with symbols. Preamble, head and END positions get -1, and the body's
        // levels fill the middle.
        frame.levels.assign(PREAMBLE.size() + head.size(), -1);
        frame.levels.insert(frame.levels.end(), levels.begin(), levels.end());
        frame.levels.push_back(-1);
    }
    return frame;
}

std::size_t file_frame_length(std::string_view name, std::uint64_t size, const FileFrameShape& shape) {
    // 9 covers the name-length byte, the 4-byte data length and the 4-byte CRC. A 5-byte name with
    // 100 bytes of data gives 114.
    std::size_t body = 9 + safe_filename(name).size() + static_cast<std::size_t>(size);
    bool extended = shape.extended;
    if (shape.fec != 0) {
        body = fec_stream_length(body, shape.fec);
        // A nonzero level can only be sent through the extension symbols, so they are counted
        // whatever shape.extended says.
        extended = true;
    }
    check(shape.bits > 0, "bits per symbol must be positive");
    // As an example, a 114-byte body at 8 bits per symbol takes 114 symbols, and at 6 bits it
    // takes ceil(912 / 6) = 152. Preamble, type symbol, optional extension and path lengths, and
    // END are added around that.
    return PREAMBLE.size() + 1 + (extended ? EXT_LEN : 0) + (shape.pathed ? PATH_LEN : 0) +
           ceil_div(8 * body, static_cast<std::size_t>(shape.bits)) + 1;
}

std::string safe_filename(std::string_view name) {
    std::u32string s = utf8_decode(name);
    // Backslashes become slashes, so both separator styles are handled alike below.
    for (auto& c : s)
        if (c == U'\\') c = U'/';

    // Set aside a drive ("X:") or a network prefix ("//server/share").
    std::size_t start = 0;
    if (s.size() >= 2) {
        // For "//srv/sh/a.txt", server_end = 5 and share_end = 8. The last slash, also at 8, then
        // moves start to 9, giving "a.txt". A bare "//srv" skips everything and falls back to
        // "received_file".
        if (s[0] == U'/' && s[1] == U'/') {
            const auto server_end = s.find(U'/', 2);
            const auto share_end =
                server_end == std::u32string::npos ? server_end : s.find(U'/', server_end + 1);
            start = share_end == std::u32string::npos ? s.size() : share_end;
        } else if (s[1] == U':') {
            start = 2;
        }
    }
    const auto last = s.rfind(U'/');
    // The last slash counts only past the prefix, so "C:dir/f" gives "f" and "C:f" gives "f" as
    // well.
    if (last != std::u32string::npos && last + 1 > start) start = last + 1;
    std::u32string base = s.substr(std::min(start, s.size()));

    for (auto& c : base)
        if (c < 0x20 || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos)
            c = U'_';
    const auto keep = [](char32_t c) { return c != U' ' && c != U'.'; };
    auto first = std::find_if(base.begin(), base.end(), keep);
    auto end = std::find_if(base.rbegin(), base.rend(), keep).base();
    // Leading and trailing spaces and dots are trimmed, so a name such as "..." ends up empty and
    // gets the fallback name.
    std::u32string stripped = first < end ? std::u32string(first, end) : std::u32string();
    // The cut is in code points, so the UTF-8 result can still pass 255 bytes. file_frame_symbols
    // checks that limit.
    if (stripped.size() > 150) stripped.resize(150);
    return stripped.empty() ? std::string("received_file") : utf8_encode(stripped);
}

}  // namespace zelvo::tonecodec
