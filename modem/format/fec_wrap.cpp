// The error-correction wrapping of frame bodies, on top of the paritycode library.
#include "tonecodec/frames.hpp"

#include <algorithm>

#include "tonecodec/constants.hpp"
#include "paritycode.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace {

// Only levels 1 and up are accepted here, so fec_stream and fec_stream_length must not be called
// for level 0. The top level is fixed by the size of FEC_PARITY.
int parity_of(int level) {
    check(level >= 1 && level < static_cast<int>(FEC_PARITY.size()),
          "error-correction level must be 1 to 4 here");
    return FEC_PARITY[static_cast<std::size_t>(level)];
}

}  // namespace

int fec_head_parity(int level) {
    check(level >= 0 && level < static_cast<int>(FEC_PARITY.size()),
          "error-correction level must be 0 to 4");
    // The header's parity is half the body's parity, held between 8 and 16. For example, a table
    // value of 40 gives 16 and one of 10 gives 8. Unlike parity_of, this also accepts level 0.
    return std::clamp(FEC_PARITY[static_cast<std::size_t>(level)] / 2, 8, 16);
}

Bytes fec_stream(std::span<const std::uint8_t> payload, int level) {
    const int nsym = parity_of(level);
    // The stream is a header that carries the payload length, followed by the parity-coded blocks.
    // fec_stream_length must add up the same two parts.
    Bytes out = paritycode::encode_header(static_cast<std::int64_t>(payload.size()),
                                          fec_head_parity(level));
    Bytes blocks = paritycode::encode(payload, nsym);
    out.insert(out.end(), blocks.begin(), blocks.end());
    return out;
}

std::size_t fec_stream_length(std::size_t payload_len, int level) {
    const int nsym = parity_of(level);
    return paritycode::header_bytes(fec_head_parity(level)) +
           paritycode::stream_bytes(payload_len, nsym);
}

}  // namespace zelvo::tonecodec
