// Frames with error-corrected bodies (needs the paritycode library).
#include <gtest/gtest.h>

#include "frame_reader.hpp"
#include "tonecodec.hpp"

using namespace zelvo::tonecodec;
using zelvo::tonecodec::frametest::read_file_frame;
using zelvo::tonecodec::frametest::read_text_frame;

// The stream is the length header followed by the protected payload, so an empty payload at level
// 1 still costs the 12-byte header. At level 2, 384 leaves 364 bytes after a 20-byte header.
TEST(FecWrapping, StreamLengths) {
    EXPECT_EQ(fec_stream_length(6, 1), 34u);
    EXPECT_EQ(fec_stream_length(300, 2), 384u);
    EXPECT_EQ(fec_stream_length(0, 1), 12u);
    for (int level = 1; level <= 4; ++level)
        for (std::size_t n : {0u, 1u, 126u, 127u, 128u, 239u, 240u, 1000u}) {
            Bytes payload(n, 0x5A);
            EXPECT_EQ(fec_stream(payload, level).size(), fec_stream_length(n, level)) << level << " " << n;
        }
    // The length header of a 300-byte payload with 16 parity bytes leads the stream.
    auto s = fec_stream(Bytes(300, 1), 2);
    // Level 2 uses head parity 16, so the stream must open with the same 20 bytes that
    // encode_header(300, 16) gives.
    const Bytes header = {0x00, 0x00, 0x01, 0x2C, 0x3B, 0x9B, 0x76, 0x4F, 0x24, 0x82,
                          0xAF, 0x1B, 0xED, 0x97, 0x90, 0x15, 0x6F, 0xBD, 0xBD, 0x36};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), s.begin()));
}

TEST(FecWrapping, TextFrameWorkedExample) {
    // Worked example: "hi" is 2 text symbols, packed into (6·2+7)/8 = 2 bytes, plus 4 CRC bytes,
    // which makes 6. fec_stream_length(6, 1) is 34 bytes, or (8·34+4)/5 = 55 five-bit symbols, and
    // 11 sync + 4 head + 55 + END = 71.
    auto f = frame_symbols("hi", std::nullopt, ExtParams{5, false, 1});
    ASSERT_EQ(f.size(), 71u);
    // These are the extended head: TYPE_EXT (20), the text type (4), the burst code 5, then flag
    // 2, which is level 1 times two with the scramble bit clear.
    EXPECT_EQ(std::vector<int>(f.begin() + 11, f.begin() + 15), (std::vector<int>{20, 4, 5, 2}));
    auto r = read_text_frame(as_received(f));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->crc_ok);
    EXPECT_EQ(r->text, "hi");
}

TEST(FecWrapping, TextFrameLengthFormula) {
    for (int level = 1; level <= 4; ++level)
        for (const char* text : {"", "a", "Hello, World!", "0123456789012345678901234567890123456789"})
            for (bool path : {false, true}) {
                const std::size_t n = text_to_symbols(text).size();
                auto f = frame_symbols(text, path ? std::optional<std::string>("p") : std::nullopt,
                                       ExtParams{0, false, level});
                const std::size_t L = fec_stream_length((6 * n + 7) / 8 + 4, level);
                // 11 sync symbols, 4 extended-head symbols, 8 path symbols if there is a path, the
                // stream at 5 bits per symbol rounded up, then END.
                EXPECT_EQ(f.size(), 11 + 4 + (path ? 8u : 0u) + (8 * L + 4) / 5 + 1);
            }
}

TEST(FecWrapping, FileFrameLengths) {
    // 244 leaves 228 body symbols after 11 sync, 4 head symbols and END; they carry the level-1
    // stream of the 114-byte file body.
    EXPECT_EQ(file_frame_length("n.bin", 100, {.fec = 1}), 244u);
    EXPECT_EQ(file_frame_length("n.bin", 100, {.pathed = true, .fec = 4}), 444u);
}

namespace {

struct FecCase {
    const Profile* profile;
    bool wide;  // file body in the profile's wide coding
    int level;
    bool scrambled;
    bool pathed;

    std::string label() const {
        return profile->name() + (wide ? " wide" : "") + " level " + std::to_string(level) +
               (scrambled ? " scrambled" : "") + (pathed ? " pathed" : "");
    }
};

std::vector<FecCase> fec_cases() {
    std::vector<FecCase> out;
    for (const Profile* profile : PROFILES)
        for (bool wide : {false, true}) {
            // A profile with one level is tried only in base-32, which gives it 16 cases instead
            // of 32.
            if (wide && profile->levels() == 1) continue;
            for (int level = 1; level <= 4; ++level)
                for (bool scrambled : {false, true})
                    for (bool pathed : {false, true})
                        out.push_back({profile, wide, level, scrambled, pathed});
        }
    return out;
}

}  // namespace

TEST(RoundTrip, ErrorCorrectedFramesInEveryProfile) {
    const std::string text = "Protected text, 1234567890 ABC xyz!";
    Bytes data(600);
    // Every byte value appears: i·37+11 wraps mod 256 and 37 is odd, so any 256 consecutive i hit
    // each value once.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (const FecCase& c : fec_cases()) {
        SCOPED_TRACE(c.label());
        const std::optional<std::string> path = c.pathed ? std::optional<std::string>("fecpath") : std::nullopt;
        const ExtParams ext{7, c.scrambled, c.level};
        auto t = read_text_frame(as_received(frame_symbols(text, path, ext)));
        ASSERT_TRUE(t);
        EXPECT_TRUE(t->crc_ok);
        EXPECT_EQ(t->text, text);
        EXPECT_EQ(t->path, path);

        // Five bits means the base-32 body. The same bit count must reach the builder, the length
        // formula and the reader.
        const int bits = c.wide ? c.profile->bits() : 5;
        auto f = file_frame_symbols("data.bin", data,
                                    {.path = path, .ext = ext, .with_levels = c.wide, .nbits = bits});
        EXPECT_EQ(f.symbols.size(),
                  file_frame_length("data.bin", data.size(), {.pathed = c.pathed, .bits = bits, .fec = c.level}));
        auto r = read_file_frame(as_received(f.symbols), as_received(f.levels), bits);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->crc_ok);
        EXPECT_EQ(r->data, data);
        EXPECT_EQ(r->name, "data.bin");
    }
}

TEST(RoundTrip, ErrorCorrectionRepairsDamagedBody) {
    const std::string text = "Repair me";
    auto f = frame_symbols(text, std::nullopt, ExtParams{0, true, 2});
    auto rx = as_received(f);
    // Six consecutive symbols, body symbols 15 to 20, are each shifted by one tone; the level-2
    // stream must absorb this for the CRC to pass.
    for (std::size_t i = 30; i < 36; ++i) rx[i] = (rx[i].value_or(0) + 1) % FILE_TONES;
    auto r = read_text_frame(rx);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->crc_ok);
    EXPECT_EQ(r->text, text);
}
