// Frames: the extended header and error-correction wrapping, text frames, file frames
// and safe file names. Every frame starts with PREAMBLE and ends with END.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "constants.hpp"

namespace zelvo::tonecodec {

// What a caller passes to ask for an extended frame.
struct ExtParams {
    int burst_code = 0;     // 0-36: bursts of (code + 1) * BURST_STEP_S s; NO_TOT_CODE: none
    bool scramble = false;  // whiten the body
    int fec = 0;            // error-correction level 0 to 4 (index into FEC_PARITY)
};

// The error-correction level of `ext` (0 without ext); throws InvalidValue
// "Error correction level must be 0 to 4." for a level outside 0 to 4.
int _ext_fec(const std::optional<ExtParams>& ext);
// The head of a frame: the type, or the four ExtendedHeader symbols, then the path symbols.
std::vector<int> _head(int base_type, std::span<const int> path_syms,
                       const std::optional<ExtParams>& ext);

// Parity bytes of the length header codeword at a level (8 or 16).
int fec_head_parity(int level);
// The FecStream of a payload at level 1 to 4: length header codeword, then the
// interleaved Reed-Solomon blocks.
Bytes fec_stream(std::span<const std::uint8_t> payload, int level);
// Length in bytes of fec_stream's result for a payload of payload_len bytes.
std::size_t fec_stream_length(std::size_t payload_len, int level);

// The symbols of one text frame. `text` must be cleaned (clean_text) first; any `path`,
// even empty, makes a server frame; `ext` makes an extended frame. Throws InvalidValue
// for an unsendable character or an invalid error-correction level.
std::vector<int> frame_symbols(std::string_view text,
                               const std::optional<std::string>& path = std::nullopt,
                               const std::optional<ExtParams>& ext = std::nullopt);

// Options of a file frame; the defaults build a plain frame with base-32 body tones.
struct FileFrameOptions {
    std::optional<std::string> path{};       // a value makes a server file frame
    std::optional<std::uint64_t> max_bytes{};  // the caller's own cap (never above FORMAT_MAX_BYTES)
    std::optional<ExtParams> ext{};          // a value makes an extended frame
    bool with_levels = false;                // the wide coding (profiles whose levels() > 1)
    int nbits = 7;                           // bits per wide symbol: the profile's bits()
};

// A built file frame; `levels` is empty unless asked for, else one entry per symbol:
// -1 for preamble, head and END, the bank or balance level of each body symbol.
struct FileFrame {
    std::vector<int> symbols;
    std::vector<int> levels;
};

// Builds a file frame. Throws InvalidValue "File name is too long (255 bytes max)." or
// "File is too large (N bytes; the limit is M)." or for an invalid error-correction level.
FileFrame file_frame_symbols(std::string_view name, std::span<const std::uint8_t> data,
                             const FileFrameOptions& options = {});

struct FileFrameShape {
    bool pathed = false;    // a server frame
    bool extended = false;  // an extended header (implied by fec > 0)
    int bits = 5;           // bits per body symbol: the profile's bits()
    int fec = 0;            // error-correction level 0 to 4
};
// Symbols of the frame file_frame_symbols would build for a name and content size.
std::size_t file_frame_length(std::string_view name, std::uint64_t size,
                              const FileFrameShape& shape = {});

// A file name that is safe to send and to save: the base name by Windows rules, with
// <>:"/\|?* and control characters as "_", spaces and dots stripped from both ends, at
// most 150 characters; never empty ("received_file").
std::string safe_filename(std::string_view name);

}  // namespace zelvo::tonecodec
