// Decoder configuration and state: thresholds, correlator banks, construction, reset,
// frame clearing and the live attributes that windows show while a frame arrives.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <unordered_map>

#include "tonecodec/constants.hpp"
#include "tonecodec/decoder.hpp"
#include "tonecodec/events.hpp"
#include "tonecodec/profiles.hpp"
#include "tonecodec/text.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

// ---------------------------------------------------------------- thresholds

std::pair<double, double> thresholds_for(double s) {
    if (!(s >= 0.0)) s = 0.0;  // NaN counts as the strict end
    if (s > 1.0) s = 1.0;
    const auto [lo, mid, hi] = SENSITIVITY_RANGE;
    // The threshold runs linearly from lo at s = 0 to mid at s = 0.5, then from mid to hi at s =
    // 1. For example, s = 0.25 lands halfway between lo and mid, and s = 0.75 halfway between mid
    // and hi.
    const double threshold =
        s <= 0.5 ? lo + (mid - lo) * s / 0.5 : mid + (hi - mid) * (s - 0.5) / 0.5;
    // The symbol threshold follows the sync threshold in the fixed ratio SYMBOL_MIN /
    // SYNC_THRESHOLD, so the two keep their default proportion at every sensitivity.
    return {threshold, threshold * Decoder::SYMBOL_MIN / Decoder::SYNC_THRESHOLD};
}

// ---------------------------------------------------------------- banks

namespace {

// Each instantiation of this template has its own static mutex and map, so plain_banks and the
// windowed lambda are cached separately. Entries are never evicted, and every caller for a given
// profile shares one const table.
template <class Build>
std::shared_ptr<const ToneBanks> memoised(const Profile& p, Build build) {
    static std::mutex lock;
    static std::unordered_map<Profile, std::shared_ptr<const ToneBanks>> memo;
    // The lock covers both the lookup and the build, so concurrent first requests for one profile
    // build its table only once.
    std::lock_guard guard(lock);
    auto it = memo.find(p);
    if (it != memo.end()) return it->second;
    // The build runs while the lock is held. The windowed builder calls _banks, which locks the
    // other instantiation's mutex, so this nesting does not take the same lock twice.
    auto made = std::make_shared<const ToneBanks>(build(p));
    memo.emplace(p, made);
    return made;
}

// The table is row-major: sample n of a symbol times physical tone k sits at n * cols + k.
ToneBanks plain_banks(const Profile& p) {
    ToneBanks b;
    b.rows = p.sym();
    b.cols = p.n_phys();
    b.cos.resize(static_cast<std::size_t>(b.rows) * b.cols);
    b.sin.resize(b.cos.size());
    detail::plain_bank_rows(p, 0, b.rows, b.cos.data(), b.sin.data());
    return b;
}

// The window is periodic, because the cosine divides by n rather than n - 1, and it is scaled so
// its weights sum to 2. For example, n = 4 gives 0, 0.5, 1, 0.5, whose sum is already 2, so the
// scaling leaves them unchanged.
std::vector<double> hann_weights(int n) {
    std::vector<double> w(static_cast<std::size_t>(n));
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n);
        sum += w[i];
    }
    for (auto& v : w) v *= 2.0 / sum;
    return w;
}

}  // namespace

// The phase uses the absolute sample index n, so filling any sub-range [from, to) writes exactly
// what a full fill would put in those rows. The row stride is the number of frequencies.
void detail::plain_bank_rows(const Profile& p, int from, int to, float* cos, float* sin) {
    const auto freqs = p.freqs();
    const std::size_t cols = freqs.size();
    for (int n = from; n < to; ++n)
        for (std::size_t k = 0; k < cols; ++k) {
            // The phase is formed in double precision and only the cosine and sine are narrowed to
            // float.
            const double ph = 2.0 * std::numbers::pi * (static_cast<double>(n) * freqs[k]) / FS;
            cos[static_cast<std::size_t>(n) * cols + k] = static_cast<float>(std::cos(ph));
            sin[static_cast<std::size_t>(n) * cols + k] = static_cast<float>(std::sin(ph));
        }
}

std::shared_ptr<const ToneBanks> _banks(const Profile& profile) {
    return memoised(profile, plain_banks);
}

std::shared_ptr<const ToneBanks> _banks_hann(const Profile& profile) {
    return memoised(profile, [](const Profile& p) {
        // The cached plain table is shared and const, so it is copied before each row n is scaled
        // by window weight g[n].
        ToneBanks b = *_banks(p);
        const auto g = hann_weights(b.rows);
        for (int n = 0; n < b.rows; ++n)
            for (int k = 0; k < b.cols; ++k) {
                const std::size_t i = static_cast<std::size_t>(n) * b.cols + k;
                b.cos[i] = static_cast<float>(b.cos[i] * g[n]);
                b.sin[i] = static_cast<float>(b.sin[i] * g[n]);
            }
        return b;
    });
}

// ---------------------------------------------------------------- row store

namespace detail {

// A spare chunk is reused before a new one is allocated. New chunks are left uninitialised, so
// rows must be written before they are read.
void RowStore::add_chunk() {
    if (!spare_.empty()) {
        chunks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
    } else {
        chunks_.push_back(std::make_unique_for_overwrite<float[]>(CHUNK * cols_));
    }
}

void RowStore::append(std::size_t n, float value) {
    for (std::size_t i = 0; i < n; ++i) {
        float* r = append_row();
        std::fill(r, r + cols_, value);
    }
}

// first_ is the offset of the first live row counted from the start of chunks_[0]. For example,
// first_ = 2 * CHUNK + 5 drops two chunks and leaves first_ = 5. When no rows remain, every chunk
// is released and first_ returns to 0.
void RowStore::drop_front(std::size_t k) {
    k = std::min(k, rows_);
    first_ += k;
    rows_ -= k;
    // Whole chunks before the first row are kept for reuse (two at most).
    std::size_t done = first_ / CHUNK;
    if (rows_ == 0) done = chunks_.size();
    if (done > 0) {
        for (std::size_t i = 0; i < done; ++i)
            if (spare_.size() < 2) spare_.push_back(std::move(chunks_[i]));
        chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(done));
        first_ = rows_ == 0 ? 0 : first_ - done * CHUNK;
    }
}

// Each stored value is the largest of the three adjacent rows for the mapped column. Rows in the
// first exact_chunks_ chunks keep that top as a float plus a 2-bit hop: 0 for before, 1 for at, 2
// for after, with the earliest winning ties. Later rows keep only a one-byte logarithmic code and
// no hop.
void RefineRows::push(const float* before, const float* at, const float* after,
                      std::span<const int> columns) {
    const std::size_t k = size_ / CHUNK, at_chunk = size_ % CHUNK;
    // Rows must arrive in order, because a new chunk is allocated only when size_ reaches the
    // first row of a chunk that does not exist yet.
    if (k < exact_chunks_) {
        if (k == tops_.size()) {
            tops_.push_back(std::make_unique_for_overwrite<float[]>(CHUNK * cols_));
            hops_.push_back(std::make_unique_for_overwrite<std::uint32_t[]>(CHUNK * words_));
        }
        float* top = tops_[k].get() + at_chunk * cols_;
        std::uint32_t* words = hops_[k].get() + at_chunk * words_;
        // The words are zeroed first because the hops are OR'ed into them.
        std::fill(words, words + words_, 0u);
        for (std::size_t c = 0; c < cols_; ++c) {
            const std::size_t col = static_cast<std::size_t>(columns[c]);
            const float v[3] = {before[col], at[col], after[col]};
            const float t = std::max(std::max(v[0], v[1]), v[2]);
            // std::max returns one of its arguments, so hop 3 remains only when the top is NaN and
            // compares unequal to all three values.
            std::uint32_t h = 3;
            for (std::uint32_t j = 0; j < 3; ++j)
                if (v[j] == t) {
                    h = j;
                    break;
                }
            top[c] = t;
            // Sixteen 2-bit hops fit in each word. For example, column 17 goes into word 1 at bits
            // 2 and 3.
            words[c / 16] |= h << (2 * (c % 16));
        }
    } else {
        if (k - exact_chunks_ == codes_.size()) codes_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK * cols_));
        std::uint8_t* code = codes_[k - exact_chunks_].get() + at_chunk * cols_;
        for (std::size_t c = 0; c < cols_; ++c) {
            const std::size_t col = static_cast<std::size_t>(columns[c]);
            code[c] = encode(std::max(std::max(before[col], at[col]), after[col]));
        }
    }
    ++size_;
}

// The three rows lie end to end, cols_ floats each, and are read with the identity column mapping.
void RefineRows::push(const float* three_rows) {
    std::vector<int> cols(cols_);
    for (std::size_t c = 0; c < cols_; ++c) cols[c] = static_cast<int>(c);
    push(three_rows, three_rows + cols_, three_rows + 2 * cols_, cols);
}

// Chunks are dropped from the end, coded chunks before exact ones, and size_ is clamped to the
// rows the remaining chunks can hold.
void RefineRows::release(std::size_t chunks) {
    for (; chunks > 0 && !codes_.empty(); --chunks) codes_.pop_back();
    for (; chunks > 0 && !tops_.empty(); --chunks) {
        tops_.pop_back();
        hops_.pop_back();
    }
    size_ = std::min(size_, (tops_.size() + codes_.size()) * CHUNK);
}

void RefineRows::clear() {
    size_ = 0;
    tops_.clear();
    hops_.clear();
    codes_.clear();
}

namespace {

constexpr int CODE_STEPS = 16;   // codes per octave
constexpr int CODE_ONE = 226;    // the code of 1.0

}  // namespace

std::uint8_t RefineRows::encode(float v) {
    if (std::isnan(v)) return NAN_CODE;
    if (!(v > 0.0f)) return 1;
    const double k = std::nearbyint(CODE_STEPS * std::log2(static_cast<double>(v))) + CODE_ONE;
    return static_cast<std::uint8_t>(std::clamp(k, 2.0, 255.0));
}

// The inverse table is built once on first use. Entry k holds 2^((k - 226) / 16), the centre of
// that code's rounding bin, and entry 1 is zero.
const std::array<float, 256>& RefineRows::code_values() {
    static const std::array<float, 256> values = [] {
        std::array<float, 256> v{};
        v[NAN_CODE] = std::numeric_limits<float>::quiet_NaN();
        v[1] = 0.0f;
        for (int k = 2; k < 256; ++k) v[k] = static_cast<float>(std::exp2(double(k - CODE_ONE) / CODE_STEPS));
        return v;
    }();
    return values;
}

// Unlike drop_front, this releases the spare chunks as well.
void RowStore::clear() {
    first_ = 0;
    rows_ = 0;
    chunks_.clear();
    spare_.clear();
}

}  // namespace detail

// Every kind other than text is named "file".
std::string_view frame_kind_name(FrameKind kind) {
    return kind == FrameKind::text ? "text" : "file";
}

// ---------------------------------------------------------------- construction

Decoder::Decoder(const Profile& profile) : p(profile) {
    // The correlator banks are taken when the features first need them (see
    // _compute_features): a receiver is built at once, and its first audio makes only
    // the rows it reads.
    if (!p.pairs().empty()) _tones = p.symbol_tones();
    _bank_mode = !p.bank_pairs().empty();
    _lvl_mode = p.levels() > 1;
    // Amplitude mode needs several levels and no bank pairs. It also turns refinement off and
    // scales the symbol threshold by LEVEL_SYMBOL_MIN.
    _amp_mode = p.levels() > 1 && !_bank_mode;
    _ncols = _tones ? static_cast<int>(_tones->rows()) : N_TONES;
    // The body columns are the first FILE_TONES columns plus every column from N_TONES up to
    // _ncols.
    for (int c = 0; c < FILE_TONES; ++c) _body_cols.push_back(c);
    for (int c = N_TONES; c < _ncols; ++c) _body_cols.push_back(c);
    _body_cols_end = _body_cols;
    _body_cols_end.push_back(END);
    _refine = p.refine() && !_amp_mode;
    _pre = p.preamble();
    // The shorter of the two symbol periods gives the larger symbol count, and the count is never
    // below 2. For example, a quotient of 0.5 rounds up to 1 and is raised to 2.
    const double per = std::min(NORMAL.sym_s(), p.sym_s());
    _lost_after_text = std::max(2, static_cast<int>(std::ceil(LOST_AFTER_TEXT_S / per)));
    _lost_after_file = std::max(2, static_cast<int>(std::ceil(LOST_AFTER_FILE_S / per)));
    _min_scale = _amp_mode ? LEVEL_SYMBOL_MIN : 1.0;
    sync_threshold = SYNC_THRESHOLD * p.sync_scale();
    symbol_min = SYMBOL_MIN * _min_scale * p.weak_scale();
    // _frac has one column per decision column, while _amp and _ampw have one per physical tone.
    _frac = detail::RowStore(static_cast<std::size_t>(_ncols));
    _amp = detail::RowStore(static_cast<std::size_t>(p.n_phys()));
    _ampw = detail::RowStore(static_cast<std::size_t>(p.n_phys()));
    // reset runs last so that a new decoder starts from the same state a reset gives.
    reset();
}

// The profile's scale factors fade toward 1 as s rises from 0.5 to 0.7. For example, s = 0.6 gives
// t = 0.5, a factor halfway between sync_scale and 1. At s of 0.5 or less the full scale applies,
// and a NaN s counts as t = 0.
void Decoder::set_sensitivity(double s) {
    std::tie(sync_threshold, symbol_min) = thresholds_for(s);
    double t = (s - 0.5) / 0.2;
    if (!(t >= 0.0)) t = 0.0;
    if (t > 1.0) t = 1.0;
    sync_threshold *= p.sync_scale() + (1.0 - p.sync_scale()) * t;
    symbol_min *= _min_scale * (p.weak_scale() + (1.0 - p.weak_scale()) * t);
}

void Decoder::reset() {
    best_sync = 0.0;
    _buf.clear();
    _buf_off = 0;
    _next_hop = 0;
    _freqs = p.freqs();
    _seg_z.clear();
    _seg_e.clear();
    _seg_head = 0;
    _seg_next = 0;
    _frac.clear();
    _amp.clear();
    _ampw.clear();
    _row = 0;
    // The figures of the last finished frame live until the next frame ends or a reset;
    // a new frame starting does not wipe them (its owner may not have read them yet).
    last_good = 0;
    last_quality = 0.0;
    _clear_frame();
}

void Decoder::_clear_frame() {
    receiving = false;
    breaking = false;
    kind.reset();
    file_name.reset();
    _pathed = false;
    _ext = false;
    _every.reset();
    _scrambled = false;
    _good = 0;
    _peak_sum = 0.0;
    _fec = 0;
    _fec_bits = 5;
    _fec_hdr_tones = 0;
    _fec_plen.reset();
    _fec_give_up = 0;
    _body_start = 1;
    _expected.reset();
    // Symbol buffers with a capacity above 65536 entries are moved into _retired. Smaller ones are
    // simply replaced.
    for (RxSymbols* v : {&_syms, &_lv})
        if (v->capacity() > (std::size_t(1) << 16)) _retired.push_back(std::move(*v));
    _syms = RxSymbols();
    _weak = 0;
    _acc = 0.0;
    _last.reset();
    _last2.reset();
    _pending.reset();
    _refined = false;
    // When refinement is off the row store has no columns, so the column check in
    // _refine_candidates returns 0.
    _srows = detail::RefineRows(_refine ? _body_cols.size() : 0);
    _sync_score = 0.0;
    _opened_low = false;
    _guard = 0;
    _resync_row = 0;
    _last_break = -1;
    _break_rows = 0;
    _lv = RxSymbols();
    _cal_pending = false;
    _l0.reset();
    _mag_t = 0.0;
}

void Decoder::_reserve_frame() {
    if (!_expected || *_expected <= 0) return;
    _syms.reserve(static_cast<std::size_t>(*_expected));
    _lv.reserve(static_cast<std::size_t>(*_expected));
}

// ---------------------------------------------------------------- live attributes

std::string Decoder::partial_text() const {
    // Only plain text frames show partial text, and the last two received symbols are left out.
    // For example, with a body start of 1 and 10 symbols, symbols 1 to 7 are decoded.
    if (kind != FrameKind::text || _fec != 0) return {};
    const std::int64_t stop = static_cast<std::int64_t>(_syms.size()) - 2;
    if (stop <= _body_start) return {};
    return symbols_to_text(std::span<const RxSymbol>(_syms).subspan(
                               static_cast<std::size_t>(_body_start),
                               static_cast<std::size_t>(stop - _body_start)),
                           false);
}

bool Decoder::header_ready() const {
    // For a pathed frame, the header counts as ready only once every symbol before the body start
    // has been received.
    return kind.has_value() && (!_pathed || static_cast<std::int64_t>(_syms.size()) >= _body_start);
}

std::optional<std::string> Decoder::live_path() const {
    if (!_pathed || static_cast<std::int64_t>(_syms.size()) < _body_start) return std::nullopt;
    // The path symbols follow symbol 0, and also the EXT_LEN extension symbols when _ext is set.
    const std::size_t a = _ext ? 1 + EXT_LEN : 1;
    const std::size_t b = static_cast<std::size_t>(_body_start);
    if (b < a) return std::string();
    return symbols_to_path(std::span<const RxSymbol>(_syms).subspan(a, b - a));
}

std::optional<double> Decoder::progress() const {
    // Progress is shown for file frames and for any error-corrected frame with a known nonzero
    // length, capped at 1.
    if ((kind != FrameKind::file && _fec == 0) || !_expected || *_expected == 0) return std::nullopt;
    return std::min(1.0, static_cast<double>(_syms.size()) / static_cast<double>(*_expected));
}

std::optional<double> Decoder::seconds_left() const {
    if ((kind != FrameKind::file && _fec == 0) || !_expected || *_expected == 0) return std::nullopt;
    // A frame that has run past its expected length reports zero seconds rather than a negative
    // time.
    const std::int64_t left =
        std::max<std::int64_t>(0, *_expected - static_cast<std::int64_t>(_syms.size()));
    return static_cast<double>(left) * p.sym_s();
}

// ---------------------------------------------------------------- events

std::string describe_event(const DecoderEvent& event) {
    // An absent optional string prints as none, and a present one prints quoted.
    auto q = [](const std::optional<std::string>& s) {
        return s ? json_quote(*s) : std::string("none");
    };
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    return std::visit(
        [&](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            // An event type not matched below is shown as its kind name alone.
            std::string out(E::kind_name);
            if constexpr (std::is_same_v<E, SyncEvent>) {
                out += "(" + float_repr(e.score) + ")";
            } else if constexpr (std::is_same_v<E, MessageEvent>) {
                out += "(" + json_quote(e.text) + ", crc_ok=" + b(e.crc_ok) + ", path=" + q(e.path) + ")";
            } else if constexpr (std::is_same_v<E, FileEvent>) {
                out += "(" + json_quote(e.name) + ", " + std::to_string(e.data.size()) +
                       " bytes, crc_ok=" + b(e.crc_ok) + ", path=" + q(e.path) + ")";
            } else if constexpr (std::is_same_v<E, BigFileEvent>) {
                out += "(" + json_quote(e.name) + ", " + std::to_string(e.size) + ", " +
                       std::to_string(e.usual) + ")";
            } else if constexpr (std::is_same_v<E, LostEvent>) {
                out += "(" + json_quote(e.what) + ", " + q(e.kind) + ")";
            } else if constexpr (std::is_same_v<E, FecEvent>) {
                out += "(" + std::to_string(e.corrected) + ", " + std::to_string(e.erasures) + ", " +
                       b(e.ok) + ")";
            } else if constexpr (std::is_same_v<E, PackedEvent>) {
                out += "(" + std::to_string(e.sent) + ", " + std::to_string(e.unpacked) + ")";
            }
            return out;
        },
        event);
}

}  // namespace zelvo::tonecodec
