// What the Reed-Solomon tests share: names and seeded random payloads.
#pragma once

#include "paritycode.hpp"
#include "rs_detail.hpp"

#include <cstdint>
#include <random>
#include <vector>

namespace pc = zelvo::paritycode;
using namespace zelvo::paritycode::detail;
using V = std::vector<std::uint8_t>;

inline V random_bytes(std::mt19937& rng, std::size_t n) {
    V v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}
