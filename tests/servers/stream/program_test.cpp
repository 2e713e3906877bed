// ZELVO-Mirror itself, started from a program folder of its own: the echo server's window
// appears and listens by itself, and the exit status follows the launcher's rules.
#include <fstream>

#include <gtest/gtest.h>

#include "program_util.hpp"
#include "zelvocommon.hpp"

using namespace servertest;

namespace {

TEST(MirrorProgram, ShowsTheEchoServerAndEndsWithZeroWhenClosed) {
    Screen screen;
    if (!screen.ok()) GTEST_SKIP() << "needs a display";
    WindowManager wm(screen);  // title bars with icons in the screenshot
    fs::path dir = program_folder("mirror-program");
    std::ofstream(dir / "zelvo_user.json") << R"({"policy": 6})";
    std::ofstream(dir / "radio_server.json") << R"({"callsign": "SRV1"})";
    Child c = start(dir, "ZELVO-Mirror");
    unsigned long w = wait_for(screen, c, "ZELVO Server 2.0 echo server");
    ASSERT_NE(w, 0u) << zelvo::read_file(c.err).value_or("");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    screenshot("mirror-program");
    expect_program_icon(screen, w, dir);
    int status = 0;
    EXPECT_EQ(::waitpid(c.pid, &status, WNOHANG), 0) << "the program ended by itself";
    screen.close(w);
    EXPECT_EQ(exit_status(c), 0) << zelvo::read_file(c.err).value_or("");
    fs::remove_all(dir);
}

TEST(MirrorProgram, MissingModuleEndsWithOneAndAReport) {
    fs::path dir = program_folder("mirror-missing", {"libstreamecho.so"});
    Child c = start(dir, "ZELVO-Mirror");
    EXPECT_EQ(exit_status(c), 1);
    const std::string err = zelvo::read_file(c.err).value_or("");
    EXPECT_NE(err.find("No module named 'streamecho'"), std::string::npos) << err;
    fs::remove_all(dir);
}

}  // namespace
