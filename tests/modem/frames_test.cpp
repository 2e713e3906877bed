/*
 * Tests the tonecodec frame builders: extended heads, text and file frame layouts, length
 * formulas, refusals, scrambling and filename cleaning. Expected symbol and byte sequences are
 * fixed per case. Frames are also read back through frame_reader, so builder and reader are
 * checked against each other. The tests assume 11 sync symbols before the head.
 */
#include <gtest/gtest.h>

#include "frame_reader.hpp"
#include "tonecodec.hpp"
#include "zelvocommon.hpp"

using namespace zelvo::tonecodec;
using zelvo::tonecodec::frametest::read_file_frame;
using zelvo::tonecodec::frametest::read_text_frame;

namespace {

std::vector<int> without_preamble(const std::vector<int>& f) {
    return std::vector<int>(f.begin() + 11, f.end());
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(ExtHeader, LevelsAndHead) {
    // No ext params, or only a burst code, means level 0. Any level outside 0 to 4 throws this
    // exact message.
    EXPECT_EQ(_ext_fec(std::nullopt), 0);
    EXPECT_EQ(_ext_fec(ExtParams{.burst_code = 3}), 0);
    EXPECT_EQ(_ext_fec(ExtParams{.fec = 4}), 4);
    for (int bad : {5, -1}) {
        try {
            _ext_fec(ExtParams{.fec = bad});
            ADD_FAILURE();
        } catch (const zelvo::InvalidValue& e) {
            EXPECT_STREQ(e.what(), "Error correction level must be 0 to 4.");
        }
    }
    EXPECT_EQ(_head(TYPE_TEXT, {}, std::nullopt), (std::vector<int>{4}));
    auto path = path_to_symbols("ping");
    // TYPE_EXT (20), the type 12, burst code 37, then flag 9 = level 4 × 2 + 1 for scrambling,
    // followed by the path symbols.
    auto head = _head(TYPE_SERVER_FILE, path, ExtParams{37, true, 4});
    std::vector<int> want = {20, 12, 37, 9};
    want.insert(want.end(), path.begin(), path.end());
    EXPECT_EQ(head, want);
    for (int level = 0; level <= 4; ++level)
        for (bool s : {false, true}) {
            int flag = _head(TYPE_TEXT, {}, ExtParams{0, s, level})[3];
            EXPECT_EQ(flag % 2 == 1, s);
            EXPECT_EQ(flag / 2, level);
        }
    // Levels 0 and 1 protect the length header with 8 parity bytes; levels 2 to 4 use 16.
    EXPECT_EQ((std::vector<int>{fec_head_parity(0), fec_head_parity(1), fec_head_parity(2),
                                fec_head_parity(3), fec_head_parity(4)}),
              (std::vector<int>{8, 8, 16, 16, 16}));
}

TEST(TextFrame, WorkedExamples) {
    struct Case {
        const char* text;
        std::optional<ExtParams> ext;
        std::vector<int> after_sync;
    };
    // Each sequence is the type, the text symbols, two CRC-8 digits, then END (38). "" has only
    // the digits. The extended "hi" keeps text symbols 15, 7, but its digits differ because the
    // CRC covers the head.
    const Case cases[] = {
        {"hi", std::nullopt, {4, 15, 7, 3, 14, 38}},
        {"Hi!", std::nullopt, {4, 37, 15, 7, 37, 26, 1, 27, 38}},
        {"", std::nullopt, {4, 0, 28, 38}},
        {"hi", ExtParams{23, false, 0}, {20, 4, 23, 0, 15, 7, 2, 28, 38}},
    };
    for (const auto& c : cases) {
        auto f = frame_symbols(c.text, std::nullopt, c.ext);
        ASSERT_GE(f.size(), 11u);
        EXPECT_TRUE(std::equal(PREAMBLE.begin(), PREAMBLE.end(), f.begin()));
        EXPECT_EQ(without_preamble(f), c.after_sync) << c.text;
    }
}

TEST(TextFrame, Lengths) {
    // 15 = 11 sync + 1 type + 2 CRC digits + END. A path adds 8 symbols and an extended head adds
    // 3.
    EXPECT_EQ(frame_symbols("").size(), 15u);
    EXPECT_EQ(frame_symbols("", "").size(), 23u);
    EXPECT_EQ(frame_symbols("", std::nullopt, ExtParams{}).size(), 18u);
    EXPECT_EQ(frame_symbols("", "x", ExtParams{}).size(), 26u);
    EXPECT_EQ(frame_symbols("Hi!").size(), 5u + 15u);
    // An empty path is a server frame on eight spaces, not a frame without a path.
    auto f = frame_symbols("a", "");
    EXPECT_EQ(f[11], TYPE_SERVER_TEXT);
    EXPECT_EQ(std::vector<int>(f.begin() + 12, f.begin() + 20), std::vector<int>(8, 36));
    EXPECT_THROW(frame_symbols("a?"), zelvo::InvalidValue);
    EXPECT_THROW(frame_symbols("a", std::nullopt, ExtParams{.fec = 5}), zelvo::InvalidValue);
}

TEST(TextFrame, ScrambledPlainBodyUnscramblesToTheUnscrambledFrame) {
    const std::string text = "Scramble me, please: 1111111111";
    auto clean = clean_text(text).text;
    auto plain = frame_symbols(clean, "srv", ExtParams{5, false, 0});
    auto mixed = frame_symbols(clean, "srv", ExtParams{5, true, 0});
    ASSERT_EQ(plain.size(), mixed.size());
    // 11 sync symbols, 4 extended-head symbols and 8 path symbols. Index 14 is the flag, the only
    // head symbol that differs.
    const std::size_t head = 11 + 4 + 8;
    // Head (but for the flag) and END are the same.
    EXPECT_EQ(mixed.back(), END);
    for (std::size_t i = 0; i < head; ++i)
        if (i != 14) {
            EXPECT_EQ(plain[i], mixed[i]) << i;
        }
    std::vector<int> body(mixed.begin() + head, mixed.end() - 1);
    auto back = scramble(std::span<const int>(body), TEXT_MOD, -1);
    // The CRC-8 covers the flag, so compare the text part and check the digits separately.
    auto r = read_text_frame(as_received(mixed));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->crc_ok);
    EXPECT_EQ(r->text, clean);
    std::vector<int> plain_body(plain.begin() + head, plain.end() - 1);
    // Stopping two short of the end leaves out the CRC digits, which differ between the scrambled
    // and plain frames.
    EXPECT_TRUE(std::equal(back.begin(), back.end() - 2, plain_body.begin()));
}

TEST(TextFrame, ChecksumCoversTheHeadButNotTheSync) {
    auto a = frame_symbols("hi", std::nullopt, ExtParams{23, false, 0});
    auto b = frame_symbols("hi", std::nullopt, ExtParams{24, false, 0});
    auto c = frame_symbols("hi", std::nullopt, std::nullopt);
    // The last three symbols are the CRC digits and END. Changing only the burst code, or dropping
    // the extended head, must change the digits.
    EXPECT_NE(std::vector<int>(a.end() - 3, a.end()), std::vector<int>(b.end() - 3, b.end()));
    EXPECT_NE(std::vector<int>(a.end() - 3, a.end()), std::vector<int>(c.end() - 3, c.end()));
    auto ax = a;
    // read_head starts at PREAMBLE.size() and never reads the sync, so zeroed sync symbols still
    // give a good CRC.
    std::fill(ax.begin(), ax.begin() + 11, 0);
    auto r = read_text_frame(as_received(ax));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->crc_ok);
    // Index 13 follows 11 sync symbols, TYPE_EXT and the type. Changing it from 23 to 25 must fail
    // the check.
    auto damaged = as_received(a);
    damaged[13] = 25;  // the burst code
    EXPECT_FALSE(read_text_frame(damaged)->crc_ok);
}

TEST(FileFrame, WorkedExample) {
    auto f = file_frame_symbols("a.txt", B("hi"));
    EXPECT_TRUE(f.levels.empty());
    // 39 = 11 sync + 1 type + 26 body symbols + END: the 16 body bytes are 128 bits, which need 26
    // five-bit symbols.
    ASSERT_EQ(f.symbols.size(), 39u);
    EXPECT_EQ(file_frame_length("a.txt", 2), 39u);
    std::vector<int> body(f.symbols.begin() + 12, f.symbols.end() - 1);
    auto bytes = symbols_to_bytes(as_received(body));
    // Name length 5, the five name bytes, the size 2 as four big-endian bytes, "hi", then four CRC
    // bytes.
    const Bytes want = {0x05, 0x61, 0x2E, 0x74, 0x78, 0x74, 0x00, 0x00,
                        0x00, 0x02, 0x68, 0x69, 0x73, 0xAB, 0xCB, 0x1D};
    EXPECT_EQ(bytes.data, want);
    EXPECT_TRUE(bytes.all_readable);

    auto p = file_frame_symbols("a.txt", B("hi"), {.path = "abc"});
    // With a path the body starts at 20 (11 + 1 + 8). Only the CRC changes, because the path
    // symbols are part of it.
    std::vector<int> pbody(p.symbols.begin() + 20, p.symbols.end() - 1);
    auto pbytes = symbols_to_bytes(as_received(pbody)).data;
    EXPECT_EQ(Bytes(pbytes.end() - 4, pbytes.end()), (Bytes{0xF8, 0x88, 0x14, 0xED}));
}

TEST(FileFrame, LengthTable) {
    const std::string name = "n.bin";  // 5 bytes
    // 196 = 11 + 1 + 183 + 1: the body is 1 + 5 + 4 + 100 + 4 = 114 bytes, or 912 bits, which is
    // 183 five-bit symbols. At 7 bits it is 131 symbols (144 total), and at 6 bits 152 (165).
    EXPECT_EQ(file_frame_length(name, 100), 196u);
    EXPECT_EQ(file_frame_length(name, 100, {.pathed = true}), 204u);
    EXPECT_EQ(file_frame_length(name, 100, {.extended = true}), 199u);
    EXPECT_EQ(file_frame_length(name, 100, {.pathed = true, .extended = true}), 207u);
    EXPECT_EQ(file_frame_length(name, 100, {.bits = 7}), 144u);
    EXPECT_EQ(file_frame_length(name, 100, {.bits = 6}), 165u);
}

TEST(FileFrame, Refusals) {
    // 85 copies make 255 bytes, the most allowed; 100 copies make 300.
    const std::string three = "\u20ac";  // three UTF-8 bytes
    std::string n85, n100;
    for (int i = 0; i < 85; ++i) n85 += three;
    for (int i = 0; i < 100; ++i) n100 += three;
    EXPECT_NO_THROW(file_frame_symbols(n85, {}));
    try {
        file_frame_symbols(n100, {});
        ADD_FAILURE();
    } catch (const zelvo::InvalidValue& e) {
        EXPECT_STREQ(e.what(), "File name is too long (255 bytes max).");
    }
    // A zero limit still accepts empty content. One byte over the limit is refused, and the
    // message prints sizes with thousands separators.
    EXPECT_NO_THROW(file_frame_symbols("x", {}, {.max_bytes = 0}));
    Bytes big(1234567, 0);
    try {
        file_frame_symbols("x", big, {.max_bytes = 1000});
        ADD_FAILURE();
    } catch (const zelvo::InvalidValue& e) {
        EXPECT_STREQ(e.what(), "File is too large (1,234,567 bytes; the limit is 1,000).");
    }
    try {
        file_frame_symbols("x", B("a"), {.max_bytes = 0});
        ADD_FAILURE();
    } catch (const zelvo::InvalidValue& e) {
        EXPECT_STREQ(e.what(), "File is too large (1 bytes; the limit is 0).");
    }
    EXPECT_THROW(file_frame_symbols("x", B("a"), {.ext = ExtParams{.fec = 9}}), zelvo::InvalidValue);
}

TEST(FileFrame, EmptyContent) {
    auto f = file_frame_symbols("e", {});
    std::vector<int> body(f.symbols.begin() + 12, f.symbols.end() - 1);
    auto bytes = symbols_to_bytes(as_received(body)).data;
    // Name length, the one-byte name, a four-byte zero size and the CRC make 10 bytes.
    ASSERT_EQ(bytes.size(), 1u + 1u + 4u + 4u);
    EXPECT_EQ(Bytes(bytes.begin() + 2, bytes.begin() + 6), (Bytes{0, 0, 0, 0}));
}

TEST(FileFrame, LevelsAndScrambling) {
    const Bytes data = B("level coded body bytes \x01\x02\xff");
    for (int nbits : {6, 7}) {
        for (bool path : {false, true}) {
            FileFrameOptions o{.ext = ExtParams{9, true, 0}, .with_levels = true, .nbits = nbits};
            if (path) o.path = "lvl";
            auto f = file_frame_symbols("l.bin", data, o);
            const std::size_t head = 4 + (path ? 8 : 0);
            ASSERT_EQ(f.levels.size(), f.symbols.size());
            // Sync, head and END have level -1; only body symbols carry a level.
            for (std::size_t i = 0; i < 11 + head; ++i) EXPECT_EQ(f.levels[i], -1);
            EXPECT_EQ(f.levels.back(), -1);
            std::vector<int> body(f.symbols.begin() + static_cast<long>(11 + head), f.symbols.end() - 1);
            auto plain_body = scramble(std::span<const int>(body), FILE_TONES, -1);
            std::vector<int> body_levels(f.levels.begin() + static_cast<long>(11 + head), f.levels.end() - 1);
            // Unscrambled, the body is exactly the wide coding of the FileBody bytes.
            auto bytes = symbols_to_bytes7(as_received(plain_body), as_received(body_levels), nbits);
            ASSERT_TRUE(bytes.all_readable);
            // Encoding the recovered bytes again must give the same unscrambled pairs and levels.
            auto again = bytes_to_symbols7(bytes.data, nbits);
            EXPECT_EQ(again.pairs, plain_body);
            EXPECT_EQ(again.levels, body_levels);
            // The size fits its low byte because the data is under 256 bytes. The body's last 4
            // bytes are the CRC.
            Bytes want = {5, 'l', '.', 'b', 'i', 'n', 0, 0, 0, static_cast<std::uint8_t>(data.size())};
            want.insert(want.end(), data.begin(), data.end());
            ASSERT_EQ(bytes.data.size(), want.size() + 4);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.data.begin()));
        }
    }
}

TEST(SafeFilename, Table) {
    // Either separator leaves only the last path part. Drive and colon prefixes are dropped, and
    // characters such as <, >, |, ? and control bytes become _. Dots and spaces are stripped from
    // both ends, and a name left empty becomes received_file.
    const std::pair<const char*, const char*> cases[] = {
        {"", "received_file"},
        {" . .. ", "received_file"},
        {"C:", "received_file"},
        {"../../x.bin", "x.bin"},
        {"..\\..\\x.bin", "x.bin"},
        {"a<b>.txt", "a_b_.txt"},
        {"x:report.pdf", "report.pdf"},
        {"//server/share", "received_file"},
        {"\\\\server\\share\\dir\\f.txt", "f.txt"},
        {"//server", "received_file"},
        {"a\x01" "b|c?.txt", "a_b_c_.txt"},
        {"  .hidden. ", "hidden"},
        {"C:\\Users\\me\\doc.pdf", "doc.pdf"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(safe_filename(in), out) << in;
    // Longer names are cut to 150 characters.
    EXPECT_EQ(safe_filename(std::string(200, 'a')), std::string(150, 'a'));
    // The cut comes after the strip: a kept name may end in a space.
    EXPECT_EQ(safe_filename(std::string(149, 'a') + " b"), std::string(149, 'a') + " ");
}
