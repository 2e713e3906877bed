// The published folder: listing, serving, refusals, traversal, and escaping everywhere.
#include "site_fixture.hpp"

#include <sys/stat.h>

using namespace minisite_test;

namespace {

// Placed outside the published folder; no answer may ever contain it.
const std::string kSecret = "SECRET-FROM-OUTSIDE";
// Holds the HTML-special characters <, ', " and >, so any unescaped output shows up as "<x" or '".
const std::string kMarker = "<x'\">";

// Builds the expected body of the Files page around the given rows, ending with a link home.
std::string listing(std::string_view rows) {
    return "<ul>" + std::string(rows) + "</ul><p><a href='/'>home</a></p>";
}

}  // namespace

class FilesTest : public SiteFixture {
protected:
    void SetUp() override {
        SiteFixture::SetUp();
        www = dir / "www";
        fs::create_directories(www);
    }
    // Each call builds a fresh Site with callsign N0CALL that publishes www, has no guestbook and
    // uses the fixture's clock.
    Site site() { return Site("N0CALL", www, std::nullopt, test_clock()); }

    fs::path www;
};

// No folder, a folder that does not exist, and a regular file given as the folder all answer 404
// for the listing and for files.
TEST_F(FilesTest, NoFolderPublishesNothing) {
    for (auto folder : {std::optional<fs::path>(), std::optional<fs::path>(dir / "nope"),
                        std::optional<fs::path>(dir / "file.txt")}) {
        // Written on every pass so that the third case finds a regular file at the folder path.
        write_file(dir / "file.txt", "x");
        Site s("", folder, std::nullopt, test_clock());
        for (std::string target : {"/files", "/files/", "/files/a.txt"})
            EXPECT_EQ(get(s, target), html_error(404, "no files are published here")) << target;
    }
}

// The listing holds only regular files and symlinks to them, sorted bytewise (".mp3" comes before
// "a.txt"). Names ending in .mp3 in any case are left out, but a file named just ".mp3" is kept,
// and so are clip.m4v and the oversized big.txt. Directories, directory links and the FIFO are
// skipped. Hrefs are percent-encoded and link text is HTML-escaped.
TEST_F(FilesTest, ListingShowsPlainFilesOnly) {
    Site s = site();
    EXPECT_EQ(get(s, "/files"), html("Files", listing("<li>(none)</li>")));
    write_file(www / "b.txt", "bb");
    write_file(www / "a.txt", "a");
    write_file(www / "b.mp3", "x");
    write_file(www / "Song.MP3", "x");
    write_file(www / "clip.m4v", "x");
    write_file(www / ".mp3", "dot");
    write_file(www / "big.txt", std::string(20001, 'x'));
    write_file(www / "it's a <x>.txt", "q");
    fs::create_directory(www / "sub");
    write_file(www / "sub" / "deep.txt", "deep");
    fs::create_symlink("a.txt", www / "link.txt");
    fs::create_symlink("sub", www / "dirlink");
    ::mkfifo((www / "pipe").c_str(), 0644);
    const std::string rows =
        "<li><a href='/files/.mp3'>.mp3</a> (3 bytes)</li>"
        "<li><a href='/files/a.txt'>a.txt</a> (1 bytes)</li>"
        "<li><a href='/files/b.txt'>b.txt</a> (2 bytes)</li>"
        "<li><a href='/files/big.txt'>big.txt</a> (20001 bytes)</li>"
        "<li><a href='/files/clip.m4v'>clip.m4v</a> (1 bytes)</li>"
        "<li><a href='/files/it%27s%20a%20%3Cx%3E.txt'>it&#x27;s a &lt;x&gt;.txt</a> (1 bytes)</li>"
        "<li><a href='/files/link.txt'>link.txt</a> (1 bytes)</li>";
    EXPECT_EQ(get(s, "/files"), html("Files", listing(rows)));
    EXPECT_EQ(get(s, "/files/"), html("Files", listing(rows)));
    // Any number of trailing slashes gives the same listing.
    EXPECT_EQ(get(s, "/files///"), html("Files", listing(rows)));
}

// Content types come from the extension, with application/octet-stream when there is none. Files
// of 20000 bytes are served and 20001 bytes are refused. .mp3 names in any case and 1-byte media
// get 403, and a symlink is judged by its target. Of the two 20001-byte media files, .wav gets 403
// and .m4v gets 413. Directories are 404.
TEST_F(FilesTest, ServingAndRefusing) {
    Site s = site();
    write_file(www / "a.txt", "hello");
    write_file(www / "d.json", "{}");
    write_file(www / "p.html", "<p>");
    write_file(www / "i.png", "PNG");
    write_file(www / "s.js", "1;");
    write_file(www / "blob", "raw");
    write_file(www / "b.mp3", "x");
    write_file(www / "Song.MP3", "x");
    write_file(www / "clip.m4v", "x");
    write_file(www / "max.txt", std::string(20000, 'm'));
    write_file(www / "big.txt", std::string(20001, 'x'));
    write_file(www / "big.wav", std::string(20001, 'x'));
    write_file(www / "big.m4v", std::string(20001, 'x'));
    write_file(www / "a b'c.txt", "spaced");
    fs::create_directory(www / "sub");
    write_file(www / "sub" / "deep.txt", "deep");
    fs::create_symlink("a.txt", www / "in.txt");
    fs::create_symlink("b.mp3", www / "tune.txt");
    const std::string too_big = "20001 bytes is too much for a radio link (limit 20000)";
    const std::string no_av = "no audio or video is served here";
    struct Case { std::string target, want; };
    const Case cases[] = {
        {"/files/a.txt", build_response(200, "hello", "text/plain; charset=utf-8")},
        {"/files/d.json", build_response(200, "{}", "application/json; charset=utf-8")},
        {"/files/p.html", build_response(200, "<p>", "text/html; charset=utf-8")},
        {"/files/i.png", build_response(200, "PNG", "image/png")},
        {"/files/s.js", build_response(200, "1;", "text/javascript; charset=utf-8")},
        {"/files/blob", build_response(200, "raw", "application/octet-stream")},
        {"/files/max.txt", build_response(200, std::string(20000, 'm'), "text/plain; charset=utf-8")},
        {"/files/a%20b%27c.txt", build_response(200, "spaced", "text/plain; charset=utf-8")},
        {"/files/sub/deep.txt", build_response(200, "deep", "text/plain; charset=utf-8")},
        {"/files/in.txt", build_response(200, "hello", "text/plain; charset=utf-8")},
        {"/files/sub/../a.txt", build_response(200, "hello", "text/plain; charset=utf-8")},
        {"/files/b.mp3", html_error(403, no_av)},
        {"/files/Song.MP3", html_error(403, no_av)},
        {"/files/clip.m4v", html_error(403, no_av)},
        {"/files/tune.txt", html_error(403, no_av)},  // judged by what the link points to
        {"/files/c.mp3", html_error(404, "no such file")},
        {"/files/big.txt", html_error(413, too_big)},
        {"/files/big.wav", html_error(403, no_av)},
        {"/files/big.m4v", html_error(413, too_big)},
        {"/files/sub", html_error(404, "no such file")},
        {"/files/sub/", html_error(404, "no such file")},
        {"/files/a.txt/", build_response(200, "hello", "text/plain; charset=utf-8")},  // resolved as a path
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get(s, c.target), c.want) << c.target;
        std::string head = get(s, c.target, "HEAD");
        // HEAD must give GET's headers up to and including the blank line, with no body.
        EXPECT_EQ(head, c.want.substr(0, c.want.find("\r\n\r\n") + 4)) << c.target;
    }
}

// Every target must get the plain 404 and never kSecret. The targets cover dot-dot, dot-dot and
// slash encoded in either case, symlinks pointing out or looping, absolute paths, NUL bytes, a
// 300-character name, and the folder itself or its parent.
TEST_F(FilesTest, NothingFromOutsideTheFolder) {
    write_file(dir / "secret.txt", kSecret);
    fs::create_directory(dir / "www2");
    write_file(dir / "www2" / "x.txt", kSecret);
    write_file(www / "a.txt", "hello");
    fs::create_directory(www / "sub");
    fs::create_symlink(dir / "secret.txt", www / "out.txt");
    fs::create_symlink("../secret.txt", www / "sub" / "up.txt");
    fs::create_symlink("../www2", www / "sib");
    fs::create_symlink("/", www / "rootlink");
    fs::create_symlink("loop", www / "loop");
    Site s = site();
    const std::string www_name = www.filename().string();
    const std::string refused = html_error(404, "no such file");
    const std::string long_name(300, 'n');
    const std::string targets[] = {
        "/files/../secret.txt",
        "/files/%2e%2e/secret.txt",
        "/files/%2E%2E%2Fsecret.txt",
        "/files/..%2fsecret.txt",
        "/files/sub/../../secret.txt",
        "/files/./../www2/x.txt",
        "/files/../www2/x.txt",
        "/files//..//secret.txt",
        "/files/%2f" + dir.relative_path().string() + "/secret.txt",
        "/files/out.txt",
        "/files/sub/up.txt",
        "/files/sib/x.txt",
        "/files/rootlink" + (dir / "secret.txt").string(),
        "/files/loop",
        "/files/a.txt%00",
        "/files/%00",
        "/files/a.txt%00.png",
        "/files/" + long_name,
        "/files/.",
        "/files/..",
        "/files/../" + www_name,
        "/files/sub/..",
    };
    for (const auto& t : targets) {
        std::string answer = get(s, t);
        EXPECT_EQ(answer.find(kSecret), std::string::npos) << t;
        EXPECT_EQ(answer, refused) << t;
    }
    // A detour out and back in still ends inside the folder.
    EXPECT_EQ(get(s, "/files/../" + www_name + "/a.txt"), build_response(200, "hello", "text/plain; charset=utf-8"));
    // Names reaching the file endpoint directly: absolute ones are outside.
    for (std::string name : {(dir / "secret.txt").string(), std::string("/etc/passwd"), std::string("a\0b", 3)}) {
        try {
            s._files(name);
            // Reached only when _files returned instead of throwing.
            ADD_FAILURE() << name;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), 404);
            EXPECT_STREQ(e.what(), "no such file");
        }
    }
}

// The marker is put into a file name, a guestbook entry, the callsign, queries, paths, the method
// and a header. Every answer must be HTML, and none of their bodies may contain "<x" or the quote
// pair.
TEST_F(FilesTest, AMarkerNeverComesBackUnescapedInHtml) {
    write_file(www / (kMarker + ".txt"), "m");
    fs::path gb = dir / "gb.json";
    write_file(gb, R"([{"t": 1700000000, "text": "<x'\">"}])");
    Site s(kMarker, www, gb, test_clock());
    // The marker, percent-encoded.
    const std::string m = "%3Cx%27%22%3E";
    std::vector<std::string> answers = {
        get(s, "/"), get(s, "/about"), get(s, "/hello?name=" + m), get(s, "/hello?name=<x'\">"),
        get(s, "/" + m), get(s, "/<x'\">"), get(s, "/files/" + m), get(s, "/files"),
        get(s, "/guestbook"), get(s, "/about?" + m + "=" + m, "POST"), get(s, "/", "<X'\">"),
        post(s, "/guestbook", "text=" + m), get(s, "/guestbook"), s.error(400, kMarker),
        ask(s, "GET /<x'\"> HTTP/1.0\r\n<x'\">: <x'\">\r\n\r\n"),
    };
    int html_answers = 0;
    for (const auto& a : answers) {
        if (a.find("Content-Type: text/html") == std::string::npos) continue;
        ++html_answers;
        std::string body = a.substr(a.find("\r\n\r\n") + 4);
        EXPECT_EQ(body.find("<x"), std::string::npos) << body;
        EXPECT_EQ(body.find("'\""), std::string::npos) << body;
    }
    // Checks that the escape test above skipped no answer for lacking an HTML content type.
    EXPECT_EQ(html_answers, static_cast<int>(answers.size()));
    // The /hello answer shows the decoded marker written as entities.
    EXPECT_NE(answers[2].find("&lt;x&#x27;&quot;&gt;"), std::string::npos);
}
