// The general-purpose random source behind connection ids and initial sequence numbers.
#include "streamlink.hpp"

#include <zelvocommon.hpp>

#include <random>

namespace zelvo::stream {

struct SeededRandom::Engine {
    std::mt19937_64 gen;
};

SeededRandom::SeededRandom() : engine_(std::make_unique<Engine>()) {
    std::random_device device;
    std::seed_seq seq{device(), device(), device(), device()};
    engine_->gen.seed(seq);
}

SeededRandom::SeededRandom(std::uint64_t seed) : engine_(std::make_unique<Engine>()) {
    engine_->gen.seed(seed);
}

SeededRandom::~SeededRandom() = default;

std::uint64_t SeededRandom::below(std::uint64_t bound) {
    check(bound > 0, "SeededRandom::below needs a positive bound");
    // Rejection keeps every value equally likely, and the result the same on every
    // standard library (unlike std::uniform_int_distribution).
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t v;
    do v = engine_->gen();
    while (v >= limit);
    return v % bound;
}

std::vector<int> SeededRandom::shuffled(std::vector<int> values) {
    for (std::size_t i = values.size(); i > 1; --i) std::swap(values[i - 1], values[below(i)]);
    return values;
}

}  // namespace zelvo::stream
