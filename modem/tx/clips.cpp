/*
 * Turns a callsign into audio, either spoken by joining per-character WAV clips from an audio
 * directory or keyed as Morse tones, and builds a trimmed, time-stretched website clip. A second
 * set of functions predicts the sample count of each result without keeping that audio.
 * callsign_audio tries speech first and falls back to Morse when no character has a clip. Decoded
 * clips, trimmed lengths, Morse audio and stretched website audio sit in process-wide memos
 * guarded by mutexes. Each count must stay in step with its builder: spoken_samples with
 * spoken_callsign, morse_samples with make_morse, _trimmed_size with _trim_silence, and
 * _website_samples with _website_audio.
 */
#include "tonecodec/clips.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <tuple>
#include <numbers>
#include <optional>
#include <utility>

#include "tonecodec/constants.hpp"
#include "tonecodec/synth.hpp"
#include "tonecodec/wavio.hpp"
#include "wavfile.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace {

// A small least-recently-used memo of shared, never-changed buffers.
template <class Key>
class LruMemo {
public:
    explicit LruMemo(std::size_t capacity) : capacity_(capacity) {}

    // Linear search. A hit is moved to the front, so the back is always the least recently used
    // entry, and put evicts from there.
    std::shared_ptr<const Audio> find(const Key& key) {
        std::lock_guard lock(mu_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                entries_.splice(entries_.begin(), entries_, it);
                return entries_.front().second;
            }
        }
        return nullptr;
    }

    // Returns the stored value, which may not be the one passed in: if the key was added between a
    // caller's missed find and this put, the earlier buffer is kept and the new one is dropped.
    std::shared_ptr<const Audio> put(const Key& key, std::shared_ptr<const Audio> value) {
        std::lock_guard lock(mu_);
        for (auto& e : entries_)
            if (e.first == key) return e.second;  // another thread was first
        entries_.emplace_front(key, std::move(value));
        // Capacity counts entries, not bytes. With capacity 8, the ninth distinct key evicts the
        // oldest.
        if (entries_.size() > capacity_) entries_.pop_back();
        return entries_.front().second;
    }

private:
    std::mutex mu_;
    std::size_t capacity_;
    std::list<std::pair<Key, std::shared_ptr<const Audio>>> entries_;
};

LruMemo<std::string>& clip_memo() {
    // A function-local static, so the memo is built on first use and shared by every caller in the
    // process.
    static LruMemo<std::string> memo(8);
    return memo;
}

LruMemo<std::pair<std::string, double>>& website_memo() {
    // Keyed by path and speed, so one file at two speeds takes two of the four slots.
    static LruMemo<std::pair<std::string, double>> memo(4);
    return memo;
}

// Values made from a file, each with the size and time of the file it came from. A value
// is made again as soon as its file changes, so the disk stays the source; an unchanged
// file is not decoded and resampled again on every keystroke's estimate.
template <class T>
class StampedMemo {
public:
    template <class Make>
    T get(const std::filesystem::path& path, Make make) {
        // Stamps are read before make runs. If either lookup fails, for example on a missing file,
        // the value is made on every call and never stored.
        std::error_code ec1, ec2;
        const auto size = std::filesystem::file_size(path, ec1);
        const auto mtime = std::filesystem::last_write_time(path, ec2);
        const std::string key = path.string();
        const bool stamped = !ec1 && !ec2;
        if (stamped) {
            std::lock_guard lock(mu_);
            auto it = entries_.find(key);
            // A hit needs both size and modification time to match. A change that leaves both the
            // same is not seen.
            if (it != entries_.end() && it->second.size == size && it->second.mtime == mtime)
                return it->second.value;
        }
        // make runs outside the lock, so two threads that miss together both make the value, and
        // the later store replaces the earlier one.
        T value = make(path);
        if (stamped) {
            std::lock_guard lock(mu_);
            // Once 256 paths are held, every entry is dropped, not just one.
            if (entries_.size() >= 256) entries_.clear();
            entries_[key] = Entry{size, mtime, value};
        }
        return value;
    }

private:
    struct Entry {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type mtime{};
        T value;
    };
    std::mutex mu_;
    std::map<std::string, Entry> entries_;
};

std::shared_ptr<const Audio> read_callsign_clip(const std::filesystem::path& path) {
    static StampedMemo<std::shared_ptr<const Audio>> clips;
    // The decode is held as a shared const buffer, so a caller keeps it even after its entry is
    // replaced.
    return clips.get(path, [](const std::filesystem::path& p) { return std::make_shared<const Audio>(read_wav(p)); });
}

std::size_t callsign_clip_samples(const std::filesystem::path& path) {
    static StampedMemo<std::size_t> lengths;
    // Trimmed lengths are kept in their own memo, separate from read_callsign_clip's decoded
    // audio.
    return lengths.get(path, [](const std::filesystem::path& p) { return _trimmed_clip_samples(p); });
}

bool is_ascii_alnum(std::u32string_view ch) {
    // Only a single code point in a–z, A–Z or 0–9 passes, which guarantees that the cast to char
    // in clip_path keeps the value.
    if (ch.size() != 1) return false;
    const char32_t c = ch[0];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string upper_of(std::u32string_view ch) { return to_upper(utf8_encode(ch)); }

void append(Audio& out, std::span<const float> part) { out.insert(out.end(), part.begin(), part.end()); }

float peak_of(std::span<const float> x) {
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    return peak;
}

bool is_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

// The clip of one character of a callsign, if it is a letter or digit and has one.
std::optional<std::filesystem::path> clip_path(std::u32string_view ch, const std::filesystem::path& audio_dir) {
    if (!is_ascii_alnum(ch)) return std::nullopt;
    // The file is named by the character as given. Callers pass lower-cased text, so K looks for
    // k.wav.
    auto path = audio_dir / (std::string(1, static_cast<char>(ch[0])) + ".wav");
    if (!is_file(path)) return std::nullopt;
    return path;
}

// Shared by spoken_callsign and spoken_samples, so the gap in the audio and the gap in the
// estimate cannot differ.
std::size_t word_gap_samples() { return static_cast<std::size_t>(trunc_int(WORD_GAP_S * FS)); }

// spoken_callsign(callsign, level, audio_dir).audio.size().
std::size_t spoken_samples(std::string_view callsign, const std::filesystem::path& audio_dir) {
    std::size_t n = 0;
    // Decoded to code points after lower-casing, so a multi-byte character is one entry, and
    // clip_path rejects it.
    const std::u32string lower = utf8_decode(to_lower(callsign));
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const std::u32string_view ch(&lower[i], 1);
        if (is_space(ch[0])) continue;
        // Each voiced character adds its trimmed clip and one gap, the gap after the last clip
        // included, just as spoken_callsign appends one.
        if (const auto path = clip_path(ch, audio_dir)) n += callsign_clip_samples(*path) + word_gap_samples();
    }
    return n;
}

// One unit lasts 1.2 / wpm seconds. At 20 wpm that is 0.06 s, i.e. 0.06 * FS samples, rounded.
std::size_t morse_unit(double wpm) { return static_cast<std::size_t>(round_int(1.2 / wpm * FS)); }

// morse_callsign(callsign, level, wpm).audio.size(): each element its units and one unit
// of silence, two more units between characters, none after the last element.
std::size_t morse_samples(std::string_view callsign, double wpm) {
    // The same range check as morse_callsign, so the estimate throws wherever the builder would.
    check(std::isfinite(wpm) && wpm >= 1.0 && wpm <= 240.0, "morse_callsign: wpm out of range");
    const std::size_t unit = morse_unit(wpm);
    std::size_t units = 0;
    bool any = false;
    const std::u32string lower = utf8_decode(to_lower(callsign));
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (is_space(lower[i])) continue;
        const auto code = lower[i] < 128 ? morse_code(static_cast<char>(lower[i])) : std::nullopt;
        if (!code) continue;
        if (any) units += 2;
        for (char element : *code) units += (element == '.' ? 1 : 3) + 1;
        any = true;
    }
    // Worked example for "ab": a (.-) gives 2+4=6 units and b (-...) gives 4+2+2+2=10 units, plus
    // 2 between them, totalling 18; dropping the trailing unit leaves 17 units. With no encodable
    // character the result is 0, which avoids units - 1 underflowing.
    return any ? (units - 1) * unit : 0;
}

}  // namespace

std::size_t _callsign_samples(std::string_view callsign, const std::filesystem::path& audio_dir, bool morse) {
    if (morse) return morse_samples(callsign, MORSE_WPM);
    // Zero spoken samples means no character had a clip; the count then falls to Morse, as
    // callsign_audio does.
    if (const std::size_t n = spoken_samples(callsign, audio_dir)) return n;
    return morse_samples(callsign, MORSE_WPM);
}

CallsignAudio callsign_audio(std::string_view callsign, double level,
                             const std::filesystem::path& audio_dir, bool morse) {
    if (morse) return morse_callsign(callsign, level);
    CallsignAudio spoken = spoken_callsign(callsign, level, audio_dir);
    if (!spoken.audio.empty()) return spoken;
    CallsignAudio keyed = morse_callsign(callsign, level);
    // If Morse has nothing either, the empty spoken result is returned, which keeps its list of
    // skipped characters.
    if (keyed.audio.empty()) return spoken;
    // Marks that keyed audio stands in for the spoken form that was asked for.
    keyed.morse_fallback = true;
    return keyed;
}

CallsignAudio spoken_callsign(std::string_view callsign, double level,
                              const std::filesystem::path& audio_dir) {
    CallsignAudio result;
    const Audio gap(word_gap_samples(), 0.0f);
    Audio voice;
    bool any = false;
    const std::u32string lower = utf8_decode(to_lower(callsign));
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const std::u32string_view ch(&lower[i], 1);
        if (is_space(ch[0])) continue;
        if (const auto path = clip_path(ch, audio_dir)) {
            const auto clip = read_callsign_clip(*path);
            // Each clip is cut to its loud stretch plus padding before joining, so only the gap
            // sets the spacing between characters.
            append(voice, _trim_silence(*clip));
            append(voice, gap);
            any = true;
            continue;
        }
        // Characters without a clip, including punctuation and non-ASCII, are recorded
        // upper-cased.
        result.skipped.push_back(upper_of(ch));
    }
    if (!any) return result;
    const float peak = peak_of(voice);
    // The joined voice is scaled so its peak equals level; for example a peak of 0.5 and a level
    // of 0.8 give a gain of 1.6. Silent audio is left as it is, which avoids dividing by zero.
    if (peak > 0.0f) {
        const float gain = static_cast<float>(level / peak);
        for (float& v : voice) v *= gain;
    }
    result.audio = std::move(voice);
    return result;
}

namespace {

CallsignAudio make_morse(std::string_view callsign, double level, double wpm);

}  // namespace

// Morse audio is made once for a callsign, level and speed and kept (a few at a time):
// the preview estimates the air time at every keystroke.
CallsignAudio morse_callsign(std::string_view callsign, double level, double wpm) {
    check(std::isfinite(wpm) && wpm >= 1.0 && wpm <= 240.0, "morse_callsign: wpm out of range");
    static std::mutex mu;
    static std::list<std::pair<std::tuple<std::string, double, double>, CallsignAudio>> memo;
    // Doubles are compared exactly, so levels differing only in the last bits take separate
    // entries.
    auto key = std::make_tuple(std::string(callsign), level, wpm);
    {
        std::lock_guard lock(mu);
        for (auto it = memo.begin(); it != memo.end(); ++it)
            if (it->first == key) {
                memo.splice(memo.begin(), memo, it);
                return memo.front().second;
            }
    }
    // Made outside the lock; two threads missing the same key both build it and both insert it.
    CallsignAudio made = make_morse(callsign, level, wpm);
    std::lock_guard lock(mu);
    memo.emplace_front(std::move(key), made);
    // At most four entries are kept. Each call returns its own copy.
    if (memo.size() > 4) memo.pop_back();
    return made;
}

namespace {

CallsignAudio make_morse(std::string_view callsign, double level, double wpm) {
    CallsignAudio result;
    result.morse = true;
    const std::size_t unit = morse_unit(wpm);
    // Rising half of a raised cosine over FADE_SAMPLES samples, applied to both ends of every beep
    // to soften its edges.
    const std::vector<float> fade = [] {
        std::vector<float> f(FADE_SAMPLES);
        for (int i = 0; i < FADE_SAMPLES; ++i)
            f[std::size_t(i)] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * i / FADE_SAMPLES));
        return f;
    }();
    // Phase restarts at zero for each beep. The fades reach FADE_SAMPLES into the beep from each
    // end, so a beep is expected to be at least that long.
    auto beep = [&](Audio& out, std::size_t units) {
        const std::size_t n = units * unit, start = out.size();
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(static_cast<float>(
                level * std::sin(2.0 * std::numbers::pi * MORSE_TONE_HZ * double(i) / FS)));
        for (std::size_t i = 0; i < FADE_SAMPLES; ++i) {
            out[start + i] *= fade[i];
            out[start + n - 1 - i] *= fade[i];
        }
    };
    Audio x;
    bool any = false;
    const std::u32string lower = utf8_decode(to_lower(callsign));
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const std::u32string_view ch(&lower[i], 1);
        if (is_space(ch[0])) continue;
        // Only code points below 128 are looked up; anything without a code is recorded in
        // skipped.
        const auto code = ch[0] < 128 ? morse_code(static_cast<char>(ch[0])) : std::nullopt;
        if (!code) {
            result.skipped.push_back(upper_of(ch));
            continue;
        }
        // Two units before each character after the first, added to the unit already following the
        // previous element, give a three-unit gap between characters.
        if (any) x.resize(x.size() + 2 * unit, 0.0f);
        for (char element : *code) {
            beep(x, element == '.' ? 1 : 3);
            x.resize(x.size() + unit, 0.0f);
        }
        any = true;
    }
    if (!any) return result;
    x.resize(x.size() - unit);  // no silence after the last element
    result.audio = std::move(x);
    return result;
}

}  // namespace

// Keeps from pad_s before the first sample above floor * peak up to pad_s after the last one,
// clamped to the ends. The result is a view into x, so x must outlive it. Example: for 1000
// samples, loud from 300 to 599, with a pad of 50, from is 250 and to is min(1000, 650), giving
// subspan(250, 400). If nothing exceeds the threshold (such as all-zero input), x is returned
// whole.
std::span<const float> _trim_silence(std::span<const float> x, double floor, double pad_s) {
    if (x.empty()) return x;
    const double threshold = floor * peak_of(x);
    std::size_t first = x.size(), last = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > threshold) {
            if (first == x.size()) first = i;
            last = i;
        }
    }
    if (first == x.size()) return x;
    const std::size_t pad = static_cast<std::size_t>(trunc_int(pad_s * FS));
    const std::size_t from = first > pad ? first - pad : 0;
    const std::size_t to = std::min(x.size(), last + pad + 1);
    return x.subspan(from, to - from);
}

std::size_t _trimmed_size(const wav::LazyResample& y, double floor, double pad_s) {
    // Gives the length _trim_silence would keep for the fully resampled signal, while reading only
    // the resampled samples it needs.
    const std::size_t n = y.size();
    if (n == 0) return 0;
    // Blocks of output whose bound says they hold no sample louder than what is looked
    // for are passed over; the others are converted sample by sample.
    constexpr std::size_t B = 64;
    // For example, n = 130 gives 3 blocks, and the last one holds 2 samples.
    const std::size_t blocks = (n + B - 1) / B;
    std::vector<double> bound(blocks);
    std::vector<std::size_t> loudest(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        bound[b] = y.bound(b * B, std::min(n, (b + 1) * B));
        loudest[b] = b;
    }
    // Blocks are visited loudest bound first. Once a bound is at or below the peak already found,
    // no later block can raise it, so the search stops.
    std::sort(loudest.begin(), loudest.end(), [&](std::size_t a, std::size_t b) { return bound[a] > bound[b]; });
    float peak = 0.0f;
    for (std::size_t b : loudest) {
        if (bound[b] <= peak) break;
        for (std::size_t k = b * B; k < std::min(n, (b + 1) * B); ++k) peak = std::max(peak, std::fabs(y[k]));
    }
    const double threshold = floor * peak;
    std::size_t first = n, last = 0;
    // Forward scan for the first sample above the threshold. The comparison is strict, as in
    // _trim_silence, so blocks bounded at the threshold are skipped.
    for (std::size_t b = 0; b < blocks && first == n; ++b) {
        if (bound[b] <= threshold) continue;
        for (std::size_t k = b * B; k < std::min(n, (b + 1) * B); ++k)
            if (std::fabs(y[k]) > threshold) {
                first = k;
                break;
            }
    }
    // Nothing above the threshold keeps the whole length, matching _trim_silence returning x
    // unchanged.
    if (first == n) return n;
    bool found = false;
    // Backward scan from the last block for the last loud sample.
    for (std::size_t b = blocks; b-- > 0 && !found;) {
        if (bound[b] <= threshold) continue;
        for (std::size_t k = std::min(n, (b + 1) * B); k-- > b * B;)
            if (std::fabs(y[k]) > threshold) {
                last = k;
                found = true;
                break;
            }
    }
    // The same stretch as _trim_silence keeps.
    const std::size_t pad = static_cast<std::size_t>(trunc_int(pad_s * FS));
    const std::size_t from = first > pad ? first - pad : 0;
    const std::size_t to = std::min(n, last + pad + 1);
    return to - from;
}

std::size_t _trimmed_clip_samples(const std::filesystem::path& path) {
    const MonoWav w = _read_wav_mono(path);
    // The mono samples at the file's rate are resampled to FS lazily, and only as far as
    // _trimmed_size reads them.
    return _trimmed_size(wav::LazyResample(w.samples, w.rate, FS));
}

std::shared_ptr<const Audio> _read_clip(const std::string& path) {
    // Between find and put, another thread may insert the same path; put then returns the buffer
    // that went in first.
    if (auto hit = clip_memo().find(path)) return hit;
    return clip_memo().put(path, std::make_shared<const Audio>(read_wav(path)));
}

// True for sent 0, WEBSITE_EVERY, 2 * WEBSITE_EVERY and so on.
bool website_due(std::uint64_t sent) { return sent % WEBSITE_EVERY == 0; }

Audio website_clip(double level, const std::filesystem::path& audio_dir, double speed) {
    const auto path = audio_dir / std::string(WEBSITE_CLIP);
    // A missing clip yields empty audio, and nothing else is sent.
    if (!is_file(path)) return {};
    const auto clip = _website_audio(path.string(), speed);
    // Copied out of the shared const buffer before scaling. The memoed audio peaks at 1, so level
    // becomes the final peak.
    Audio out(clip->begin(), clip->end());
    const float gain = static_cast<float>(level);
    for (float& v : out) v *= gain;
    return out;
}

std::size_t _website_samples(const std::filesystem::path& audio_dir, double speed) {
    const auto path = audio_dir / std::string(WEBSITE_CLIP);
    if (!is_file(path)) return 0;
    // A memo hit gives the exact length. Otherwise the length is predicted from the trimmed length
    // without stretching anything.
    if (auto hit = website_memo().find(std::make_pair(path.string(), speed))) return hit->size();
    const std::size_t n = _trimmed_clip_samples(path);
    // time_stretch's length: int(n / speed) samples, n itself at speed 1 or for silence.
    if (speed == 1.0 || n == 0) return n;
    // The same check as time_stretch, so a bad speed throws here too.
    check(std::isfinite(speed) && speed > 1.0, "time_stretch: speed must be above 1");
    return static_cast<std::size_t>(trunc_int(double(n) / speed));
}

std::shared_ptr<const Audio> _website_audio(const std::string& path, double speed) {
    const auto key = std::make_pair(path, speed);
    if (auto hit = website_memo().find(key)) return hit;
    const auto raw = _read_clip(path);
    // Trimmed, shortened, then normalised so its peak is exactly 1; the caller's level is applied
    // later, in website_clip.
    Audio clip = time_stretch(_trim_silence(*raw), speed);
    const float peak = peak_of(clip);
    if (peak > 0.0f)
        for (float& v : clip) v /= peak;
    return website_memo().put(key, std::make_shared<const Audio>(std::move(clip)));
}

// Shortens x by speed while keeping pitch. Hann-windowed frames of 720 samples are overlap-added
// every 360 output samples. Each frame is read near k * hop * speed in the input, then shifted
// within ±240 samples to match what follows the previous frame. The output has trunc(size / speed)
// samples.
Audio time_stretch(std::span<const float> x, double speed) {
    if (speed == 1.0 || x.empty()) return Audio(x.begin(), x.end());
    check(std::isfinite(speed) && speed > 1.0, "time_stretch: speed must be above 1");
    constexpr std::size_t frame = 720, tol = 240, hop = frame / 2;
    std::vector<float> win(frame);
    for (std::size_t i = 0; i < frame; ++i)
        win[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / (frame - 1)));

    // tol zeros before, and frame + tol after, keep every search and read inside the buffer at
    // both ends.
    std::vector<float> padded(tol + x.size() + frame + tol, 0.0f);
    std::copy(x.begin(), x.end(), padded.begin() + tol);
    const std::size_t n_out = static_cast<std::size_t>(trunc_int(double(x.size()) / speed));
    // One extra frame at the end lets the last frame's overlap-add fit.
    std::vector<float> out(n_out + frame, 0.0f), norm(n_out + frame, 0.0f);

    std::size_t pos = tol;
    for (std::size_t k = 0; k <= n_out / hop; ++k) {
        // Example: at speed 1.25, frame k = 2 nominally starts at 2 * 360 * 1.25 = 900 input
        // samples past the padding.
        const std::size_t nominal = tol + static_cast<std::size_t>(trunc_int(double(k * hop) * speed));
        // The loop stops at the first frame whose search would pass the padding. Later output
        // samples keep a zero sum and come out as zero.
        if (nominal + frame + tol > padded.size()) break;
        if (k == 0) {
            pos = nominal;
        } else {
            // The samples that would naturally follow the previous frame, one hop on from where it
            // was read.
            const float* want = padded.data() + pos + hop;
            const float* region = padded.data() + (nominal - tol);
            double best = -std::numeric_limits<double>::infinity();
            std::size_t best_d = 0;
            // 481 candidate offsets, from -tol to +tol around the nominal start; each is scored by
            // a 720-sample dot product, and the largest wins.
            for (std::size_t d = 0; d <= 2 * tol; ++d) {
                double sum = 0.0;
                for (std::size_t i = 0; i < frame; ++i) sum += double(region[d + i]) * double(want[i]);
                if (sum > best) {
                    best = sum;
                    best_d = d;
                }
            }
            pos = nominal - tol + best_d;
        }
        for (std::size_t i = 0; i < frame; ++i) {
            out[k * hop + i] += padded[pos + i] * win[i];
            norm[k * hop + i] += win[i];
        }
    }
    Audio result(n_out);
    // Dividing by the summed window weight undoes the overlap gain. The 0.001 floor avoids
    // dividing by the near-zero weight at the start, where win[0] is 0.
    for (std::size_t i = 0; i < n_out; ++i) result[i] = out[i] / std::max(norm[i], 0.001f);
    return result;
}

}  // namespace zelvo::tonecodec
