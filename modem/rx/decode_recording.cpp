// Whole-recording decoding: a fresh receiver over a recording and a stretch of silence.
#include <algorithm>

#include "tonecodec/constants.hpp"
#include "tonecodec/decoder.hpp"
#include "tonecodec/events.hpp"
#include "tonecodec/profiles.hpp"
#include "tonecodec/receiver.hpp"
#include "tonecodec/synth.hpp"
#include "tonecodec/wavio.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

// One symbol period of the profile, or the longest one in PROFILES when there is no profile, times
// 1.2 with a floor of 0.3 s; a 0.5 s symbol gives 0.6 s.
double recording_tail_s(const Profile* profile) {
    double longest = 0.0;
    if (profile) {
        longest = profile->sym_s();
    } else {
        for (const Profile* p : PROFILES) longest = std::max(longest, p->sym_s());
    }
    return std::max(0.3, 1.2 * longest);
}

std::vector<DecoderEvent> decode_events(std::span<const float> samples, int fs,
                                        const Profile* profile) {
    if (fs < 1) throw InvalidValue("The sample rate must be a positive whole number.");
    const double tail_s = recording_tail_s(profile);
    Audio audio = resample(samples, fs);
    // The appended silence gives the receiver audio past the recording's last symbol.
    audio.resize(audio.size() + static_cast<std::size_t>(trunc_int(tail_s * FS)), 0.0f);

    std::vector<DecoderEvent> out;
    auto run = [&](auto& receiver) {
        // Feeds one second (FS samples) at a time; the last block may be shorter.
        for (std::size_t at = 0; at < audio.size(); at += FS) {
            std::size_t n = std::min<std::size_t>(FS, audio.size() - at);
            auto evs = receiver.feed(std::span<const float>(audio).subspan(at, n), FS);
            std::move(evs.begin(), evs.end(), std::back_inserter(out));
        }
        // The recording has ended: a SYNC search that waits for more audio decides now.
        auto evs = receiver.finish();
        std::move(evs.begin(), evs.end(), std::back_inserter(out));
    };
    // A given profile is decoded by a single Decoder; otherwise an AutoDecoder built with its
    // defaults runs every speed.
    if (profile) {
        Decoder d(*profile);
        run(d);
    } else {
        AutoDecoder a;
        run(a);
    }
    return out;
}

std::vector<std::pair<std::string, bool>> decode_audio(std::span<const float> samples, int fs,
                                                       const Profile* profile) {
    std::vector<std::pair<std::string, bool>> out;
    // Only message events are kept, each as its text paired with whether its CRC passed.
    for (auto& ev : decode_events(samples, fs, profile))
        if (auto* m = std::get_if<MessageEvent>(&ev)) out.emplace_back(std::move(m->text), m->crc_ok);
    return out;
}

}  // namespace zelvo::tonecodec
