// paritycode: Reed-Solomon error correction over GF(256) (polynomial 0x11D, roots
// alpha^0 .. alpha^(nsym-1)) for the bodies of error-corrected frames.
//
// A payload is cut into blocks of at most 255 - nsym data bytes, each block gets nsym
// parity bytes, and the codewords are interleaved byte by byte so that a burst of lost
// tones is shared among the blocks. The payload length travels in front of the stream as
// a small codeword of its own (the length header), so a receiver knows how long the frame
// is before the rest has arrived.
//
// Every function is pure (constant tables only): any thread may call any of them at any
// time. Byte strings are std::vector<std::uint8_t>; inputs are borrowed spans, never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelvo::paritycode {

using Bytes = std::vector<std::uint8_t>;

// Bytes in one full codeword (data plus parity).
inline constexpr int MAX_N = 255;
// Data bytes of the length header codeword: the payload length, big-endian.
inline constexpr int HEADER_DATA = 4;

// Erasure flags of received bytes: one truth value per byte, true where the receiver knows
// the byte is unreadable. Default-constructed (or from std::nullopt) means "no flags": no
// erasure is known. A view only: the flags must outlive the call they are passed to.
class ErasureFlags {
public:
    ErasureFlags() = default;
    ErasureFlags(std::nullopt_t) {}
    ErasureFlags(const std::vector<bool>& flags) : bits_(&flags), size_(flags.size()), present_(true) {}
    ErasureFlags(std::span<const bool> flags) : bools_(flags.data()), size_(flags.size()), present_(true) {}
    // Non-zero bytes are erased.
    ErasureFlags(std::span<const std::uint8_t> flags) : bytes_(flags.data()), size_(flags.size()), present_(true) {}
    ErasureFlags(const std::vector<std::uint8_t>& flags) : ErasureFlags(std::span<const std::uint8_t>(flags)) {}

    bool present() const { return present_; }
    std::size_t size() const { return size_; }
    // Flag of byte i; i < size().
    bool operator[](std::size_t i) const {
        if (bits_) return (*bits_)[i];
        if (bools_) return bools_[i];
        return bytes_[i] != 0;
    }

private:
    const std::vector<bool>* bits_ = nullptr;
    const bool* bools_ = nullptr;
    const std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
    bool present_ = false;
};

// The payload restored by decode().
struct DecodeResult {
    Bytes data;             // the payload, plen bytes (empty when far too little arrived, see decode)
    bool ok = true;         // false when some block could not be corrected
    std::size_t corrected = 0;  // bytes changed by correction, summed over the corrected blocks
};

// Number of Reed-Solomon blocks for a payload of plen bytes with nsym parity bytes per block
// (1..254): plen / (255 - nsym), rounded up. Throws InvalidValue for an nsym outside 1..254.
std::size_t block_count(std::size_t plen, int nsym);

// Exact length of encode()'s result: plen + nsym * block_count(plen, nsym).
std::size_t stream_bytes(std::size_t plen, int nsym);

// Bytes of the length header codeword: HEADER_DATA + parity.
std::size_t header_bytes(int parity);

// The interleaved stream of `data` with nsym parity bytes per block (1..254); empty for an
// empty payload. Throws InvalidValue for an nsym outside 1..254.
Bytes encode(std::span<const std::uint8_t> data, int nsym);

// Restores a payload of plen bytes (from the length header) from a received stream.
// `stream` may be cut short or too long: bytes past stream_bytes(plen, nsym) and their flags
// are ignored, bytes that never arrived count as erased. `erased` holds one flag per byte
// of `stream` (or none). Never fails on damaged input:
//  - a block that cannot be corrected sets ok to false; its bytes in data are as the
//    corrector left them, and the other blocks are still corrected;
//  - when fewer flags are given than stream bytes are used, nothing is corrected: data holds
//    the received bytes and ok is false;
//  - a block of which more than nsym bytes never arrived cannot be restored: ok is false,
//    even when the zeros standing for those bytes happen to form a codeword;
//  - when the stream is shorter than plen, ok is false (some block lost more than its
//    parity); data is still the best-effort payload of plen bytes, unless plen is more than
//    twice the stream's length: then data is empty and nothing of size plen is made.
// Throws InvalidValue only for an nsym outside 1..254.
DecodeResult decode(std::span<const std::uint8_t> stream, ErasureFlags erased, std::size_t plen,
                    int nsym);

// The length header codeword of a payload of plen bytes: plen as 4 bytes big-endian and
// `parity` parity bytes (1..251). Throws std::out_of_range for a plen outside 0..2^32-1 and
// InvalidValue for a parity outside 1..251.
Bytes encode_header(std::int64_t plen, int parity);

// The payload length from a received header: only the first header_bytes(parity) bytes of
// `raw` are used (later ones are ignored), with their erasure flags when given. No value
// when raw is too short, fewer flags than those bytes are given, or the codeword cannot
// be corrected. Any length is returned as it stands: bounding it is the caller's job.
std::optional<std::uint32_t> decode_header(std::span<const std::uint8_t> raw, ErasureFlags erased,
                                           int parity);

}  // namespace zelvo::paritycode
