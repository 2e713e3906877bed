// Whole transfers between two endpoints on a simulated radio channel.
#include "channel.hpp"

namespace zelvo::stream {
namespace {

using testing::Outcome;
using testing::run_channel;
using testing::RunSetup;

void expect_sound(const Outcome& out, std::uint64_t seed) {
    for (const auto& f : out.faults) ADD_FAILURE() << "seed " << seed << ": " << f;
    // Whatever happened, B's application got a prefix of what A wrote: in order, once.
    ASSERT_LE(out.delivered.size(), out.written.size()) << seed;
    EXPECT_EQ(out.delivered, out.written.substr(0, out.delivered.size())) << seed;
    for (const std::string& r : {out.reason_a, out.reason_b})
        EXPECT_TRUE(r.empty() || r == "no answer" || r == "timed out" || r == "reset by peer")
            << seed << ": " << r;
    if (out.completed) {
        EXPECT_EQ(out.delivered, out.written) << seed;
        EXPECT_TRUE(out.wrapped) << seed;
    }
}

TEST(Channel, CleanChannelAlwaysCompletes) {
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        Outcome out = run_channel({.seed = seed});
        expect_sound(out, seed);
        EXPECT_TRUE(out.completed) << seed << " " << out.reason_a << "/" << out.reason_b;
        EXPECT_EQ(out.state_a, State::TIME_WAIT);
        EXPECT_EQ(out.state_b, State::CLOSED);
        // SYN, SYN+ACK, each data segment and its acknowledgement, the two FINs (each
        // carrying an acknowledgement) and the last acknowledgement.
        EXPECT_EQ(out.frames, 2 * (20000 / DEFAULT_MSS) + 5);
    }
}

TEST(Channel, LossDamageDuplicatesDelaysAndFailedSends) {
    std::mt19937_64 pick(2024);
    std::uniform_real_distribution<double> up_to_30(0.0, 0.3);
    int completed = 0;
    const int seeds = 200;
    for (std::uint64_t seed = 100; seed < 100 + seeds; ++seed) {
        RunSetup setup{.seed = seed, .mss = 100 + int(seed % 301)};
        setup.imp = {.loss_ab = up_to_30(pick), .loss_ba = up_to_30(pick), .corrupt = 0.03,
                     .duplicate = 0.03, .delayed = 0.03, .fail_send = 0.02};
        Outcome out = run_channel(setup);
        expect_sound(out, seed);
        completed += out.completed;
    }
    EXPECT_GT(completed, seeds / 2);
}

// Half the frames lost each way and late copies of heard frames: a repeated SYN can
// reach the passive side after its last repeat of the SYN+ACK. It answers instead of
// giving up at once (the harness checks every give-up).
TEST(Channel, HeavyLossWithLateCopies) {
    for (std::uint64_t seed = 5000; seed < 7000; ++seed) {
        RunSetup setup{.seed = seed, .bytes = 300, .mss = 200};
        setup.imp = {.loss_ab = 0.5, .loss_ba = 0.5, .delayed = 0.3};
        Outcome out = run_channel(setup);
        for (const auto& f : out.faults) ADD_FAILURE() << "seed " << seed << ": " << f;
        EXPECT_EQ(out.delivered, out.written.substr(0, out.delivered.size())) << seed;
    }
}

// Half the frames lost each way and 2 % of the transmissions failing: an answer that
// failed to go out is still an answer, a failed send holds the channel, and turns
// alternate; the harness raises no alarm for any of these. Each range below held a
// false alarm when the harness overlooked them (the slow sweep runs 10,000 seeds).
TEST(Channel, HeavyLossWithFailedSendsRaisesNoAlarm) {
    struct Sweep {
        std::uint64_t first;
        std::size_t bytes;
        int mss;
        double damage;   // corrupt, duplicate and delayed alike
        double delayed;  // late copies on top
    };
    const Sweep sweeps[] = {{0, 20000, 0, 0.03, 0.0}, {2000, 0, DEFAULT_MSS, 0.0, 0.0}, {3000, 300, 200, 0.0, 0.3}};
    for (const Sweep& w : sweeps) {
        for (std::uint64_t seed = w.first; seed < w.first + 500; ++seed) {
            RunSetup setup{.seed = seed, .bytes = w.bytes, .mss = w.mss ? w.mss : 100 + int(seed % 301)};
            setup.imp = {.loss_ab = 0.5, .loss_ba = 0.5, .corrupt = w.damage, .duplicate = w.damage,
                         .delayed = w.damage + w.delayed, .fail_send = 0.02};
            Outcome out = run_channel(setup);
            for (const auto& f : out.faults) ADD_FAILURE() << "seed " << seed << ": " << f;
            EXPECT_EQ(out.delivered, out.written.substr(0, out.delivered.size())) << seed;
        }
    }
}

TEST(Channel, HandshakeCompletesWhenOnlyTheThirdSegmentIsLost) {
    for (int lost_acks : {1, 3}) {
        RunSetup setup{.seed = 5, .bytes = 0, .a_closes = false};
        // A's frames: 0 the SYN, then its bare acknowledgements of each SYN+ACK.
        setup.drop = [lost_acks](char station, int n, const Segment&) {
            return station == 'A' && n >= 1 && n <= lost_acks;
        };
        Outcome out = run_channel(setup);
        EXPECT_TRUE(out.faults.empty());
        EXPECT_EQ(out.state_a, State::ESTABLISHED);
        EXPECT_EQ(out.state_b, State::ESTABLISHED) << lost_acks;
        EXPECT_EQ(out.repeats_b, lost_acks);
        EXPECT_EQ(out.reason_b, "");
    }
}

TEST(Channel, SilentPeerGivesUpWithNoAnswer) {
    RunSetup setup{.seed = 9};
    setup.drop = [](char station, int, const Segment&) { return station == 'A'; };
    Outcome out = run_channel(setup);
    EXPECT_TRUE(out.faults.empty());
    EXPECT_EQ(out.reason_a, "no answer");
    EXPECT_TRUE(out.delivered.empty());
    // 7 transmissions of the SYN: timers of 35 + 3 x air, doubling, capped at 8 times.
    EXPECT_EQ(out.frames, 7);
}

TEST(Channel, LostFinalExchangeTimesOut) {
    // B's FIN never reaches A. B gives up repeating it; A, whose own FIN was acknowledged,
    // waits in FIN_WAIT_2 until that times out.
    RunSetup setup{.seed = 11, .bytes = 1000};
    setup.drop = [](char station, int, const Segment& s) { return station == 'B' && (s.flags & FIN); };
    Outcome out = run_channel(setup);
    EXPECT_TRUE(out.faults.empty());
    EXPECT_EQ(out.delivered, out.written);
    EXPECT_EQ(out.reason_b, "timed out");
    EXPECT_EQ(out.reason_a, "timed out");
}

}  // namespace
}  // namespace zelvo::stream
