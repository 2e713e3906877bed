// ZELVO-Relay itself, started from a program folder of its own: its window appears, and its
// exit status follows the launcher's rules.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "program_util.hpp"
#include "zelvocommon.hpp"

using namespace servertest;

namespace {

namespace fs = std::filesystem;

TEST(RelayProgram, OpensItsWindowAndEndsWithZeroWhenClosed) {
    Screen screen;
    if (!screen.ok()) GTEST_SKIP() << "needs a display";
    WindowManager wm(screen);  // title bars with icons in the screenshot
    fs::path dir = program_folder("relay-program");
    // With this user file the test can wait for the server window itself; the declining test below
    // writes none and gets the privacy policy window first.
    std::ofstream(dir / "zelvo_user.json") << R"({"policy": 6})";
    Child c = start(dir, "ZELVO-Relay");
    unsigned long w = wait_for(screen, c, "ZELVO Radio Server");
    // When no window appears, the child's error output is printed to explain why.
    ASSERT_NE(w, 0u) << zelvo::read_file(c.err).value_or("");
    // Gives the window time to draw before the screenshot is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    screenshot("relay-program");
    expect_program_icon(screen, w, dir);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so any other result means the
    // program ended before the test closed it.
    EXPECT_EQ(::waitpid(c.pid, &status, WNOHANG), 0) << "the program ended by itself";
    screen.close(w);
    EXPECT_EQ(exit_status(c), 0) << zelvo::read_file(c.err).value_or("");
    EXPECT_TRUE(fs::exists(dir / "radio_server.json"));  // closing saves the settings beside it
    // No chat request was made in this run, so no usage file may appear.
    EXPECT_FALSE(fs::exists(dir / "chatgpt_usage.json"));
    fs::remove_all(dir);
}

TEST(RelayProgram, DecliningThePolicyEndsWithZero) {
    Screen screen;
    if (!screen.ok()) GTEST_SKIP() << "needs a display";
    fs::path dir = program_folder("relay-declined");
    Child c = start(dir, "ZELVO-Relay");
    unsigned long consent = wait_for(screen, c, "ZELVO privacy policy");
    ASSERT_NE(consent, 0u) << zelvo::read_file(c.err).value_or("");
    screen.close(consent);
    EXPECT_EQ(exit_status(c), 0);
    // Declining ends the program before any settings are written.
    EXPECT_FALSE(fs::exists(dir / "radio_server.json"));
    fs::remove_all(dir);
}

TEST(RelayProgram, WithoutItsModuleItEndsWithOneAndAReport) {
    // The listed library is left out of the folder, so the program must fail at start, end with
    // status 1 and name the missing module in its error output.
    fs::path dir = program_folder("relay-missing", {"librelayhouse.so"});
    Child c = start(dir, "ZELVO-Relay");
    EXPECT_EQ(exit_status(c), 1);
    const std::string err = zelvo::read_file(c.err).value_or("");
    EXPECT_NE(err.find("main_relayhouse"), std::string::npos) << err;
    EXPECT_NE(err.find("No module named 'relayhouse'"), std::string::npos) << err;
    fs::remove_all(dir);
}

}  // namespace
