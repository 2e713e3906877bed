// Kernels: syndromes and parity of many blocks at once, one byte position of all blocks per
// step; the syndromes of a single block; the Chien search and the syndrome update of the
// corrector. The AVX2 path multiplies 32 bytes by a constant with two nibble look-ups
// (pshufb); the portable path uses the product and power tables. The path is chosen once,
// at load (tests and benchmarks may force the portable one).
#include "rs_detail.hpp"

#include <immintrin.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace zelvo::paritycode::detail {

namespace {

// POW[a][b] = alpha^(a b): row a holds the powers of alpha^a, and column q of row t is
// the term alpha^(q t) of the Chien search at the point alpha^q = alpha^(-(255 - q)).
constexpr auto POW = [] {
    std::array<std::array<std::uint8_t, 256>, 255> t{};
    for (int a = 0; a < 255; ++a)
        for (int b = 0; b < 256; ++b) t[a][b] = GF.exp[(a * b) % 255];
    return t;
}();

// Nibble tables of every constant c: bytes 0..15 hold c * v, bytes 16..31 hold c * (v << 4).
constexpr auto NIBBLES = [] {
    std::array<std::array<std::uint8_t, 32>, 256> t{};
    for (int c = 1; c < 256; ++c)
        for (int v = 1; v < 16; ++v) {
            t[c][v] = GF.exp[GF.log[c] + GF.log[v]];
            t[c][16 + v] = GF.exp[GF.log[c] + GF.log[v << 4]];
        }
    return t;
}();

int chien_portable(const std::uint8_t* c, int deg, int n, int* positions) {
    // Term t at power p is c[t] * alpha^(-p t) = c[t] * POW[t][255 - p]: two look-ups.
    const auto& M = mul_table();
    std::array<const std::uint8_t*, 256> pow_row, mul_row;
    int terms = 0;
    for (int t = 1; t <= deg; ++t) {
        if (c[t] == 0) continue;
        pow_row[terms] = POW[t].data();
        mul_row[terms] = M[c[t]].data();
        ++terms;
    }
    // A polynomial of degree deg has at most deg roots: stop once they are all found.
    int found = 0;
    for (int p = 0; p < n && found < deg; ++p) {
        const int q = 255 - p;
        std::uint8_t v = c[0];
        for (int s = 0; s < terms; ++s) v ^= mul_row[s][pow_row[s][q]];
        if (v == 0) positions[found++] = p;
    }
    return found;
}

void syndromes_portable(const std::uint8_t* const* rows, int n, std::size_t lanes, int nsym,
                        std::uint8_t* s, std::size_t stride, std::size_t w0) {
    const auto& M = mul_table();
    for (int j = 0; j < nsym; ++j) {
        const auto& row = M[GF.exp[j]];
        std::uint8_t* acc = s + j * stride;
        for (std::size_t w = w0; w < lanes; ++w) acc[w] = 0;
        for (int i = 0; i < n; ++i) {
            const std::uint8_t* x = rows[i];
            for (std::size_t w = w0; w < lanes; ++w) acc[w] = row[acc[w]] ^ x[w];
        }
    }
}

// One codeword, syndromes J0 .. J0+7: eight independent Horner chains share each byte.
// The product rows sit at fixed offsets from one base, so each step is a single look-up.
template <int J0>
void syndromes_block_8(const std::uint8_t* cw, int n, std::uint8_t* s) {
    const std::uint8_t* M = mul_table()[0].data();
    constexpr auto row = [](int j) { return std::size_t{256} * GF.exp[j]; };
    std::size_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
    for (int i = 0; i < n; ++i) {
        const std::size_t x = cw[i];
        a0 = M[row(J0) + a0] ^ x;
        a1 = M[row(J0 + 1) + a1] ^ x;
        a2 = M[row(J0 + 2) + a2] ^ x;
        a3 = M[row(J0 + 3) + a3] ^ x;
        a4 = M[row(J0 + 4) + a4] ^ x;
        a5 = M[row(J0 + 5) + a5] ^ x;
        a6 = M[row(J0 + 6) + a6] ^ x;
        a7 = M[row(J0 + 7) + a7] ^ x;
    }
    const std::uint8_t out[8] = {std::uint8_t(a0), std::uint8_t(a1), std::uint8_t(a2), std::uint8_t(a3),
                                 std::uint8_t(a4), std::uint8_t(a5), std::uint8_t(a6), std::uint8_t(a7)};
    std::memcpy(s + J0, out, 8);
}

template <std::size_t... G>
constexpr auto make_groups(std::index_sequence<G...>) {
    return std::array<void (*)(const std::uint8_t*, int, std::uint8_t*), sizeof...(G)>{&syndromes_block_8<8 * G>...};
}

void syndromes_block_portable(const std::uint8_t* cw, int n, int nsym, std::uint8_t* s) {
    static constexpr auto groups = make_groups(std::make_index_sequence<32>());
    // Whole groups of eight into a scratch row (the last group may run past nsym).
    std::uint8_t all[256];
    for (int g = 0; 8 * g < nsym; ++g) groups[g](cw, n, all);
    std::memcpy(s, all, nsym);
}

void parity_portable(const std::uint8_t* const* rows, int k, std::size_t lanes, int nsym,
                     const std::uint8_t* gen, std::uint8_t* const* out, std::size_t w0) {
    const auto& M = mul_table();
    std::array<std::uint8_t, 256> rem;
    for (std::size_t w = w0; w < lanes; ++w) {
        rem.fill(0);
        for (int j = 0; j < k; ++j) {
            const std::uint8_t fb = rows[j][w] ^ rem[0];
            const auto& row = M[fb];
            for (int c = 0; c + 1 < nsym; ++c) rem[c] = rem[c + 1] ^ row[gen[c]];
            rem[nsym - 1] = row[gen[nsym - 1]];
        }
        for (int c = 0; c < nsym; ++c) out[c][w] = rem[c];
    }
}

// Nibble tables of a constant: lo[v] = c * v, hi[v] = c * (v << 4), in both 128-bit halves.
struct NibbleTable {
    __m256i lo, hi;
};

__attribute__((target("avx2"))) inline NibbleTable nibble_table(std::uint8_t c) {
    const auto* t = NIBBLES[c].data();
    return {_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t))),
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16)))};
}

__attribute__((target("avx2"))) inline __m256i mulc(__m256i x, const NibbleTable& t, __m256i mask) {
    const __m256i lo = _mm256_and_si256(x, mask);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), mask);
    return _mm256_xor_si256(_mm256_shuffle_epi8(t.lo, lo), _mm256_shuffle_epi8(t.hi, hi));
}

__attribute__((target("avx2"))) inline __m256i load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline void store(std::uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

__attribute__((target("avx2"))) void syndromes_avx2(const std::uint8_t* const* rows, int n,
                                                     std::size_t lanes, int nsym, std::uint8_t* s) {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    std::size_t w0 = 0;
    for (; w0 + 32 <= lanes; w0 += 32) {
        int j = 0;
        // Four syndromes at a time: four independent chains share each load.
        for (; j + 4 <= nsym; j += 4) {
            const NibbleTable t0 = nibble_table(GF.exp[j]), t1 = nibble_table(GF.exp[j + 1]);
            const NibbleTable t2 = nibble_table(GF.exp[j + 2]), t3 = nibble_table(GF.exp[j + 3]);
            __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
            for (int i = 0; i < n; ++i) {
                const __m256i x = load(rows[i] + w0);
                a0 = _mm256_xor_si256(mulc(a0, t0, mask), x);
                a1 = _mm256_xor_si256(mulc(a1, t1, mask), x);
                a2 = _mm256_xor_si256(mulc(a2, t2, mask), x);
                a3 = _mm256_xor_si256(mulc(a3, t3, mask), x);
            }
            store(s + j * lanes + w0, a0);
            store(s + (j + 1) * lanes + w0, a1);
            store(s + (j + 2) * lanes + w0, a2);
            store(s + (j + 3) * lanes + w0, a3);
        }
        for (; j < nsym; ++j) {
            const NibbleTable t0 = nibble_table(GF.exp[j]);
            __m256i a0 = _mm256_setzero_si256();
            for (int i = 0; i < n; ++i) a0 = _mm256_xor_si256(mulc(a0, t0, mask), load(rows[i] + w0));
            store(s + j * lanes + w0, a0);
        }
    }
    if (w0 == lanes) return;
    // The last few lanes, zero-padded to a whole vector.
    const std::size_t rest = lanes - w0;
    alignas(32) std::uint8_t pad[255 * 32];
    const std::uint8_t* pad_rows[255] = {};
    for (int i = 0; i < n; ++i) {
        std::uint8_t* row = pad + 32 * i;
        std::memcpy(row, rows[i] + w0, rest);
        std::memset(row + rest, 0, 32 - rest);
        pad_rows[i] = row;
    }
    alignas(32) std::uint8_t out[254 * 32];
    syndromes_avx2(pad_rows, n, 32, nsym, out);
    for (int j = 0; j < nsym; ++j) std::memcpy(s + j * lanes + w0, out + 32 * j, rest);
}

// One codeword, 32 syndromes per vector: byte i adds cw[i] * alpha^(p j) to S_j, p its
// power, so each step multiplies a row of powers by the byte (a constant for that step).
template <int NV>
__attribute__((target("avx2"))) void syndromes_block_avx2(const std::uint8_t* cw, int n, std::uint8_t* s) {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    __m256i acc[NV];
    for (auto& a : acc) a = _mm256_setzero_si256();
    for (int i = 0; i < n; ++i) {
        const NibbleTable t = nibble_table(cw[i]);
        const std::uint8_t* row = POW[n - 1 - i].data();
        for (int v = 0; v < NV; ++v) acc[v] = _mm256_xor_si256(acc[v], mulc(load(row + 32 * v), t, mask));
    }
    for (int v = 0; v < NV; ++v) store(s + 32 * v, acc[v]);
}

void syndromes_block_avx2(const std::uint8_t* cw, int n, int nsym, std::uint8_t* s) {
    alignas(32) std::uint8_t out[256];
    switch ((nsym + 31) / 32) {
    case 1: syndromes_block_avx2<1>(cw, n, out); break;
    case 2: syndromes_block_avx2<2>(cw, n, out); break;
    case 3: syndromes_block_avx2<3>(cw, n, out); break;
    case 4: syndromes_block_avx2<4>(cw, n, out); break;
    case 5: syndromes_block_avx2<5>(cw, n, out); break;
    case 6: syndromes_block_avx2<6>(cw, n, out); break;
    case 7: syndromes_block_avx2<7>(cw, n, out); break;
    default: syndromes_block_avx2<8>(cw, n, out); break;
    }
    std::memcpy(s, out, nsym);
}

__attribute__((target("avx2"))) void parity_avx2(const std::uint8_t* const* rows, int k, std::size_t lanes,
                                                  int nsym, const std::uint8_t* gen, std::uint8_t* const* out) {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    std::size_t w0 = 0;
    if (lanes >= 32) {
        NibbleTable tables[254];
        for (int c = 0; c < nsym; ++c) tables[c] = nibble_table(gen[c]);
        __m256i rem[254];
        for (; w0 + 32 <= lanes; w0 += 32) {
            for (int c = 0; c < nsym; ++c) rem[c] = _mm256_setzero_si256();
            for (int j = 0; j < k; ++j) {
                const __m256i fb = _mm256_xor_si256(load(rows[j] + w0), rem[0]);
                const __m256i lo = _mm256_and_si256(fb, mask);
                const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(fb, 4), mask);
                for (int c = 0; c + 1 < nsym; ++c)
                    rem[c] = _mm256_xor_si256(rem[c + 1], _mm256_xor_si256(_mm256_shuffle_epi8(tables[c].lo, lo),
                                                                           _mm256_shuffle_epi8(tables[c].hi, hi)));
                rem[nsym - 1] = _mm256_xor_si256(_mm256_shuffle_epi8(tables[nsym - 1].lo, lo),
                                                 _mm256_shuffle_epi8(tables[nsym - 1].hi, hi));
            }
            for (int c = 0; c < nsym; ++c) store(out[c] + w0, rem[c]);
        }
    }
    if (w0 == lanes) return;
    // The last few lanes, zero-padded to a whole vector.
    const std::size_t rest = lanes - w0;
    alignas(32) std::uint8_t pad[255 * 32], par[254 * 32];
    const std::uint8_t* pad_rows[255] = {};
    std::uint8_t* par_rows[254] = {};
    for (int i = 0; i < k; ++i) {
        std::uint8_t* row = pad + 32 * i;
        std::memcpy(row, rows[i] + w0, rest);
        std::memset(row + rest, 0, 32 - rest);
        pad_rows[i] = row;
    }
    for (int c = 0; c < nsym; ++c) par_rows[c] = par + 32 * c;
    parity_avx2(pad_rows, k, 32, nsym, gen, par_rows);
    for (int c = 0; c < nsym; ++c) std::memcpy(out[c] + w0, par_rows[c], rest);
}

// All 256 points at once, 32 per vector: lane q is the point alpha^q, the power p = 255 - q.
// The roots are read from the zero bytes, highest lane (lowest power) first.
__attribute__((target("avx2"))) int chien_avx2(const std::uint8_t* c, int deg, int n, int* positions) {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    __m256i acc[8];
    for (auto& a : acc) a = _mm256_set1_epi8(static_cast<char>(c[0]));
    for (int t = 1; t <= deg; ++t) {
        if (c[t] == 0) continue;
        const NibbleTable tab = nibble_table(c[t]);
        const std::uint8_t* row = POW[t].data();
        for (int g = 0; g < 8; ++g) acc[g] = _mm256_xor_si256(acc[g], mulc(load(row + 32 * g), tab, mask));
    }
    int found = 0;
    for (int g = 7; g >= 0; --g) {
        auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(acc[g], _mm256_setzero_si256())));
        while (bits) {
            const int bit = 31 - __builtin_clz(bits);
            bits &= ~(1u << bit);
            const int p = 255 - (32 * g + bit);
            if (p >= n) return found;
            positions[found++] = p;
        }
    }
    return found;
}

__attribute__((target("avx2"))) void add_scaled_powers_avx2(std::uint8_t* s, int count, int p, std::uint8_t mag) {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const NibbleTable tab = nibble_table(mag);
    for (int j = 0; j < count; j += 32)
        store(s + j, _mm256_xor_si256(load(s + j), mulc(load(POW[p].data() + j), tab, mask)));
}

void add_scaled_powers_portable(std::uint8_t* s, int count, int p, std::uint8_t mag) {
    const auto& row = mul_table()[mag];
    const std::uint8_t* powers = POW[p].data();
    for (int j = 0; j < count; ++j) s[j] ^= row[powers[j]];
}

const bool HAVE_AVX2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

std::atomic<bool> use_avx2{HAVE_AVX2};

}  // namespace

void syndromes_lanes(const std::uint8_t* const* rows, int n, std::size_t lanes, int nsym, std::uint8_t* s) {
    if (use_avx2.load(std::memory_order_relaxed))
        syndromes_avx2(rows, n, lanes, nsym, s);
    else
        syndromes_portable(rows, n, lanes, nsym, s, lanes, 0);
}

void syndromes_block(const std::uint8_t* cw, int n, int nsym, std::uint8_t* s) {
    if (use_avx2.load(std::memory_order_relaxed))
        syndromes_block_avx2(cw, n, nsym, s);
    else
        syndromes_block_portable(cw, n, nsym, s);
}

void parity_lanes(const std::uint8_t* const* rows, int k, std::size_t lanes, int nsym,
                  const std::uint8_t* gen, std::uint8_t* const* out) {
    if (use_avx2.load(std::memory_order_relaxed))
        parity_avx2(rows, k, lanes, nsym, gen, out);
    else
        parity_portable(rows, k, lanes, nsym, gen, out, 0);
}

int chien_search(const std::uint8_t* c, int deg, int n, int* positions) {
    return use_avx2.load(std::memory_order_relaxed) ? chien_avx2(c, deg, n, positions) : chien_portable(c, deg, n, positions);
}

void add_scaled_powers(std::uint8_t* s, int count, int p, std::uint8_t mag) {
    if (use_avx2.load(std::memory_order_relaxed))
        add_scaled_powers_avx2(s, count, p, mag);
    else
        add_scaled_powers_portable(s, count, p, mag);
}

const std::array<std::array<std::uint8_t, 256>, 255>& pow_table() { return POW; }

const char* kernel_name() { return use_avx2.load(std::memory_order_relaxed) ? "avx2" : "portable"; }

void use_portable_kernels(bool portable) { use_avx2.store(HAVE_AVX2 && !portable); }

}  // namespace zelvo::paritycode::detail
