/*
 * Turns bytes into tone symbols and back, and scrambles symbol sequences with a shared
 * pseudorandom keystream. The keystream is built by xorshift from KEYSTREAM_SEED in power-of-two
 * lengths, each kept for the life of the process in a lock-guarded, atomically published cache, so
 * the spans it hands out never dangle. scramble adds (sign +1) or subtracts (sign -1) keystream
 * value i from symbol i modulo mod, so the same call with the opposite sign undoes it. The packers
 * cut bytes into 5-bit or nbits-bit groups, MSB first, and rejoin them, while _pack6 and _unpack6
 * handle 6-bit text symbols.
 */
#include "tonecodec/coding.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <mutex>

#include "tonecodec/constants.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

// ---------------------------------------------------------------- keystream

namespace {

// Every request is rounded up to at least this many values, so all short keystreams share a single
// slot.
constexpr std::size_t kMinKeystream = 4096;

// One slot per power of two. A slot is published once, fully built, with a release
// store and never freed, so readers need only an acquire load.
struct KeystreamCache {
    std::array<std::atomic<const std::vector<std::int64_t>*>, 64> slots{};
    std::mutex fill;

    // Double-checked: the second load runs under the mutex, so two threads racing on an empty slot
    // build it once; each value keeps the top 24 bits of the 32-bit state.
    std::span<const std::int64_t> get(unsigned exponent) {
        auto* v = slots[exponent].load(std::memory_order_acquire);
        if (!v) {
            std::lock_guard lock(fill);
            v = slots[exponent].load(std::memory_order_relaxed);
            if (!v) {
                // Never deleted, which is what lets returned spans outlive any call.
                auto* made = new std::vector<std::int64_t>(std::size_t(1) << exponent);
                std::uint32_t x = KEYSTREAM_SEED;
                for (auto& k : *made) {
                    x ^= x << 13;
                    x ^= x >> 17;
                    x ^= x << 5;
                    k = x >> 8;
                }
                slots[exponent].store(made, std::memory_order_release);
                v = made;
            }
        }
        return *v;
    }
};

KeystreamCache& keystream_cache() {
    static KeystreamCache cache;  // lives to the end of the process, like its arrays
    return cache;
}

}  // namespace

// Rounds up to a power of two: n = 5000 gives bit_width(4999) = 13, so 8192 values; n = 0 gives
// 4096. The range check keeps the exponent at most 40, inside the 64 slots.
std::span<const std::int64_t> _keystream_upto(std::size_t n) {
    const std::size_t m = std::max<std::size_t>({n, kMinKeystream});
    check(m <= (std::size_t(1) << 40), "keystream length out of range");
    return keystream_cache().get(static_cast<unsigned>(std::bit_width(m - 1)));
}

std::span<const std::int64_t> _keystream(std::size_t n) { return _keystream_upto(n).first(n); }

// Key i goes with position i, so descrambling must start at the same first symbol. Missing or
// out-of-range symbols are copied unchanged and keep their places. Example: t = 3, key 10, mod 32
// gives 13; sign -1 takes 13 back to 3.
RxSymbols scramble(std::span<const RxSymbol> body, int mod, int sign) {
    auto ks = _keystream_upto(body.size());
    RxSymbols out(body.begin(), body.end());
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto& t = out[i];
        if (t && *t >= 0 && *t < mod) t = static_cast<int>(floor_mod(*t + sign * ks[i], mod));
    }
    return out;
}

std::vector<int> scramble(std::span<const int> body, int mod, int sign) {
    auto ks = _keystream_upto(body.size());
    std::vector<int> out(body.begin(), body.end());
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i] >= 0 && out[i] < mod) out[i] = static_cast<int>(floor_mod(out[i] + sign * ks[i], mod));
    return out;
}

// Length of the longest stretch of equal neighbours: {4,4,4,1} gives 3, an empty span gives 0.
std::size_t longest_run(std::span<const int> syms) {
    std::size_t best = 0, run = 0;
    for (std::size_t i = 0; i < syms.size(); ++i) {
        run = (i > 0 && syms[i] == syms[i - 1]) ? run + 1 : 1;
        best = std::max(best, run);
    }
    return best;
}

// ---------------------------------------------------------------- bit packing

namespace {

// Cuts the bytes into groups of `width` bits (MSB first), zero-padding the last group.
template <class Emit>
void split_bits(std::span<const std::uint8_t> data, int width, Emit emit) {
    std::uint32_t acc = 0;
    int have = 0;
    // width is at most 16, so acc never holds more than width + 7 bits and the 32-bit shifts stay
    // in range.
    const std::uint32_t mask = (1u << width) - 1;
    for (std::uint8_t b : data) {
        acc = (acc << 8) | b;
        have += 8;
        while (have >= width) {
            have -= width;
            emit((acc >> have) & mask);
        }
        acc &= (1u << have) - 1;
    }
    // One byte at width 5 gives the group of its top 5 bits, then its low 3 bits shifted up by 2.
    if (have > 0) emit((acc << (width - have)) & mask);
}

// Joins groups of `width` bits into floor(width * k / 8) whole bytes.
class BitJoiner {
public:
    BitJoiner(int width, std::size_t groups) : width_(width) { out_.reserve(width * groups / 8); }
    void add(std::uint32_t v) {
        // Bits left over at the end, fewer than 8, are dropped by take: 4 groups of 5 are 20 bits,
        // giving 2 bytes and discarding the 4 padding bits split_bits added.
        acc_ = (acc_ << width_) | (v & ((1u << width_) - 1));
        have_ += width_;
        while (have_ >= 8) {
            have_ -= 8;
            out_.push_back(static_cast<std::uint8_t>(acc_ >> have_));
        }
        acc_ &= (1u << have_) - 1;
    }
    Bytes take() { return std::move(out_); }

private:
    int width_;
    std::uint32_t acc_ = 0;
    int have_ = 0;
    Bytes out_;
};

void check_nbits(int nbits) { check(nbits >= 5 && nbits <= 16, "nbits must be 5 to 16"); }

}  // namespace

std::vector<int> bytes_to_symbols(std::span<const std::uint8_t> data) {
    std::vector<int> out;
    out.reserve((data.size() * 8 + 4) / 5);
    split_bits(data, 5, [&](std::uint32_t v) { out.push_back(static_cast<int>(v)); });
    return out;
}

DecodedBytes symbols_to_bytes(std::span<const RxSymbol> syms) {
    BitJoiner join(5, syms.size());
    bool all = true;
    // An erased or out-of-range symbol still adds 5 zero bits, keeping later bytes aligned, and
    // clears the all flag.
    for (const RxSymbol& s : syms) {
        const bool ok = s && *s >= 0 && *s < FILE_TONES;
        all = all && ok;
        join.add(ok ? static_cast<std::uint32_t>(*s) : 0u);
    }
    return {join.take(), all};
}

WideSymbols bytes_to_symbols7(std::span<const std::uint8_t> data, int nbits) {
    check_nbits(nbits);
    WideSymbols out;
    const std::size_t n = (data.size() * 8 + static_cast<std::size_t>(nbits) - 1) / nbits;
    out.pairs.reserve(n);
    out.levels.reserve(n);
    // The value is split into a tone below FILE_TONES and a level, recombined by symbols_to_bytes7
    // as tone + FILE_TONES * level.
    split_bits(data, nbits, [&](std::uint32_t v) {
        out.pairs.push_back(static_cast<int>(v % FILE_TONES));
        out.levels.push_back(static_cast<int>(v / FILE_TONES));
    });
    return out;
}

DecodedBytes symbols_to_bytes7(std::span<const RxSymbol> syms, std::span<const RxSymbol> levels,
                               int nbits) {
    check_nbits(nbits);
    // Symbols beyond the shorter of the two spans are ignored.
    const std::size_t k = std::min(syms.size(), levels.size());
    BitJoiner join(nbits, k);
    bool all = true;
    for (std::size_t i = 0; i < k; ++i) {
        const RxSymbol& t = syms[i];
        const RxSymbol& lv = levels[i];
        const bool ok = t && *t >= 0 && *t < FILE_TONES && lv;
        all = all && ok;
        // Only the low nbits bits count, so any level value is harmless.
        join.add(ok ? static_cast<std::uint32_t>(*t + FILE_TONES * static_cast<long long>(*lv)) : 0u);
    }
    return {join.take(), all};
}

Bytes _pack6(std::span<const int> syms) {
    Bytes out;
    out.reserve((syms.size() * 6 + 7) / 8);
    std::uint32_t acc = 0;
    int have = 0;
    for (int s : syms) {
        acc = (acc << 6) | (static_cast<std::uint32_t>(s) & 0x3Fu);
        have += 6;
        while (have >= 8) {
            have -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> have));
        }
        acc &= (1u << have) - 1;
    }
    if (have > 0) {
        const int pad = 8 - have;
        // Padding bits are set to ones: one symbol s gives the byte (s << 2) | 3.
        out.push_back(static_cast<std::uint8_t>((acc << pad) | ((1u << pad) - 1)));
    }
    return out;
}

RxSymbols _unpack6(std::span<const std::uint8_t> data) {
    std::vector<int> groups;
    groups.reserve(data.size() * 8 / 6);
    std::uint32_t acc = 0;
    int have = 0;
    for (std::uint8_t b : data) {
        acc = (acc << 8) | b;
        have += 8;
        while (have >= 6) {
            have -= 6;
            groups.push_back(static_cast<int>((acc >> have) & 0x3Fu));
        }
        acc &= (1u << have) - 1;
    }
    // Three symbols pack into 18 bits plus 6 padding bits, which unpack as a fourth group. At most
    // one trailing TEXT_PAD_SYMBOL group is removed.
    if (!groups.empty() && groups.back() == TEXT_PAD_SYMBOL) groups.pop_back();
    RxSymbols out;
    out.reserve(groups.size());
    // Groups at or above TEXT_MOD come back erased.
    for (int g : groups) out.push_back(g < TEXT_MOD ? RxSymbol(g) : std::nullopt);
    return out;
}

}  // namespace zelvo::tonecodec
