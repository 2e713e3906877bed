// Internals of paritycode: GF(256) arithmetic, the Reed-Solomon block codec and the stream
// geometry. Not part of the public interface; the tests and the benchmark reach in here.
//
// Orders: codewords, messages and the generator are stored highest power first; syndromes
// and every polynomial inside the corrector lowest power first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelvo::paritycode::detail {

// ---------------------------------------------------------------- GF(256), polynomial 0x11D

inline constexpr int GF_POLY = 0x11D;

struct GfTables {
    // EXP[i] = alpha^(i mod 255) for i in 0..509; EXP[510] = EXP[511] = 0, never read.
    std::array<std::uint8_t, 512> exp{};
    // LOG[alpha^i] = i; LOG[0] = 0 (zero has no logarithm: callers treat it apart).
    std::array<std::uint8_t, 256> log{};
};

constexpr GfTables make_gf_tables() {
    GfTables t;
    int x = 1;
    for (int i = 0; i < 255; ++i) {
        t.exp[i] = static_cast<std::uint8_t>(x);
        t.log[x] = static_cast<std::uint8_t>(i);
        x <<= 1;
        if (x & 0x100) x ^= GF_POLY;
    }
    for (int i = 255; i < 510; ++i) t.exp[i] = t.exp[i - 255];
    return t;
}

inline constexpr GfTables GF = make_gf_tables();

inline std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    if (a == 0 || b == 0) return 0;
    return GF.exp[GF.log[a] + GF.log[b]];
}

// a / b; throws std::domain_error when b is 0.
[[noreturn]] void throw_division_by_zero();
inline std::uint8_t gf_div(std::uint8_t a, std::uint8_t b) {
    if (b == 0) throw_division_by_zero();
    if (a == 0) return 0;
    return GF.exp[GF.log[a] - GF.log[b] + 255];
}

// Product table: MUL[a][b] = a * b (64 KiB), for the batched kernels' scalar paths.
const std::array<std::array<std::uint8_t, 256>, 256>& mul_table();

// Power table: POW[a][b] = alpha^(a b) for a in 0..254, b in 0..255.
const std::array<std::array<std::uint8_t, 256>, 255>& pow_table();

// Product of two polynomials in the same coefficient order; empty when either is empty.
std::vector<std::uint8_t> poly_mul(std::span<const std::uint8_t> p, std::span<const std::uint8_t> q);

// Value of p (lowest power first) at x; 0 for an empty p.
std::uint8_t poly_eval(std::span<const std::uint8_t> p, std::uint8_t x);

// ---------------------------------------------------------------- block codec

// Monic generator, highest power first: the product of (x - alpha^i), i = 0 .. nsym-1.
std::vector<std::uint8_t> generator(int nsym);

// B messages of k bytes (row-major) -> B codewords of k + nsym bytes (row-major).
std::vector<std::uint8_t> encode_blocks(std::span<const std::uint8_t> msgs, std::size_t rows,
                                        int nsym);

// B received codewords of n bytes (row-major) -> B rows of nsym syndromes S_0 .. S_(nsym-1).
std::vector<std::uint8_t> syndromes(std::span<const std::uint8_t> cw, std::size_t rows, int nsym);

// Corrects one codeword in place from its syndromes and the indexes of known-bad bytes
// (erasures, any order). Gives the number of bytes changed, or no value when the block
// cannot be corrected. Needs nsym in 1..254 and indexes within the codeword.
std::optional<int> correct(std::span<std::uint8_t> cw, std::span<const std::uint8_t> synd,
                           std::span<const int> erase_idx, int nsym);

// ---------------------------------------------------------------- batched kernels
// Work on W blocks at once ("lanes"): row i holds byte i of each of the W blocks, W bytes
// side by side, which is exactly how the interleaved stream lays out consecutive blocks.

// s[j * lanes + w] = S_j of lane w, from rows[0 .. n-1].
void syndromes_lanes(const std::uint8_t* const* rows, int n, std::size_t lanes, int nsym,
                     std::uint8_t* s);

// S_0 .. S_(nsym-1) of one codeword of n bytes (1..255) held contiguously, into s[0..nsym).
void syndromes_block(const std::uint8_t* cw, int n, int nsym, std::uint8_t* s);

// Parity of W messages of k bytes: gen is the generator without its leading 1 (nsym values,
// highest power first); out[c][w] receives parity byte c of lane w.
void parity_lanes(const std::uint8_t* const* rows, int k, std::size_t lanes, int nsym,
                  const std::uint8_t* gen, std::uint8_t* const* out);

// Chien search: the powers p in 0 .. n-1, ascending, at which c (lowest power first, degree
// deg >= 1, c[0] != 0) vanishes at alpha^(-p). Writes them to positions and gives their count.
int chien_search(const std::uint8_t* c, int deg, int n, int* positions);

// s[j] ^= mag * alpha^(p j) for j in 0 .. count-1: the change that an error of magnitude mag
// at power p (0..254, mag != 0) makes to the syndromes. s must have room for 256 bytes.
void add_scaled_powers(std::uint8_t* s, int count, int p, std::uint8_t mag);

// Which implementation the kernels use ("avx2" or "portable").
const char* kernel_name();

// Makes the kernels take the portable path (true) or the fastest one the processor allows
// (false, the default). For tests and benchmarks that compare the two.
void use_portable_kernels(bool portable);

// ---------------------------------------------------------------- stream geometry

// Data sizes of the blocks: all 255 - nsym but a smaller last one; empty for plen 0.
std::vector<std::size_t> block_sizes(std::size_t plen, int nsym);

// Position table: for each stream position, the offset in the concatenated codewords.
std::vector<std::int64_t> order(std::span<const std::size_t> lengths);

// Shape of the interleaved stream of a payload, with the position of each byte.
struct Layout {
    Layout(std::size_t plen, int nsym);

    std::size_t plen;
    int nsym;
    int k;                  // data bytes of a full block
    std::size_t blocks;     // B
    std::size_t full;       // blocks with k data bytes
    int last_len;           // codeword length of the last block (255 when it is full)
    std::size_t total;      // stream bytes

    std::size_t block_len(std::size_t b) const { return b + 1 == blocks ? last_len : MAX_N_; }
    std::size_t block_data(std::size_t b) const { return block_len(b) - nsym; }
    // Stream position of byte i of block b.
    std::size_t pos(std::size_t i, std::size_t b) const {
        if (i < static_cast<std::size_t>(last_len)) return i * blocks + b;
        return static_cast<std::size_t>(last_len) * blocks + (i - last_len) * (blocks - 1) + b;
    }

private:
    static constexpr std::size_t MAX_N_ = 255;
};

// Throws InvalidValue unless 1 <= nsym <= 254.
void check_nsym(int nsym);

}  // namespace zelvo::paritycode::detail
