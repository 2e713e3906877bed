// ZELVO-Answer's program entry on a fresh copy of the program folder: the shipped documents
// are there and sendable as they stand, and a "document" request heard over the in-process
// air is answered with exactly the shipped text.
#include <chrono>
#include <fstream>

#include "program_util.hpp"
#include "server_fixture.hpp"
#include "zelvocommon.hpp"

namespace servertest {
namespace {

// Both servers' documents ship with only characters the modem sends, on one line, so that
// what goes on air is the file as it stands.
TEST(ShippedDocuments, HoldOnlySendableText) {
    for (const char* name : {"document.txt", "document_25.txt"}) {
        const auto text = zelvo::read_file(fs::path(ZELVO_BIN_DIR) / name);
        ASSERT_TRUE(text.has_value()) << name << " is not in the program folder";
        ASSERT_FALSE(text->empty()) << name;
        const tonecodec::Cleaned cleaned = tonecodec::clean_text(*text);
        EXPECT_TRUE(cleaned.dropped.empty()) << name;
        EXPECT_EQ(cleaned.text, *text) << name;
    }
    // The program looks for the answer server's document beside itself.
    EXPECT_EQ(DOCUMENT_FILE(), fs::path(ZELVO_BIN_DIR) / "document.txt");
}

class FreshFolder : public ServerTest {
protected:
    ~FreshFolder() override { fs::remove_all(fresh); }
    fs::path fresh = program_folder("answer-fresh");
};

TEST_F(FreshFolder, AnswersADocumentRequestWithTheShippedText) {
    ASSERT_TRUE(fs::exists(fresh / "document.txt"));
    const std::string shipped = zelvo::read_file(fresh / "document.txt").value_or("");
    std::ofstream(fresh / "radio_server.json") << R"({"callsign": "SRV1", "vox": false, "lead_in": 0.2})";

    // As ZELVO-Answer starts in that folder, on the test's air and the real clock.
    MainOptions o;
    o.ask = [] { return true; };
    o.server = options(false);
    o.server.clock = {};
    o.server.settings_file = fresh / "radio_server.json";
    o.server.document_file = fresh / "document.txt";
    o.server.state_path = fresh / "zelvo_user.json";
    o.server.register_callsign = [](const std::string&) {};
    desk::StandinAudio client;
    client.connect_to(&air);
    std::string log;
    bool asked = false, timed_out = false;
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> step;
    o.started = [&](zelvo::tk::Interp& tk, ServerWindow& window) {
        deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        step = [&] {
            Server& s = window.server();
            if (!asked && s.running) {
                client.play(request("what do you have", "document", true), std::nullopt);
                asked = true;
            }
            timed_out = std::chrono::steady_clock::now() > deadline;
            if ((s.sent >= 1 && !s.transmitting) || timed_out) {
                for (const LogLine& l : s.log) log += l.text + "\n";
                window.close();
                return;
            }
            tk.after(50, step);
        };
        tk.after(50, step);
    };
    main(o);

    ASSERT_FALSE(timed_out) << log;
    EXPECT_NE(log.find("Also answers any message sent to path 'document' with the text in document.txt"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("is missing"), std::string::npos) << log;
    EXPECT_EQ(log.find("could not be sent"), std::string::npos) << log;
    EXPECT_EQ(plain_messages(heard()), std::vector<std::string>{shipped});
}

}  // namespace
}  // namespace servertest
