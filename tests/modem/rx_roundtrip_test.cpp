// Transmissions built by the transmitter read back through the receiver: a text and a
// multi-burst file in every profile, fed in blocks and whole, with noise and with the
// sender's clock off by +-200 ppm.
#include <gtest/gtest.h>

#include <random>

#include "rx_synth.hpp"
#include "tonecodec.hpp"
#include "tx/tx_fixture.hpp"
#include "wav/wavfile.hpp"

using namespace zelvo::tonecodec;
using namespace zelvo::tonecodec::rxtest;

namespace {

const std::string kText = "cq cq de n0call, the quick brown fox; 0123456789!";

TransmitOptions options(const Profile& p, const std::filesystem::path& clips) {
    TransmitOptions o;
    o.audio_dir = clips;  // no clips: the callsign goes in Morse code
    o.timing.profile = &p;
    o.timing.website = false;
    o.timing.tot_s = 60;  // bursts of under a minute, so every file pauses
    o.timing.pause_s = 2.0;
    o.timing.key_s = 1.0;
    o.end_tone_s = 1.0;
    return o;
}

std::string file_content(const Profile& p) {
    // About 80 s of body tones: at least two bursts under a 60 s time-out.
    const auto n = static_cast<std::size_t>(80.0 / p.sym_s() * p.bits() / 8.0);
    std::mt19937 gen(static_cast<unsigned>(p.sym()));
    std::string s(std::max<std::size_t>(n, 1), '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

struct Built {
    Audio text_audio, file_audio;
    std::string content;
    int file_bursts = 0;
};

const Built& built(const Profile& p) {
    static std::map<const Profile*, Built> memo;
    auto it = memo.find(&p);
    if (it != memo.end()) return it->second;
    zelvo::tonecodec::testing::TempDir clips;
    Built b;
    b.text_audio = build_transmission("N0CALL", kText, options(p, clips.path())).audio;
    b.content = file_content(p);
    auto file = build_file_transmission("N0CALL", "data.bin", b.content, options(p, clips.path()));
    b.file_audio = std::move(file.audio);
    b.file_bursts = file.info.bursts;
    // Silence after the transmission, as a receiver keeps hearing it: a SYNC (here the
    // one before a lone END) is taken once 22 symbol times have arrived from its start.
    const auto tail = static_cast<std::size_t>((2.0 + 14 * p.sym_s()) * FS);
    for (Audio* a : {&b.text_audio, &b.file_audio}) a->resize(a->size() + tail, 0.0f);
    return memo.emplace(&p, std::move(b)).first->second;
}

void expect_read_back(const Profile& p, const Audio& text_audio, const Audio& file_audio,
                      const std::string& content, std::size_t block) {
    {
        Decoder d(p);
        const auto ev = feed_all(d, text_audio, block);
        const MessageEvent* m = nullptr;
        for (const auto& e : ev)
            if (auto x = std::get_if<MessageEvent>(&e)) m = x;
        ASSERT_NE(m, nullptr) << describe(ev);
        EXPECT_EQ(m->text, kText);
        EXPECT_TRUE(m->crc_ok);
    }
    {
        Decoder d(p);
        const auto ev = feed_all(d, file_audio, block);
        const FileEvent* f = nullptr;
        for (const auto& e : ev)
            if (auto x = std::get_if<FileEvent>(&e)) f = x;
        ASSERT_NE(f, nullptr) << describe(ev);
        EXPECT_EQ(f->name, "data.bin");
        EXPECT_TRUE(f->crc_ok);
        EXPECT_EQ(std::string(f->data.begin(), f->data.end()), content);
    }
}

class Transmitted : public ::testing::TestWithParam<const Profile*> {};

TEST_P(Transmitted, ReadsBackInBlocksAndWhole) {
    const Profile& p = *GetParam();
    const Built& b = built(p);
    EXPECT_GE(b.file_bursts, 2);
    for (std::size_t block : {std::size_t{1200}, std::size_t{0}}) {
        SCOPED_TRACE(block);
        expect_read_back(p, b.text_audio, b.file_audio, b.content, block);
    }
}

TEST_P(Transmitted, ReadsBackThroughNoise) {
    const Profile& p = *GetParam();
    const Built& b = built(p);
    Audio text = b.text_audio, file = b.file_audio;
    // White noise over the whole band 12 dB (20 dB on the amplitude profile, whose
    // balance levels are only 2.7 dB apart) under the tones' power.
    const double rms = (&p == &AXFAST ? 0.1 : 0.25) * DEFAULT_LEVEL * 0.7071;
    add_noise(text, rms, 1);
    add_noise(file, rms, 2);
    expect_read_back(p, text, file, b.content, 1200);
}

TEST_P(Transmitted, FollowsAClockOff200ppm) {
    const Profile& p = *GetParam();
    // A clock 200 ppm off also moves every tone by 200 ppm: 0.32 Hz at SLOWEST's 1.6 kHz,
    // half its tone spacing, where its tones are no longer told apart. The symbol timing
    // is what this test is about, and SLOWEST's drifts by only a fifth of a hop here.
    if (&p == &SLOWEST) GTEST_SKIP() << "tone spacing 0.625 Hz is below a 200 ppm shift";
    const Built& b = built(p);
    for (auto [in, out] : {std::pair{1000000u, 1000200u}, std::pair{1000200u, 1000000u}}) {
        SCOPED_TRACE(out);
        const auto text = zelvo::wav::resample_rate(b.text_audio, in, out);
        const auto file = zelvo::wav::resample_rate(b.file_audio, in, out);
        expect_read_back(p, text, file, b.content, 1200);
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, Transmitted, ::testing::ValuesIn(PROFILES),
                         [](const auto& info) { return info.param->name(); });

}  // namespace

// The highest sensitivity reads every message that the default reads: many seeded
// messages of every profile in band-limited noise (the normal suite has a few).
TEST(Sensitivity, TheHighestLosesNoMessageTheDefaultReadsSweep) {
    for (const Profile* p : PROFILES) {
        const bool slow = p->sym_s() > 0.2;
        const int count = p == &XXXFAST ? 300 : p->sym_s() < 0.03 ? 80 : slow ? 2 : 10;
        const auto s = sweep_sensitivity(*p, 1000, count, 30, {10.0, 14.0, 20.0, 40.0});
        std::string lost;
        for (const auto& l : s.lost) lost += l + "\n";
        EXPECT_TRUE(s.lost.empty()) << lost;
        EXPECT_GE(s.read_default * 10, s.sent * 9) << p->name();
    }
}
