// ZELVO-Answer itself, started from a program folder of its own: the window appears and
// listens by itself, and the program's exit status follows the launcher's rules.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "program_util.hpp"
#include "zelvocommon.hpp"

using namespace servertest;

namespace {

TEST(AnswerProgram, ListensByItselfAndEndsWithZeroWhenClosed) {
    Screen screen;
    if (!screen.ok()) GTEST_SKIP() << "needs a display";
    WindowManager wm(screen);  // title bars with icons in the screenshot
    fs::path dir = program_folder("answer-program");
    std::ofstream(dir / "zelvo_user.json") << R"({"policy": 6})";
    Child c = start(dir, "ZELVO-Answer");
    unsigned long w = wait_for(screen, c, "ZELVO Radio Server");
    ASSERT_NE(w, 0u) << zelvo::read_file(c.err).value_or("");
    // The start 500 ms after the window opens writes the settings only once the input is
    // open; with no sound device here it reports the failure and the program keeps running.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    screenshot("answer-program");
    expect_program_icon(screen, w, dir);
    int status = 0;
    EXPECT_EQ(::waitpid(c.pid, &status, WNOHANG), 0) << "the program ended by itself";
    screen.close(w);
    EXPECT_EQ(exit_status(c), 0) << zelvo::read_file(c.err).value_or("");
    // Closing saves the settings beside the program.
    auto saved = zelvo::read_file(dir / "radio_server.json");
    ASSERT_TRUE(saved.has_value());
    EXPECT_NE(saved->find("\"trigger\": \"ping\""), std::string::npos);
    fs::remove_all(dir);
}

TEST(AnswerProgram, DecliningThePolicyEndsWithZeroBeforeAnyServerWindow) {
    Screen screen;
    if (!screen.ok()) GTEST_SKIP() << "needs a display";
    fs::path dir = program_folder("answer-declined");
    Child c = start(dir, "ZELVO-Answer");
    unsigned long consent = wait_for(screen, c, "ZELVO privacy policy");
    ASSERT_NE(consent, 0u) << zelvo::read_file(c.err).value_or("");
    EXPECT_EQ(screen.find("ZELVO Radio Server"), 0u);
    screen.close(consent);
    EXPECT_EQ(exit_status(c), 0);
    EXPECT_FALSE(fs::exists(dir / "radio_server.json"));
    fs::remove_all(dir);
}

TEST(AnswerProgram, MissingModuleEndsWithOneAndAReport) {
    fs::path dir = program_folder("answer-missing", {"libanswerbox.so"});
    Child c = start(dir, "ZELVO-Answer");
    EXPECT_EQ(exit_status(c), 1);
    const std::string err = zelvo::read_file(c.err).value_or("");
    EXPECT_NE(err.find("main_answerbox"), std::string::npos) << err;
    EXPECT_NE(err.find("No module named 'answerbox'"), std::string::npos) << err;
    fs::remove_all(dir);
}

}  // namespace
