// Frame completion: what a Decoder reports once a frame has been read to its end or
// given up, plain file frames (header, bytes, file event), compressed payloads, and the
// two per-symbol services of the symbol reader (header choices, unscrambling).
#include <algorithm>
#include <cmath>

#include "back_detail.hpp"
#include "squeeze.hpp"
#include "tonecodec/coding.hpp"
#include "tonecodec/decoder.hpp"
#include "zelvocommon.hpp"
#include "tonecodec/frames.hpp"
#include "tonecodec/text.hpp"

namespace zelvo::tonecodec {

namespace {

// Big-endian unsigned value of 4 bytes.
std::uint32_t be32(const std::uint8_t* b) {
    // Combines the four bytes most significant first, so {0x00, 0x00, 0x01, 0x02} gives 258; the
    // caller must make sure four bytes are readable at b.
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
}

// Text of bytes as UTF-8, each undecodable sequence as U+FFFD.
std::string utf8_lossy(const std::uint8_t* b, std::size_t n) {
    // Reads exactly n bytes from b, so the bytes need no terminator.
    return utf8_sanitize(std::string_view(reinterpret_cast<const char*>(b), n));
}

}  // namespace

// ---------------------------------------------------------------- header services

std::optional<std::span<const int>> Decoder::_header_choices(std::size_t n) const {
    // Gives the allowed tones for header symbol n: the first symbol always has its own set, the
    // second and fourth are limited only when _ext is set, and every other position gets nullopt.
    if (n == 0) return std::span<const int>(_FIRST_TYPES);
    if (!_ext) return std::nullopt;
    if (n == 1) return std::span<const int>(_FRAME_TYPES);
    if (n == 3) return std::span<const int>(_FLAG_TONES);
    return std::nullopt;
}

int Decoder::_unscramble(int tone) const {
    // i is the body position of the symbol about to be stored (the count stored so far minus the
    // body start); header symbols have a negative i and pass through unchanged.
    const long long i = static_cast<long long>(_syms.size()) - _body_start;
    if (!_scrambled || i < 0) return tone;
    const int mod = (kind == FrameKind::file || _fec != 0) ? FILE_TONES : TEXT_MOD;
    // Tones at or above the modulus are not scrambled and pass through unchanged.
    if (tone < 0 || tone >= mod) return tone;
    const std::int64_t k = _key_rx.at(static_cast<std::size_t>(i));
    // floor_mod keeps the result in [0, mod): with tone 1, key 5 and mod 8, 1 - 5 = -4 becomes 4.
    return static_cast<int>(floor_mod(tone - k, mod));
}

// ---------------------------------------------------------------- file frames

DecodedBytes Decoder::_bytes(std::size_t start, std::size_t stop) const {
    // Clamps the range to the symbols stored so far; an empty range gives an empty DecodedBytes.
    stop = std::min(stop, _syms.size());
    if (start >= stop) return {};
    std::span<const RxSymbol> syms(_syms.data() + start, stop - start);
    if (!_lvl_mode) return symbols_to_bytes(syms);
    std::span<const RxSymbol> lv;
    // _lv may be shorter than _syms, so only the part of the range it covers is taken.
    if (start < _lv.size()) lv = std::span<const RxSymbol>(_lv).subspan(start, std::min(_lv.size(), stop) - start);
    if (lv.size() == syms.size()) return symbols_to_bytes7(syms, lv, p.bits());
    // A symbol without a level entry is unreadable but keeps its byte position.
    RxSymbols padded(lv.begin(), lv.end());
    // Resizing fills the missing tail with default, empty entries, so both spans have the same
    // length.
    padded.resize(syms.size());
    return symbols_to_bytes7(syms, padded, p.bits());
}

bool Decoder::_read_file_header(DecoderEvents& /*events*/) {
    const std::size_t b0 = static_cast<std::size_t>(_body_start);
    // The header is at most 1 + 255 + 4 bytes: convert no more symbols than those need.
    const std::size_t need_syms = (260 * 8 + p.bits() - 1) / p.bits();
    const Bytes data = _bytes(b0, b0 + need_syms).data;
    // While the name length byte, the name and the four size bytes are not all in, this returns
    // true and leaves file_name and _expected unset.
    if (data.empty() || data.size() < 5 + std::size_t(data[0])) return true;
    const std::size_t n = data[0];
    const std::uint64_t size = be32(&data[1 + n]);
    // The body holds 1 length byte, n name bytes, 4 size bytes, the content and a 4-byte CRC: 9 +
    // n + size bytes. With n = 4, size = 100 and 3 bits per symbol, that is 904 bits, or 302
    // symbols.
    const std::uint64_t body_syms = ((9 + n + size) * 8 + p.bits() - 1) / p.bits();
    // A size the frame could not plausibly carry is damage: give the frame up now rather
    // than read on for hours.
    if (body_syms > detail::max_body_symbols(p)) return false;
    file_name = safe_filename(utf8_lossy(&data[1], n));
    // _expected is the symbol index at which the frame's body ends.
    _expected = static_cast<std::int64_t>(b0 + body_syms);
    _reserve_frame();
    return true;
}

std::optional<FileEvent> Decoder::_file_event(const RxSymbols& syms, std::size_t body_start,
                                              const std::optional<std::string>& path,
                                              const Bytes* payload, bool valid) const {
    DecodedBytes own;
    // With no payload given, the body is converted here, and validity becomes whether every body
    // symbol was readable.
    if (payload == nullptr) {
        own = _bytes(body_start, syms.size());
        valid = own.all_readable;
        payload = &own.data;
    }
    const Bytes& data = *payload;
    // The shortest possible body is the length byte, the name, four size bytes, no content and the
    // four CRC bytes.
    if (data.size() < 9 || data.size() < 9 + std::size_t(data[0])) return std::nullopt;
    Bytes head;
    // Header symbols after the first, up to the body start, are covered by the CRC. Each must be a
    // tone in 0..NO_TOT_CODE to count as a byte. An unreadable one adds a zero and makes the CRC
    // fail.
    for (std::size_t i = 1; i < body_start && i < syms.size(); ++i) {
        const RxSymbol& s = syms[i];
        bool ok = s.has_value() && *s >= 0 && *s <= NO_TOT_CODE;
        valid = valid && ok;
        head.push_back(ok ? std::uint8_t(*s) : 0);
    }
    // The last four bytes are the big-endian CRC-32, and the content runs from after the size
    // field up to them.
    const std::size_t body_len = data.size() - 4;
    const std::uint32_t crc = be32(&data[body_len]);
    const std::size_t n = data[0];
    std::string name = safe_filename(utf8_lossy(&data[1], n));
    const std::uint64_t size = be32(&data[1 + n]);
    Bytes content(data.begin() + std::ptrdiff_t(5 + n), data.begin() + std::ptrdiff_t(body_len));
    bool crc_ok = false;
    // The CRC is checked only when everything was readable and the declared size matches the
    // content. It is chained over the header bytes first and then over the body without its CRC.
    if (valid && size == content.size()) {
        std::uint32_t c = crc32(head);
        c = crc32(std::span<const std::uint8_t>(data.data(), body_len), c);
        crc_ok = c == crc;
    }
    // The event is returned even when the check fails, with crc_ok false.
    return FileEvent{std::move(name), std::move(content), crc_ok, path};
}

// ---------------------------------------------------------------- compressed payloads

void Decoder::_unpack_events(DecoderEvents& events, std::size_t start) {
    const std::string_view suffix = squeeze::COMP_SUFFIX;
    // Only events from index start onward are looked at. A file qualifies only if its CRC passed
    // and its name ends in the suffix, ignoring case.
    for (std::size_t i = start; i < events.size(); ++i) {
        auto* f = std::get_if<FileEvent>(&events[i]);
        if (!f || !f->crc_ok) continue;
        std::string lower = ascii_lower(f->name);
        if (lower.size() < suffix.size() || lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        auto opened = squeeze::unpack(std::string_view(reinterpret_cast<const char*>(f->data.data()), f->data.size()),
                                      detail::RX_MAX_UNPACKED);
        if (!opened) continue;
        PackedEvent packed{f->data.size(), opened->data.size()};
        DecoderEvent restored;
        if (opened->kind == squeeze::KIND_TEXT) {
            // Each byte above 127 becomes U+FFFD (three bytes): the text is at most three
            // times the unpacked cap, reserved exactly.
            std::size_t high = 0;
            for (unsigned char c : opened->data) high += c >= 128;
            std::string text;
            text.reserve(opened->data.size() + 2 * high);
            for (unsigned char c : opened->data) {
                if (c < 128) text.push_back(static_cast<char>(c));
                else text += "\xEF\xBF\xBD";
            }
            // Restored text is marked as valid, since the packed file already passed its CRC.
            restored = MessageEvent{std::move(text), true, f->path};
        } else {
            std::u32string wide = utf8_decode(f->name);
            // The restored file is named after the packed one with the suffix removed. If nothing
            // is left, it gets a fixed default name.
            std::u32string cut = wide.size() > suffix.size() ? wide.substr(0, wide.size() - suffix.size()) : U"";
            std::string base = cut.empty() ? std::string("received_file") : utf8_encode(cut);
            restored = FileEvent{safe_filename(base), Bytes(opened->data.begin(), opened->data.end()), true, f->path};
        }
        // The packed event is replaced by a PackedEvent and the restored event goes right after
        // it; the extra increment steps past the restored event.
        events[i] = packed;
        events.insert(events.begin() + std::ptrdiff_t(i) + 1, std::move(restored));
        ++i;
    }
}

// ---------------------------------------------------------------- frame completion

std::string_view Decoder::_end_frame(DecoderEvents& events, bool lost) {
    // With a spread end, everything needed later is saved in _pending and "wait" is returned.
    // Receiving stops, and no event is made here.
    if (_spread_end(lost)) {
        // A long frame: its end is worked through over the next feed calls and the frame
        // ends then (the decoder reads no further rows meanwhile; they wait).
        auto end = std::make_shared<detail::FrameEnd>();
        end->lost = lost;
        // Refinement is set up only for file or error-corrected frames, and only when there are
        // candidates to refine.
        if (_refine && (kind == FrameKind::file || _fec != 0) && _refine_candidates() > 0)
            end->pass = std::make_unique<detail::Refinement>(
                _srows, static_cast<std::size_t>(_body_start), REFINE_PASSES,
                [this](std::size_t from, std::span<const detail::Refined> d) { _apply_refined(from, d); });
        end->fec = _fec != 0 && _fec_plen && *_fec_plen != 0;
        // Bytes are needed for error-corrected frames and for file frames that are neither lost
        // nor error-corrected.
        end->want_bytes = end->fec || (!lost && _fec == 0 && kind == FrameKind::file);
        // _next_hop minus the buffered row count is the absolute index of the first buffered row.
        // Adding it turns the relative keep point into an absolute one that stays valid while rows
        // are dropped.
        end->keep_abs = _next_hop - static_cast<std::int64_t>(_frac.rows()) + _keep_after_frame();
        _pending = std::move(end);
        receiving = false;
        return "wait";
    }
    // Without a spread end, refinement runs here, unless it has already been done.
    if (_refine && (kind == FrameKind::file || _fec != 0) && !_refined) _refine_body();
    const int good = _good;
    // Quality is the mean peak over the good symbols, or 0 when there are none.
    const double quality = _good > 0 ? _peak_sum / _good : 0.0;
    const std::size_t n = events.size();
    const RxSymbols& syms = _syms;
    const std::size_t start = static_cast<std::size_t>(_body_start);

    std::optional<std::string> path;
    if (_pathed) {
        // The path symbols run from after the first symbol (and after the EXT_LEN extension
        // symbols when _ext is set) up to the body start. If there is no room, the path is empty.
        std::size_t a = _ext ? 1 + EXT_LEN : 1;
        std::size_t b = std::min(start, syms.size());
        path = a < b ? symbols_to_path(std::span<const RxSymbol>(syms.data() + a, b - a)) : std::string();
    }

    bool made = false;
    if (_fec != 0 && _fec_plen && *_fec_plen != 0) {
        if (auto ev = _fec_event(events, syms, start, path)) {
            events.push_back(std::move(*ev));
            made = true;
        }
    } else if (!lost && _fec == 0 && kind == FrameKind::text && syms.size() >= start + 2) {
        events.push_back(_text_event(syms, start, path));
        made = true;
    } else if (!lost && _fec == 0 && kind == FrameKind::file) {
        // When a spread end has already converted the body, its bytes and their readability are
        // used instead of converting again.
        const bool ready = _pending && _pending->ready;
        if (auto fe = ready ? _file_event(syms, start, path, &_pending->bytes.data, _pending->all_readable)
                            : _file_event(syms, start, path)) {
            // A BigFileEvent goes before the file event only when the CRC passed and the content
            // is larger than the warning size.
            if (fe->crc_ok && fe->data.size() > static_cast<std::size_t>(p.warn_bytes()))
                events.push_back(BigFileEvent{fe->name, fe->data.size(), p.warn_bytes()});
            events.push_back(std::move(*fe));
            made = true;
        }
    }
    // If no event was made, a LostEvent carries the partial text or the known file name, and the
    // frame kind if there is one.
    if (!made) {
        std::string what;
        if (kind == FrameKind::text) what = partial_text();
        else if (file_name) what = *file_name;
        std::optional<std::string> k;
        if (kind) k = std::string(frame_kind_name(*kind));
        events.push_back(LostEvent{std::move(what), std::move(k)});
    }
    // Only this frame's events are unpacked, so events from earlier frames are left alone.
    _unpack_events(events, n);
    // Quality and good count are recorded for each event index this frame added, including the
    // restored ones.
    for (std::size_t i = n; i < events.size(); ++i) {
        event_quality[i] = quality;
        event_good[i] = good;
    }
    // The keep point is taken before the frame state is cleared, since it depends on the frame's
    // start.
    const std::int64_t keep_from = _keep_after_frame();
    _clear_frame();
    last_good = good;
    last_quality = quality;
    _drop(keep_from);
    return "done";
}

// Returns the relative row from which buffered rows are kept after the frame.
std::int64_t Decoder::_keep_after_frame() const {
    // A frame started on a weak SYNC (high sensitivity only) keeps its last twelve symbol
    // periods, after its own start, for the search: a real SYNC may have begun in them.
    if (!_weak_start()) return _row;
    const std::int64_t start = _start_abs - (_next_hop - static_cast<std::int64_t>(_frac.rows()));
    // The result never goes past _row or back to the frame's own start. With _row 100, twelve
    // symbol periods of 48 rows and a relative start of 70, max(52, 71) gives 71.
    return std::min(_row, std::max(_row - 12 * HOPS_PER_SYM, start + 1));
}

MessageEvent Decoder::_text_event(const RxSymbols& syms, std::size_t start,
                                  const std::optional<std::string>& path) const {
    // The last two symbols are the CRC-8, written as two base-N_DATA digits.
    const std::size_t end = syms.size() - 2;
    std::span<const RxSymbol> body(syms.data() + start, end - start);
    bool ok = std::all_of(body.begin(), body.end(), [](const RxSymbol& s) {
        // Body symbols must be data tones or SHIFT.
        return s.has_value() && *s >= 0 && (*s < N_DATA || *s == SHIFT);
    });
    for (std::size_t i = 1; ok && i < start; ++i)
        ok = syms[i].has_value() && *syms[i] >= 0 && *syms[i] <= NO_TOT_CODE;
    const RxSymbol& c1 = syms[end];
    const RxSymbol& c2 = syms[end + 1];
    ok = ok && c1 && c2 && *c1 >= 0 && *c1 < N_DATA && *c2 >= 0 && *c2 < N_DATA;
    if (ok) {
        std::vector<int> vals;
        vals.reserve(end);
        // The CRC covers every symbol before the two CRC symbols, the header included.
        for (std::size_t i = 0; i < end; ++i) vals.push_back(syms[i].value_or(0));
        // The first symbol may be any tone the reader accepted; crc8 takes byte values.
        ok = std::all_of(vals.begin(), vals.end(), [](int v) { return v >= 0 && v <= 255; }) &&
             *c1 * N_DATA + *c2 == crc8(vals);
    }
    // The decoded text is returned even when ok is false, so the message's validity is flagged
    // rather than dropped.
    return MessageEvent{symbols_to_text(body), ok, path};
}

}  // namespace zelvo::tonecodec
