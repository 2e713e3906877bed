// The transmit side of the modem: a message or a file becomes the complete audio of one
// transmission (keying tones, callsign, bursts of tones with pauses, website clip, end
// tone) with a description of it; the identification-only transmission; the air-time
// estimate without audio; and the compression plans behind the builders.
//
// Plain functions that keep no state between calls (the clip memos aside); any thread may
// call them at once. Invalid settings throw zelvo::InvalidValue with one sentence for the
// operator; nothing is returned with an error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "airtime.hpp"
#include "frames.hpp"
#include "profiles.hpp"
#include "squeeze.hpp"
#include "synth.hpp"

namespace zelvo::tonecodec {

// The station settings every transmission is built with (the operator window makes one
// from its settings; servers fill in their own).
struct TransmitTiming {
    const Profile* profile = &FAST;     // speed profile; never null
    double key_s = DEFAULT_KEY_S;       // keying tone at every key-up; 0 for none
    double pause_s = DEFAULT_PAUSE_S;   // silence between bursts, 0 to MAX_PAUSE_S
    double tot_s = DEFAULT_TOT_S;       // the radio's time-out (clean_tot); TOT_OFF for none
    bool morse = false;                 // callsign in Morse code instead of speech
    // No value: callsign at the start and the end. Seconds since the operator last sent
    // the callsign: callsigns only where the ten-minute rule needs them.
    std::optional<double> since_id_s{};
    bool id_data = false;               // callsign at start and end as identification frames
    std::optional<std::string> id_grid{};  // locator carried in the identification frames
    int fec = 0;                        // error-correction level 0 to 4
    int compress = 0;                   // compression mode (squeeze::NONE .. LOSSY_STRONG)
    bool website = true;                // the website clip follows the tones
};

// Everything a builder takes besides its payload.
struct TransmitOptions {
    double level = DEFAULT_LEVEL;       // output level, a fraction of full scale
    double lead_in = 0.5;               // seconds of silence before the first keying tone
    std::filesystem::path audio_dir = AUDIO_DIR;  // callsign clips and the website clip
    std::optional<std::string> path{};  // server path; a value (even empty) makes a server frame
    double end_tone_s = 0.0;            // end-of-transmission tone; 0 for none
    TransmitTiming timing{};
};

// Longest lead-in, keying tone or end tone a transmission may ask for.
inline constexpr double MAX_SECTION_S = MAX_STEADY_S;

// What compression did to a message or a file.
struct CompressionInfo : squeeze::CompressionInfo {
    // Messages whose container was weighed: symbols of the text frame and of the
    // container's file frame.
    std::optional<std::size_t> plain_tones{};
    std::optional<std::size_t> packed_tones{};

    CompressionInfo() = default;
    explicit CompressionInfo(const squeeze::CompressionInfo& base) : squeeze::CompressionInfo(base) {}
    nlohmann::ordered_json to_json() const;
};

// How a frame was framed.
struct FramingInfo {
    int burst_s = BURST_S;   // seconds of tones per burst
    bool scrambled = false;  // the body is whitened
    bool extended = false;   // the frame carries an extended header

    bool operator==(const FramingInfo&) const = default;
};

// The description of a built transmission. Keys that a kind of transmission does not
// set have no value (and are left out of to_json()).
struct TransmissionInfo {
    double total_s = 0.0;          // samples / FS of the audio
    double longest_keyed_s = 0.0;  // longest stretch between two pauses
    int ids = 0;                   // callsigns sent
    std::vector<double> id_times;  // when each callsign ends, seconds from the start
    int bursts = 0;                // bursts of data tones
    std::optional<bool> ends_with_id;  // no value for an identification-only transmission
    std::vector<std::string> callsign_skipped;  // callsign characters left out
    double voice_s = 0.0;    // one rendering of the callsign audio (or the ID tones)
    double website_s = 0.0;  // the website clip, 0 when not sent
    double tones_s = 0.0;    // all bursts and identification frames
    std::optional<std::string> profile;  // name of the profile
    bool morse = false;                  // the callsign went in Morse code
    // The callsign went in Morse code because no clip could speak it.
    bool morse_fallback = false;
    std::optional<bool> id_data;  // identification frames at start and end
    // Builders.
    std::optional<std::string> text;                  // message as sent
    std::optional<std::vector<std::string>> dropped;  // characters cleaning removed
    std::optional<int> fec;
    std::optional<CompressionInfo> compress;
    std::optional<int> burst_s;
    std::optional<bool> scrambled;
    std::optional<bool> extended;
    std::optional<std::string> name;  // file name as sent
    std::optional<bool> over_usual;   // content larger than the profile's warn_bytes
    std::optional<int> warn_bytes;
    std::optional<std::string> path;  // server path as sent (8 characters)

    nlohmann::ordered_json to_json() const;
};

struct Transmission {
    Audio audio;
    TransmissionInfo info;
};

// ---------------------------------------------------------------- framing plan

// A frame as the modem core builds it, with its level values when the profile has them.
struct MadeFrame {
    std::vector<int> symbols;
    std::optional<std::vector<int>> levels;
};
// Builds the frame for an extended header (or a plain frame for no value).
using FrameMaker = std::function<MadeFrame(const std::optional<ExtParams>&)>;

struct FramePlan {
    std::vector<int> symbols;
    std::optional<int> every;  // tones per burst of an extended frame; none: plain
    FramingInfo framing;
    std::optional<std::vector<int>> levels;
};

// Plain or extended framing, the burst code under the radio time-out, scrambling of a
// body with a run over RUN_LIMIT. Throws the time-out errors and those of `make`.
FramePlan _frame_plan(const FrameMaker& make, std::string_view callsign,
                      const TransmitOptions& options);

// The audio of a whole frame (PREAMBLE first, END last) with its callsigns, bursts,
// pauses, website clip and end tone, and its description. `every` is the tones per
// burst (none: the profile's own); `levels` is empty or one level value per symbol.
// Throws InvalidValue "The pause between bursts must be 0 to 30 seconds." and for a
// lead-in, keying or end tone that is not 0 to MAX_SECTION_S seconds.
Transmission assemble(std::string_view callsign, std::span<const int> symbols,
                      const TransmitOptions& options = {}, std::optional<int> every = {},
                      std::span<const int> levels = {});

// ---------------------------------------------------------------- builders

// A typed message: cleaned, compressed when asked and when that takes fewer tones, sent
// as a text frame (or a compressed file frame). Throws InvalidValue for an
// error-correction level outside 0 to 4, the time-out errors and the pause error.
Transmission build_transmission(std::string_view callsign, std::string_view text,
                                const TransmitOptions& options = {});

// A file (`data` holds its bytes). Throws as build_transmission, and InvalidValue "File
// name is too long (255 bytes max)." or "File is too large (...)".
Transmission build_file_transmission(std::string_view callsign, std::string_view name,
                                     std::string_view data, const TransmitOptions& options = {});

struct TextPlan {
    std::string text;                      // the text to send (cleaned, maybe reduced)
    std::optional<std::string> container;  // the container to send instead, when it pays
    CompressionInfo info;
};
// What a message would be sent as in a compression mode.
TextPlan compress_text_plan(std::string_view text, int compress,
                            const std::optional<std::string>& path = std::nullopt, int fec = 0);
// What a file would be sent as in a compression mode (squeeze::prepare_file).
squeeze::PreparedFile compress_file_plan(std::string_view name, std::string_view data, int compress);

// Only the callsign: lead-in, keying tone, the callsign (voice or Morse, or with
// timing.id_data one identification frame on the path "idalone" in timing.profile),
// TAIL_S of silence. Reads level, lead_in, audio_dir and timing's key_s, morse, id_data,
// profile and id_grid. Throws InvalidValue "Enter your callsign first." when nothing of
// the callsign can be sent.
Transmission build_id_transmission(std::string_view callsign, const TransmitOptions& options = {});

// ---------------------------------------------------------------- estimate

struct AirTimeEstimate : AirTimeSummary {
    int burst_s = BURST_S;  // seconds of tones per burst

    nlohmann::ordered_json to_json() const;
};

// The air time of a transmission whose frame has n_symbols tones (PREAMBLE and END
// included; with error correction the extended frame's length), without audio. Reads
// the options as the builders do (level, path and compress make no difference). Throws
// the time-out errors.
AirTimeEstimate estimate(std::string_view callsign, std::size_t n_symbols,
                         const TransmitOptions& options = {});
// estimate(...).total_s.
double estimate_seconds(std::string_view callsign, std::size_t n_symbols,
                        const TransmitOptions& options = {});

}  // namespace zelvo::tonecodec
