// Drives a Decoder's frame completion with symbols instead of audio: it stores frame
// symbols the way the symbol reader does (header step, unscrambling, length headers,
// END) so that the back end can be tested on exact frames and exact damage.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tonecodec.hpp"

namespace zelvo::tonecodec {

// Events print in their short form in test failures.
template <class T>
    requires requires { T::kind_name; }
void PrintTo(const T& event, std::ostream* os) {
    *os << describe_event(DecoderEvent(event));
}
inline void PrintTo(const DecoderEvent& event, std::ostream* os) { *os << describe_event(event); }

// n bytes of a fixed pattern that covers every byte value.
inline Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
}

// The events' kinds, comma-separated: how a test states which events came, in order.
inline std::string kinds(const DecoderEvents& evs) {
    std::string out;
    for (const auto& e : evs) out += std::string(out.empty() ? "" : ",") + std::string(event_kind(e));
    return out;
}

}  // namespace zelvo::tonecodec

namespace zelvo::tonecodec::rxtest {

// One received symbol: its tone (none = weak), its level or bank, and its peak score.
struct Sym {
    std::optional<int> tone;
    std::optional<int> level = 0;
    double peak = 0.9;
};

// Frame symbols from built ones: the preamble is dropped; `levels` (one per built symbol,
// as file_frame_symbols gives them) may be empty.
inline std::vector<Sym> received(const std::vector<int>& frame, const std::vector<int>& levels = {}) {
    std::vector<Sym> out;
    for (std::size_t i = PREAMBLE.size(); i < frame.size(); ++i) {
        Sym s{frame[i]};
        if (!levels.empty()) s.level = levels[i] < 0 ? 0 : levels[i];
        out.push_back(s);
    }
    return out;
}

// Starts a frame in d as a SYNC would.
inline void start_frame(Decoder& d) {
    d._clear_frame();
    d.receiving = true;
}

// Stores one symbol as the reader would (header step, lengths, END) and returns true
// when the frame ended with it (its events are then in `events`).
inline bool feed_symbol(Decoder& d, const Sym& s, DecoderEvents& events) {
    auto end = [&](bool lost) {
        d._end_frame(events, lost);
        return true;
    };
    if (d._refine) {
        // Rows r-1, r, r+1 over the body columns: the decided column scores the peak.
        const std::size_t m = d._body_cols.size();
        std::vector<float> rows(3 * m, 0.01f);
        if (s.tone && *s.tone < FILE_TONES) {
            int col = *s.tone;  // the rows hold the tone as sent (still scrambled)
            if (s.level && *s.level > 0) col += FILE_TONES * *s.level;
            if (col < int(m)) rows[m + std::size_t(col)] = float(s.peak);
        }
        d._srows.push(rows.data());
    }
    if (!s.tone) {
        d._syms.push_back(std::nullopt);
        d._lv.push_back(std::nullopt);
        return false;
    }
    const int tone = *s.tone;
    if (tone == END && !(d._expected && (d.kind == FrameKind::file || d._fec != 0))) return end(false);
    d._syms.push_back(d._unscramble(tone));
    d._lv.push_back(s.level);
    d._good += 1;
    d._peak_sum += s.peak;
    const std::size_t n = d._syms.size();
    // Header step.
    if (n == 1 && tone == TYPE_EXT) {
        d._ext = true;
    } else if (n == 1 || (d._ext && n == 2)) {
        if (tone == TYPE_TEXT || tone == TYPE_SERVER_TEXT) {
            d.kind = FrameKind::text;
        } else if (tone == TYPE_FILE || tone == TYPE_SERVER_FILE) {
            d.kind = FrameKind::file;
        } else {
            d.kind.reset();
            return end(true);
        }
        d._pathed = tone == TYPE_SERVER_TEXT || tone == TYPE_SERVER_FILE;
        d._body_start = int(n) + (d._ext ? EXT_LEN - 1 : 0) + (d._pathed ? PATH_LEN : 0);
    } else if (d._ext && n == 3) {
        if (tone > NO_TOT_CODE) return end(true);
    } else if (d._ext && n == 4) {
        if (tone > 9) return end(true);
        d._scrambled = tone % 2 == 1;
        d._fec = tone / 2;
        if (d._fec > 0) {
            d._fec_bits = (d._lvl_mode && d.kind == FrameKind::file) ? d.p.bits() : 5;
            const int hb = 4 + fec_head_parity(d._fec);
            d._fec_hdr_tones = (8 * hb + d._fec_bits - 1) / d._fec_bits;
        }
    } else if (d._fec > 0 && !d._expected && n >= std::size_t(d._body_start + d._fec_hdr_tones)) {
        if (!d._read_fec_header()) return end(true);
    } else if (d.kind == FrameKind::file && d._fec == 0 && !d._expected && n > std::size_t(d._body_start)) {
        if (!d._read_file_header(events)) return end(true);
    }
    if ((d.kind == FrameKind::file || d._fec > 0) && d._expected && *d._expected != 0 &&
        std::int64_t(n) >= *d._expected)
        return end(false);
    return false;
}

// Feeds symbols into d as its reader would, until the frame ends (or, with lost_after,
// gives the frame up after that many symbols; also when the symbols run out). Returns
// the events of the frame.
inline DecoderEvents feed_symbols(Decoder& d, const std::vector<Sym>& syms,
                                  std::optional<std::size_t> lost_after = std::nullopt) {
    DecoderEvents events;
    start_frame(d);
    bool ended = false;
    for (std::size_t i = 0; i < syms.size() && !ended; ++i) {
        if (lost_after && i == *lost_after) break;
        ended = feed_symbol(d, syms[i], events);
    }
    if (!ended) d._end_frame(events, true);
    // A long body's refinement may still be under way: the end of the audio completes it.
    if (d._pending) {
        d._final = true;
        while (d._pending) d._continue_end(events);
        d._final = false;
    }
    return events;
}

}  // namespace zelvo::tonecodec::rxtest
