// The receiver back end on exact symbol streams: frame completion, file frames,
// error-corrected frames, compressed payloads, header services and the refinement pass.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>

#include "../../modem/rx/back_detail.hpp"
#include "paritycode.hpp"
#include "squeeze.hpp"
#include "symbol_feeder.hpp"
#include "tonecodec.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {
namespace {

using zelvo::floor_mod;
using zelvo::strip;

using rxtest::feed_symbols;
using rxtest::received;
using rxtest::Sym;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A decoder, its frame symbols and what they should give.
std::vector<Sym> file_syms(const Profile& p, std::string_view name, const Bytes& data,
                           FileFrameOptions opt = {}) {
    opt.with_levels = p.levels() > 1;
    opt.nbits = p.bits();
    auto f = file_frame_symbols(name, data, opt);
    return received(f.symbols, f.levels);
}

// ---------------------------------------------------------------- text frames

struct TextCase {
    const char* label;
    std::optional<std::string> path;
    std::optional<ExtParams> ext;
};

TEST(FrameCompletion, TextFramesOfEveryShape) {
    const TextCase cases[] = {
        {"plain", std::nullopt, std::nullopt},
        {"server", "ping", std::nullopt},
        {"spaces path", "", std::nullopt},
        {"ext scrambled", std::nullopt, ExtParams{5, true, 0}},
        {"fec1", std::nullopt, ExtParams{37, false, 1}},
        {"fec2 scrambled path", "dmabc123", ExtParams{3, true, 2}},
        {"fec3", std::nullopt, ExtParams{0, false, 3}},
        {"fec4 scrambled", std::nullopt, ExtParams{0, true, 4}},
    };
    const std::string text = "Hello World, 73 de zelvo! (1/2)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Decoder d(FAST);
        auto evs = feed_symbols(d, received(frame_symbols(text, c.path, c.ext)));
        const bool fec = c.ext && c.ext->fec > 0;
        ASSERT_EQ(kinds(evs), fec ? "fec,message" : "message");
        const auto& m = std::get<MessageEvent>(evs.back());
        EXPECT_TRUE(m.crc_ok);
        EXPECT_EQ(m.text, text);
        if (c.path) {
            EXPECT_EQ(m.path, strip(*c.path));
        } else {
            EXPECT_FALSE(m.path);
        }
        if (fec) {
            EXPECT_EQ(std::get<FecEvent>(evs[0]), (FecEvent{0, 0, true}));
        }
        EXPECT_GT(d.last_good, 10);
        EXPECT_NEAR(d.last_quality, 0.9, 1e-9);
        for (std::size_t i = 0; i < evs.size(); ++i) {
            EXPECT_EQ(d.event_quality.at(i), d.last_quality);
            EXPECT_EQ(d.event_good.at(i), d.last_good);
        }
        EXPECT_FALSE(d.receiving);
        EXPECT_TRUE(d._syms.empty());
    }
}

TEST(FrameCompletion, TextChecksAndLostFrames) {
    auto syms = received(frame_symbols("abc", std::string("ping"), std::nullopt));
    {  // An unreadable last check digit: the message stays, its check fails.
        auto s = syms;
        s[s.size() - 2].tone.reset();
        Decoder d;
        auto evs = feed_symbols(d, s);
        ASSERT_EQ(kinds(evs), "message");
        EXPECT_FALSE(std::get<MessageEvent>(evs[0]).crc_ok);
        EXPECT_EQ(std::get<MessageEvent>(evs[0]).text, "abc");
    }
    {  // An unreadable path tone shows as "?" and fails the check.
        auto s = syms;
        s[2].tone.reset();
        Decoder d;
        auto evs = feed_symbols(d, s);
        const auto& m = std::get<MessageEvent>(evs.at(0));
        EXPECT_EQ(m.path, "p?ng");
        EXPECT_FALSE(m.crc_ok);
    }
    {  // Given up part-way: the text so far.
        Decoder d;
        auto evs = feed_symbols(d, syms, 12);
        ASSERT_EQ(kinds(evs), "lost");
        EXPECT_EQ(std::get<LostEvent>(evs[0]), (LostEvent{"a", "text"}));
    }
    {  // Lost before the type was read.
        Decoder d;
        auto evs = feed_symbols(d, syms, 0);
        EXPECT_EQ(std::get<LostEvent>(evs.at(0)), (LostEvent{"", std::nullopt}));
        EXPECT_EQ(d.last_quality, 0.0);
        EXPECT_EQ(d.event_quality.at(0), 0.0);
    }
    {  // Exactly start + 2 symbols: an empty message judged by its checksum alone.
        auto f = frame_symbols("", std::nullopt, std::nullopt);
        Decoder d;
        auto evs = feed_symbols(d, received(f));
        ASSERT_EQ(kinds(evs), "message");
        EXPECT_TRUE(std::get<MessageEvent>(evs[0]).crc_ok);
        EXPECT_EQ(std::get<MessageEvent>(evs[0]).text, "");
        // One check digit only: lost.
        std::vector<Sym> s = received(f);
        s.erase(s.end() - 2);
        Decoder d2;
        EXPECT_EQ(kinds(feed_symbols(d2, s)), "lost");
    }
}

TEST(FrameCompletion, FiguresStayWithTheirFrame) {
    // A frame ends, and the next one starts within the same feed call: the multi-speed
    // receiver still finds the ended frame's figures beside its events.
    Decoder d;
    DecoderEvents evs;
    rxtest::start_frame(d);
    for (const Sym& s : received(frame_symbols("first", std::nullopt, std::nullopt)))
        if (rxtest::feed_symbol(d, s, evs)) break;
    ASSERT_EQ(kinds(evs), "message");
    const int good = d.last_good;
    EXPECT_GT(good, 5);
    rxtest::start_frame(d);  // a new SYNC clears the frame's state
    rxtest::feed_symbol(d, Sym{TYPE_TEXT, 0, 0.5}, evs);
    EXPECT_EQ(d.event_good.at(0), good);
    EXPECT_NEAR(d.event_quality.at(0), 0.9, 1e-9);
}

// ---------------------------------------------------------------- file frames

TEST(FrameCompletion, FileFramesInEveryProfileAndLevel) {
    const Bytes data = pattern(700);
    for (const Profile* p : PROFILES) {
        for (int level = 0; level <= 4; level += 2)
            for (bool scrambled : {false, true}) {
                SCOPED_TRACE(p->name() + " level " + std::to_string(level) + (scrambled ? " scr" : ""));
                FileFrameOptions opt;
                opt.path = "tcabc";
                if (level || scrambled) opt.ext = ExtParams{4, scrambled, level};
                Decoder d(*p);
                auto evs = feed_symbols(d, file_syms(*p, "data.bin", data, opt));
                ASSERT_EQ(kinds(evs), level ? "fec,file" : "file");
                const auto& f = std::get<FileEvent>(evs.back());
                EXPECT_TRUE(f.crc_ok);
                EXPECT_EQ(f.name, "data.bin");
                EXPECT_EQ(f.data, data);
                EXPECT_EQ(f.path, "tcabc");
            }
    }
}

TEST(FrameCompletion, FileHeaderAndBigFiles) {
    // 100 bytes named with 5 bytes: 114 body bytes, 183 symbols of 5 bits, 131 of 7.
    for (auto [p, want] : {std::pair{&FAST, 183}, {&AXFAST, 131}}) {
        auto syms = file_syms(*p, "a.txt", pattern(100));
        Decoder d(*p);
        d.kind = FrameKind::file;
        DecoderEvents none;
        for (std::size_t i = 0; i < syms.size() && !d._expected; ++i) {
            d._syms.push_back(syms[i].tone);
            d._lv.push_back(syms[i].level);
            if (i >= 1) {
                ASSERT_TRUE(d._read_file_header(none));
            }
        }
        EXPECT_EQ(d._expected, 1 + want);
        EXPECT_EQ(d.file_name, "a.txt");
        EXPECT_TRUE(none.empty());
    }
    {  // A name length of 0: nothing before 5 bytes, then "received_file".
        Decoder d;
        d.kind = FrameKind::file;
        d._syms.push_back(TYPE_FILE);
        for (int t : bytes_to_symbols(Bytes{0, 0, 0, 0, 0, 0, 0, 0})) d._syms.push_back(t);
        DecoderEvents none;
        d._syms.resize(1 + 7);  // 35 bits: 4 bytes
        EXPECT_TRUE(d._read_file_header(none));
        EXPECT_FALSE(d._expected);
        d._syms.resize(1 + 8, 0);  // 40 bits: 5 bytes
        EXPECT_TRUE(d._read_file_header(none));
        EXPECT_EQ(d.file_name, "received_file");
        EXPECT_EQ(d._expected, 1 + (9 * 8 + 4) / 5);
    }
    {  // Exactly warn_bytes gives no warning, one byte more gives one before the file.
        for (int extra : {0, 1}) {
            Decoder d(SLOWEST);
            auto evs = feed_symbols(d, file_syms(SLOWEST, "w", pattern(SLOWEST.warn_bytes() + extra)));
            EXPECT_EQ(kinds(evs), extra ? "big_file,file" : "file");
            if (extra) {
                EXPECT_EQ(std::get<BigFileEvent>(evs[0]),
                          (BigFileEvent{"w", std::uint64_t(SLOWEST.warn_bytes() + 1), SLOWEST.warn_bytes()}));
            }
        }
    }
    {  // A damaged content byte: reported with crc_ok false and no warning.
        Decoder d(SLOWEST);
        auto s = file_syms(SLOWEST, "w", pattern(SLOWEST.warn_bytes() + 5));
        s[40].tone = (*s[40].tone + 1) % FILE_TONES;
        auto evs = feed_symbols(d, s);
        ASSERT_EQ(kinds(evs), "file");
        EXPECT_FALSE(std::get<FileEvent>(evs[0]).crc_ok);
    }
    {  // Names are made safe; invalid UTF-8 keeps a replacement character.
        Decoder d;
        auto evs = feed_symbols(d, file_syms(FAST, "dir\\x:y.txt", pattern(3)));
        EXPECT_EQ(std::get<FileEvent>(evs.at(0)).name, "x_y.txt");
        Decoder e;
        Bytes body = {3, 'a', 0xFF, 'b', 0, 0, 0, 0};
        std::uint32_t crc = crc32(body);
        for (int k = 3; k >= 0; --k) body.push_back(std::uint8_t(crc >> (8 * k)));
        std::vector<int> frame(PREAMBLE.begin(), PREAMBLE.end());
        frame.push_back(TYPE_FILE);
        for (int t : bytes_to_symbols(body)) frame.push_back(t);
        frame.push_back(END);
        auto ev2 = feed_symbols(e, received(frame));
        const auto& f = std::get<FileEvent>(ev2.at(0));
        EXPECT_EQ(f.name, "a\xEF\xBF\xBD" "b");
        EXPECT_TRUE(f.crc_ok);
        EXPECT_TRUE(f.data.empty());
    }
}

TEST(FrameCompletion, ImplausibleLengthsAreRefused) {
    // A plain file header announcing 4,294,967,295 bytes: given up at once, nothing grows.
    Bytes body = {1, 'x', 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<int> frame(PREAMBLE.begin(), PREAMBLE.end());
    frame.push_back(TYPE_FILE);
    for (int t : bytes_to_symbols(body)) frame.push_back(t);
    Decoder d(XXXFAST);
    auto evs = feed_symbols(d, received(frame));
    ASSERT_EQ(kinds(evs), "lost");
    EXPECT_EQ(std::get<LostEvent>(evs[0]).kind, "file");

    // An error-correction length header announcing the same.
    for (int level = 1; level <= 4; ++level) {
        Bytes stream = paritycode::encode_header(0xFFFFFFFFll, fec_head_parity(level));
        std::vector<int> f(PREAMBLE.begin(), PREAMBLE.end());
        for (int t : {TYPE_EXT, TYPE_FILE, 0, 2 * level}) f.push_back(t);
        for (int t : bytes_to_symbols(stream)) f.push_back(t);
        for (int i = 0; i < 50; ++i) f.push_back(i % 32);
        Decoder e(XXXFAST);
        auto ev = feed_symbols(e, received(f));
        ASSERT_EQ(kinds(ev), "lost") << level;
        EXPECT_FALSE(e._fec_plen);
    }
    // The bound follows the profile: three hours of symbols.
    EXPECT_EQ(detail::max_body_symbols(SLOWEST), 6750u);
    EXPECT_EQ(detail::max_body_symbols(XXXFAST), 1620000u);
}

// ---------------------------------------------------------------- error correction

TEST(ErrorCorrection, RepairsWithinParityAndFailsBeyond) {
    const Bytes data = pattern(1000);
    for (int level = 1; level <= 4; ++level) {
        SCOPED_TRACE(level);
        const int nsym = FEC_PARITY[level];
        auto clean = file_syms(FAST, "f.bin", data, {.ext = ExtParams{0, true, level}});
        const std::size_t body0 = 4 + std::size_t((8 * (4 + fec_head_parity(level)) + 4) / 5);
        const std::size_t blocks = paritycode::block_count(data.size() + 9 + 5, nsym);
        // Erase a burst of tones worth 0.8 of the parity bytes: repaired.
        const std::size_t burst = std::size_t(0.8 * nsym * blocks * 8 / 5);
        auto s = clean;
        for (std::size_t i = 0; i < burst; ++i) s[body0 + 10 + i].tone.reset();
        Decoder d;
        auto evs = feed_symbols(d, s);
        ASSERT_EQ(kinds(evs), "fec,file");
        const auto& fe = std::get<FecEvent>(evs[0]);
        EXPECT_TRUE(fe.ok);
        EXPECT_GE(fe.erasures, std::int64_t(burst * 5 / 8));
        EXPECT_EQ(std::get<FileEvent>(evs[1]).data, data);
        // Wrong tones worth 0.6 of half the parity: corrected.
        s = clean;
        const std::size_t wrong = std::size_t(0.15 * nsym * blocks);
        for (std::size_t i = 0; i < wrong; ++i) s[body0 + 3 * i].tone = (*s[body0 + 3 * i].tone + 7) % FILE_TONES;
        Decoder d2;
        evs = feed_symbols(d2, s);
        ASSERT_EQ(kinds(evs), "fec,file");
        EXPECT_TRUE(std::get<FecEvent>(evs[0]).ok);
        EXPECT_GT(std::get<FecEvent>(evs[0]).corrected, 0);
        EXPECT_TRUE(std::get<FileEvent>(evs[1]).crc_ok);
        // Wrong tones far beyond the parity: never good.
        s = clean;
        for (std::size_t i = body0; i + 2 < s.size(); i += 2) s[i].tone = (*s[i].tone + 7) % FILE_TONES;
        Decoder d3;
        evs = feed_symbols(d3, s);
        for (const auto& e : evs) {
            if (auto* f = std::get_if<FileEvent>(&e)) {
                EXPECT_FALSE(f->crc_ok);
            }
            if (auto* f = std::get_if<FecEvent>(&e)) {
                EXPECT_FALSE(f->ok);
            }
        }
    }
}

TEST(ErrorCorrection, TextPayloadsAndFramesCutShort) {
    const std::string text = "cut short but restored";
    auto full = received(frame_symbols(text, std::nullopt, ExtParams{0, false, 2}));
    {  // Given up with its tail missing, within the parity: still the message.
        Decoder d;
        auto evs = feed_symbols(d, full, full.size() - 20);
        ASSERT_EQ(kinds(evs), "fec,message");
        EXPECT_TRUE(std::get<FecEvent>(evs[0]).ok);
        EXPECT_GE(std::get<FecEvent>(evs[0]).erasures, 11);
        EXPECT_EQ(std::get<MessageEvent>(evs[1]), (MessageEvent{text, true, std::nullopt}));
    }
    {  // Given up right after the length header: too little arrived, reported lost.
        Decoder d;
        auto evs = feed_symbols(d, full, 4 + 32 + 2);
        ASSERT_EQ(kinds(evs), "lost");
        EXPECT_EQ(std::get<LostEvent>(evs[0]), (LostEvent{"", "text"}));
    }
    {  // All blocks corrected but a wrong CRC-32: both flags false, the text delivered.
        auto s = full;
        s[2].tone = 9;  // the burst code is covered by the CRC-32
        Decoder d;
        auto evs = feed_symbols(d, s);
        ASSERT_EQ(kinds(evs), "fec,message");
        EXPECT_FALSE(std::get<FecEvent>(evs[0]).ok);
        EXPECT_FALSE(std::get<MessageEvent>(evs[1]).crc_ok);
        EXPECT_EQ(std::get<MessageEvent>(evs[1]).text, text);
    }
    {  // Given up beyond repair with more than half the payload in: both flags false,
       // the damaged text still delivered (the received part intact).
        const std::string long_text(180, 'k');
        auto f = received(frame_symbols(long_text, std::nullopt, ExtParams{0, false, 1}));
        Decoder d;
        auto evs = feed_symbols(d, f, f.size() * 3 / 4);
        ASSERT_EQ(kinds(evs), "fec,message");
        EXPECT_FALSE(std::get<FecEvent>(evs[0]).ok);
        const auto& m = std::get<MessageEvent>(evs[1]);
        EXPECT_FALSE(m.crc_ok);
        EXPECT_EQ(m.text.substr(0, 100), long_text.substr(0, 100));
    }
    {  // A payload of 3 bytes: lost.
        Bytes stream = fec_stream(Bytes{1, 2, 3}, 1);
        std::vector<int> f(PREAMBLE.begin(), PREAMBLE.end());
        for (int t : {TYPE_EXT, TYPE_TEXT, 0, 2}) f.push_back(t);
        for (int t : bytes_to_symbols(stream)) f.push_back(t);
        Decoder d;
        EXPECT_EQ(kinds(feed_symbols(d, received(f))), "lost");
    }
}

// ---------------------------------------------------------------- compressed payloads

TEST(CompressedPayloads, OpenedBehindAPackedNote) {
    const std::string msg = std::string(200, 'a') + " compressed text \xC3\xA9";
    const std::string container = squeeze::pack(msg, squeeze::KIND_TEXT);
    {
        Decoder d;
        auto evs = feed_symbols(d, file_syms(FAST, squeeze::TEXT_NAME, bytes_of(container), {.path = "srv"}));
        ASSERT_EQ(kinds(evs), "packed,message");
        EXPECT_EQ(std::get<PackedEvent>(evs[0]), (PackedEvent{container.size(), msg.size()}));
        std::string want = std::string(200, 'a') + " compressed text \xEF\xBF\xBD\xEF\xBF\xBD";
        EXPECT_EQ(std::get<MessageEvent>(evs[1]), (MessageEvent{want, true, "srv"}));
        EXPECT_EQ(d.event_quality.size(), 2u);
    }
    const Bytes raw = pattern(3000);
    const std::string file_container = squeeze::pack(std::string(raw.begin(), raw.end()));
    {  // Upper-case suffix, error-corrected, large: fec and big_file stay before the note.
        Decoder d(XXFAST);
        auto evs = feed_symbols(d, file_syms(XXFAST, "Photo.JPG.ZELZ", bytes_of(file_container),
                                             {.ext = ExtParams{0, true, 1}}));
        ASSERT_EQ(kinds(evs), "fec,packed,file");
        EXPECT_EQ(std::get<FileEvent>(evs[2]), (FileEvent{"Photo.JPG", raw, true, std::nullopt}));
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(d.event_quality.count(i), 1u);
    }
    {  // A good error-corrected container over warn_bytes: fec, big_file, then the note.
        Bytes noise(1500);
        std::uint32_t x = 12345;
        for (auto& b : noise) b = std::uint8_t((x = x * 1103515245u + 12345u) >> 24);
        const std::string big = squeeze::pack(std::string(noise.begin(), noise.end()));
        ASSERT_GT(big.size(), std::size_t(SLOWEST.warn_bytes()));
        Decoder d(SLOWEST);
        auto evs = feed_symbols(d, file_syms(SLOWEST, "n.bin.zelz", bytes_of(big), {.ext = ExtParams{0, false, 1}}));
        ASSERT_EQ(kinds(evs), "fec,big_file,packed,file");
        EXPECT_EQ(std::get<BigFileEvent>(evs[1]).size, big.size());
        EXPECT_EQ(std::get<FileEvent>(evs[3]), (FileEvent{"n.bin", noise, true, std::nullopt}));
    }
    {  // A container with a wrong CRC-32 stays a plain, unopened file event.
        auto s = file_syms(FAST, "x.zelz", bytes_of(file_container));
        s[30].tone = (*s[30].tone + 1) % 32;
        Decoder d;
        auto evs = feed_symbols(d, s);
        ASSERT_EQ(kinds(evs), "file");
        EXPECT_EQ(std::get<FileEvent>(evs[0]).name, "x.zelz");
    }
    {  // The suffix on something that is no container: unchanged.
        Decoder d;
        auto evs = feed_symbols(d, file_syms(FAST, "x.zelz", Bytes{9, 9, 9, 9}));
        ASSERT_EQ(kinds(evs), "file");
        EXPECT_TRUE(std::get<FileEvent>(evs[0]).crc_ok);
    }
}

// A payload that unpacks to megabytes is opened over the following feed calls: the frame's
// events come some blocks later, the same as when it is opened at once, and a short
// frame (no spread end) waits the same way.
TEST(CompressedPayloads, LargeOnesOpenOverTheFollowingBlocks) {
    std::string text;
    for (int i = 0; text.size() < (std::size_t(3) << 19); ++i)
        text += "line " + std::to_string(i % 97) + " \xC3\xA9t\xC3\xA9 of a long log\n";
    const Bytes raw = pattern(std::size_t(1) << 20);
    struct Case {
        const char* what;
        const Profile* p;
        std::string name;
        std::string container;
        std::optional<ExtParams> ext;
        std::string kinds;
    };
    const Case cases[] = {
        {"text, lzma", &FAST, std::string(squeeze::TEXT_NAME), squeeze::pack(text, squeeze::KIND_TEXT), std::nullopt,
         "packed,message"},
        {"file, bzip2, error-corrected", &XXFAST, "log.bin.zelz",
         std::string{char(squeeze::KIND_FILE), char(squeeze::BZIP2)} +
             *squeeze::detail::encode(std::string(raw.begin(), raw.end()), squeeze::BZIP2),
         ExtParams{0, false, 1}, "fec,packed,file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto syms = file_syms(*c.p, c.name, bytes_of(c.container), {.ext = c.ext});
        ASSERT_LT(syms.size(), Decoder::END_SPREAD_MIN);  // a short frame
        auto run = [&](bool spread) {
            Decoder d(*c.p);
            rxtest::start_frame(d);
            d._final = !spread;
            DecoderEvents evs;
            for (auto& s : syms)
                if (rxtest::feed_symbol(d, s, evs)) break;
            d._final = false;
            int blocks = 0;
            if (spread) {
                EXPECT_TRUE(evs.empty());
                const std::vector<float> quiet(1200, 0.0f);
                while (evs.empty() && blocks < 2000) {
                    evs = d.feed(quiet);
                    ++blocks;
                }
            }
            EXPECT_FALSE(d._pending);
            EXPECT_EQ(d.event_quality.size(), evs.size());
            return std::pair{evs, blocks};
        };
        auto [spread, blocks] = run(true);
        auto [once, none] = run(false);
        EXPECT_GT(blocks, 10);
        ASSERT_EQ(kinds(spread), c.kinds);
        EXPECT_TRUE(spread == once);
        if (auto* m = std::get_if<MessageEvent>(&spread.back())) {
            std::string want;
            for (unsigned char ch : text) want += ch < 128 ? std::string(1, char(ch)) : "\xEF\xBF\xBD";
            EXPECT_TRUE(m->text == want);
        } else {
            EXPECT_EQ(std::get<FileEvent>(spread.back()), (FileEvent{"log.bin", raw, true, std::nullopt}));
        }
    }
    {  // Audio that ends meanwhile completes the opening.
        Decoder d;
        rxtest::start_frame(d);
        DecoderEvents evs;
        for (auto& s : file_syms(FAST, squeeze::TEXT_NAME, bytes_of(cases[0].container)))
            if (rxtest::feed_symbol(d, s, evs)) break;
        ASSERT_TRUE(evs.empty());
        evs = d.feed(std::vector<float>(1200, 0.0f));
        ASSERT_TRUE(evs.empty());
        evs = d.finish();
        EXPECT_EQ(kinds(evs), "packed,message");
    }
}

// ---------------------------------------------------------------- header services

TEST(HeaderServices, ChoicesAndUnscrambling) {
    Decoder d;
    auto eq = [](std::optional<std::span<const int>> got, std::vector<int> want) {
        return got && std::vector<int>(got->begin(), got->end()) == want;
    };
    EXPECT_TRUE(eq(d._header_choices(0), {4, 13, 11, 12, 20}));
    for (std::size_t n = 1; n <= 8; ++n) EXPECT_FALSE(d._header_choices(n));
    d._ext = true;
    EXPECT_TRUE(eq(d._header_choices(0), {4, 13, 11, 12, 20}));
    EXPECT_TRUE(eq(d._header_choices(1), {4, 13, 11, 12}));
    EXPECT_FALSE(d._header_choices(2));
    EXPECT_TRUE(eq(d._header_choices(3), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_FALSE(d._header_choices(4));

    // Scrambled extended file frame with a path: body position 0 is index 12.
    const auto key = _keystream_upto(2);
    d._scrambled = true;
    d.kind = FrameKind::file;
    d._body_start = 12;
    d._syms.assign(11, 0);
    EXPECT_EQ(d._unscramble(5), 5);  // a path tone
    d._syms.assign(12, 0);
    EXPECT_EQ(d._unscramble(7), floor_mod(7 - key[0], 32));
    EXPECT_EQ(d._unscramble(35), 35);
    d._syms.assign(13, 0);
    EXPECT_EQ(d._unscramble(0), floor_mod(-key[1], 32));
    // Text without error correction rotates SHIFT modulo 38 and leaves END alone.
    d.kind = FrameKind::text;
    d._syms.assign(12, 0);
    EXPECT_EQ(d._unscramble(SHIFT), floor_mod(SHIFT - key[0], 38));
    EXPECT_EQ(d._unscramble(END), END);
    d._fec = 1;  // ... and modulo 32 with error correction
    EXPECT_EQ(d._unscramble(3), floor_mod(3 - key[0], 32));
    d._scrambled = false;
    EXPECT_EQ(d._unscramble(3), 3);
}

TEST(HeaderServices, SymbolBytes) {
    auto rx = [](std::vector<std::optional<int>> v) { return RxSymbols(v.begin(), v.end()); };
    auto b = detail::symbol_bytes(rx({1, 2, 3, 4, 5, 6, 7, 8}), {}, 5);
    EXPECT_EQ(b.data, (Bytes{0x08, 0x86, 0x42, 0x98, 0xE8}));
    EXPECT_EQ(b.erased, (std::vector<std::uint8_t>{0, 0, 0, 0, 0}));
    b = detail::symbol_bytes(rx({1, std::nullopt, 3, 4, 5, 6, 7, 8}), {}, 5);
    EXPECT_EQ(b.data, (Bytes{0x08, 0x06, 0x42, 0x98, 0xE8}));
    EXPECT_EQ(b.erased, (std::vector<std::uint8_t>{1, 1, 0, 0, 0}));
    EXPECT_EQ(detail::symbol_bytes(rx({1, 2, 3}), {}, 5).data.size(), 1u);
    EXPECT_TRUE(detail::symbol_bytes(rx({1}), {}, 5).erased.empty());
    EXPECT_EQ(detail::symbol_bytes(rx({1, 2, 32, 4}), {}, 5).erased, (std::vector<std::uint8_t>{0, 1}));
    b = detail::symbol_bytes(rx({3, 31}), rx({2, 1}), 7);
    EXPECT_EQ(b.data, (Bytes{0x86}));
    b = detail::symbol_bytes(rx({3, 31}), rx({2, std::nullopt}), 7);
    EXPECT_EQ(b.erased, (std::vector<std::uint8_t>{1}));
    // Length codeword tones: 20 and 32 at 5 bits, 14 and 23 at 7.
    for (auto [level, bits, tones] : {std::tuple{1, 5, 20}, {2, 5, 32}, {1, 7, 14}, {4, 7, 23}})
        EXPECT_EQ((8 * int(paritycode::header_bytes(fec_head_parity(level))) + bits - 1) / bits, tones);
}

// ---------------------------------------------------------------- refinement

// n candidate rows of 3 x m scores with the winning column of each at its middle hop.
struct Rows {
    int m;
    std::vector<std::vector<float>> data;
    std::vector<const float*> ptrs() const {
        std::vector<const float*> p;
        for (auto& r : data) p.push_back(r.data());
        return p;
    }
};

Rows make_rows(int n, int m, const std::function<std::pair<int, float>(int)>& pick) {
    Rows r{m, {}};
    for (int i = 0; i < n; ++i) {
        std::vector<float> row(3 * m, 0.02f);
        auto [col, score] = pick(i);
        row[m + col] = score;
        r.data.push_back(row);
    }
    return r;
}

TEST(Refinement, WeakPairsAreJudgedByTheirOwnLevel) {
    // Column 5 arrives at 0.3 while a neighbouring strong column leaks 0.32 into half
    // of its symbols: read at once, those go to column 6.
    Rows r = make_rows(640, 32, [](int i) { return std::pair{i % 32, i % 32 == 5 ? 0.3f : 0.9f}; });
    for (int i = 0; i < 640; ++i)
        if (i % 64 == 5) r.data[i][32 + 6] = 0.32f;
    auto dec = detail::refine_decisions(r.ptrs(), 32, 5);
    ASSERT_EQ(dec.size(), 640u);
    for (int i = 0; i < 640; ++i) EXPECT_EQ(dec[i].column, i % 32) << i;
    // Every symbol on one column: the others take that column's weight.
    Rows same = make_rows(10, 32, [](int) { return std::pair{3, 0.5f}; });
    dec = detail::refine_decisions(same.ptrs(), 32, 5);
    for (auto& d : dec) EXPECT_DOUBLE_EQ(d.score, 1.0);
}

TEST(Refinement, PortableAndAvx2PathsDecideAlike) {
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here";
    std::mt19937 gen(4);
    std::uniform_real_distribution<float> u(0.0f, 0.3f);
    Rows r{64, {}};
    for (int i = 0; i < 2000; ++i) {
        std::vector<float> row(3 * 64);
        for (float& v : row) v = u(gen);
        row[64 + i % 64] = 0.5f + u(gen);
        if (i % 7 == 0) row[i % 64] = row[64 + i % 64];  // ties across hops
        r.data.push_back(row);
    }
    detail::use_portable_features(true);
    const auto portable = detail::refine_decisions(r.ptrs(), 64, 5);
    detail::use_portable_features(false);
    const auto fast = detail::refine_decisions(r.ptrs(), 64, 5);
    ASSERT_EQ(portable.size(), fast.size());
    for (std::size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(portable[i].column, fast[i].column) << i;
        EXPECT_EQ(portable[i].score, fast[i].score) << i;
    }
}

TEST(Refinement, RunsOnLongBodiesOnly) {
    for (auto [p, need] : {std::pair{&XXXFAST, 300}, {&XXXFAST_NEW, 600}}) {
        for (int n : {need - 1, need}) {
            Decoder d(*p);
            const int m = int(d._body_cols.size());
            d.kind = FrameKind::file;
            d._body_start = 1;
            d._syms.push_back(TYPE_FILE);
            d._lv.push_back(0);
            d._srows.push(std::vector<float>(3 * m, 0.0f).data());
            for (int i = 0; i < n; ++i) {
                int col = i % m;
                std::vector<float> row(3 * m, 0.01f);
                row[m + col] = i == 0 ? 0.001f : 0.8f;  // the first too weak to read
                d._srows.push(row.data());
                d._syms.push_back(i == 7 ? std::nullopt : std::optional<int>(0));
                d._lv.push_back(0);
            }
            d._refine_body();
            if (n < need) {
                EXPECT_EQ(d._syms[8], std::nullopt);
                EXPECT_EQ(d._syms[1], 0);
                continue;
            }
            EXPECT_EQ(d._syms[1], std::nullopt);  // under REFINE_FLOOR
            EXPECT_EQ(d._syms[8], 7 % 32);        // unreadable before, read now
            if (m == 64) {
                EXPECT_EQ(d._syms[41], 8);  // column 40: tone 8 in bank 1
                EXPECT_EQ(d._lv[41], 1);
            }
        }
    }
}

// The end of a long frame (its refinement, bytes, Reed-Solomon blocks) is worked through
// over the next feed calls: the frame's events come some blocks later, the same as when
// the end runs at once, and the rows heard meanwhile do not pile up.
TEST(FrameEnd, LongFramesEndOverTheFollowingBlocks) {
    struct Case {
        const Profile* p;
        std::optional<ExtParams> ext;
        bool cut_short;  // given up before its end
    };
    const Case cases[] = {
        {&XXXFAST, ExtParams{37, true, 1}, false},      // refined, blocks
        {&XXFAST, ExtParams{37, false, 2}, false},      // blocks only
        {&XXXFAST, std::nullopt, false},                // refined, plain bytes
        {&XXXFAST_NEW, ExtParams{37, true, 1}, false},  // two banks, 6-bit stream
        {&XXXFAST, ExtParams{37, true, 1}, true},       // the tail missing
    };
    const Bytes data = pattern(8000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p->name() + (c.ext ? " fec " + std::to_string(c.ext->fec) : " plain") +
                     (c.cut_short ? " cut short" : ""));
        auto f = file_frame_symbols("long.bin", data,
                                    {.ext = c.ext, .with_levels = c.p->levels() > 1, .nbits = c.p->bits()});
        auto syms = rxtest::received(f.symbols, f.levels);
        for (std::size_t i = 40; i + 1 < syms.size(); i += 97) syms[i].tone.reset();
        syms.pop_back();  // the frame ends on its length
        if (c.cut_short) syms.resize(syms.size() - 40);
        ASSERT_GT(syms.size(), Decoder::END_SPREAD_MIN);
        auto run = [&](bool spread) {
            Decoder d(*c.p);
            rxtest::start_frame(d);
            d._final = !spread;  // the end at once
            DecoderEvents evs;
            bool ended = false;
            for (auto& s : syms)
                if ((ended = rxtest::feed_symbol(d, s, evs))) break;
            if (!ended) d._end_frame(evs, true);
            d._final = false;
            int blocks = 0;
            if (spread) {
                EXPECT_TRUE(evs.empty());
                EXPECT_FALSE(d.receiving);
                const std::vector<float> quiet(1200, 0.0f);
                while (evs.empty() && blocks < 1000) {
                    evs = d.feed(quiet);
                    ++blocks;
                    EXPECT_LE(d._frac.rows(), std::size_t(400 + 1200 / c.p->hop()));
                }
            }
            EXPECT_GT(d.last_good, 8000);
            EXPECT_EQ(d._srows.size(), 0u);
            return std::pair{evs, blocks};
        };
        auto [spread, blocks] = run(true);
        auto [once, none] = run(false);
        EXPECT_GE(blocks, c.p->refine() ? 2 : 1);
        EXPECT_EQ(spread, once);
        ASSERT_FALSE(spread.empty());
        auto* fe = std::get_if<FileEvent>(&spread.back());
        ASSERT_NE(fe, nullptr) << describe_event(spread.back());
        EXPECT_EQ(fe->crc_ok, c.ext && c.ext->fec > 0);  // the plain body keeps its damage
        if (fe->crc_ok) EXPECT_EQ(fe->data, data);
    }
}

TEST(Refinement, ScrambledBodiesAreUnscrambled) {
    Decoder d(XXXFAST);
    const int m = 32;
    d.kind = FrameKind::file;
    d._scrambled = true;
    d._body_start = 4;
    d._syms.assign(4, 0);
    for (int i = 0; i < 4; ++i) d._srows.push(std::vector<float>(3 * m, 0.0f).data());
    const auto key = _keystream_upto(400);
    for (int i = 0; i < 400; ++i) {
        std::vector<float> row(3 * m, 0.01f);
        row[m + i % m] = 0.8f;
        d._srows.push(row.data());
        d._syms.push_back(0);
    }
    d._refine_body();
    for (int i = 0; i < 400; ++i) EXPECT_EQ(d._syms[4 + i], floor_mod(i % m - key[i], 32));
}

// Past the first chunks a long frame's refinement values are kept in one byte each, on a
// log scale.
TEST(Refinement, CodedValuesKeepTheirRatios) {
    using detail::RefineRows;
    EXPECT_EQ(RefineRows::decode(RefineRows::encode(1.0f)), 1.0f);
    EXPECT_EQ(RefineRows::decode(RefineRows::encode(0.0f)), 0.0f);
    EXPECT_EQ(RefineRows::decode(RefineRows::encode(-0.5f)), 0.0f);
    EXPECT_TRUE(std::isnan(RefineRows::decode(RefineRows::encode(std::nanf("")))));
    EXPECT_EQ(RefineRows::decode(RefineRows::encode(100.0f)), RefineRows::decode(255));  // clamped
    EXPECT_EQ(RefineRows::decode(RefineRows::encode(1e-9f)), std::exp2(-14.0f));           // the smallest
    for (float v = 1e-4f; v < 3.0f; v *= 1.07f) {
        const float back = RefineRows::decode(RefineRows::encode(v));
        EXPECT_LT(std::abs(back / v - 1.0f), 0.022f) << v;
    }
    // Coded symbols read back through top() and value(), their hops as 0 (3 for NaN).
    RefineRows rows(32);
    std::vector<float> three(96, 0.0f);
    for (std::size_t i = 0; i <= rows.exact_symbols(); ++i) {
        three[32 + i % 32] = 0.8f;
        three[64] = i % 2 ? std::nanf("") : 0.25f;  // the third hop of column 0
        rows.push(three.data());
        three[32 + i % 32] = 0.0f;
    }
    const std::size_t last = rows.exact_symbols(), before = last - 1;
    float scratch[32];
    EXPECT_EQ(rows.top(before, scratch)[before % 32], 0.8f);
    EXPECT_NE(rows.top(before, scratch), scratch);
    const float* coded = rows.top(last, scratch);
    EXPECT_EQ(coded, scratch);
    EXPECT_NEAR(coded[last % 32], 0.8f, 0.8f * 0.022f);
    EXPECT_EQ(rows.value(last, last % 32), coded[last % 32]);
    EXPECT_EQ(rows.hop(before, before % 32), 1);
    EXPECT_EQ(rows.hop(last, last % 32), 0);
    EXPECT_EQ(rows.hop(last, 0), last % 2 ? 3 : 0);
}

// A body longer than the exact part of the store (coded values beyond it) is refined and
// repaired like a short one, scrambled and on the two-bank profile.
TEST(Refinement, BodiesPastTheExactStoreAreRefined) {
    for (const Profile* p : {&XXXFAST, &XXXFAST_NEW}) {
        Decoder probe(*p);
        const std::size_t exact = probe._srows.exact_symbols();
        const int bits = p->levels() > 1 ? p->bits() : 5;
        const std::size_t size = exact * std::size_t(bits) / 8 * 11 / 10;  // ~10 % past it
        const Bytes data = pattern(size);
        auto f = file_frame_symbols("past.bin", data,
                                    {.ext = ExtParams{37, true, 1}, .with_levels = p->levels() > 1, .nbits = p->bits()});
        auto syms = received(f.symbols, f.levels);
        std::mt19937 gen(3);
        for (std::size_t i = 40; i + 1 < syms.size(); ++i)
            if (gen() % 500 == 0) syms[i].tone.reset();
        ASSERT_GT(syms.size(), exact);
        Decoder d(*p);
        const auto evs = feed_symbols(d, syms);
        ASSERT_TRUE(kinds(evs) == "fec,file" || kinds(evs) == "fec,big_file,file") << kinds(evs);
        EXPECT_TRUE(std::get<FecEvent>(evs[0]).ok) << p->name();
        EXPECT_EQ(std::get<FileEvent>(evs.back()).data, data);
    }
}

}  // namespace
}  // namespace zelvo::tonecodec
