// Batched kernels: syndromes and parity of many blocks at once, one byte position of all
// blocks per step. The AVX2 path multiplies 32 bytes by a constant with two nibble look-ups
// (pshufb); the portable path uses the product table. The path is chosen once, at load.
#include "rs_detail.hpp"

#include <immintrin.h>

namespace zelvo::paritycode::detail {

namespace {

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

__attribute__((target("avx2"))) NibbleTable nibble_table(std::uint8_t c) {
    alignas(32) std::uint8_t lo[32], hi[32];
    for (int v = 0; v < 16; ++v) {
        lo[v] = lo[v + 16] = gf_mul(c, static_cast<std::uint8_t>(v));
        hi[v] = hi[v + 16] = gf_mul(c, static_cast<std::uint8_t>(v << 4));
    }
    return {_mm256_load_si256(reinterpret_cast<const __m256i*>(lo)),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(hi))};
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
    if (w0 < lanes) syndromes_portable(rows, n, lanes, nsym, s, lanes, w0);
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
    if (w0 < lanes) parity_portable(rows, k, lanes, nsym, gen, out, w0);
}

const bool HAVE_AVX2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

void syndromes_lanes(const std::uint8_t* const* rows, int n, std::size_t lanes, int nsym, std::uint8_t* s) {
    if (HAVE_AVX2)
        syndromes_avx2(rows, n, lanes, nsym, s);
    else
        syndromes_portable(rows, n, lanes, nsym, s, lanes, 0);
}

void parity_lanes(const std::uint8_t* const* rows, int k, std::size_t lanes, int nsym,
                  const std::uint8_t* gen, std::uint8_t* const* out) {
    if (HAVE_AVX2)
        parity_avx2(rows, k, lanes, nsym, gen, out);
    else
        parity_portable(rows, k, lanes, nsym, gen, out, 0);
}

const char* kernel_name() { return HAVE_AVX2 ? "avx2" : "portable"; }

}  // namespace zelvo::paritycode::detail
