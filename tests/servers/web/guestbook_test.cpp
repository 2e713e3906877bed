// The guestbook: adding, showing, the file it is kept in, and bad files.
#include "site_fixture.hpp"

#include <csignal>
#include <sys/resource.h>

using namespace minisite_test;

namespace {

// The body of the page returned after a note is accepted.
const std::string kThanks = "<p>Added.</p><p><a href='/guestbook'>guestbook</a></p>";

std::string guestbook_body(std::string_view rows) {
    return "<ul>" + std::string(rows) +
           "</ul><form method=post action=/guestbook><input name=text maxlength=80>"
           "<input type=submit value=Add></form><p><a href='/'>home</a></p>";
}

// Builds entries in the exact form the site writes: t is 1700000000 + 60*i seconds plus .5. For
// example, entries_json(1, 3) gives t values 1700000060.5 and 1700000120.5, with the texts "note
// 1" and "note 2".
std::string entries_json(int from, int to) {
    std::string out = "[";
    for (int i = from; i < to; ++i) {
        if (i > from) out += ", ";
        out += "{\"t\": " + std::to_string(1700000000 + i * 60) + ".5, \"text\": \"note " + std::to_string(i) + "\"}";
    }
    return out + "]";
}

}  // namespace

using GuestbookTest = SiteFixture;

TEST_F(GuestbookTest, AddShowAndStore) {
    fs::path file = dir / "http_guestbook.json";
    Site site("N0CALL", std::nullopt, file, test_clock());
    EXPECT_EQ(post(site, "/guestbook", "text=+hello%0A%09+%3Cx%27%22%3E+%C2%A0world+"), html("Thanks", kThanks));
    now = kNow + 30;  // the same minute
    EXPECT_EQ(post(site, "/guestbook", "other=1&text=caf%C3%A9+%E2%82%AC"), html("Thanks", kThanks));
    EXPECT_EQ(get(site, "/guestbook"),
              html("Guestbook", guestbook_body("<li>11-14 22:13 caf\u00e9 \u20ac</li>"
                                               "<li>11-14 22:13 hello &lt;x&#x27;&quot;&gt; world</li>")));
    EXPECT_EQ(read_whole(file), "[{\"t\": 1700000000.5, \"text\": \"hello <x'\\\"> world\"}, "
                                "{\"t\": 1700000030.5, \"text\": \"caf\\u00e9 \\u20ac\"}]");
    // A new site reads the same entries back.
    Site again("N0CALL", std::nullopt, file, test_clock());
    ASSERT_EQ(again.guestbook.size(), 2u);
    // The first entry was stored as 1700000000.5, and reading it back gives kNow exactly.
    EXPECT_EQ(again.guestbook[0].t, kNow);
    EXPECT_EQ(again.guestbook[1].text, "caf\u00e9 \u20ac");
}

// Notes are cut to 80 characters after whitespace collapses, so a cut can leave a trailing space:
// 79 'a' plus one space makes 80. CRLF pairs collapse to one space (40 + 1 + 39 = 80), and Unicode
// spaces and line separators count as whitespace. The last text= wins, and an invalid byte becomes
// U+FFFD.
TEST_F(GuestbookTest, NotesAreCleanedAndCut) {
    Site site("", std::nullopt, std::nullopt, test_clock());
    struct Case { std::string body, stored; };
    const Case cases[] = {
        {"text=" + std::string(100, 'x'), std::string(80, 'x')},
        {"text=" + std::string(79, 'a') + "+++" + std::string(10, 'b'), std::string(79, 'a') + " "},
        {"text=" + std::string(40, 'a') + "%0D%0A%0D%0A" + std::string(50, 'b'), std::string(40, 'a') + " " + std::string(39, 'b')},
        {"text=%E3%80%80a%E2%80%A8b%C2%85", "a b"},
        {"text=a&text=b", "b"},
        {"text=%FFz", "\ufffdz"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(post(site, "/guestbook", c.body), html("Thanks", kThanks)) << c.body;
        EXPECT_EQ(site.guestbook.back().text, c.stored) << c.body;
    }
    // Notes that are empty after cleaning, or that have no text field, are refused with 400 and
    // not stored, so the count stays at the number of accepted cases.
    for (std::string body : {"text=+++", "text=", "", "txt=a", "text=%09%0A%C2%A0"})
        EXPECT_EQ(post(site, "/guestbook", body), html_error(400, "text= is empty")) << body;
    EXPECT_EQ(site.guestbook.size(), std::size(cases));
}

// The 21st note drops note 0. The file then equals entries_json(1, 21) byte for byte, and the page
// lists the newest note first.
TEST_F(GuestbookTest, TwentyFirstNoteDropsTheOldest) {
    fs::path file = dir / "gb.json";
    Site site("", std::nullopt, file, test_clock());
    for (int i = 0; i < 21; ++i) {
        // The .5 matches the fraction that entries_json writes.
        now = 1700000000.5 + i * 60;
        post(site, "/guestbook", "text=note+" + std::to_string(i));
    }
    ASSERT_EQ(site.guestbook.size(), 20u);
    EXPECT_EQ(site.guestbook.front().text, "note 1");
    EXPECT_EQ(site.guestbook.back().text, "note 20");
    EXPECT_EQ(read_whole(file), entries_json(1, 21));
    // The page lists the newest first.
    std::string page = get(site, "/guestbook");
    EXPECT_LT(page.find("note 20"), page.find("note 19"));
    // The '<' pins the end of the entry text, so only an entry reading exactly "note 0" would
    // match.
    EXPECT_EQ(page.find("note 0<"), std::string::npos);
}

// Without a file, notes live only in memory: a new Site starts empty and nothing is written into
// dir.
TEST_F(GuestbookTest, WithoutAFileNotesLiveAsLongAsTheSite) {
    {
        Site site("", std::nullopt, std::nullopt, test_clock());
        post(site, "/guestbook", "text=hi");
        EXPECT_NE(get(site, "/api/status").find("\"guestbook\": 1}"), std::string::npos);
    }
    Site site("", std::nullopt, std::nullopt, test_clock());
    EXPECT_TRUE(site.guestbook.empty());
    EXPECT_TRUE(fs::is_empty(dir));
}

// Any bad element, or a bad top level, discards the whole file. A text that is not a string is
// kept as its JSON text, and a numeric t given as a string is accepted. Nesting 64 deep (62
// brackets inside the outer array and object) is kept and cut to 80 characters (62 '[' + 18 ']').
// Nesting 60,000 deep loads as empty.
TEST_F(GuestbookTest, LoadingFiles) {
    struct Case { std::string name, content; std::vector<std::string> texts; };
    std::vector<std::string> last20;
    for (int i = 5; i < 25; ++i) last20.push_back("note " + std::to_string(i));
    const Case cases[] = {
        {"25 entries keep the last 20", entries_json(0, 25), last20},
        {"long text is cut", "[{\"t\": 1, \"text\": \"" + std::string(100, 'y') + "\"}]", {std::string(80, 'y')}},
        {"line breaks are kept", R"([{"t": 1, "text": "a\nb  c"}])", {"a\nb  c"}},
        {"other members are ignored", R"([{"x": 0, "text": "a", "t": 2}])", {"a"}},
        {"a text that is not a string", R"([{"t": 1, "text": [1, "<b>"]}])", {"[1, \"<b>\"]"}},
        {"a number held as a string", R"([{"t": " 5.5 ", "text": "a"}])", {"a"}},
        {"an empty array", "[]", {}},
        {"one element without t", R"([{"t": 1, "text": "a"}, {"text": "b"}])", {}},
        {"one element without text", R"([{"t": 1, "text": "a"}, {"t": 2}])", {}},
        {"an element that is not an object", R"([{"t": 1, "text": "a"}, 3])", {}},
        {"t that is not a number", R"([{"t": "soon", "text": "a"}])", {}},
        {"t that is null", R"([{"t": null, "text": "a"}])", {}},
        {"an object at the top", R"({"t": 1, "text": "a"})", {}},
        {"a byte-order mark", "\xEF\xBB\xBF" + entries_json(0, 2), {}},
        {"not UTF-8", "[{\"t\": 1, \"text\": \"\xFF\"}]", {}},
        {"not JSON", "[{\"t\": 1,", {}},
        {"empty", "", {}},
        {"a text nested 64 deep", R"([{"t": 1, "text": )" + std::string(62, '[') + std::string(62, ']') + "}]",
         {std::string(62, '[') + std::string(18, ']')}},  // cut to 80 characters
        {"a text nested 60,000 deep", R"([{"t": 1, "text": )" + std::string(60000, '[') + std::string(60000, ']') + "}]", {}},
    };
    for (const auto& c : cases) {
        fs::path file = dir / "gb.json";
        write_file(file, c.content);
        Site site("", std::nullopt, file, test_clock());
        std::vector<std::string> texts;
        for (const auto& e : site.guestbook) texts.push_back(e.text);
        EXPECT_EQ(texts, c.texts) << c.name;
        EXPECT_EQ(read_whole(file), c.content) << c.name;  // loading never writes
    }
    Site missing("", std::nullopt, dir / "missing.json", test_clock());
    EXPECT_TRUE(missing.guestbook.empty());
}

// A t of 1e300 loads, but showing it as a date fails, so the page answers 500 with the error's
// type name.
TEST_F(GuestbookTest, AStoredTimeThatIsNoDateGives500) {
    fs::path file = dir / "gb.json";
    write_file(file, R"([{"t": 1e300, "text": "a"}])");
    Site site("", std::nullopt, file, test_clock());
    EXPECT_EQ(get(site, "/guestbook"), build_response(500, "Server error: OverflowError"));
}

// When the file's folder is missing, the note is still thanked and kept in memory, and the folder
// is not created.
TEST_F(GuestbookTest, UnwritableFileStillThanks) {
    Site site("", std::nullopt, dir / "missing-folder" / "gb.json", test_clock());
    EXPECT_EQ(post(site, "/guestbook", "text=kept"), html("Thanks", kThanks));
    EXPECT_NE(get(site, "/guestbook").find("<li>11-14 22:13 kept</li>"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "missing-folder"));
}

TEST_F(GuestbookTest, AFailedWriteLosesNoStoredEntries) {
    fs::path file = dir / "gb.json";
    const std::string stored = entries_json(0, 3);
    write_file(file, stored);
    Site site("", std::nullopt, file, test_clock());
    ASSERT_EQ(site.guestbook.size(), 3u);

    // Let no file grow past 16 bytes while the note is saved: the write fails part way.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string answer = post(site, "/guestbook", "text=" + std::string(60, 'z'));
    // The old limit is restored before anything else writes, so later writes are not cut off.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);

    EXPECT_EQ(answer, html("Thanks", kThanks));
    EXPECT_EQ(site.guestbook.size(), 4u);
    // The failed save leaves the stored file as it was, while the new note is kept in memory.
    EXPECT_EQ(read_whole(file), stored);
    // Afterwards dir holds nothing but gb.json.
    for (const auto& entry : fs::directory_iterator(dir)) EXPECT_EQ(entry.path(), file);  // no leftovers
}
