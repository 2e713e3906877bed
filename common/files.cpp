/*
 * Writes, reads and guards small files on disk. write_file_atomic writes to a hidden temporary
 * beside the target, flushes it and renames it over the target, so readers see either the old or
 * the new content; remove_stale_temporaries deletes such temporaries left by an interrupted writer
 * once they are old enough. read_file reads a whole file up to a size limit, keep_aside moves a
 * file to a timestamped name without overwriting anything, and FileLock serialises holders through
 * an exclusive flock on a sibling ".lock" file. Most failures throw std::system_error carrying
 * errno; read_file and keep_aside return nullopt instead.
 */
#include "zelvocommon.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zelvo {

namespace {
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    // The temporary is created in the target's own directory so the final rename stays within one
    // file system.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) throw_errno("cannot create a temporary file beside " + path.string());
    // Closes and unlinks the temporary, then restores errno, which close or unlink may have
    // overwritten, so the exception reports the original failure.
    auto fail = [&](const char* what) {
        int saved = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        errno = saved;
        throw_errno(std::string(what) + " " + path.string());
    };
    // The mode is set before any data is written, so the content never sits under mkostemp's
    // default permissions.
    if (::fchmod(fd, mode) != 0) fail("cannot set the mode of");
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // On a signal interruption the write is retried; a partial write advances p and
            // shrinks left.
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Flushing before the rename keeps a crash from leaving the target name on a file whose data
    // never reached the disk.
    if (::fsync(fd) != 0) fail("cannot flush");
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(tmpl.c_str());
        errno = saved;
        throw_errno("cannot close " + path.string());
    }
    // If the rename fails, the temporary is removed and the existing target is left untouched.
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(tmpl.c_str());
        errno = saved;
        throw_errno("cannot replace " + path.string());
    }
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path, double min_age_s) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // The names mkostemp gives write_file_atomic's template: six letters or digits.
    const std::string prefix = "." + path.filename().string() + ".tmp-";
    auto ours = [&](const std::string& name) {
        // For "state.json" the prefix is ".state.json.tmp-" (16 characters), so
        // ".state.json.tmp-a1B2c3" (22 characters) matches.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
        for (std::size_t i = prefix.size(); i < name.size(); ++i) {
            const char c = name[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
        }
        return true;
    };
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::size_t removed = 0;
    std::error_code ec;
    // A directory error ends the scan quietly, and the count of files removed so far is returned.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!ours(name)) continue;
        struct stat st{};
        // lstat does not follow symbolic links; only regular files owned by the effective user are
        // candidates.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // A modification time in the future gives a negative age, so that file is kept for any
        // min_age_s that is not negative.
        const double age = double(now.tv_sec - st.st_mtim.tv_sec) + 1e-9 * double(now.tv_nsec - st.st_mtim.tv_nsec);
        if (age >= min_age_s && ::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

// A missing, unreadable or oversized file all give nullopt; an empty file gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // The check runs before appending, so a file of exactly max_bytes is accepted and the
        // result never exceeds it.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
            ::close(fd);
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

namespace {
// Renames `from` to `to` unless `to` exists.
bool rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Any other error, including EEXIST, is returned with errno still set.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a second name, then the first goes.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}
}  // namespace

// Tries path + ".unreadable-" + a UTC stamp, then the same name with "-1" through "-99"; only
// EEXIST moves on to the next name, and any other failure ends the attempts with nullopt.
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& path) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    for (int n = 0; n < 100; ++n) {
        std::filesystem::path aside = path;
        aside += std::string(".unreadable-") + stamp + (n ? "-" + std::to_string(n) : "");
        // The kept file is set to 0600; a failure of that chmod is ignored.
        if (rename_new(path, aside)) {
            ::chmod(aside.c_str(), 0600);
            return aside;
        }
        if (errno != EEXIST) break;
    }
    return std::nullopt;
}

// The lock file is created with mode 0600 if it is missing and is never deleted; flock waits until
// the exclusive lock is granted and retries on EINTR.
FileLock::FileLock(const std::filesystem::path& path) {
    std::string lock_path = path.string() + ".lock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw_errno("cannot open the lock file " + lock_path);
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
            throw_errno("cannot lock " + lock_path);
        }
    }
}

// A negative fd_ means there is nothing to release.
FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

}  // namespace zelvo
