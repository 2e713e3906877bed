// GF(256) arithmetic and polynomial helpers.
#include "rs_detail.hpp"

#include <stdexcept>

namespace zelvo::paritycode::detail {

namespace {

// Zero has no logarithm, so row and column 0 stay zero. The two logs are added without reduction
// mod 255, so GF.exp is read at up to twice the largest log.
constexpr std::array<std::array<std::uint8_t, 256>, 256> make_mul_table() {
    std::array<std::array<std::uint8_t, 256>, 256> t{};
    for (int a = 1; a < 256; ++a)
        for (int b = 1; b < 256; ++b) t[a][b] = GF.exp[GF.log[a] + GF.log[b]];
    return t;
}

constexpr auto MUL_TABLE = make_mul_table();

}  // namespace

const std::array<std::array<std::uint8_t, 256>, 256>& mul_table() { return MUL_TABLE; }

void throw_division_by_zero() { throw std::domain_error(""); }

std::vector<std::uint8_t> poly_mul(std::span<const std::uint8_t> p, std::span<const std::uint8_t> q) {
    // If either input is empty the product is empty. Zero coefficients are skipped because their
    // product row is all zero.
    if (p.empty() || q.empty()) return {};
    std::vector<std::uint8_t> r(p.size() + q.size() - 1, 0);
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == 0) continue;
        const auto& row = MUL_TABLE[p[i]];
        for (std::size_t j = 0; j < q.size(); ++j) r[i + j] ^= row[q[j]];
    }
    return r;
}

std::uint8_t poly_eval(std::span<const std::uint8_t> p, std::uint8_t x) {
    std::uint8_t y = 0;
    const auto& row = MUL_TABLE[x];
    // Horner runs from the last coefficient down, so p[0] is the constant term: p = {3, 1} gives x
    // ^ 3, and an empty p gives 0.
    for (std::size_t i = p.size(); i-- > 0;) y = row[y] ^ p[i];
    return y;
}

}  // namespace zelvo::paritycode::detail
