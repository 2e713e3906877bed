/*
 * Checks prepare_file, which runs a lossy step chosen from the end of the file name and then packs
 * the result into a container. When packing pays, ".zelz" is appended to the name. Its info
 * records the mode, the sizes before and after, the method byte and the lossy note and size. The
 * tests cover when packing happens, the limits on container names, how the kind follows the
 * extension, text and WAV notes and empty files. expect_unchanged checks the result when nothing
 * is packed.
 */
#include "squeeze.hpp"

#include "sample_data.hpp"
#include "wavfile.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace zelvo;
using namespace zelvo::squeeze;

namespace {

// A 44-byte sentence repeated and cut to n bytes, which compresses well.
std::string repetitive(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "the quick brown fox jumps over the lazy dog\n";
    s.resize(n);
    return s;
}

// Unchanged means the same name and bytes, no packed flag, no method, and an after size equal to
// the input's.
void expect_unchanged(const PreparedFile& p, std::string_view name, std::string_view data) {
    EXPECT_EQ(p.name, name);
    EXPECT_EQ(p.content, data);
    EXPECT_FALSE(p.info.packed);
    EXPECT_FALSE(p.info.method);
    EXPECT_EQ(p.info.after, data.size());
}

}  // namespace

TEST(PrepareFile, NoneAndNegativeModesChangeNothing) {
    std::string data = repetitive(5000);
    // NONE and -1 both leave the file alone while still recording the mode and the size before.
    for (int mode : {NONE, -1}) {
        PreparedFile p = prepare_file("log.txt", data, mode);
        expect_unchanged(p, "log.txt", data);
        EXPECT_EQ(p.info.mode, mode);
        EXPECT_EQ(p.info.before, data.size());
        EXPECT_FALSE(p.info.lossy);
        EXPECT_FALSE(p.info.lossy_size);
    }
}

TEST(PrepareFile, LosslessPacksWithoutALossyStep) {
    std::string data = repetitive(5000);
    PreparedFile p = prepare_file("log.txt", data, LOSSLESS);
    EXPECT_FALSE(p.info.lossy);
    EXPECT_FALSE(p.info.lossy_size);
    ASSERT_TRUE(p.info.packed);
    // A packed file keeps its name with ".zelz" appended.
    EXPECT_EQ(p.name, "log.txt.zelz");
    // info.method equals byte 1 of the content, the container's method byte.
    EXPECT_EQ(p.info.method, int(std::uint8_t(p.content[1])));
    EXPECT_EQ(p.info.after, p.content.size());
    auto back = unpack(p.content);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, KIND_FILE);
    EXPECT_EQ(back->data, data);
}

TEST(PrepareFile, ContainerMustSaveMoreThanTheSuffix) {
    // 1,000-byte files of k random bytes and then zeros: find those whose container
    // is exactly 995 and 994 bytes long.
    std::string at995, at994;
    // Scans k from 900 with a fixed seed of 5 until both sizes are found; packing must save more
    // than the 5 bytes of ".zelz", so 995 (a saving of 5) stays unpacked and 994 (a saving of 6)
    // is packed.
    for (std::size_t k = 900; k < 1000 && (at995.empty() || at994.empty()); ++k) {
        std::string data = random_bytes(k, 5) + std::string(1000 - k, '\0');
        std::size_t size = pack(data).size();
        if (size == 995) at995 = data;
        if (size == 994) at994 = data;
    }
    ASSERT_FALSE(at995.empty());
    ASSERT_FALSE(at994.empty());
    expect_unchanged(prepare_file("a.bin", at995, LOSSLESS), "a.bin", at995);
    PreparedFile p = prepare_file("a.bin", at994, LOSSLESS);
    EXPECT_TRUE(p.info.packed);
    EXPECT_EQ(p.name, "a.bin.zelz");
    // The size after packing is the container's 994 bytes.
    EXPECT_EQ(p.info.after, 994u);
}

TEST(PrepareFile, ContainerNameMustFitAFileFrame) {
    std::string data = repetitive(4000);
    struct Case { std::string name; bool packed; };
    // The limit is in UTF-8 bytes: 246 + 4 = 250 leaves room for ".zelz", but 251 does not; each é
    // is two bytes, so 123*2 + 4 = 250 and 251 with the extra x.
    const Case cases[] = {
        {std::string(246, 'n') + ".bin", true},                 // 250 bytes
        {std::string(247, 'n') + ".bin", false},                // 251 bytes
        {[] { std::string s; for (int i = 0; i < 123; ++i) s += "\u00e9"; return s + ".bin"; }(), true},
        {[] { std::string s; for (int i = 0; i < 123; ++i) s += "\u00e9"; return s + "x.bin"; }(), false},
    };
    for (const auto& c : cases) {
        PreparedFile p = prepare_file(c.name, data, LOSSLESS);
        EXPECT_EQ(p.info.packed, c.packed) << c.name.size();
        // An unpacked file keeps its name.
        EXPECT_EQ(p.name, c.packed ? c.name + ".zelz" : c.name);
    }
}

TEST(PrepareFile, KindFollowsTheEndOfTheName) {
    std::string text = "Hello   world!!!\r\n" + repetitive(2000);
    struct Case { const char* name; const char* note; };
    // Only the last extension counts, regardless of case: ".TXT" is text, ".txt.bak" and ".zip"
    // get no lossy step, and ".Wav" is read as audio and fails.
    const Case cases[] = {
        {"REPORT.TXT", "text simplified"},
        {"notes.txt.bak", "no lossy step for this kind of file"},
        {"archive.zip", "no lossy step for this kind of file"},
        {"take1.Wav", nullptr},  // read as WAV audio: the text is no WAV file
    };
    for (const auto& c : cases) {
        PreparedFile p = prepare_file(c.name, text, LOSSY_MEDIUM);
        ASSERT_TRUE(p.info.lossy) << c.name;
        if (c.note) {
            EXPECT_EQ(*p.info.lossy, c.note) << c.name;
        } else {
            EXPECT_TRUE(p.info.lossy->starts_with("no lossy step (")) << *p.info.lossy;
        }
        ASSERT_TRUE(p.info.lossy_size);
        // When no lossy step applies, the lossy size is the input size.
        if (c.note && std::string_view(c.note).starts_with("no lossy")) {
            EXPECT_EQ(*p.info.lossy_size, text.size());
        }
        // The container step runs whatever the lossy step did.
        EXPECT_TRUE(p.info.packed) << c.name;  // the container step still runs
        EXPECT_EQ(p.info.before, text.size());
    }
    // A picture name with non-picture content comes back unchanged.
    LossyResult photo = lossy_file("Photo.JPG", "not a picture", 1);
    EXPECT_TRUE(photo.note.starts_with("no lossy step")) << photo.note;
    EXPECT_EQ(photo.content, "not a picture");
}

TEST(PrepareFile, TextFileNotes) {
    // Not UTF-8: unchanged, but the container still runs.
    std::string latin1 = "caf\xE9 " + repetitive(3000);
    // The lone byte E9 makes the text invalid UTF-8.
    PreparedFile p = prepare_file("menu.txt", latin1, LOSSY_LIGHT);
    EXPECT_EQ(*p.info.lossy, "no lossy step: not UTF-8 text");
    EXPECT_EQ(*p.info.lossy_size, latin1.size());
    EXPECT_TRUE(p.info.packed);
    // Already tidy at level 1.
    LossyResult tidy = lossy_file("a.md", "one line\ntwo lines\n", 1);
    // Level 1 output equal to the input counts as not smaller, so the original is kept and the
    // note says so.
    EXPECT_EQ(tidy.note, "text tidied (not smaller, kept the original)");
    EXPECT_EQ(tidy.content, "one line\ntwo lines\n");
    // Shortened with its lines kept.
    LossyResult untidy = lossy_file("a.log", "one   line!!!\r\ntwo\r\n", 1);
    EXPECT_EQ(untidy.note, "text tidied");
    // Level 1 collapses spaces and repeated punctuation and turns CRLF into LF, keeping the lines.
    EXPECT_EQ(untidy.content, "one line!\ntwo\n");
    // Level 4 is no level of the table, but text needs none.
    EXPECT_EQ(lossy_file("a.txt", "Hello  World", 5).content, "hll wrld");
}

TEST(PrepareFile, EmptyFiles) {
    // Empty text tidies to empty text, and the two-byte container cannot save anything, so the
    // file stays as it was.
    PreparedFile p = prepare_file("empty.txt", "", LOSSY_LIGHT);
    EXPECT_EQ(*p.info.lossy, "text tidied (not smaller, kept the original)");
    expect_unchanged(p, "empty.txt", "");
    for (const char* name : {"empty.png", "empty.wav"}) {
        PreparedFile q = prepare_file(name, "", LOSSY_STRONG);
        // prepare_file has already run on the PNG before this check, so it must return even
        // without a codec; only the expectations are skipped.
        if (std::string_view(name).ends_with(".png") && !image_codec_available()) continue;
        EXPECT_TRUE(q.info.lossy->starts_with("no lossy step (")) << *q.info.lossy;
        EXPECT_TRUE(q.info.lossy->ends_with(")"));
        expect_unchanged(q, name, "");
    }
}

TEST(PrepareFile, WavNotes) {
    // 24-bit samples: unchanged with the fixed message.
    std::string w24 = wav::format_wav(wav::Wav{1, 3, 8000, std::string(300, '\x01')});
    // One channel of 3-byte samples at 8 kHz: 100 samples.
    LossyResult r = lossy_file("deep.wav", w24, 1);
    EXPECT_EQ(r.note, "no lossy step (only 8 and 16-bit WAV)");
    EXPECT_EQ(r.content, w24);
    // 8-bit 8 kHz at level 1 would double in size: kept.
    std::string w8 = wav::format_wav(wav::Wav{1, 1, 8000, std::string(800, '\x80')});
    r = lossy_file("low.wav", w8, 1);
    // The rate stays at 8000 Hz, but the width grows to 16-bit, doubling the data, so the original
    // is kept.
    EXPECT_EQ(r.note, "WAV 8000 Hz 8-bit 1 ch -> 8000 Hz 16-bit mono (not smaller, kept the original)");
    EXPECT_EQ(r.content, w8);
    // A stereo 44.1 kHz file at level 3 shrinks and keeps its name.
    std::string big = wav::format_wav(wav::Wav{2, 2, 44100, random_bytes(44100 * 4 / 10, 3)});
    // 44100*4/10 = 17,640 bytes, which is 4,410 frames of 16-bit stereo, 0.1 s.
    PreparedFile p = prepare_file("Take1.WAV", big, LOSSY_STRONG);
    EXPECT_EQ(*p.info.lossy, "WAV 44100 Hz 16-bit 2 ch -> 8000 Hz 8-bit mono");
    // 4,410 frames * 8000 / 44100 = 800 one-byte mono frames, after a 44-byte header.
    EXPECT_EQ(*p.info.lossy_size, 44u + 800u);  // 4,410 frames times 80 / 441
    // The name is unchanged apart from a possible ".zelz", since the lossy step keeps ".WAV" and
    // packing may or may not pay on these samples.
    EXPECT_TRUE(p.name == "Take1.WAV" || p.name == "Take1.WAV.zelz") << p.name;
}
