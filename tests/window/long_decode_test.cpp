// A long recording decoded through the Receive tab while the window goes on: the log
// equals that of decoding on the window thread in one go.
#include "desk_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "wavfile.hpp"

namespace desktest {
namespace {

constexpr std::size_t FS = 24000;

// Cues of a scripted 5-minute recording (the half hour with the modem's receiver is a
// slow test). Notes and the frame they belong to arrive in
// consecutive seconds, so that the worker hands them over in different pieces.
std::vector<Cue> five_minutes_of_events() {
    const std::string other = zelvo::tonecodec::dm_path("K1ABC");
    auto at = [](double s) { return std::size_t(s * FS) + 100; };
    return {
        {at(10), {FecEvent{3, 1, true}, PackedEvent{100, 300}}, {}},
        {at(11), {MessageEvent{"not for us", true, other}}, {}},
        {at(60), {LostEvent{"HEL", std::string("text")}}, {}},
        {at(100), {SyncEvent{0.9}, MessageEvent{"ping me", true, std::string("ping")}}, {}},
        {at(150), {PackedEvent{1200, 3400}}, {}},
        {at(151), {FileEvent{"log.txt", {'a', 'b'}, true, std::nullopt}}, {}},
        // A note whose frame comes a poll later still hides with it.
        {at(170), {FecEvent{4, 0, true}}, {}},
        {at(171), {MessageEvent{"also not for us", true, other}}, {}, 300},
        {at(200), {MessageEvent{"K1ABC JN48aa", true, std::string("idstart")}}, {}},
        {at(201), {MessageEvent{"hello all", true, std::nullopt}}, {}},
        {at(250), {EndToneEvent{}, MessageEvent{"K1ABC", true, std::string("idend")}}, {}},
        {at(299.5), {FecEvent{2, 5, false}}, {}},
    };
}

class LongDecodeTest : public DeskTest {
protected:
    // The log lines that came from decoding `name` (the save prompts' lines are not).
    std::vector<std::string> decoded_lines(const std::string& name) const {
        std::vector<std::string> out;
        const std::string source = "   \u2190 " + name;
        for (const auto& line : log_lines())
            if (line.size() >= source.size() && line.compare(line.size() - source.size(), source.size(), source) == 0)
                out.push_back(line);
        return out;
    }
};

TEST_F(LongDecodeTest, LongRecordingDecodesWhileTheWindowGoesOn) {
    script->cues = five_minutes_of_events();
    script->feed_delay_us = 3000;  // a receiver that needs time: about a second in all
    make();
    app->callsign.set("N0CALL");
    const fs::path wav = write_long_wav("long.wav", 5 * 60);

    // Through the button, with the real event loop running the poll.
    dialogs.answer_file(wav.string());
    app->decode_file();
    EXPECT_EQ(app->decode_btn.cget("-state").str(), "disabled");
    app->decode_file();  // one recording at a time
    EXPECT_NE(log_text().find("Wait until long.wav is decoded"), std::string::npos);
    app->clear_log();
    const std::uint64_t polls_before = app->polls;
    std::set<std::string> progress;
    while (app->decoding()) {
        tk.do_one_event(true);
        if (str(app->rx_status).rfind("Decoding long.wav: ", 0) == 0) progress.insert(str(app->rx_status));
    }
    EXPECT_GT(app->polls - polls_before, 5u) << "the poll stopped while the recording was decoded";
    EXPECT_GT(progress.size(), 3u);
    EXPECT_EQ(progress.count("Decoding long.wav: 100 %"), 0u);  // done means the live status is back
    EXPECT_EQ(str(app->rx_status), "Not listening.");
    EXPECT_EQ(app->decode_btn.cget("-state").str(), "normal");
    const std::vector<std::string> threaded = decoded_lines("long.wav");
    app->nb.call({"select", 1});
    zelvo::testing::screenshot(tk, "desk-receive-long-recording");

    // The same recording decoded on the window thread in one go, in a fresh window.
    make();
    app->callsign.set("N0CALL");
    decode_in_one_go(wav);
    EXPECT_EQ(threaded, decoded_lines("long.wav"));
    EXPECT_GE(threaded.size(), 9u);
    for (const auto& line : threaded) EXPECT_EQ(line.find("Error correction repaired 4"), std::string::npos);
}

// A recording is decoded while it is read, a second at a time: the log is that of reading
// it whole first, in every layout the reader takes (the samples themselves are compared
// bit for bit in the WAV reader's tests).
TEST_F(LongDecodeTest, ReadWhileDecodedLogsWhatReadingWholeLogs) {
    real_receiver = true;
    zelvo::tonecodec::TransmitOptions o;
    o.timing.profile = &zelvo::tonecodec::XXXFAST_NEW;
    std::vector<float> tx = zelvo::tonecodec::build_transmission("", "EVERY LAYOUT", o).audio;
    tx.insert(tx.begin(), FS / 3, 0.0f);
    auto at_rate = [&](std::uint32_t rate) { return zelvo::wav::resample_rate(tx, FS, rate); };
    auto stereo = [](const std::vector<float>& x) {
        std::vector<float> out;
        for (float v : x) out.insert(out.end(), {v, 0.5f * v});
        return out;
    };
    auto pcm32 = [](const std::vector<float>& x) {
        std::string out;
        for (float v : x) {
            const auto u = std::uint32_t(std::int32_t(std::clamp(double(v), -1.0, 0.999) * 2147483648.0));
            for (int b = 0; b < 4; ++b) out.push_back(char(u >> (8 * b)));
        }
        return out;
    };
    struct Case {
        const char* name;
        zelvo::wav::Wav wav;
        std::size_t cut = 0;  // bytes cut off the end of the file
    };
    const Case cases[] = {
        {"stereo16_48k.wav", {2, 2, 48000, zelvo::wav::to_pcm16(stereo(at_rate(48000)))}},
        {"mono8_11k.wav", {1, 1, 11025, zelvo::wav::to_pcm8(at_rate(11025))}},
        {"mono32_44k.wav", {1, 4, 44100, pcm32(at_rate(44100))}},
        {"stereo16_44k_cut.wav", {2, 2, 44100, zelvo::wav::to_pcm16(stereo(at_rate(44100)))}, 3001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        std::string bytes = zelvo::wav::format_wav(c.wav);
        bytes.resize(bytes.size() - c.cut);
        zelvo::write_file_atomic(dir / c.name, bytes);
        decode(dir / c.name);
        const std::vector<std::string> streamed = decoded_lines(c.name);
        make();
        decode_in_one_go(dir / c.name);
        EXPECT_EQ(streamed, decoded_lines(c.name));
        EXPECT_NE(log_text().find("EVERY LAYOUT"), std::string::npos) << log_text();
    }
}

// A recording that cannot be read to its end (here it shrinks while it is decoded): what
// was decoded is shown, then the box says why the rest is missing.
TEST_F(DeskTest, RecordingCutShortWhileDecodedShowsWhatItGave) {
    script->cues = {{2 * FS, {MessageEvent{"EARLY NEWS", true, std::nullopt}}, {}}};
    make();
    const fs::path wav = write_long_wav("shrinking.wav", 120);
    script->hold = true;
    dialogs.answer_file(wav.string());
    app->decode_file();
    for (int i = 0; i < 5000 && script->feeds == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(script->feeds, 0);  // the first block is read, the worker feeds it
    fs::resize_file(wav, 44 + 60 * FS * 2);
    script->hold = false;
    for (int i = 0; i < 5000 && app->decoding(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tick();
    }
    ASSERT_FALSE(app->decoding());
    EXPECT_NE(log_text().find("EARLY NEWS   \u2190 shrinking.wav"), std::string::npos) << log_text();
    ASSERT_EQ(dialogs.asked().size(), 2u);
    EXPECT_EQ(dialogs.asked().back().title, "Cannot read file");
    EXPECT_NE(dialogs.asked().back().text.find("became shorter while it was read"), std::string::npos)
        << dialogs.asked().back().text;
}

TEST_F(DeskTest, RecordingWithoutMessagesSaysSoFirst) {
    // Only an end tone and a stray note: "No message found" comes before the note's line.
    script->cues = {{FS + 5, {EndToneEvent{}}, {}}, {3 * FS, {FecEvent{1, 0, false}}, {}}};
    make();
    const double wait_until = app->now() + 20.0;
    app->tcp->reply_at = wait_until;
    decode(write_wav("tones.wav", std::vector<float>(5 * FS, 0.0f)));
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "No message found in tones.wav");
    EXPECT_EQ(lines[1].rfind("Error correction could not repair everything", 0), 0u);
    // The recording's end tone is no live station: the stream tab's wait stands.
    EXPECT_DOUBLE_EQ(app->tcp->reply_at, wait_until);
}

TEST_F(DeskTest, ProgressStandsBeforeTheLiveStatusWhileListening) {
    script->feed_delay_us = 20000;
    make();
    ASSERT_TRUE(app->start_listening());
    dialogs.answer_file(write_wav("rec.wav", std::vector<float>(4 * FS, 0.0f)).string());
    app->decode_file();
    EXPECT_EQ(str(app->rx_status), "Decoding rec.wav: 0 %   |   Listening\u2026 waiting for a transmission.");
    app->_rx_say("Receiving: HEL");
    EXPECT_EQ(str(app->rx_status), "Decoding rec.wav: 0 %   |   Receiving: HEL");
    while (app->decoding()) tk.do_one_event(true);
    EXPECT_EQ(str(app->rx_status), "Receiving: HEL");
}

TEST_F(DeskTest, ClosingWhileDecodingStopsTheWorker) {
    script->feed_delay_us = 20000;  // far longer than the test
    make();
    dialogs.answer_file(write_long_wav("rec.wav", 600).string());
    app->decode_file();
    tick();
    app.reset();  // joins the worker at its next piece
}

}  // namespace
}  // namespace desktest
