// The published folder: a listing and single files, never from outside the folder.
//
// A requested name is resolved the way realpath does it (".." and links resolved, the
// file need not exist), the result must lie strictly below the resolved folder, and the
// file is then opened step by step from a descriptor of that folder with O_NOFOLLOW, so
// that a link swapped in after the check makes the open fail instead of leading out.
#include "minisite.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zelvo::minisite {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;  // links followed while resolving one name, as the kernel allows

// Owns one file descriptor and closes it on destruction; copying is refused. Move assignment swaps
// the two descriptors, so the one held before passes to the source object and closes when that
// object is destroyed. This is how the walk in _files closes each parent folder as it steps down.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// Owns a directory stream from opendir; get() returns null when the open failed, and listing
// checks for that before reading.
class Dir {
public:
    explicit Dir(const fs::path& path) : dir_(::opendir(path.c_str())) {}
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() {
        if (dir_) ::closedir(dir_);
    }
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

// Carries the errno value in a std::system_error of the generic category, so the caller sees the
// system reason instead of an HttpError status.
[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

using Parts = std::vector<std::string>;

// An empty list gives "/", and {"srv", "www"} gives "/srv/www".
std::string join_parts(const Parts& parts) {
    if (parts.empty()) return "/";
    std::string out;
    for (const auto& p : parts) {
        out.push_back('/');
        out += p;
    }
    return out;
}

// Splits at slashes, dropping the empty pieces that a leading, trailing or doubled slash leaves,
// and puts the pieces at the front of the queue in their own order. With a queue of {"c"} and the
// path "x//y", the queue becomes {"x", "y", "c"}, so a link's target is walked before the rest of
// the name.
void push_front_parts(std::deque<std::string>& todo, std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

// The components of an absolute path with ".", ".." and links resolved; a component
// that does not exist is kept as written. No value for a loop of links.
std::optional<Parts> resolve(std::string_view absolute_path) {
    Parts done;
    std::deque<std::string> todo;
    push_front_parts(todo, absolute_path);
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".") continue;
        // ".." drops the last resolved component; at the root there is none to drop, so "/.."
        // stays "/".
        if (name == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(std::move(name));
        std::string candidate = join_parts(done);
        struct stat st {};
        // Anything but a readable link stays in done, and the next component is read below it.
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        std::error_code ec;
        fs::path target = fs::read_symlink(candidate, ec);
        if (ec) continue;
        // The count covers every link met while resolving the whole name, not one chain. The 41st
        // link leaves the name without a value, which _files answers with 404.
        if (++links > kMaxLinks) return std::nullopt;
        // The link's own component is replaced by its target: an absolute target restarts from the
        // root, and a relative one is read below the link's parent. For /srv/www/a linking to
        // ../etc, done becomes {srv, www}, the queue starts with "..", "etc", and the result is
        // {srv, etc}.
        done.pop_back();
        const std::string& t = target.native();
        if (!t.empty() && t.front() == '/') done.clear();
        push_front_parts(todo, t);
    }
    return done;
}

// The lower-cased suffix of a file name: from its last dot, when that dot is neither
// the first nor the last character.
std::string lower_suffix(std::string_view name) {
    // ".bashrc" and "name." have no suffix, while "Song.MP3" gives ".mp3".
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return to_lower(utf8_sanitize(name.substr(dot)));
}

// Both the listing and _files use this to hide or refuse a file by its name alone.
bool is_no_music(std::string_view name) {
    std::string suffix = lower_suffix(name);
    return std::find(std::begin(NO_MUSIC), std::end(NO_MUSIC), suffix) != std::end(NO_MUSIC);
}

struct TypeRow {
    std::string_view ext;
    std::string_view type;
};

// Extension (lower case) to media type, sorted by extension.
constexpr TypeRow kTypes[] = {
    {".3g2", "video/3gpp2"},        {".3gp", "video/3gpp"},       {".aac", "audio/aac"},
    {".aif", "audio/x-aiff"},       {".aifc", "audio/x-aiff"},    {".aiff", "audio/x-aiff"},
    {".au", "audio/basic"},         {".avi", "video/x-msvideo"},  {".avif", "image/avif"},
    {".bin", "application/octet-stream"}, {".bmp", "image/bmp"},  {".c", "text/plain"},
    {".css", "text/css"},           {".csv", "text/csv"},         {".flac", "audio/flac"},
    {".flv", "video/x-flv"},        {".gif", "image/gif"},        {".gz", "application/gzip"},
    {".h", "text/plain"},           {".htm", "text/html"},        {".html", "text/html"},
    {".ico", "image/vnd.microsoft.icon"}, {".ics", "text/calendar"}, {".jpe", "image/jpeg"},
    {".jpeg", "image/jpeg"},        {".jpg", "image/jpeg"},       {".js", "text/javascript"},
    {".json", "application/json"},  {".m3u", "application/vnd.apple.mpegurl"},
    {".m4a", "audio/mp4"},          {".m4v", "video/x-m4v"},      {".md", "text/markdown"},
    {".mid", "audio/midi"},         {".midi", "audio/midi"},      {".mjs", "text/javascript"},
    {".mka", "audio/x-matroska"},   {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"},
    {".mp2", "audio/mpeg"},         {".mp3", "audio/mpeg"},       {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},        {".mpg", "video/mpeg"},       {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},          {".ogv", "video/ogg"},        {".opus", "audio/opus"},
    {".pdf", "application/pdf"},    {".png", "image/png"},        {".qt", "video/quicktime"},
    {".ra", "audio/x-pn-realaudio"}, {".rtf", "application/rtf"}, {".snd", "audio/basic"},
    {".svg", "image/svg+xml"},      {".tar", "application/x-tar"}, {".tif", "image/tiff"},
    {".tiff", "image/tiff"},        {".txt", "text/plain"},       {".wav", "audio/x-wav"},
    {".weba", "audio/webm"},        {".webm", "video/webm"},      {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},        {".wma", "audio/x-ms-wma"},   {".wmv", "video/x-ms-wmv"},
    {".xhtml", "application/xhtml+xml"}, {".xml", "text/xml"},    {".zip", "application/zip"},
};

// guess_content_type finds rows with std::lower_bound, which needs this order; a row added out of
// place stops the build here.
static_assert(std::is_sorted(std::begin(kTypes), std::end(kTypes),
                             [](const TypeRow& a, const TypeRow& b) { return a.ext < b.ext; }));

std::string size_message(long long size) {
    return std::to_string(size) + " bytes is too much for a radio link (limit " +
           std::to_string(STATIC_MAX_BYTES) + ")";
}

// Lists only the top level of the published folder. Names are sorted by byte order, and only those
// that stat as regular files and are not NO_MUSIC names become rows, each with its size.
RouteResult listing(const fs::path& www) {
    Dir dir(www);
    if (!dir.get()) throw_errno(errno, "cannot list the published folder");
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir.get())) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    std::sort(names.begin(), names.end());
    std::string rows;
    for (const auto& n : names) {
        struct stat st {};
        // fstatat with no flags follows links, so a row shows the size of what a link points to.
        if (::fstatat(::dirfd(dir.get()), n.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        if (is_no_music(n)) continue;
        // The name is percent-encoded in the link and HTML-escaped in the text, so "a b&c" links
        // to /files/a%20b%26c.
        rows += "<li><a href='/files/" + percent_encode_path(n) + "'>" + html_escape(n) + "</a> (" +
                std::to_string(st.st_size) + " bytes)</li>";
    }
    if (rows.empty()) rows = "<li>(none)</li>";
    return {200, std::string(CTYPE_HTML), _page("Files", "<ul>" + rows + "</ul><p><a href='/'>home</a></p>"), {}};
}

}  // namespace

// Unlike lower_suffix, a leading dot counts here, so ".txt" gives text/plain. A dot before the
// last slash does not count, so "dir.d/README" has no type. The lookup ignores ASCII case: "B.PNG"
// gives image/png.
std::optional<std::string> guess_content_type(std::string_view file_name) {
    std::size_t dot = file_name.rfind('.');
    std::size_t slash = file_name.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
    std::string ext = ascii_lower(file_name.substr(dot));
    auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), ext,
                               [](const TypeRow& row, const std::string& e) { return row.ext < e; });
    if (it == std::end(kTypes) || it->ext != ext) return std::nullopt;
    return std::string(it->type);
}

// A failure to find, reach or accept the file is an HttpError. A system failure after the file was
// found is a std::system_error.
RouteResult Site::_files(std::string_view name) const {
    struct stat st {};
    if (!www || ::stat(www->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw HttpError(404, "no files are published here");
    if (name.empty()) return listing(*www);

    // A NUL byte names no file; it never reaches the file system.
    if (name.find('\0') != std::string_view::npos || name.front() == '/') throw HttpError(404, "no such file");
    // The folder and the name go through the same resolve, so links in the folder's own path
    // cancel out. The name must resolve to more components than the folder and start with all of
    // them. For /srv/www, both "../etc/passwd" (giving {srv, etc, passwd}) and "." (giving {srv,
    // www}) get 404.
    std::string base = fs::absolute(*www).native();
    std::optional<Parts> root = resolve(base);
    std::optional<Parts> file = resolve(base + "/" + std::string(name));
    if (!root || !file || file->size() <= root->size() ||
        !std::equal(root->begin(), root->end(), file->begin()))
        throw HttpError(404, "no such file");

    // Walk down from the folder itself, refusing links on the way.
    Fd dir(::open(join_parts(*root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) throw HttpError(404, "no such file");
    // Only the components between the folder and the leaf are opened here, each as a directory
    // with O_NOFOLLOW. They come from resolve, so links that stayed inside the folder are already
    // replaced by their targets.
    for (std::size_t i = root->size(); i + 1 < file->size(); ++i) {
        Fd next(::openat(dir.get(), (*file)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) throw HttpError(404, "no such file");
        dir = std::move(next);
    }
    const std::string& leaf = file->back();
    struct stat found {};
    // AT_SYMLINK_NOFOLLOW makes a link at the leaf fail the regular-file test, and found's device
    // and inode are checked again once the file is open.
    if (::fstatat(dir.get(), leaf.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(found.st_mode))
        throw HttpError(404, "no such file");
    // The checks run in this order: a NO_MUSIC name gives 403, a size over STATIC_MAX_BYTES gives
    // 413, and a guessed audio or video type gives 403. An unknown suffix is sent as
    // application/octet-stream.
    if (is_no_music(leaf)) throw HttpError(403, "no audio or video is served here");
    if (found.st_size > static_cast<off_t>(STATIC_MAX_BYTES)) throw HttpError(413, size_message(found.st_size));
    std::string type = guess_content_type(leaf).value_or("application/octet-stream");
    if (type.rfind("audio/", 0) == 0 || type.rfind("video/", 0) == 0)
        throw HttpError(403, "no audio or video is served here");
    if (type.rfind("text/", 0) == 0 || type == "application/json" || type == "application/javascript")
        type += "; charset=utf-8";

    // O_NONBLOCK keeps the open from waiting if a FIFO took the leaf's place after fstatat; the
    // fstat comparison that follows refuses it.
    Fd f(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f.ok()) throw_errno(errno, "cannot open the published file");
    struct stat opened {};
    if (::fstat(f.get(), &opened) != 0) throw_errno(errno, "cannot read the published file");
    if (!S_ISREG(opened.st_mode) || opened.st_dev != found.st_dev || opened.st_ino != found.st_ino)
        throw_errno(ENOENT, "the published file was replaced");
    std::string body;
    char buf[4096];
    // The size is checked again while reading because the file may have grown since fstatat; EINTR
    // retries the read.
    for (;;) {
        ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "cannot read the published file");
        }
        if (n == 0) break;
        body.append(buf, static_cast<std::size_t>(n));
        if (body.size() > STATIC_MAX_BYTES) throw_errno(EFBIG, "the published file grew while it was read");
    }
    return {200, std::move(type), std::move(body), {}};
}

}  // namespace zelvo::minisite
