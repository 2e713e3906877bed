// Helpers of the server program tests: a program folder of its own, starting a program
// from it with its standard error kept, waiting for its window and its exit status.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "x11_screen.hpp"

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

inline void screenshot(const std::string& name) {
    fs::path out = fs::path(ZELVO_BIN_DIR).parent_path() / "test-output" / "servers";
    fs::create_directories(out);
    std::string command = "import -window root '" + (out / (name + ".png")).string() + "' 2>/dev/null";
    (void)std::system(command.c_str());
}

}  // namespace servertest
