// Helpers of the server program tests: a program folder of its own, starting a program
// from it with its standard error kept, waiting for its window and its exit status.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "x11_screen.hpp"

extern char** environ;

namespace servertest {

namespace fs = std::filesystem;

// A copy of the program folder (hard links where possible) without the files named in skip.
inline fs::path program_folder(const std::string& name, const std::vector<std::string>& skip = {}) {
    fs::path dir = fs::path(ZELVO_BIN_DIR).parent_path() / "test-tmp" / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(ZELVO_BIN_DIR)) {
        if (!e.is_regular_file()) continue;
        const std::string file = e.path().filename().string();
        if (std::find(skip.begin(), skip.end(), file) != skip.end()) continue;
        if (file == "radio_server.json" || file == "zelvo_user.json") continue;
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

inline Child start(const fs::path& dir, const std::string& program) {
    Child c{.pid = -1, .err = dir / "stderr.txt"};
    c.pid = ::fork();
    if (c.pid == 0) {
        std::FILE* f = std::freopen(c.err.c_str(), "w", stderr);
        (void)f;
        ::chdir("/");
        ::execl((dir / program).c_str(), program.c_str(), nullptr);
        std::_Exit(127);
    }
    return c;
}

// How long a started program may take to show its window or to end: far beyond its real
// start, so a busy machine only makes a test slower.
inline constexpr std::chrono::seconds program_wait_limit{90};

// Waits for a window named `name`; 0 when the program ended or it did not come.
inline unsigned long wait_for(Screen& screen, const Child& c, const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + program_wait_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (unsigned long w = screen.find(name)) return w;
        int status = 0;
        if (::waitpid(c.pid, &status, WNOHANG) == c.pid) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

inline int exit_status(const Child& c) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + program_wait_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(c.pid, &status, WNOHANG) == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, &status, 0);
    return -2;
}

// Width and height of a PNG file, from its header; {0, 0} when it is no PNG.
inline std::pair<unsigned long, unsigned long> png_size(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char head[24] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head) || std::string(head + 12, head + 16) != "IHDR") return {0, 0};
    auto be32 = [&](int at) {
        return (unsigned long)head[at] << 24 | (unsigned long)head[at + 1] << 16 | (unsigned long)head[at + 2] << 8 |
               head[at + 3];
    };
    return {be32(16), be32(20)};
}

// The window shows the program's own icon: the picture zelvo_icon.png of its folder.
inline void expect_program_icon(Screen& screen, unsigned long w, const fs::path& dir) {
    const auto shipped = png_size(dir / "zelvo_icon.png");
    EXPECT_NE(shipped.first, 0u) << "no zelvo_icon.png in " << dir;
    EXPECT_EQ(screen.icon_size(w), shipped);
}

// A window manager (openbox) on the test's display while this lives, so that screenshots
// show the windows' title bars with their icons; none when openbox cannot start.
class WindowManager {
public:
    explicit WindowManager(Screen& screen) {
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
        if (posix_spawnp(&pid_, "openbox", &quiet, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&quiet);
        for (int i = 0; i < 200 && pid_ > 0 && !screen.has_window_manager(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~WindowManager() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

private:
    pid_t pid_ = -1;
};

inline void screenshot(const std::string& name) {
    fs::path out = fs::path(ZELVO_BIN_DIR).parent_path() / "test-output" / "servers";
    fs::create_directories(out);
    std::string command = "import -window root '" + (out / (name + ".png")).string() + "' 2>/dev/null";
    (void)std::system(command.c_str());
}

}  // namespace servertest
