// Body coding: the whitening keystream and scrambler, bytes to base-32 tones and to the
// wide (6- or 7-bit) coding and back, and 6-bit packing of text symbols.
// Pure functions, except the keystream cache, which any thread may use at once.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "constants.hpp"

namespace zelvo::tonecodec {

// ---------------------------------------------------------------- scrambler

// The first n keystream values (each 0 to 2^24 - 1). A view into the shared cache:
// valid for the life of the process, never changed, never to be written.
std::span<const std::int64_t> _keystream(std::size_t n);
// At least n keystream values: the shared array of the smallest power of two >= n,
// and at least 4096 values. Lock-free for every size that has been made before.
std::span<const std::int64_t> _keystream_upto(std::size_t n);

// The keystream value at position i, made on the spot: cheap for positions asked in
// increasing order (a receiver unscrambling a long body), and without growing the shared
// cache, which keeps what it makes for the life of the process.
class KeystreamCursor {
public:
    std::int64_t at(std::size_t i) {
        if (i < next_) {
            x_ = KEYSTREAM_SEED;
            next_ = 0;
        }
        while (next_ <= i) {
            x_ ^= x_ << 13;
            x_ ^= x_ >> 17;
            x_ ^= x_ << 5;
            ++next_;
        }
        return x_ >> 8;
    }

private:
    std::uint32_t x_ = KEYSTREAM_SEED;
    std::size_t next_ = 0;  // values made so far; x_ is value next_ - 1
};

// Rotates each symbol below `mod` by sign * k[i] within 0..mod-1 (sign 1 scrambles,
// -1 unscrambles); unreadable symbols and symbols of `mod` or more pass unchanged.
// `mod` is TEXT_MOD or FILE_TONES.
RxSymbols scramble(std::span<const RxSymbol> body, int mod, int sign = 1);
std::vector<int> scramble(std::span<const int> body, int mod, int sign = 1);

// Length of the longest run of equal consecutive symbols; 0 for none.
std::size_t longest_run(std::span<const int> syms);

// ---------------------------------------------------------------- byte bodies

// Bytes to base-32 tones (0 to 31), most significant bit first, zero-padded.
std::vector<int> bytes_to_symbols(std::span<const std::uint8_t> data);

// Decoded bytes and whether every symbol was readable.
struct DecodedBytes {
    Bytes data;
    bool all_readable = true;
};
// Base-32 tones back to floor(5k/8) bytes; an unreadable tone (no value, or 32 or more)
// counts as 0 and clears all_readable.
DecodedBytes symbols_to_bytes(std::span<const RxSymbol> syms);

// The wide coding: per symbol a pair index (0 to 31) and a level (bank or balance).
struct WideSymbols {
    std::vector<int> pairs;
    std::vector<int> levels;
};
// nbits is the profile's bits(): 7 for AXFAST, 6 for XXXFAST_NEW (5 to 16 accepted).
WideSymbols bytes_to_symbols7(std::span<const std::uint8_t> data, int nbits = 7);
// Only as many positions as the shorter sequence holds are decoded; a position is
// readable when its tone is below FILE_TONES and its level has a value.
DecodedBytes symbols_to_bytes7(std::span<const RxSymbol> syms, std::span<const RxSymbol> levels,
                               int nbits = 7);

// ---------------------------------------------------------------- packed text

// Text symbols (0 to 37), 6 bits each, padded with 1 bits to whole bytes.
Bytes _pack6(std::span<const int> syms);
// Packed text back to symbols; a trailing TEXT_PAD_SYMBOL group is dropped, and groups
// of TEXT_MOD or more become no value.
RxSymbols _unpack6(std::span<const std::uint8_t> data);

// Plain symbols as received symbols (all readable).
inline RxSymbols as_received(std::span<const int> syms) { return RxSymbols(syms.begin(), syms.end()); }

}  // namespace zelvo::tonecodec
