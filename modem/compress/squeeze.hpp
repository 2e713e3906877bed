// Compression of messages and files before they go on the air: the compression
// container with its five lossless methods, the lossy reducers for texts, pictures and
// WAV recordings, and the preparation of a file for a compression mode.
//
// Every function is pure (no state, no files, no threads); any thread may call any of
// them at any time, concurrently.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::squeeze {

// ---------------------------------------------------------------- container

// A file frame whose name ends in COMP_SUFFIX carries a container; a compressed text
// message is sent as the file TEXT_NAME.
inline constexpr std::string_view COMP_SUFFIX = ".zelz";
inline constexpr std::string_view TEXT_NAME = "m.zelz";

// Container kinds (byte 0).
inline constexpr int KIND_FILE = 0;
inline constexpr int KIND_TEXT = 1;

// Container methods (byte 1).
inline constexpr int STORED = 0;        // the bytes as they are
inline constexpr int DEFLATE = 1;       // raw deflate, level 9, 32 KiB window
inline constexpr int DEFLATE_DICT = 2;  // raw deflate with ZDICT preset
inline constexpr int BZIP2 = 3;         // one bzip2 stream, 900 kB blocks
inline constexpr int LZMA = 4;          // raw LZMA2, preset 9, 1 MiB dictionary

inline constexpr std::size_t PROBE_BYTES = 262144;        // incompressibility probe
inline constexpr std::size_t SKIP_ABOVE = 25165824;       // longest input for bzip2/LZMA2
inline constexpr std::size_t MAX_UNPACKED = 268435456;    // most bytes unpack() produces

// The preset dictionary of DEFLATE_DICT: 1,324 bytes of common words, each followed by
// a space. Both ends must hold exactly these bytes.
extern const std::string_view ZDICT;

// Compression modes chosen by the operator; a lossy mode m runs the lossy step at
// level m - 1 before the container step.
inline constexpr int NONE = 0;
inline constexpr int LOSSLESS = 1;
inline constexpr int LOSSY_LIGHT = 2;
inline constexpr int LOSSY_MEDIUM = 3;
inline constexpr int LOSSY_STRONG = 4;
inline constexpr std::array<std::string_view, 5> MODE_NAMES = {
    "No compression", "Lossless", "Lossy, light", "Lossy, medium", "Lossy, strong"};

// Packs raw into a container [kind][method][data] with the smallest of the methods
// tried (STORED when nothing is strictly shorter). `kind` is written as byte 0.
// Throws only when deflate itself fails (exhausted memory).
std::string pack(std::string_view raw, int kind = KIND_FILE);

struct Unpacked {
    int kind;          // KIND_FILE or KIND_TEXT
    std::string data;  // the restored bytes
};

// Opens a container. No value when payload is not a container, its stream is corrupt,
// or its data (of any method, STORED included) would be longer than max_bytes
// (MAX_UNPACKED by default; the receiver passes a smaller cap). Memory stays at about
// the result plus one working buffer of at most 4 MiB: an output that outgrows the
// first buffer is counted, then decoded a second time into a string of exactly its
// size. A stream followed by other bytes restores the stream and ignores the rest; a
// stream cut short restores what was decoded. Never throws.
std::optional<Unpacked> unpack(std::string_view payload, std::size_t max_bytes = MAX_UNPACKED);

// unpack() worked through a piece at a time, for callers that must not stall: each
// step() writes at most about `budget` bytes of output (both decoding passes count) and
// reads at most about budget / 8 bytes of the stream, then returns. The result is the
// one unpack() gives for the same payload and cap. The payload must outlive the
// Unpacker; the decoder's state is freed when the Unpacker is destroyed, finished or not.
class Unpacker {
public:
    enum class Status { running, done, failed };
    Unpacker(std::string_view payload, std::size_t max_bytes = MAX_UNPACKED);
    ~Unpacker();
    Unpacker(Unpacker&&) noexcept;
    Unpacker& operator=(Unpacker&&) noexcept;
    // Works on; once done or failed, returns that without work. Never throws.
    Status step(std::size_t budget);
    Status status() const { return status_; }
    // The restored container once done; no value while running or when failed.
    std::optional<Unpacked> result() &&;

    class Pass;  // one decoding pass (internal)

private:
    void fail();
    std::string_view data_;
    std::size_t max_bytes_;
    int kind_ = KIND_FILE;
    int method_ = STORED;
    Status status_ = Status::running;
    std::unique_ptr<Pass> pass_;
    std::string out_;
};

// ---------------------------------------------------------------- lossy reducers

// Shortens a UTF-8 text at level 1 (tidy spacing and repeated punctuation), 2 (also
// lower-case, keep only a-z 0-9 space . , ? ! - ') or 3 (also drop articles and inner
// vowels of long words); levels below 1 act as 1, above 3 as 3. With keep_lines each
// line is reduced by itself and line feeds stay; otherwise the text becomes one line.
// Invalid UTF-8 reads as U+FFFD. Never fails.
std::string lossy_text(std::string_view text, int level, bool keep_lines = false);

// True when this build carries the image codec (pictures then get a lossy step).
bool image_codec_available();

// (name, content, note) of a lossy step.
struct LossyResult {
    std::string name;
    std::string content;
    std::string note;  // what was done, or why nothing was done, for the operator
};

// The lossy step for a file, chosen by the end of its name (text, picture, WAV) at
// level 1 to 3. Never fails on the content: problems come back as a note with the name
// and content as passed. The content returned is never longer than data.
LossyResult lossy_file(std::string_view name, std::string_view data, int level);

// ---------------------------------------------------------------- file preparation

// What prepare_file() did (also used for a text message by the transmission builders).
struct CompressionInfo {
    int mode = NONE;                        // the mode as passed
    std::size_t before = 0;                 // bytes as passed
    std::optional<std::string> lossy;       // note of the lossy step, when it was tried
    std::optional<std::size_t> lossy_size;  // bytes after the lossy step, when it ran
    bool packed = false;                    // the container is sent in place of the file
    std::optional<int> method;              // the container's method, when packed
    std::size_t after = 0;                  // bytes that are sent
};

struct PreparedFile {
    std::string name;     // name to send
    std::string content;  // bytes to send
    CompressionInfo info;
};

// Prepares a file (name without folder, UTF-8) for sending in `mode`: the lossy step
// for the lossy modes, then the container when it saves more than the suffix's length
// and the suffixed name fits a file frame (255 bytes). Never fails on the content.
PreparedFile prepare_file(std::string_view name, std::string_view data, int mode);

// ---------------------------------------------------------------- internals (tests)

namespace detail {

// Raw deflate (level 9, 15-bit window) of raw, with zdict preset when not empty.
std::string deflate(std::string_view raw, std::string_view zdict = {});
// Inflates one raw deflate stream. Throws InvalidValue "too large" past max_bytes and
// std::runtime_error on a corrupt stream.
std::string inflate(std::string_view data, std::string_view zdict = {},
                    std::size_t max_bytes = MAX_UNPACKED);
// The data of one method for raw, or no value when that method's encoder failed.
std::optional<std::string> encode(std::string_view raw, int method);

// One row of the level table shared by the picture and WAV reducers.
struct LossyLevel {
    double scale;  // picture scale factor
    int quality;   // JPEG / WebP quality, 0..100
    int colours;   // most entries of a palette PNG
    int rate;      // highest WAV rate kept, Hz
    int bits;      // WAV sample depth written, 8 or 16
};
// The row for level 1..3; throws InvalidValue for any other level.
const LossyLevel& lossy_level(int level);

// The reducers; they throw on any problem (lossy_file() turns that into a note).
LossyResult lossy_image(std::string_view name, std::string_view data, int level);
LossyResult lossy_wav(std::string_view name, std::string_view data, int level);

}  // namespace detail

}  // namespace zelvo::squeeze
