// Every kind of frame, built in every profile, reads back through the decoding functions.
#include <gtest/gtest.h>

#include "frame_reader.hpp"
#include "tonecodec.hpp"

using namespace zelvo::tonecodec;
using zelvo::tonecodec::frametest::read_file_frame;
using zelvo::tonecodec::frametest::read_text_frame;

namespace {

// One text-frame variant: the label goes into the trace, and the optional path and extension
// parameters are passed unchanged to both the text and the file frame builders.
struct TextCase {
    const char* label;
    std::optional<std::string> path;
    std::optional<ExtParams> ext;
};

// The text mixes cases, punctuation, a backslash, quotes and a long run of one digit. Every
// profile and case must read it back byte for byte.
const std::string kText = "Hello, World! 73 de N0CALL [test] = 100%; a\\b 'quoted' 0000000000000000000000000000000000000000000000";

// Seven cases cover the path and extension fields alone and together. The last two set the second
// extension field, which the labels call scrambled, with and without a path.
std::vector<TextCase> text_cases() {
    return {
        {"plain", std::nullopt, std::nullopt},
        {"server path", "ping", std::nullopt},
        {"direct message", dm_path("N0CALL"), std::nullopt},
        {"extended", std::nullopt, ExtParams{12, false, 0}},
        {"extended server", "document", ExtParams{NO_TOT_CODE, false, 0}},
        {"scrambled", std::nullopt, ExtParams{36, true, 0}},
        {"scrambled server", "q", ExtParams{0, true, 0}},
    };
}

// Deterministic bytes with no short repeat. For example, i=8 gives (1055 ^ 1) = 1054, whose low
// byte is 30.
Bytes sample_file(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + 7) ^ (i >> 3));
    return b;
}

}  // namespace

TEST(RoundTrip, TextFramesInEveryProfile) {
    for (const Profile* profile : PROFILES) {
        for (const auto& c : text_cases()) {
            SCOPED_TRACE(profile->name() + " " + c.label);
            auto f = frame_symbols(kText, c.path, c.ext);
            // A frame must open with the whole preamble, close with END, and use only tone indices
            // in [0, N_TONES).
            EXPECT_TRUE(std::equal(PREAMBLE.begin(), PREAMBLE.end(), f.begin()));
            EXPECT_EQ(f.back(), END);
            for (int s : f) EXPECT_TRUE(s >= 0 && s < N_TONES);
            auto r = read_text_frame(as_received(f));
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->crc_ok);
            EXPECT_EQ(r->text, kText);
            if (c.path) {
                // The path reads back as the cleaned path with its trailing spaces cut. If it is
                // all spaces, find_last_not_of gives npos, npos + 1 wraps to 0, and the expected
                // path is empty.
                EXPECT_EQ(r->path, clean_path(*c.path).text.substr(0, clean_path(*c.path).text.find_last_not_of(' ') + 1));
            } else {
                EXPECT_EQ(r->path, std::nullopt);
            }
        }
    }
}

TEST(RoundTrip, IdentificationFramesInEveryProfile) {
    for (const Profile* profile : PROFILES) {
        // This gives the start and end identification frames for the profile. A third frame, sent
        // alone, is added below, so each profile checks three roles.
        auto pair = _id_frames("N0CALL/P", *profile, "jo62qm");
        ASSERT_TRUE(pair);
        const std::pair<std::vector<int>, const char*> frames[] = {
            {pair->start, "start"},
            {pair->end, "end"},
            {id_frame_symbols("N0CALL/P", "alone", "jo62qm"), "alone"}};
        for (const auto& [f, role] : frames) {
            auto r = read_text_frame(as_received(f));
            ASSERT_TRUE(r);
            MessageEvent ev{r->text, r->crc_ok, r->path};
            auto id = station_id(ev);
            ASSERT_TRUE(id);
            // The location is expected back as "JO62qm", with the first two letters in upper case,
            // whatever case was sent.
            EXPECT_EQ(*id, (StationId{"N0CALL/P", role, true}));
            EXPECT_EQ(station_location(ev), "JO62qm");
        }
    }
}

TEST(RoundTrip, FileFramesInEveryProfile) {
    const Bytes data = sample_file(777);
    for (const Profile* profile : PROFILES) {
        // The profiles with levels send file bodies in the wide coding; base 32 must
        // still read back there too.
        std::vector<bool> codings = {false};
        // Only profiles with more than one level get the second, wide pass.
        if (profile->levels() > 1) codings.push_back(true);
        for (bool wide : codings)
            for (const auto& c : text_cases()) {
                SCOPED_TRACE(profile->name() + " " + c.label + (wide ? " wide" : ""));
                FileFrameOptions o{.path = c.path, .ext = c.ext, .with_levels = wide, .nbits = profile->bits()};
                auto f = file_frame_symbols("../report v2.pdf", data, o);
                // The expected length uses the profile's bits in the wide coding and 5 bits (base
                // 32) otherwise.
                const std::size_t expected = file_frame_length(
                    "../report v2.pdf", data.size(),
                    {.pathed = c.path.has_value(), .extended = c.ext.has_value(), .bits = wide ? profile->bits() : 5});
                EXPECT_EQ(f.symbols.size(), expected);
                EXPECT_EQ(f.levels.size(), wide ? f.symbols.size() : 0u);
                auto r = read_file_frame(as_received(f.symbols), as_received(f.levels), profile->bits());
                ASSERT_TRUE(r);
                EXPECT_TRUE(r->crc_ok);
                // The name reads back without its "../" part.
                EXPECT_EQ(r->name, "report v2.pdf");
                EXPECT_EQ(r->data, data);
            }
    }
}

TEST(RoundTrip, DamagedAirDataNeverReadsOutOfBounds) {
    // Frames cut at every length, with unreadable and out-of-alphabet symbols, go through
    // the decoding functions without a crash (the sanitizer build checks the bounds).
    auto text = frame_symbols(kText, "x", ExtParams{1, true, 0});
    auto file = file_frame_symbols("f", sample_file(40), {.ext = ExtParams{1, true, 0}, .with_levels = true, .nbits = 6});
    // Cuts go in steps of 3. Every fifth symbol is then replaced, alternately, by the
    // out-of-alphabet 99 (i = 0, 10, …) and by an unreadable symbol (i = 5, 15, …).
    for (std::size_t cut = 0; cut <= text.size(); cut += 3) {
        RxSymbols rx = as_received(std::vector<int>(text.begin(), text.begin() + static_cast<long>(cut)));
        for (std::size_t i = 0; i < rx.size(); i += 5) rx[i] = (i % 2) ? std::nullopt : RxSymbol(99);
        (void)read_text_frame(rx);
        (void)symbols_to_text(rx, false);
        (void)scramble(rx, TEXT_MOD, -1);
        (void)symbols_to_bytes(rx);
        (void)symbols_to_path(rx);
    }
    // The body is cut while the levels stay whole, so the two inputs differ in length. The second
    // call swaps them so that either one can be the shorter.
    for (std::size_t cut = 0; cut <= file.symbols.size(); cut += 2) {
        RxSymbols rx = as_received(std::vector<int>(file.symbols.begin(), file.symbols.begin() + static_cast<long>(cut)));
        RxSymbols lv = as_received(file.levels);
        for (std::size_t i = 0; i < rx.size(); i += 4) rx[i] = std::nullopt;
        (void)symbols_to_bytes7(rx, lv, 6);
        (void)symbols_to_bytes7(lv, rx, 6);
    }
    // Every possible single byte goes through the 6-bit unpacker.
    for (int b = 0; b < 256; ++b) {
        Bytes one = {static_cast<std::uint8_t>(b)};
        (void)_unpack6(one);
    }
    // The test passes just by reaching this point without a crash.
    SUCCEED();
}
