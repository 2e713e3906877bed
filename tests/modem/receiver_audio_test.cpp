// The receiver end to end on synthesised audio: error-corrected files repaired from real
// symbol decisions, with noise, through the multi-speed receiver.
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

// Error-corrected files on the profiles whose bodies are wide or refined, from real
// symbol decisions (the transmitter's round trips cover the rest).
TEST(ReceiverAudio, WideAndRefinedFiles) {
    for (const Profile* p : {&AXFAST, &XXXFAST, &XXXFAST_NEW}) {
        SCOPED_TRACE(p->name());
        // Long enough for the refinement pass (300 symbols and more).
        const Bytes data = pattern(400);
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
