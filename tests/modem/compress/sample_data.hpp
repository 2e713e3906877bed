// Data the compression tests feed in.
#pragma once

#include <cstddef>
#include <random>
#include <string>

// Bytes that no method shrinks, the same for the same seed.
inline std::string random_bytes(std::size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}
