// The framing plan, the assembly and the public builders.
#include <gtest/gtest.h>

#include <cmath>

#include "tonecodec.hpp"
#include "tx_fixture.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {
namespace {

using testing::TempDir;

class Builders : public ::testing::Test {
protected:
    void SetUp() override { testing::write_clips(dir.path(), "abc123"); }

    TransmitOptions opts(TransmitTiming t = {}) const {
        TransmitOptions o;
        o.audio_dir = dir.path();
        o.timing = t;
        return o;
    }

    TempDir dir;
};

std::string message_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const InvalidValue& e) {
        return e.what();
    }
    return "";
}

TEST_F(Builders, MessageWithDefaults) {
    const Transmission tx = build_transmission("ab1", "Hello\nworld ~", opts());
    EXPECT_EQ(tx.info.total_s, double(tx.audio.size()) / FS);
    EXPECT_EQ(tx.info.ids, 2);
    EXPECT_EQ(tx.info.bursts, 1);
    EXPECT_EQ(tx.info.ends_with_id, true);
    EXPECT_EQ(tx.info.profile, "fast");
    EXPECT_EQ(tx.info.text, "Hello world ");
    EXPECT_EQ(tx.info.dropped, (std::vector<std::string>{"~"}));
    EXPECT_EQ(tx.info.burst_s, 120);
    EXPECT_EQ(tx.info.extended, false);
    EXPECT_FALSE(tx.info.compress);
    EXPECT_FALSE(tx.info.path);
    EXPECT_FALSE(tx.info.morse);
    EXPECT_TRUE(tx.info.callsign_skipped.empty());
    const auto n = frame_symbols("Hello world ").size();
    EXPECT_NEAR(tx.info.tones_s, double(n) * FAST.sym_s(), 1e-9);
    const AirTimeEstimate e = estimate("ab1", n, opts());
    EXPECT_NEAR(e.total_s, tx.info.total_s, 1e-9);
    EXPECT_EQ(e.burst_s, 120);
}

}  // namespace
}  // namespace zelvo::tonecodec
