// Frame completion: what a Decoder reports once a frame has been read to its end or
// given up, plain file frames (header, bytes, file event), compressed payloads, and the
// two per-symbol services of the symbol reader (header choices, unscrambling).
#include <algorithm>

#include "back_detail.hpp"
#include "tonecodec/coding.hpp"
#include "tonecodec/constants.hpp"
#include "tonecodec/decoder.hpp"
#include "tonecodec/events.hpp"
#include "tonecodec/frames.hpp"
#include "tonecodec/text.hpp"
#include "squeeze.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace {

// Big-endian unsigned value of 4 bytes.
std::uint32_t be32(const std::uint8_t* b) {
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
}

// Text of bytes as UTF-8, each undecodable sequence as U+FFFD.
std::string utf8_lossy(const std::uint8_t* b, std::size_t n) {
    return utf8_sanitize(std::string_view(reinterpret_cast<const char*>(b), n));
}

}  // namespace

// ---------------------------------------------------------------- header services

std::optional<std::span<const int>> Decoder::_header_choices(std::size_t n) const {
    if (n == 0) return std::span<const int>(_FIRST_TYPES);
    if (!_ext) return std::nullopt;
    if (n == 1) return std::span<const int>(_FRAME_TYPES);
    if (n == 3) return std::span<const int>(_FLAG_TONES);
    return std::nullopt;
}

int Decoder::_unscramble(int tone) const {
    const long long i = static_cast<long long>(_syms.size()) - _body_start;
    if (!_scrambled || i < 0) return tone;
    const int mod = (kind == FrameKind::file || _fec != 0) ? FILE_TONES : TEXT_MOD;
    if (tone < 0 || tone >= mod) return tone;
    const std::int64_t k = _key_rx.at(static_cast<std::size_t>(i));
    return static_cast<int>(floor_mod(tone - k, mod));
}

// ---------------------------------------------------------------- file frames

DecodedBytes Decoder::_bytes(std::size_t start, std::size_t stop) const {
    stop = std::min(stop, _syms.size());
    if (start >= stop) return {};
    std::span<const RxSymbol> syms(_syms.data() + start, stop - start);
    if (!_lvl_mode) return symbols_to_bytes(syms);
    std::span<const RxSymbol> lv;
    if (start < _lv.size()) lv = std::span<const RxSymbol>(_lv).subspan(start, std::min(_lv.size(), stop) - start);
    if (lv.size() == syms.size()) return symbols_to_bytes7(syms, lv, p.bits());
    // A symbol without a level entry is unreadable but keeps its byte position.
    RxSymbols padded(lv.begin(), lv.end());
    padded.resize(syms.size());
    return symbols_to_bytes7(syms, padded, p.bits());
}

bool Decoder::_read_file_header(DecoderEvents& /*events*/) {
    const std::size_t b0 = static_cast<std::size_t>(_body_start);
    // The header is at most 1 + 255 + 4 bytes: convert no more symbols than those need.
    const std::size_t need_syms = (260 * 8 + p.bits() - 1) / p.bits();
    const Bytes data = _bytes(b0, b0 + need_syms).data;
    if (data.empty() || data.size() < 5 + std::size_t(data[0])) return true;
    const std::size_t n = data[0];
    const std::uint64_t size = be32(&data[1 + n]);
    const std::uint64_t body_syms = ((9 + n + size) * 8 + p.bits() - 1) / p.bits();
    // A size the frame could not plausibly carry is damage: give the frame up now rather
    // than read on for hours.
    if (body_syms > detail::max_body_symbols(p)) return false;
    file_name = safe_filename(utf8_lossy(&data[1], n));
    _expected = static_cast<std::int64_t>(b0 + body_syms);
    _reserve_frame();
    return true;
}

std::optional<FileEvent> Decoder::_file_event(const RxSymbols& syms, std::size_t body_start,
                                              const std::optional<std::string>& path,
                                              const Bytes* payload, bool valid) const {
    DecodedBytes own;
    if (payload == nullptr) {
        own = _bytes(body_start, syms.size());
        valid = own.all_readable;
        payload = &own.data;
    }
    const Bytes& data = *payload;
    if (data.size() < 9 || data.size() < 9 + std::size_t(data[0])) return std::nullopt;
    Bytes head;
    for (std::size_t i = 1; i < body_start && i < syms.size(); ++i) {
        const RxSymbol& s = syms[i];
        bool ok = s.has_value() && *s >= 0 && *s <= NO_TOT_CODE;
        valid = valid && ok;
        head.push_back(ok ? std::uint8_t(*s) : 0);
    }
    const std::size_t body_len = data.size() - 4;
    const std::uint32_t crc = be32(&data[body_len]);
    const std::size_t n = data[0];
    std::string name = safe_filename(utf8_lossy(&data[1], n));
    const std::uint64_t size = be32(&data[1 + n]);
    Bytes content(data.begin() + std::ptrdiff_t(5 + n), data.begin() + std::ptrdiff_t(body_len));
    bool crc_ok = false;
    if (valid && size == content.size()) {
        std::uint32_t c = crc32(head);
        c = crc32(std::span<const std::uint8_t>(data.data(), body_len), c);
        crc_ok = c == crc;
    }
    return FileEvent{std::move(name), std::move(content), crc_ok, path};
}

// ---------------------------------------------------------------- compressed payloads

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// A file event that carries a good container.
bool is_container(const DecoderEvent& ev) {
    const auto* f = std::get_if<FileEvent>(&ev);
    if (!f || !f->crc_ok) return false;
    const std::string_view suffix = squeeze::COMP_SUFFIX;
    std::string lower = ascii_lower(f->name);
    return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string_view payload_of(const DecoderEvent& ev) {
    const Bytes& d = std::get<FileEvent>(ev).data;
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// Bytes above 127 among data[from, to).
std::size_t count_high(const std::string& data, std::size_t from, std::size_t to) {
    std::size_t high = 0;
    for (std::size_t k = from; k < to; ++k) high += static_cast<unsigned char>(data[k]) >= 128;
    return high;
}

// data[from, to) as text, each byte above 127 as U+FFFD, appended to text.
void append_text(const std::string& data, std::size_t from, std::size_t to, std::string& text) {
    for (std::size_t k = from; k < to; ++k) {
        const unsigned char c = static_cast<unsigned char>(data[k]);
        if (c < 128) text.push_back(static_cast<char>(c));
        else text += REPLACEMENT;
    }
}

// Puts the PackedEvent and the restored Message/File event in place of the container
// events[i]; `text` or `file` is what the container held.
void restore(DecoderEvents& events, std::size_t i, std::size_t unpacked, int kind, std::string text, Bytes file) {
    const FileEvent& f = std::get<FileEvent>(events[i]);
    PackedEvent packed{f.data.size(), unpacked};
    DecoderEvent restored;
    if (kind == squeeze::KIND_TEXT) {
        restored = MessageEvent{std::move(text), true, f.path};
    } else {
        const std::string_view suffix = squeeze::COMP_SUFFIX;
        std::u32string wide = utf8_decode(f.name);
        std::u32string cut = wide.size() > suffix.size() ? wide.substr(0, wide.size() - suffix.size()) : U"";
        std::string base = cut.empty() ? std::string("received_file") : utf8_encode(cut);
        restored = FileEvent{safe_filename(base), std::move(file), true, f.path};
    }
    events[i] = packed;
    events.insert(events.begin() + std::ptrdiff_t(i) + 1, std::move(restored));
}

}  // namespace

bool Decoder::_unpack_events(DecoderEvents& events, std::size_t start, bool at_once) {
    at_once = at_once || _final;
    for (std::size_t i = start; i < events.size(); ++i) {
        if (!is_container(events[i])) continue;
        squeeze::Unpacker unpacker(payload_of(events[i]), detail::RX_MAX_UNPACKED);
        if (unpacker.step(at_once ? SIZE_MAX : UNPACK_AT_ONCE) == squeeze::Unpacker::Status::running) {
            // Too much for one call: the frame's events wait with the container. The
            // unpacker reads the container's bytes where they are; moving the events
            // moves those bytes' buffer, not the bytes.
            auto u = std::make_unique<detail::Unpacking>();
            u->held.assign(std::make_move_iterator(events.begin() + std::ptrdiff_t(start)),
                           std::make_move_iterator(events.end()));
            events.resize(start);
            u->at = i - start;
            u->unpacker.emplace(std::move(unpacker));
            if (!_pending) {
                // A frame ended at once so far: it waits like a spread end.
                _pending = std::make_shared<detail::FrameEnd>();
                _pending->keep_abs = _next_hop - static_cast<std::int64_t>(_frac.rows()) + _keep_after_frame();
                _pending->ready = true;
                receiving = false;
            }
            _pending->unpack = std::move(u);
            return true;
        }
        auto opened = std::move(unpacker).result();
        if (!opened) continue;
        std::string text;
        Bytes file;
        if (opened->kind == squeeze::KIND_TEXT) {
            // Each byte above 127 becomes U+FFFD (three bytes): reserved exactly.
            text.reserve(opened->data.size() + 2 * count_high(opened->data, 0, opened->data.size()));
            append_text(opened->data, 0, opened->data.size(), text);
        } else {
            file.assign(opened->data.begin(), opened->data.end());
        }
        restore(events, i, opened->data.size(), opened->kind, std::move(text), std::move(file));
        ++i;
    }
    return false;
}

bool Decoder::_unpack_step(DecoderEvents& events, std::size_t budget) {
    detail::Unpacking& u = *_pending->unpack;
    std::size_t bytes = budget == SIZE_MAX ? SIZE_MAX : std::max<std::size_t>(1, budget) * UNPACK_BYTES_PER_UNIT;
    if (!u.opened) {
        if (u.unpacker->step(bytes) == squeeze::Unpacker::Status::running) return false;
        auto opened = std::move(*u.unpacker).result();
        u.unpacker.reset();
        if (!opened) {
            // Not a container after all: the file is delivered as it came.
            u.opened.emplace(squeeze::Unpacked{-1, {}});
        } else {
            u.opened = std::move(opened);
            if (u.opened->kind == squeeze::KIND_FILE) u.file.reserve(u.opened->data.size());
        }
        if (!_final) return false;  // the rest on the next call
    }
    const std::string& data = u.opened->data;
    // Converting or copying a byte costs less than decoding it.
    const std::size_t piece = bytes == SIZE_MAX ? SIZE_MAX : bytes * 4;
    if (u.opened->kind == squeeze::KIND_TEXT) {
        if (!u.counted) {
            const std::size_t to = data.size() - u.pos < piece ? data.size() : u.pos + piece;
            u.high += count_high(data, u.pos, to);
            u.pos = to;
            if (u.pos < data.size()) return false;
            u.counted = true;
            u.pos = 0;
            u.text.reserve(data.size() + 2 * u.high);
            if (!_final) return false;
        }
        const std::size_t to = data.size() - u.pos < piece ? data.size() : u.pos + piece;
        append_text(data, u.pos, to, u.text);
        u.pos = to;
        if (u.pos < data.size()) return false;
    } else if (u.opened->kind == squeeze::KIND_FILE) {
        const std::size_t to = data.size() - u.pos < piece ? data.size() : u.pos + piece;
        u.file.insert(u.file.end(), data.begin() + std::ptrdiff_t(u.pos), data.begin() + std::ptrdiff_t(to));
        u.pos = to;
        if (u.pos < data.size()) return false;
    }
    // Open: the frame's events come now, as they would have at its end.
    const std::size_t n = events.size();
    events.insert(events.end(), std::make_move_iterator(u.held.begin()), std::make_move_iterator(u.held.end()));
    const std::size_t i = n + u.at;
    if (u.opened->kind >= 0) {
        const std::size_t size = data.size();
        const int kind = u.opened->kind;
        std::string text = std::move(u.text);
        Bytes file = std::move(u.file);
        u.opened.reset();
        restore(events, i, size, kind, std::move(text), std::move(file));
    }
    const int good = u.good;
    const double quality = u.quality;
    _unpack_events(events, u.opened ? i + 1 : i + 2, true);
    _finish_frame(events, n, good, quality);
    return true;
}

// ---------------------------------------------------------------- frame completion

std::string_view Decoder::_end_frame(DecoderEvents& events, bool lost) {
    if (_spread_end(lost)) {
        // A long frame: its end is worked through over the next feed calls and the frame
        // ends then (the decoder reads no further rows meanwhile; they wait).
        auto end = std::make_shared<detail::FrameEnd>();
        end->lost = lost;
        if (_refine && (kind == FrameKind::file || _fec != 0) && _refine_candidates() > 0)
            end->pass = std::make_unique<detail::Refinement>(
                _srows, static_cast<std::size_t>(_body_start), REFINE_PASSES,
                [this](std::size_t from, std::span<const detail::Refined> d) { _apply_refined(from, d); });
        end->fec = _fec != 0 && _fec_plen && *_fec_plen != 0;
        end->want_bytes = end->fec || (!lost && _fec == 0 && kind == FrameKind::file);
        end->keep_abs = _next_hop - static_cast<std::int64_t>(_frac.rows()) + _keep_after_frame();
        _pending = std::move(end);
        receiving = false;
        return "wait";
    }
    if (_refine && (kind == FrameKind::file || _fec != 0) && !_refined) _refine_body();
    const int good = _good;
    const double quality = _good > 0 ? _peak_sum / _good : 0.0;
    const std::size_t n = events.size();
    const RxSymbols& syms = _syms;
    const std::size_t start = static_cast<std::size_t>(_body_start);

    std::optional<std::string> path;
    if (_pathed) {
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
        const bool ready = _pending && _pending->ready;
        if (auto fe = ready ? _file_event(syms, start, path, &_pending->bytes.data, _pending->all_readable)
                            : _file_event(syms, start, path)) {
            if (fe->crc_ok && fe->data.size() > static_cast<std::size_t>(p.warn_bytes()))
                events.push_back(BigFileEvent{fe->name, fe->data.size(), p.warn_bytes()});
            events.push_back(std::move(*fe));
            made = true;
        }
    }
    if (!made) {
        std::string what;
        if (kind == FrameKind::text) what = partial_text();
        else if (file_name) what = *file_name;
        std::optional<std::string> k;
        if (kind) k = std::string(frame_kind_name(*kind));
        events.push_back(LostEvent{std::move(what), std::move(k)});
    }
    if (_unpack_events(events, n)) {
        _pending->unpack->good = good;
        _pending->unpack->quality = quality;
        return "wait";
    }
    _finish_frame(events, n, good, quality);
    return "done";
}

void Decoder::_finish_frame(DecoderEvents& events, std::size_t n, int good, double quality) {
    for (std::size_t i = n; i < events.size(); ++i) {
        event_quality[i] = quality;
        event_good[i] = good;
    }
    const bool lost_only = std::all_of(events.begin() + static_cast<std::ptrdiff_t>(n), events.end(),
                                       [](const DecoderEvent& e) { return std::holds_alternative<LostEvent>(e); });
    const std::int64_t keep_from = _keep_after_frame(lost_only);
    _clear_frame();
    last_good = good;
    last_quality = quality;
    _drop(keep_from);
}

std::int64_t Decoder::_keep_after_frame(bool lost) const {
    // A frame started on a weak SYNC (high sensitivity only) keeps its last twelve symbol
    // periods, after its own start, for the search: a real SYNC may have begun in them.
    // So does a lost frame whose search was opened below the default: it may have started
    // a few symbols before a real SYNC and ended at its first symbol, before it could give
    // way to it.
    if (!_weak_start() && !(lost && _opened_low)) return _row;
    const std::int64_t start = _start_abs - (_next_hop - static_cast<std::int64_t>(_frac.rows()));
    return std::min(_row, std::max(_row - 12 * HOPS_PER_SYM, start + 1));
}

MessageEvent Decoder::_text_event(const RxSymbols& syms, std::size_t start,
                                  const std::optional<std::string>& path) const {
    const std::size_t end = syms.size() - 2;
    std::span<const RxSymbol> body(syms.data() + start, end - start);
    bool ok = std::all_of(body.begin(), body.end(), [](const RxSymbol& s) {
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
        for (std::size_t i = 0; i < end; ++i) vals.push_back(syms[i].value_or(0));
        // The first symbol may be any tone the reader accepted; crc8 takes byte values.
        ok = std::all_of(vals.begin(), vals.end(), [](int v) { return v >= 0 && v <= 255; }) &&
             *c1 * N_DATA + *c2 == crc8(vals);
    }
    return MessageEvent{symbols_to_text(body), ok, path};
}

}  // namespace zelvo::tonecodec
