// Every profile under every radio time-out, with and without error correction and
// identification frames, for a message and a file: the audio is as long as described,
// no keyed stretch of the audio itself runs past the time-out less its margin, the
// pauses in the audio split it into the bursts the layout plans, and the estimate
// agrees with what was built. A few transmissions are written out as WAV files.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tonecodec.hpp"
#include "tx_fixture.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {
namespace {

using testing::TempDir;

const double TOTS[] = {TOT_OFF, 30, 60, DEFAULT_TOT_S, 600};
const char* const CALLSIGN = "AB1/P";
const char* const TEXT = "CQ CQ de AB1: sweep of every profile, time-out and framing. 73!";

std::filesystem::path output_dir() {
    auto dir = std::filesystem::path(ZELVO_BIN_DIR).parent_path() / "test-output" / "tx";
    std::filesystem::create_directories(dir);
    return dir;
}

// Keyed stretches of the audio itself: the stretches between runs of at least
// pause_samples zero samples (the pauses).
struct Stretches {
    std::size_t count = 0;
    std::size_t longest = 0;
};
Stretches keyed_stretches(const Audio& a, std::size_t pause_samples) {
    Stretches s;
    std::size_t start = 0, zeros = 0;
    for (std::size_t i = 0; i <= a.size(); ++i) {
        if (i < a.size() && a[i] == 0.0f) {
            ++zeros;
            continue;
        }
        if (zeros >= pause_samples) {
            const std::size_t end = i - zeros;
            if (end > start) {
                ++s.count;
                s.longest = std::max(s.longest, end - start);
            }
            start = i;
        }
        zeros = 0;
    }
    if (a.size() > start) {
        ++s.count;
        s.longest = std::max(s.longest, a.size() - start);
    }
    return s;
}

struct Payload {
    std::string label;
    bool file;
    std::string name, data;  // file
};

class Sweep : public ::testing::TestWithParam<const Profile*> {
protected:
    static void SetUpTestSuite() {
        clips_ = new TempDir();
        testing::write_clips(clips_->path(), "ab1p");
        write_wav(clips_->path() / "website.wav", testing::padded_tone(600, 0.8, 0.1, 0.4));
    }
    static void TearDownTestSuite() {
        delete clips_;
        clips_ = nullptr;
    }

    static std::string file_of(std::size_t size) {
        std::mt19937 rng(5);
        std::string d(size, '\0');
        for (auto& c : d) c = char(rng() & 0xFF);
        return d;
    }

    // The frame length the estimate is given for a payload.
    static std::size_t frame_length(const Payload& p, const Profile& prof, int fec) {
        if (!p.file) {
            std::optional<ExtParams> ext;
            if (fec) ext = ExtParams{0, false, fec};
            return frame_symbols(clean_text(TEXT).text, std::nullopt, ext).size();
        }
        return file_frame_length(p.name, p.data.size(), FileFrameShape{.bits = prof.bits(), .fec = fec});
    }

    void run(const Payload& payload, bool write_some) {
        const Profile& prof = *GetParam();
        for (double tot : TOTS)
            for (int fec : {0, 2})
                for (bool id_data : {false, true}) {
                    SCOPED_TRACE(payload.label + " " + prof.name() + " tot " + float_repr(tot) + " fec " +
                                 std::to_string(fec) + (id_data ? " id frames" : " voice"));
                    TransmitOptions o;
                    o.audio_dir = clips_->path();
                    o.end_tone_s = END_TONE_S;
                    o.timing = TransmitTiming{.profile = &prof, .tot_s = tot, .id_data = id_data, .fec = fec};
                    const std::size_t n = frame_length(payload, prof, fec);
                    std::optional<Transmission> tx;
                    try {
                        tx = payload.file ? build_file_transmission(CALLSIGN, payload.name, payload.data, o)
                                          : build_transmission(CALLSIGN, TEXT, o);
                    } catch (const InvalidValue& e) {
                        // Only a short time-out may be refused, and the estimate refuses it too.
                        EXPECT_EQ(std::string(e.what()).rfind("A " + float_repr(tot).substr(0, 2), 0), 0u)
                            << e.what();
                        EXPECT_THROW(estimate(CALLSIGN, n, o), InvalidValue);
                        continue;
                    }
                    check(*tx, o, n);
                    if (write_some && tot == 60 && fec == 0 && !id_data)
                        write_wav(output_dir() / (payload.label + "-" + prof.name() + "-tot60.wav"), tx->audio);
                    if (write_some && tot == 30 && fec == 2 && id_data)
                        write_wav(output_dir() / (payload.label + "-" + prof.name() + "-tot30-fec2-idframes.wav"),
                                  tx->audio);
                }
    }

    void check(const Transmission& tx, const TransmitOptions& o, std::size_t n) {
        const TransmitTiming& t = o.timing;
        const Profile& prof = *t.profile;
        const TransmissionInfo& info = tx.info;
        EXPECT_EQ(info.total_s, double(tx.audio.size()) / FS);

        // The pauses in the audio give the planned bursts; every keyed stretch fits.
        const Stretches s = keyed_stretches(tx.audio, std::size_t(t.pause_s * FS));
        const int every = info.extended.value() ? burst_every_for(info.burst_s == OFF_BURST_S
                                                                      ? NO_TOT_CODE
                                                                      : *info.burst_s / BURST_STEP_S - 1,
                                                                  prof)
                                                : prof.burst_every();
        const std::size_t body = n + (info.extended.value() && t.fec == 0 ? EXT_LEN : 0) - 12;
        const std::size_t planned = std::max<std::size_t>(1, (body + std::size_t(every) - 1) / std::size_t(every));
        EXPECT_EQ(std::size_t(info.bursts), planned);
        EXPECT_EQ(s.count, planned);
        EXPECT_NEAR(double(s.longest) / FS, info.longest_keyed_s, 1e-3);
        if (t.tot_s != TOT_OFF) {
            EXPECT_LE(info.longest_keyed_s, t.tot_s - TOT_MARGIN_S + 1e-9);
        }
        EXPECT_EQ(info.ids >= 2, true);
        EXPECT_EQ(info.id_data, t.id_data);

        // The estimate agrees, but for a scrambled plain-time-out frame, which it cannot see.
        const bool unseen = t.tot_s == DEFAULT_TOT_S && t.fec == 0 && info.scrambled.value();
        if (!unseen) {
            const AirTimeEstimate e = estimate(CALLSIGN, n, o);
            EXPECT_NEAR(e.total_s, info.total_s, 1e-6);
            EXPECT_NEAR(e.longest_keyed_s, info.longest_keyed_s, 1e-6);
            EXPECT_EQ(e.bursts, info.bursts);
            EXPECT_EQ(e.ids, info.ids);
            EXPECT_EQ(e.burst_s, info.burst_s);
        }
    }

    static TempDir* clips_;
};
TempDir* Sweep::clips_ = nullptr;

#ifndef ZELVO_SWEEP_SLOW
TEST_P(Sweep, Message) { run(Payload{"text", false, "", ""}, true); }

// A 5 kB file where it takes minutes on the air; the slow profiles get their own tier.
TEST_P(Sweep, File5k) {
    if (GetParam()->sym() > 1600) GTEST_SKIP() << "hours on the air: see the slow tier";
    run(Payload{"file", true, "sweep.bin", file_of(5000)}, GetParam() == &XXXFAST);
}

INSTANTIATE_TEST_SUITE_P(Profiles, Sweep, ::testing::ValuesIn(PROFILES),
                         [](const auto& info) { return info.param->name(); });
#else
// The slow profiles with a file of their usual size (a 5 kB file would take up to 3.5
// hours of audio in the slowest one).
TEST_P(Sweep, File) {
    const Profile& p = *GetParam();
    run(Payload{"file", true, "sweep.bin", file_of(std::min<std::size_t>(5000, std::size_t(p.warn_bytes())))}, false);
}
INSTANTIATE_TEST_SUITE_P(SlowProfiles, Sweep, ::testing::Values(&NORMAL, &SLOW, &SUPERSLOW, &SLOWEST),
                         [](const auto& info) { return info.param->name(); });
#endif

}  // namespace
}  // namespace zelvo::tonecodec
