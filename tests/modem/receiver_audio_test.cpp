// The receiver end to end on synthesised audio: every profile through one multi-speed
// receiver, error-corrected frames repaired from real symbol decisions, and noise.
#include <gtest/gtest.h>

#include "rx_synth.hpp"
#include "symbol_feeder.hpp"
#include "tonecodec.hpp"

namespace zelvo::tonecodec {
namespace {

using rxtest::SynthOptions;

std::vector<int> after_preamble(const std::vector<int>& f) {
    return {f.begin() + static_cast<std::ptrdiff_t>(PREAMBLE.size()), f.end()};
}

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
}

struct Heard {
    std::vector<MessageEvent> good_messages;
    std::vector<FileEvent> good_files;
    int failed = 0;
    std::string log;
};

Heard listen(AutoDecoder& rx, const std::vector<float>& x, std::size_t block = 1200) {
    Heard h;
    for (std::size_t at = 0; at < x.size(); at += block) {
        auto evs = rx.feed(std::span<const float>(x).subspan(at, std::min(block, x.size() - at)));
        for (auto& e : evs) {
            h.log += describe_event(e) + "\n";
            if (auto* m = std::get_if<MessageEvent>(&e)) {
                if (m->crc_ok) h.good_messages.push_back(*m);
                else ++h.failed;
            } else if (auto* f = std::get_if<FileEvent>(&e)) {
                if (f->crc_ok) h.good_files.push_back(*f);
                else ++h.failed;
            }
        }
    }
    return h;
}

// One text and one error-corrected file in every profile, with noise, through one receiver.
TEST(ReceiverAudio, EveryProfileThroughOneReceiver) {
    std::vector<float> x;
    const Bytes data = pattern(150);
    for (const Profile* p : PROFILES) {
        const std::string text = "hi from " + p->name();
        auto t = rxtest::synth_frame(*p, after_preamble(frame_symbols(text, std::string("srv"),
                                                                      ExtParams{37, true, 1})),
                                     {}, SynthOptions{.lead_s = 1.0});
        x.insert(x.end(), t.begin(), t.end());
    }
    rxtest::add_noise(x, 0.02, 7);
    AutoDecoder rx;
    Heard h = listen(rx, x);
    ASSERT_EQ(h.good_messages.size(), PROFILES.size()) << h.log;
    for (std::size_t i = 0; i < PROFILES.size(); ++i)
        EXPECT_EQ(h.good_messages[i], (MessageEvent{"hi from " + PROFILES[i]->name(), true, "srv"}));
}

TEST(ReceiverAudio, FilesInEveryProfile) {
    for (const Profile* p : PROFILES) {
        SCOPED_TRACE(p->name());
        // Long enough on the fast profiles for the refinement pass (300 symbols and more).
        const Bytes data = pattern(p->sym() <= 600 ? 400 : 16);
        auto f = file_frame_symbols("d.bin", data,
                                    {.ext = ExtParams{37, true, 1}, .with_levels = p->levels() > 1,
                                     .nbits = p->bits()});
        std::vector<int> lv;
        if (!f.levels.empty()) lv.assign(f.levels.begin() + 11, f.levels.end());
        auto x = rxtest::synth_frame(*p, after_preamble(f.symbols), lv, SynthOptions{.every = 1 << 20});
        rxtest::add_noise(x, 0.02, 3);
        AutoDecoder rx;
        Heard h = listen(rx, x);
        ASSERT_EQ(h.good_files.size(), 1u) << h.log;
        EXPECT_EQ(h.good_files[0].data, data);
        EXPECT_EQ(h.failed, 0) << h.log;
    }
}

}  // namespace
}  // namespace zelvo::tonecodec
