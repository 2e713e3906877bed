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

#include "x11_screen.hpp"
#include "zelvocommon.hpp"

using servertest::Screen;

namespace {

namespace fs = std::filesystem;

// A copy of the program folder (hard links where possible) without the files named in skip.
fs::path program_folder(const std::string& name, const std::vector<std::string>& skip = {}) {
    fs::path dir = fs::path(ZELVO_BIN_DIR).parent_path() / "test-tmp" / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(ZELVO_BIN_DIR)) {
        if (!e.is_regular_file()) continue;
        const std::string file = e.path().filename().string();
        if (std::find(skip.begin(), skip.end(), file) != skip.end()) continue;
        if (file == "radio_server.json" || file == "zelvo_user.json" || file == "document.txt") continue;
        std::error_code ec;
        fs::create_hard_link(e.path(), dir / file, ec);
        if (ec) fs::copy_file(e.path(), dir / file);
    }
    return dir;
}

struct Child {
    pid_t pid = -1;
    fs::path err;
};

Child start(const fs::path& dir) {
    Child c{.pid = -1, .err = dir / "stderr.txt"};
    c.pid = ::fork();
    if (c.pid == 0) {
        std::FILE* f = std::freopen(c.err.c_str(), "w", stderr);
        (void)f;
        ::chdir("/");
        ::execl((dir / "ZELVO-Answer").c_str(), "ZELVO-Answer", nullptr);
        std::_Exit(127);
    }
    return c;
}

// Waits for a window named `name`; 0 when the program ended or it did not come.
unsigned long wait_for(Screen& screen, const Child& c, const std::string& name) {
    for (int i = 0; i < 300; ++i) {
        if (unsigned long w = screen.find(name)) return w;
        int status = 0;
        if (::waitpid(c.pid, &status, WNOHANG) == c.pid) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

int exit_status(const Child& c) {
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(c.pid, &status, WNOHANG) == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, &status, 0);
    return -2;
}

void screenshot(const std::string& name) {
    fs::path out = fs::path(ZELVO_BIN_DIR).parent_path() / "test-output" / "servers";
    fs::create_directories(out);
    std::string command = "import -window root '" + (out / (name + ".png")).string() + "' 2>/dev/null";
    (void)std::system(command.c_str());
}

TEST(AnswerProgram, ListensByItselfAndEndsWithZeroWhenClosed) {
    Screen screen;
    if (!screen.ok()) GTEST_SKIP() << "needs a display";
    fs::path dir = program_folder("answer-program");
    std::ofstream(dir / "zelvo_user.json") << R"({"policy": 6})";
    Child c = start(dir);
    unsigned long w = wait_for(screen, c, "ZELVO Radio Server");
    ASSERT_NE(w, 0u) << zelvo::read_file(c.err).value_or("");
    // The start 500 ms after the window opens writes the settings only once the input is
    // open; with no sound device here it reports the failure and the program keeps running.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    screenshot("answer-program");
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
    Child c = start(dir);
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
    Child c = start(dir);
    EXPECT_EQ(exit_status(c), 1);
    const std::string err = zelvo::read_file(c.err).value_or("");
    EXPECT_NE(err.find("main_answerbox"), std::string::npos) << err;
    EXPECT_NE(err.find("No module named 'answerbox'"), std::string::npos) << err;
    fs::remove_all(dir);
}

}  // namespace
