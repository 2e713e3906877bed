// The receiver front end: tone features, SYNC search, symbol reading, clock tracking.
#include "tonecodec/decoder.hpp"

namespace zelvo::tonecodec {

namespace detail {
struct SegmentBanks {};
}  // namespace detail

// Clears the per-event tables and returns no events.
DecoderEvents Decoder::feed(std::span<const float>, int) {
    event_quality.clear();
    event_good.clear();
    return {};
}
void Decoder::_compute_features() {}
void Decoder::_compute_features_full() {}
void Decoder::_drop(std::int64_t k) {
    // k is clamped to [0, buffered rows]. The amplitude buffers are trimmed only in amp mode, and
    // _row is shifted so it still points at the same row: with _row 50 and k 20, it becomes 30.
    k = std::max<std::int64_t>(0, std::min<std::int64_t>(k, static_cast<std::int64_t>(_frac.rows())));
    _frac.drop_front(static_cast<std::size_t>(k));
    if (_amp_mode) {
        _amp.drop_front(static_cast<std::size_t>(k));
        _ampw.drop_front(static_cast<std::size_t>(k));
    }
    _row -= k;
}
bool Decoder::_find_sync(DecoderEvents&, bool) { return false; }
bool Decoder::_new_sync_ahead(std::int64_t) { return false; }
std::string_view Decoder::_read_symbols(DecoderEvents&) { return "more"; }
double Decoder::_balance(std::int64_t, int) const { return 0.0; }
void Decoder::_calibrate() {}
int Decoder::_level(std::int64_t, int) const { return 0; }
void Decoder::_track(int, double, double, double) {}

}  // namespace zelvo::tonecodec
