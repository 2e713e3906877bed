// Reed-Solomon block codec: generator, systematic encoding and syndromes of many blocks at
// once, and the errors-and-erasures corrector of one block.
#include "rs_detail.hpp"

#include "zelvocommon.hpp"

namespace zelvo::paritycode::detail {

void check_nsym(int nsym) {
    if (nsym < 1 || nsym > 254) throw InvalidValue("The number of parity bytes per block must be 1 to 254.");
}

std::vector<std::uint8_t> generator(int nsym) {
    std::vector<std::uint8_t> g{1};
    for (int i = 0; i < nsym; ++i) {
        const std::uint8_t r = GF.exp[i];
        std::vector<std::uint8_t> next(g.size() + 1, 0);
        for (std::size_t j = 0; j < g.size(); ++j) {
            next[j] ^= g[j];
            next[j + 1] ^= gf_mul(g[j], r);
        }
        g = std::move(next);
    }
    return g;
}

std::vector<std::uint8_t> encode_blocks(std::span<const std::uint8_t> msgs, std::size_t rows, int nsym) {
    check_nsym(nsym);
    if (rows == 0) return {};
    const std::size_t k = msgs.size() / rows;
    check(k * rows == msgs.size() && k + nsym <= 255, "encode_blocks: bad message shape");
    const std::size_t n = k + nsym;
    const auto gen = generator(nsym);
    std::vector<std::uint8_t> out(rows * n);
    std::vector<const std::uint8_t*> in_rows(k);
    std::vector<std::uint8_t*> par_rows(nsym);
    // The kernels want one row per byte position across blocks: transpose in and out.
    std::vector<std::uint8_t> cols(k * rows), par(nsym * rows);
    for (std::size_t b = 0; b < rows; ++b)
        for (std::size_t i = 0; i < k; ++i) cols[i * rows + b] = msgs[b * k + i];
    for (std::size_t i = 0; i < k; ++i) in_rows[i] = cols.data() + i * rows;
    for (int c = 0; c < nsym; ++c) par_rows[c] = par.data() + c * rows;
    parity_lanes(in_rows.data(), static_cast<int>(k), rows, nsym, gen.data() + 1, par_rows.data());
    for (std::size_t b = 0; b < rows; ++b) {
        std::copy_n(msgs.begin() + b * k, k, out.begin() + b * n);
        for (int c = 0; c < nsym; ++c) out[b * n + k + c] = par[c * rows + b];
    }
    return out;
}

std::vector<std::uint8_t> syndromes(std::span<const std::uint8_t> cw, std::size_t rows, int nsym) {
    check_nsym(nsym);
    if (rows == 0) return {};
    const std::size_t n = cw.size() / rows;
    check(n * rows == cw.size() && n <= 255, "syndromes: bad codeword shape");
    if (rows < 16) {  // a few rows are cheaper one by one than transposed into a batch
        std::vector<std::uint8_t> out(rows * nsym);
        for (std::size_t b = 0; b < rows; ++b)
            syndromes_block(cw.data() + b * n, static_cast<int>(n), nsym, out.data() + b * nsym);
        return out;
    }
    std::vector<std::uint8_t> cols(n * rows), s(nsym * rows), out(rows * nsym);
    std::vector<const std::uint8_t*> in_rows(n);
    for (std::size_t b = 0; b < rows; ++b)
        for (std::size_t i = 0; i < n; ++i) cols[i * rows + b] = cw[b * n + i];
    for (std::size_t i = 0; i < n; ++i) in_rows[i] = cols.data() + i * rows;
    syndromes_lanes(in_rows.data(), static_cast<int>(n), rows, nsym, s.data());
    for (std::size_t b = 0; b < rows; ++b)
        for (int j = 0; j < nsym; ++j) out[b * nsym + j] = s[j * rows + b];
    return out;
}

namespace {

// A polynomial of at most 512 coefficients, lowest power first, without heap allocation.
// Only the first len coefficients are ever read, so the storage is left uninitialised.
struct Poly {
    std::array<std::uint8_t, 512> c;
    int len = 0;

    void assign(const Poly& o) {
        std::copy_n(o.c.begin(), o.len, c.begin());
        len = o.len;
    }
    // Grows (with zeros) or shrinks to n coefficients, 0 <= n <= 512.
    void resize(int n) {
        if (n > len) std::fill(c.begin() + len, c.begin() + n, 0);
        len = n;
    }
};

// The non-zero terms of a polynomial, for evaluation at powers of alpha by two look-ups
// per term: c_t * alpha^(x t) = MUL[c_t][POW[t][x]].
struct TermPoly {
    explicit TermPoly(const Poly& p) {
        const auto& M = mul_table();
        const auto& P = pow_table();
        for (int t = 0; t < p.len; ++t)
            if (p.c[t]) coef[terms] = M[p.c[t]].data(), power[terms++] = P[t % 255].data();
    }
    // Value at alpha^x, 0 <= x <= 255.
    std::uint8_t eval(int x) const {
        std::uint8_t v = 0;
        for (int i = 0; i < terms; ++i) v ^= coef[i][power[i][x]];
        return v;
    }
    std::array<const std::uint8_t*, 512> coef, power;  // the first `terms` entries are set
    int terms = 0;
};

// First `limit` coefficients (or fewer) of p * q.
void mul_into(const std::uint8_t* p, int lp, const std::uint8_t* q, int lq, Poly& out, int limit) {
    const int len = (lp == 0 || lq == 0) ? 0 : std::min(lp + lq - 1, limit);
    std::fill_n(out.c.begin(), len, 0);
    out.len = len;
    const auto& M = mul_table();
    for (int i = 0; i < lp && i < len; ++i) {
        if (p[i] == 0) continue;
        const auto& row = M[p[i]];
        const int jmax = std::min(lq, len - i);
        for (int j = 0; j < jmax; ++j) out.c[i + j] ^= row[q[j]];
    }
}

}  // namespace

std::optional<int> correct(std::span<std::uint8_t> cw, std::span<const std::uint8_t> synd,
                           std::span<const int> erase_idx, int nsym) {
    check_nsym(nsym);
    const int n = static_cast<int>(cw.size());
    const int f = static_cast<int>(erase_idx.size());
    check(n <= 255 && synd.size() == std::size_t(nsym), "correct: bad codeword or syndromes");
    if (f > nsym) return std::nullopt;

    // Erasure locator gamma = prod (1 + X_i x), X_i = alpha^(n-1-i).
    Poly gamma;
    gamma.resize(1);
    gamma.c[0] = 1;
    for (int i : erase_idx) {
        check(i >= 0 && i < n, "correct: erasure index outside the codeword");
        const std::uint8_t X = GF.exp[n - 1 - i];
        gamma.resize(gamma.len + 1);
        for (int j = gamma.len - 1; j >= 1; --j) gamma.c[j] ^= gf_mul(X, gamma.c[j - 1]);
    }

    // Modified syndromes; Berlekamp-Massey runs on the part after the first f.
    Poly t;
    mul_into(synd.data(), nsym, gamma.c.data(), gamma.len, t, nsym);
    t.resize(nsym);
    const std::uint8_t* u = t.c.data() + f;
    const int ulen = nsym - f;

    Poly C, B, T;
    C.resize(1);
    C.c[0] = 1;
    B.assign(C);
    int L = 0, m = 1;
    std::uint8_t b = 1;
    const auto& M = mul_table();
    for (int r = 0; r < ulen; ++r) {
        std::uint8_t d = u[r];
        for (int i = 1, top = std::min(L + 1, C.len); i < top; ++i) d ^= M[C.c[i]][u[r - i]];
        if (d == 0) {
            ++m;
            continue;
        }
        const std::uint8_t coef = gf_div(d, b);
        T.assign(C);
        if (C.len < B.len + m) C.resize(B.len + m);
        const auto& row = M[coef];
        for (int i = 0; i < B.len; ++i) C.c[i + m] ^= row[B.c[i]];
        if (2 * L <= r) {
            L = r + 1 - L;
            B.assign(T);
            b = d;
            m = 1;
        } else {
            ++m;
        }
    }
    while (C.len > 1 && C.c[C.len - 1] == 0) --C.len;
    const int nu = C.len - 1;
    if (2 * nu + f > nsym) return std::nullopt;

    // Chien search over the powers present in this block.
    std::array<int, 256> positions;
    const int found = nu > 0 ? chien_search(C.c.data(), nu, n, positions.data()) : 0;
    if (found != nu) return std::nullopt;

    // Errata: the found error positions (ascending power), then the erasures not among them.
    std::array<int, 512> errata;
    int ne = 0;
    std::array<bool, 256> is_found{};
    for (int i = 0; i < found; ++i) {
        errata[ne++] = n - 1 - positions[i];
        is_found[positions[i]] = true;
    }
    for (int i : erase_idx)
        if (!is_found[n - 1 - i]) errata[ne++] = i;

    Poly locator, omega, deriv;
    mul_into(C.c.data(), C.len, gamma.c.data(), gamma.len, locator, 512);
    mul_into(synd.data(), nsym, locator.c.data(), locator.len, omega, nsym);
    deriv.resize(std::max(locator.len - 1, 0));
    for (int k = 0; k < deriv.len; ++k) deriv.c[k] = (k % 2 == 0) ? locator.c[k + 1] : 0;

    // Forney; the syndromes of the corrected word follow from those of the received one.
    const TermPoly omega_l(omega), deriv_l(deriv);
    std::array<std::uint8_t, 256> check_s{};
    std::copy(synd.begin(), synd.end(), check_s.begin());
    int changed = 0;
    for (int e = 0; e < ne; ++e) {
        const int p = n - 1 - errata[e];
        const int x_inv = 255 - p;  // logarithm of the point alpha^(-p)
        const std::uint8_t dl = deriv_l.eval(x_inv);
        if (dl == 0) return std::nullopt;
        const std::uint8_t mag = gf_mul(GF.exp[p], gf_div(omega_l.eval(x_inv), dl));
        if (mag == 0) continue;
        cw[errata[e]] ^= mag;
        ++changed;
        add_scaled_powers(check_s.data(), nsym, p, mag);
    }
    for (int j = 0; j < nsym; ++j)
        if (check_s[j] != 0) return std::nullopt;
    return changed;
}

}  // namespace zelvo::paritycode::detail
