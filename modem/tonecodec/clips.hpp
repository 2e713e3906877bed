// Callsign audio and the website clip: the callsign spoken from recorded clips (one per
// letter and digit in the clip folder) or keyed in Morse code, the silence trimmer, the
// memoised clip reader, the website clip with its pitch-preserving speed-up, and the rule
// of which transmissions carry it.
//
// Any thread may call these at once. The two memos (clips as read, the prepared website
// clip) hand out shared buffers that nobody changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "synth.hpp"

namespace zelvo::wav {
class LazyResample;
}

namespace zelvo::tonecodec {

// The callsign as audio and what was left out of it.
struct CallsignAudio {
    Audio audio;                       // empty when nothing could be sent
    std::vector<std::string> skipped;  // each left-out character in upper case, in order
    bool morse = false;                // the audio is Morse code
    // Morse code stands in for speech: not one character of the callsign had a clip.
    bool morse_fallback = false;
};

// The callsign spoken (morse false) or in Morse code at MORSE_WPM. When speech comes out
// empty for a callsign that Morse can send (no clips at all, say), the callsign goes in
// Morse code instead and morse_fallback says so: the station always identifies.
// Throws what read_wav throws for a clip that exists but cannot be read.
CallsignAudio callsign_audio(std::string_view callsign, double level = DEFAULT_LEVEL,
                             const std::filesystem::path& audio_dir = AUDIO_DIR,
                             bool morse = false);

// Each letter and digit from "<audio_dir>/<char>.wav" (looked up on every call and read
// again whenever the file changed),
// trimmed of silence and followed by WORD_GAP_S of silence; the whole scaled so that its
// largest sample is `level`. White space is passed over; other characters, and those
// without a clip, are listed in skipped.
CallsignAudio spoken_callsign(std::string_view callsign, double level = DEFAULT_LEVEL,
                              const std::filesystem::path& audio_dir = AUDIO_DIR);

// International Morse code on MORSE_TONE_HZ at `wpm` words per minute (PARIS timing:
// unit = round(1.2 / wpm * FS) samples), each element faded over 120 samples, peak level.
// wpm must lie in 1..240 (InternalError otherwise).
CallsignAudio morse_callsign(std::string_view callsign, double level = DEFAULT_LEVEL,
                             double wpm = MORSE_WPM);

// The stretch of x from pad_s before its first to pad_s after its last sample louder
// than floor * peak; x itself when it is empty or silent. A view into x.
std::span<const float> _trim_silence(std::span<const float> x, double floor = 0.02,
                                     double pad_s = 0.005);

// _trim_silence(y, floor, pad_s).size() for the samples y of the view, found converting
// only the stretches that may hold its loudest sample or its first and last loud ones.
std::size_t _trimmed_size(const wav::LazyResample& y, double floor = 0.02, double pad_s = 0.005);

// _trim_silence(read_wav(path)).size(), without converting the whole clip. Throws as
// read_wav.
std::size_t _trimmed_clip_samples(const std::filesystem::path& path);

// callsign_audio(callsign, level, audio_dir, morse).audio.size() without making the
// audio (the air-time estimate needs only its length; each clip's length is kept until
// its file changes). Throws as callsign_audio.
std::size_t _callsign_samples(std::string_view callsign, const std::filesystem::path& audio_dir = AUDIO_DIR,
                              bool morse = false);

// read_wav(path), kept in a memo of the 8 most recently read paths.
std::shared_ptr<const Audio> _read_clip(const std::string& path);

// ---------------------------------------------------------------- website clip

// Whether the transmission after `sent` earlier ones carries the website clip: the 1st,
// the 11th, the 21st, ...
bool website_due(std::uint64_t sent);

// The website clip (WEBSITE_CLIP in audio_dir) trimmed, sped up `speed` times and scaled
// so that its largest sample is `level`; empty when the file is missing. Throws what
// read_wav throws for a file that exists but cannot be read.
Audio website_clip(double level = DEFAULT_LEVEL,
                   const std::filesystem::path& audio_dir = AUDIO_DIR,
                   double speed = WEBSITE_SPEED);

// website_clip(level, audio_dir, speed).size(), found without speeding the clip up (the
// air-time estimate needs only its length). Throws as website_clip.
std::size_t _website_samples(const std::filesystem::path& audio_dir = AUDIO_DIR,
                             double speed = WEBSITE_SPEED);

// The prepared clip at peak 1.0 (unless silent), memoised per (path, speed), 4 entries.
std::shared_ptr<const Audio> _website_audio(const std::string& path, double speed);

// x sped up `speed` times (1 < speed, at most 4) without changing its pitch (WSOLA:
// 30 ms Hann windows every 15 ms, each moved up to 10 ms to line up with the previous
// one): int(x.size() / speed) samples. speed 1.0 or an empty x returns a copy.
Audio time_stretch(std::span<const float> x, double speed);

}  // namespace zelvo::tonecodec
