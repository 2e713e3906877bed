/*
 * Checks the squeeze container, a two-byte header of kind and method followed by that method's
 * encoded bytes. Most tests build containers by hand from detail::encode output, so each decoder
 * is tested whatever pack would choose, and they compare the results with pack's own choices. The
 * tests cover round trips, the STORED fallback, the probe of long inputs and the rejection of bad
 * headers and streams. They also cover output caps, truncated and trailing data, and randomly
 * damaged streams. Two shared helpers supply the data: wordy_text for compressible text and
 * container for building headers.
 */
#include "squeeze.hpp"

#include "sample_data.hpp"
#include "zelvocommon.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace zelvo::squeeze;

namespace {

// Text made of the dictionary's words in a shuffled order: compressible, not trivial.
std::string wordy_text(std::size_t n, unsigned seed = 2) {
    // Splits ZDICT into words at each space; this relies on the dictionary ending in a space
    // (checked below), so every find hits one and the last word leaves start equal to the size.
    std::vector<std::string_view> words;
    for (std::size_t start = 0; start < ZDICT.size();) {
        std::size_t end = ZDICT.find(' ', start);
        words.push_back(ZDICT.substr(start, end - start));
        start = end + 1;
    }
    // A fixed seed makes the text depend only on n and seed, so encoded sizes are the same on
    // every run.
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += words[rng() % words.size()];
        // About one word in nine is followed by ". " instead of a space, which varies the text a
        // little.
        s += rng() % 9 == 0 ? ". " : " ";
    }
    // The last word is cut, so the result is exactly n bytes long.
    s.resize(n);
    return s;
}

// Writes the kind byte, then the method byte, then the payload unchanged; any kind can be paired
// with any method's output, garbage included.
std::string container(int kind, int method, std::string_view data) {
    std::string c{char(kind), char(method)};
    c += data;
    return c;
}

// METHODS includes STORED; COMPRESSING leaves it out for tests that need a real decoder.
const int METHODS[] = {STORED, DEFLATE, DEFLATE_DICT, BZIP2, LZMA};
const int COMPRESSING[] = {DEFLATE, DEFLATE_DICT, BZIP2, LZMA};

}  // namespace

TEST(Container, DictionaryIsTheFixedBytes) {
    // Pins the dictionary's length and both ends, so any change to these fixed bytes fails here
    // first.
    EXPECT_EQ(ZDICT.size(), 1324u);
    EXPECT_TRUE(ZDICT.starts_with("the and that have for not with you "));
    EXPECT_TRUE(ZDICT.ends_with(" korvan qxqx n0call "));
    EXPECT_EQ(MODE_NAMES[LOSSY_MEDIUM], "Lossy, medium");
    EXPECT_EQ(TEXT_NAME, "m" + std::string(COMP_SUFFIX));
}

TEST(Container, EveryMethodRoundTripsForBothKinds) {
    // The inputs are empty, one byte, a short repetition, text either side of 512 bytes, longer
    // text, random bytes and a 100,000-byte run of zeros.
    const std::string inputs[] = {"", "x", "hello hello hello", wordy_text(511), wordy_text(512),
                                  wordy_text(9000), random_bytes(3000), std::string(100000, '\0')};
    for (const auto& raw : inputs) {
        for (int kind : {KIND_FILE, KIND_TEXT}) {
            for (int method : METHODS) {
                // Every method, STORED included, must produce an encoding for every input here.
                auto data = detail::encode(raw, method);
                ASSERT_TRUE(data) << method;
                // A hand-built container reaches the decoder for this method even when pack would
                // choose another one.
                auto back = unpack(container(kind, method, *data));
                ASSERT_TRUE(back) << "method " << method << " size " << raw.size();
                EXPECT_EQ(back->kind, kind);
                EXPECT_EQ(back->data, raw) << "method " << method;
            }
            std::string packed = pack(raw, kind);
            // Because STORED is the fallback, pack never adds more than the two header bytes.
            EXPECT_LE(packed.size(), raw.size() + 2);
            auto back = unpack(packed);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->kind, kind);
            EXPECT_EQ(back->data, raw);
        }
    }
}

TEST(Container, PackCompressesTextAndStoresWhatCannotShrink) {
    std::string text = wordy_text(20000);
    std::string packed = pack(text, KIND_TEXT);
    // 20,000 bytes of dictionary words must pack to under 10,000 bytes, and byte 1 (the method)
    // must not be STORED.
    EXPECT_LT(packed.size(), text.size() / 2);
    EXPECT_NE(packed[1], char(STORED));
    // Empty input: exactly the kind and STORED.
    EXPECT_EQ(pack("", KIND_TEXT), std::string("\x01\x00", 2));
    // A kind byte of 0 reads back as KIND_FILE, and an empty STORED body gives empty data.
    auto empty = unpack(std::string("\x00\x00", 2));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind, KIND_FILE);
    EXPECT_EQ(empty->data, "");
    // Random bytes: no method is strictly shorter, so they are stored.
    for (std::size_t n : {1u, 100u, 600u, 10000u}) {
        // Using n as the seed gives each length different bytes.
        std::string raw = random_bytes(n, unsigned(n));
        // Comparing with a KIND_FILE container shows that pack's default kind is KIND_FILE.
        EXPECT_EQ(pack(raw), container(KIND_FILE, STORED, raw)) << n;
    }
}

TEST(Container, ProbeStoresLongInputsThatStartIncompressible) {
    // The first 256 KiB are random: the rest is never looked at, however compressible.
    std::string raw = random_bytes(PROBE_BYTES) + std::string(300000, 'a');
    // The input is PROBE_BYTES of random bytes followed by 300,000 'a's.
    std::string packed = pack(raw);
    EXPECT_EQ(packed[1], char(STORED));
    // STORED output is the input plus exactly the two header bytes.
    EXPECT_EQ(packed.size(), raw.size() + 2);
    // Compressible from the start: packed.
    std::string text = wordy_text(PROBE_BYTES + 1);
    // Text one byte longer than the probe that compresses from its first byte gets a compressing
    // method.
    EXPECT_NE(pack(text)[1], char(STORED));
}

TEST(Container, RefusesWhatIsNoContainer) {
    // Empty and one-byte inputs are shorter than the header; 2 is an unknown kind, 5 and 0xFF are
    // unknown methods; the rest have valid headers with bodies no decoder accepts.
    const std::string cases[] = {
        "",
        std::string(1, '\0'),
        std::string("\x02\x00hello", 7),            // unknown kind
        std::string("\x00\x05hello", 7),            // unknown method
        std::string("\x01\xFFhello", 7),
        container(KIND_FILE, DEFLATE, "\xFF\xFF\xFF\xFF garbage"),
        container(KIND_FILE, DEFLATE_DICT, "\xFF\xFF\xFF\xFF garbage"),
        container(KIND_FILE, BZIP2, "BZh9 certainly not a block"),
        container(KIND_FILE, BZIP2, "plain text"),
        container(KIND_FILE, LZMA, "\xFF\x12\x34 not lzma2"),
    };
    // PrintToString shows the binary cases escaped in the failure message.
    for (const auto& c : cases) EXPECT_FALSE(unpack(c)) << testing::PrintToString(c);
}

TEST(Container, OutputCapHoldsForEveryMethod) {
    // 5,000 'z's decode to exactly 5,000 bytes, so a cap of 5000 passes and 4999 fails: the cap is
    // the largest output allowed.
    std::string raw(5000, 'z');
    for (int method : COMPRESSING) {
        std::string c = container(KIND_FILE, method, *detail::encode(raw, method));
        EXPECT_TRUE(unpack(c, 5000)) << method;
        EXPECT_FALSE(unpack(c, 4999)) << method;
    }
    // A bomb: 32 MiB of zeros against a 1 MiB cap.
    std::string bomb = std::string(32 << 20, '\0');
    // The bomb is 32 << 20 = 33,554,432 zero bytes; each decoder must fail once it passes 1 MiB.
    for (int method : COMPRESSING) {
        if (method == DEFLATE_DICT) continue;  // same decoder as DEFLATE
        std::string c = container(KIND_FILE, method, *detail::encode(bomb, method));
        EXPECT_FALSE(unpack(c, 1 << 20)) << method;
    }
    // STORED obeys the cap like every other method.
    EXPECT_TRUE(unpack(container(KIND_TEXT, STORED, raw), 5000));
    EXPECT_FALSE(unpack(container(KIND_TEXT, STORED, raw), 4999));
    // 2,000 stored bytes exceed a 1,024 cap, so STORED is refused too.
    EXPECT_FALSE(unpack(container(KIND_FILE, STORED, std::string(2000, 'x')), 1024));
    // Called directly with an empty dictionary, inflate throws zelvo::InvalidValue at the cap,
    // while unpack reports the same failure as an empty result.
    EXPECT_THROW(detail::inflate(detail::deflate(raw), {}, 4999), zelvo::InvalidValue);
}

// Outputs far larger than their input outgrow the first buffer: they are counted, then
// decoded again into a buffer of exactly their size.
TEST(Container, OutputsLargerThanTheFirstBufferComeOutWhole) {
    // Builds about 6 MiB of log lines whose numbers repeat modulo 977, so the text compresses very
    // well.
    std::string raw;
    while (raw.size() < (6u << 20)) raw += "line " + std::to_string(raw.size() % 977) + " of a long log\n";
    for (int method : COMPRESSING) {
        const std::string data = *detail::encode(raw, method);
        // Requires a ratio above 32 (data*4 < raw/8), so the output far outgrows a buffer sized
        // from the input.
        ASSERT_LT(data.size() * 4, raw.size() / 8) << method;
        auto whole = unpack(container(KIND_FILE, method, data), raw.size());
        ASSERT_TRUE(whole) << method;
        EXPECT_EQ(whole->data, raw) << method;
        // Even after a full decode, a cap one byte below the true size is refused.
        EXPECT_FALSE(unpack(container(KIND_FILE, method, data), raw.size() - 1)) << method;
        // With the last quarter of the stream cut off and no cap, more than 64 KiB still comes
        // out, and it must equal the same-length prefix of raw.
        auto part = unpack(container(KIND_FILE, method, data.substr(0, data.size() * 3 / 4)));
        ASSERT_TRUE(part) << method;
        EXPECT_GT(part->data.size(), 65536u) << method;
        EXPECT_EQ(part->data, raw.substr(0, part->data.size())) << method;
    }
}

TEST(Container, TrailingBytesAreIgnoredAndCutStreamsGiveWhatWasDecoded) {
    std::string raw = wordy_text(300000);
    for (int method : COMPRESSING) {
        std::string data = *detail::encode(raw, method);
        // Bytes after a complete stream are not an error and do not appear in the output.
        auto trailing = unpack(container(KIND_TEXT, method, data + "trailing junk"));
        ASSERT_TRUE(trailing) << method;
        EXPECT_EQ(trailing->data, raw);
        // Cuts at 0 and 1 byte still succeed and give whatever was decoded, possibly nothing;
        // every result must be a prefix of raw.
        for (std::size_t cut : {std::size_t(0), std::size_t(1), data.size() / 3, data.size() - 1}) {
            auto part = unpack(container(KIND_TEXT, method, data.substr(0, cut)));
            ASSERT_TRUE(part) << "method " << method << " cut " << cut;
            EXPECT_LE(part->data.size(), raw.size());
            EXPECT_EQ(part->data, raw.substr(0, part->data.size()));
        }
    }
}

TEST(Container, DamagedStreamsNeverCrash) {
    std::string raw = wordy_text(4000);
    std::mt19937 rng(7);
    for (int method : COMPRESSING) {
        std::string data = *detail::encode(raw, method);
        for (int trial = 0; trial < 300; ++trial) {
            std::string bad = data;
            // Each trial damages 1 to 4 bytes (1 + trial % 4); XOR with 1..255 always changes the
            // byte.
            for (int k = 0; k < 1 + trial % 4; ++k) bad[rng() % bad.size()] ^= char(1 + rng() % 255);
            // The only requirements are no crash and, on success, output within the 100,000-byte
            // cap.
            auto out = unpack(container(KIND_FILE, method, bad), 100000);
            if (out) {
                EXPECT_LE(out->data.size(), 100000u);
            }
        }
        // Random bodies of 0 to 299 bytes; the result is ignored, and the call must only return
        // without crashing.
        for (int trial = 0; trial < 200; ++trial)
            (void)unpack(container(KIND_FILE, method, random_bytes(rng() % 300, unsigned(trial))), 100000);
    }
}
