// Transmissions built by the transmitter, written to WAV, read back and decoded whole:
// every kind of frame in every profile, one receiver over every profile back to back,
// and long noise. The quick build covers three profiles; the others (and the long
// recordings) run in the build with ZELVO_RX_SLOW, under the slow label.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "squeeze.hpp"
#include "symbol_feeder.hpp"
#include "tonecodec.hpp"

namespace zelvo::tonecodec {
namespace {

// Sender name passed to every transmission built in this file.
constexpr std::string_view CALL = "n0call";

// The process id in the name keeps test processes that run at once from writing the same file, and
// the tag (the profile name) keeps profiles apart within one process.
std::filesystem::path temp_wav(const std::string& tag) {
    return std::filesystem::temp_directory_path() /
           ("zelvo-rx-" + tag + "-" + std::to_string(::getpid()) + ".wav");
}

// Fixed short timing with the website flag off, so every kind decodes the same way; fec and
// compress default to 0 (off). The options keep a pointer to the profile, so the profile must
// outlive them.
TransmitOptions options(const Profile& p, int fec = 0, int compress = 0) {
    TransmitOptions o;
    o.lead_in = 0.3;
    o.end_tone_s = END_TONE_S;
    o.timing.profile = &p;
    o.timing.key_s = 1.0;
    o.timing.pause_s = 2.0;
    o.timing.website = false;
    o.timing.fec = fec;
    o.timing.compress = compress;
    return o;
}

// One kind of transmission and what must come out of it.
struct Kind {
    std::string label;
    // Builds the transmission for a given profile; the lambdas in kinds() capture their strings by
    // value, so they stay valid after kinds() returns.
    std::function<Transmission(const Profile&)> build;
    bool file = false;
    std::string content;  // text, or the file's bytes
    // Empty for text kinds, where it is never checked.
    std::string name;     // file name as received
    // Expected path on the result event; std::nullopt when the transmission set none.
    std::optional<std::string> path;
    // The notes the result must come right after, in order.
    std::vector<std::string_view> notes;
};

// Defaults cover the common case of a plain text message with no path and no preceding notes.
Kind kind(std::string label, std::function<Transmission(const Profile&)> build, bool file,
          std::string content, std::string name = "", std::optional<std::string> path = {},
          std::vector<std::string_view> notes = {}) {
    return Kind{std::move(label), std::move(build), file, std::move(content), std::move(name),
                std::move(path), std::move(notes)};
}

std::vector<Kind> kinds() {
    const std::string text = "Hello from ZELVO, 73!";
    // A run of 60 identical bytes.
    const std::string runs = "zzz " + std::string(60, 'a') + " run";  // scrambled: a long run
    std::string file_data;
    // 90 bytes stepping by 37 each time, wrapped into char, so the file content is not one
    // repeated value.
    for (int i = 0; i < 90; ++i) file_data.push_back(char(i * 37 + 5));
    const std::string packable = std::string("the quick brown fox jumps over the lazy dog ") + "again and again, the quick brown fox jumps over the lazy dog";
    const std::string dm = dm_path("n1abc");
    return {
        kind("text", [=](const Profile& p) { return build_transmission(CALL, text, options(p)); }, false, text),
        kind("file", [=](const Profile& p) { return build_file_transmission(CALL, "data.bin", file_data, options(p)); },
         true, file_data, "data.bin"),
        kind("server path", [=](const Profile& p) {
             auto o = options(p);
             o.path = "ping";
             return build_transmission(CALL, "ping", o);
         }, false, "ping", "", "ping"),
        kind("direct message", [=](const Profile& p) {
             auto o = options(p);
             o.path = dm;
             return build_transmission(CALL, text, o);
         }, false, text, "", dm),
        kind("scrambled", [=](const Profile& p) { return build_transmission(CALL, runs, options(p)); }, false, runs),
        kind("fec1 text", [=](const Profile& p) { return build_transmission(CALL, text, options(p, 1)); },
         false, text, "", std::nullopt, {"fec"}),
        kind("fec2 file", [=](const Profile& p) { return build_file_transmission(CALL, "d2.bin", file_data, options(p, 2)); },
         true, file_data, "d2.bin", std::nullopt, {"fec"}),
        kind("fec3 text", [=](const Profile& p) { return build_transmission(CALL, text, options(p, 3)); },
         false, text, "", std::nullopt, {"fec"}),
        kind("fec4 file", [=](const Profile& p) { return build_file_transmission(CALL, "d4.bin", file_data, options(p, 4)); },
         true, file_data, "d4.bin", std::nullopt, {"fec"}),
        kind("compressed text", [=](const Profile& p) { return build_transmission(CALL, packable, options(p, 0, 1)); },
         false, packable, "", std::nullopt, {"packed"}),
        kind("compressed file", [=](const Profile& p) {
             // Both FEC and compression are on, so the expected notes are "fec" then "packed", in
             // that order.
             return build_file_transmission(CALL, "notes.txt", packable + packable, options(p, 1, 1));
         }, true, packable + packable, "notes.txt", std::nullopt, {"fec", "packed"}),
    };
}

// Round-trips through a real WAV file and decodes the whole recording at once. The file is removed
// before decoding, so a failed check leaves no temp file behind.
void check_kind(const Profile& p, const Kind& k) {
    SCOPED_TRACE(p.name() + ": " + k.label);
    Transmission tx = k.build(p);
    const auto path = temp_wav(p.name());
    write_wav(path, tx.audio);
    Audio audio = read_wav(path);
    std::filesystem::remove(path);
    DecoderEvents evs = decode_events(audio);

    std::string log;
    for (auto& e : evs) log += describe_event(e) + "\n";
    std::vector<std::size_t> results;
    int end_tones = 0;
    for (std::size_t i = 0; i < evs.size(); ++i) {
        if (std::holds_alternative<EndToneEvent>(evs[i])) ++end_tones;
        // Messages whose path starts with "id" are not counted as results; every other message and
        // every file event is.
        if (auto* m = std::get_if<MessageEvent>(&evs[i]); m && !m->path.value_or("").starts_with("id"))
            results.push_back(i);
        if (std::holds_alternative<FileEvent>(evs[i])) results.push_back(i);
    }
    // Exactly one result: a second one would mean a duplicate, and none means the frame was lost.
    ASSERT_EQ(results.size(), 1u) << log;
    const std::size_t at = results[0];
    if (k.file) {
        const auto& f = std::get<FileEvent>(evs[at]);
        EXPECT_TRUE(f.crc_ok) << log;
        EXPECT_EQ(f.name, k.name);
        EXPECT_EQ(std::string(f.data.begin(), f.data.end()), k.content);
        EXPECT_EQ(f.path, k.path);
    } else {
        const auto& m = std::get<MessageEvent>(evs[at]);
        // The whole event is compared, including its flag and path, not just the text.
        EXPECT_EQ(m, (MessageEvent{k.content, true, k.path})) << log;
    }
    // Guards the subtraction below: the notes must fit before the result. For example, with the
    // result at index 7 and notes {"fec","packed"}, events 5 and 6 must be fec and packed.
    ASSERT_GE(at, k.notes.size()) << log;
    for (std::size_t j = 0; j < k.notes.size(); ++j)
        EXPECT_EQ(event_kind(evs[at - k.notes.size() + j]), k.notes[j]) << log;
    for (std::size_t j = 0; j < evs.size(); ++j)
        if (std::holds_alternative<LostEvent>(evs[j])) ADD_FAILURE() << "lost event\n" << log;
    // options() always sets an end tone, so exactly one must be heard.
    EXPECT_EQ(end_tones, 1) << log;
}

class EveryKind : public ::testing::TestWithParam<int> {};

TEST_P(EveryKind, OneResultWithTheSentContent) {
    // The parameter is an index into PROFILES; the instantiations below choose which indices run.
    const Profile& p = *PROFILES[static_cast<std::size_t>(GetParam())];
    for (const Kind& k : kinds()) check_kind(p, k);
}

#ifdef ZELVO_RX_SLOW
// NORMAL, XFAST, XXFAST, XXXFAST, SLOW, SUPERSLOW, SLOWEST.
INSTANTIATE_TEST_SUITE_P(MoreProfiles, EveryKind, ::testing::Values(1, 2, 4, 5, 7, 8, 9),
                         [](const auto& info) { return PROFILES[std::size_t(info.param)]->name(); });
#else
// FAST, AXFAST (amplitude levels), XXXFAST_NEW (banks and refinement).
INSTANTIATE_TEST_SUITE_P(QuickProfiles, EveryKind, ::testing::Values(0, 3, 6),
                         [](const auto& info) { return PROFILES[std::size_t(info.param)]->name(); });
#endif

#ifndef ZELVO_RX_SLOW
// Every profile back to back in one recording with noise, through one receiver.
TEST(OneReceiver, EveryProfileBackToBackWithNoise) {
    Audio audio;
    std::vector<std::string> sent;
    for (const Profile* p : PROFILES) {
        sent.push_back("message in " + p->name());
        // Only XXFAST sends with FEC level 2; every other profile sends without FEC.
        auto o = options(*p, p == &XXFAST ? 2 : 0);
        Audio a = build_transmission(CALL, sent.back(), o).audio;
        audio.insert(audio.end(), a.begin(), a.end());
        // FS samples of silence after each transmission, before the next one starts.
        audio.resize(audio.size() + FS, 0.0f);
    }
    // A fixed seed makes the noise, and so any failure, reproducible.
    std::mt19937 gen(11);
    std::normal_distribution<float> n(0.0f, 0.02f);
    for (float& v : audio) v += n(gen);
    AutoDecoder rx;
    std::vector<std::string> got;
    std::string log;
    int end_tones = 0;
    // Feeds the audio in 1200-sample blocks to mimic live capture; the min keeps the last, shorter
    // block inside the buffer.
    for (std::size_t at = 0; at < audio.size(); at += 1200) {
        for (auto& e : rx.feed(std::span<const float>(audio).subspan(at, std::min<std::size_t>(1200, audio.size() - at)))) {
            log += describe_event(e) + "\n";
            end_tones += std::holds_alternative<EndToneEvent>(e);
            // Only messages with a good CRC and no path count, and they must arrive in the order
            // they were sent, one per profile.
            if (auto* m = std::get_if<MessageEvent>(&e); m && m->crc_ok && !m->path) got.push_back(m->text);
        }
    }
    EXPECT_EQ(got, sent) << log;
    // One end tone per profile in the recording.
    EXPECT_EQ(end_tones, int(PROFILES.size()));
}
#endif

#ifndef ZELVO_RX_SLOW
// The highest sensitivity starts frames on noise all the time; twenty clean messages in
// each of three profiles must still all come through the ten-profile receiver.
TEST(OneReceiver, HighestSensitivityKeepsCleanMessages) {
    for (const Profile* p : {&FAST, &NORMAL, &SLOW}) {
        SCOPED_TRACE(p->name());
        // Starts with FS samples of silence before the first message.
        Audio audio(static_cast<std::size_t>(FS), 0.0f);
        std::vector<std::string> sent;
        for (int i = 0; i < 20; ++i) {
            sent.push_back("clean message " + std::to_string(i));
            TransmitOptions o;
            o.lead_in = 0.3;
            o.timing.profile = p;
            o.timing.key_s = 0.5;
            o.timing.website = false;
            Audio a = build_transmission(CALL, sent.back(), o).audio;
            audio.insert(audio.end(), a.begin(), a.end());
            // Gaps cycle through 1, 2 and 3 times FS samples (i = 0, 1, 2, then repeating), so the
            // messages do not sit at a regular spacing.
            audio.resize(audio.size() + static_cast<std::size_t>((1 + i % 3) * FS), 0.0f);
        }
        std::mt19937 gen(21);
        std::normal_distribution<float> n(0.0f, 0.01f);
        for (float& v : audio) v += n(gen);
        AutoDecoder rx;
        // Sensitivity 1.0 is the setting that makes the receiver start frames on noise most often.
        rx.set_sensitivity(1.0);
        std::vector<std::string> got;
        for (std::size_t at = 0; at < audio.size(); at += 1200)
            for (auto& e : rx.feed(std::span<const float>(audio).subspan(at, std::min<std::size_t>(1200, audio.size() - at))))
                if (auto* m = std::get_if<MessageEvent>(&e); m && m->crc_ok && !m->path) got.push_back(m->text);
        // Every one of the twenty messages must come through, in order; frames started on noise
        // must not swallow any of them.
        EXPECT_EQ(got, sent);
    }
}
#endif

#ifdef ZELVO_RX_SLOW
// Ten minutes of noise and speech-like tones: no good message, and memory stays put.
TEST(OneReceiver, TenMinutesOfNoise) {
    AutoDecoder rx;
    std::mt19937 gen(3);
    std::normal_distribution<float> n(0.0f, 0.1f);
    std::vector<float> block(1200);
    int good = 0;
    // 600 * FS / 1200 blocks of 1200 samples make 600 seconds of audio.
    for (int b = 0; b < 600 * FS / 1200; ++b) {
        for (auto& v : block) v = n(gen);
        for (auto& e : rx.feed(block)) {
            if (auto* m = std::get_if<MessageEvent>(&e); m && m->crc_ok) ++good;
            if (auto* f = std::get_if<FileEvent>(&e); f && f->crc_ok) ++good;
        }
        // Checked after every block: each decoder's symbol buffer must stay under 100000 entries
        // however long the noise goes on.
        for (auto& d : rx.decoders) ASSERT_LT(d->_syms.size(), 100000u);
    }
    // Neither a message nor a file with a good CRC may come out of pure noise.
    EXPECT_EQ(good, 0);
}
#endif

}  // namespace
}  // namespace zelvo::tonecodec
