// Completion rates of a 20 kB transfer at fixed loss rates, beside the rate that the retry
// rules predict. Slow: run with `ctest -L slow`; the figures are printed.
#include "channel.hpp"

#include <cstdio>

namespace zelvo::stream {
namespace {

TEST(ChannelRates, CompletionAgainstPrediction) {
    const int seeds = 1000;
    const int exchanges = 20000 / DEFAULT_MSS + 4;  // SYN, SYN+ACK, data, two FINs
    for (double p : {0.1, 0.2, 0.3, 0.5}) {
        int completed = 0;
        for (std::uint64_t seed = 0; seed < seeds; ++seed) {
            testing::RunSetup setup{.seed = seed};
            setup.imp.loss_ab = setup.imp.loss_ba = p;
            auto out = testing::run_channel(setup);
            EXPECT_TRUE(out.faults.empty()) << seed;
            EXPECT_EQ(out.delivered, out.written.substr(0, out.delivered.size()));
            completed += out.completed;
        }
        std::printf("loss %2.0f%% each way: %5.1f%% of %d transfers completed, %5.1f%% predicted\n",
                    p * 100, 100.0 * completed / seeds, seeds,
                    100.0 * testing::predicted_rate(p, exchanges));
    }
}

// The harness's alarms at 50 % loss each way with 2 % failed sends, over 10,000 seeds of
// each transfer shape: none may be raised.
TEST(ChannelRates, NoAlarmAtHalfLossWithFailedSends) {
    struct Shape {
        std::size_t bytes;
        int mss;
        double delayed;
    };
    for (const Shape& shape : {Shape{0, DEFAULT_MSS, 0.0}, Shape{300, 200, 0.0}, Shape{300, 200, 0.3},
                               Shape{20000, DEFAULT_MSS, 0.03}}) {
        for (std::uint64_t seed = 0; seed < 10000; ++seed) {
            testing::RunSetup setup{.seed = seed, .bytes = shape.bytes, .mss = shape.mss};
            setup.imp = {.loss_ab = 0.5, .loss_ba = 0.5, .delayed = shape.delayed, .fail_send = 0.02};
            auto out = testing::run_channel(setup);
            for (const auto& f : out.faults) ADD_FAILURE() << shape.bytes << " bytes, seed " << seed << ": " << f;
        }
    }
}

}  // namespace
}  // namespace zelvo::stream
