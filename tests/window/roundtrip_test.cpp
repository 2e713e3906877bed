// Audio made by the transmitter, heard through the stand-in input and read from a WAV
// file by the modem's own receiver.
#include "desk_fixture.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tonecodec/transmit.hpp"

namespace desktest {
namespace {

// The text of the first log line that ends with `suffix`, without stamp and suffix.
std::string line_before(const std::string& log, const std::string& suffix) {
    std::size_t end = log.find(suffix + "\n");
    if (end == std::string::npos) return "";
    std::size_t start = log.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = log.substr(start, end - start);
    if (line.rfind("[", 0) == 0) line = line.substr(line.find("] ") + 2);
    return line;
}

TEST_F(DeskTest, TransmittedMessageDecodesFromFileAndLive) {
    real_receiver = true;
    make();
    auto tx = zelvo::tonecodec::build_transmission("", "HELLO DESK");
    decode(write_wav("tx.wav", tx.audio));
    const std::string text = line_before(log_text(), "   \u2190 tx.wav");
    ASSERT_NE(text, "") << log_text();
    app->clear_log();

    app->enable_threaded_rx();
    ASSERT_TRUE(app->start_listening());
    std::vector<double> levels;
    std::set<std::string> said;
    for (std::size_t at = 0; at < tx.audio.size(); at += 4800) {
        std::size_t n = std::min<std::size_t>(4800, tx.audio.size() - at);
        audio.push(std::span<const float>(tx.audio).subspan(at, n));
        tick();
        // Live audio comes at its own pace: give the decode worker time for the block.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        levels.push_back(app->meter.cget("-value").to_double());
        said.insert(str(app->rx_status));
    }
    audio.push(std::vector<float>(24000, 0.0f));
    ASSERT_TRUE(tick_until_logged(text + "\n")) << log_text();
    EXPECT_NE(said.size(), 1u);
    EXPECT_GT(*std::max_element(levels.begin(), levels.end()), *std::min_element(levels.begin(), levels.end()));
}

// A short frame of the slowest profile with half a second of audio after it: the end of
// the file decides the receiver's search for the frame start.
TEST_F(DeskTest, ShortSlowestFrameAtTheEndOfAFile) {
    real_receiver = true;
    make();
    zelvo::tonecodec::TransmitOptions o;
    o.lead_in = 0.2;
    o.timing.profile = &zelvo::tonecodec::SLOWEST;
    o.timing.key_s = 0.0;
    o.timing.website = false;
    auto tx = zelvo::tonecodec::build_transmission("", "hi", o);
    tx.audio.resize(tx.audio.size() + std::size_t((0.5 - zelvo::tonecodec::TAIL_S) * zelvo::tonecodec::FS), 0.0f);
    decode(write_wav("short.wav", tx.audio));
    EXPECT_NE(line_before(log_text(), "   \u2190 short.wav").find("hi"), std::string::npos) << log_text();
}

TEST_F(DeskTest, TransmittedFileIsSavedUnchanged) {
    real_receiver = true;
    make();
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes.push_back(char(i * 7));
    auto tx = zelvo::tonecodec::build_file_transmission("", "data.bin", bytes);
    decode(write_wav("file.wav", tx.audio));
    ASSERT_EQ(app->save_queue.size(), 1u) << log_text();
    dialogs.answer_file((dir / "saved.bin").string());
    app->save_next();
    std::ifstream in(dir / "saved.bin", std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), bytes);
}

}  // namespace
}  // namespace desktest
