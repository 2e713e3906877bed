// The receiver front end: tone features, SYNC search, symbol reading, amplitude calibration
// and clock tracking, the frame header, and the feed loop that drives them.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <mutex>
#include <numbers>
#include <unordered_map>

#include "tonecodec/airtime.hpp"
#include "tonecodec/constants.hpp"
#include "tonecodec/decoder.hpp"
#include "tonecodec/events.hpp"
#include "tonecodec/frames.hpp"
#include "tonecodec/profiles.hpp"
#include "paritycode.hpp"
#include "wavfile.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace detail {

// Correlators of one hop segment with every tone, referred to absolute time.
//
// Every tone of a profile has a whole number of cycles over `period` samples (one symbol,
// or two on the bank profile whose tones sit half a cycle apart), so segment m read against
// the bank rows from (m mod period_hops) * hop on gives the same correlation as the first
// hop rows rotated by the segment's absolute phase: no rotation is needed per segment.
// The amplitude profile adds the frequencies one bin (FS / sym) below and above each tone,
// from which the Hann-tapered amplitude of a window follows exactly (the periodic Hann
// window is three complex exponentials), so its windows need no whole-window products.
struct SegmentBanks {
    int hop = 0;
    int period_hops = 0;                  // segments after which the phase pattern repeats
    int nf = 0;                           // correlated frequencies
    int stride = 0;                       // table row length: nf rounded up to 8 (zeros)
    int n_phys = 0;                       // the profile's tones are frequencies 0..n_phys-1
    // The table: period_hops*hop rows x stride. For a one-tone profile these are the rows
    // of its plain banks, made `hop` rows at a time (one phase) the first time a segment of
    // that phase is correlated (see prepare), so that neither building a receiver nor any
    // one block of audio waits for the whole of a slow profile's table.
    std::vector<float> cos_own, sin_own;
    std::unique_ptr<float[]> lazy_cos, lazy_sin;  // when lazy: left unwritten (and unmapped)
                                                  // until prepare makes their rows
    std::optional<Profile> lazy;          // the profile whose plain rows are made lazily
    std::unique_ptr<std::once_flag[]> made;  // per phase, when lazy
    const float* cos = nullptr;
    const float* sin = nullptr;
    std::vector<int> below, above;        // amplitude profile: frequency index of f -/+ FS/sym
    std::vector<std::complex<double>> rot;  // amplitude profile: e^{i 2 pi j / 40}, j = 0..39
    std::vector<int> pair_a, pair_b;      // two-tone profiles: per symbol column its two tones
    // The pair values of a row, eight columns at a time: in every group of eight columns,
    // each run of columns whose pairs step up together (the same gap, the next tone) reads
    // its lower and its upper tones' shares with one plain load each (lanes in `lanes`).
    struct PairRun {
        int col = 0;                      // first column of the group (a multiple of 8)
        int lo = 0, hi = 0;               // share index of lane 0 of the two loads
        std::array<std::int32_t, 8> lanes{};  // -1 on the lanes of this run
    };
    std::vector<PairRun> pair_runs;

    // Makes the rows that `count` segments from absolute segment `first` on read.
    void prepare(std::int64_t first, std::size_t count) const {
        if (!lazy) return;
        const std::size_t period = static_cast<std::size_t>(period_hops);
        for (std::size_t i = 0; i < std::min(count, period); ++i) {
            const int phase = static_cast<int>((static_cast<std::size_t>(first % period_hops) + i) % period);
            std::call_once(made[static_cast<std::size_t>(phase)], [&] {
                plain_bank_rows(*lazy, phase * hop, (phase + 1) * hop, lazy_cos.get(), lazy_sin.get());
            });
        }
    }
};


float* SampleBuffer::grow(std::size_t n) {
    v_.resize(v_.size() + n);
    return v_.data() + v_.size() - n;
}

void SampleBuffer::drop_front(std::size_t n) {
    head_ += std::min(n, size());
    // Move the live samples down only once the forgotten ones outnumber them.
    if (head_ >= 4096 && head_ >= size()) {
        v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

namespace {
std::atomic<bool> avx2_paths{__builtin_cpu_supports("avx2") != 0};
}  // namespace

bool features_avx2() { return avx2_paths.load(std::memory_order_relaxed); }
void use_portable_features(bool portable) { avx2_paths.store(!portable && __builtin_cpu_supports("avx2") != 0); }
const char* feature_path() { return features_avx2() ? "avx2" : "portable"; }

}  // namespace detail

namespace {

using detail::SegmentBanks;

constexpr std::int64_t UNKNOWN_LENGTH_ROOM_AT = 1 << 16;
constexpr int SPAN = 10 * HOPS_PER_SYM;     // rows from the first to the last SYNC window
constexpr int PRE_ROWS = 11 * HOPS_PER_SYM; // rows of the whole SYNC pattern
constexpr std::size_t FEED_CHUNK = 24000;   // samples processed at a time inside feed
constexpr float SAMPLE_LIMIT = 1.0e6f;      // larger samples are clipped to it

constexpr int PAIR_SHARES = 128;             // room for the shares of a row, zero around the tones
constexpr int PAIR_PAD = 8;                  // zeros before the first tone's share

bool whole(double x) { return std::abs(x - std::nearbyint(x)) < 1e-9; }

std::shared_ptr<const SegmentBanks> build_segment_banks(const Profile& p, bool amp) {
    auto sb = std::make_shared<SegmentBanks>();
    const int hop = p.hop();
    sb->hop = hop;
    sb->n_phys = p.n_phys();
    std::vector<double> f = p.freqs();
    if (amp) {
        const double bin = static_cast<double>(FS) / p.sym();
        auto index_of = [&](double want) {
            for (std::size_t i = 0; i < f.size(); ++i)
                if (std::abs(f[i] - want) < 1e-9) return static_cast<int>(i);
            f.push_back(want);
            return static_cast<int>(f.size() - 1);
        };
        for (int k = 0; k < sb->n_phys; ++k) {
            const double fk = f[static_cast<std::size_t>(k)];
            sb->below.push_back(index_of(fk - bin));
            sb->above.push_back(index_of(fk + bin));
        }
    }
    if (amp)
        for (int j = 0; j < HOPS_PER_SYM; ++j) {
            const double a = 2.0 * std::numbers::pi * static_cast<double>(j) / HOPS_PER_SYM;
            sb->rot.emplace_back(std::cos(a), std::sin(a));
        }
    if (!p.pairs().empty()) {
        const ToneTable t = p.symbol_tones();
        for (std::size_t c = 0; c < t.rows(); ++c) {
            sb->pair_a.push_back(t.row(c)[0]);
            sb->pair_b.push_back(t.row(c)[1]);
        }
        const int ncols = static_cast<int>(t.rows());
        for (int c = 0; c < ncols / 8 * 8; ++c) {
            const int lane = c % 8;
            const bool goes_on = lane > 0 && sb->pair_a[c] == sb->pair_a[c - 1] + 1 &&
                                 sb->pair_b[c] == sb->pair_b[c - 1] + 1;
            if (!goes_on) {
                SegmentBanks::PairRun r;
                r.col = c - lane;
                r.lo = sb->pair_a[c] - lane;
                r.hi = sb->pair_b[c] - lane;
                check(r.lo >= -PAIR_PAD && r.hi + 8 <= PAIR_SHARES - PAIR_PAD, "segment banks: pair out of range");
                sb->pair_runs.push_back(r);
            }
            sb->pair_runs.back().lanes[lane] = -1;
        }
    }
    sb->nf = static_cast<int>(f.size());
    check(sb->nf <= 64, "segment banks: too many tones");
    for (int ph = HOPS_PER_SYM; ph <= 8 * HOPS_PER_SYM && !sb->period_hops; ph += HOPS_PER_SYM) {
        bool ok = true;
        for (double fk : f) ok = ok && whole(fk * ph * hop / FS);
        if (ok) sb->period_hops = ph;
    }
    if (!sb->period_hops) return nullptr;  // the whole-window path serves such a profile
    sb->stride = (sb->nf + 7) / 8 * 8;
    const int rows = sb->period_hops * hop;
    if (sb->period_hops == HOPS_PER_SYM && !amp && p.sym() == rows && sb->stride == sb->nf) {
        const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(sb->stride);
        sb->lazy_cos = std::make_unique_for_overwrite<float[]>(n);
        sb->lazy_sin = std::make_unique_for_overwrite<float[]>(n);
        sb->cos = sb->lazy_cos.get();
        sb->sin = sb->lazy_sin.get();
        sb->lazy = p;
        sb->made = std::make_unique<std::once_flag[]>(static_cast<std::size_t>(sb->period_hops));
        return sb;
    }
    sb->cos_own.assign(static_cast<std::size_t>(rows) * sb->stride, 0.0f);
    sb->sin_own.assign(sb->cos_own.size(), 0.0f);
    for (int n = 0; n < rows; ++n)
        for (int k = 0; k < sb->nf; ++k) {
            const double ph = 2.0 * std::numbers::pi * std::fmod(n * f[k], double(FS)) / FS;
            sb->cos_own[static_cast<std::size_t>(n) * sb->stride + k] = static_cast<float>(std::cos(ph));
            sb->sin_own[static_cast<std::size_t>(n) * sb->stride + k] = static_cast<float>(std::sin(ph));
        }
    sb->cos = sb->cos_own.data();
    sb->sin = sb->sin_own.data();
    return sb;
}

std::shared_ptr<const SegmentBanks> segment_banks(const Profile& p, bool amp) {
    static std::mutex lock;
    static std::unordered_map<Profile, std::shared_ptr<const SegmentBanks>> memo[2];
    std::lock_guard guard(lock);
    auto& m = memo[amp ? 1 : 0];
    auto it = m.find(p);
    if (it != m.end()) return it->second;
    auto made = build_segment_banks(p, amp);
    m.emplace(p, made);
    return made;
}

// dst = src clipped to +-SAMPLE_LIMIT, non-finite samples as silence.
void clean_samples(const float* src, std::size_t n, float* dst) {
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = std::isfinite(src[i]) ? std::clamp(src[i], -SAMPLE_LIMIT, SAMPLE_LIMIT) : 0.0f;
}

// Index of the largest of `n` values, the first of equals.
int argmax(const float* v, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

}  // namespace

// ---------------------------------------------------------------- feed loop

DecoderEvents Decoder::feed(std::span<const float> samples, int fs) {
    if (!_retired.empty()) _retired.pop_back();
    event_quality.clear();
    event_good.clear();
    std::vector<float> converted;
    if (fs != FS) {
        if (fs <= 0) throw InvalidValue("The sample rate must be a positive number.");
        // Non-finite samples become silence before the rate conversion can smear them.
        std::vector<float> clean(samples.begin(), samples.end());
        for (float& x : clean)
            if (!std::isfinite(x)) x = 0.0f;
        converted = wav::resample_rate(clean, static_cast<std::uint64_t>(fs), FS);
        samples = converted;
    }
    DecoderEvents events;
    // Long blocks go through in pieces so that the feature rows waiting to be read stay
    // small; the rows and decisions are the same as for one piece.
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(FEED_CHUNK, samples.size() - at);
        clean_samples(samples.data() + at, n, _buf.grow(n));
        at += n;
        _compute_features();
        _end_budget = std::max<std::size_t>(1, n * END_WORK_PER_SAMPLE);
        _run(events);
    } while (at < samples.size());
    return events;
}

DecoderEvents Decoder::finish() {
    event_quality.clear();
    event_good.clear();
    DecoderEvents events;
    _final = true;
    _run(events);
    _final = false;
    return events;
}

void Decoder::_run(DecoderEvents& events) {
    for (;;) {
        if (_pending) {
            if (!_continue_end(events)) break;
        } else if (!receiving) {
            if (!_find_sync(events)) break;
        } else if (breaking) {
            if (!_find_sync(events, true)) break;
        } else if (_read_symbols(events) == "more") {
            break;
        }
    }
}

// ---------------------------------------------------------------- tone features

namespace {

// Shares of one window from its tone powers, then the row's symbol columns.
void make_row(const Decoder& d, const float* power, float energy, float* shares, float* row) {
    const int n = d.p.n_phys();
    if (d.p.band_frac()) {
        float total = 0.0f;
        for (int k = 0; k < n; ++k) total += power[k];
        const float den = total + 0.0001f * static_cast<float>(d.p.sym());
        for (int k = 0; k < n; ++k) shares[k] = power[k] / den;
    } else {
        const float den = static_cast<float>(d.p.sym()) / 2.0f * energy + 0.0001f;
        for (int k = 0; k < n; ++k) shares[k] = power[k] / den;
    }
    if (!d._tones) {
        std::copy(shares, shares + N_TONES, row);
        return;
    }
    const int* t = d._tones->tones.data();
    for (int s = 0; s < d._ncols; ++s) row[s] = 2.0f * std::sqrt(shares[t[2 * s]] * shares[t[2 * s + 1]]);
}

using v8f = float __attribute__((vector_size(32)));
using v4f = float __attribute__((vector_size(16)));
using v4d = double __attribute__((vector_size(32)));

// Eight float sums widened to doubles at out[0..7].
[[gnu::always_inline]] inline void store_wide(const v8f& v, double* out) {
    v4f lo, hi;
    std::memcpy(&lo, &v, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&v) + sizeof lo, sizeof hi);
    const v4d a = __builtin_convertvector(lo, v4d);
    const v4d b = __builtin_convertvector(hi, v4d);
    std::memcpy(out, &a, sizeof a);
    std::memcpy(out + 4, &b, sizeof b);
}

// The cosine and sine correlations of one hop segment with K groups of eight table
// columns, all kept in registers over the segment; each sum runs in sample order (in
// floats) and is stored widened: the cosines at oc, the sines at os.
template <int K>
[[gnu::always_inline]] inline void correlate_one(const float* x, int hop, const float* cr, const float* sr,
                                                 std::size_t st, double* oc, double* os) {
    v8f ac[K] = {}, as[K] = {};
    for (int n = 0; n < hop; ++n, cr += st, sr += st) {
        const float v = x[n];
        for (int g = 0; g < K; ++g) {
            v8f c, s;
            std::memcpy(&c, cr + 8 * g, sizeof c);
            std::memcpy(&s, sr + 8 * g, sizeof s);
            ac[g] += v * c;
            as[g] += v * s;
        }
    }
    for (int g = 0; g < K; ++g) {
        store_wide(ac[g], oc + 8 * g);
        store_wide(as[g], os + 8 * g);
    }
}

// The energy (sum of x^2 in doubles, in sample order) of `count` hop segments; four
// segments at a time, so that their sums do not wait on each other.
[[gnu::always_inline]] inline void segment_energies(const float* x, int hop, std::size_t count, double* energy) {
    const std::size_t h = static_cast<std::size_t>(hop);
    std::size_t m = 0;
    for (; m + 4 <= count; m += 4, x += 4 * h) {
        double e0 = 0.0, e1 = 0.0, e2 = 0.0, e3 = 0.0;
        for (std::size_t n = 0; n < h; ++n) {
            e0 += static_cast<double>(x[n]) * x[n];
            e1 += static_cast<double>(x[h + n]) * x[h + n];
            e2 += static_cast<double>(x[2 * h + n]) * x[2 * h + n];
            e3 += static_cast<double>(x[3 * h + n]) * x[3 * h + n];
        }
        energy[m] = e0;
        energy[m + 1] = e1;
        energy[m + 2] = e2;
        energy[m + 3] = e3;
    }
    for (; m < count; ++m, x += h) {
        double e = 0.0;
        for (std::size_t n = 0; n < h; ++n) e += static_cast<double>(x[n]) * x[n];
        energy[m] = e;
    }
}

// The correlations (out: per segment `stride` cosine sums, then `stride` sine sums) and
// the energies of `count` hop segments starting with absolute segment `first`.
[[gnu::always_inline]] inline void correlate_body(const float* x, std::int64_t first, std::size_t count,
                                                  const SegmentBanks& sb, double* out, double* energy) {
    const int hop = sb.hop;
    const std::size_t st = static_cast<std::size_t>(sb.stride);
    segment_energies(x, hop, count, energy);
    std::size_t phase = static_cast<std::size_t>(first % sb.period_hops);  // segment's bank rows / hop
    const std::size_t period = static_cast<std::size_t>(sb.period_hops);
    for (std::size_t m = 0; m < count; ++m, x += hop, out += 2 * st) {
        const std::size_t base = phase * static_cast<std::size_t>(hop);
        if (++phase == period) phase = 0;
        const float* cr = sb.cos + base * st;
        const float* sr = sb.sin + base * st;
        for (std::size_t k0 = 0; k0 < st; k0 += 40) {
            // Up to five groups at once; more columns go round again.
            double* oc = out + k0;
            double* os = out + st + k0;
            switch (std::min<std::size_t>(st - k0, 40) / 8) {
                case 1: correlate_one<1>(x, hop, cr + k0, sr + k0, st, oc, os); break;
                case 2: correlate_one<2>(x, hop, cr + k0, sr + k0, st, oc, os); break;
                case 3: correlate_one<3>(x, hop, cr + k0, sr + k0, st, oc, os); break;
                case 4: correlate_one<4>(x, hop, cr + k0, sr + k0, st, oc, os); break;
                default: correlate_one<5>(x, hop, cr + k0, sr + k0, st, oc, os); break;
            }
        }
    }
}

// What a feature row is made of: np tone powers become shares (of the window's energy,
// or of all the profile's tones), then ncols columns: the shares themselves, or per symbol
// the pair value 2 * sqrt(share_a * share_b) of its two tones.
struct RowShape {
    int np = 0;
    int ncols = 0;
    std::size_t stride = 0;     // correlated columns per segment (a multiple of 8)
    bool band = false;
    float sym = 0.0f;
    const SegmentBanks* pairs = nullptr;  // the pair plan; none for one-tone profiles
};

void pair_columns_portable(const float* shares, const RowShape& sh, float* row) {
    const int* pa = sh.pairs->pair_a.data();
    const int* pb = sh.pairs->pair_b.data();
    for (int c = 0; c < sh.ncols; ++c) row[c] = 2.0f * std::sqrt(shares[pa[c]] * shares[pb[c]]);
}

// The same values, eight columns at a time (shares[-PAIR_PAD ..] must be readable and
// zero outside the tones). Columns past the last whole group of eight go one by one.
[[gnu::target("avx2")]] void pair_columns_avx2(const float* shares, const RowShape& sh, float* row) {
    const auto& runs = sh.pairs->pair_runs;
    const __m256 two = _mm256_set1_ps(2.0f);
    std::size_t i = 0;
    while (i < runs.size()) {
        const int col = runs[i].col;
        __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
        for (; i < runs.size() && runs[i].col == col; ++i) {
            const __m256 m = _mm256_castsi256_ps(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(runs[i].lanes.data())));
            a = _mm256_blendv_ps(a, _mm256_loadu_ps(shares + runs[i].lo), m);
            b = _mm256_blendv_ps(b, _mm256_loadu_ps(shares + runs[i].hi), m);
        }
        _mm256_storeu_ps(row + col, _mm256_mul_ps(two, _mm256_sqrt_ps(_mm256_mul_ps(a, b))));
    }
    const int* pa = sh.pairs->pair_a.data();
    const int* pb = sh.pairs->pair_b.data();
    for (int c = sh.ncols / 8 * 8; c < sh.ncols; ++c) row[c] = 2.0f * std::sqrt(shares[pa[c]] * shares[pb[c]]);
}

// The rows of `fresh` windows from the retained segments (seg: 2 * stride doubles per
// segment; seg_e: energies), each window the sum of 40 of them, slid one segment at a time.
// ST: the stride when known at compile time (0: sh.stride).
template <bool Avx2, std::size_t ST>
[[gnu::always_inline]] inline void window_body(const double* seg, const double* seg_e, std::int64_t fresh,
                                               const RowShape& sh, detail::RowStore& out) {
    const std::size_t st = ST ? ST : sh.stride;
    const std::size_t w = 2 * st;
    alignas(32) double z[2 * 64] = {};
    double e = 0.0;
    for (int i = 0; i < HOPS_PER_SYM; ++i) {
        const double* s = seg + static_cast<std::size_t>(i) * w;
        for (std::size_t j = 0; j < w; ++j) z[j] += s[j];
        e += seg_e[i];
    }
    alignas(32) float power[64];
    alignas(32) float share_room[PAIR_SHARES] = {};
    float* const shares = share_room + PAIR_PAD;
    for (std::int64_t i = 0; i < fresh; ++i) {
        // |z|^2 of every column; the padding columns give 0.
        for (std::size_t k = 0; k < st; ++k) power[k] = static_cast<float>(z[k] * z[k] + z[st + k] * z[st + k]);
        float den;
        if (sh.band) {
            float total = 0.0f;
            for (int k = 0; k < sh.np; ++k) total += power[k];
            den = total + 0.0001f * sh.sym;
        } else {
            den = sh.sym / 2.0f * static_cast<float>(e) + 0.0001f;
        }
        for (std::size_t k = 0; k < st; ++k) shares[k] = power[k] / den;
        float* row = out.append_row();
        if (!sh.pairs) std::copy(shares, shares + N_TONES, row);
        else if constexpr (Avx2) pair_columns_avx2(shares, sh, row);
        else pair_columns_portable(shares, sh, row);
        if (i + 1 < fresh) {
            const double* in = seg + static_cast<std::size_t>(i + HOPS_PER_SYM) * w;
            const double* gone = seg + static_cast<std::size_t>(i) * w;
            for (std::size_t j = 0; j < w; ++j) z[j] += in[j] - gone[j];
            e += seg_e[i + HOPS_PER_SYM] - seg_e[i];
        }
    }
}

[[gnu::target("avx2")]] void correlate_avx2(const float* x, std::int64_t first, std::size_t count,
                                             const SegmentBanks& sb, double* out, double* energy) {
    correlate_body(x, first, count, sb, out, energy);
}

void correlate_portable(const float* x, std::int64_t first, std::size_t count, const SegmentBanks& sb,
                        double* out, double* energy) {
    correlate_body(x, first, count, sb, out, energy);
}

void correlate_segments(const float* x, std::int64_t first, std::size_t count, const SegmentBanks& sb,
                        double* out, double* energy) {
    if (detail::features_avx2()) correlate_avx2(x, first, count, sb, out, energy);
    else correlate_portable(x, first, count, sb, out, energy);
}

// The common strides get loops of fixed length.
template <bool Avx2>
[[gnu::always_inline]] inline void window_any(const double* seg, const double* seg_e, std::int64_t fresh,
                                              const RowShape& sh, detail::RowStore& out) {
    switch (sh.stride) {
        case 16: window_body<Avx2, 16>(seg, seg_e, fresh, sh, out); break;
        case 32: window_body<Avx2, 32>(seg, seg_e, fresh, sh, out); break;
        case 40: window_body<Avx2, 40>(seg, seg_e, fresh, sh, out); break;
        default: window_body<Avx2, 0>(seg, seg_e, fresh, sh, out); break;
    }
}

[[gnu::target("avx2")]] void window_avx2(const double* seg, const double* seg_e, std::int64_t fresh,
                                          const RowShape& sh, detail::RowStore& out) {
    window_any<true>(seg, seg_e, fresh, sh, out);
}

void window_portable(const double* seg, const double* seg_e, std::int64_t fresh, const RowShape& sh,
                     detail::RowStore& out) {
    window_any<false>(seg, seg_e, fresh, sh, out);
}

void pair_columns(const float* shares, const RowShape& sh, float* row) {
    if (detail::features_avx2()) pair_columns_avx2(shares, sh, row);
    else pair_columns_portable(shares, sh, row);
}

void window_rows(const double* seg, const double* seg_e, std::int64_t fresh, const RowShape& sh,
                 detail::RowStore& out) {
    if (detail::features_avx2()) window_avx2(seg, seg_e, fresh, sh, out);
    else window_portable(seg, seg_e, fresh, sh, out);
}

}  // namespace

void Decoder::_compute_features() {
    if (!_segbanks) {
        const bool incremental = p.hop() * HOPS_PER_SYM == p.sym();
        if (incremental) _segbanks = segment_banks(p, _amp_mode);
        if (!_segbanks) {
            _compute_features_full();
            return;
        }
    }
    const SegmentBanks& sb = *_segbanks;
    const int hop = p.hop();
    const int np = p.n_phys();
    const std::size_t st = static_cast<std::size_t>(sb.stride);
    const std::size_t w = 2 * st;
    const std::int64_t end = _buf_off + static_cast<std::int64_t>(_buf.size());
    const std::int64_t S = end / hop;
    std::size_t kept = static_cast<std::size_t>(_seg_next - _next_hop);  // segments held

    // Correlate every new hop segment once.
    if (S > _seg_next) {
        const std::size_t count = static_cast<std::size_t>(S - _seg_next);
        if (_seg_e.size() < _seg_head + kept + count && _seg_head > 0) {
            // Out of room at the end: the held segments move to the front.
            std::copy_n(_seg_z.begin() + static_cast<std::ptrdiff_t>(_seg_head * w), kept * w, _seg_z.begin());
            std::copy_n(_seg_e.begin() + static_cast<std::ptrdiff_t>(_seg_head), kept, _seg_e.begin());
            _seg_head = 0;
        }
        if (_seg_e.size() < kept + count) {
            // Room for a few calls like this one, so that the moves above stay rare.
            _seg_z.resize(4 * (kept + count) * w);
            _seg_e.resize(4 * (kept + count));
        }
        double* out = _seg_z.data() + (_seg_head + kept) * w;
        double* energy = _seg_e.data() + _seg_head + kept;
        const float* x = _buf.data() + (_seg_next * hop - _buf_off);
        sb.prepare(_seg_next, count);
        correlate_segments(x, _seg_next, count, sb, out, energy);
        kept += count;
        _seg_next = S;
    }
    const double* seg = _seg_z.data() + _seg_head * w;
    const double* seg_e = _seg_e.data() + _seg_head;

    // Every window is the sum of 40 consecutive segments.
    const std::int64_t W = end >= p.sym() ? (end - p.sym()) / hop + 1 : 0;
    const std::int64_t fresh = W - _next_hop;
    if (fresh > 0 && !_amp_mode) {
        RowShape sh;
        sh.np = np;
        sh.ncols = _ncols;
        sh.stride = st;
        sh.band = p.band_frac();
        sh.sym = static_cast<float>(p.sym());
        if (_tones) sh.pairs = &sb;
        window_rows(seg, seg_e, fresh, sh, _frac);
    } else if (fresh > 0) {
        alignas(32) double z[2 * 64] = {};  // cosine sums, then sine sums
        double e = 0.0;
        for (int i = 0; i < HOPS_PER_SYM; ++i) {
            const double* s = seg + static_cast<std::size_t>(i) * w;
            for (std::size_t j = 0; j < w; ++j) z[j] += s[j];
            e += seg_e[i];
        }
        // The correlation of frequency k over the window: cosine sum - i sine sum.
        const auto corr = [&](int k) {
            return std::complex<double>(z[static_cast<std::size_t>(k)], -z[st + static_cast<std::size_t>(k)]);
        };
        RowShape sh;
        sh.ncols = _ncols;
        sh.pairs = &sb;
        float power[64];
        alignas(32) float share_room[PAIR_SHARES] = {};
        float* const shares = share_room + PAIR_PAD;
        const float amp_scale = 2.0f / static_cast<float>(p.sym());
        for (std::int64_t i = 0; i < fresh; ++i) {
            for (int k = 0; k < np; ++k) power[k] = static_cast<float>(std::norm(corr(k)));
            if (_tones && !p.band_frac()) {
                const float den = static_cast<float>(p.sym()) / 2.0f * static_cast<float>(e) + 0.0001f;
                for (int k = 0; k < np; ++k) shares[k] = power[k] / den;
                pair_columns(shares, sh, _frac.append_row());
            } else {
                make_row(*this, power, static_cast<float>(e), shares, _frac.append_row());
            }
            float* amp = _amp.append_row();
            float* ampw = _ampw.append_row();
            // Hann window = 1/2 - 1/4 e^{+i2pi n/sym} - 1/4 e^{-i2pi n/sym}, with the
            // window's own phase (row j starts j/40 of a symbol into the bin pattern).
            // The complex products are written out as (ac - bd) + i(ad + bc), in that order.
            const std::complex<double> rot = sb.rot[static_cast<std::size_t>((_next_hop + i) % HOPS_PER_SYM)];
            const double lr = 0.25 * rot.real(), li = 0.25 * -rot.imag();  // 1/4 conj(rot)
            const double ur = 0.25 * rot.real(), ui = 0.25 * rot.imag();   // 1/4 rot
            const double sym = static_cast<double>(p.sym());
            for (int k = 0; k < np; ++k) {
                amp[k] = std::sqrt(power[k]) * amp_scale;
                const std::size_t b = static_cast<std::size_t>(sb.below[static_cast<std::size_t>(k)]);
                const std::size_t a = static_cast<std::size_t>(sb.above[static_cast<std::size_t>(k)]);
                const double kr = z[k], ki = -z[st + k];
                const double br = z[b], bi = -z[st + b];
                const double ar = z[a], ai = -z[st + a];
                const double hr = 0.5 * kr - (lr * br - li * bi) - (ur * ar - ui * ai);
                const double hi = 0.5 * ki - (lr * bi + li * br) - (ur * ai + ui * ar);
                ampw[k] = static_cast<float>(std::sqrt(hr * hr + hi * hi) * 4.0 / sym);
            }
            if (i + 1 < fresh) {
                const double* in = seg + static_cast<std::size_t>(i + HOPS_PER_SYM) * w;
                const double* gone = seg + static_cast<std::size_t>(i) * w;
                for (std::size_t j = 0; j < w; ++j) z[j] += in[j] - gone[j];
                e += seg_e[i + HOPS_PER_SYM] - seg_e[i];
            }
        }
    }
    if (fresh > 0) {
        // The segments that only complete windows needed are done with.
        _seg_head += static_cast<std::size_t>(fresh);
        _next_hop = W;
    }

    _trim_audio(hop);
}

void Decoder::_compute_features_full() {
    const int hop = p.hop();
    const int sym = p.sym();
    const int np = p.n_phys();
    const std::int64_t end = _buf_off + static_cast<std::int64_t>(_buf.size());
    const std::int64_t W = end >= sym ? (end - sym) / hop + 1 : 0;
    if (W > _next_hop) {
        if (!_banks_plain) _banks_plain = _banks(p);
        if (_amp_mode && !_banks_taper) _banks_taper = _banks_hann(p);
        const ToneBanks& b = *_banks_plain;
        std::vector<float> c(static_cast<std::size_t>(np)), s(c), cw(c), sw(c), power(c), shares(c);
        const std::int64_t fresh = W - _next_hop;
        for (std::int64_t i = 0; i < fresh; ++i) {
            const float* x = _buf.data() + ((_next_hop + i) * hop - _buf_off);
            std::fill(c.begin(), c.end(), 0.0f);
            std::fill(s.begin(), s.end(), 0.0f);
            std::fill(cw.begin(), cw.end(), 0.0f);
            std::fill(sw.begin(), sw.end(), 0.0f);
            float e = 0.0f;
            for (int n = 0; n < sym; ++n) {
                const float v = x[n];
                e += v * v;
                const float* cr = b.cos_row(n);
                const float* sr = b.sin_row(n);
                for (int k = 0; k < np; ++k) {
                    c[k] += v * cr[k];
                    s[k] += v * sr[k];
                }
                if (_amp_mode) {
                    const float* cwr = _banks_taper->cos_row(n);
                    const float* swr = _banks_taper->sin_row(n);
                    for (int k = 0; k < np; ++k) {
                        cw[k] += v * cwr[k];
                        sw[k] += v * swr[k];
                    }
                }
            }
            for (int k = 0; k < np; ++k) power[k] = c[k] * c[k] + s[k] * s[k];
            make_row(*this, power.data(), e, shares.data(), _frac.append_row());
            if (_amp_mode) {
                float* amp = _amp.append_row();
                float* ampw = _ampw.append_row();
                for (int k = 0; k < np; ++k) {
                    amp[k] = std::sqrt(power[k]) * (2.0f / static_cast<float>(sym));
                    ampw[k] = std::sqrt(cw[k] * cw[k] + sw[k] * sw[k]);
                }
            }
        }
        _next_hop = W;
    }
    _trim_audio(hop);
    _seg_next = std::max(_seg_next, _next_hop);
}

void Decoder::_trim_audio(std::int64_t hop) {
    // Keep only the audio of windows not yet complete.
    const std::int64_t keep_from = _next_hop * hop;
    if (keep_from > _buf_off) {
        const std::int64_t cut = std::min<std::int64_t>(keep_from - _buf_off, static_cast<std::int64_t>(_buf.size()));
        _buf.drop_front(static_cast<std::size_t>(cut));
        _buf_off += cut;
    }
}

void Decoder::_drop(std::int64_t k) {
    k = std::clamp<std::int64_t>(k, 0, static_cast<std::int64_t>(_frac.rows()));
    _frac.drop_front(static_cast<std::size_t>(k));
    if (_amp_mode) {
        _amp.drop_front(static_cast<std::size_t>(k));
        _ampw.drop_front(static_cast<std::size_t>(k));
    }
    _row -= k;
}

// ---------------------------------------------------------------- SYNC search

std::int64_t Decoder::_sync_scores(std::int64_t n) {
    std::vector<float>& score = _scratch;
    score.resize(static_cast<std::size_t>(n));
    float top = 0.0f;
    std::int64_t first = -1;
    const std::size_t cols = _frac.cols();
    for (std::size_t q = 0; q < static_cast<std::size_t>(n);) {
        // The eleven rows of each start, along stretches where they all stay in their chunks.
        std::array<const float*, 11> at{};
        std::size_t len = static_cast<std::size_t>(n) - q;
        for (int i = 0; i < 11; ++i) {
            const std::size_t r = q + static_cast<std::size_t>(HOPS_PER_SYM * i);
            len = std::min(len, _frac.run(r));
            at[static_cast<std::size_t>(i)] = _frac.row(r) + _pre[i];
        }
        for (std::size_t j = 0; j < len; ++j) {
            float v = 0.0f;
            for (int i = 0; i < 11; ++i) v += at[static_cast<std::size_t>(i)][j * cols];
            v /= 11.0f;
            score[q + j] = v;
            top = std::max(top, v);
            if (first < 0 && static_cast<double>(v) >= sync_threshold) first = static_cast<std::int64_t>(q + j);
        }
        q += len;
    }
    best_sync = std::max(best_sync, static_cast<double>(top));
    return first;
}

bool Decoder::_find_sync(DecoderEvents& events, bool resume) {
    const std::int64_t n = static_cast<std::int64_t>(_frac.rows()) - SPAN;
    if (n <= 0) return false;
    const std::int64_t first = _sync_scores(n);
    const std::vector<float>& score = _scratch;
    if (first < 0) {
        _drop(n);
        if (!resume) return false;
        _break_rows += n;
        if (_break_rows * p.hop() > static_cast<std::int64_t>(BREAK_TIMEOUT_S) * FS)
            return _end_frame(events, true) != "more";
        return false;
    }
    // The best start lies within 12 symbols of the first candidate: wait until all of
    // them can be scored, unless the audio has ended.
    if (n < first + PRE_ROWS + 41 && !_final) {
        _drop(first);
        return false;
    }
    const std::int64_t last = std::min(first + PRE_ROWS + 40, n - 1);
    std::int64_t start = first;
    for (std::int64_t q = first + 1; q <= last; ++q)
        if (score[static_cast<std::size_t>(q)] > score[static_cast<std::size_t>(start)]) start = q;
    const double found = score[static_cast<std::size_t>(start)];
    _drop(start);
    if (resume) {
        breaking = false;
        _guard = _last_break = static_cast<std::int64_t>(_syms.size());
        _weak = 0;
        _acc = 0.0;
        _last.reset();
        _last2.reset();
        _opened_low = false;
    } else {
        _clear_frame();
        receiving = true;
        _sync_score = found;
        _opened_low = static_cast<double>(score[static_cast<std::size_t>(first)]) < SYNC_THRESHOLD * p.sync_scale();
        events.emplace_back(SyncEvent{found});
    }
    _row = PRE_ROWS;
    _cal_pending = _amp_mode;
    _start_abs = _next_hop - static_cast<std::int64_t>(_frac.rows());
    return true;
}

void Decoder::_trim_waiting(std::int64_t keep_abs, bool& held) {
    if (held) return;
    const std::int64_t first_abs = _next_hop - static_cast<std::int64_t>(_frac.rows());
    if (keep_abs > first_abs) _drop(keep_abs - first_abs);
    const std::int64_t n = static_cast<std::int64_t>(_frac.rows()) - SPAN;
    if (n <= 0) return;
    const std::int64_t first = _sync_scores(n);
    if (first < 0) {
        _drop(n);
    } else {
        _drop(first);
        held = true;
    }
}

bool Decoder::_new_sync_ahead(std::int64_t r, double min_score) {
    const int m = static_cast<int>(_pre.size());
    const std::int64_t span = static_cast<std::int64_t>(m - 1) * HOPS_PER_SYM;
    const std::int64_t lo = std::max<std::int64_t>(r - span - 2 * HOPS_PER_SYM, 0);
    const std::int64_t hi = r - span;
    if (hi < lo || r >= static_cast<std::int64_t>(_frac.rows())) return false;
    std::int64_t best = lo;
    float best_score = -1.0f;
    for (std::int64_t q = lo; q <= hi; ++q) {
        float s = 0.0f;
        for (int i = 0; i < m; ++i)
            s += _frac.at(static_cast<std::size_t>(q + HOPS_PER_SYM * i), static_cast<std::size_t>(_pre[i]));
        s /= static_cast<float>(m);
        if (s > best_score) {
            best_score = s;
            best = q;
        }
    }
    if (static_cast<double>(best_score) < std::max({RESTART_MIN, sync_threshold, min_score})) return false;
    int hits = 0;
    for (int i = 0; i < m; ++i)
        if (argmax(_frac.row(static_cast<std::size_t>(best + HOPS_PER_SYM * i)), _ncols) == _pre[i]) ++hits;
    if (hits < RESTART_HITS) return false;
    _resync_row = best;
    return true;
}

// ---------------------------------------------------------------- symbol reading

namespace {

// The frame type table: kind and whether a PATH follows.
std::optional<std::pair<FrameKind, bool>> frame_type(int tone) {
    switch (tone) {
        case TYPE_TEXT: return std::pair{FrameKind::text, false};
        case TYPE_FILE: return std::pair{FrameKind::file, false};
        case TYPE_SERVER_TEXT: return std::pair{FrameKind::text, true};
        case TYPE_SERVER_FILE: return std::pair{FrameKind::file, true};
        default: return std::nullopt;
    }
}

}  // namespace

std::string_view Decoder::_read_symbols(DecoderEvents& events) {
    const auto rows = [this] { return static_cast<std::int64_t>(_frac.rows()); };
    if (_cal_pending) {
        const int c = N_TONES + AX_CAL_REPEAT * p.levels();
        // A frame that gives way to a better SYNC in its first symbols does so, too, for
        // one that begins among its calibration symbols (they are not read one by one);
        // it keeps its rows for that check meanwhile.
        const double yield = _yield_score();
        if (_row + static_cast<std::int64_t>(c - 1) * HOPS_PER_SYM + 1 >= rows()) {
            if (yield == 0.0) _drop(std::min(rows(), std::max<std::int64_t>(_row - 1, 0)));
            return "more";
        }
        if (yield > 0.0)
            for (int q = 0; q < c; ++q)
                if (_new_sync_ahead(_row + static_cast<std::int64_t>(q) * HOPS_PER_SYM, yield))
                    return _give_way(events);
        _calibrate();
        _row += static_cast<std::int64_t>(c) * HOPS_PER_SYM;
    }
    while (_row + 1 < rows()) {
        const int every = _every && *_every ? *_every : p.burst_every();
        const std::int64_t r = _row;
        const float* row = _frac.row(static_cast<std::size_t>(r));
        const std::int64_t n0 = static_cast<std::int64_t>(_syms.size());
        // A long frame of unknown length gets room for the most symbols it may hold at
        // once, so that its lists stop copying themselves as they grow.
        if (n0 == UNKNOWN_LENGTH_ROOM_AT && !_expected) {
            _syms.reserve(static_cast<std::size_t>(MAX_FRAME_SYMBOLS));
            _lv.reserve(static_cast<std::size_t>(MAX_FRAME_SYMBOLS));
        }

        // The sender pauses after every `every` symbols unless the frame ends right there.
        if (n0 > 0 && n0 % every == 0 && n0 != _last_break && row[END] < 0.5f) {
            breaking = true;
            _break_rows = 0;
            _drop(_row);
            return "break";
        }

        // Decision.
        int bank = 0;
        int col = 0;
        int tone = 0;
        if (_bank_mode && kind == FrameKind::file && n0 >= _body_start) {
            int best = 0;
            for (std::size_t i = 1; i < _body_cols_end.size(); ++i)
                if (row[_body_cols_end[i]] > row[_body_cols_end[best]]) best = static_cast<int>(i);
            col = _body_cols_end[static_cast<std::size_t>(best)];
            if (col == END || col < FILE_TONES) {
                tone = col;
            } else {
                bank = 1 + (col - N_TONES) / FILE_TONES;
                tone = (col - N_TONES) % FILE_TONES;
            }
        } else {
            col = tone = argmax(row, N_TONES);
        }

        // A header position that only a few tones may take.
        if (auto choices = _header_choices(static_cast<std::size_t>(n0));
            choices && std::find(choices->begin(), choices->end(), tone) == choices->end() &&
            _sync_score >= HEADER_SYNC_MIN) {
            int k = (*choices)[0];
            for (int c : *choices)
                if (row[c] > row[k]) k = c;
            if (row[k] >= HEADER_RATIO * row[tone]) col = tone = k;
        }

        const double peak = row[col];
        _row += HOPS_PER_SYM;
        // The refinement pass reads these rows only for a file or error-corrected frame.
        auto keep_rows = [&] {
            if (!_refine) return;
            if (kind == FrameKind::text && _fec == 0 && (!_ext || n0 > EXT_LEN)) {
                if (_srows.size()) _srows.clear();
                return;
            }
            _srows.push(_frac.row(static_cast<std::size_t>(r - 1)), row,
                        _frac.row(static_cast<std::size_t>(r + 1)), _body_cols);
        };

        if (!(peak >= symbol_min)) {  // weak (also for a NaN share)
            _last.reset();
            _last2.reset();
            ++_weak;
            _syms.emplace_back();
            _lv.emplace_back();
            keep_rows();
            const std::size_t have = _syms.size();
            const FrameKind key = _fec ? FrameKind::file : kind.value_or(FrameKind::text);
            const std::int64_t limit = std::max<std::int64_t>(_fec_give_up, lost_after(key));
            if (have == 1 || (_ext && have <= 1 + EXT_LEN) || _weak >= limit)
                return _end_frame(events, true);
            if (!_expected && have >= MAX_FRAME_SYMBOLS) return _end_frame(events, true);
            continue;
        }

        _weak = 0;
        if (tone == END && !((kind == FrameKind::file || _fec) && _expected && n0 < *_expected))
            return _end_frame(events);
        _syms.push_back(_unscramble(tone));
        keep_rows();
        ++_good;
        _peak_sum += peak;
        _lv.emplace_back(_amp_mode ? _level(r, tone) : bank);

        const std::int64_t n = static_cast<std::int64_t>(_syms.size());
        const bool guarded = n - _guard < static_cast<std::int64_t>(_pre.size()) + 2;
        if ((!guarded && _new_sync_ahead(r)) ||
            (guarded && _yield_score() > 0.0 && _new_sync_ahead(r, _yield_score()))) {
            return _give_way(events);
        }

        if (auto ended = _header_step(events, n, tone)) return *ended;
        if (!_expected && n >= MAX_FRAME_SYMBOLS) return _end_frame(events, true);

        double early = 0.0;
        double late = 0.0;
        if (_amp_mode) {
            const auto t = _tones->row(static_cast<std::size_t>(tone));
            const auto mag = [&](std::int64_t at) {
                return std::hypot(static_cast<double>(_amp.at(static_cast<std::size_t>(at), t[0])),
                                  static_cast<double>(_amp.at(static_cast<std::size_t>(at), t[1])));
            };
            const double m = mag(r);
            early = mag(r - 1) / (m + 1e-9);
            late = mag(r + 1) / (m + 1e-9);
        } else {
            early = _frac.at(static_cast<std::size_t>(r - 1), static_cast<std::size_t>(col));
            late = _frac.at(static_cast<std::size_t>(r + 1), static_cast<std::size_t>(col));
        }
        _track(tone, peak, early, late);
    }
    const std::int64_t keep = static_cast<std::int64_t>(_pre.size() + 1) * HOPS_PER_SYM;
    _drop(std::min(rows(), std::max<std::int64_t>(_row - 1 - keep, 0)));
    return "more";
}

std::string_view Decoder::_give_way(DecoderEvents& events) {
    const int good = _good;
    const double quality = _good ? _peak_sum / _good : 0.0;
    std::string what = kind == FrameKind::text ? partial_text() : file_name.value_or("");
    std::optional<std::string> k;
    if (kind) k = std::string(frame_kind_name(*kind));
    events.emplace_back(LostEvent{std::move(what), std::move(k)});
    event_quality[events.size() - 1] = quality;
    event_good[events.size() - 1] = good;
    const std::int64_t resync = _resync_row;  // _clear_frame forgets it
    _clear_frame();
    last_good = good;
    last_quality = quality;
    _drop(std::max<std::int64_t>(0, resync - HOPS_PER_SYM));
    return "done";
}

std::optional<std::string_view> Decoder::_header_step(DecoderEvents& events, std::int64_t n, int tone) {
    if (n == 1 && tone == TYPE_EXT) {
        _ext = true;
    } else if (n == 1 || (_ext && n == 2)) {
        const auto type = frame_type(tone);
        if (!type) {
            kind.reset();
            return _end_frame(events, true);
        }
        kind = type->first;
        _pathed = type->second;
        _body_start = static_cast<int>(n) + (_ext ? EXT_LEN - 1 : 0) + (_pathed ? PATH_LEN : 0);
    } else if (_ext && n == 3) {
        if (tone > BURST_CODES) return _end_frame(events, true);
        _every = burst_every_for(tone, p);
    } else if (_ext && n == 4) {
        if (tone > 2 * static_cast<int>(FEC_PARITY.size()) - 1) return _end_frame(events, true);
        _scrambled = tone % 2 == 1;
        _fec = tone / 2;
        if (_fec > 0) {
            _fec_bits = _lvl_mode && kind == FrameKind::file ? p.bits() : 5;
            const auto bytes = paritycode::header_bytes(fec_head_parity(_fec));
            _fec_hdr_tones = static_cast<int>((8 * bytes + _fec_bits - 1) / _fec_bits);
        }
    } else if (_fec > 0 && !_expected && n >= _body_start + _fec_hdr_tones) {
        if (!_read_fec_header()) return _end_frame(events, true);
    } else if (kind == FrameKind::file && _fec == 0 && !_expected && n > _body_start) {
        if (!_read_file_header(events)) return _end_frame(events, true);
    }
    if ((kind == FrameKind::file || _fec > 0) && _expected && *_expected != 0 && n >= *_expected)
        return _end_frame(events);
    return std::nullopt;
}

// ---------------------------------------------------------------- calibration and tracking

double Decoder::_balance(std::int64_t r, int sym) const {
    const auto t = _tones->row(static_cast<std::size_t>(sym));
    const double a = std::max(static_cast<double>(_ampw.at(static_cast<std::size_t>(r), t[0])), 1e-9);
    const double b = std::max(static_cast<double>(_ampw.at(static_cast<std::size_t>(r), t[1])), 1e-9);
    return std::log(a / b);
}

void Decoder::_calibrate() {
    const std::int64_t h = HOPS_PER_SYM;
    const std::int64_t r0 = _row;
    std::array<double, N_TONES> l0{};
    for (int k = 0; k < N_TONES; ++k) l0[k] = _balance(r0 + k * h, k);
    std::array<double, 4> m{};
    for (int j = 0; j < 4; ++j) {
        double sum = 0.0;
        for (int i = 0; i < AX_CAL_REPEAT; ++i)
            sum += _balance(r0 + (N_TONES + AX_CAL_REPEAT * j + i) * h, AX_CAL_SYM);
        m[j] = sum / AX_CAL_REPEAT - l0[AX_CAL_SYM];
    }
    if (!(m[0] > m[1] && m[1] > 0.05 && m[2] < -0.05 && m[2] > m[3]))
        for (int j = 0; j < 4; ++j) m[j] = LEVEL_DB[j] * std::log(10.0) / 20.0;
    _l0 = l0;
    _mag_t = 0.25 * (m[0] - m[3] + m[1] - m[2]);
    _cal_pending = false;
}

int Decoder::_level(std::int64_t r, int tone) const {
    if (!_l0 || tone >= N_TONES) return 0;
    const double d = _balance(r, tone) - (*_l0)[static_cast<std::size_t>(tone)];
    if (d >= 0) return d > _mag_t ? 0 : 1;
    return -d > _mag_t ? 3 : 2;
}

void Decoder::_track(int tone, double peak, double early, double late) {
    const std::optional<TrackPoint> last = _last;
    const std::optional<int> last2 = _last2;
    if (last && last2 && last->peak >= TRACK_MIN_PEAK && *last2 != last->tone && last->tone != tone) {
        _acc += last->late - last->early;
        if (std::abs(_acc) >= TRACK_THRESHOLD) {
            _row += _acc > 0 ? 1 : -1;
            _acc = 0.0;
        }
    }
    _last2 = last ? std::optional<int>(last->tone) : std::nullopt;
    _last = TrackPoint{tone, early, late, peak};
}

}  // namespace zelvo::tonecodec
