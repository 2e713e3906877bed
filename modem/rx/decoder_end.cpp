// The end of a long frame, spread over the feed calls that follow it: the refinement
// pass, the body's symbols turned into bytes, the Reed-Solomon blocks corrected one by one
// and the refinement store freed as it goes, a budget of work per call. The events are
// those the frame's end gives when it runs at once, only later.
#include <algorithm>

#include "back_detail.hpp"
#include "tonecodec/coding.hpp"
#include "tonecodec/constants.hpp"
#include "tonecodec/decoder.hpp"
#include "tonecodec/events.hpp"
#include "tonecodec/frames.hpp"
#include "paritycode.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace {

constexpr std::size_t PIECE = 4096;                 // symbols turned into bytes at a time
constexpr std::size_t PIECE_UNITS = PIECE / 8;
constexpr std::size_t RELEASE_PER_CALL = 8;         // refinement store chunks freed per call

// Corrects block b of an interleaved stream (laid out as paritycode's encoder lays it)
// on its own, into out.data, as paritycode::decode does for every block of the stream.
void decode_block(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> marks, std::size_t plen,
                  int nsym, std::size_t b, Decoder::FecPayload& out) {
    const std::size_t k = static_cast<std::size_t>(paritycode::MAX_N - nsym);
    const std::size_t r = plen % k;
    const std::size_t blocks = plen / k + (r ? 1 : 0);
    const std::size_t last_len = r ? r + static_cast<std::size_t>(nsym) : paritycode::MAX_N;
    const std::size_t total = plen + static_cast<std::size_t>(nsym) * blocks;
    const std::size_t avail = std::min(stream.size(), total);
    const std::size_t n = b + 1 == blocks ? last_len : paritycode::MAX_N;
    const std::size_t size = n - static_cast<std::size_t>(nsym);
    std::uint8_t cw[paritycode::MAX_N];
    bool erased[paritycode::MAX_N];
    int lost = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t p = i < last_len ? i * blocks + b : last_len * blocks + (i - last_len) * (blocks - 1) + b;
        cw[i] = p < avail ? stream[p] : 0;
        erased[i] = p >= avail || marks[p] != 0;
        lost += p >= stream.size();
    }
    std::uint8_t* dst = out.data.data() + b * k;
    if (lost > nsym) {
        // More bytes never arrived than the parity restores: the block stays unknown.
        out.ok = false;
        std::copy_n(cw, size, dst);
        return;
    }
    paritycode::DecodeResult one = paritycode::decode(std::span<const std::uint8_t>(cw, n),
                                                      std::span<const bool>(erased, n), size, nsym);
    std::copy_n(one.data.begin(), size, dst);
    out.ok = out.ok && one.ok;
    out.corrected += static_cast<std::int64_t>(one.corrected);
}

}  // namespace

bool Decoder::_spread_end(bool lost) const {
    if (_final || _pending) return false;
    const std::size_t b0 = static_cast<std::size_t>(_body_start);
    if (_syms.size() <= b0 || _syms.size() - b0 <= END_SPREAD_MIN) return false;
    const bool refine = _refine && (kind == FrameKind::file || _fec != 0) && !_refined && _refine_candidates() > 0;
    const bool bytes = (_fec != 0 && _fec_plen && *_fec_plen != 0) || (!lost && _fec == 0 && kind == FrameKind::file);
    return refine || bytes;
}

bool Decoder::_continue_end(DecoderEvents& events) {
    if (_end_step(events)) return true;
    _trim_waiting(_pending->keep_abs, _pending->held);
    return false;
}

bool Decoder::_end_step(DecoderEvents& events) {
    detail::FrameEnd& e = *_pending;
    std::size_t budget = _final ? SIZE_MAX : _end_budget;
    if (e.unpack) {
        if (!e.pass) _srows.release(RELEASE_PER_CALL);
        return _unpack_step(events, budget);
    }
    // The refinement store goes a few chunks per call once the pass is over.
    if (!e.pass) _srows.release(RELEASE_PER_CALL);
    if (e.pass) {
        // A decision weighs with its columns: 32 make one unit.
        const std::size_t per = std::max<std::size_t>(1, _srows.cols() / 32);
        if (!e.pass->step(budget == SIZE_MAX ? budget : std::max<std::size_t>(1, budget / per))) return false;
        e.pass.reset();
        _refined = true;
        if (!_final) return false;  // the rest on the next call
    }
    _refined = true;
    const std::size_t b0 = static_cast<std::size_t>(_body_start);
    if (e.want_bytes && !e.bytes_done) {
        if (e.next < b0) {
            e.next = b0;
            const std::size_t bits = static_cast<std::size_t>(e.fec ? _fec_bits : p.bits());
            e.bytes.data.reserve((_syms.size() - b0) * bits / 8);
            if (e.fec) e.bytes.erased.reserve(e.bytes.data.capacity());
        }
        while (e.next < _syms.size()) {
            if (budget < PIECE_UNITS) return false;
            budget -= PIECE_UNITS;
            // Pieces of a multiple of 8 symbols give whole bytes: joined, they are the
            // bytes of the whole body.
            const std::size_t stop = std::min(e.next + PIECE, _syms.size());
            if (e.fec) {
                auto [data, marks] = _symbol_bytes(e.next, stop);
                e.bytes.data.insert(e.bytes.data.end(), data.begin(), data.end());
                e.bytes.erased.insert(e.bytes.erased.end(), marks.begin(), marks.end());
            } else {
                DecodedBytes d = _bytes(e.next, stop);
                e.bytes.data.insert(e.bytes.data.end(), d.data.begin(), d.data.end());
                e.all_readable = e.all_readable && d.all_readable;
            }
            e.next = stop;
        }
        e.bytes_done = true;
    }
    if (e.fec && !e.blocks_done) {
        const std::size_t plen = static_cast<std::size_t>(*_fec_plen);
        const int nsym = FEC_PARITY[static_cast<std::size_t>(_fec)];
        const std::size_t hb = paritycode::header_bytes(fec_head_parity(_fec));
        const std::size_t n = fec_stream_length(plen, _fec);
        const std::size_t have = e.bytes.data.size();
        const std::size_t kept = std::min(n, have) > hb ? std::min(n, have) - hb : 0;
        std::span<const std::uint8_t> stream(e.bytes.data.data() + std::min(hb, have), kept);
        std::span<const std::uint8_t> marks(e.bytes.erased.data() + std::min(hb, have), kept);
        if (!e.blocks_started) {
            e.blocks_started = true;
            e.payload.unreadable = std::count(marks.begin(), marks.end(), std::uint8_t(1)) +
                                   static_cast<std::int64_t>(n - hb - kept);
            if (kept < plen && plen - kept > kept) {
                // Far too little arrived: nothing of the payload's size is made.
                e.blocks_done = true;
            } else {
                e.payload.data.resize(plen);
                e.payload.ok = true;
            }
        }
        const std::size_t blocks = paritycode::block_count(plen, nsym);
        while (!e.blocks_done && e.next_block < blocks) {
            if (budget < END_BLOCK_UNITS) return false;
            budget -= END_BLOCK_UNITS;
            decode_block(stream, marks, plen, nsym, e.next_block++, e.payload);
        }
        e.blocks_done = true;
        e.bytes = {};
    }
    if (_srows.size() && !_final) return false;  // the rest of the store on later calls
    e.ready = true;
    // A large compressed payload makes the frame wait once more while it is opened.
    return _end_frame(events, e.lost) != "wait";
}

}  // namespace zelvo::tonecodec
