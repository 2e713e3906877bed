/*
 * Starts child programs without waiting for them and keeps their ids in a mutex-guarded list. Each
 * spawn first reaps the children that have ended, so an ended child stays unreaped only until the
 * next call.
 */
#include "zelvocommon.hpp"

#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>

extern char** environ;

namespace zelvo {

namespace {

std::mutex children_mutex;
std::vector<pid_t> children;  // started and not yet reaped

void reap_ended_children() {
    std::lock_guard lock(children_mutex);
    // While a child still runs, waitpid with WNOHANG returns 0 and the child stays listed. The
    // reaped pid, or -1 when the child can no longer be waited for, drops it from the list.
    std::erase_if(children, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

// posix_spawn's attribute and action objects, released whatever happens.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

pid_t spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    check(!argv.empty(), "spawn_detached needs a program");
    reap_ended_children();
    // posix_spawnp wants mutable char* pointers, so a copy is taken. The pointers point into args,
    // which must outlive the spawn call.
    std::vector<std::string> args = argv;
    std::vector<char*> ptrs;
    for (auto& a : args) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);

    SpawnSetup setup;
    // Descriptors 0-2 are reopened on /dev/null, read-only for standard input, and every higher
    // descriptor is closed in the child. addclosefrom_np and addchdir_np are non-portable
    // extensions.
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0].c_str(), &setup.actions, &setup.attr, ptrs.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + args[0]);
    // A pid is recorded only after a successful spawn; a failure throws with the error code that
    // posix_spawnp returned.
    std::lock_guard lock(children_mutex);
    children.push_back(pid);
    return pid;
}

}  // namespace zelvo
