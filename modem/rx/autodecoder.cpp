// The multi-speed receiver: one Decoder per speed profile on the same audio, the trust
// rules that keep only what the frame really on the air produced, its live status and
// its control.
#include <algorithm>
#include <cmath>

#include "tonecodec/constants.hpp"
#include "tonecodec/decoder.hpp"
#include "tonecodec/events.hpp"
#include "tonecodec/receiver.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

namespace {

// Only messages and files with a passing CRC count; these results reset rival decoders and open
// the tail window in step.
bool is_good_result(const DecoderEvent& ev) {
    if (auto* m = std::get_if<MessageEvent>(&ev)) return m->crc_ok;
    if (auto* f = std::get_if<FileEvent>(&ev)) return f->crc_ok;
    return false;
}

// Failures include a lost frame, a bad CRC and a failed FEC; in step they are dropped when their
// frame's quality is below the bar.
bool is_failed(const DecoderEvent& ev) {
    if (std::holds_alternative<LostEvent>(ev)) return true;
    if (auto* m = std::get_if<MessageEvent>(&ev)) return !m->crc_ok;
    if (auto* f = std::get_if<FileEvent>(&ev)) return !f->crc_ok;
    if (auto* e = std::get_if<FecEvent>(&ev)) return !e->ok;
    return false;
}

// Notes come before a result of the same frame; _trusted keeps the notes directly ahead of a
// result it keeps.
bool is_note(const DecoderEvent& ev) {
    return std::holds_alternative<FecEvent>(ev) || std::holds_alternative<BigFileEvent>(ev) ||
           std::holds_alternative<PackedEvent>(ev);
}

// A decoder's figure for the event at index i: from its per-event map, else `fallback`.
template <class Map, class T>
T figure_at(const Map& map, std::size_t i, T fallback) {
    // Per-event maps are keyed by the event's index in that feed's output, cast to int.
    auto it = map.find(static_cast<int>(i));
    return it == map.end() ? fallback : static_cast<T>(it->second);
}

}  // namespace

// Every profile gets its own Decoder, and all of them hear the same resampled audio; a null
// profile fails the check.
AutoDecoder::AutoDecoder(std::span<const Profile* const> profiles) {
    if (profiles.empty())
        throw InvalidValue("The receiver needs at least one speed profile.");
    decoders.reserve(profiles.size());
    for (const Profile* p : profiles) {
        check(p != nullptr, "AutoDecoder: null profile");
        decoders.push_back(std::make_unique<Decoder>(*p));
    }
}

// ---------------------------------------------------------------- choosing a decoder

std::pair<double, int> AutoDecoder::_rank(const Decoder& d) {
    // Average peak score per good symbol, rounded to a tenth so that close averages tie and the
    // good-symbol count decides. For example, 3.04 and 2.96 both become 3.0, so more good symbols
    // wins; max(...,1) avoids dividing by zero.
    double a = d._peak_sum / static_cast<double>(std::max(d._good, 1));
    return {round_tenth(a), d._good};
}

Decoder* AutoDecoder::_primary() const {
    Decoder* best = nullptr;
    std::pair<double, int> best_rank{};
    for (const auto& d : decoders) {
        // Only receiving decoders with at least PRIMARY_MIN_SYMBOLS qualify. Because the
        // comparison is strict, a tie keeps the earlier decoder in profile order.
        if (!d->receiving || d->_good < PRIMARY_MIN_SYMBOLS) continue;
        auto r = _rank(*d);
        if (!best || r > best_rank) {
            best = d.get();
            best_rank = r;
        }
    }
    return best;
}

// Uses the same ranking without the minimum. When nothing is receiving it falls back to the first
// decoder; the constructor guarantees there is one.
const Decoder& AutoDecoder::active() const {
    const Decoder* best = nullptr;
    std::pair<double, int> best_rank{};
    for (const auto& d : decoders) {
        if (!d->receiving) continue;
        auto r = _rank(*d);
        if (!best || r > best_rank) {
            best = d.get();
            best_rank = r;
        }
    }
    return best ? *best : *decoders.front();
}

const Decoder* AutoDecoder::_shown() const {
    const Decoder& a = active();
    // The average test is written as a multiplication, _peak_sum >= STATUS_MIN_SCORE * _good, so
    // no division is needed.
    if (a.receiving && a._good >= STATUS_MIN_SYMBOLS && a._peak_sum >= STATUS_MIN_SCORE * a._good)
        return &a;
    return nullptr;
}

// ---------------------------------------------------------------- trust rules

std::vector<DecoderEvent> AutoDecoder::_trusted(const std::vector<DecoderEvent>& events,
                                                long long own_good, long long ref_good,
                                                double quality, double ref_quality) {
    // Spreads one frame's figures to every event.
    return _trusted(events, std::vector<long long>(events.size(), own_good), ref_good,
                    std::vector<double>(events.size(), quality), ref_quality);
}

std::vector<DecoderEvent> AutoDecoder::_trusted(const std::vector<DecoderEvent>& events,
                                                const std::vector<long long>& own_good,
                                                long long ref_good,
                                                const std::vector<double>& quality,
                                                double ref_quality) {
    std::vector<bool> keep(events.size(), false);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const DecoderEvent& ev = events[i];
        bool pass = false;
        // A rival's message needs a good CRC, quality of at least TRUST_MIN_QUALITY, and either
        // half the reference's good symbols or better quality. With ref_good 200, 100 good symbols
        // pass, while 99 pass only if quality exceeds ref_quality; files need only a good CRC.
        if (auto* m = std::get_if<MessageEvent>(&ev))
            pass = m->crc_ok && quality[i] >= TRUST_MIN_QUALITY &&
                   (2 * own_good[i] >= ref_good || quality[i] > ref_quality);
        else if (auto* f = std::get_if<FileEvent>(&ev))
            pass = f->crc_ok;
        if (!pass) continue;
        // Walks back over the notes just before a kept result so they survive with it; notes with
        // no kept result after them are dropped.
        std::size_t j = i;
        while (j > 0 && is_note(events[j - 1])) --j;
        for (std::size_t k = j; k <= i; ++k) keep[k] = true;
    }
    std::vector<DecoderEvent> out;
    for (std::size_t i = 0; i < events.size(); ++i)
        if (keep[i]) out.push_back(events[i]);
    return out;
}

// ---------------------------------------------------------------- feed

std::vector<DecoderEvent> AutoDecoder::feed(std::span<const float> samples, int fs) {
    if (fs < 1) throw InvalidValue("The sample rate must be a positive whole number.");
    // Step 1: one conversion for every decoder; non-finite samples count as silence.
    std::vector<float> x = resampler_.feed(samples, static_cast<std::uint64_t>(fs));
    for (float& v : x)
        if (!std::isfinite(v)) v = 0.0f;
    return step(x, false);
}

std::vector<DecoderEvent> AutoDecoder::finish() { return step({}, true); }

std::vector<DecoderEvent> AutoDecoder::step(const std::vector<float>& x, bool final) {
    // Advances by the block's length at the common rate FS; finish adds no time.
    clock_ += static_cast<double>(x.size()) / FS;

    // The reference frame: its good symbols and their average score.
    const auto average = [](const Decoder& d) { return d._peak_sum / static_cast<double>(std::max(d._good, 1)); };
    // The reference is taken before feeding, so it describes the frame that was on the air before
    // this block; with no primary, ref_quality defaults to 2.0.
    Decoder* prim = _primary();
    long long ref = prim ? prim->_good : 0;
    double ref_quality = prim ? average(*prim) : 2.0;

    struct Fed {
        Decoder* d;
        std::vector<DecoderEvent> evs;
        std::vector<long long> good;    // per kept event: its frame's good symbols
        std::vector<double> quality;    // per kept event: its frame's quality
    };
    std::vector<Fed> fed;
    fed.reserve(decoders.size());
    // For TAIL_S seconds after a good result, a failed event needs TAIL_QUALITY rather than
    // JUNK_QUALITY to be kept.
    const double bar = clock_ < tail_until_ ? TAIL_QUALITY : JUNK_QUALITY;
    for (auto& dp : decoders) {
        Decoder& d = *dp;
        std::vector<DecoderEvent> evs = final ? d.finish() : d.feed(x, FS);
        Fed f{&d, {}, {}, {}};
        for (std::size_t i = 0; i < evs.size(); ++i) {
            // When the decoder gives no per-event quality, the drop test uses 1.0.
            double q = figure_at(d.event_quality, i, 1.0);
            if (is_failed(evs[i]) && q < bar) continue;
            // A frame's figures travel with its events: a frame that starts later in the
            // same block must not hide the figures of one that ended before it.
            f.good.push_back(figure_at(d.event_good, i, static_cast<long long>(d.last_good)));
            f.quality.push_back(figure_at(d.event_quality, i, d.last_quality));
            f.evs.push_back(std::move(evs[i]));
        }
        fed.push_back(std::move(f));
    }

    // The primary is chosen again after feeding, and the earlier one stands if none qualifies now.
    // The reference rises only if that decoder is still receiving and has read more good symbols.
    Decoder* now = _primary();
    if (!now) now = prim;
    if (now && now->receiving && now->_good > ref) {
        ref = now->_good;
        ref_quality = average(*now);
    }

    std::vector<DecoderEvent> out;
    bool hit = false;
    for (auto& f : fed) {
        // With no primary, every event passes; otherwise only the primary's events pass whole and
        // each rival's events go through _trusted.
        if (!now || f.d == now) {
            for (auto& ev : f.evs) out.push_back(ev);
        } else {
            for (auto& ev : _trusted(f.evs, f.good, ref, f.quality, ref_quality)) out.push_back(std::move(ev));
        }
        // A good result from the earlier primary resets every other receiving decoder, so they
        // stop reading that frame at other speeds.
        if (f.d == prim && std::any_of(f.evs.begin(), f.evs.end(), is_good_result)) hit = true;
    }
    if (hit) {
        for (auto& d : decoders)
            if (d.get() != prim && d->receiving) d->reset();
    }
    if (std::any_of(out.begin(), out.end(), is_good_result)) tail_until_ = clock_ + TAIL_S;
    if (clock_ < tail_until_) {
        // Inside the tail window, lost events with no frame kind are removed.
        std::erase_if(out, [](const DecoderEvent& ev) {
            auto* l = std::get_if<LostEvent>(&ev);
            return l && !l->kind.has_value();
        });
    }
    // The end-tone detector hears the same resampled block; each tone it finds is added after the
    // frame events.
    int tones = end_detector.feed(x);
    for (int i = 0; i < tones; ++i) out.push_back(EndToneEvent{});
    return out;
}

// ---------------------------------------------------------------- status

bool AutoDecoder::receiving() const {
    return std::any_of(decoders.begin(), decoders.end(), [](const auto& d) { return d->receiving; });
}

bool AutoDecoder::breaking() const { return active().breaking; }

std::optional<std::string> AutoDecoder::kind() const {
    // Each status getter goes through _shown, so nothing is reported until a decoder is confident
    // enough.
    const Decoder* d = _shown();
    if (!d || !d->kind) return std::nullopt;
    return std::string(frame_kind_name(*d->kind));
}

std::optional<std::string> AutoDecoder::file_name() const {
    const Decoder* d = _shown();
    return d ? d->file_name : std::nullopt;
}

std::string AutoDecoder::partial_text() const {
    const Decoder* d = _shown();
    return d ? d->partial_text() : std::string();
}

bool AutoDecoder::header_ready() const {
    const Decoder* d = _shown();
    return d && d->header_ready();
}

std::optional<std::string> AutoDecoder::live_path() const {
    const Decoder* d = _shown();
    return d ? d->live_path() : std::nullopt;
}

std::optional<double> AutoDecoder::progress() const {
    const Decoder* d = _shown();
    return d ? d->progress() : std::nullopt;
}

std::optional<double> AutoDecoder::seconds_left() const {
    const Decoder* d = _shown();
    return d ? d->seconds_left() : std::nullopt;
}

// ---------------------------------------------------------------- reports and control

std::vector<std::pair<std::string, double>> AutoDecoder::sync_report() {
    std::vector<std::pair<std::string, double>> out;
    out.reserve(decoders.size());
    for (auto& d : decoders) {
        // Each decoder's best_sync is read and then cleared, so every report gives the peak since
        // the previous call.
        out.emplace_back(d->p.name(), d->best_sync);
        d->best_sync = 0.0;
    }
    return out;
}

void AutoDecoder::reset() {
    for (auto& d : decoders) d->reset();
    end_detector.reset();
    resampler_.reset();
    // -1 is earlier than any clock value, so no tail window is open after a reset.
    tail_until_ = -1.0;
}

void AutoDecoder::set_sensitivity(double sensitivity) {
    for (auto& d : decoders) d->set_sensitivity(sensitivity);
    end_detector.threshold = thresholds_for(sensitivity).first;
}

}  // namespace zelvo::tonecodec
