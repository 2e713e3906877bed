// Feeds the Reed-Solomon stream decoder what a damaged frame could hand it: any stream,
// any erasure flags (none, fewer or more than the stream's bytes), any payload length
// and parity. A second mode encodes a payload, damages it within the code's power and
// checks that it comes back. Nothing may crash, and the result must keep its promises.
#include "paritycode.hpp"

#include <cstdint>
#include <vector>

using namespace zelvo::paritycode;

namespace {

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
};

void arbitrary(Reader r) {
    const int nsym = 1 + r.byte() % 254;
    const std::uint8_t how = r.byte();
    std::size_t plen = std::size_t(r.byte()) << 8 | r.byte();
    if (how & 1) plen <<= 8;  // lengths far beyond the stream
    std::vector<std::uint8_t> stream(r.p, r.p + r.n);
    std::vector<std::uint8_t> flags;
    if (how & 2) {
        flags.resize((how & 4) ? stream.size() / 2 : stream.size() + 3);
        for (std::size_t i = 0; i < flags.size(); ++i) flags[i] = stream.empty() ? 0 : stream[i % stream.size()] & 1;
    }
    DecodeResult res = decode(stream, (how & 2) ? ErasureFlags(flags) : ErasureFlags(), plen, nsym);
    if (!res.data.empty() && res.data.size() != plen) __builtin_trap();
    if (res.data.empty() && plen != 0 && plen <= 2 * stream.size()) __builtin_trap();

    const int parity = 1 + r.byte() % 251;
    (void)decode_header(stream, (how & 2) ? ErasureFlags(flags) : ErasureFlags(), parity);
}

// A payload, encoded, with a burst of erased bytes no longer than the parity of one
// block (so no block loses more than it can restore), and with the erased bytes set to
// anything: it must come back whole.
void round_trip(Reader r) {
    const int nsym = 1 + r.byte() % 64;
    const std::size_t burst = r.byte() % (std::size_t(nsym) + 1);
    const std::size_t start_hint = std::size_t(r.byte()) << 8 | r.byte();
    const std::size_t plen = std::min<std::size_t>(r.n, 3000);
    const std::vector<std::uint8_t> payload(r.p, r.p + plen);
    Bytes stream = encode(payload, nsym);
    if (stream.size() != stream_bytes(plen, nsym)) __builtin_trap();
    std::vector<std::uint8_t> erased(stream.size(), 0);
    if (!stream.empty()) {
        const std::size_t start = start_hint % stream.size();
        for (std::size_t k = 0; k < burst && start + k < stream.size(); ++k) {
            erased[start + k] = 1;
            stream[start + k] = static_cast<std::uint8_t>(start_hint + k * 77);
        }
    }
    DecodeResult res = decode(stream, ErasureFlags(erased), plen, nsym);
    if (!res.ok || res.data != payload) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader r{data, size};
    if (r.byte() & 1) round_trip(r);
    else arbitrary(r);
    return 0;
}
