// The self-updater: the source update (download, plan, install) and the program update
// (streamed download with SHA-256, staging, the installer helper).
#include "detail.hpp"

#include <cctype>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>


namespace zelvo::sitelink {

namespace {

// [[noreturn]] lets callers use this where a value would otherwise be returned. Every refusal is
// an InvalidValue.
[[noreturn]] void refuse(const std::string& sentence) { throw InvalidValue(sentence); }

// ---------------------------------------------------------------- ZIP reading

struct ZipCloser {
    // zip_discard closes the archive without writing anything back; archives here are only read.
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// With freep 0, libzip neither copies nor frees the bytes, so they must outlive the archive. The
// archive owns the source once it is open. On failure the source still belongs to this code, hence
// zip_source_free, and the error text is copied before zip_error_fini.
ZipPtr open_zip_bytes(std::string_view bytes) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    if (!z) {
        if (src) zip_source_free(src);
        std::string msg = zip_error_strerror(&err);
        zip_error_fini(&err);
        refuse("not a zip file: " + msg);
    }
    zip_error_fini(&err);
    return ZipPtr(z);
}

// Failure here is a BadZipFile TransportError rather than a refusal.
ZipPtr open_zip_file(const Path& path) {
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!z) {
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        std::string msg = zip_error_strerror(&err);
        zip_error_fini(&err);
        throw TransportError("BadZipFile", "not a zip file: " + msg);
    }
    return ZipPtr(z);
}

// size is the declared uncompressed size, 0 when it is not recorded, and read_member accepts no
// more bytes than it.
struct Member {
    zip_uint64_t index = 0;
    std::string name;  // with "\" turned into "/"
    std::int64_t size = 0;
    bool directory = false;
    bool symlink = false;
    mode_t mode = 0;  // Unix permission bits when the archive records them
};

// Entries that cannot be examined or have no name are left out. Backslashes become slashes, so
// archives made on Windows face the same path checks. For entries made on Unix, the upper 16 bits
// of the external attributes are the file mode: 0100755 gives mode 0755, and the type S_IFLNK
// marks a link.
std::vector<Member> members_of(zip_t* z) {
    std::vector<Member> out;
    zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
        Member m;
        m.index = static_cast<zip_uint64_t>(i);
        m.name = st.name;
        for (char& c : m.name)
            if (c == '\\') c = '/';
        m.size = (st.valid & ZIP_STAT_SIZE) ? static_cast<std::int64_t>(st.size) : 0;
        m.directory = !m.name.empty() && m.name.back() == '/';
        zip_uint8_t opsys = 0;
        zip_uint32_t attr = 0;
        if (zip_file_get_external_attributes(z, m.index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
            mode_t unix_mode = static_cast<mode_t>(attr >> 16);
            m.symlink = (unix_mode & S_IFMT) == S_IFLNK;
            m.mode = unix_mode & 0777;
        }
        out.push_back(std::move(m));
    }
    return out;
}

// Streams one member to `sink`, refusing more bytes than the member declares.
void read_member(zip_t* z, const Member& m, const std::function<void(std::string_view)>& sink) {
    zip_file_t* f = zip_fopen_index(z, m.index, 0);
    if (!f) throw TransportError("BadZipFile", m.name + ": " + zip_strerror(z));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(f, zip_fclose);
    std::vector<char> buf(1 << 20);
    std::int64_t total = 0;
    for (;;) {
        zip_int64_t got = zip_fread(f, buf.data(), buf.size());
        if (got < 0) throw TransportError("BadZipFile", m.name + ": " + zip_file_strerror(f));
        if (got == 0) break;
        total += got;
        if (total > m.size) refuse(m.name + " is larger than the archive says");
        sink(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    }
}

std::string read_member_bytes(zip_t* z, const Member& m) {
    std::string out;
    read_member(z, m, [&](std::string_view piece) { out.append(piece); });
    return out;
}

// The member's path inside the program folder, after the checks every update shares.
std::string checked_relative(const Member& m) {
    if (m.name.rfind("ZELVO/", 0) != 0) refuse("unexpected path in the update: " + m.name);
    std::string rel = m.name.substr(6);
    bool unsafe = rel.empty() || rel.front() == '/' || rel.find(':') != std::string::npos;
    // pos may reach rel.size(), so the empty segment after a trailing slash is visited too.
    for (std::size_t pos = 0; !unsafe && pos <= rel.size();) {
        std::size_t slash = rel.find('/', pos);
        if (slash == std::string::npos) slash = rel.size();
        if (rel.compare(pos, slash - pos, "..") == 0 && slash - pos == 2) unsafe = true;
        pos = slash + 1;
    }
    if (unsafe) refuse("unsafe path in the update: " + m.name);
    if (m.symlink) refuse("symbolic link in the update: " + m.name);
    return rel;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string download_page() { return SITE_HOST + "/zelvo"; }

// ---------------------------------------------------------------- source check

bool is_code_name(const std::string& rel) {
    // Everything before the extension must be letters, digits or underscores, so any slash rules a
    // name out. Only top-level files match, and a bare extension does not.
    for (const char* ext : {SOURCE_EXT, SOURCE_EXT_ALT}) {
        std::string_view e(ext);
        if (!ends_with(rel, e) || rel.size() == e.size()) continue;
        bool ok = true;
        for (char c : std::string_view(rel).substr(0, rel.size() - e.size()))
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) ok = false;
        if (ok) return true;
    }
    return false;
}

bool is_clip_name(const std::string& rel) {
    // substr(6, size - 10) drops the six prefix characters and four suffix characters. So
    // "audio/beep1.wav" gives "beep1", and "audio/.wav" gives an empty stem, which is refused.
    if (rel.rfind("audio/", 0) != 0 || !ends_with(rel, ".wav")) return false;
    std::string_view stem = std::string_view(rel).substr(6, rel.size() - 10);
    if (stem.empty()) return false;
    for (char c : stem)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

bool in_list(const std::string& rel, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (rel == n) return true;
    return false;
}

// A syntax check of one C++ source without a compiler: comments, string, character and
// raw string literals are skipped and every bracket must close in order. Returns an
// empty text, or "file:line: problem".
std::string source_problem(const std::string& rel, std::string_view src) {
    if (!utf8_valid(src)) return rel + ":1: the file is not UTF-8 text";
    struct Open { char c; int line; };
    std::vector<Open> stack;
    int line = 1;
    auto at = [&](int l, const std::string& what) { return rel + ":" + std::to_string(l) + ": " + what; };
    std::size_t i = 0, n = src.size();
    // Marks whether the scan is inside a numeric literal, so the separator in 1'000 is not read as
    // the start of a character literal.
    bool in_number = false;
    while (i < n) {
        char c = src[i];
        char prev = i ? src[i - 1] : ' ';
        bool ident = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        if (c == '\n') ++line;
        // A number starts at a digit that continues no identifier and follows no separator. A
        // quote or '.' keeps the state, and any other non-identifier character ends it, so in
        // 1'000 the quote keeps it set.
        if (ident && !(std::isalnum(static_cast<unsigned char>(prev)) || prev == '_' || prev == '\''))
            in_number = std::isdigit(static_cast<unsigned char>(c)) != 0;
        else if (!ident && c != '\'' && c != '.')
            in_number = false;
        // Stops before the newline, so the next pass counts it.
        if (c == '/' && i + 1 < n && src[i + 1] == '/') {
            while (i < n && src[i] != '\n') ++i;
            continue;
        }
        // Newlines inside are counted in one step. An unterminated comment is reported at the line
        // where it opened.
        if (c == '/' && i + 1 < n && src[i + 1] == '*') {
            int start = line;
            std::size_t end = src.find("*/", i + 2);
            if (end == std::string_view::npos) return at(start, "unterminated comment");
            for (std::size_t k = i; k < end; ++k) line += src[k] == '\n';
            i = end + 2;
            continue;
        }
        // The text between the quote and '(' is the delimiter, so R"x(a)"b)x" ends only at )x".
        // Prefixes such as u8R also end in 'R' and are caught here.
        if (c == '"' && prev == 'R') {
            std::size_t open = src.find('(', i);
            if (open == std::string_view::npos) return at(line, "unterminated raw string");
            std::string close = ")" + std::string(src.substr(i + 1, open - i - 1)) + "\"";
            std::size_t end = src.find(close, open);
            if (end == std::string_view::npos) return at(line, "unterminated raw string");
            for (std::size_t k = i; k < end; ++k) line += src[k] == '\n';
            i = end + close.size();
            continue;
        }
        // A backslash skips the next character, so \" does not close the literal. A newline before
        // the closing quote is an error reported at the literal's line.
        if (c == '"' || (c == '\'' && !in_number)) {
            int start = line;
            ++i;
            while (i < n && src[i] != c) {
                if (src[i] == '\n') return at(start, "missing terminating " + std::string(1, c) + " character");
                if (src[i] == '\\') ++i;
                ++i;
            }
            if (i >= n) return at(start, "missing terminating " + std::string(1, c) + " character");
            ++i;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') stack.push_back({c, line});
        if (c == ')' || c == ']' || c == '}') {
            char want = c == ')' ? '(' : c == ']' ? '[' : '{';
            if (stack.empty() || stack.back().c != want) return at(line, std::string("unmatched '") + c + "'");
            stack.pop_back();
        }
        ++i;
    }
    // The innermost bracket still open is reported, at the line where it opened.
    if (!stack.empty()) return at(stack.back().line, std::string("'") + stack.back().c + "' is never closed");
    return "";
}

// ---------------------------------------------------------------- files

std::string local_stamp() {
    // Gives local time as "YYYYMMDD-HHMMSS", which names one backup folder per install.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// A file that cannot be read counts as different and is replaced.
bool same_bytes(const Path& file, const std::string& data) {
    auto have = read_file(file, data.size());
    return have && *have == data;
}

// Names the installer works with; an update may not replace them.
bool protected_name(const std::string& rel) {
    // Only the first segment is compared, so a protected name covers the whole folder under it.
    // Names starting with a dot, the state name and ".tmp" are protected too.
    std::string first = rel.substr(0, rel.find('/'));
    const std::string state = STATE_NAME;
    for (const std::string& n : {state, state + ".lock", std::string(UPDATE_BAT), std::string(UPDATE_LOG),
                                 std::string(UPDATE_ZIP), std::string(UPDATE_STAGING), std::string(UPDATE_BACKUP)})
        if (first == n) return true;
    return first.rfind("." + state + ".tmp", 0) == 0;
}

// A unique temporary file beside `dest`; renamed over it by commit().
class TempFile {
public:
    // The temporary is made in dest's own folder, so commit's rename stays on one file system and
    // replaces dest in one step. O_CLOEXEC keeps the descriptor out of spawned processes, and
    // fchmod sets the mode because mkostemp creates files with mode 0600.
    explicit TempFile(const Path& dest, mode_t mode) : dest_(dest) {
        std::string tmpl = (dest.parent_path() / ("." + dest.filename().string() + ".part-XXXXXX")).string();
        fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file beside " + dest.string());
        path_ = tmpl;
        ::fchmod(fd_, mode);
    }
    // Without a commit the temporary is deleted, so a failure leaves dest untouched.
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    void write(std::string_view data) {
        // A write may store fewer bytes than asked or be interrupted, so the loop retries on EINTR
        // and resumes where it stopped.
        while (!data.empty()) {
            ssize_t w = ::write(fd_, data.data(), data.size());
            if (w < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "cannot write " + dest_.string());
            }
            data.remove_prefix(static_cast<std::size_t>(w));
        }
    }
    void commit() {
        // fsync comes before the rename, so dest is never replaced by content not yet on disk. fd_
        // is cleared either way so the destructor does not close it twice, and a failed rename
        // leaves the temporary for the destructor to delete.
        if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
            fd_ = -1;
            throw std::system_error(errno, std::generic_category(), "cannot write " + dest_.string());
        }
        fd_ = -1;
        if (::rename(path_.c_str(), dest_.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot replace " + dest_.string());
        committed_ = true;
    }

private:
    Path dest_, path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace

// ---------------------------------------------------------------- source update

std::string download_update(const UpdateInfo& info) {
    // The download is held whole in memory. Its length is checked before hashing, and the checksum
    // must equal info.sha256 as text.
    std::string body = http_get_bytes(info.url);
    if (static_cast<std::int64_t>(body.size()) != info.size)
        refuse("the download is " + std::to_string(body.size()) + " bytes, the website said " + std::to_string(info.size));
    if (sha256_hex(body) != info.sha256) refuse("the download does not match its published SHA-256 checksum");
    return body;
}

// Any bad member refuses the whole archive. Directories are skipped before the path check, so
// "ZELVO/" itself passes. Files of kind "code" are always written, "if-missing" ones only when
// absent, and others are ignored. Declared sizes are summed against four times MAX_UPDATE_BYTES;
// since read_member refuses anything larger than declared, the sum bounds the real data.
std::vector<PlanEntry> plan_update(std::string_view zip_bytes) {
    ZipPtr z = open_zip_bytes(zip_bytes);
    std::vector<Member> members = members_of(z.get());
    std::vector<PlanEntry> plan;
    std::vector<const Member*> planned;
    std::int64_t total = 0;
    for (const Member& m : members) {
        if (m.directory) continue;
        std::string rel = checked_relative(m);
        if (m.size > MAX_SOURCE_FILE) refuse(m.name + " is too large");
        total += m.size;
        if (total > 4 * MAX_UPDATE_BYTES) refuse("the update expands to too much data");
        std::string kind;
        if (is_code_name(rel) || in_list(rel, {"requirements.txt", "README.txt", "LICENSE.txt", "zelvo_client.html"}))
            kind = "code";
        else if (in_list(rel, {"document.txt", "document_25.txt", "zelvo.png", "zelvo.ico", "zelvo_icon.png"}) ||
                 is_clip_name(rel))
            kind = "if-missing";
        else
            continue;
        plan.emplace_back(rel, kind);
        // planned[i] belongs to plan[i], and the pointers stay valid because members is not
        // changed afterwards.
        planned.push_back(&m);
    }
    auto has = [&](const std::string& rel) {
        for (const auto& [r, k] : plan)
            if (r == rel) return true;
        return false;
    };
    if (!has(std::string("tonecodec") + SOURCE_EXT) || !has(std::string("stationdesk") + SOURCE_EXT))
        refuse("the update does not contain the modem and the window");
    // One source file that fails the check refuses the update before anything is written.
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const std::string& rel = plan[i].first;
        if (!ends_with(rel, SOURCE_EXT) && !ends_with(rel, SOURCE_EXT_ALT)) continue;
        std::string problem = source_problem(rel, read_member_bytes(z.get(), *planned[i]));
        if (!problem.empty()) refuse(rel + " in the update does not compile: " + problem);
    }
    return plan;
}

// Needs a non-empty target folder. plan_update validates every member, and the archive is then
// opened again to read the data. A changed file is first copied into a backup folder named by
// local_stamp, then replaced by a temporary and a rename, and identical files are skipped. An
// exception part-way through leaves the earlier files already updated.
InstallResult install_update(std::string_view zip_bytes, const std::optional<Path>& target) {
    const bool given = target && !target->empty();
    if (!given)
        refuse("This is the compiled build of ZELVO, which cannot update itself: download the new version from " +
               download_page() + ".");
    const Path folder = given ? *target : APP_DIR;
    std::vector<PlanEntry> plan = plan_update(zip_bytes);
    ZipPtr z = open_zip_bytes(zip_bytes);
    std::vector<Member> members = members_of(z.get());
    auto member_of = [&](const std::string& rel) -> const Member& {
        for (const Member& m : members)
            if (!m.directory && m.name == "ZELVO/" + rel) return m;
        throw InternalError("a planned member vanished from the archive");
    };
    const Path backup = folder / UPDATE_BACKUP / local_stamp();
    InstallResult result;
    for (const auto& [rel, kind] : plan) {
        const Path dest = folder / rel;
        std::string data = read_member_bytes(z.get(), member_of(rel));
        if (std::filesystem::exists(dest)) {
            if (kind == "if-missing") {
                result.kept.push_back(rel);
                continue;
            }
            if (same_bytes(dest, data)) continue;
            std::filesystem::create_directories((backup / rel).parent_path());
            std::filesystem::copy_file(dest, backup / rel, std::filesystem::copy_options::overwrite_existing);
            result.replaced.push_back(rel);
        } else {
            result.added.push_back(rel);
        }
        std::filesystem::create_directories(dest.parent_path());
        TempFile out(dest, 0644);
        out.write(data);
        out.commit();
    }
    // backup is reported only when something was copied there.
    if (!result.replaced.empty()) result.backup = backup.string();
    return result;
}

// ---------------------------------------------------------------- program update

void download_exe_update(const UpdateInfo& info, const Path& dest) {
    // Needs the address, the size and the checksum all present.
    if (!info.exe_url || !info.exe_size || !info.exe_sha256)
        refuse("the website does not offer an exe update yet: download it from " + download_page());
    const std::int64_t expected = *info.exe_size;
    try {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
        std::optional<TempFile> out;
        std::int64_t count = 0;
        request_stream(*info.exe_url, std::nullopt, {}, [&](std::string_view piece) {
            // The temporary is created when the first bytes arrive. The count is checked on each
            // piece, so a longer body stops at the piece that passes the limit, and the SHA-256 is
            // computed while streaming.
            if (!out) out.emplace(dest, 0644);
            count += static_cast<std::int64_t>(piece.size());
            if (count > expected) refuse("the download is larger than the website said");
            EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
            out->write(piece);
            return true;
        });
        if (count != expected)
            refuse("the download is " + std::to_string(count) + " bytes, the website said " + std::to_string(expected));
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx.get(), md, &len);
        std::string hex;
        for (unsigned i = 0; i < len; ++i) {
            hex.push_back("0123456789abcdef"[md[i] >> 4]);
            hex.push_back("0123456789abcdef"[md[i] & 15]);
        }
        // dest is replaced only after both the size and the checksum match.
        if (hex != *info.exe_sha256) refuse("the download does not match its published SHA-256 checksum");
        if (!out) out.emplace(dest, 0644);  // an empty archive is still a file
        out->commit();
    } catch (...) {
        // The temporary was already deleted by its destructor as the try block unwound. dest is
        // removed too before the exception goes on.
        std::error_code ec;
        std::filesystem::remove(dest, ec);
        throw;
    }
}

namespace {

// Unlike plan_update, every file member is taken, subject to the shared path checks plus the
// protected names. Declared sizes are summed against four times MAX_EXE_UPDATE_BYTES. The archive
// must hold EXE_PROGRAM and a top-level window library whose name starts with
// WINDOW_LIBRARY_PREFIX and ends with MODULE_EXT. The pointers point into members, which must
// outlive the result.
std::vector<std::pair<std::string, const Member*>> plan_exe_members(const std::vector<Member>& members) {
    std::vector<std::pair<std::string, const Member*>> out;
    std::int64_t total = 0;
    for (const Member& m : members) {
        if (m.directory) continue;
        std::string rel = checked_relative(m);
        if (protected_name(rel)) refuse("the update may not replace " + m.name);
        total += m.size;
        if (total > 4 * MAX_EXE_UPDATE_BYTES) refuse("the update expands to too much data");
        out.emplace_back(rel, &m);
    }
    bool program = false, window = false;
    for (const auto& [rel, m] : out) {
        program = program || rel == EXE_PROGRAM;
        window = window || (rel.rfind(WINDOW_LIBRARY_PREFIX, 0) == 0 && ends_with(rel, MODULE_EXT) &&
                            rel.find('/') == std::string::npos);
    }
    if (!program || !window) refuse(std::string("the update does not contain ") + EXE_PROGRAM + " and the window");
    return out;
}

}  // namespace

// Returns only the names; the archive closes on return.
std::vector<std::string> plan_exe_update(const Path& zip_path) {
    ZipPtr z = open_zip_file(zip_path);
    std::vector<Member> members = members_of(z.get());
    std::vector<std::string> out;
    for (const auto& [rel, m] : plan_exe_members(members)) out.push_back(rel);
    return out;
}

// Clears any earlier staging, then extracts every member below staging/ZELVO. A member gets 0755
// when any execute bit is recorded or it is EXE_PROGRAM, and 0644 otherwise. A failure removes the
// whole staging folder. The inner block closes the archive before the zip file is deleted.
Path stage_exe_update(const Path& zip_path, const std::optional<Path>& app_dir) {
    const Path folder = (app_dir && !app_dir->empty()) ? *app_dir : APP_DIR;
    const Path staging = folder / UPDATE_STAGING;
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    {
        ZipPtr z = open_zip_file(zip_path);
        std::vector<Member> members = members_of(z.get());
        auto plan = plan_exe_members(members);
        try {
            for (const auto& [rel, m] : plan) {
                const Path dest = staging / "ZELVO" / rel;
                std::filesystem::create_directories(dest.parent_path());
                mode_t mode = (m->mode & 0111) || rel == EXE_PROGRAM ? 0755 : 0644;
                TempFile out(dest, mode);
                read_member(z.get(), *m, [&](std::string_view piece) { out.write(piece); });
                out.commit();
            }
        } catch (...) {
            std::filesystem::remove_all(staging, ec);
            throw;
        }
    }
    std::filesystem::remove(zip_path, ec);
    // The installer runs from its own copy, so the update may bring a new helper.
    const Path installer = folder / UPDATE_BAT;
    // The helper comes from APP_DIR, the running program's folder, even when app_dir names another
    // folder, and it is read with a 64 MiB limit.
    auto helper = read_file(APP_DIR / INSTALLER_PROGRAM, std::size_t(64) << 20);
    if (!helper) throw std::system_error(ENOENT, std::generic_category(), "the update installer is missing from " + APP_DIR.string());
    TempFile out(installer, 0755);
    out.write(*helper);
    out.commit();
    return installer;
}

// Starts the installer by its absolute path, detached, with its folder and this process id as
// arguments; "/" is also passed to spawn_detached.
void launch_exe_update(const Path& installer) {
    const Path program = std::filesystem::absolute(installer);
    spawn_detached({program.string(), program.parent_path().string(), std::to_string(::getpid())}, "/");
}

}  // namespace zelvo::sitelink
