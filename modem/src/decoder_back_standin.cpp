// Stand-in for the receiver's frame completion, just enough for the front end's tests:
// plain text frames with their CRC-8, plain file frames with their header and CRC-32,
// header choices, unscrambling and lost frames. No error correction, no refinement, no
// compressed payloads. The receiver back end replaces this file.
#include <algorithm>
#include <cmath>

#include "tonecodec/coding.hpp"
#include "tonecodec/decoder.hpp"
#include "tonecodec/frames.hpp"
#include "tonecodec/text.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace {

// Converts every stored symbol from start to the end. In level mode, each symbol is paired with
// the _lv entry at the same index, and a shorter _lv gives a shorter or empty level span.
DecodedBytes body_bytes(const Decoder& d, std::size_t start) {
    if (start >= d._syms.size()) return {};
    std::span<const RxSymbol> syms(d._syms);
    syms = syms.subspan(start);
    if (d._lvl_mode) {
        std::span<const RxSymbol> lv(d._lv);
        lv = lv.subspan(std::min(start, lv.size()));
        return symbols_to_bytes7(syms, lv, d.p.bits());
    }
    return symbols_to_bytes(syms);
}

// Reads the four bytes at `at`, most significant first, into a 64-bit value.
std::uint64_t be32(const Bytes& b, std::size_t at) {
    return (std::uint64_t{b[at]} << 24) | (std::uint64_t{b[at + 1]} << 16) |
           (std::uint64_t{b[at + 2]} << 8) | std::uint64_t{b[at + 3]};
}

std::optional<FileEvent> file_event(const Decoder& d, const std::optional<std::string>& path) {
    auto [data, valid] = body_bytes(d, static_cast<std::size_t>(d._body_start));
    // The body must hold at least the length byte, the name, the size field and the four CRC
    // bytes.
    if (data.size() < 9 || data.size() < 9u + data[0]) return std::nullopt;
    Bytes head;
    // Header symbols 1 up to the body start become the CRC prefix. Any unreadable one, or one
    // above NO_TOT_CODE, clears valid and adds a zero.
    for (int i = 1; i < d._body_start && i < static_cast<int>(d._syms.size()); ++i) {
        const auto& t = d._syms[i];
        if (!t || *t > NO_TOT_CODE) valid = false;
        head.push_back(t && *t <= NO_TOT_CODE ? static_cast<std::uint8_t>(*t) : 0);
    }
    const Bytes body(data.begin(), data.end() - 4);
    const std::uint64_t crc = be32(data, data.size() - 4);
    const std::size_t n = body[0];
    FileEvent e;
    e.name = safe_filename(utf8_sanitize(std::string(body.begin() + 1, body.begin() + 1 + n)));
    const std::uint64_t size = be32(body, 1 + n);
    e.data.assign(body.begin() + 5 + static_cast<std::ptrdiff_t>(n), body.end());
    if (valid) {
        Bytes all = head;
        all.insert(all.end(), body.begin(), body.end());
        // crc_ok needs every symbol readable, a CRC-32 match over the header bytes plus the body,
        // and the declared size equal to the content length.
        e.crc_ok = crc32(all) == crc && size == e.data.size();
    }
    e.path = path;
    return e;
}

}  // namespace

std::optional<std::span<const int>> Decoder::_header_choices(std::size_t n) const {
    if (n == 0) return std::span<const int>(_FIRST_TYPES);
    if (!_ext) return std::nullopt;
    if (n == 1) return std::span<const int>(_FRAME_TYPES);
    if (n == 3) return std::span<const int>(_FLAG_TONES);
    return std::nullopt;
}

// Header symbols and tones at or above the modulus pass through. Otherwise the key at the symbol's
// body position is subtracted, modulo m.
int Decoder::_unscramble(int tone) const {
    const std::int64_t i = static_cast<std::int64_t>(_syms.size()) - _body_start;
    if (!_scrambled || i < 0) return tone;
    const int m = (kind == FrameKind::file || _fec != 0) ? FILE_TONES : TEXT_MOD;
    if (tone >= m) return tone;
    const auto k = _keystream_upto(static_cast<std::size_t>(i) + 1)[static_cast<std::size_t>(i)];
    return static_cast<int>(floor_mod(tone - k, m));
}

// Converts the whole body on every call and always returns true. It leaves _expected unset until
// the header bytes are in.
bool Decoder::_read_file_header(DecoderEvents&) {
    const auto [data, all] = body_bytes(*this, static_cast<std::size_t>(_body_start));
    if (data.empty() || data.size() < 5u + data[0]) return true;
    const std::size_t n = data[0];
    const std::uint64_t size = be32(data, 1 + n);
    file_name = safe_filename(utf8_sanitize(std::string(data.begin() + 1, data.begin() + 1 + n)));
    // The total body is 9 + n + size bytes, rounded up to whole symbols.
    const std::uint64_t bits = (9 + n + size) * 8;
    const auto per = static_cast<std::uint64_t>(p.bits());
    _expected = _body_start + static_cast<std::int64_t>((bits + per - 1) / per);
    return true;
}

// No error-correction header is ever read.
bool Decoder::_read_fec_header() { return false; }

void Decoder::_refine_body() {}

std::string_view Decoder::_end_frame(DecoderEvents& events, bool lost) {
    const int good = _good;
    const double quality = _good ? _peak_sum / _good : 0.0;
    const std::size_t n = events.size();
    const std::size_t start = static_cast<std::size_t>(_body_start);
    std::optional<std::string> path;
    if (_pathed) {
        const std::size_t a = _ext ? 1 + EXT_LEN : 1;
        const std::size_t b = std::min(start, _syms.size());
        path = a <= b ? symbols_to_path(std::span<const RxSymbol>(_syms).subspan(a, b - a)) : "";
    }
    bool made = false;
    if (!lost && _fec == 0 && kind == FrameKind::text && _syms.size() >= start + 2) {
        const std::size_t end = _syms.size() - 2;
        bool ok = true;
        for (std::size_t i = start; i < end && ok; ++i)
            ok = _syms[i] && (*_syms[i] < N_DATA || *_syms[i] == SHIFT);
        for (std::size_t i = 1; i < start && ok; ++i) ok = _syms[i] && *_syms[i] <= NO_TOT_CODE;
        const auto& c1 = _syms[end];
        const auto& c2 = _syms[end + 1];
        ok = ok && c1 && c2 && *c1 < N_DATA && *c2 < N_DATA;
        if (ok) {
            std::vector<int> all;
            // Any missing symbol before the CRC makes the text invalid.
            for (std::size_t i = 0; i < end && ok; ++i) {
                ok = _syms[i].has_value();
                all.push_back(_syms[i].value_or(0));
            }
            ok = ok && *c1 * N_DATA + *c2 == crc8(all);
        }
        const std::string text =
            symbols_to_text(std::span<const RxSymbol>(_syms).subspan(start, end - start));
        events.emplace_back(MessageEvent{text, ok, path});
        made = true;
    } else if (!lost && _fec == 0 && kind == FrameKind::file) {
        if (auto e = file_event(*this, path)) {
            if (e->crc_ok && e->data.size() > static_cast<std::size_t>(p.warn_bytes()))
                events.emplace_back(BigFileEvent{e->name, e->data.size(), p.warn_bytes()});
            events.emplace_back(std::move(*e));
            made = true;
        }
    }
    if (!made) {
        std::string what =
            kind == FrameKind::text ? partial_text() : file_name.value_or(std::string());
        std::optional<std::string> k;
        if (kind) k = std::string(frame_kind_name(*kind));
        events.emplace_back(LostEvent{std::move(what), std::move(k)});
    }
    // Records quality for each event this frame added.
    for (std::size_t i = n; i < events.size(); ++i) event_quality[i] = quality;
    _clear_frame();
    last_good = good;
    last_quality = quality;
    // Drops every buffered row before the current one.
    _drop(_row);
    return "done";
}

}  // namespace zelvo::tonecodec
