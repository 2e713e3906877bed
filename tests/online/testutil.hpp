// Shared helpers of the website-client tests: temporary folders and ZIP archives.
#pragma once

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "sitelink.hpp"

namespace testutil {

namespace fs = std::filesystem;

// Each instance creates a new, uniquely named folder under the system temp directory and deletes
// it, with everything inside, when destroyed.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "zelvo-sitelink-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // Owner permissions are added back first so remove_all can still enter and empty folders
        // whose permissions were narrowed; errors go into ec, so the destructor never throws.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    fs::path operator/(const std::string& name) const { return path / name; }
};

// A file that cannot be read yields the text "<missing>" instead of throwing, so a comparison with
// expected content fails with a readable value.
inline std::string slurp(const fs::path& p) {
    auto s = zelvo::read_file(p);
    return s ? *s : std::string("<missing>");
}

// Parent folders are created first, so a nested path such as d / "sub/document_25.txt" can be
// written into an empty folder.
inline void put(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    zelvo::write_file_atomic(p, data);
}

struct Entry {
    std::string name;
    std::string data;
    mode_t mode = 0644;     // Unix mode recorded in the archive (S_IFLNK for a link)
};

// A ZIP archive holding `entries` in order (names ending in "/" are folders).
inline std::string make_zip(const std::vector<Entry>& entries) {
    // With no entries the bytes are built by hand instead of through libzip: a 4-byte header
    // followed by 18 zero bytes, 22 bytes in all.
    if (entries.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
    char tmpl[] = "/tmp/zelvo-zip-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    int err = 0;
    zip_t* z = zip_open(tmpl, ZIP_TRUNCATE | ZIP_CREATE, &err);
    for (const auto& e : entries) {
        zip_int64_t idx;
        if (!e.name.empty() && e.name.back() == '/') {
            idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
            // A mode with no file-type bits gets S_IFREG, so the default 0644 is stored as a
            // regular file while S_IFLNK | 0777 stays a link. The mode then goes into the upper 16
            // bits of the external attributes.
            mode_t m = (e.mode & S_IFMT) ? e.mode : (S_IFREG | e.mode);
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(m) << 16);
        }
    }
    // zip_source_buffer is given 0 for freeing, so libzip reads the entries' strings only when the
    // archive is written here, while entries still owns them.
    zip_close(z);
    // The archive's bytes are read back and the temporary file removed, so callers only ever hold
    // the archive in memory.
    std::string out = slurp(tmpl);
    ::unlink(tmpl);
    return out;
}

}  // namespace testutil
