/*
 * Gives each server program test a private folder, starts the program from it and watches it.
 * program_folder fills a folder named after the test and process id with hard links or copies of
 * the built program folder, leaving out files named in skip, those in OWN_FILES and any .lock
 * file. start forks and runs the program from there with its standard error sent to stderr.txt.
 * wait_for and exit_status poll the child with short sleeps, and screenshot saves the whole screen
 * as a PNG.
 */
#include "program_util.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace servertest {

namespace fs = std::filesystem;

namespace {

// Files a server writes for itself or its operator edits: never copied.
const char* const OWN_FILES[] = {"radio_server.json", "zelvo_user.json", "document.txt", "document_25.txt",
                                 "chatgpt_usage.json", "google_usage.json", "sm_posts.json"};

}  // namespace

fs::path program_folder(const std::string& name, const std::vector<std::string>& skip) {
    // The process id keeps concurrent test processes apart; whatever an earlier run left under the
    // same name is removed first.
    fs::path dir = fs::path(ZELVO_BIN_DIR).parent_path() / "test-tmp" / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(ZELVO_BIN_DIR)) {
        if (!e.is_regular_file()) continue;
        const std::string file = e.path().filename().string();
        if (std::find(skip.begin(), skip.end(), file) != skip.end()) continue;
        if (std::find(std::begin(OWN_FILES), std::end(OWN_FILES), file) != std::end(OWN_FILES)) continue;
        if (e.path().extension() == ".lock") continue;
        std::error_code ec;
        // A hard link is tried first; when it fails the file is copied, and a failing copy throws.
        fs::create_hard_link(e.path(), dir / file, ec);
        if (ec) fs::copy_file(e.path(), dir / file);
    }
    return dir;
}

Child start(const fs::path& dir, const std::string& program) {
    Child c{.pid = -1, .err = dir / "stderr.txt"};
    c.pid = ::fork();
    if (c.pid == 0) {
        // Child only: standard error goes to c.err before exec, and the working directory becomes
        // / so relative paths do not resolve inside dir.
        std::FILE* f = std::freopen(c.err.c_str(), "w", stderr);
        (void)f;
        ::chdir("/");
        ::execl((dir / program).c_str(), program.c_str(), nullptr);
        // Reached only when execl fails; 127 is the exit status the parent then sees.
        std::_Exit(127);
    }
    return c;
}

unsigned long wait_for(Screen& screen, const Child& c, const std::string& name) {
    // 300 tries 50 ms apart: about 15 s plus the time the searches take.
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
        // 200 tries 50 ms apart, about 10 s; a program ended by a signal gives -1.
        if (::waitpid(c.pid, &status, WNOHANG) == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, &status, 0);
    // -2 means it did not end in time and was killed, then reaped by the blocking waitpid.
    return -2;
}

void screenshot(const std::string& name) {
    fs::path out = fs::path(ZELVO_BIN_DIR).parent_path() / "test-output" / "servers";
    fs::create_directories(out);
    // The path is single-quoted for the shell; the tool's errors are discarded and its result
    // ignored, so a failure only loses the picture.
    std::string command = "import -window root '" + (out / (name + ".png")).string() + "' 2>/dev/null";
    (void)std::system(command.c_str());
}

}  // namespace servertest
