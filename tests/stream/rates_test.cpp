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

}  // namespace
}  // namespace zelvo::stream
