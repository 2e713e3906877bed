// The receiver as the system uses it: the end-tone detector, live resampling, the
// multi-speed receiver's rules and status, and whole-recording decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "symbol_feeder.hpp"
#include "tonecodec.hpp"
#include "wavfile.hpp"

namespace zelvo::tonecodec {
namespace {

std::vector<float> tone(double hz, double seconds, double amp = 0.5, int fs = FS) {
    std::vector<float> x(static_cast<std::size_t>(seconds * fs));
    for (std::size_t n = 0; n < x.size(); ++n)
        x[n] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * double(n) / fs + 0.3));
    return x;
}

std::vector<float> silence(double seconds) { return std::vector<float>(std::size_t(seconds * FS)); }

std::vector<float> cat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---------------------------------------------------------------- end tone

TEST(EndTone, WindowsAndHops) {
    EndToneDetector det;
    auto x = tone(END_TONE_HZ, 1.0);
    EXPECT_EQ(det.feed(std::span(x).first(11999)), 0);
    EXPECT_EQ(det.run(), 0);
    EXPECT_EQ(det.buffered(), 11999u);
    EXPECT_EQ(det.feed(std::span(x).subspan(11999, 1)), 0);
    EXPECT_EQ(det.run(), 1);
    EXPECT_EQ(det.buffered(), 9600u);
    EXPECT_EQ(det.feed(std::span(x).subspan(12000, 2400)), 0);
    EXPECT_EQ(det.run(), 2);
    det.reset();
    EXPECT_EQ(det.buffered(), 0u);
    auto quiet = silence(1.0);
    det.feed(quiet);
    EXPECT_EQ(det.run(), 0);
}

TEST(EndTone, ReportedOncePerTone) {
    EndToneDetector det;
    auto x = tone(END_TONE_HZ, 3.0, 0.05);
    // Window k (0-based) is measured once 12,000 + 2,400 k samples are in.
    int total = 0;
    for (int k = 0; k < 11; ++k) total += det.feed(std::span(x).subspan(k == 0 ? 0 : 12000 + 2400 * (k - 1), k == 0 ? 12000 : 2400));
    EXPECT_EQ(total, 0);
    EXPECT_EQ(det.feed(std::span(x).subspan(12000 + 2400 * 10, 2400)), 1);
    EXPECT_EQ(det.feed(std::span(x).subspan(12000 + 2400 * 11, 2400 * 5)), 0);

    // A dip under the threshold re-arms: the tone is then reported a second time.
    EndToneDetector again;
    auto dip = cat({tone(END_TONE_HZ, 2.0), tone(900.0, 0.6), tone(END_TONE_HZ, 2.0)});
    EXPECT_EQ(again.feed(dip), 2);
    // Two tones of 2 s with a pause of 1 s in one block.
    EndToneDetector two;
    EXPECT_EQ(two.feed(cat({tone(END_TONE_HZ, 2.0), silence(1.0), tone(END_TONE_HZ, 2.0)})), 2);
    // Speech-like energy elsewhere, or silence: nothing.
    EndToneDetector other;
    EXPECT_EQ(other.feed(cat({tone(1500.0, 3.0), silence(2.0)})), 0);
}

TEST(EndTone, LowThresholdCountsASmallShare) {
    // The tone holds about 2 % of the energy of each window.
    auto mix = tone(1800.0, 3.0, 0.5);
    auto t = tone(END_TONE_HZ, 3.0, 0.072);
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += t[i];
    EndToneDetector det;
    EXPECT_EQ(det.feed(mix), 0);
    EndToneDetector low;
    low.threshold = 0.01;
    EXPECT_EQ(low.feed(mix), 1);
}

// ---------------------------------------------------------------- live resampling

TEST(LiveResampling, BlocksJoinAsOneSignal) {
    for (int fs : {48000, 44100, 8000, 22050}) {
        SCOPED_TRACE(fs);
        auto x = tone(1234.5, 2.0, 0.5, fs);
        auto whole = wav::resample_rate(x, fs, FS);
        detail::StreamResampler rs;
        std::vector<float> got;
        for (std::size_t at = 0; at < x.size(); at += 1200) {
            auto y = rs.feed(std::span(x).subspan(at, std::min<std::size_t>(1200, x.size() - at)), fs);
            got.insert(got.end(), y.begin(), y.end());
        }
        ASSERT_GT(got.size(), whole.size() - 200);  // the filter's reach is still to come
        ASSERT_LE(got.size(), whole.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], whole[i], 1e-5) << i;
    }
}

TEST(LiveResampling, ClockCountsResampledSamples) {
    const std::array<const Profile*, 1> fast = {&FAST};
    AutoDecoder rx(fast);
    rx.feed(silence(0.1));
    EXPECT_DOUBLE_EQ(rx.clock(), 0.1);
    std::vector<float> b(48000);
    for (int i = 0; i < 10; ++i) rx.feed(b, 48000);
    EXPECT_NEAR(rx.clock(), 10.1, 0.01);
    EXPECT_THROW(rx.feed(b, 0), InvalidValue);
}

// ---------------------------------------------------------------- trust rules

DecoderEvent msg(bool ok) { return MessageEvent{"m", ok, std::nullopt}; }
DecoderEvent file(bool ok) { return FileEvent{"f", {1}, ok, std::nullopt}; }

TEST(TrustRules, MessagesNeedSizeAndQualityFilesPass) {
    const DecoderEvents one = {msg(true)};
    EXPECT_EQ(AutoDecoder::_trusted(one, 50, 100, 0.25).size(), 1u);
    EXPECT_EQ(AutoDecoder::_trusted(one, 49, 100, 0.25).size(), 0u);
    EXPECT_EQ(AutoDecoder::_trusted(one, 50, 100, 0.24).size(), 0u);
    // A small message that scores better than the reference frame passes (that frame is
    // read from noise); one that scores no better is held to the size rule.
    EXPECT_EQ(AutoDecoder::_trusted(one, 10, 100, 0.95, 0.3).size(), 1u);
    EXPECT_EQ(AutoDecoder::_trusted(one, 10, 100, 0.95, 0.95).size(), 0u);
    EXPECT_EQ(AutoDecoder::_trusted(one, 10, 100, 0.24, 0.1).size(), 0u);
    EXPECT_EQ(AutoDecoder::_trusted({file(true)}, 1, 100, 0.0).size(), 1u);
    EXPECT_EQ(AutoDecoder::_trusted({file(false), msg(false), LostEvent{}}).size(), 0u);

    DecoderEvents notes = {SyncEvent{0.9}, FecEvent{1, 2, true}, PackedEvent{3, 4}, msg(true)};
    EXPECT_EQ(kinds(AutoDecoder::_trusted(notes)), "fec,packed,message");
    DecoderEvents broken = {FecEvent{1, 2, true}, msg(false), msg(true)};
    EXPECT_EQ(kinds(AutoDecoder::_trusted(broken)), "message");
    DecoderEvents big = {BigFileEvent{"f", 9, 1}, file(true), FecEvent{}, file(true)};
    EXPECT_EQ(kinds(AutoDecoder::_trusted(big)), "big_file,file,fec,file");
}

void set_frame(Decoder& d, bool receiving, int good, double peak_sum) {
    d.receiving = receiving;
    d._good = good;
    d._peak_sum = peak_sum;
}

TEST(TrustRules, RankPrimaryActiveAndShown) {
    AutoDecoder rx;
    // 0.25 and 0.35 round to 0.2 and 0.3 (the stored value of 0.35 lies just under it).
    set_frame(*rx.decoders[0], true, 100, 25.0);
    EXPECT_EQ(AutoDecoder::_rank(*rx.decoders[0]), (std::pair{0.2, 100}));
    set_frame(*rx.decoders[0], true, 20, 20 * 0.35);
    EXPECT_EQ(AutoDecoder::_rank(*rx.decoders[0]).first, 0.3);

    // Same tenth: more symbols wins; same count too: the earlier profile.
    set_frame(*rx.decoders[0], true, 30, 30 * 0.91);
    set_frame(*rx.decoders[2], true, 40, 40 * 0.88);
    EXPECT_EQ(rx._primary(), rx.decoders[2].get());
    set_frame(*rx.decoders[2], true, 30, 30 * 0.88);
    EXPECT_EQ(rx._primary(), rx.decoders[0].get());
    // 15 good symbols never make a primary.
    set_frame(*rx.decoders[0], false, 0, 0);
    set_frame(*rx.decoders[2], true, 15, 15.0);
    EXPECT_EQ(rx._primary(), nullptr);
    EXPECT_EQ(&rx.active(), rx.decoders[2].get());
    set_frame(*rx.decoders[2], true, 16, 16.0);
    EXPECT_EQ(rx._primary(), rx.decoders[2].get());

    // Shown: 8 good symbols with an average of at least 0.3.
    set_frame(*rx.decoders[2], true, 8, 2.4);
    EXPECT_EQ(rx._shown(), rx.decoders[2].get());
    set_frame(*rx.decoders[2], true, 8, 2.39);
    EXPECT_EQ(rx._shown(), nullptr);
    set_frame(*rx.decoders[2], true, 7, 7.0);
    EXPECT_EQ(rx._shown(), nullptr);
    EXPECT_TRUE(rx.receiving());
    EXPECT_FALSE(rx.kind());
    EXPECT_EQ(rx.partial_text(), "");
    // Two receiving: 20 at 0.95 beats 40 at 0.5.
    set_frame(*rx.decoders[1], true, 20, 19.0);
    set_frame(*rx.decoders[2], true, 40, 20.0);
    EXPECT_EQ(&rx.active(), rx.decoders[1].get());
    EXPECT_EQ(rx._shown(), rx.decoders[1].get());

    rx.reset();
    EXPECT_FALSE(rx.receiving());
    EXPECT_FALSE(rx.breaking());
    EXPECT_FALSE(rx.progress());
    EXPECT_FALSE(rx.seconds_left());
    EXPECT_FALSE(rx.live_path());
    EXPECT_FALSE(rx.file_name());
    EXPECT_FALSE(rx.header_ready());
    EXPECT_EQ(&rx.active(), rx.decoders[0].get());
}

TEST(TrustRules, ReportsAndSensitivity) {
    AutoDecoder rx;
    rx.decoders[3]->best_sync = 0.4;
    auto r = rx.sync_report();
    ASSERT_EQ(r.size(), 10u);
    EXPECT_EQ(r[0].first, "fast");
    EXPECT_EQ(r[3], (std::pair<std::string, double>{"axfast", 0.4}));
    for (auto& [name, v] : rx.sync_report()) EXPECT_EQ(v, 0.0) << name;
    for (auto [s, want] : {std::pair{0.25, 0.675}, {-1.0, 0.8}, {0.0, 0.8}, {2.0, 0.01}}) {
        rx.set_sensitivity(s);
        EXPECT_NEAR(rx.end_detector.threshold, want, 1e-12) << s;
    }
    EXPECT_THROW(AutoDecoder(std::span<const Profile* const>{}), InvalidValue);
}

TEST(AutoReceiver, EndTonesComeLastAndResetKeepsTheClock) {
    AutoDecoder rx;
    auto evs = rx.feed(cat({silence(0.3), tone(END_TONE_HZ, 2.0, 0.3), silence(1.0)}));
    EXPECT_EQ(kinds(evs), "end_tone");
    const double clock = rx.clock();
    rx.reset();
    EXPECT_EQ(rx.clock(), clock);
    EXPECT_EQ(rx.tail_until(), -1.0);
}

// ---------------------------------------------------------------- whole recordings

TEST(WholeRecordings, SilenceGivesNoMessage) {
    EXPECT_TRUE(decode_audio({}).empty());
    EXPECT_TRUE(decode_events(silence(1.0), 48000, &FAST).empty());
    EXPECT_THROW(decode_events(silence(0.1), 0), InvalidValue);
}

// The transmitter's shortest kind of frame in the slow profiles (no callsign, no end tone)
// with only half a second of audio after its last tone: the recording ends long before
// the SYNC search has seen twelve symbols past the pattern, so the end must decide it.
TEST(WholeRecordings, ShortSlowFrameRightAtTheEnd) {
    for (const Profile* p : {&SLOW, &SLOWEST}) {
        SCOPED_TRACE(p->name());
        TransmitOptions o;
        o.lead_in = 0.2;
        o.timing.profile = p;
        o.timing.key_s = 0.0;
        o.timing.website = false;
        Audio a = build_transmission("", "hi", o).audio;  // ends with TAIL_S of silence
        a.resize(a.size() + static_cast<std::size_t>((0.5 - TAIL_S) * FS), 0.0f);
        const std::vector<std::pair<std::string, bool>> want{{"hi", true}};
        EXPECT_EQ(decode_audio(a), want);
        EXPECT_EQ(decode_audio(a, FS, p), want);

        // Live, the same audio only decides once the receiver is told the audio has ended.
        AutoDecoder rx;
        for (std::size_t at = 0; at < a.size(); at += 1200)
            for (auto& e : rx.feed(std::span<const float>(a).subspan(at, std::min<std::size_t>(1200, a.size() - at))))
                EXPECT_FALSE(std::holds_alternative<MessageEvent>(e)) << describe_event(e);
        auto end = rx.finish();
        EXPECT_EQ(std::count_if(end.begin(), end.end(), [](const DecoderEvent& e) {
                      auto* m = std::get_if<MessageEvent>(&e);
                      return m && m->crc_ok && m->text == "hi";
                  }), 1);
    }
}

}  // namespace
}  // namespace zelvo::tonecodec
