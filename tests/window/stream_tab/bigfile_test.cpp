// A 50 kB file between two stream tabs over the in-process air (about 10 minutes of
// modem time in the fastest profile, a few seconds of CPU).
#include <gtest/gtest.h>

#include <random>

#include "stations.hpp"
#include "zelvocommon.hpp"

namespace streamtest {
namespace {

namespace fs = std::filesystem;

TEST(TwoTabsLong, FiftyKilobytesByteForByte) {
    const fs::path dir = fs::temp_directory_path() / ("streambig_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Clock clock;
    Station a(clock, "AB1CD", dir / "a.json"), b(clock, "EF2GH", dir / "b.json");
    for (Station* s : {&a, &b}) s->panel->set(Field::mss, "4000");
    b.panel->set_flag(Flag::listen_on, true);
    b.tab.on_listen();
    a.panel->set(Field::peer, "EF2GH");
    a.tab.on_connect();

    std::mt19937 rng(11);
    std::string data(50000, '\0');
    for (auto& ch : data) ch = char(rng());
    zelvo::write_file_atomic(dir / "big.bin", data);
    a.host.dialog.answer_file((dir / "big.bin").string());
    a.tab.on_send_file();  // queued while the connection opens
    ASSERT_TRUE(run_until(a, b, clock, [&] { return b.tab.rx_bytes.size() >= data.size(); }, 4 * 3600.0));
    EXPECT_TRUE(b.tab.rx_bytes == data);
    a.tab.on_disconnect();
    EXPECT_TRUE(run_until(a, b, clock, [&] { return !a.tab.ep.live() && !b.tab.ep.live(); }, 3600.0));
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace streamtest
