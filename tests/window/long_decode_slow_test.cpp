// Half an hour of recording with the modem's receiver, decoded through the Receive tab
// while the poll goes on: the log equals that of decoding on the window thread in one go.
// Slow: the receiver runs every speed over the whole half hour twice.
#include "desk_fixture.hpp"

namespace desktest {
namespace {

TEST_F(DeskTest, HalfAnHourWithTheModemsReceiver) {
    real_receiver = true;
    make();
    zelvo::tonecodec::TransmitOptions quick;
    quick.timing.profile = &zelvo::tonecodec::XXFAST;
    quick.end_tone_s = 0.5;
    auto first = zelvo::tonecodec::build_transmission("", "FIRST OF THREE", quick).audio;
    auto file = zelvo::tonecodec::build_file_transmission("", "notes.txt", "half an hour later", quick).audio;
    auto last = zelvo::tonecodec::build_transmission("", "LAST WORDS", quick).audio;
    const double length_s = 30 * 60;
    // The last transmission ends right at the end of the recording.
    const fs::path wav = write_long_wav("half-hour.wav", length_s,
                                        {{60.0, first}, {900.0, file}, {length_s - double(last.size()) / 24000.0, last}});

    dialogs.answer_file(wav.string());
    app->decode_file();
    const std::uint64_t polls_before = app->polls;
    while (app->decoding()) tk.do_one_event(true);
    EXPECT_GT(app->polls - polls_before, 20u) << "the poll stopped while the recording was decoded";
    const std::vector<std::string> threaded = log_lines();
    for (const char* text : {"FIRST OF THREE", "File received: notes.txt", "LAST WORDS"})
        EXPECT_NE(log_text().find(text), std::string::npos) << text << "\n" << log_text();

    make();
    decode_in_one_go(wav);
    std::vector<std::string> in_one_go = log_lines();
    // The save prompt the event loop opened after the file is not part of the decoding.
    std::vector<std::string> compared;
    for (const auto& line : threaded)
        if (line.rfind("Not saved: ", 0) != 0) compared.push_back(line);
    EXPECT_EQ(compared, in_one_go);
}

}  // namespace
}  // namespace desktest
