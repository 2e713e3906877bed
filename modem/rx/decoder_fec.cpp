// Error-corrected frames: the length codeword read while the frame arrives, and the
// correction, checks and events of the whole stream at the frame's end.
//
// A length codeword can always be made consistent from enough erasures, so noise can
// announce any length up to 2^32 - 1 bytes. A length whose stream would take longer than
// detail::MAX_BODY_AIR_S of symbols in the frame's profile is refused as damage, and
// everything done at the frame's end works on the bytes that actually arrived.
#include <algorithm>
#include <cmath>

#include "back_detail.hpp"
#include "tonecodec/coding.hpp"
#include "tonecodec/constants.hpp"
#include "tonecodec/decoder.hpp"
#include "tonecodec/events.hpp"
#include "tonecodec/frames.hpp"
#include "tonecodec/text.hpp"
#include "paritycode.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace detail {

StreamBytes symbol_bytes(std::span<const RxSymbol> syms, std::span<const RxSymbol> levels,
                         int bits) {
    check(bits >= 5 && bits <= 7, "symbol_bytes: bits must be 5 to 7");
    StreamBytes out;
    const std::size_t nbytes = syms.size() * std::size_t(bits) / 8;
    out.data.resize(nbytes);
    out.erased.resize(nbytes);
    std::uint32_t acc = 0;      // bits not yet written, at the bottom
    std::uint32_t bad = 0;      // one mark per pending bit
    int have = 0;
    std::size_t k = 0;
    const std::uint32_t mask = (1u << bits) - 1;
    for (std::size_t i = 0; i < syms.size() && k < nbytes; ++i) {
        const RxSymbol& s = syms[i];
        bool ok = s.has_value() && *s >= 0 && *s < FILE_TONES;
        int value = ok ? *s : 0;
        if (bits > 5) {
            const RxSymbol* lv = i < levels.size() ? &levels[i] : nullptr;
            bool lv_ok = lv && lv->has_value() && **lv >= 0 && **lv < (1 << (bits - 5));
            ok = ok && lv_ok;
            value = ok ? (**lv << 5) | value : 0;
        }
        acc = (acc << bits) | (std::uint32_t(value) & mask);
        bad = (bad << bits) | (ok ? 0u : mask);
        have += bits;
        while (have >= 8 && k < nbytes) {
            have -= 8;
            out.data[k] = std::uint8_t(acc >> have);
            out.erased[k] = ((bad >> have) & 0xFF) ? 1 : 0;
            ++k;
        }
        acc &= (1u << have) - 1;
        bad &= (1u << have) - 1;
    }
    return out;
}

std::uint64_t max_body_symbols(const Profile& profile) {
    return static_cast<std::uint64_t>(std::ceil(MAX_BODY_AIR_S / profile.sym_s()));
}

}  // namespace detail

}  // namespace zelvo::tonecodec

namespace zelvo::tonecodec {

std::pair<Bytes, std::vector<std::uint8_t>> Decoder::_symbol_bytes(std::size_t start,
                                                                   std::size_t stop) const {
    stop = std::min(stop, _syms.size());
    if (start >= stop) return {};
    std::span<const RxSymbol> syms = std::span<const RxSymbol>(_syms).subspan(start, stop - start);
    std::span<const RxSymbol> lv;
    if (_fec_bits > 5 && start < _lv.size())
        lv = std::span<const RxSymbol>(_lv).subspan(start, std::min(_lv.size(), stop) - start);
    detail::StreamBytes b = detail::symbol_bytes(syms, lv, _fec_bits);
    return {std::move(b.data), std::move(b.erased)};
}

bool Decoder::_read_fec_header() {
    const std::size_t b0 = static_cast<std::size_t>(_body_start);
    auto [raw, erased] = _symbol_bytes(b0, b0 + static_cast<std::size_t>(_fec_hdr_tones));
    const int parity = fec_head_parity(_fec);
    std::optional<std::uint32_t> plen = paritycode::decode_header(raw, erased, parity);
    if (!plen || *plen == 0) return false;
    const std::uint64_t bits = static_cast<std::uint64_t>(_fec_bits);
    const std::uint64_t stream_syms = (8 * fec_stream_length(*plen, _fec) + bits - 1) / bits;
    // A stream longer than any transmission carries is a damaged or false header: refuse it
    // before anything grows with it.
    if (stream_syms > detail::max_body_symbols(p)) return false;
    const int nsym = FEC_PARITY[static_cast<std::size_t>(_fec)];
    const std::uint64_t blocks = paritycode::block_count(*plen, nsym);
    _fec_plen = static_cast<std::int64_t>(*plen);
    _fec_give_up = static_cast<std::int64_t>((8 * std::uint64_t(nsym) * blocks + bits - 1) / bits);
    _expected = static_cast<std::int64_t>(b0 + stream_syms);
    _reserve_frame();
    return true;
}

Decoder::FecPayload Decoder::_fec_payload() const {
    check(_fec_plen.has_value(), "_fec_payload: the payload length is not known");
    // A spread end prepared the payload: handed over once, as the frame ends.
    if (_pending && _pending->ready && _pending->fec) return std::move(_pending->payload);
    const std::size_t plen = static_cast<std::size_t>(*_fec_plen);
    const std::size_t hb = paritycode::header_bytes(fec_head_parity(_fec));
    const std::size_t n = fec_stream_length(plen, _fec);
    auto [bytes, erased] = _symbol_bytes(static_cast<std::size_t>(_body_start));
    const std::size_t kept_end = std::min(n, bytes.size());
    const std::size_t kept = kept_end > hb ? kept_end - hb : 0;
    std::span<const std::uint8_t> stream(bytes.data() + std::min(hb, bytes.size()), kept);
    std::span<const std::uint8_t> marks(erased.data() + std::min(hb, erased.size()), kept);
    FecPayload out;
    out.unreadable = std::count(marks.begin(), marks.end(), std::uint8_t(1)) +
                     static_cast<std::int64_t>(n - hb - kept);
    paritycode::DecodeResult r =
        paritycode::decode(stream, paritycode::ErasureFlags(marks), plen,
                           FEC_PARITY[static_cast<std::size_t>(_fec)]);
    // Too little of the stream arrived to hold the payload: nothing can be made of it.
    if (r.data.size() != plen) return out;
    out.data = std::move(r.data);
    out.ok = r.ok;
    out.corrected = static_cast<std::int64_t>(r.corrected);
    return out;
}

std::optional<DecoderEvent> Decoder::_fec_event(DecoderEvents& events, const RxSymbols& syms,
                                                std::size_t body_start,
                                                const std::optional<std::string>& path) const {
    FecPayload pl = _fec_payload();
    bool head_ok = true;
    Bytes head;
    for (std::size_t i = 1; i < body_start && i < syms.size(); ++i) {
        const RxSymbol& s = syms[i];
        bool ok = s.has_value() && *s >= 0 && *s <= NO_TOT_CODE;
        head_ok = head_ok && ok;
        head.push_back(ok ? static_cast<std::uint8_t>(*s) : 0);
    }
    if (kind == FrameKind::file) {
        std::optional<FileEvent> fe = _file_event(syms, body_start, path, &pl.data, pl.ok);
        if (!fe) return std::nullopt;
        events.push_back(FecEvent{pl.corrected, pl.unreadable, pl.ok && fe->crc_ok});
        if (fe->crc_ok && fe->data.size() > static_cast<std::size_t>(p.warn_bytes()))
            events.push_back(BigFileEvent{fe->name, fe->data.size(), p.warn_bytes()});
        return DecoderEvent(std::move(*fe));
    }
    if (pl.data.size() < static_cast<std::size_t>(FEC_CRC_BYTES)) return std::nullopt;
    const std::size_t body_len = pl.data.size() - FEC_CRC_BYTES;
    std::span<const std::uint8_t> body(pl.data.data(), body_len);
    const std::uint8_t* c = pl.data.data() + body_len;
    const std::uint32_t crc = (std::uint32_t(c[0]) << 24) | (std::uint32_t(c[1]) << 16) |
                              (std::uint32_t(c[2]) << 8) | std::uint32_t(c[3]);
    const bool good = pl.ok && head_ok && crc32(body, crc32(head)) == crc;
    events.push_back(FecEvent{pl.corrected, pl.unreadable, good});
    return DecoderEvent(MessageEvent{symbols_to_text(_unpack6(body)), good, path});
}

}  // namespace zelvo::tonecodec
