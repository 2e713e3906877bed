// Kernels of the receiver back end that work on plain arrays, apart from the Decoder's
// state so that tests and benchmarks can drive them directly. Internal to tonecodec.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "tonecodec/constants.hpp"
#include "tonecodec/decoder.hpp"
#include "tonecodec/events.hpp"
#include "tonecodec/profiles.hpp"
#include "squeeze.hpp"

namespace zelvo::tonecodec::detail {

// ---------------------------------------------------------------- symbols to bytes

// Bytes of an error-corrected stream and one erasure mark per byte (1 = unreadable).
struct StreamBytes {
    Bytes data;
    std::vector<std::uint8_t> erased;
};

// bits (5 to 7) per symbol, most significant bit first; leftover bits dropped. A symbol is
// readable when it has a value below FILE_TONES and, for bits > 5, its level has a value;
// its value is then level * 32 + tone (just the tone for 5 bits). An unreadable symbol
// gives 0 bits and marks every byte it touches. `levels` is read only for bits > 5 and
// only where it has entries (a missing entry is unreadable).
StreamBytes symbol_bytes(std::span<const RxSymbol> syms, std::span<const RxSymbol> levels,
                         int bits);

// ---------------------------------------------------------------- refinement

inline constexpr int REFINE_MIN_COUNT = 3;        // symbols that make a column's average count
inline constexpr double REFINE_MIN_WEIGHT = 0.001;

// One candidate's decision: its column and its score divided by that column's weight.
struct Refined {
    int column = 0;
    double score = 0.0;
};

// The decide / average passes over the candidates rows[first...], worked through a
// number of symbol decisions at a time so that a long frame's pass can be spread. The
// final pass hands its decisions to `sink` as they are made (candidates from, from + 1,
// ...), or keeps them for result() when there is no sink.
class Refinement {
public:
    using Sink = std::function<void(std::size_t from, std::span<const Refined> decisions)>;
    Refinement(const RefineRows& rows, std::size_t first, int passes, Sink sink = {});
    // Makes at most `budget` symbol decisions; true once the passes are over.
    bool step(std::size_t budget);
    // Some pass found no reliable column: nothing is to change.
    bool failed() const { return failed_; }
    // Finished without a sink: one decision per candidate, or empty when failed().
    const std::vector<Refined>& result() const { return dec_; }

private:
    const RefineRows& rows_;
    std::size_t first_, n_;
    int passes_, pass_ = 0;
    std::size_t pos_ = 0;
    bool failed_ = false;
    Sink sink_;
    std::vector<double> weight_, total_;
    std::vector<long long> count_;
    std::vector<Refined> dec_;  // the final pass's decisions, without a sink
};

// A compressed payload opened over several calls, with the frame's events held until it
// is open. Stages: the unpacker runs; a text's bytes above 127 are counted, then the
// text is converted (or a file's bytes copied), a piece at a time.
struct Unpacking {
    DecoderEvents held;                // the frame's events; held[at] is the container
    std::size_t at = 0;
    std::optional<squeeze::Unpacker> unpacker;
    std::optional<squeeze::Unpacked> opened;
    std::size_t pos = 0;               // bytes of opened->data counted or converted
    std::size_t high = 0;              // text: bytes above 127
    bool counted = false;
    std::string text;                  // the restored text, or
    Bytes file;                        // the restored file
    int good = 0;                      // the frame's records, for its events
    double quality = 0.0;
};

// A long frame's end in progress: its stages, each worked through a budget at a time.
struct FrameEnd {
    bool lost = false;                  // the frame was given up
    std::unique_ptr<Refinement> pass;   // the refinement, while it runs
    bool fec = false;                   // error-corrected: stream bytes, then the blocks
    bool want_bytes = false;            // the outcome is built from the body's bytes
    std::size_t next = 0;               // next symbol to turn into bytes
    StreamBytes bytes;                  // the body's bytes (and erasure marks when fec)
    bool all_readable = true;           // plain file body: every symbol was readable
    bool bytes_done = false;
    // The Reed-Solomon blocks (fec).
    bool blocks_started = false, blocks_done = false;
    std::size_t next_block = 0;
    Decoder::FecPayload payload;
    bool ready = false;                 // payload (fec) or bytes (plain file) prepared
    // The rows that wait meanwhile: where the search will start (absolute row), and
    // whether a SYNC candidate holds them.
    std::int64_t keep_abs = 0;
    bool held = false;
    std::unique_ptr<Unpacking> unpack;  // a compressed payload being opened
};

// The decide / average passes over the candidates rows[first...] (each a symbol's column
// tops and their hops). Returns one decision per candidate, or an empty vector when some
// pass finds no reliable column (nothing is to change then).
std::vector<Refined> refine_decisions(const RefineRows& rows, std::size_t first, int passes);
// The same for candidates given as 3 * m scores (hop-major) at rows[i].
std::vector<Refined> refine_decisions(std::span<const float* const> rows, int m, int passes);

// ---------------------------------------------------------------- length bounds

// Longest body, in seconds of symbols, that a frame is believed to carry: a length
// header announcing more is refused as damage (see receiver notes in the sources).
inline constexpr double MAX_BODY_AIR_S = 3.0 * 3600.0;

// Body symbols a frame of `profile` may announce.
std::uint64_t max_body_symbols(const Profile& profile);

// Most bytes a received compressed payload may unpack to. A frame carries at most
// MAX_BODY_AIR_S of symbols, about 1.4 MB of body in the fastest profile, and the
// lossless methods rarely shrink real files or texts below a fifth: 8 MiB holds what a
// station can send, while a crafted container (a few hundred bytes of bzip2 unpack to
// hundreds of MiB) costs the receiver little. A payload over the cap is delivered as the
// container it came in, like any payload that fails to open.
inline constexpr std::size_t RX_MAX_UNPACKED = std::size_t(8) << 20;

}  // namespace zelvo::tonecodec::detail
