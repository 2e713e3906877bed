// The receiver as the rest of the system uses it: the end-of-transmission tone detector,
// the multi-speed receiver that runs one Decoder per speed profile on the same audio,
// and whole-recording decoding.
//
// None of these classes takes a lock or starts a thread: the owner serialises every call
// (feed, reset, set_sensitivity and the status reads) on one receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "constants.hpp"
#include "decoder.hpp"
#include "events.hpp"

namespace zelvo::tonecodec {

// ---------------------------------------------------------------- end tone

// Hears the steady end-of-transmission tone: every HOP samples it measures which share
// of the energy of the last WINDOW samples lies at the tone's frequency, and reports a
// tone once NEED consecutive windows reach `threshold`. One tone is reported once however
// long it lasts; the detector re-arms after a window under the threshold.
class EndToneDetector {
public:
    static constexpr int WINDOW = FS / 2;  // 12,000 samples (0.5 s) per measurement
    static constexpr int HOP = FS / 10;    // 2,400 samples (0.1 s) between window starts
    static constexpr int NEED = 12;        // consecutive windows that complete a tone

    // hz: the tone's frequency in Hz.
    explicit EndToneDetector(double hz = END_TONE_HZ);

    // Share (0..1) at or over which a window counts; starts at Decoder::SYNC_THRESHOLD.
    double threshold;

    // Empties the buffer, zeroes the run and arms the detector.
    void reset();
    // x: mono samples at FS, any length. Returns how many tones were completed in it.
    int feed(std::span<const float> x);

    // Consecutive windows at or over the threshold so far (for tests and logs).
    int run() const { return run_; }
    // Samples buffered towards the next window (always fewer than WINDOW after feed).
    std::size_t buffered() const { return buf_.size() - start_; }

private:
    std::vector<float> cos_, sin_;  // WINDOW samples of the reference waves
    std::vector<float> buf_;  // samples from buf_[start_] on are not yet consumed
    std::size_t start_ = 0;
    int run_ = 0;
    bool armed_ = true;
};

// ---------------------------------------------------------------- live resampling

namespace detail {

// Resamples a live stream block by block as if it were one long signal: the polyphase
// filter of wav::resample_rate sees the samples of the previous block around every block
// edge, so the clock does not drift and edges add no glitches. Output lags the input by
// the filter's half length (a few dozen samples). A change of rate starts afresh.
class StreamResampler {
public:
    // x: samples at fs_in (>= 1). Returns the samples at FS that are now complete.
    std::vector<float> feed(std::span<const float> x, std::uint64_t fs_in);
    void reset();

private:
    std::uint64_t rate_ = 0, up_ = 1, down_ = 1;
    std::uint64_t guard_ = 0;     // input samples each output needs on either side
    std::uint64_t start_ = 0;     // stream index of buf_[0], a multiple of down_
    std::uint64_t next_out_ = 0;  // stream index of the next output sample
    std::vector<float> buf_;
};

}  // namespace detail

// ---------------------------------------------------------------- multi-speed receiver

// One Decoder per speed profile on the same audio, plus the end-tone detector. Passes on
// what the decoder that is really receiving reports, and from the others only good
// files and substantial good messages; see feed().
class AutoDecoder {
public:
    static constexpr int PRIMARY_MIN_SYMBOLS = 16;
    static constexpr double TAIL_S = 30.0;       // tail window after a good result
    static constexpr double JUNK_QUALITY = 0.2;  // failed events of poorer frames are dropped
    static constexpr double TAIL_QUALITY = 0.5;  // the same bar inside the tail window
    static constexpr int STATUS_MIN_SYMBOLS = 8;
    static constexpr double STATUS_MIN_SCORE = 0.3;   // least average score of a shown frame
    static constexpr double TRUST_MIN_QUALITY = 0.25;  // least quality of another's message

    // profiles: at least one, each outliving the receiver (the modem's own do).
    explicit AutoDecoder(std::span<const Profile* const> profiles = PROFILES);

    AutoDecoder(const AutoDecoder&) = delete;
    AutoDecoder& operator=(const AutoDecoder&) = delete;

    // samples: one block of mono audio, full scale +-1.0; fs: its rate in samples per
    // second (>= 1; InvalidValue otherwise). A stream at another rate than FS is
    // resampled continuously across blocks. Returns the events that pass the trust
    // rules: in profile order, each decoder's in its own order, end tones last.
    std::vector<DecoderEvent> feed(std::span<const float> samples, int fs = FS);
    // The audio has ended: every decoder finishes (Decoder::finish) and the events pass
    // the same rules as those of feed.
    std::vector<DecoderEvent> finish();

    // Status of the frame on the air, from the decoder the receiver shows.
    bool receiving() const;
    bool breaking() const;
    // "text" or "file" of the shown frame, none when nothing is shown.
    std::optional<std::string> kind() const;
    std::optional<std::string> file_name() const;
    std::string partial_text() const;
    bool header_ready() const;
    std::optional<std::string> live_path() const;
    std::optional<double> progress() const;
    std::optional<double> seconds_left() const;
    // The receiving decoder of highest rank, else the first decoder.
    const Decoder& active() const;
    // The decoder the status describes, or none.
    const Decoder* _shown() const;

    // Profile name -> best synchronisation match since the last report, in profile order.
    std::vector<std::pair<std::string, double>> sync_report();
    // Forgets everything in progress (no events); closes the tail window; keeps the clock.
    void reset();
    // Sensitivity 0 (strict) to 1 (most sensitive), clamped; sets every threshold.
    void set_sensitivity(double sensitivity);

    // Audio fed so far, in seconds at FS; never reset.
    double clock() const { return clock_; }
    double tail_until() const { return tail_until_; }

    std::vector<std::unique_ptr<Decoder>> decoders;
    EndToneDetector end_detector;

    // The receiving decoder with at least PRIMARY_MIN_SYMBOLS good symbols and the
    // highest rank, or none.
    Decoder* _primary() const;
    // (average symbol score rounded to a tenth, good symbols) of a decoder's frame.
    static std::pair<double, int> _rank(const Decoder& d);
    // The events of a non-primary decoder that may pass: good files, and good messages
    // whose frame had quality >= TRUST_MIN_QUALITY and either 2 * own_good >= ref_good or
    // a higher average symbol score than the reference frame's (ref_quality), each with
    // the notes (fec, big_file, packed) just before it. own_good and quality may be given
    // per event (index -> value); an event without an entry takes the defaults.
    //
    // The size rule keeps out a false frame that another speed's decoder reads inside the
    // real one; such a frame scores well under the real one. When the reference frame
    // itself scores worse than the message (a decoder reading noise at a high
    // sensitivity), the size rule would drop a strong, correct message, so it does not apply.
    static std::vector<DecoderEvent> _trusted(const std::vector<DecoderEvent>& events,
                                              long long own_good = 1LL << 30,
                                              long long ref_good = 0, double quality = 1.0,
                                              double ref_quality = 2.0);
    static std::vector<DecoderEvent> _trusted(const std::vector<DecoderEvent>& events,
                                              const std::vector<long long>& own_good,
                                              long long ref_good,
                                              const std::vector<double>& quality,
                                              double ref_quality = 2.0);

private:
    std::vector<DecoderEvent> step(const std::vector<float>& x, bool final);

    double clock_ = 0.0;
    double tail_until_ = -1.0;
    detail::StreamResampler resampler_;
};

// ---------------------------------------------------------------- whole recordings

// Seconds of silence that follow a whole recording so that a frame ending with it is still
// read: 1.2 times the longest symbol time in play (every profile for none), at least 0.3.
double recording_tail_s(const Profile* profile = nullptr);

// Every event a fresh receiver reports for a whole recording followed by silence
// (recording_tail_s), with the receiver finished at the end. samples: mono, full scale
// +-1.0, at fs (>= 1) samples per second, resampled to FS once. profile: none for every
// profile through an AutoDecoder, else one Decoder of that profile.
std::vector<DecoderEvent> decode_events(std::span<const float> samples, int fs = FS,
                                        const Profile* profile = nullptr);

// (text, crc_ok) of every message among decode_events(samples, fs, profile), in order.
std::vector<std::pair<std::string, bool>> decode_audio(std::span<const float> samples,
                                                       int fs = FS,
                                                       const Profile* profile = nullptr);

}  // namespace zelvo::tonecodec
