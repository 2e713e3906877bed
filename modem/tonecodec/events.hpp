// What a receiver reports: one DecoderEvent per thing it heard, in the order it heard them.
//
// Every event is a small struct that names its kind (kind_name: "sync", "message", "file",
// "end_tone", "big_file", "lost", "fec", "packed"); DecoderEvent is the variant of all
// eight. Consumers dispatch with std::visit or on event_kind() and ignore kinds they do
// not handle. Events are plain values: copy them, compare them, keep them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "constants.hpp"

namespace zelvo::tonecodec {

// A frame started: score is the mean tone share (0 to 1) over the 11 SYNC symbols found.
// Not reported when reading resumes after a burst pause.
struct SyncEvent {
    static constexpr std::string_view kind_name = "sync";
    double score = 0.0;
    bool operator==(const SyncEvent&) const = default;
};

// A text frame: crc_ok is true when every check passed (always true for a text restored
// from a compressed container); path is the server path with trailing spaces removed
// ("?" for a tone that is no data character), no value for a frame without a path.
struct MessageEvent {
    static constexpr std::string_view kind_name = "message";
    std::string text;
    bool crc_ok = false;
    std::optional<std::string> path;
    bool operator==(const MessageEvent&) const = default;
};

// A file frame: name is always passed through safe_filename; data is the content.
struct FileEvent {
    static constexpr std::string_view kind_name = "file";
    std::string name;
    Bytes data;
    bool crc_ok = false;
    std::optional<std::string> path;
    bool operator==(const FileEvent&) const = default;
};

// The multi-speed receiver heard an end-of-transmission tone.
struct EndToneEvent {
    static constexpr std::string_view kind_name = "end_tone";
    bool operator==(const EndToneEvent&) const = default;
};

// A good file larger than the receiving profile's warn_bytes (usual); a warning only.
struct BigFileEvent {
    static constexpr std::string_view kind_name = "big_file";
    std::string name;
    std::uint64_t size = 0;  // bytes of content
    int usual = 0;           // the profile's warn_bytes
    bool operator==(const BigFileEvent&) const = default;
};

// A frame that gave neither a message nor a file. what: the text so far of a plain text
// frame, the file name of a file frame whose header was read, else empty. kind: "text",
// "file", or no value when not even the frame type was read.
struct LostEvent {
    static constexpr std::string_view kind_name = "lost";
    std::string what;
    std::optional<std::string> kind;
    bool operator==(const LostEvent&) const = default;
};

// Error correction of a frame: bytes changed, bytes unreadable, and whether every block
// was corrected and the frame's own checks passed (the crc_ok of the event that follows).
struct FecEvent {
    static constexpr std::string_view kind_name = "fec";
    std::int64_t corrected = 0;
    std::int64_t erasures = 0;
    bool ok = false;
    bool operator==(const FecEvent&) const = default;
};

// A compressed container was opened: its size as received and the size of what it held.
struct PackedEvent {
    static constexpr std::string_view kind_name = "packed";
    std::uint64_t sent = 0;
    std::uint64_t unpacked = 0;
    bool operator==(const PackedEvent&) const = default;
};

using DecoderEvent = std::variant<SyncEvent, MessageEvent, FileEvent, EndToneEvent, BigFileEvent,
                                  LostEvent, FecEvent, PackedEvent>;
using DecoderEvents = std::vector<DecoderEvent>;

// The kind name of an event ("sync", "message", ...).
inline std::string_view event_kind(const DecoderEvent& event) {
    return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kind_name; }, event);
}

// A short one-line form for logs and test failures, e.g. message("hi", crc_ok, path=none).
std::string describe_event(const DecoderEvent& event);

}  // namespace zelvo::tonecodec
