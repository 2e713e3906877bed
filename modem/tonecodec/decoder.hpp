// The streaming receiver of one speed profile.
//
// A Decoder is fed audio blocks of any length and sample rate and returns, block by block,
// the events of the frames it finds in them. Stages follow the signal: samples -> tone
// features (one row per hop, a fortieth of a symbol) -> SYNC search -> symbol decisions with
// clock tracking -> frame header -> frame completion (the back end) -> events.
//
// A Decoder is not safe for concurrent use: one thread at a time calls feed, reset,
// set_sensitivity and reads its fields. The correlator tables are shared read-only by every
// decoder of the same profile. Nothing the audio holds (silence, noise, NaN, any block
// length) raises; non-finite samples count as silence.
//
// Members whose names start with an underscore belong to the receiver's own stages (front
// end and back end, and their tests); they are public because both halves of the receiver
// work on the one state. Callers outside the receiver use the public operations and the
// live fields documented as such.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coding.hpp"
#include "constants.hpp"
#include "events.hpp"
#include "profiles.hpp"

namespace zelvo::tonecodec {

// ---------------------------------------------------------------- thresholds and banks

// (SYNC threshold, per-symbol minimum) for a sensitivity from 0 (strict) to 1 (most
// sensitive), clamped to that range; 0.5 gives exactly (0.55, 0.2).
std::pair<double, double> thresholds_for(double sensitivity);

// A correlator bank pair: cosine and sine of every physical tone over one symbol, row n
// being sample n (rows = sym) and column k tone k (cols = n_phys), row-major.
struct ToneBanks {
    int rows = 0;
    int cols = 0;
    std::vector<float> cos;
    std::vector<float> sin;
    const float* cos_row(int n) const { return cos.data() + static_cast<std::size_t>(n) * cols; }
    const float* sin_row(int n) const { return sin.data() + static_cast<std::size_t>(n) * cols; }
};

// The plain banks of a profile, memoised for the life of the process: every call with an
// equal profile returns the same tables. Any thread may call and read them.
std::shared_ptr<const ToneBanks> _banks(const Profile& profile);
// The same tapered with a periodic Hann window scaled so that a steady tone reads its
// amplitude. Memoised likewise.
std::shared_ptr<const ToneBanks> _banks_hann(const Profile& profile);

namespace detail {

// Rows from .. to - 1 of a profile's plain banks, written at row n * n_phys of `cos` and
// `sin` (the values of _banks, however the rows are made).
void plain_bank_rows(const Profile& p, int from, int to, float* cos, float* sin);

// Rows of floats, oldest first, with cheap appends at the end and cheap drops at the front.
// Rows live in fixed chunks of CHUNK rows: growing never moves the rows held, and the
// chunks that drops free are kept for reuse (a few), so a steady stream allocates nothing.
class RowStore {
public:
    static constexpr std::size_t CHUNK = 1024;  // rows per chunk

    RowStore() = default;
    explicit RowStore(std::size_t cols) : cols_(cols) {}

    std::size_t cols() const { return cols_; }
    std::size_t rows() const { return rows_; }
    bool empty() const { return rows_ == 0; }
    const float* row(std::size_t i) const {
        const std::size_t k = first_ + i;
        return chunks_[k / CHUNK].get() + (k % CHUNK) * cols_;
    }
    float* row(std::size_t i) {
        const std::size_t k = first_ + i;
        return chunks_[k / CHUNK].get() + (k % CHUNK) * cols_;
    }
    float at(std::size_t i, std::size_t c) const { return row(i)[c]; }
    // Rows [i, i + count) lie in one chunk, so that they follow each other in memory:
    // the number of rows from i on that do (at least 1 when i < rows()).
    std::size_t run(std::size_t i) const { return CHUNK - (first_ + i) % CHUNK; }

    // Adds one row at the end and returns it (uninitialised).
    float* append_row() {
        const std::size_t k = first_ + rows_;
        if (k / CHUNK == chunks_.size()) add_chunk();
        ++rows_;
        return chunks_[k / CHUNK].get() + (k % CHUNK) * cols_;
    }
    // Adds n rows at the end, every value set to `value`.
    void append(std::size_t n, float value = 0.0f);
    // Drops the first k rows (k is clamped to the rows there are).
    void drop_front(std::size_t k);
    void clear();
    // Bytes held, for the memory checks.
    std::size_t capacity_bytes() const { return (chunks_.size() + spare_.size()) * CHUNK * cols_ * sizeof(float); }

private:
    void add_chunk();

    std::size_t cols_ = 0;
    std::size_t first_ = 0;  // index of the first row in chunks_[0]
    std::size_t rows_ = 0;
    std::vector<std::unique_ptr<float[]>> chunks_;
    std::vector<std::unique_ptr<float[]>> spare_;
};

// Audio samples waiting for the feature stage, oldest first. Appends go at the end; the
// samples that are no longer needed go from the front without moving the rest, which is
// compacted only once the dead part outgrows it, so trimming costs O(1) per sample.
class SampleBuffer {
public:
    SampleBuffer() = default;
    SampleBuffer(const std::vector<float>& x) : v_(x.begin(), x.end()) {}
    SampleBuffer& operator=(const std::vector<float>& x) {
        v_.assign(x.begin(), x.end());
        head_ = 0;
        return *this;
    }

    std::size_t size() const { return v_.size() - head_; }
    bool empty() const { return size() == 0; }
    std::size_t capacity() const { return v_.capacity(); }
    const float* data() const { return v_.data() + head_; }
    float* data() { return v_.data() + head_; }
    const float* begin() const { return data(); }
    const float* end() const { return v_.data() + v_.size(); }
    float operator[](std::size_t i) const { return v_[head_ + i]; }

    // Appends [first, last) at the end (`at` must be end()).
    template <class It>
    void insert(const float* at, It first, It last) {
        (void)at;
        v_.insert(v_.end(), first, last);
    }
    void assign(std::size_t n, float value) {
        v_.assign(n, value);
        head_ = 0;
    }
    // Adds n samples (zeros) at the end and returns them.
    float* grow(std::size_t n);
    // Forgets the first n samples (all of them when n is larger).
    void drop_front(std::size_t n);
    void clear() {
        v_.clear();
        head_ = 0;
    }

private:
    std::vector<float> v_;
    std::size_t head_ = 0;  // samples of v_ already forgotten
};

// The segment correlators of the incremental feature path (built once per profile).
struct SegmentBanks;

struct Refined;
class Refinement;
struct FrameEnd;

// The receiver's hot loops (tone correlations, window rows, refinement decisions) have an
// AVX2 path and a portable one with the same arithmetic in the same order, so that both
// give the same rows and events. The AVX2 path is taken when the processor has it;
// tests and benchmarks switch to the portable one (true) and back (false).
void use_portable_features(bool portable);
// "avx2" or "portable": the path in use.
const char* feature_path();
bool features_avx2();

// What the refinement pass needs of each stored symbol: per body column the largest of its
// three feature values (the hops before, at and after the symbol's read position) and the
// first hop holding it. Stored in fixed chunks, so that growing never moves what is held.
//
// The first chunks keep the values exactly (m * 4.25 bytes per symbol, EXACT_BYTES in
// all); a longer frame keeps the rest of its symbols in one byte per column, a code on a
// log scale with 16 steps per octave (a relative error under 2.2 %, values below 2^-14
// read as 2^-14 and exact zeros as zero), so that the longest frame the receiver accepts
// fits in memory. Ties between coded values go to the lower column.
class RefineRows {
public:
    static constexpr std::size_t CHUNK = 4096;                  // symbols per chunk
    static constexpr std::size_t EXACT_BYTES = std::size_t(16) << 20;

    explicit RefineRows(std::size_t cols = 0)
        : cols_(cols), words_((cols + 15) / 16),
          exact_chunks_(cols ? std::max<std::size_t>(1, EXACT_BYTES / (CHUNK * (cols * 4 + words_ * 4))) : 0) {}

    std::size_t cols() const { return cols_; }
    std::size_t size() const { return size_; }
    // Symbols kept exactly: the first exact_symbols().
    std::size_t exact_symbols() const { return exact_chunks_ * CHUNK; }
    // Appends a symbol from its three rows (hop-major: 3 * cols values).
    void push(const float* three_rows);
    // Appends a symbol from three feature rows read at the given columns.
    void push(const float* before, const float* at, const float* after, std::span<const int> columns);
    // The column tops of symbol i: a pointer into the store, or `scratch` (cols() values)
    // filled from the codes.
    const float* top(std::size_t i, float* scratch) const {
        const std::size_t k = i / CHUNK;
        if (k < exact_chunks_) return tops_[k].get() + (i % CHUNK) * cols_;
        const std::uint8_t* code = codes_[k - exact_chunks_].get() + (i % CHUNK) * cols_;
        for (std::size_t c = 0; c < cols_; ++c) scratch[c] = decode(code[c]);
        return scratch;
    }
    // The top of column c of symbol i.
    float value(std::size_t i, std::size_t c) const {
        const std::size_t k = i / CHUNK;
        if (k < exact_chunks_) return tops_[k][(i % CHUNK) * cols_ + c];
        return decode(codes_[k - exact_chunks_][(i % CHUNK) * cols_ + c]);
    }
    // The first hop (0, 1, 2) whose value equals the top of column c; 3 when none does
    // (NaN). Coded symbols give 0 for every column but NaN.
    int hop(std::size_t i, std::size_t c) const {
        const std::size_t k = i / CHUNK;
        if (k >= exact_chunks_) return codes_[k - exact_chunks_][(i % CHUNK) * cols_ + c] == NAN_CODE ? 3 : 0;
        const std::uint32_t w = hops_[k][(i % CHUNK) * words_ + c / 16];
        return static_cast<int>((w >> (2 * (c % 16))) & 3u);
    }
    void clear();
    // Frees up to `chunks` chunks from the end (the symbols they held are gone).
    void release(std::size_t chunks);
    std::size_t bytes() const {
        return (tops_.size() * cols_ * 4 + hops_.size() * words_ * 4 + codes_.size() * cols_) * CHUNK;
    }

    // The one-byte code of a value and the value a code stands for.
    static std::uint8_t encode(float v);
    static float decode(std::uint8_t code) { return code_values()[code]; }
    static constexpr std::uint8_t NAN_CODE = 0;

private:
    static const std::array<float, 256>& code_values();

    std::size_t cols_ = 0;
    std::size_t words_ = 0;
    std::size_t exact_chunks_ = 0;
    std::size_t size_ = 0;
    std::vector<std::unique_ptr<float[]>> tops_;
    std::vector<std::unique_ptr<std::uint32_t[]>> hops_;
    std::vector<std::unique_ptr<std::uint8_t[]>> codes_;
};

}  // namespace detail

// The kind of a frame, read from its TYPE symbol.
enum class FrameKind : std::uint8_t { text, file };
// "text" or "file".
std::string_view frame_kind_name(FrameKind kind);

// The clock tracker's view of one good symbol.
struct TrackPoint {
    int tone = 0;
    double early = 0.0;
    double late = 0.0;
    double peak = 0.0;
};

// ---------------------------------------------------------------- the decoder

class Decoder {
public:
    // ------------------------------------------------ class constants (front end)
    static constexpr double SYNC_THRESHOLD = 0.55;   // default SYNC score to start a frame
    static constexpr double SYMBOL_MIN = 0.2;        // default peak under which a symbol is weak
    static constexpr double LOST_AFTER_TEXT_S = 0.8; // weak run that loses a text frame, s
    static constexpr double LOST_AFTER_FILE_S = 5.0; // weak run that loses a file frame, s
    static constexpr double TRACK_MIN_PEAK = 0.6;    // smallest peak the clock tracker uses
    static constexpr double TRACK_THRESHOLD = 0.2;   // evidence that moves the grid one hop
    static constexpr double LEVEL_SYMBOL_MIN = 0.3;  // amplitude profile's factor on symbol_min
    static constexpr double RESTART_MIN = 0.3;       // score of an in-frame SYNC
    static constexpr int RESTART_HITS = 7;           // matching symbols of an in-frame SYNC
    static constexpr double HEADER_RATIO = 0.5;      // a valid header tone may replace a best one
    static constexpr double HEADER_SYNC_MIN = 0.3;   // ... when the frame's SYNC scored this
    // A frame of unknown length still running after this many symbols is given up as lost,
    // so that no audio can make a decoder's memory grow without bound (about two hours at
    // 150 symbols/s). A frame whose length header was read ends at its announced length,
    // which the back end bounds to three hours of symbols.
    static constexpr std::int64_t MAX_FRAME_SYMBOLS = std::int64_t{1} << 20;

    // ------------------------------------------------ class constants (back end)
    static constexpr std::array<int, 4> _FRAME_TYPES = {TYPE_TEXT, TYPE_FILE, TYPE_SERVER_TEXT,
                                                        TYPE_SERVER_FILE};
    static constexpr std::array<int, 5> _FIRST_TYPES = {TYPE_TEXT, TYPE_FILE, TYPE_SERVER_TEXT,
                                                        TYPE_SERVER_FILE, TYPE_EXT};
    static constexpr std::array<int, 10> _FLAG_TONES = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    static constexpr int REFINE_MIN = 300;        // body symbols per 32 columns to refine
    static constexpr int REFINE_PASSES = 5;       // decide / average passes
    static constexpr double REFINE_FLOOR = 0.15;  // a refined score under this is unreadable
    // The end of a frame whose body holds more than END_SPREAD_MIN symbols (its
    // refinement, turning its symbols into bytes, the Reed-Solomon blocks, freeing its
    // stores) is worked through over the following feed calls, END_WORK_PER_SAMPLE units
    // of work per sample fed (a unit: one refinement decision, 8 symbols to bytes; a
    // Reed-Solomon block is END_BLOCK_UNITS), so that no block of audio carries all of it;
    // its events come when the work is done, the same events as at once.
    static constexpr std::size_t END_SPREAD_MIN = 8192;
    static constexpr std::size_t END_WORK_PER_SAMPLE = 8;
    static constexpr std::size_t END_BLOCK_UNITS = 100;
    // A compressed payload is opened at once when that takes at most UNPACK_AT_ONCE bytes
    // of decoder output; a larger one is opened (and its text converted) over the
    // following feed calls at UNPACK_BYTES_PER_UNIT bytes per unit of end work, so that
    // even the largest the receiver accepts stalls no block of audio.
    static constexpr std::size_t UNPACK_AT_ONCE = 131072;
    static constexpr std::size_t UNPACK_BYTES_PER_UNIT = 4;

    // ------------------------------------------------ public operations

    // A receiver for `profile`, which must outlive the decoder (the ten profiles of the
    // modem live for the whole process). Idle, with empty buffers, best_sync 0.0.
    explicit Decoder(const Profile& profile = FAST);

    // Sets sync_threshold and symbol_min from thresholds_for(sensitivity), blended with the
    // profile's own factors; sensitivity runs from 0 (strict) to 1 (most sensitive) and is
    // clamped. Changes no frame and no buffer.
    void set_sensitivity(double sensitivity);

    // Forgets the buffered audio, the features and any frame in progress, without an event.
    // The sensitivity stays.
    void reset();

    // Feeds one block of mono samples at `fs` samples per second (resampled to FS when it
    // differs; fs must be positive) and returns the events of this block in the order they
    // happened. Empties and refills event_quality.
    DecoderEvents feed(std::span<const float> samples, int fs = FS);

    // The audio has ended: a SYNC search still waiting for more rows decides with the rows
    // there are, and the frame it starts is read as far as they go. Returns the events
    // (event_quality refers to them). Feeding may go on afterwards as a new stretch.
    DecoderEvents finish();

    // ------------------------------------------------ live attributes (computed on read)

    // The text so far of a plain text frame (the last two symbols, maybe the check digits,
    // left out; a trailing SHIFT pending); empty otherwise.
    std::string partial_text() const;
    // The frame's TYPE (and, for a server frame, its PATH) has been read.
    bool header_ready() const;
    // The PATH of the frame in progress, "?" for an unreadable tone, trailing spaces removed;
    // no value for a frame without a path or before the path is read.
    std::optional<std::string> live_path() const;
    // Fraction 0..1 of a file or error-corrected frame received, once its length is known.
    std::optional<double> progress() const;
    // Seconds of symbols still to come of such a frame, never negative.
    std::optional<double> seconds_left() const;

    // ------------------------------------------------ configuration (fixed at construction)
    const Profile& p;
    std::shared_ptr<const ToneBanks> _banks_plain;  // _cos and _sin of the profile
    std::shared_ptr<const ToneBanks> _banks_taper;  // _cosw and _sinw; amplitude profile only
    std::optional<ToneTable> _tones;                // per symbol column its two tones, or none
    bool _bank_mode = false;                        // the profile has extra banks
    bool _lvl_mode = false;                         // levels > 1 (amplitude and bank profile)
    bool _amp_mode = false;                         // the amplitude profile
    int _ncols = N_TONES;                           // columns of a feature row
    std::vector<int> _body_cols;                    // 0..31, then the extra bank columns
    std::vector<int> _body_cols_end;                // _body_cols, then END
    bool _refine = false;                           // keep _srows/_rawtones for the refinement
    std::array<int, 11> _pre{};                     // the SYNC pattern of the profile
    int _lost_after_text = 0;                       // weak run (symbols) that loses a text frame
    int _lost_after_file = 0;                       // ... a file or error-corrected frame
    double _min_scale = 1.0;                        // LEVEL_SYMBOL_MIN on the amplitude profile

    // ------------------------------------------------ thresholds (public)
    double sync_threshold = SYNC_THRESHOLD;
    double symbol_min = SYMBOL_MIN;

    // ------------------------------------------------ stream state (set by reset)
    double best_sync = 0.0;            // best SYNC score since last cleared; callers may zero it
    detail::SampleBuffer _buf;         // samples the features still need
    std::int64_t _buf_off = 0;         // absolute sample number of _buf[0]
    std::int64_t _next_hop = 0;        // absolute number of the next feature row
    std::vector<double> _freqs;        // physical tone frequencies, Hz
    // Retained segment correlations, segments _next_hop .. _seg_next - 1 in order from
    // segment _seg_head of the store on: per segment the cosine sums of every correlated
    // frequency, then the sine sums (the correlation is cosine - i sine), as doubles.
    // Storage runs past the retained ones.
    std::vector<double> _seg_z;
    std::vector<double> _seg_e;        // retained segment energies (same segments)
    std::size_t _seg_head = 0;         // segments at the front of both stores already used
    std::int64_t _seg_next = 0;        // absolute number of the next hop segment
    detail::RowStore _frac;            // feature rows: share per symbol column
    detail::RowStore _amp;             // amplitude profile: plain amplitude per tone
    detail::RowStore _ampw;            // amplitude profile: Hann amplitude per tone
    std::int64_t _row = 0;             // read position: index into _frac
    bool _final = false;               // inside finish(): no more audio will come
    std::int64_t _start_abs = 0;       // absolute row of the latest SYNC of the frame

    // ------------------------------------------------ frame state (set by _clear_frame)
    bool receiving = false;            // a frame started and has not ended
    bool breaking = false;             // the frame is paused at a burst boundary
    std::optional<FrameKind> kind;     // from the TYPE symbol
    std::optional<std::string> file_name;  // from a file frame's header
    bool _pathed = false;              // a server frame: PATH_LEN path symbols follow TYPE
    bool _ext = false;                 // the frame has an extended header
    std::optional<int> _every;         // symbols per burst from the burst code
    bool _scrambled = false;           // the body is whitened
    int _good = 0;                     // good symbols of this frame
    int last_good = 0;                 // _good of the frame that ended last (kept until the
                                       // next frame ends or reset; _clear_frame keeps it)
    double _peak_sum = 0.0;            // sum of the peaks of those good symbols
    double last_quality = 0.0;         // mean peak of the frame that ended last
    int _fec = 0;                      // error-correction level 0..4
    int _fec_bits = 5;                 // bits per symbol of an error-corrected body
    int _fec_hdr_tones = 0;            // body symbols holding the length codeword
    std::optional<std::int64_t> _fec_plen;  // payload length from that codeword
    std::int64_t _fec_give_up = 0;     // weak run that loses an error-corrected frame
    int _body_start = 1;               // index in _syms of the first body symbol
    std::optional<std::int64_t> _expected;  // len(_syms) at which the body is complete
    RxSymbols _syms;                   // symbols from TYPE on, body unscrambled; none = weak
    int _weak = 0;                     // current run of weak symbols
    double _acc = 0.0;                 // clock tracker's late - early evidence
    std::optional<TrackPoint> _last;   // previous good symbol, as the tracker saw it
    std::optional<int> _last2;         // the tone of the symbol before that
    // When _refine: per symbol, what the feature rows r-1, r, r+1 hold in _body_cols. Not
    // kept for a text frame without error correction, which is never refined.
    detail::RefineRows _srows;
    double _sync_score = 0.0;          // SYNC score at which the frame started
    bool _opened_low = false;          // the search that started it was opened by a start
                                       // under the default threshold (see _yield_score)
    std::int64_t _guard = 0;           // len(_syms) when reading last (re)started
    std::int64_t _resync_row = 0;      // row where the in-frame check found a new SYNC
    std::int64_t _last_break = -1;     // len(_syms) at the last resumed burst pause
    std::int64_t _break_rows = 0;      // rows waited since the burst pause began
    RxSymbols _lv;                     // per symbol: balance level or bank, none when weak
    bool _cal_pending = false;         // amplitude profile: calibration symbols still to read
    std::optional<std::array<double, N_TONES>> _l0;  // per pair its equal-balance reference
    double _mag_t = 0.0;               // balance distance between the weak and strong levels

    // ------------------------------------------------ per feed call
    std::map<std::size_t, double> event_quality;  // event index -> quality of its frame
    // Event index -> good symbols of the frame that made it; emptied with event_quality.
    // The multi-speed receiver judges each event by its own frame's figures, even when
    // another frame ended or started later in the same block.
    std::map<std::size_t, int> event_good;

    // ------------------------------------------------ front end stages
    void _clear_frame();
    void _run(DecoderEvents& events);  // search and read until the rows run out
    void _compute_features();
    void _compute_features_full();
    void _trim_audio(std::int64_t hop);  // forgets audio before the next incomplete window
    void _drop(std::int64_t k);
    bool _find_sync(DecoderEvents& events, bool resume = false);
    // Scores the start rows 0 .. n - 1 into _scratch and raises best_sync; the first
    // start row at or over sync_threshold, or -1.
    std::int64_t _sync_scores(std::int64_t n);
    // While a frame's end is worked through, the rows arriving meanwhile wait for the SYNC
    // search. Those it will drop unread (before the absolute row keep_abs, and start rows
    // without a candidate) go now; from the first candidate on they wait (`held`).
    void _trim_waiting(std::int64_t keep_abs, bool& held);
    bool _new_sync_ahead(std::int64_t r, double min_score = 0.0);
    // The frame started on a SYNC that the default sensitivity would not have started on
    // (only at a higher sensitivity). Such a frame gives way to a SYNC the default would
    // start on as soon as it shows, and at its end the search looks again at the rows of
    // its last twelve symbols, so that a frame read from noise cannot swallow a real one.
    bool _weak_start() const { return _sync_score < SYNC_THRESHOLD * p.sync_scale(); }
    // The score of a SYNC to which the frame gives way in its first symbols (also among
    // an amplitude profile's calibration symbols), or 0 when it gives way to none: a
    // frame started on a weak SYNC gives way to one the default would start on; a frame
    // whose search was opened below the default (on noise, at a higher sensitivity) to a
    // better one, since that search looked only twelve symbols past its noise and may have
    // stopped just before the real start, on the start one symbol early whose tones match
    // half of the pattern (as much as a profile with a lowered threshold takes).
    double _yield_score() const {
        if (_weak_start()) return SYNC_THRESHOLD * p.sync_scale();
        if (_opened_low) return std::nextafter(static_cast<float>(_sync_score), 2.0f);
        return 0.0;
    }
    // Returns "done", "break" or "more".
    std::string_view _read_symbols(DecoderEvents& events);
    // Another transmission began inside this frame (its SYNC at _resync_row): reports the
    // frame lost at once, clears it and keeps the rows from one symbol before that SYNC.
    // Returns "done".
    std::string_view _give_way(DecoderEvents& events);
    // The frame header step after a good symbol (n symbols stored, `tone` as decided):
    // a value when it ended the frame ("done"), none when reading goes on.
    std::optional<std::string_view> _header_step(DecoderEvents& events, std::int64_t n, int tone);
    double _balance(std::int64_t r, int sym) const;
    void _calibrate();
    int _level(std::int64_t r, int tone) const;
    void _track(int tone, double peak, double early, double late);
    // The weak-run limit in symbols for a frame kind.
    int lost_after(FrameKind k) const { return k == FrameKind::file ? _lost_after_file : _lost_after_text; }

    // ------------------------------------------------ back end (frame completion)
    // Ends the frame: appends its events (a LostEvent when `lost` and nothing could be made
    // of it), records last_good/last_quality, clears the frame, drops the rows before _row.
    // Returns "done".
    std::string_view _end_frame(DecoderEvents& events, bool lost = false);
    // Reads a plain file frame's header once enough body has arrived: sets file_name and
    // _expected then; until then changes nothing. Returns false when the header is not worth
    // reading on.
    bool _read_file_header(DecoderEvents& events);
    // Reads an error-corrected frame's length codeword: true sets _fec_plen, _fec_give_up
    // and _expected; false (uncorrectable, or a length of 0) changes nothing.
    bool _read_fec_header();
    // Once the frame's length is known, makes room for all of its symbols, so that the
    // symbol lists never copy what they hold while a long frame arrives.
    void _reserve_frame();
    // The valid tones at header position n (the number of symbols stored so far), or none
    // when any tone may stand there.
    std::optional<std::span<const int>> _header_choices(std::size_t n) const;
    // The value to store for the symbol about to be appended to _syms.
    int _unscramble(int tone) const;
    // The second pass over a file or error-corrected body (profiles with _refine).
    void _refine_body();
    // Body symbols the pass would decide again; 0 when it would not run.
    std::size_t _refine_candidates() const;
    // Puts the pass's decisions of candidates from, from + 1, ... into _syms (and _lv).
    void _apply_refined(std::size_t from, std::span<const detail::Refined> decisions);
    // The first feature row the SYNC search keeps once the frame has ended.
    // `lost`: the frame made nothing but a LostEvent.
    std::int64_t _keep_after_frame(bool lost = false) const;
    // Whether the frame's end is spread over the following feed calls.
    bool _spread_end(bool lost) const;
    // Goes on with a spread frame end; when it is done, ends the frame and returns true.
    bool _continue_end(DecoderEvents& events);
    bool _end_step(DecoderEvents& events);
    std::shared_ptr<detail::FrameEnd> _pending;  // a spread frame end in progress
    bool _refined = false;             // the pass is done for the frame being ended
    std::size_t _end_budget = 0;       // units of end work the current feed piece allows
    // Bytes carried by _syms[start, stop) (5 bits per tone, or the wide coding with _lv
    // when _lvl_mode), and whether every tone (and level) was readable.
    DecodedBytes _bytes(std::size_t start, std::size_t stop = SIZE_MAX) const;
    // The file event of a FileBody: from _bytes(body_start) when `data` is null, else from
    // the repaired payload `data` with the correction's verdict `valid`. No value when the
    // bytes cannot hold a file header and checksum.
    std::optional<FileEvent> _file_event(const RxSymbols& syms, std::size_t body_start,
                                         const std::optional<std::string>& path,
                                         const Bytes* data = nullptr, bool valid = true) const;
    // The message of a plain text frame with its CRC-8 check (syms holds body_start + 2
    // or more symbols).
    MessageEvent _text_event(const RxSymbols& syms, std::size_t body_start,
                             const std::optional<std::string>& path) const;
    // Replaces every good compressed container among events[start...] by a PackedEvent
    // and what the container held. A container that does not open within UNPACK_AT_ONCE
    // bytes of work (unless at_once or finishing) is opened over the following feed
    // calls instead: events[start...] are then held with it and true is returned.
    bool _unpack_events(DecoderEvents& events, std::size_t start, bool at_once = false);
    // Goes on with a held container for `budget` units; once it is open, appends the
    // held events with it restored, ends the frame and returns true.
    bool _unpack_step(DecoderEvents& events, std::size_t budget);
    // The last of _end_frame: quality of events[n...], records, clears, drops.
    void _finish_frame(DecoderEvents& events, std::size_t n, int good, double quality);
    // Error-corrected stream bytes of _syms[start, stop) with one erasure mark per byte.
    std::pair<Bytes, std::vector<std::uint8_t>> _symbol_bytes(std::size_t start,
                                                              std::size_t stop = SIZE_MAX) const;
    // The corrected payload of an error-corrected frame (needs _fec_plen).
    struct FecPayload {
        Bytes data;               // _fec_plen bytes; empty when too little of the stream arrived
        bool ok = false;          // every block was corrected
        std::int64_t corrected = 0;
        std::int64_t unreadable = 0;
    };
    FecPayload _fec_payload() const;
    // Appends the FecEvent (and a BigFileEvent for a large good file) of an error-corrected
    // frame and returns its message or file, or appends nothing and returns no value.
    std::optional<DecoderEvent> _fec_event(DecoderEvents& events, const RxSymbols& syms,
                                           std::size_t body_start,
                                           const std::optional<std::string>& path) const;

    // Symbol lists of an ended long frame, freed one per feed call rather than all in the
    // call that ends the frame.
    std::vector<RxSymbols> _retired;

    // Keystream positions for unscrambling, asked in increasing order while a body arrives
    // and again by the refinement pass.
    mutable KeystreamCursor _key_rx;
    KeystreamCursor _key_refine;

    // ------------------------------------------------ internals of the feature stage
    std::shared_ptr<const detail::SegmentBanks> _segbanks;
    std::vector<float> _scratch;       // per call work space of the feature stage
};

}  // namespace zelvo::tonecodec
