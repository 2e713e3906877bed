// The program-update installer. Started by the program as
//     update_apply <program folder> <program's process id>
// from its own copy in the program folder, it waits for the program to end, moves the
// staged files of update_staging/ZELVO into the program folder by rename (keeping each
// replaced file in update_backup/previous), starts the new program and removes the staging
// folder and itself. When any step fails it moves every file back, appends a line to
// update_log.txt and starts nothing. It links none of the program's own libraries (it
// carries its own copy of the process helper), so that it runs while they are replaced.
#include "zelvocommon.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <fcntl.h>


namespace fs = std::filesystem;

namespace {

// Names the installer never brings in: the servers' reply documents, at every level.
const char* const USER_FILES[] = {"document.txt", "document_25.txt"};
constexpr auto WAIT_LIMIT = std::chrono::seconds(120);

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A process that has ended but is not yet reaped still answers kill().
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return false;
    }
    return true;
}

void log_line(const fs::path& folder, const std::string& text) {
    std::ofstream log(folder / "update_log.txt", std::ios::app);
    log << text << "\n";
}

bool user_file(const fs::path& p) {
    for (const char* n : USER_FILES)
        if (p.filename() == n) return true;
    return false;
}

// Files below `root` in a fixed order; folders named "audio" are left out when asked.
std::vector<fs::path> files_below(const fs::path& root, bool skip_audio) {
    std::vector<fs::path> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && skip_audio && it->path().filename() == "audio") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_directory()) out.push_back(fs::relative(it->path(), root));
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Step {
    fs::path dest;
    std::optional<fs::path> old;  // where the replaced file waits
};

void move_in(const fs::path& from, const fs::path& dest, const fs::path& backup, const fs::path& rel,
             std::vector<Step>& journal) {
    fs::create_directories(dest.parent_path());
    Step step{dest, std::nullopt};
    if (fs::exists(fs::symlink_status(dest))) {
        if (fs::is_directory(fs::symlink_status(dest)))
            throw std::runtime_error(dest.string() + " is a folder");
        fs::path keep = backup / rel;
        fs::create_directories(keep.parent_path());
        fs::rename(dest, keep);
        step.old = keep;
        journal.push_back(step);
        fs::rename(from, dest);
        return;
    }
    fs::rename(from, dest);
    journal.push_back(step);
}

void roll_back(std::vector<Step>& journal) {
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
        std::error_code ec;
        if (it->old) fs::rename(*it->old, it->dest, ec);
        else fs::remove(it->dest, ec);
    }
}

void start_detached(const fs::path& program, const fs::path& folder) {
    try {
        zelvo::spawn_detached({program.string()}, folder);
    } catch (const std::system_error&) {
        // The update is in place; the operator starts the program by hand.
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: update_apply <program folder> <process id>\n");
        return 2;
    }
    const fs::path folder = argv[1];
    const pid_t pid = static_cast<pid_t>(std::atol(argv[2]));
    const fs::path self = fs::path(argv[0]);
    const fs::path staging = folder / "update_staging";
    const fs::path source = staging / "ZELVO";
    std::error_code ec;
    auto finish = [&](int code) {
        fs::remove_all(staging, ec);
        fs::remove(self, ec);
        return code;
    };

    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            log_line(folder, "the program did not end; the update was not installed");
            return finish(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!fs::is_directory(source)) {
        log_line(folder, "no staged update was found");
        return finish(1);
    }

    const fs::path backup = folder / "update_backup" / "previous";
    std::vector<Step> journal;
    try {
        fs::remove_all(backup);
        fs::create_directories(backup);
        for (const fs::path& rel : files_below(source, true)) {
            if (user_file(rel)) continue;
            move_in(source / rel, folder / rel, backup, rel, journal);
        }
        // Clips: only those the program folder lacks; the user may have replaced the others.
        if (fs::is_directory(source / "audio")) {
            for (const fs::path& rel : files_below(source / "audio", false)) {
                fs::path dest = folder / "audio" / rel;
                if (fs::exists(fs::symlink_status(dest))) continue;
                move_in(source / "audio" / rel, dest, backup, fs::path("audio") / rel, journal);
            }
        }
    } catch (const std::exception& e) {
        roll_back(journal);
        log_line(folder, std::string("installing the program update failed (") + e.what() +
                             "); the previous program was restored");
        return finish(1);
    }
    start_detached(folder / "ZELVO", folder);
    return finish(0);
}
