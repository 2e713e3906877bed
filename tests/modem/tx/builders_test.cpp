// The framing plan, the assembly and the public builders.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "tonecodec.hpp"
#include "tx_fixture.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {
namespace {

using testing::TempDir;

// Each test gets a fresh temporary directory with clips written for "abc123", so the
// identification audio of the callsigns "ab", "ab1" and similar can be built.
class Builders : public ::testing::Test {
protected:
    void SetUp() override { testing::write_clips(dir.path(), "abc123"); }

    // Every option set points at the fixture's clip directory. Only the timing comes from the
    // caller, through designated initializers.
    TransmitOptions opts(TransmitTiming t = {}) const {
        TransmitOptions o;
        o.audio_dir = dir.path();
        o.timing = t;
        return o;
    }

    TempDir dir;
};

// Returns the message of an InvalidValue, or an empty string when nothing is thrown. Other
// exception types propagate and fail the test.
std::string message_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const InvalidValue& e) {
        return e.what();
    }
    return "";
}

TEST_F(Builders, MessageWithDefaults) {
    // The newline becomes a space and "~" is dropped, while the trailing space is kept. A short
    // message in the fast profile goes as one 120-s burst between two identifications. The
    // estimate from the bare symbol count must agree with the built audio.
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

// ---------------------------------------------------------------- framing plan

// A message maker that records the extended headers it was asked for.
struct RecordingMaker {
    std::string text;
    std::vector<std::optional<ExtParams>> asked;
    // The returned maker captures this, so the RecordingMaker must outlive every call of it and
    // must not be moved while the function is in use.
    FrameMaker fn() {
        return [this](const std::optional<ExtParams>& ext) {
            asked.push_back(ext);
            return MadeFrame{frame_symbols(text, std::nullopt, ext), std::nullopt};
        };
    }
};

std::size_t body_run(const std::string& text) {
    const auto f = frame_symbols(text);
    // Skips the first 11 symbols and the last one and measures the longest run of equal symbols in
    // the rest.
    return longest_run(std::span<const int>(f).subspan(11, f.size() - 12));
}

TEST_F(Builders, PlanPlainUntilARunIsTooLong) {
    // "q" is symbol 0: a run of 40 stays plain, 41 is scrambled in an extended frame.
    RecordingMaker m40{std::string(40, 'q'), {}};
    ASSERT_EQ(body_run(m40.text), 40u);
    // A run of 40 asks for the frame once, with no extended header. A run of 41 asks a second
    // time, for a scrambled frame at burst code 23. The bursts then hold 1800 symbols: 120 s at 15
    // symbols per second.
    FramePlan p = _frame_plan(m40.fn(), "ab", opts());
    EXPECT_FALSE(p.every);
    EXPECT_EQ(p.framing, (FramingInfo{120, false, false}));
    EXPECT_EQ(m40.asked.size(), 1u);

    RecordingMaker m41{std::string(41, 'q'), {}};
    ASSERT_EQ(body_run(m41.text), 41u);
    p = _frame_plan(m41.fn(), "ab", opts());
    EXPECT_EQ(p.framing, (FramingInfo{120, true, true}));
    EXPECT_EQ(p.every, 1800);
    ASSERT_EQ(m41.asked.size(), 2u);
    EXPECT_FALSE(m41.asked[0]);
    EXPECT_EQ(m41.asked[1]->burst_code, 23);
    EXPECT_TRUE(m41.asked[1]->scramble);
    EXPECT_EQ(p.symbols, frame_symbols(m41.text, std::nullopt, ExtParams{23, true, 0}));
}

TEST_F(Builders, PlanWithErrorCorrectionAndTimeouts) {
    RecordingMaker m{"hello", {}};
    // Error correction needs the extended header from the first request, so even the plain attempt
    // asks with burst code 0 and level 2. The final framing is extended but not scrambled.
    FramePlan p = _frame_plan(m.fn(), "ab", opts({.fec = 2}));
    EXPECT_EQ(p.framing, (FramingInfo{120, false, true}));
    ASSERT_EQ(m.asked.size(), 2u);
    EXPECT_EQ(m.asked[0]->burst_code, 0);
    EXPECT_EQ(m.asked[0]->fec, 2);
    EXPECT_EQ(m.asked[1]->burst_code, 23);
    EXPECT_EQ(m.asked[1]->fec, 2);

    RecordingMaker dflt{"hello", {}};
    EXPECT_FALSE(_frame_plan(dflt.fn(), "ab", opts({.tot_s = 180.0})).every);

    // Time-out off: code 37, and no clip is read (this one cannot be).
    std::ofstream(dir.path() / "a.wav") << "junk";
    RecordingMaker off{"hello", {}};
    // With the time-out off the code is NO_TOT_CODE, and bursts last 480 s, or 7200 symbols at 15
    // per second. The junk clip written before proves that no clip is read on this path.
    p = _frame_plan(off.fn(), "ab", opts({.tot_s = 0}));
    EXPECT_EQ(off.asked[1]->burst_code, NO_TOT_CODE);
    EXPECT_EQ(p.framing, (FramingInfo{480, false, true}));
    EXPECT_EQ(p.every, 7200);
    RecordingMaker sixty{"hello", {}};
    // With a time-out set, the clip lengths are needed, so the unreadable clip makes the plan
    // fail.
    EXPECT_ANY_THROW(_frame_plan(sixty.fn(), "ab", opts({.tot_s = 60})));
}

TEST_F(Builders, PlanUnderATimeout) {
    RecordingMaker m{std::string(3000, 'w'), {}};
    const FramePlan p = _frame_plan(m.fn(), "ab", opts({.tot_s = 60}));
    const ClipSeconds c = _clip_seconds("ab", dir.path());
    // The code is computed from the plain frame plus the three symbols of the extended header. A
    // code c gives bursts of 5 × (c + 1) s, so code 23 is the 120-s default.
    const int code = _burst_code_for_tot(frame_symbols(m.text).size() + 3, 60, 0.5, FAST, c.voice_s, c.site_s);
    EXPECT_EQ(m.asked[1]->burst_code, code);
    EXPECT_EQ(p.framing.burst_s, 5 * (code + 1));
    EXPECT_EQ(p.every, burst_every_for(code, FAST));
    // Too short for the keying tone and callsign alone: nothing is built.
    TransmitOptions o = opts({.tot_s = 30});
    o.lead_in = 25;
    try {
        build_transmission("ab", "hi", o);
        FAIL();
    } catch (const InvalidValue& e) {
        // rfind with position 0 checks only that the message starts with this text.
        EXPECT_EQ(std::string(e.what()).rfind("A 30 s radio time-out is too short", 0), 0u);
    }
}

// ---------------------------------------------------------------- assembly

TEST_F(Builders, AssembleRefusals) {
    const auto f = frame_symbols("hi");
    // A pause of 30.5 s, a negative one and NaN are all refused with one message, while exactly 30
    // s is accepted. The lead-in and the keying tone are refused when they are not a number or are
    // absurdly long.
    for (double pause : {30.5, -0.1, std::nan("")}) {
        try {
            assemble("ab", f, opts({.pause_s = pause}));
            FAIL() << pause;
        } catch (const InvalidValue& e) {
            EXPECT_STREQ(e.what(), "The pause between bursts must be 0 to 30 seconds.");
        }
    }
    EXPECT_NO_THROW(assemble("ab", f, opts({.pause_s = 30})));
    TransmitOptions o = opts();
    o.lead_in = std::nan("");
    EXPECT_THROW(assemble("ab", f, o), InvalidValue);
    o = opts({.key_s = 1e12});
    EXPECT_THROW(assemble("ab", f, o), InvalidValue);
}

// tones_s adds up the seconds of every burst and identification frame, piece by piece.
TEST_F(Builders, TonesSecondsAddUpPieceByPiece) {
    const auto f = frame_symbols(std::string(300, 'w'));
    // Several burst lengths are tried so that frames are cut at different places. tones_s must
    // equal the layout's tone and id-tone pieces exactly, not within a tolerance.
    for (int every : {75, 97, 130}) {
        TransmitOptions o = opts({.id_data = true});
        const Transmission tx = assemble("ab", f, o, every);
        const IdFrames ids = *_id_frames("ab", FAST);
        const ClipSeconds c = _clip_seconds("ab", dir.path(), false, true);
        double sum = 0.0;
        for (const auto& p : _layout(f, o.lead_in, FAST, c.voice_s, c.site_s,
                                     LayoutOptions{.every = every, .id_frames = &ids}))
            if (p.kind == PieceKind::tones || p.kind == PieceKind::idtones)
                sum += double(p.symbols.size() * std::size_t(FAST.sym())) / FS;
        EXPECT_EQ(tx.info.tones_s, sum) << every;
    }
}

TEST_F(Builders, AssembleWebsiteAndIdentificationFrames) {
    write_wav(dir.path() / "website.wav", testing::padded_tone(500, 0.6, 0.1, 0.3));
    const auto f = frame_symbols("hi");
    Transmission with = assemble("ab", f, opts());
    EXPECT_GT(with.info.website_s, 0.0);
    EXPECT_EQ(with.info.total_s, double(with.audio.size()) / FS);
    Transmission without = assemble("ab", f, opts({.website = false}));
    EXPECT_EQ(without.info.website_s, 0.0);
    // The website clip adds its own length plus the gap TONES_TO_VOICE_S between tones and voice.
    EXPECT_NEAR(with.info.total_s - without.info.total_s, with.info.website_s + TONES_TO_VOICE_S, 1e-9);

    // A callsign with a skipped character still gets identification frames. A recent
    // identification (since_id_s) or a callsign with nothing sendable turns them off without an
    // error.
    Transmission ids = assemble("ab#1", f, opts({.id_data = true}));
    EXPECT_EQ(ids.info.id_data, true);
    EXPECT_EQ(ids.info.callsign_skipped, (std::vector<std::string>{"#"}));
    EXPECT_EQ(ids.info.ids, 2);
    Transmission rule = assemble("ab", f, opts({.since_id_s = 10.0, .id_data = true}));
    EXPECT_EQ(rule.info.id_data, false);
    Transmission none = assemble("#", f, opts({.id_data = true}));
    EXPECT_EQ(none.info.id_data, false);
}

// ---------------------------------------------------------------- builders

TEST_F(Builders, CompressionOfMessages) {
    Transmission plain = build_transmission("ab", "hi there", opts({.compress = 0}));
    EXPECT_FALSE(plain.info.compress);

    // Too short to pay: a text frame with both counts.
    Transmission small = build_transmission("ab", "hi there", opts({.compress = 1}));
    ASSERT_TRUE(small.info.compress);
    EXPECT_FALSE(small.info.compress->packed);
    EXPECT_TRUE(small.info.compress->plain_tones && small.info.compress->packed_tones);
    EXPECT_FALSE(small.info.name);

    // Lossy without packing: the reduced text is sent.
    Transmission lossy = build_transmission("ab", "Hello,,,   World!!!", opts({.compress = 3}));
    EXPECT_EQ(lossy.info.text, squeeze::lossy_text("Hello,,,   World!!!", 2));
    ASSERT_TRUE(lossy.info.compress && lossy.info.compress->lossy);
    EXPECT_NE(lossy.info.compress->lossy->find(" -> "), std::string::npos);

    // Blank messages are never packed.
    const TextPlan blank = compress_text_plan("   ", 1);
    EXPECT_FALSE(blank.container);
    EXPECT_FALSE(blank.info.plain_tones);

    // A long repetitive message goes as the compressed file.
    std::string text;
    for (int i = 0; i < 60; ++i) text += "the quick brown fox jumps over the lazy dog ";
    Transmission packed = build_transmission("ab", text + "~", opts({.fec = 1, .compress = 1}));
    EXPECT_EQ(packed.info.name, "m.zelz");
    EXPECT_TRUE(packed.info.over_usual.has_value());
    EXPECT_EQ(packed.info.warn_bytes, FAST.warn_bytes());
    EXPECT_EQ(packed.info.text, text);
    EXPECT_EQ(packed.info.dropped, (std::vector<std::string>{"~"}));
    EXPECT_EQ(packed.info.fec, 1);
    ASSERT_TRUE(packed.info.compress);
    EXPECT_TRUE(packed.info.compress->packed);
    EXPECT_LT(*packed.info.compress->packed_tones, *packed.info.compress->plain_tones);
    EXPECT_EQ(packed.info.total_s, double(packed.audio.size()) / FS);
    const auto packed_json = packed.info.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : packed_json.items()) keys.push_back(k);
    // Packed messages add the file keys name, over_usual and warn_bytes, plus compress, to the key
    // order a plain message has.
    EXPECT_EQ(keys, (std::vector<std::string>{"total_s", "longest_keyed_s", "ids", "id_times", "bursts",
                                              "ends_with_id", "callsign_skipped", "voice_s", "website_s",
                                              "tones_s", "profile", "morse", "id_data", "name", "over_usual",
                                              "warn_bytes", "fec", "burst_s", "scrambled", "extended", "text",
                                              "dropped", "compress"}));

    // A negative mode: described, nothing packed.
    const TextPlan neg = compress_text_plan("abc", -1);
    // A negative mode only describes the text: after is its 3 bytes, and nothing is packed.
    EXPECT_EQ(neg.info.mode, -1);
    EXPECT_EQ(neg.info.after, 3u);
    EXPECT_FALSE(neg.info.packed);
}

TEST_F(Builders, ErrorCorrectionLevelIsCheckedFirst) {
    // An error-correction level outside 0 to 4 is reported before compression or file handling can
    // fail for another reason.
    for (int fec : {5, -1}) {
        EXPECT_EQ(message_error([&] { build_transmission("ab", "hi", opts({.fec = fec, .compress = 4})); }),
                  "Error correction level must be 0 to 4.");
        EXPECT_EQ(message_error([&] { build_file_transmission("ab", std::string(300, 'x'), "d", opts({.fec = fec})); }),
                  "Error correction level must be 0 to 4.");
    }
}

TEST_F(Builders, PathsAndDroppedCharacters) {
    TransmitOptions o = opts();
    // An empty path still gives a server frame with eight spaces of path. "~" appears twice in the
    // text but is listed once.
    o.path = "";
    Transmission tx = build_transmission("ab", "x~y~z\u00e9", o);
    EXPECT_EQ(tx.info.path, "        ");
    EXPECT_EQ(tx.info.dropped, (std::vector<std::string>{"~", "\u00e9"}));
    o.path = "Echo-Server";
    EXPECT_EQ(build_transmission("ab", "hi", o).info.path, "echoserv");
}

TEST_F(Builders, Files) {
    // A file of exactly warn_bytes (10000 in the fast profile) is not over the usual size; one
    // byte more is. The directory part of the name, including a backslash one, is removed.
    const std::string at(std::size_t(FAST.warn_bytes()), 'x');
    Transmission f = build_file_transmission("ab", "dir\\report.txt", at, opts());
    EXPECT_EQ(f.info.name, "report.txt");
    EXPECT_EQ(f.info.over_usual, false);
    EXPECT_EQ(f.info.warn_bytes, 10000);
    EXPECT_FALSE(f.info.compress);
    EXPECT_EQ(f.info.total_s, double(f.audio.size()) / FS);
    EXPECT_EQ(build_file_transmission("ab", "r.txt", at + "x", opts()).info.over_usual, true);

    // The name is the second argument: 200 one-byte characters are cut to 150, while a 300-byte
    // name is refused.
    EXPECT_EQ(build_file_transmission("ab", std::string(200, 'n'), "d", opts()).info.name->size(), 150u);
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "\u4e2d";  // 300 bytes of UTF-8
    EXPECT_EQ(message_error([&] { build_file_transmission("ab", wide, "d", opts()); }),
              "File name is too long (255 bytes max).");

    // Compressed: sent as the container, described by prepare_file.
    Transmission c = build_file_transmission("ab", "big.txt", std::string(5000, 'a'), opts({.compress = 1}));
    EXPECT_EQ(c.info.name, "big.txt.zelz");
    ASSERT_TRUE(c.info.compress);
    EXPECT_TRUE(c.info.compress->packed);
    EXPECT_EQ(c.info.compress->before, 5000u);
    const auto neg = build_file_transmission("ab", "n.txt", "abc", opts({.compress = -2}));
    ASSERT_TRUE(neg.info.compress);
    EXPECT_FALSE(neg.info.compress->packed);

    // Amplitude and bank profiles carry their levels through to the audio.
    for (const Profile* p : {&AXFAST, &XXXFAST_NEW}) {
        Transmission t = build_file_transmission("ab", "f.bin", std::string(64, '\x5a'), opts({.profile = p}));
        EXPECT_EQ(t.info.profile, p->name());
        EXPECT_EQ(t.info.total_s, double(t.audio.size()) / FS);
    }
}

// ---------------------------------------------------------------- identification

TEST_F(Builders, IdTransmissionAudioForm) {
    const Transmission tx = build_id_transmission("ab", opts());
    const Audio voice = callsign_audio("ab", 0.7, dir.path()).audio;
    // The audio is 12000 silent samples, 120000 samples of keying tone, the voice clip starting at
    // sample 132000, then 7200 more samples. With key_s 0 only the keying tone goes.
    ASSERT_EQ(tx.audio.size(), 12000 + 120000 + voice.size() + 7200);
    for (std::size_t i = 0; i < 12000; ++i) ASSERT_EQ(tx.audio[i], 0.0f);
    EXPECT_TRUE(std::equal(voice.begin(), voice.end(), tx.audio.begin() + 132000));
    EXPECT_EQ(tx.info.ids, 1);
    // The whole transmission is one keyed stretch without bursts. The identification time falls
    // 0.3 s before its end.
    EXPECT_NEAR(tx.info.id_times.at(0), tx.info.total_s - 0.3, 1e-12);
    EXPECT_EQ(tx.info.longest_keyed_s, tx.info.total_s);
    EXPECT_EQ(tx.info.bursts, 0);
    EXPECT_FALSE(tx.info.ends_with_id);
    EXPECT_FALSE(tx.info.profile);
    EXPECT_FALSE(tx.info.id_data);
    EXPECT_EQ(tx.info.tones_s, 0.0);

    EXPECT_EQ(build_id_transmission("ab", opts({.key_s = 0})).audio.size(), 12000 + voice.size() + 7200);
    for (bool id_data : {false, true})
        EXPECT_EQ(message_error([&] { build_id_transmission("  ", opts({.id_data = id_data})); }),
                  "Enter your callsign first.");
}

TEST_F(Builders, IdTransmissionFrameForm) {
    const Transmission tx = build_id_transmission("ab#", opts({.profile = &AXFAST, .id_data = true}));
    EXPECT_EQ(tx.info.id_data, true);
    EXPECT_EQ(tx.info.callsign_skipped, (std::vector<std::string>{"#"}));
    EXPECT_EQ(tx.info.voice_s, tx.info.tones_s);
    const auto frame = id_frame_symbols("ab#", "alone");
    // The frame's own first 11 symbols are replaced by the profile's preamble. Since the tones add
    // 48 symbols to the frame, that preamble is 59 symbols long. Its levels are padded with -1 for
    // the frame symbols.
    EXPECT_NEAR(tx.info.tones_s, double(frame.size() + 48) * AXFAST.sym_s(), 1e-9);
    std::vector<int> syms = _preamble(AXFAST).symbols;
    syms.insert(syms.end(), frame.begin() + 11, frame.end());
    std::vector<int> lv = *_preamble(AXFAST).levels;
    lv.resize(syms.size(), -1);
    const Audio tones = modulate(syms, 0.7, AXFAST, lv);
    // The tones must start at sample 132000, where the voice would start in the audio form.
    EXPECT_TRUE(std::equal(tones.begin(), tones.end(), tx.audio.begin() + 132000));
}

// In the slowest profile an identification frame (48 s) before a full 120-s burst would
// keep the radio keyed past the default time-out: the bursts are shortened to fit.
TEST_F(Builders, DefaultTimeoutStillBoundsKeyedStretches) {
    const std::string text = "the quick brown fox jumps over the lazy dog and runs on 1234567890 times";
    // The bound is the default time-out less its margin. Keeping it here requires an extended
    // frame with bursts shorter than BURST_S, and the estimate must follow the same shortening.
    const Transmission tx = build_transmission("ab", text, opts({.profile = &SLOWEST, .id_data = true}));
    EXPECT_LE(tx.info.longest_keyed_s, DEFAULT_TOT_S - TOT_MARGIN_S);
    EXPECT_EQ(tx.info.extended, true);
    EXPECT_LT(*tx.info.burst_s, BURST_S);
    const auto n = frame_symbols(text).size();
    EXPECT_NEAR(estimate("ab", n, opts({.profile = &SLOWEST, .id_data = true})).total_s, tx.info.total_s, 1e-6);
    // Without identification frames the plain framing stays.
    EXPECT_EQ(build_transmission("ab", text, opts({.profile = &SLOWEST})).info.extended, false);
}

// The default time-out never refuses a transmission: where no burst length can keep a
// long lead-in under it, the profile's own framing goes out as it would anyway.
TEST_F(Builders, DefaultTimeoutNeverRefuses) {
    TransmitOptions o = opts();
    // A 200-s lead-in cannot fit under any burst length. Without error correction the plain
    // framing is kept, and with it, the extended framing at code 23; neither throws.
    o.lead_in = 200;
    Transmission tx;
    ASSERT_NO_THROW(tx = build_transmission("ab", "hi", o));
    EXPECT_EQ(tx.info.extended, false);
    EXPECT_EQ(tx.info.burst_s, BURST_S);
    const auto n = frame_symbols("hi").size();
    AirTimeEstimate e;
    ASSERT_NO_THROW(e = estimate("ab", n, o));
    EXPECT_NEAR(e.total_s, tx.info.total_s, 1e-9);
    EXPECT_EQ(e.burst_s, BURST_S);
    // With error correction: extended at code 23, as at any default time-out.
    o.timing.fec = 2;
    ASSERT_NO_THROW(tx = build_transmission("ab", "hi", o));
    EXPECT_EQ(tx.info.extended, true);
    EXPECT_EQ(tx.info.burst_s, BURST_S);
    // With error correction, the estimate is given the size of the extended frame, so both totals
    // count the same symbols.
    ASSERT_NO_THROW(e = estimate("ab", frame_symbols("hi", std::nullopt, ExtParams{0, false, 2}).size(), o));
    EXPECT_NEAR(e.total_s, tx.info.total_s, 1e-9);
}

// The station always identifies: without clips the callsign goes in Morse code.
TEST(MorseFallback, TransmissionsWithoutClipsStillIdentify) {
    TempDir empty;
    TransmitOptions o;
    o.audio_dir = empty.path();
    // With an empty clip directory the callsign goes in Morse code. voice_s is then the length of
    // that Morse audio, and both the JSON form and the identification transmission report the
    // fallback.
    const Transmission tx = build_transmission("N0CALL", "hello", o);
    EXPECT_EQ(tx.info.ids, 2);
    EXPECT_TRUE(tx.info.morse);
    EXPECT_TRUE(tx.info.morse_fallback);
    EXPECT_EQ(tx.info.voice_s, double(morse_callsign("N0CALL").audio.size()) / FS);
    EXPECT_EQ(tx.info.to_json()["morse_fallback"], true);
    const Transmission id = build_id_transmission("N0CALL", o);
    EXPECT_TRUE(id.info.morse_fallback);
    EXPECT_EQ(id.info.ids, 1);
    // The estimate counts the same Morse callsign.
    EXPECT_NEAR(estimate("N0CALL", frame_symbols("hello").size(), o).total_s, tx.info.total_s, 1e-9);
}

// ---------------------------------------------------------------- estimate

TEST_F(Builders, EstimateCases) {
    AirTimeEstimate e = estimate("ab", 200, opts());
    EXPECT_EQ(e.bursts, 1);
    EXPECT_EQ(e.burst_s, 120);
    const double t200 = e.total_s, t203 = estimate("ab", 203, opts()).total_s;
    // With the time-out off, 200 symbols cost as much as 203 plain ones: the extended header's
    // three symbols. With error correction the count is taken as given, so the total equals that
    // of 200.
    e = estimate("ab", 200, opts({.tot_s = 0}));
    EXPECT_EQ(e.burst_s, 480);
    EXPECT_NEAR(e.total_s, t203, 1e-9);
    EXPECT_NEAR(estimate("ab", 200, opts({.tot_s = 0, .fec = 2})).total_s, t200, 1e-9);
    TransmitOptions late = opts({.tot_s = 45});
    // Nothing fits under 45 s once the keying tone ends past 40 s, so the estimate refuses.
    late.lead_in = 36;  // the keying tone alone then ends past 40 s
    EXPECT_THROW(estimate("ab", 200, late), InvalidValue);
    // The estimate does not change with the compression mode. Frames of 5 and 12 symbols come out
    // at the same total.
    EXPECT_EQ(estimate("ab", 5000, opts({.compress = 3})).to_json(), estimate("ab", 5000, opts()).to_json());
    EXPECT_NEAR(estimate("ab", 5, opts()).total_s, estimate("ab", 12, opts()).total_s, 1e-12);
    EXPECT_EQ(estimate_seconds("ab", 777, opts({.tot_s = 60})), estimate("ab", 777, opts({.tot_s = 60})).total_s);
}

// Durations no transmission can have are refused, as the builders refuse them, rather
// than turned into whole samples.
TEST_F(Builders, EstimateRefusesDurationsThatAreNoNumber) {
    const double nan = std::nan(""), huge = 1e300;
    // NaN and 1e300 are refused with each option's own message, not converted to a sample count.
    for (double v : {nan, huge}) {
        TransmitOptions o = opts();
        o.lead_in = v;
        EXPECT_EQ(message_error([&] { estimate("ab", 200, o); }), "The lead-in must be 0 to 3600 seconds.");
        o = opts({.key_s = v});
        EXPECT_EQ(message_error([&] { estimate("ab", 200, o); }), "The keying tone must be 0 to 3600 seconds long.");
        o = opts();
        o.end_tone_s = v;
        EXPECT_EQ(message_error([&] { estimate("ab", 200, o); }), "The end tone must be 0 to 3600 seconds long.");
        o = opts({.pause_s = v});
        EXPECT_EQ(message_error([&] { estimate("ab", 200, o); }), "The pause between bursts must be 0 to 30 seconds.");
    }
    // Values the estimate has always taken still work.
    EXPECT_NO_THROW(estimate("ab", 200, opts({.pause_s = 31})));
}

TEST_F(Builders, DescriptionAsJson) {
    const Transmission tx = build_transmission("ab", "hi", opts());
    const auto j = tx.info.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // A plain message's description has no file or compression keys, and this key order is the
    // order of the JSON output.
    EXPECT_EQ(keys, (std::vector<std::string>{"total_s", "longest_keyed_s", "ids", "id_times", "bursts",
                                              "ends_with_id", "callsign_skipped", "voice_s", "website_s",
                                              "tones_s", "profile", "morse", "id_data", "text", "dropped",
                                              "fec", "burst_s", "scrambled", "extended"}));
}

}  // namespace
}  // namespace zelvo::tonecodec
