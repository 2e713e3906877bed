// The error-correction wrapping of frame bodies, on top of the paritycode library.
#include "tonecodec/frames.hpp"

#include <algorithm>

#include "zelvocommon.hpp"

#if __has_include("fec/paritycode.hpp")
#include "fec/paritycode.hpp"
#else
// Until the error-correction library joins the build, its four entry points stay weak
// references: the wrapping compiles and links, and calling it reports the missing library.
namespace zelvo::paritycode {
using Bytes = std::vector<std::uint8_t>;
[[gnu::weak]] std::size_t stream_bytes(std::size_t plen, int nsym);
[[gnu::weak]] std::size_t header_bytes(int parity);
[[gnu::weak]] Bytes encode(std::span<const std::uint8_t> data, int nsym);
[[gnu::weak]] Bytes encode_header(std::int64_t plen, int parity);
}  // namespace zelvo::paritycode
#define TONECODEC_FEC_WEAK 1
#endif

namespace zelvo::tonecodec {

namespace {

int parity_of(int level) {
    check(level >= 1 && level < static_cast<int>(FEC_PARITY.size()),
          "error-correction level must be 1 to 4 here");
#ifdef TONECODEC_FEC_WEAK
    check(&paritycode::encode != nullptr, "the error-correction library is not built in");
#endif
    return FEC_PARITY[static_cast<std::size_t>(level)];
}

}  // namespace

int fec_head_parity(int level) {
    check(level >= 0 && level < static_cast<int>(FEC_PARITY.size()),
          "error-correction level must be 0 to 4");
    return std::clamp(FEC_PARITY[static_cast<std::size_t>(level)] / 2, 8, 16);
}

Bytes fec_stream(std::span<const std::uint8_t> payload, int level) {
    const int nsym = parity_of(level);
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
