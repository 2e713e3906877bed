// The Transmit tab and the station services in the window: transmissions through the
// virtual air heard by the modem's receiver, stop, Save WAV, the location rule, the
// identification clock and automatic identification with a test clock, the preview.
#include "desk_fixture.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace desktest {
namespace {

using zelvo::tk::ScriptedDialogs;

// Finds a speed's label by comparing the address of each entry's profile with the address of p, so
// only the library's own profile objects match. A profile that is not among ALL_SPEEDS gives an
// empty label.
std::string speed_label_of(const zelvo::tonecodec::Profile& p) {
    for (const auto& [label, profile] : ALL_SPEEDS.entries())
        if (profile == &p) return label;
    return "";
}

class TransmitTest : public DeskTest {
protected:
    // A station with a callsign and a location, on the paced virtual air, heard by a
    // second station's input.
    void station(bool with_location = true) {
        // WithoutALocationEveryPathRefuses passes false and starts from an empty state. Every
        // other test starts with the eight-character locator JN48aa12 saved.
        make(with_location ? Json{{"location", "JN48aa12"}} : Json::object());
        app->callsign.set("N0CALL");
        audio.set_paced(true);
        // Samples the window's audio plays are routed to rx, which stands for the receiving
        // station.
        audio.connect_to(&rx);
        // The callback appends each block to heard under heard_m. hear() takes the same lock, so
        // decoding never reads the buffer while a block is being appended.
        heard_input = rx.open_input(std::nullopt, 1200, [this](std::span<const float> block) {
            std::lock_guard lock(heard_m);
            heard.insert(heard.end(), block.begin(), block.end());
        });
    }
    void type(const std::string& text) {
        // Replaces the whole text, from 1.0 to end. update_info is then called directly so the
        // preview labels match the new text before the next assertion.
        app->message.call({"delete", "1.0", "end"});
        app->message.call({"insert", "1.0", text});
        app->update_info();
    }
    // Ticks until the build has handed over (playing, or a box or status line said why not).
    // Each pass moves the clock by dt.
    bool wait_built(double dt = 0.05) {
        // The limit is wall-clock time (wait_limit), not the test clock, so a stuck builder fails
        // the test instead of hanging it. Callers wrap this in ASSERT_TRUE.
        auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Moving the test clock lets the window run its scheduled work, including taking the
            // finished build. With dt 0 the clock stands still, which
            // NoOutputDeviceLeavesTheCallsignClockAlone relies on.
            tick(dt);
            if (!app->_builder->busy()) return true;
            // The short sleep gives the builder's thread real time to finish between ticks.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Everything the second station heard, decoded by the modem's receiver.
    Events hear() {
        std::lock_guard lock(heard_m);
        // Decodes the whole recording from its start on each call. Tests first run
        // audio.advance_s(1.0) so the end of a transmission has reached rx.
        return zelvo::tonecodec::decode_events(heard);
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        // Titles come out in the order the dialogs were asked, so a test can check both how many
        // there were and their sequence.
        for (const auto& a : dialogs.asked()) out.push_back(a.title);
        return out;
    }

    // The receiving station. heard_input keeps its input stream for the whole test, and heard is
    // only touched under heard_m.
    StandinAudio rx;
    std::unique_ptr<InputStream> heard_input;
    std::mutex heard_m;
    std::vector<float> heard;
};

// Follows a text message end to end. The status goes from building to transmitting, Transmit and
// Stop swap states, tx_count becomes 1 and comm_start is set. After playback, comm_start is
// cleared because the transmission closed with the callsign, and last_id_t records it.
TEST_F(TransmitTest, TypedMessageGoesThroughTheAirAndDecodes) {
    station();
    type("Hello Zelvo, 73 de N0CALL");
    app->transmit();
    EXPECT_EQ(str(app->tx_status), "Building the audio\u2026");
    ASSERT_TRUE(wait_built());
    ASSERT_TRUE(app->playing) << str(app->tx_status);
    EXPECT_EQ(str(app->tx_status).rfind("Transmitting\u2026 ", 0), 0u);
    EXPECT_EQ(app->tx_btn.cget("-state").str(), "disabled");
    EXPECT_EQ(app->stop_btn.cget("-state").str(), "normal");
    EXPECT_EQ(app->tx_count, 1);
    ASSERT_TRUE(app->comm_start);
    ASSERT_TRUE(wait_on_air());
    ASSERT_TRUE(play_out([&] { return !app->playing; }));
    EXPECT_EQ(str(app->tx_status), "Done.");
    EXPECT_EQ(app->comm_start, std::nullopt);  // it ended with its closing callsign
    EXPECT_TRUE(app->last_id_t);
    audio.advance_s(1.0);
    std::vector<std::string> texts;
    // Station-identification messages are skipped, so exactly one decoded text must remain: the
    // typed one.
    for (const auto& e : hear())
        if (auto* m = std::get_if<MessageEvent>(&e); m && !zelvo::tonecodec::station_id(*m)) texts.push_back(m->text);
    EXPECT_EQ(texts, std::vector<std::string>{"Hello Zelvo, 73 de N0CALL"});
}

TEST_F(TransmitTest, FileGoesThroughTheAirByteForByte) {
    station();
    std::string bytes;
    // Because 37 is odd, i*37+11 modulo 256 takes every byte value once in each run of 256. For
    // example, i=0 gives 11 and i=1 gives 48. The file therefore contains zeros and high bytes,
    // not only printable text.
    for (int i = 0; i < 400; ++i) bytes.push_back(char((i * 37 + 11) & 0xff));
    std::ofstream(dir / "data.bin", std::ios::binary) << bytes;
    app->mode.set("file");
    app->on_mode();
    app->file_path.set((dir / "data.bin").string());
    app->fec.set("Low (+7% time)");
    app->update_info();
    EXPECT_EQ(str(app->tx_info).rfind("data.bin: 400 bytes.", 0), 0u) << str(app->tx_info);
    app->transmit();
    ASSERT_TRUE(wait_built());
    ASSERT_TRUE(app->playing) << str(app->tx_status);
    EXPECT_NE(str(app->tx_status).find("Error correction: Low"), std::string::npos);
    ASSERT_TRUE(wait_on_air());
    ASSERT_TRUE(play_out([&] { return !app->playing; }));
    audio.advance_s(1.0);
    std::vector<std::string> files;
    for (const auto& e : hear())
        if (auto* f = std::get_if<FileEvent>(&e)) {
            EXPECT_TRUE(f->crc_ok);
            EXPECT_EQ(f->name, "data.bin");
            files.emplace_back(f->data.begin(), f->data.end());
        }
    EXPECT_EQ(files, std::vector<std::string>{bytes});
}

// Stopping raises tx_id by one, so the done posted later by the playback thread carries the old id
// and is ignored. tx_status, playing, last_tx_end and comm_start all stay as the stop left them.
// Queued identifications (pending_ids) are dropped.
TEST_F(TransmitTest, StopCutsTheTransmissionAndItsLateDoneCountsForNothing) {
    station();
    type("a message that will be cut short");
    app->transmit();
    ASSERT_TRUE(wait_built());
    ASSERT_TRUE(wait_on_air());
    audio.advance_s(1.0);
    const auto comm = app->comm_start;
    const auto id_before = app->tx_id;
    app->stop_tx();
    EXPECT_EQ(app->tx_id, id_before + 1);
    EXPECT_EQ(str(app->tx_status), "Stopped.");
    EXPECT_EQ(str(app->srv_status), "Stopped.");
    EXPECT_EQ(app->stop_btn.cget("-state").str(), "disabled");
    EXPECT_EQ(app->tx_btn.cget("-state").str(), "normal");
    EXPECT_TRUE(app->pending_ids.empty());
    EXPECT_EQ(app->comm_start, comm);
    const double ended = app->last_tx_end;
    // The playback thread ends and posts its (now stale) done.
    for (int i = 0; i < 500 && app->_player->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(audio.on_air());
    // This tick delivers the stale done, which must change nothing.
    tick(1.0);
    EXPECT_EQ(str(app->tx_status), "Stopped.");
    EXPECT_FALSE(app->playing);
    EXPECT_EQ(app->last_tx_end, ended);
    EXPECT_EQ(app->comm_start, comm);
}

// The stop comes straight after transmit, while the build is still running. Once the builder
// finishes after the 200 ms sleep, the two ticks must neither start playback nor play any sample.
TEST_F(TransmitTest, StopWhileBuildingDropsTheBuild) {
    station();
    type("built but never sent");
    app->transmit();
    app->stop_tx();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tick();
    tick();
    EXPECT_FALSE(app->playing);
    EXPECT_EQ(str(app->tx_status), "Stopped.");
    EXPECT_EQ(audio.played_samples, 0u);
}

// Save WAV uses the same builder but writes to the file chosen in the dialog. Because it is not a
// transmission, tx_id stays 0 and nothing is played. decode_audio yields text and check-result
// pairs, and one of them must be the typed text with a passing check.
TEST_F(TransmitTest, SaveWavWritesAFileThatDecodes) {
    station();
    type("saved for later");
    const fs::path out = dir / "later.wav";
    dialogs.answer_file(out.string());
    app->save_wav();
    ASSERT_TRUE(wait_built());
    EXPECT_EQ(str(app->tx_status).rfind("Saved " + out.string() + "  (", 0), 0u) << str(app->tx_status);
    EXPECT_EQ(app->tx_id, 0);
    EXPECT_EQ(audio.played_samples, 0u);
    auto texts = zelvo::tonecodec::decode_audio(zelvo::tonecodec::read_wav(out));
    bool found = false;
    for (const auto& [text, ok] : texts) found |= text == "saved for later" && ok;
    EXPECT_TRUE(found);
}

TEST_F(TransmitTest, NothingToSendAndUnreadableFiles) {
    station();
    // Only whitespace and a character outside the allowed set, so nothing is left to send. The
    // next transmit in file mode has no file path.
    type(" \t\n\u00e4\u00e4 ");
    app->transmit();
    app->mode.set("file");
    app->transmit();
    // The brackets and $ would be Tcl syntax if the name were spliced into a command. The error
    // text must show the name literally.
    app->file_path.set((dir / "[exit 3] $x.bin").string());  // names reach Tk as values only
    app->transmit();
    // Only the unreadable file reaches the builder, whose failure arrives through the tick loop.
    // The first two refusals happen at once.
    ASSERT_TRUE(wait_built());
    ASSERT_EQ(dialogs.asked().size(), 3u);
    EXPECT_EQ(dialogs.asked()[0].text, "Type a message using the allowed characters.");
    EXPECT_EQ(dialogs.asked()[1].text, "Choose a file first.");
    EXPECT_EQ(dialogs.asked()[2].title, "Cannot build audio");
    EXPECT_EQ(dialogs.asked()[2].text, "Cannot read [exit 3] $x.bin: No such file or directory.");
    EXPECT_EQ(str(app->tx_status), "Cannot read [exit 3] $x.bin: No such file or directory.");
    EXPECT_FALSE(app->last_info);
}

// With no location, every way to transmit must refuse: Transmit, Send callsign, the direct
// _start_tx used by the stream tab, turning auto callsign on, and a due auto callsign on a tick.
// Nothing plays and tx_id stays 0.
TEST_F(TransmitTest, WithoutALocationEveryPathRefuses) {
    station(false);
    type("no location");
    app->transmit();
    ASSERT_TRUE(wait_built());
    EXPECT_FALSE(app->playing);
    EXPECT_EQ(str(app->tx_status), std::string(LOCATION_MSG));
    EXPECT_EQ(str(app->srv_status), std::string(LOCATION_MSG));
    // The refusal also switches the notebook to the page inside the settings scroll frame.
    EXPECT_EQ(app->nb.call({"select"}).str(), app->cfg_scroll->frame().path());
    EXPECT_EQ(app->tx_id, 0);
    EXPECT_FALSE(app->send_callsign());
    app->tx_status.set("");
    EXPECT_FALSE(app->_start_tx(std::vector<float>(100), "quiet", true, false, false));  // the stream tab's way
    EXPECT_EQ(str(app->tx_status), std::string(LOCATION_MSG));
    app->auto_id.set(zelvo::tk::Value::boolean(true));
    app->on_auto_id();
    EXPECT_FALSE(app->auto_id.to_bool());
    app->auto_id.set(zelvo::tk::Value::boolean(true));
    // The communication began 600 s ago, so an identification is due on this tick and auto
    // callsign must switch itself off.
    app->comm_start = t - 600;
    tick();
    EXPECT_FALSE(app->auto_id.to_bool());
    EXPECT_EQ(str(app->id_status), "Auto callsign is off: a location is required to transmit (Settings tab, Location).");
    // Each dialog the location rule shows has the same title; three are asked in all.
    EXPECT_EQ(titles(), (std::vector<std::string>{"Location needed", "Location needed", "Location needed"}));
    EXPECT_EQ(audio.played_samples, 0u);
    EXPECT_EQ(app->tx_id, 0);
}

// A callsign-only transmission sets id_only_tx and leaves tx_count and comm_start untouched. After
// it, last_id_t is set. With an empty callsign the send is refused with a dialog.
TEST_F(TransmitTest, CallsignAloneAndItsNote) {
    station();
    EXPECT_TRUE(app->send_callsign());
    EXPECT_EQ(str(app->tx_status).rfind("Sending your callsign\u2026 callsign as a data ID, ", 0), 0u);
    EXPECT_TRUE(app->id_only_tx);
    EXPECT_EQ(app->tx_count, 0);
    EXPECT_EQ(app->comm_start, std::nullopt);
    ASSERT_TRUE(wait_on_air());
    ASSERT_TRUE(play_out([&] { return !app->playing; }));
    EXPECT_TRUE(app->last_id_t);
    app->callsign.set("");
    EXPECT_FALSE(app->send_callsign());
    ASSERT_FALSE(dialogs.asked().empty());
    EXPECT_EQ(dialogs.asked().back().title, "No callsign");
    EXPECT_EQ(dialogs.asked().back().text, "Enter your callsign first.");
}

TEST_F(TransmitTest, StopDuringTheClosingCallsignCancelsTheClose) {
    station();
    // An open communication (comm_start = t) makes close send a closing callsign first, which
    // starts within two seconds. Stopping it cancels the close, so twenty more ticks leave the
    // window open.
    app->comm_start = t;
    app->close();
    ASSERT_TRUE(app->closing);
    tick(2.0);
    ASSERT_TRUE(app->playing);
    ASSERT_TRUE(wait_on_air());
    app->stop_tx();
    EXPECT_FALSE(app->closing);
    EXPECT_EQ(str(app->id_status), "Closing cancelled.");
    for (int i = 0; i < 20; ++i) tick();
    EXPECT_FALSE(app->closed());
}

TEST_F(TransmitTest, LongTransmissionAsksFirst) {
    station();
    app->speed.set(speed_label_of(zelvo::tonecodec::SLOWEST));
    // 400 characters at the slowest speed trigger the length question. Answering no leaves tx_id
    // at 0 and comm_start unset.
    type(std::string(400, 'q'));  // over ten minutes at this speed
    dialogs.answer(false);
    app->transmit();
    ASSERT_TRUE(wait_built());
    ASSERT_EQ(titles(), std::vector<std::string>{"Long transmission"});
    EXPECT_NE(dialogs.asked()[0].text.find("Your callsign goes out by itself during it"), std::string::npos);
    EXPECT_FALSE(app->playing);
    EXPECT_EQ(app->tx_id, 0);
    EXPECT_EQ(app->comm_start, std::nullopt);
}

// With no playback available, tx_id still reaches 1: the id is handed out before playing is
// attempted. Playback is then refused with a dialog.
TEST_F(TransmitTest, PlaybackThatCannotStart) {
    station();
    audio.available_ = false;
    type("nothing plays");
    app->transmit();
    ASSERT_TRUE(wait_built());
    ASSERT_FALSE(dialogs.asked().empty());
    EXPECT_EQ(dialogs.asked().back().title, "Cannot play");
    EXPECT_EQ(dialogs.asked().back().text, "No audio playback available. Install the sound library or use Save WAV.");
    EXPECT_EQ(app->tx_id, 1);
    EXPECT_FALSE(app->playing);
}

// With no sound output the transmission fails once the player tries to open it: nothing
// went out, so the callsign clock goes on as before, whether or not a callsign was sent.
TEST_F(TransmitTest, NoOutputDeviceLeavesTheCallsignClockAlone) {
    station();
    audio.fail_play = "No sound output device was found.";
    // Both passes share one window. The second pass pretends a callsign went out 60 s earlier.
    for (const bool sent_before : {false, true}) {
        SCOPED_TRACE(sent_before ? "callsign sent a minute ago" : "nothing sent yet");
        if (sent_before) app->last_id_t = t - 60;
        // A zero-length tick refreshes the label without moving the clock.
        tick(0);
        const std::string before = app->id_label.cget("-text").str();
        EXPECT_EQ(before, sent_before ? "Callsign sent 1:00 ago, nothing sent since" : "No callsign sent yet");
        dialogs.clear();
        type("nothing goes out");
        app->transmit();
        // The clock stands still until the failure is known, however long the build takes.
        ASSERT_TRUE(wait_built(0));
        auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (app->playing && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            tick(0);
        }
        ASSERT_FALSE(app->playing);
        ASSERT_FALSE(dialogs.asked().empty());
        EXPECT_EQ(dialogs.asked().back().title, "Playback failed");
        EXPECT_EQ(dialogs.asked().back().text, "No sound output device was found.");
        EXPECT_FALSE(app->comm_start);
        EXPECT_EQ(app->tx_count, 0);
        EXPECT_EQ(app->id_label.cget("-text").str(), before);
        // Thirty seconds later 1:00 becomes 1:30, showing the failed attempt did not restart the
        // clock.
        tick(30);
        EXPECT_EQ(app->id_label.cget("-text").str(),
                  sent_before ? "Callsign sent 1:30 ago, nothing sent since" : "No callsign sent yet");
        EXPECT_EQ(app->tx_btn.cget("-state").str(), "normal");
    }
}

// ---------------------------------------------------------------- identification clock and auto callsign

TEST_F(TransmitTest, IdentificationLabelFollowsTheClock) {
    station();
    tick(0);
    const Palette pal = palette();
    EXPECT_EQ(app->id_label.cget("-text").str(), "No callsign sent yet");
    EXPECT_EQ(app->id_label.cget("-fg").str(), pal["dim"]);
    // 570 s is 9:30, past the warning point, so the label asks for the callsign and flashes.
    // tick(0.5) moves to the other half of the flash, swapping the red between background and
    // foreground.
    app->comm_start = t - 570;  // t * 2 is even: the first half of the flash
    tick(0);
    EXPECT_EQ(app->id_label.cget("-text").str(), "Since callsign: 9:30  send your callsign!");
    EXPECT_EQ(app->id_label.cget("-fg").str(), "white");
    EXPECT_EQ(app->id_label.cget("-bg").str(), "#c00000");
    tick(0.5);
    EXPECT_EQ(app->id_label.cget("-fg").str(), "#c00000");
    EXPECT_EQ(app->id_label.cget("-bg").str(), app->id_label_bg);
    // 65.2 s shows as 1:05: whole seconds only, with no warning colour.
    app->comm_start = t - 65.2;
    tick(0);
    EXPECT_EQ(app->id_label.cget("-text").str(), "Since callsign: 1:05");
    EXPECT_EQ(app->id_label.cget("-fg").str(), pal["fg"]);
}

TEST_F(TransmitTest, AutoCallsignWaitsForRealListening) {
    station();
    // Due now, and the last busy moment lies before the input was opened. Only listening that
    // happens after the open counts toward a clear channel.
    app->comm_start = t - 600;    // due
    app->last_busy = t - 100;     // heard long ago, before the input was opened
    app->auto_id.set(zelvo::tk::Value::boolean(true));
    app->on_auto_id();
    EXPECT_TRUE(audio.is_open());
    EXPECT_EQ(str(app->id_status), "Auto callsign is on: it goes out by itself when it is due (9:30 on the clock) or 45 "
                                   "s after your last transmission, once nobody is sending.");
    // After 0.05 s the status says it is waiting; after another 1.0 s it still has not sent. Only
    // after 0.95 s more, 2.0 s in all, does the callsign go out.
    tick(0.05);
    EXPECT_EQ(str(app->id_status), "Auto callsign: due, waiting for the channel to clear.");
    tick(1.0);
    EXPECT_FALSE(app->playing);
    tick(0.95);  // CLEAR_S of listening
    EXPECT_TRUE(app->playing);
    EXPECT_TRUE(app->id_only_tx);
    EXPECT_EQ(str(app->id_status), "Auto callsign: the channel is clear, sending your callsign (time since the last one).");
    ASSERT_TRUE(wait_on_air());
    ASSERT_TRUE(play_out([&] { return !app->playing; }));
    // The identification closes the communication. With comm_start cleared, 100 s of ticks send
    // nothing more.
    EXPECT_EQ(app->comm_start, std::nullopt);
    tick(100);
    EXPECT_FALSE(app->playing);  // no communication: nothing more goes out
}

// Twenty ticks of 0.05 s (one second) make only one attempt to open the failing input. The next
// attempt comes only after AUTO_ID_REOPEN_S. Auto callsign stays on throughout, and once the open
// succeeds it goes back to waiting for a clear channel.
TEST_F(TransmitTest, AutoCallsignDoesNotHammerAFailedInput) {
    station();
    app->auto_id.set(zelvo::tk::Value::boolean(true));
    app->comm_start = t - 600;
    audio.fail_open = "device busy";
    for (int i = 0; i < 20; ++i) tick(0.05);
    EXPECT_EQ(audio.open_calls, 1);
    EXPECT_EQ(str(app->id_status), "Auto callsign is due but the input device can't be opened, so it cannot tell "
                                   "whether the channel is clear. Use Send callsign.");
    EXPECT_TRUE(app->auto_id.to_bool());
    tick(AUTO_ID_REOPEN_S);
    EXPECT_EQ(audio.open_calls, 2);
    audio.fail_open.reset();
    tick(AUTO_ID_REOPEN_S);
    EXPECT_EQ(audio.open_calls, 3);
    EXPECT_EQ(str(app->id_status), "Auto callsign: due, waiting for the channel to clear.");
}

// ---------------------------------------------------------------- location

TEST_F(TransmitTest, LocationTypedAppliedAndSaved) {
    // Blank input clears the locator and saves an empty location. "jn48aa" is normalized to
    // JN48aa. The coordinates 48.1, 11.5 become an eight-character locator written back into the
    // entry. Text that is not a location keeps the previous locator.
    station();
    auto stored = [&] { return zelvo::sitelink::load_state(dir / "state.json"); };
    app->loc_entry.set("  ");
    app->on_location_apply();
    EXPECT_EQ(app->my_locator, "");
    EXPECT_EQ(str(app->loc_status), "Required to transmit: no location is set yet: type your grid square or latitude, "
                                    "longitude above (or use this computer's location). Until then you can listen but "
                                    "not transmit.");
    EXPECT_EQ(stored()["location"], "");
    app->loc_entry.set("jn48aa");
    app->on_location_apply();
    EXPECT_EQ(app->my_locator, "JN48aa");
    EXPECT_EQ(app->_my_locator(), std::optional<std::string>("JN48aa"));
    EXPECT_EQ(str(app->loc_status).rfind("Sent next to your callsign as JN48aa: an area of about 6.2 x 4.6 km.", 0), 0u)
        << str(app->loc_status);
    app->loc_entry.set("  48.1, 11.5 ");
    app->on_location_apply();
    EXPECT_EQ(app->my_locator.size(), 8u);
    EXPECT_EQ(str(app->loc_entry), app->my_locator);
    const std::string full = app->my_locator;
    // A four-character precision shortens only what is sent (_my_locator). The saved location
    // keeps all eight characters, and loc_chars records 4.
    app->loc_prec.set("Region (4 characters, about 100 x 150 km)");
    app->on_loc_toggle();
    EXPECT_EQ(app->_my_locator(), full.substr(0, 4));
    EXPECT_EQ(stored()["loc_chars"], 4);
    EXPECT_EQ(stored()["location"], full);
    app->loc_prec.set("Neighborhood (8 characters, about 0.5 x 0.7 km)");
    app->on_loc_toggle();
    EXPECT_EQ(app->_my_locator(), full);
    app->loc_entry.set("somewhere nice");
    app->on_location_apply();
    EXPECT_EQ(app->my_locator, full);
    EXPECT_EQ(str(app->loc_status).rfind("Not a location. Use a grid square", 0), 0u);
    // A precision label that matches no choice falls back to 8 characters.
    app->loc_prec.set("nonsense");
    EXPECT_EQ(app->_loc_chars(), 8);
}

TEST_F(TransmitTest, ComputerLocationIsNotAvailableHere) {
    station();
    app->use_computer_location();
    EXPECT_EQ(str(app->loc_status), "Asking this computer for its location\u2026");
    // Polls for up to about one second while the status still begins with "Asking". With no
    // location service, the saved locator JN48aa12 is kept.
    for (int i = 0; i < 500 && str(app->loc_status).find("Asking") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        tick();
    }
    EXPECT_EQ(str(app->loc_status), "This computer has no location service to ask (or it gave no position). Type your "
                                    "grid square or latitude, longitude instead.");
    EXPECT_EQ(app->my_locator, "JN48aa12");
    // _located applies a result directly, at eight-character precision.
    app->_located(LatLon{48.1, 11.5});
    EXPECT_EQ(app->my_locator, zelvo::tonecodec::latlon_to_locator(48.1, 11.5, 8));
}

// ---------------------------------------------------------------- preview

TEST_F(TransmitTest, PreviewOfTexts) {
    station();
    type("");
    const std::string allowed = "\nAllowed: letters, digits, space and !@#$%^&*() ,./;'[]\\-=  (capitals and symbols "
                                "take one extra shift tone, ,./;'[]\\-= take two)";
    EXPECT_EQ(str(app->tx_info), "0 characters." + allowed);
    EXPECT_EQ(str(app->tx_time).rfind("Time on air: about ", 0), 0u);
    // The quote and the form feed cannot be sent. The count covers only a and b, and the skipped
    // characters are listed in the order shown.
    type("a\"b\x0c");
    EXPECT_EQ(str(app->tx_info), "2 characters.  Cannot be sent, will be skipped: \\x0c \"" + allowed);

    // Choice 3 is lossy and sends lower case. For 200 capitals the preview shows the first 160 as
    // lower case followed by "...". At exactly 160 there is no ellipsis.
    app->comp.set(COMP_CHOICES.entries()[3].first);  // lossy, medium: lower case
    type(std::string(200, 'Q'));
    EXPECT_NE(str(app->tx_info).find("  Will be sent as: " + std::string(160, 'q') + "...\n"), std::string::npos)
        << str(app->tx_info);
    type(std::string(160, 'Q'));
    EXPECT_NE(str(app->tx_info).find("  Will be sent as: " + std::string(160, 'q') + "\n"), std::string::npos);
    EXPECT_NE(str(app->tx_info).find("\nCompression: "), std::string::npos);
    app->comp.set("None");

    // Turning on a direct message enables the recipient entry. Until a callsign is typed, the
    // preview asks for one.
    app->dm_on.set(zelvo::tk::Value::boolean(true));
    app->on_dm();
    EXPECT_EQ(app->dm_entry.cget("-state").str(), "normal");
    EXPECT_NE(str(app->tx_info).find("\nDirect message: type the callsign it is for."), std::string::npos);
    app->dm_to.set("K1ABC");
    EXPECT_NE(str(app->tx_info).find("\nDirect message: not encrypted."), std::string::npos);

    app->speed.set(speed_label_of(zelvo::tonecodec::SLOW));
    app->fec.set("Medium (+14% time)");
    app->update_info();
    EXPECT_NE(str(app->tx_info).find("\nSlow: for weak or noisy signals, 2x slower than Normal."), std::string::npos)
        << str(app->tx_info);
    EXPECT_NE(str(app->tx_info).find("\nError correction Medium: repairs about ~6% damaged bytes per block"),
              std::string::npos);

    // At the slowest speed, a 30 s radio time-out cannot even fit the identification frame, so the
    // time line warns in the bad colour. A time-out of 0 turns the check off and brings back the
    // normal colour.
    app->speed.set(speed_label_of(zelvo::tonecodec::SLOWEST));  // its identification frame alone is too long
    app->tot_s.set("30");
    EXPECT_EQ(str(app->tx_time).rfind("A 30 s radio time-out is too short", 0), 0u) << str(app->tx_time);
    EXPECT_EQ(app->time_label.cget("-foreground").str(), palette()["bad"]);
    app->speed.set(DEFAULT_SPEED);
    app->tot_s.set("0");
    EXPECT_NE(str(app->tx_time).find("(radio time-out off)"), std::string::npos);
    EXPECT_EQ(app->time_label.cget("-foreground").str(), palette()["fg"]);
}

TEST_F(TransmitTest, PreviewOfFiles) {
    station();
    app->mode.set("file");
    app->on_mode();
    // In file mode with no file, the preview gives only the byte rate and the usual size limit,
    // and leaves the time line empty.
    EXPECT_EQ(str(app->tx_info), "Choose a file. Files go out at about 9.4 bytes per second (over 10,000 bytes is more "
                                 "than usual at this speed).");
    EXPECT_EQ(str(app->tx_time), "");
    std::ofstream(dir / "big.txt") << std::string(20000, 'a');
    dialogs.answer_file((dir / "big.txt").string());
    app->browse_file();
    EXPECT_EQ(str(app->file_path), (dir / "big.txt").string());
    EXPECT_NE(str(app->tx_info).find("big.txt: 20000 bytes.  Large file: over the usual 10,000 bytes"), std::string::npos);
    // Lossless packing brings the 20,000 bytes under the usual limit, so the large-file warning
    // disappears.
    app->comp.set(COMP_CHOICES.entries()[1].first);  // lossless: far under the usual size once packed
    app->update_info();
    EXPECT_EQ(str(app->tx_info).find("Large file"), std::string::npos) << str(app->tx_info);
    EXPECT_NE(str(app->tx_info).find("\nCompression: packed 20,000 -> "), std::string::npos);
    // A second update_info with nothing changed must reuse the cached plan rather than make a new
    // one.
    const int plans = app->_comp_cache.plans_made();
    app->update_info();
    EXPECT_EQ(app->_comp_cache.plans_made(), plans);
    // Once the file is deleted, the preview falls back to asking for a file.
    fs::remove(dir / "big.txt");
    app->update_info();
    EXPECT_EQ(str(app->tx_info).rfind("Choose a file.", 0), 0u);
}

TEST_F(TransmitTest, SettingsReadFromTheBoxes) {
    station();
    // "letters" gives a 0.5 s lead-in. With VOX off the key box is disabled and the key time is 0.
    // A time-out of "nan" falls back to 180 s.
    app->lead_in.set("letters");
    EXPECT_EQ(app->lead_in_s(), 0.5);
    app->vox.set(zelvo::tk::Value::boolean(false));
    app->on_vox();
    EXPECT_EQ(app->key_box.cget("-state").str(), "disabled");
    EXPECT_EQ(app->key_seconds(), 0.0);
    app->tot_s.set("nan");
    EXPECT_EQ(app->tot_seconds(), 180.0);
    // Each _timing call returns its own value, so changing a leaves b at 0. id_grid carries the
    // full saved locator.
    auto a = app->_timing(), b = app->_timing();
    a.compress = 4;
    EXPECT_EQ(b.compress, 0);
    EXPECT_EQ(a.id_grid, std::optional<std::string>("JN48aa12"));
    app->on_id_mode();
    EXPECT_EQ(zelvo::sitelink::load_state(dir / "state.json")["id_mode"], "new");
}

TEST_F(TransmitTest, OldModesAskFirst) {
    station();
    // Refusing the question turns show_old back off and keeps the normal speed list. Accepting
    // adds the old speeds. Hiding them again while an old speed is chosen resets the speed to
    // DEFAULT_SPEED.
    app->show_old.set(zelvo::tk::Value::boolean(true));
    dialogs.answer(false);
    app->on_show_old();
    EXPECT_FALSE(app->show_old.to_bool());
    EXPECT_EQ(app->speed_box.cget("-values").to_strings(), speed_choices(false));
    app->show_old.set(zelvo::tk::Value::boolean(true));
    dialogs.answer(true);
    app->on_show_old();
    EXPECT_EQ(app->speed_box.cget("-values").to_strings(), speed_choices(true));
    app->speed.set(OLD_SPEEDS.entries().front().first);
    app->show_old.set(zelvo::tk::Value::boolean(false));
    app->on_show_old();
    EXPECT_EQ(str(app->speed), DEFAULT_SPEED);
}

TEST_F(TransmitTest, Screenshots) {
    station();
    app->nb.call({"select", 0});
    type("CQ CQ de N0CALL: testing the tone modem, 73!");
    zelvo::testing::screenshot(tk, "transmit-text");
    app->dm_on.set(zelvo::tk::Value::boolean(true));
    app->on_dm();
    app->dm_to.set("K1ABC");
    zelvo::testing::screenshot(tk, "transmit-dm");
    // 300 characters at the slowest speed push the time on air into the bad colour before the long
    // screenshot is taken.
    app->speed.set(speed_label_of(zelvo::tonecodec::SLOWEST));
    type(std::string(300, 'q'));
    EXPECT_EQ(app->time_label.cget("-foreground").str(), palette()["bad"]);
    zelvo::testing::screenshot(tk, "transmit-long");
    std::ofstream(dir / "photo.jpg", std::ios::binary) << std::string(30000, 'x');
    app->dm_on.set(zelvo::tk::Value::boolean(false));
    app->on_dm();
    app->speed.set(DEFAULT_SPEED);
    app->mode.set("file");
    app->on_mode();
    app->file_path.set((dir / "photo.jpg").string());
    app->update_info();
    zelvo::testing::screenshot(tk, "transmit-file");
}

}  // namespace
}  // namespace desktest
