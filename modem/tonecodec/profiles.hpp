// The ten speed profiles of the modem and their tone plans.
//
// A Profile is immutable once made. The ten profiles are made once and handed out by
// reference (FAST, ..., SLOWEST) or through PROFILES; compare them by address where
// identity matters, by value (operator==, std::hash) for caches. Any thread may read them.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "constants.hpp"

namespace zelvo::tonecodec {

// Two tone indexes of the grid that sound together (lower first in every table here).
using TonePair = std::pair<int, int>;
using PairBank = std::vector<TonePair>;

// The fields a profile is made from; designated initialisers name what differs from the
// defaults: Profile({.name = "fast", .sym = 1600, .f0 = 555.0, .df = 15.0}).
struct ProfileFields {
    std::string name{};                  // "fast", "normal", ...
    int sym = 0;                         // samples per symbol at FS
    double f0 = 0.0;                     // Hz of tone 0
    double df = 0.0;                     // Hz between neighbouring tones
    std::vector<TonePair> pairs{};       // empty (one tone per symbol) or N_TONES pairs
    int warn_bytes = 10000;              // files above this size count as large
    int levels = 1;                      // variants per file-body symbol (sets bits)
    std::optional<TonePair> sync{};       // own SYNC symbols (for +1, -1), else SYNC_A/SYNC_B
    std::vector<PairBank> bank_pairs{};   // bank profile only: banks of 32 pairs
    bool refine = false;                 // receiver runs its refining pass
    double sync_scale = 1.0;             // factor on the receiver's SYNC threshold
    double weak_scale = 1.0;             // factor on the receiver's per-symbol minimum
    bool band_frac = false;              // tone energy as a share of all profile tones

    bool operator==(const ProfileFields&) const = default;
};

// Tone indexes per symbol: row k lists the `width` tones that sound for symbol k.
struct ToneTable {
    std::size_t width = 0;   // 1 or 2 tones per symbol
    std::vector<int> tones;  // rows() * width indexes, row after row

    std::size_t rows() const { return width ? tones.size() / width : 0; }
    std::span<const int> row(std::size_t k) const {
        return std::span<const int>(tones).subspan(k * width, width);
    }
};

class Profile {
public:
    // Runs the construction checks; a failed one throws InternalError with its message.
    explicit Profile(ProfileFields fields);

    const ProfileFields& fields() const { return f_; }
    const std::string& name() const { return f_.name; }
    int sym() const { return f_.sym; }
    double f0() const { return f_.f0; }
    double df() const { return f_.df; }
    const std::vector<TonePair>& pairs() const { return f_.pairs; }
    int warn_bytes() const { return f_.warn_bytes; }
    int levels() const { return f_.levels; }
    const std::optional<TonePair>& sync() const { return f_.sync; }
    const std::vector<PairBank>& bank_pairs() const { return f_.bank_pairs; }
    bool refine() const { return f_.refine; }
    double sync_scale() const { return f_.sync_scale; }
    double weak_scale() const { return f_.weak_scale; }
    bool band_frac() const { return f_.band_frac; }

    // Derived values, fixed at construction.
    int n_phys() const { return n_phys_; }                    // distinct audio tones
    int bits() const { return bits_; }                        // bits per file-body symbol
    const std::array<int, 11>& preamble() const { return preamble_; }
    int hop() const { return f_.sym / HOPS_PER_SYM; }         // samples per receiver hop
    double sym_s() const { return static_cast<double>(f_.sym) / FS; }  // seconds per symbol
    int burst_every() const { return burst_every_; }          // symbols per plain burst

    // Row k: the tone indexes of symbol k. Bank profiles add the pairs of banks 1, 2, ...
    // after the N_TONES rows, so pair j of bank b > 0 is row N_TONES + 32 (b - 1) + j.
    ToneTable symbol_tones() const;
    // Frequency in Hz of each of the n_phys() tones.
    std::vector<double> freqs() const;
    // Row of symbol_tones() that sounds pair index `pair` (0 to 31) of bank `bank`.
    static std::size_t bank_row(int bank, int pair) {
        return bank == 0 ? static_cast<std::size_t>(pair)
                         : static_cast<std::size_t>(N_TONES + 32 * (bank - 1) + pair);
    }

    bool operator==(const Profile& other) const { return f_ == other.f_; }

private:
    ProfileFields f_;
    int n_phys_;
    int bits_;
    std::array<int, 11> preamble_;
    int burst_every_;
};

// N_TONES pairs (i, i + d) for the gaps d = 2, 3, 4, 5 on a grid of n_phys tones.
// Throws InternalError when the grid is too small (fewer than 40 pairs).
std::vector<TonePair> _near_pairs(int n_phys);

// Leakage of a tone into a detector d grid steps away: sinc^2(cycles_per_step * |d|).
double leak(int d, double cycles_per_step = 0.5);
// Greedy choice of `count` least-alike pairs among the candidates (i, i + g), in candidate
// order. Throws InternalError when count exceeds the number of candidates.
std::vector<TonePair> _bank_codebook(int n_tones, int count, std::span<const int> gaps,
                                     double cycles_per_step = 0.5,
                                     std::span<const TonePair> exclude = {});
// The bank profile: 40 symbol pairs and `banks` banks of 32 pairs at half-orthogonal
// spacing. Throws InternalError when the grid cannot hold them.
Profile _bank_profile(const std::string& name, int banks, int n_tones = 29, double f0 = 600.0);

namespace detail {
// The ten profiles, made once on first use (thread-safe) and never changed.
struct ProfileSet {
    Profile normal, fast, xfast, axfast, xxfast, xxxfast, xxxfast_new, slow, superslow, slowest;
};
const ProfileSet& profile_set();
}  // namespace detail

// The profiles by name. Each is one object inside tonecodec; these references are ready
// before any static initialiser of a file that includes this header runs.
inline const Profile& FAST = detail::profile_set().fast;
inline const Profile& NORMAL = detail::profile_set().normal;
inline const Profile& XFAST = detail::profile_set().xfast;
inline const Profile& AXFAST = detail::profile_set().axfast;
inline const Profile& XXFAST = detail::profile_set().xxfast;
inline const Profile& XXXFAST = detail::profile_set().xxxfast;
inline const Profile& XXXFAST_NEW = detail::profile_set().xxxfast_new;
inline const Profile& SLOW = detail::profile_set().slow;
inline const Profile& SUPERSLOW = detail::profile_set().superslow;
inline const Profile& SLOWEST = detail::profile_set().slowest;
// The ten profiles in the receiver's order; FAST is the default of the builders.
inline const std::array<const Profile*, 10> PROFILES = {
    &FAST, &NORMAL, &XFAST, &AXFAST, &XXFAST, &XXXFAST, &XXXFAST_NEW, &SLOW, &SUPERSLOW, &SLOWEST};

}  // namespace zelvo::tonecodec

template <>
struct std::hash<zelvo::tonecodec::Profile> {
    std::size_t operator()(const zelvo::tonecodec::Profile& p) const noexcept;
};
