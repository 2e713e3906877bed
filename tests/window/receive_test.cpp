// The receive path: live audio through the stand-in input and the decode worker, WAV
// files, decoded events, saving files and the capture of everything heard.
#include "desk_fixture.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include <portaudio.h>

#include "wavfile.hpp"

namespace desktest {
namespace {

// Samples of a 1000 Hz sine at 24000 samples per second, 24 samples to a period, so 1200 samples
// last 50 ms. An amplitude of 0.5 has an RMS of 0.354, and 20·log10(0.354) ≈ −9.0 dB, which is the
// level the live test expects on the meter.
std::vector<float> tone(std::size_t n, double amplitude) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = float(amplitude * std::sin(2 * M_PI * 1000.0 * double(i) / 24000.0));
    return x;
}

// Reads a whole file as bytes. Binary mode keeps every value of the 256-byte pattern, so
// comparisons with the received bytes are exact.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A decoder snapshot taken mid-reception of text, with its header already read. It carries the
// partial text that the status line should show after "Receiving: ".
DecoderSnapshot receiving_text(const std::string& partial) {
    DecoderSnapshot s;
    s.receiving = true;
    s.header_ready = true;
    s.kind = "text";
    s.partial_text = partial;
    return s;
}

TEST_F(DeskTest, LiveAudioAndWavFileLogTheSameMessage) {
    // The first cue carries only a snapshot with partial text "HEL", and the second carries the
    // finished message. The first push of 2400 samples matches the first cue's count, so the
    // status can be checked between the two pushes.
    script->cues = {{2400, {}, receiving_text("HEL")},
                    {4800, {MessageEvent{"HELLO WORLD", true, std::nullopt}}, {}}};
    make();
    app->enable_threaded_rx();
    ASSERT_TRUE(app->start_listening());
    std::vector<float> audio_in = tone(6000, 0.5);
    EXPECT_EQ(audio.push(std::span<const float>(audio_in).first(2400)), 2u);
    // Polls up to 300 times with 10 ms sleeps, about 3 s in all. The threaded worker reports the
    // snapshot on its own schedule, and only a tick brings it into the window.
    for (int i = 0; i < 300 && str(app->rx_status) != "Receiving: HEL"; ++i) {
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(str(app->rx_status), "Receiving: HEL");
    // The remaining 3600 of the 6000 samples take the count past 4800, which reaches the second
    // cue.
    EXPECT_EQ(audio.push(std::span<const float>(audio_in).subspan(2400)), 3u);
    ASSERT_TRUE(tick_until_logged("HELLO WORLD\n"));
    EXPECT_EQ(str(app->rx_status), "Listening\u2026 waiting for a transmission.");
    EXPECT_GT(app->meter.cget("-value").to_double(), 80.0);
    EXPECT_EQ(str(app->meter_text), "   -9 dBFS");
    // The server tab's meter text must mirror the receive tab's.
    EXPECT_EQ(str(app->srv_meter_text), str(app->meter_text));

    // The same samples decoded from a WAV file must log the same text, with the file named after
    // an arrow.
    decode(write_wav("same.wav", audio_in));
    EXPECT_NE(log_text().find("HELLO WORLD   \u2190 same.wav\n"), std::string::npos) << log_text();
    // Selects the second notebook page (index 1) so the screenshot shows the receive log.
    app->nb.call({"select", 1});
    zelvo::testing::screenshot(tk, "desk-receive-live");
}

TEST_F(DeskTest, WavFileWithNothingAndUnreadableWavFiles) {
    make();
    // An empty sample list gives a file with a header and no data. It must be reported as holding
    // no message, not as unreadable.
    decode(write_wav("silent.wav", {}));  // a WAV file of no samples is silence
    EXPECT_NE(log_text().find("No message found in silent.wav"), std::string::npos);

    // Each unreadable file gets a box that names it, says what is wrong with it and
    // ends with the reader's own text.
    zelvo::wav::write_wav_file(dir / "deep.wav", zelvo::wav::Wav{1, 3, 24000, std::string(30, '\0')});
    // A 4-byte-per-sample WAV is built in memory so that one header byte can be changed before it
    // is written.
    std::string float_wav = zelvo::wav::format_wav(zelvo::wav::Wav{1, 4, 24000, std::string(8, '\0')});
    // Offset 20 is the fmt chunk's format tag when the fmt chunk directly follows the 12-byte RIFF
    // header, since its own 8-byte chunk header comes first.
    float_wav[20] = 3;  // format tag 3: floating point
    std::ofstream(dir / "float.wav", std::ios::binary) << float_wav;
    // Constructing the stream and letting it close at once leaves a zero-byte file.
    std::ofstream(dir / "empty.wav", std::ios::binary);
    std::ofstream(dir / "notes.wav", std::ios::binary) << "These are my notes, not a recording.";
    struct {
        const char* file;
        const char* situation;
        const char* library;
    } cases[] = {
        {"empty.wav", "The file \u201cempty.wav\u201d is empty (0 bytes)", "not a RIFF file"},
        {"notes.wav", "The file \u201cnotes.wav\u201d is not a WAV file", "not a RIFF file"},
        {"deep.wav", "The WAV file \u201cdeep.wav\u201d stores its sound in a sample format that is not supported",
         "\n\n24-bit WAV files are not supported"},
        {"float.wav", "The WAV file \u201cfloat.wav\u201d stores its sound in a sample format that is not supported",
         "integer PCM"},
        {"gone.wav", "The recording \u201cgone.wav\u201d could not be opened or read.", "No such file"},
    };
    // gone.wav is never created, so the last case covers a missing file. For each case the dialogs
    // and the log are cleared first, so the counts and the log check see only that file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        dialogs.clear();
        app->clear_log();
        decode(dir / c.file);
        ASSERT_EQ(dialogs.asked().size(), 2u);  // the open dialog, then the box
        EXPECT_EQ(dialogs.asked().back().title, "Cannot read file");
        const std::string& text = dialogs.asked().back().text;
        // rfind with position 0 matches only at the start, so the box must begin with the
        // situation sentence. The library's text may sit anywhere after it.
        EXPECT_EQ(text.rfind(c.situation, 0), 0u) << text;
        EXPECT_NE(text.find(c.library), std::string::npos) << text;
        EXPECT_EQ(log_text(), "\n");  // nothing logged, nothing decoded
    }
    // After five failures in a row, the decode button must be usable again.
    EXPECT_EQ(app->decode_btn.cget("-state").str(), "normal");
}

TEST_F(DeskTest, ReceivedFileIsOfferedAndWrittenUnchanged) {
    // Every byte value from 0 to 255 appears once, so any byte translation on writing would show
    // in the comparison.
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(char(i));
    // One intact file and one that fails its checksum, both reported at the cue of 1200 samples.
    script->cues = {{1200, {FileEvent{"pic.bin", {bytes.begin(), bytes.end()}, true, std::nullopt},
                            FileEvent{"bad.bin", {bytes.begin(), bytes.end()}, false, std::nullopt}}, {}}};
    make();
    ASSERT_TRUE(app->start_listening());
    // 1200 samples reach the cue. enable_threaded_rx is not called here, and one tick is enough to
    // log both files.
    audio.push(tone(1200, 0.1));
    tick();
    EXPECT_NE(log_text().find("File received: pic.bin (256 bytes, checksum OK)"), std::string::npos);
    EXPECT_NE(log_text().find("File received WITH ERRORS: bad.bin (256 bytes, checksum failed)"), std::string::npos);
    ASSERT_EQ(app->save_queue.size(), 2u);

    std::ofstream(dir / "old.bin") << "keep me";
    // Answers are consumed in order: a path for the intact file, yes to the errors question, then
    // the path of old.bin. That file already holds other content and must be overwritten.
    dialogs.answer_file((dir / "out.bin").string()).answer(true).answer_file((dir / "old.bin").string());
    app->save_next();
    app->save_next();  // the second prompt waits for the first to end
    EXPECT_EQ(read_all(dir / "out.bin"), bytes);
    // old.bin is read only after a pause and an event-loop update give the waiting second prompt
    // its turn. Before that it may still hold "keep me".
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    tk.update();
    EXPECT_EQ(read_all(dir / "old.bin"), bytes);
    // Three dialogs are expected: the intact file's save prompt, the question about the damaged
    // file, and its save prompt marked DAMAGED.
    ASSERT_EQ(dialogs.asked().size(), 3u);
    EXPECT_EQ(dialogs.asked()[0].text, "Save received file");
    EXPECT_EQ(dialogs.asked()[1].title, "File received with errors");
    EXPECT_EQ(dialogs.asked()[2].text, "Save received file (DAMAGED)");
    EXPECT_NE(log_text().find("Saved " + (dir / "out.bin").string()), std::string::npos);
    EXPECT_FALSE(app->saving);

    // A file that cannot be written leaves an error box and no log line.
    app->save_queue.push_back({"x.bin", "x", true});
    // The folder does not exist, so the write fails.
    dialogs.answer_file((dir / "no such folder" / "x.bin").string());
    app->save_next();
    EXPECT_EQ(dialogs.asked().back().title, "Cannot save file");
    EXPECT_EQ(log_text().find("x.bin"), std::string::npos);
}

TEST_F(DeskTest, NoSoundDeviceShowsTheErrorBox) {
    AppOptions o;
    o.dialogs = &dialogs;
    o.state_path = dir / "state.json";
    app = std::make_unique<App>(tk, std::move(o));  // the real PortAudio
    // Without a working library the listen button must start disabled, and there is nothing more
    // to test.
    if (!app->audio.available()) {
        EXPECT_EQ(app->listen_btn.cget("-state").str(), "disabled");
        GTEST_SKIP() << "PortAudio could not start here";
    }
    // With a real input device, opening would succeed and the missing-device box could not be
    // reached.
    if (Pa_GetDefaultInputDevice() != paNoDevice) GTEST_SKIP() << "this machine has a sound input";
    EXPECT_FALSE(app->start_listening());
    ASSERT_EQ(dialogs.asked().size(), 1u);
    EXPECT_EQ(dialogs.asked()[0].title, "Cannot open input device");
    // A sentence about the situation, then the library's own words.
    EXPECT_EQ(dialogs.asked()[0].text,
              "No sound input device was found. Connect one (or check the computer's sound settings), then try "
              "again.\n\nPortAudio: no default input device.");
    EXPECT_EQ(app->stream, nullptr);
    // A second try, passing true, shows no further box, so the count stays at one.
    EXPECT_FALSE(app->start_listening(true));
    EXPECT_EQ(dialogs.asked().size(), 1u);
    // A tick with no stream open must not fail.
    tick();
}

TEST_F(DeskTest, WithoutTheSoundLibraryOnlyWavFilesAreDecoded) {
    // Marked unavailable before make, so the window is built as if the sound library were missing.
    audio.available_ = false;
    make();
    EXPECT_NE(str(app->tx_status), "");
    EXPECT_NE(str(app->rx_status), "Not listening.");
    EXPECT_EQ(app->listen_btn.cget("-state").str(), "disabled");
    EXPECT_EQ(app->srv_listen_btn.cget("-state").str(), "disabled");
    decode(write_wav("quiet.wav", std::vector<float>(2400, 0.0f)));
    EXPECT_NE(log_text().find("No message found in quiet.wav"), std::string::npos);
    // Something was sent, but nothing can be played: the window closes at once.
    app->comm_start = t;
    app->callsign.set("N0CALL");
    app->my_locator = "JN48aa";
    app->close();
    EXPECT_TRUE(app->closed());
}

TEST_F(DeskTest, StoppingKeepsWhatWasAlreadyHeard) {
    script->cues = {{1200, {MessageEvent{"LAST WORDS", true, std::nullopt}}, {}}};
    make();
    app->enable_threaded_rx();
    ASSERT_TRUE(app->start_listening());
    audio.push(tone(1200, 0.1));
    // Stops right after the push, before any tick. The message cued at 1200 samples must still
    // reach the log afterwards.
    app->stop_listening();
    EXPECT_TRUE(tick_until_logged("LAST WORDS"));
    EXPECT_EQ(str(app->rx_status), "Not listening.");
    EXPECT_EQ(app->listen_btn.cget("-text").str(), "Start listening");
}

// Stop (and a new start) while the worker is still decoding: the window does not wait for
// it, and what was heard before the stop still shows, in order, as the worker gets to it.
TEST_F(DeskTest, StopDuringABusyDecodeShowsTheLateEventsInOrder) {
    // Runs once stopping only and once listening again at once. Each pass calls make again with
    // the same three cues.
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "listening again at once" : "stopped");
        script->cues = {{1200, {MessageEvent{"FIRST", true, std::nullopt}}, {}},
                        {2400, {MessageEvent{"SECOND", true, std::nullopt}}, {}},
                        {3600, {MessageEvent{"THIRD", true, std::nullopt}}, {}}};
        make();
        app->enable_threaded_rx();
        ASSERT_TRUE(app->start_listening());
        script->hold = true;  // the receiver is busy until the test lets it go
        // Three pushes of 1200 samples each reach the cues at 1200, 2400 and 3600 once the
        // receiver is released.
        audio.push(tone(1200, 0.1));
        tick();
        audio.push(tone(1200, 0.1));
        tick();
        audio.push(tone(1200, 0.1));
        app->stop_listening();  // returns while the receiver is still held
        EXPECT_EQ(str(app->rx_status), "Not listening.");
        EXPECT_EQ(app->listen_btn.cget("-text").str(), "Start listening");
        EXPECT_EQ(app->stream, nullptr);
        if (restart) ASSERT_TRUE(app->start_listening());
        tick();
        // While the receiver is held nothing has been decoded, so even the first message is not
        // yet in the log.
        EXPECT_EQ(log_text().find("FIRST"), std::string::npos);
        script->hold = false;
        ASSERT_TRUE(tick_until_logged("THIRD"));
        const auto lines = log_lines();
        const std::vector<std::string> want = {"FIRST", "SECOND", "THIRD"};
        // The last three log lines must be the three messages in cue order, even though they were
        // decoded after the stop.
        EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), want);
        // The late events must not change the status; it reflects only whether listening
        // restarted.
        EXPECT_EQ(str(app->rx_status), restart ? "Listening\u2026 waiting for a transmission." : "Not listening.");
    }
}

// A transmission to the server drops what this station heard of itself, but not what
// was heard before listening last stopped.
TEST_F(DeskTest, ServerSendDropsOnlyWhatThisListeningHeard) {
    // Three pushes of 1200 samples could reach all three cues. Only two messages are logged if the
    // block pushed before the reset is dropped and never fed.
    script->cues = {{1200, {MessageEvent{"HEARD BEFORE THE STOP", true, std::nullopt}}, {}},
                    {2400, {MessageEvent{"HEARD AFTER THE RESET", true, std::nullopt}}, {}},
                    {3600, {MessageEvent{"ONE FEED TOO MANY", true, std::nullopt}}, {}}};
    make();
    app->enable_threaded_rx();
    ASSERT_TRUE(app->start_listening());
    script->hold = true;
    audio.push(tone(1200, 0.1));
    // The first block is still waiting in the held receiver when listening stops and starts again,
    // and it must survive the restart.
    app->stop_listening();
    ASSERT_TRUE(app->start_listening());
    audio.push(tone(1200, 0.1));  // the station's own transmission
    tick();
    app->_reset_decoder();  // as a send to the server does
    audio.push(tone(1200, 0.1));
    tick();
    script->hold = false;
    ASSERT_TRUE(tick_until_logged("HEARD AFTER THE RESET"));
    // Twenty more ticks give a wrongly kept block the chance to appear as the third message.
    for (int i = 0; i < 20; ++i) tick();
    const auto lines = log_lines();
    const std::vector<std::string> want = {"HEARD BEFORE THE STOP", "HEARD AFTER THE RESET"};
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), want);
    EXPECT_EQ(log_text().find("ONE FEED TOO MANY"), std::string::npos);
}

// Closing does not wait for a busy receiver; the worker is joined when the window goes.
TEST_F(DeskTest, ClosingDoesNotWaitForTheDecoder) {
    make();
    app->enable_threaded_rx();
    ASSERT_TRUE(app->start_listening());
    script->hold = true;
    audio.push(tone(1200, 0.1));
    tick();
    audio.push(tone(1200, 0.1));
    app->close();  // nothing sent: closes at once
    EXPECT_TRUE(app->closed());
    // The hold is released before the window is destroyed, because destroying it joins the worker.
    script->hold = false;
    app.reset();
}

TEST_F(DeskTest, StoppingCompletesWhenTheLastAudioFailsToDecode) {
    // Every feed throws. Stopping must still close the stream and the input, and log the error.
    script->throw_on_feed = true;
    make();
    ASSERT_TRUE(app->start_listening());
    audio.push(tone(1200, 0.1));
    app->stop_listening();
    EXPECT_EQ(app->stream, nullptr);
    EXPECT_FALSE(audio.is_open());
    EXPECT_EQ(str(app->rx_status), "Not listening.");
    EXPECT_EQ(app->listen_btn.cget("-text").str(), "Start listening");
    EXPECT_NE(log_text().find("ValueError: the receiver broke"), std::string::npos) << log_text();
}

TEST_F(DeskTest, CaptureStopsBeforeTheWavLimit) {
    make();
    // Turns on capture of everything heard before listening starts, so start_listening opens the
    // heard.wav writer.
    app->record_heard.set(zelvo::tk::Value::boolean(true));
    ASSERT_TRUE(app->start_listening());
    ASSERT_NE(app->_heard_wav, nullptr);
    audio.push(tone(1200, 0.1));
    tick();
    // 1200 samples became 2400 data bytes, which is 2 bytes per sample.
    EXPECT_EQ(app->_heard_wav->data_bytes(), 2400u);
    // Pretends the file is 1000 bytes short of the maximum. The next 1200 samples need 2400 bytes,
    // more than fits, so the capture stops before writing them.
    app->_heard_wav->_pretend_written(HeardWav::max_data_bytes() - 1000);
    audio.push(tone(1200, 0.1));
    tick();
    EXPECT_EQ(app->_heard_wav, nullptr);
    EXPECT_NE(log_text().find("Stopped saving heard.wav: it reached the 4 GiB limit"), std::string::npos);
    // The capture's file stays on disk after the writer is dropped.
    EXPECT_TRUE(fs::exists(dir / "heard.wav"));
}

TEST_F(DeskTest, AFailedTickIsLoggedAndPollingGoesOn) {
    script->throw_on_feed = true;
    make();
    ASSERT_TRUE(app->start_listening());
    audio.push(tone(1200, 0.1));
    tick();
    // Without the worker, the exception surfaces in the poll tick. A pending timer afterwards
    // shows the poll was scheduled again despite the failure.
    EXPECT_NE(log_text().find("Internal error in the poll loop: ValueError: the receiver broke"), std::string::npos);
    EXPECT_GE(tk.pending_timers(), 1u);
    // With the worker, the same failure is a "Decoder problem" line.
    app->enable_threaded_rx();
    audio.push(tone(1200, 0.1));
    ASSERT_TRUE(tick_until_logged("Decoder problem: ValueError: the receiver broke"));
}

TEST_F(DeskTest, SyncHintNamesTheClosestSpeed) {
    make();
    ASSERT_TRUE(app->start_listening());
    // An amplitude of 0.001 is far too weak to start a frame, so the status shows the sync hint
    // instead of a reception.
    audio.push(tone(1200, 0.001));
    tick();
    EXPECT_EQ(str(app->rx_status),
              "Listening\u2026 closest match to a start signal in the last second: Normal 30%  (a frame starts at 55%)");
}

// Builds the window with callsign N0CALL. mine and other are the direct-message paths for this
// station and for K1ABC.
class EventsTest : public DeskTest {
protected:
    void SetUp() override {
        make();
        app->callsign.set("N0CALL");
    }
    std::string mine = zelvo::tonecodec::dm_path("N0CALL");
    std::string other = zelvo::tonecodec::dm_path("K1ABC");
};

TEST_F(EventsTest, WhatEachEventShows) {
    // reply_at is set 20 s ahead so that any change the events make to it can be seen.
    const double wait_until = app->now() + 20.0;
    app->tcp->reply_at = wait_until;
    // Alongside a file addressed to another station, neither the error-correction note nor the
    // packing note is logged. Only a line saying a direct message for somebody else was heard
    // appears.
    app->handle_events({FecEvent{3, 1, true}, PackedEvent{1200, 3400},
                        FileEvent{"for.them", {}, true, other}});
    std::string log = log_text();
    EXPECT_EQ(log.find("Error correction"), std::string::npos);
    EXPECT_EQ(log.find("Decompressed"), std::string::npos);
    EXPECT_NE(log.find("A direct message for somebody else was heard (not shown)"), std::string::npos);
    app->clear_log();

    // Passed with a suffix naming a file, so these events count as coming from a recording.
    // Numbers are printed with thousands separators, so 1234567 becomes "1,234,567". The message
    // "x" for another station yields no line of its own.
    app->handle_events({FecEvent{3, 1, true}, SyncEvent{0.5}, MessageEvent{"x", true, other},
                        FecEvent{0, 0, true}, MessageEvent{"hi", true, std::string("ping")},
                        MessageEvent{"for me", true, mine}, MessageEvent{"garbled", false, std::nullopt},
                        FecEvent{2, 5, false}, PackedEvent{1200, 1234567},
                        BigFileEvent{"big.bin", 1234567, 10000},
                        LostEvent{"half", std::string("file")}, LostEvent{"HEL", std::string("text")},
                        LostEvent{"", std::nullopt}, EndToneEvent{}},
                       "   \u2190 f.wav");
    log = log_text();
    for (const char* line : {"Error correction repaired 3 byte(s) (1 of them unreadable tones)   \u2190 f.wav",
                             "hi   [path 'ping']   \u2190 f.wav", "for me   [direct message]   \u2190 f.wav",
                             "garbled   \u2190 f.wav   (checksum failed: garbled reception)",
                             "Error correction could not repair everything (5 unreadable bytes, 2 repaired)",
                             "Decompressed: 1,200 bytes on the air, 1,234,567 after unpacking",
                             "File 'big.bin' is 1,234,567 bytes, more than the usual 10,000 at that speed. (received intact)",
                             "Signal lost during file 'half', nothing to save", "Signal lost mid-message: 'HEL\u2026'",
                             "Heard what sounded like the start of a transmission, but nothing followed"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // An end tone in a recording is no live station: the stream tab's wait stands; a
    // live one shortens it.
    EXPECT_DOUBLE_EQ(app->tcp->reply_at, wait_until);
    // Without a suffix the end tone counts as live, and it sets reply_at to one second from now.
    app->handle_events({EndToneEvent{}});
    EXPECT_DOUBLE_EQ(app->tcp->reply_at, app->now() + 1.0);
    // Exactly one "Error correction repaired" line: the zero-byte note writes nothing.
    EXPECT_EQ(log.find("Error correction repaired"), log.rfind("Error correction repaired"));
}

TEST_F(EventsTest, TextFromTheAirIsNeverScript) {
    // Brackets, a dollar sign, an open brace and a trailing backslash would break or run if
    // evaluated as Tcl. The root window must survive and the text must appear unchanged.
    const std::string evil = "[destroy .] $auto_path {unbalanced \\";
    app->handle_events({MessageEvent{evil, true, std::nullopt}, FileEvent{"[exit 3].txt", {}, true, std::nullopt}});
    EXPECT_TRUE(app->root.exists());
    EXPECT_NE(log_text().find(evil + "\n"), std::string::npos);
    EXPECT_NE(log_text().find("File received: [exit 3].txt (0 bytes"), std::string::npos);
}

TEST_F(EventsTest, StationIdentifications) {
    // A station ID is a MessageEvent whose path names its kind: idstart, idend or idalone.
    auto id = [](const char* path, const char* text, bool ok = true) {
        return MessageEvent{text, ok, std::string(path)};
    };
    // An opening ID only records the sender and logs nothing, so the log stays just the empty
    // line.
    app->handle_events({id("idstart", "K1ABC JN48aa")});
    EXPECT_EQ(app->sender, std::optional<std::string>("K1ABC"));
    EXPECT_EQ(log_text(), "\n");
    // An unreadable frame announced by K1ABC, closed by another station's end ID.
    app->handle_events({id("idend", "W9XYZ")});
    std::string log = log_text();
    EXPECT_NE(log.find("K1ABC sent a message that could not be read"), std::string::npos) << log;
    EXPECT_NE(log.find("W9XYZ has finished sending\n"), std::string::npos);
    EXPECT_EQ(app->sender, std::nullopt);

    app->handle_events({id("idstart", "K1ABC JN48aa"), MessageEvent{"hello all", true, std::nullopt}});
    EXPECT_NE(log_text().find("K1ABC (near JN48aa) is sending a public message"), std::string::npos);
    // An ID that stands alone is logged and remembered as a contact. A garbled end ID is reported
    // as such.
    app->handle_events({id("idalone", "DL2XX JO62"), id("idend", "K1ABC", false)});
    EXPECT_NE(log_text().find("DL2XX is identifying (near JO62) (station ID)"), std::string::npos);
    EXPECT_NE(log_text().find("A station ID arrived garbled (checksum failed)"), std::string::npos);
    ASSERT_FALSE(app->contacts.empty());
    EXPECT_EQ(app->contacts.back().first, "DL2XX");
}

TEST_F(EventsTest, HeardStationsAreCappedHeardLongestAgoFirst) {
    // A flood of identifications from the air keeps at most MAX_CONTACTS stations.
    app->contacts.clear();
    // OLD1 is seeded with a time of 1.0, older than any entry added after it.
    app->contacts.emplace_back("OLD1", zelvo::desk::ContactRecord{"JN48", 1.0, {}});
    // MAX_CONTACTS + 50 new stations push out the oldest entries, OLD1 among them.
    for (int i = 0; i < zelvo::desk::MAX_CONTACTS + 50; ++i)
        app->_remember_contact("S" + std::to_string(i), "JO62");
    EXPECT_EQ(app->contacts.size(), std::size_t(zelvo::desk::MAX_CONTACTS));
    EXPECT_EQ(app->contacts.front().first != "OLD1", true);
    // The last one added, S(MAX_CONTACTS + 49), sits at the back, so the list runs from heard
    // longest ago to newest.
    EXPECT_EQ(app->contacts.back().first, "S" + std::to_string(zelvo::desk::MAX_CONTACTS + 49));
}

}  // namespace
}  // namespace desktest

namespace desktest {
namespace {

TEST_F(DeskTest, WhatAnotherStationPlaysIsHeardHere) {
    make();
    ASSERT_TRUE(app->start_listening());
    StandinAudio other;
    other.connect_to(&audio, 0.01, 7);
    std::vector<float> sent(2400, 0.25f);
    // Plays on device 3, and the checks read back the recorded device and sample count.
    other.play(sent, 3);
    EXPECT_EQ(other.played_samples, 2400u);
    EXPECT_EQ(other.played_device, std::optional<int>(3));
    tick();
    // A constant 0.25 signal is 20·log10(0.25) ≈ −12.0 dBFS, the meter level expected within half
    // a dB.
    EXPECT_NEAR(app->meter_db, -12.0, 0.5);
    app->stop_listening();
    // After the stop it plays with no device, and nothing is queued on this side.
    other.play(sent, std::nullopt);  // nobody listens: nothing arrives, nothing breaks
    EXPECT_EQ(app->in_q.size(), 0u);
}

}  // namespace
}  // namespace desktest

namespace desktest {
namespace {

TEST_F(DeskTest, ReceiveStatusIsOneLineWhateverItSays) {
    make();
    app->nb.call({"select", 1});
    tk.update();
    // The screen y of the log must not move when the status text changes.
    auto log_y = [&] { return app->log.winfo_int("rooty"); };
    const int y = log_y();
    const int height = app->rx_status_line->frame().winfo_int("height");
    const int width = app->rx_status_line->frame().winfo_int("width");
    // Three texts are tried: one far too long, one with line breaks and one short. For each, the
    // line keeps its height, shows no line break and fits the width measured in the status label's
    // font.
    for (const std::string& text :
         {std::string("Receiving: ") + std::string(400, 'W'), std::string("Receiving: a\nb\nc"), std::string("Listening.")}) {
        SCOPED_TRACE(text);
        app->_rx_say(text);
        tk.update();
        EXPECT_EQ(log_y(), y);
        EXPECT_EQ(app->rx_status_line->frame().winfo_int("height"), height);
        EXPECT_EQ(str(app->rx_status), text);  // the full text stays in the variable
        const std::string shown = app->rx_status_line->shown();
        EXPECT_EQ(shown.find('\n'), std::string::npos);
        EXPECT_LE(tk.call({"font", "measure", tk.call({"ttk::style", "lookup", "Status.TLabel", "-font"}), shown}).to_int(),
                  width);
    }
    // Repeats the long text to check how it is cut: the start is kept and an ellipsis ends it.
    app->_rx_say(std::string("Receiving: ") + std::string(400, 'W'));
    tk.update();
    const std::string cut = app->rx_status_line->shown();
    EXPECT_EQ(cut.rfind("Receiving: WWW", 0), 0u);
    // The ellipsis takes 3 bytes in UTF-8, so the last 3 bytes are compared.
    EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026");
    zelvo::testing::screenshot(tk, "desk-receive-long-status");
}

}  // namespace
}  // namespace desktest
