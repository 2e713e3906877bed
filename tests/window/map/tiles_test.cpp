// Map geometry and the tile source against a fake tile server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "chartview.hpp"
#include "fake_tiles.hpp"
#include "tile_png.hpp"

namespace {

using namespace zelvo::chartview;
namespace fs = std::filesystem;

// The expected x values follow (lon + 180) / 360 of a world that is 256 × 2^zoom pixels wide. For
// example, longitude 190 at zoom 1 gives 370 / 360 × 512 = 526.22, so a longitude past 180 is not
// wrapped here.
TEST(MapGeometry, WorldPixelsOfTheWorkedExamples) {
    struct Case {
        double lat, lon;
        int zoom;
        double x, y;
    };
    const Case cases[] = {
        {0, 0, 1, 256, 256},
        {90, 0, 1, 256, 0.000474},
        {-90, 0, 1, 256, 511.99952},
        {0, 180, 1, 512, 256},
        {0, 190, 1, 526.2222222, 256},
        {30, 0, 3, 1024, 844.954},
    };
    for (const auto& c : cases) {
        auto [x, y] = world_px(c.lat, c.lon, c.zoom);
        EXPECT_NEAR(x, c.x, 1e-6) << c.lat << "," << c.lon;
        EXPECT_NEAR(y, c.y, 1e-3) << c.lat << "," << c.lon;
    }
    // The latitude limit: 0.000474... and 511.99952...
    EXPECT_GE(world_px(90, 0, 1).second, 0.000474);
    EXPECT_LT(world_px(90, 0, 1).second, 0.000475);
    EXPECT_GE(world_px(-90, 0, 1).second, 511.99952);
    EXPECT_LT(world_px(-90, 0, 1).second, 511.99953);

    struct Back {
        double x, y;
        double lat, lon;
    };
    // The corners of the zoom-1 world map back to ±85.05112 and ±180, where the square Mercator
    // world ends. The longitude has to match exactly.
    const Back backs[] = {{256, 256, 0, 0}, {0, 0, 85.05112, -180}, {512, 512, -85.05112, 180}};
    for (const auto& b : backs) {
        auto [lat, lon] = px_world(b.x, b.y, 1);
        EXPECT_NEAR(lat, b.lat, 1e-5);
        EXPECT_DOUBLE_EQ(lon, b.lon);
    }
    // The round trip at zoom 10 has to come back within 1e-9 degrees.
    auto [x, y] = world_px(51.5, -0.12, 10);
    auto [lat, lon] = px_world(x, y, 10);
    EXPECT_NEAR(lat, 51.5, 1e-9);
    EXPECT_NEAR(lon, -0.12, 1e-9);
}

TEST(MapTiles, PngSizeComesFromTheHeader) {
    // png_size reads the width and height from the header, so 300 × 20 comes back exactly.
    EXPECT_EQ(png_size(maptest::plain_png(300, 20)), (std::pair<std::uint32_t, std::uint32_t>{300, 20}));
    // Tile servers send 256 x 256 tiles: nothing larger is taken.
    EXPECT_EQ(MAX_TILE_PIXELS, 256);
    EXPECT_TRUE(tile_png_ok(maptest::plain_png(256, 256)));
    // A tile is refused as soon as either side goes past MAX_TILE_PIXELS, even when the other side
    // is small.
    EXPECT_FALSE(tile_png_ok(maptest::plain_png(257, 8)));
    EXPECT_FALSE(tile_png_ok(maptest::plain_png(8, 257)));
    EXPECT_FALSE(tile_png_ok(maptest::plain_png(1024, 1024)));
    EXPECT_FALSE(png_size("GIF89a and more bytes than a header needs"));
    // In 20 bytes there is the signature (8), the length and type (8) and only the width, so with
    // the height missing png_size has to fail.
    EXPECT_FALSE(png_size(maptest::plain_png(8, 8).substr(0, 20)));
}

TEST(MapTiles, TheDecoderGivesRgbaForEveryKindOfPng) {
    using maptest::png_chunk;
    using maptest::raw_png;
    const std::string u16 = std::string("\0", 1);
    struct Case {
        const char* what;
        std::string png;
        int width, height;
        std::vector<unsigned char> first_pixel;
    };
    // The first pixel is always RGBA, and types without alpha get 0xff. The palette case takes
    // index 0's colour and its alpha from tRNS. The 16-bit case keeps the high byte of each
    // sample. The 2-bit grey byte's top two bits are the top level and scale to 0xff.
    const Case cases[] = {
        {"8-bit RGB", maptest::plain_png(256, 256, 0x112233), 256, 256, {0x11, 0x22, 0x33, 0xff}},
        {"8-bit grey", raw_png(2, 1, 0, 8, std::string("\0\x40\x80", 3)), 2, 1, {0x40, 0x40, 0x40, 0xff}},
        {"palette with transparency",
         raw_png(1, 1, 3, 8, std::string("\0\0", 2), png_chunk("PLTE", "\xff\x10\x20") + png_chunk("tRNS", "\x80")),
         1, 1, {0xff, 0x10, 0x20, 0x80}},
        {"16-bit RGBA", raw_png(1, 1, 6, 16, std::string("\0\xaa\x01\xbb\x02\xcc\x03\xdd\x04", 9)), 1, 1,
         {0xaa, 0xbb, 0xcc, 0xdd}},
        {"2-bit grey", raw_png(3, 1, 0, 2, std::string("\0\xe4", 2)), 3, 1, {0xff, 0xff, 0xff, 0xff}},
        {"image data exactly the picture's size", maptest::bomb_png(8, 8, 8 * 25), 8, 8, {0, 0, 0, 0xff}},
    };
    for (const auto& c : cases) {
        auto px = decode_tile(c.png);
        ASSERT_TRUE(px) << c.what;
        EXPECT_EQ(px->width, c.width) << c.what;
        EXPECT_EQ(px->height, c.height) << c.what;
        // The decoded buffer has to be exactly width × height × 4 bytes.
        ASSERT_EQ(px->bytes(), std::size_t(c.width) * c.height * 4) << c.what;
        EXPECT_EQ(std::vector<unsigned char>(px->rgba.begin(), px->rgba.begin() + 4), c.first_pixel) << c.what;
    }
}

TEST(MapTiles, TheDecoderRefusesWhatIsNoWholeTile) {
    const std::string good = maptest::plain_png(256, 256);
    std::string bad_crc = good;
    // IEND takes the last 12 bytes and the IDAT check sum the 4 before that, so size − 20 falls in
    // the last bytes of the IDAT data and its CRC no longer matches.
    bad_crc[bad_crc.size() - 20] ^= 0x55;  // inside the image data
    struct Case {
        const char* what;
        std::string png;
    };
    // 8 × 25 is the exact unpacked size of an 8 × 8 RGB picture, 8 rows of 1 + 24 bytes. One byte
    // fewer and 4096 bytes more are both refused.
    const Case cases[] = {
        {"wider than a tile", maptest::plain_png(257, 1)},
        {"taller than a tile", maptest::plain_png(1, 257)},
        {"1024 x 1024", maptest::plain_png(1024, 1024)},
        {"no width", maptest::raw_png(0, 1, 2, 8, std::string("\0", 1))},
        {"not a PNG", "GIF89a and more bytes than a header needs"},
        {"cut short", good.substr(0, good.size() / 2)},
        {"damaged image data", bad_crc},
        {"too little image data", maptest::bomb_png(8, 8, 8 * 25 - 1)},
        {"a little too much image data", maptest::bomb_png(8, 8, 8 * 25 + 4096)},
        {"a 256 MiB bomb", maptest::bomb_png(256, 256, std::size_t(256) << 20)},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode_tile(c.png)) << c.what;
    // Index 9 is the 256 MiB bomb. Zeros compress so well that the file fits within
    // MAX_TILE_BYTES, so the download limit alone cannot stop it.
    EXPECT_LE(cases[9].png.size(), std::size_t(MAX_TILE_BYTES));  // the bomb passes the network's limit
}

class TileSourceTest : public ::testing::Test {
protected:
    TileSourceTest() {
        // Each test gets its own directory, named after the test and the process id, so runs do
        // not share a cache. The directory is removed both before and after the test.
        dir = fs::path(ZELVO_BIN_DIR).parent_path() / "test-tmp" /
              (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        source.url = server.url_template();
        source.cache_dir = dir / "cache";
    }
    ~TileSourceTest() override { fs::remove_all(dir); }

    // This fetch passes no cancel flag and no note.
    std::optional<std::string> fetch(int z, int x, int y) { return fetch_tile(source, TileKey{z, x, y}); }
    static std::string read(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    fs::path dir;
    maptest::FakeTileServer server;
    TileSource source;
};

TEST_F(TileSourceTest, TilesArriveAndAreCachedUnderZoomColumnRow) {
    auto tile = fetch(5, 17, 11);
    ASSERT_TRUE(tile);
    EXPECT_EQ(*tile, maptest::numbered_tile(5, 17, 11));
    // The cache file path is cache_dir / z / x / y.png.
    EXPECT_EQ(read(dir / "cache" / "5" / "17" / "11.png"), *tile);
    EXPECT_EQ(server.last_user_agent(), TILE_USER_AGENT);
    // rfind with a start of 0 returning 0 means the string begins with that prefix.
    EXPECT_EQ(TILE_USER_AGENT.rfind("ZELVO (amateur radio modem; ", 0), 0u);
    EXPECT_EQ(TILE_USER_AGENT.back(), ')');
    // The second time it comes from the disk.
    EXPECT_EQ(fetch(5, 17, 11), tile);
    // Two fetches but one hit, because the second fetch was answered from the disk.
    EXPECT_EQ(server.hits("/5/17/11.png"), 1);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cache" / "5" / "17"), {}), 1);
}

TEST_F(TileSourceTest, CachedCopiesThatAreNoUsablePngAreFetchedAgain) {
    const fs::path file = source.cache_file({4, 3, 2});
    fs::create_directories(file.parent_path());
    // Each round overwrites the cache file with something unusable, a non-PNG and then a PNG wider
    // than a tile. The fetch replaces it with the server's tile, which makes two hits.
    for (const std::string& bad : {std::string("not a picture"), maptest::plain_png(2000, 4)}) {
        std::ofstream(file, std::ios::binary) << bad;
        auto tile = fetch(4, 3, 2);
        ASSERT_TRUE(tile);
        EXPECT_EQ(*tile, maptest::numbered_tile(4, 3, 2));
        EXPECT_EQ(read(file), *tile);
    }
    EXPECT_EQ(server.hits("/4/3/2.png"), 2);
    // A cached PNG above the network limit is still used.
    std::string big = maptest::plain_png(16, 16);
    // The MAX_TILE_BYTES of zeros push the file past the download limit, yet it is still served
    // from the cache with no new hit.
    big.append(std::size_t(MAX_TILE_BYTES), '\0');
    std::ofstream(file, std::ios::binary) << big;
    EXPECT_EQ(fetch(4, 3, 2), big);
    EXPECT_EQ(server.hits("/4/3/2.png"), 2);
}

TEST_F(TileSourceTest, WhatTheServerSendsIsCheckedBeforeItIsKept) {
    const std::string header = maptest::plain_png(256, 256);
    // padded keeps a real 256 × 256 PNG and pads it with zeros to an exact size, so the first two
    // cases differ only in length.
    auto padded = [&](std::size_t size) {
        std::string s = header;
        s.resize(size, '\0');
        return s;
    };
    struct Case {
        const char* what;
        maptest::FakeTileServer::Reply reply;
        bool kept;
    };
    const Case cases[] = {
        {"exactly the size limit", {200, padded(MAX_TILE_BYTES), false}, true},
        {"one byte over the limit", {200, padded(MAX_TILE_BYTES + 1), false}, false},
        {"not a PNG", {200, "<html>busy</html>", false}, false},
        {"an HTTP error", {404, header, false}, false},
        {"a huge picture", {200, maptest::plain_png(2000, 2000), false}, false},
    };
    int row = 0;
    for (const auto& c : cases) {
        ++row;
        // Each case gets its own path, /6/row/1.png, so one case's cache file cannot answer
        // another.
        server.set("/6/" + std::to_string(row) + "/1.png", c.reply);
        auto tile = fetch(6, row, 1);
        EXPECT_EQ(tile.has_value(), c.kept) << c.what;
        // The file exists exactly when the tile was kept, so refused replies leave nothing on
        // disk.
        EXPECT_EQ(fs::exists(source.cache_file({6, row, 1})), c.kept) << c.what;
        if (c.kept) {
            EXPECT_EQ(*tile, c.reply.body);
        }
    }
}

TEST_F(TileSourceTest, TheNoteSaysWhereATileCameFromAndWhetherItsPictureWasRefused) {
    FetchNote note;
    ASSERT_TRUE(fetch_tile(source, TileKey{7, 1, 1}, nullptr, &note));
    // A first fetch from the network with a good picture sets neither flag.
    EXPECT_FALSE(note.from_cache || note.bad_picture);
    ASSERT_TRUE(fetch_tile(source, TileKey{7, 1, 1}, nullptr, &note));
    EXPECT_TRUE(note.from_cache);
    server.set("/7/2/1.png", {200, maptest::plain_png(1024, 1024), false});
    EXPECT_FALSE(fetch_tile(source, TileKey{7, 2, 1}, nullptr, &note));
    EXPECT_TRUE(note.bad_picture);
    EXPECT_FALSE(note.from_cache);
    server.set("/7/3/1.png", {200, "<html>busy</html>", false});
    EXPECT_FALSE(fetch_tile(source, TileKey{7, 3, 1}, nullptr, &note));
    // An HTML body also fails, but it leaves bad_picture false; only the 1024 × 1024 PNG above set
    // it.
    EXPECT_FALSE(note.bad_picture);
}

TEST_F(TileSourceTest, AStalledServerIsCutOffAtTheDeadline) {
    // Every path stalls, and the server sends nothing, so only the deadline can end the fetch.
    server.set_all({200, "", true});
    source.deadline_s = 1.0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch(3, 1, 1));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound shows that the fetch really waited. The upper bound is loose so that a busy
    // machine still passes.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 15.0);
    EXPECT_FALSE(fs::exists(source.cache_file({3, 1, 1})));

    // A cancel flag ends a request under way long before its deadline.
    source.deadline_s = 60.0;
    std::atomic<bool> cancel{false};
    // cancel is set after 200 ms. With a 60 s deadline, only the cancel can end the fetch within
    // 15 s.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch_tile(source, TileKey{3, 1, 2}, &cancel));
    stopper.join();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 15.0);
}

TEST_F(TileSourceTest, ATileIsShownEvenWhenTheCacheCannotBeWritten) {
    std::ofstream(dir / "plainfile") << "x";
    // Directories cannot be created under a regular file, so the cache write fails, but the tile
    // is still returned.
    source.cache_dir = dir / "plainfile" / "cache";  // its parent is a file
    auto tile = fetch(2, 1, 1);
    ASSERT_TRUE(tile);
    EXPECT_EQ(*tile, maptest::numbered_tile(2, 1, 1));
}

TEST(MapTiles, NothingAnswersOnAClosedPort) {
    TileSource source;
    // This expects nothing to listen on port 9 of the loopback, so the connection fails and the
    // fetch gives nullopt.
    source.url = "http://127.0.0.1:9/{z}/{x}/{y}.png";
    source.cache_dir = fs::path(ZELVO_BIN_DIR).parent_path() / "test-tmp" / ("closed-" + std::to_string(::getpid()));
    EXPECT_FALSE(fetch_tile(source, TileKey{1, 0, 0}));
    fs::remove_all(source.cache_dir);
}

}  // namespace
