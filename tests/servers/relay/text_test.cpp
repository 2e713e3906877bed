// Route table, usage counters and post log, and the page-text helpers.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "relayhouse.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zelvo::relayhouse;

// Builds a fresh empty directory per test name, with the process id in its name so that concurrent
// test processes never share one; remove_all first clears anything a previous run with the same id
// left behind.
fs::path scratch(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("relay-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Reads the exact bytes in binary mode, so tests can prove a file was left untouched or was
// written with exact spacing and escapes.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// route_for lowercases the path and drops trailing spaces and punctuation before matching, so
// "SMPOST" and "smget!" still route; an inner space or an unknown word gives no route, and
// "documentation" maps onto "document".
TEST(Routes, PathsNormaliseBeforeTheyCompare) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"chatgpt ", "chatgpt"},
        {"documentation", "document"},
        {"chat gpt", std::nullopt},
        {"ping", std::nullopt},
        {"smget!", "smget"},
        {"smget   ", "smget"},
        {"SMPOST", "smpost"},
        {"google", "google"},
    };
    // The path is optional, so value_or supplies printable text for the failure message when there
    // is none.
    for (const auto& [path, kind] : cases) EXPECT_EQ(route_for(path), kind) << path.value_or("(none)");
}

TEST(Usage, TodayIsTheLocalDate) {
    // tm_year counts from 1900 and tm_mon from zero; tm_isdst of -1 lets mktime decide daylight
    // saving itself, and noon keeps the time clear of the hours a clock change can skip or repeat.
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    EXPECT_EQ(_today(std::mktime(&tm)), "2026-01-05");
}

TEST(Usage, RecordsStartOverEachDayAndOnDamage) {
    const fs::path dir = scratch("usage");
    const fs::path f = dir / "chatgpt_usage.json";
    const std::string today = "2026-01-05";
    const Json fresh = {{"date", today}, {"count", 0}};
    // With no file, and for every case below, load_usage hands back a zero count for the given day
    // rather than failing: another day's record, non-JSON, a leading byte-order mark, a list, a
    // missing date, or a negative or quoted count.
    EXPECT_EQ(load_usage(f, today), fresh);  // no file

    const std::pair<const char*, Json> cases[] = {
        {R"({"date": "2026-01-04", "count": 100})", fresh},
        {"not json", fresh},
        {"\xEF\xBB\xBF{\"date\": \"2026-01-05\", \"count\": 3}", fresh},  // a byte-order mark
        {"[1, 2]", fresh},
        {R"({"count": 9})", fresh},
        {R"({"date": "2026-01-05", "count": -4})", fresh},
        {R"({"date": "2026-01-05", "count": "7"})", fresh},
    };
    for (const auto& [text, expected] : cases) {
        std::ofstream(f, std::ios::binary) << text;
        EXPECT_EQ(load_usage(f, today), expected) << text;
        // Each case is checked twice, so that a reset to a fresh record is shown to happen only in
        // memory.
        EXPECT_EQ(slurp(f), text);  // loading never writes
    }

    // A record of today keeps its further keys, in order, when it is saved back.
    std::ofstream(f, std::ios::binary) << R"({"date": "2026-01-05", "count": 7, "note": "caf\u00e9"})";
    // The record is today's and valid, so the stored count of 7 is kept as it is.
    Json r = load_usage(f, today);
    EXPECT_EQ(r["count"], 7);
    save_usage(f, r);
    EXPECT_EQ(slurp(f), R"({"date": "2026-01-05", "count": 7, "note": "caf\u00e9"})");
    fs::remove_all(dir);
}

TEST(Usage, TakingACallCountsUpToTheCapAndFailsClosed) {
    const fs::path dir = scratch("cap");
    const fs::path f = dir / "google_usage.json";
    std::ofstream(f) << R"({"date": "2026-01-05", "count": 98})";
    // The return value is the number of calls left after this one: 98 becomes 99 with 1 left, then
    // 100 with 0 left.
    EXPECT_EQ(take_daily_call(f, 100, "2026-01-05"), 1);
    EXPECT_EQ(take_daily_call(f, 100, "2026-01-05"), 0);
    EXPECT_EQ(slurp(f), R"({"date": "2026-01-05", "count": 100})");
    // At the cap nothing is counted, the file stays byte-identical, and the empty optional refuses
    // the call.
    EXPECT_EQ(take_daily_call(f, 100, "2026-01-05"), std::nullopt);
    EXPECT_EQ(slurp(f), R"({"date": "2026-01-05", "count": 100})");
    // The next day starts again at 1.
    EXPECT_EQ(take_daily_call(f, 100, "2026-01-06"), 99);
    EXPECT_EQ(slurp(f), R"({"date": "2026-01-06", "count": 1})");

    // A counter that cannot be stored refuses the call.
    const fs::path locked = dir / "ro";
    fs::create_directories(locked);
    // A read-only directory makes the write fail; the check is skipped for root, which ignores
    // these permission bits.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() != 0) {
        EXPECT_THROW(take_daily_call(locked / "chatgpt_usage.json", 100, "2026-01-05"), std::system_error);
    }
    fs::path blocker = dir / "blocked.json";
    fs::create_directories(blocker);  // a folder where the file should be: the rename fails
    EXPECT_THROW(take_daily_call(blocker, 100, "2026-01-05"), std::system_error);
    // Write permission is restored so remove_all can delete the directory's contents.
    fs::permissions(locked, fs::perms::owner_all);
    fs::remove_all(dir);
}

// The names in dir that start with prefix.
std::vector<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
    // directory_iterator order is unspecified, so the names are sorted to make comparisons
    // deterministic.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Gives well-formed JSON nested levels deep, for example 3 gives "[[[]]]"; 60000 levels tests that
// parsing refuses very deep input instead of recursing without limit.
std::string deep_json(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Usage, ADamagedCounterFailsClosedForTheDay) {
    const std::string today = "2026-01-05";
    // 5 << 20 is 5 MiB of padding, making a record that is otherwise valid except for its size.
    const std::string big = R"({"date": "2026-01-05", "count": 3, "pad": ")" + std::string(5 << 20, 'x') + "\"}";
    const std::pair<const char*, std::string> cases[] = {
        {"2^63", R"({"date": "2026-01-05", "count": 9223372036854775808})"},
        {"2^64 - 1", R"({"date": "2026-01-05", "count": 18446744073709551615})"},
        {"text", R"({"date": "2026-01-05", "count": "100"})"},
        {"fraction", R"({"date": "2026-01-05", "count": 100.5})"},
        {"1e400", R"({"date": "2026-01-05", "count": 1e400})"},
        {"negative", R"({"date": "2026-01-05", "count": -1})"},
        {"no count", R"({"date": "2026-01-05"})"},
        {"no date", R"({"count": 3})"},
        {"yesterday, text", R"({"date": "2026-01-04", "count": "3"})"},
        {"byte-order mark", "\xEF\xBB\xBF{\"date\": \"2026-01-05\", \"count\": 3}"},
        {"not UTF-8", "{\"date\": \"2026-01-05\xff\", \"count\": 3}"},
        {"not JSON", "{\"date\": "},
        {"empty", ""},
        {"a list", "[1, 2]"},
        {"nested too deeply", R"({"date": "2026-01-05", "count": 3, "x": )" + deep_json(60000) + "}"},
        {"5 MiB", big},
    };
    // Each case runs in its own directory, so exactly one set-aside copy can be counted
    // afterwards.
    for (const auto& [label, text] : cases) {
        SCOPED_TRACE(label);
        const fs::path dir = scratch("damaged");
        const fs::path f = dir / "chatgpt_usage.json";
        std::ofstream(f, std::ios::binary) << text;
        try {
            // Unlike load_usage, which quietly resets, take_daily_call treats these records as
            // damaged, even the one from an earlier day whose count is quoted text.
            take_daily_call(f, 100, today);
            ADD_FAILURE() << "a call was counted";
        } catch (const UnreadableCounter& e) {
            EXPECT_NE(std::string(e.what()).find("chatgpt_usage.json cannot be read ("), std::string::npos) << e.what();
        }
        // The damaged file is kept; the rest of the day is used up; the next day counts again.
        const auto aside = names_starting(dir, "chatgpt_usage.json.unreadable-");
        // The damaged file is renamed aside under a name with the suffix ".unreadable-" instead of
        // being deleted or overwritten.
        ASSERT_EQ(aside.size(), 1u);
        // EXPECT_TRUE around == keeps a failure from printing the 5 MiB text in full.
        EXPECT_TRUE(slurp(dir / aside[0]) == text);
        // Once set aside, the rest of the day counts as used up: the call is refused rather than
        // starting again from zero.
        EXPECT_EQ(take_daily_call(f, 100, today), std::nullopt);
        EXPECT_EQ(take_daily_call(f, 100, "2026-01-06"), 99);
        // The refused call and the next day's call must not set aside a second copy.
        EXPECT_EQ(names_starting(dir, "chatgpt_usage.json.unreadable-").size(), 1u);
        fs::remove_all(dir);
    }
    // A damaged counter that cannot be kept aside stays where it is and keeps failing closed.
    if (::geteuid() != 0) {
        const fs::path dir = scratch("damaged-ro");
        const fs::path f = dir / "google_usage.json";
        std::ofstream(f) << R"({"date": "2026-01-05", "count": "1"})";
        // Without write permission on the directory the rename aside fails, so the damaged file
        // stays put; every call throws, and the file's bytes are unchanged.
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        for (int i = 0; i < 2; ++i) EXPECT_THROW(take_daily_call(f, 100, today), UnreadableCounter);
        fs::permissions(dir, fs::perms::owner_all);
        EXPECT_EQ(slurp(f), R"({"date": "2026-01-05", "count": "1"})");
        fs::remove_all(dir);
    }
}

TEST(Usage, TemporaryFilesOfADeadWriterGo) {
    const fs::path dir = scratch("stale");
    const fs::path f = dir / "google_usage.json";
    // What write_file_atomic leaves when the writer is killed before its rename.
    const std::string stale[] = {".google_usage.json.tmp-a1B2c3", ".google_usage.json.tmp-ZZZZZZ"};
    for (const std::string& name : stale) {
        // Old temporary files with a six-character suffix carry a count of 7, but the counter file
        // itself does not exist, so the call below starts a fresh day and returns 99.
        std::ofstream(dir / name) << R"({"date": "2026-01-05", "count": 7})";
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    std::ofstream(dir / ".google_usage.json.tmp-young1") << "{}";  // a write that may be under way
    std::ofstream(dir / ".google_usage.json.tmp-toolong1") << "{}";  // not a name of ours
    // "toolong1" is an hour old but has an eight-character suffix, and "young1" has the right
    // length but was just written; only the two old six-character files are removed.
    fs::last_write_time(dir / ".google_usage.json.tmp-toolong1", fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_EQ(take_daily_call(f, 100, "2026-01-05"), 99);
    EXPECT_EQ(names_starting(dir, ".google_usage.json.tmp-"),
              (std::vector<std::string>{".google_usage.json.tmp-toolong1", ".google_usage.json.tmp-young1"}));
    fs::remove_all(dir);
}

TEST(PostLog, LoadsOnlyAListAndWritesIndented) {
    const fs::path dir = scratch("posts");
    const fs::path f = dir / "sm_posts.json";
    // A missing log is an empty list and is not reported as damage.
    EXPECT_EQ(load_posts(f), Json::array());
    EXPECT_FALSE(read_posts(f).damage);
    // Non-JSON, an object, a byte-order mark, invalid UTF-8 and excessive nesting all load as an
    // empty list; read_posts sets the damage flag for each.
    for (const std::string& text : std::vector<std::string>{"not json", "{\"a\": 1}", "\xEF\xBB\xBF[]", "\xff", "[" + deep_json(60000) + "]"}) {
        std::ofstream(f, std::ios::binary) << text;
        EXPECT_EQ(load_posts(f), Json::array()) << text.substr(0, 20);
        EXPECT_TRUE(read_posts(f).damage) << text.substr(0, 20);
    }
    save_posts(f, Json::array({Json{{"time", "2026-01-05 09:08:07"}, {"text", " h\u00e9 "}}}));
    // save_posts indents by two spaces, keeps key order, escapes non-ASCII and ends with no
    // trailing newline.
    EXPECT_EQ(slurp(f), "[\n  {\n    \"time\": \"2026-01-05 09:08:07\",\n    \"text\": \" h\\u00e9 \"\n  }\n]");
    EXPECT_EQ(load_posts(f)[0]["text"], " h\u00e9 ");
    save_posts(f, Json::array());
    // An empty log is written as "[]" on one line.
    EXPECT_EQ(slurp(f), "[]");
    fs::remove_all(dir);
}

TEST(PageText, StripTags) {
    // Tags become spaces and runs of whitespace collapse and trim, so "&nbsp;&nbsp;" ends up as
    // one space; any run from "<" to ">" counts as a tag, which is why "< b >" vanishes;
    // references are decoded after tags go, so "&lt;b&gt;" survives as text.
    const std::pair<std::string, std::string> cases[] = {
        {"a&nbsp;&nbsp;b", "a b"},
        {"Tom &amp; Jerry", "Tom & Jerry"},
        {"<b>bold</b>\n\t<i>it</i>  ", "bold it"},
        {"&lt;b&gt;literal&lt;/b&gt;", "<b>literal</b>"},
        {"no tags,  just   space", "no tags, just space"},
        {"<b></b>", ""},
        {"a < b > c", "a c"},
        {"caf&eacute; &#233; &#xE9; &#XE9", "caf\u00e9 \u00e9 \u00e9 \u00e9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_strip_tags(in), out) << in;
}

TEST(PageText, ReferencesDecodeAsHtml5Does) {
    // A name known without ";" matches by its longest legacy prefix ("&not" in "&notit;"); unknown
    // or empty references stay as written; a numeric zero, a surrogate, anything past the Unicode
    // range or an overflowing number becomes U+FFFD; 0x80 to 0x9F map through windows-1252 except
    // where it has no character, as for 0x81.
    const std::pair<std::string, std::string> cases[] = {
        {"&amp;&AMP;&amp", "&&&"},
        {"&notit; &notin;", "\u00acit; \u2209"},  // longest legacy name without ";"
        {"&ampxyz", "&xyz"},
        {"&unknown; & &#; &#x; &;", "&unknown; & &#; &#x; &;"},
        {"&#0;&#xD800;&#x110000;&#99999999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"&#128;&#x9F;&#x81;", "\u20AC\u0178\u0081"},  // windows-1252 for 0x80-0x9F
        {"&CounterClockwiseContourIntegral;", "\u2233"},
        {"&NotEqualTilde;", "\u2242\u0338"},  // two code points
        {"&#65&#66;C", "ABC"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_html_references(in), out) << in;
}

TEST(PageText, HtmlToTextDropsClosedScriptsAndStyles) {
    // Script and style blocks, with the text inside them, are removed regardless of letter case,
    // even when the script body holds "<b>" or "<" that would otherwise read as tags.
    EXPECT_EQ(_html_to_text("<html><head><style type=\"text/css\">\nbody { color: red; }\n</style>"
                            "<SCRIPT>\nvar a = '<b>';\nif (a < 2) {}\n</script >x</script></head>"
                            "<body><p>Hello&nbsp;world</p></body></html>"),
              "Hello world");
    // No closing tag: the tags go, the contents stay.
    EXPECT_EQ(_html_to_text("<p>a</p><script>var x = 1;"), "a var x = 1;");
    // The name must end at a word boundary; the closing name must be the same.
    EXPECT_EQ(_html_to_text("<scripts>kept</scripts><style>gone</STYLE>"), "kept");
    // A script opened but closed by a style tag is not a closed block, so only the tags go and
    // both words stay.
    EXPECT_EQ(_html_to_text("<script>a</style>b"), "a b");
}

TEST(PageText, ResultLinksResolve) {
    // The redirect link's "&amp;" is decoded first, then the first non-empty uddg parameter is
    // percent-decoded as form data, turning "+" into a space and %C3%A9 into é.
    EXPECT_EQ(_resolve_ddg_href("//duckduckgo.com/l/?kh=-1&amp;uddg=https%3A%2F%2Fexample.com%2Fa%3Fb%3D1%26c%3D%C3%A9&amp;rut=x"),
              "https://example.com/a?b=1&c=\u00e9");
    EXPECT_EQ(_resolve_ddg_href("https://example.org/page"), "https://example.org/page");
    // A protocol-relative link without uddg gets "https:" prepended.
    EXPECT_EQ(_resolve_ddg_href("//example.org/x?a=1"), "https://example.org/x?a=1");
    EXPECT_EQ(_resolve_ddg_href("/l/?uddg=&uddg=http%3A%2F%2Fa.b%2F"), "http://a.b/");  // empty values skipped
    // The "?" comes after a "#", so it is part of the fragment and not a query; the link is
    // returned unchanged.
    EXPECT_EQ(_resolve_ddg_href("/l/#x?uddg=http%3A%2F%2Fa.b%2F"), "/l/#x?uddg=http%3A%2F%2Fa.b%2F");
    // Invalid escapes such as %ZZ are kept literally, and a lone %e9 byte, which is not valid
    // UTF-8, becomes U+FFFD.
    EXPECT_EQ(_resolve_ddg_href("/l/?uddg=a+b%ZZ%e9"), "a b%ZZ\uFFFD");
}

std::string result(const std::string& href, const std::string& title) {
    // Builds an anchor in the shape the result parser looks for, with the class before the href.
    return "<div><a rel=\"nofollow\" class=\"result__a\" href=\"" + href + "\">" + title + "</a></div>\n";
}

TEST(PageText, ResultsInPageOrderUpToTheCount) {
    // Upper-case tag and attribute names still match.
    std::string page = "<html><A CLASS=\"result__a\" HREF=\"https://caps.example/\">Caps</A>";
    page += result("/relative", "Relative is skipped");
    page += result("https://x.example/", "<b></b>");  // an empty title is skipped
    for (int i = 1; i <= 7; ++i)
        page += result("//duckduckgo.com/l/?uddg=https%3A%2F%2Fr" + std::to_string(i) + ".example%2F",
                       "Result <b>" + std::to_string(i) + "</b>\nline");
    auto r = _parse_ddg_results(page);
    // The default limit is 5; the relative link and the empty title are skipped without using a
    // slot, so the five are Caps and Results 1 to 4.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], (SearchResult{"Caps", "https://caps.example/"}));
    EXPECT_EQ(r[1], (SearchResult{"Result 1 line", "https://r1.example/"}));
    EXPECT_EQ(r[4], (SearchResult{"Result 4 line", "https://r4.example/"}));
    // With a limit of 20 all eight usable anchors come back: Caps plus the seven results.
    EXPECT_EQ(_parse_ddg_results(page, 20).size(), 8u);
    EXPECT_TRUE(_parse_ddg_results("<p>nothing</p>").empty());
    // The inner HTML is the shortest run up to the next closing anchor.
    EXPECT_EQ(_parse_ddg_results(result("https://a.example/", "A") + "</a>")[0].title, "A");
}

TEST(PageText, AHostilePageKeepsTheResultsBeforeIt) {
    // Every unclosed anchor is searched to the end of the page: the scan gives up after its
    // step budget (the benchmark shows how soon) and keeps what it had found.
    std::string page = result("https://a.example/", "A");
    while (page.size() < GOOGLE_MAX_FETCH_BYTES) page += "<a class=\"result__a\" href=\"https://x.example/\">open ";
    const auto r = _parse_ddg_results(page);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, "https://a.example/");
}

TEST(PageText, TruncateAtWord) {
    const std::string t = "aaaaa bbbbb ccccc";
    // The text is cut to the limit and then back to its last space: the first 11 characters end
    // just before the second space, so the cut falls after "aaaaa"; 12 characters take in that
    // space and keep "aaaaa bbbbb".
    EXPECT_EQ(_truncate_at_word(t, 11), "aaaaa");
    EXPECT_EQ(_truncate_at_word(t, 12), "aaaaa bbbbb");
    EXPECT_EQ(_truncate_at_word(t, 17), t);
    // With no space inside the limit the text is cut hard at it.
    EXPECT_EQ(_truncate_at_word(std::string(900, 'x'), 800), std::string(800, 'x'));
    EXPECT_EQ(_truncate_at_word(" abcdef", 4), " abc");  // a space only at the start is no cut
    EXPECT_EQ(_truncate_at_word("\u00e9\u00e9 \u00e9\u00e9\u00e9", 4), "\u00e9\u00e9");  // characters, not bytes
}

TEST(PageText, FormEncoding) {
    // Spaces become "+", "+" and "/" are percent-encoded, é is encoded as its two UTF-8 bytes, and
    // letters, digits and "~_.-" stay as they are.
    EXPECT_EQ(form_encode("a b+c/\u00e9~_.-Z9"), "a+b%2Bc%2F%C3%A9~_.-Z9");
    EXPECT_EQ(form_encode(""), "");
}

TEST(Addresses, OnlyPublicAddressesAreFetched) {
    // True means refused: loopback, private, link-local, shared, unspecified, multicast, broadcast
    // and unique-local addresses; mapped and translated forms are judged by the IPv4 address they
    // carry; text that does not parse is refused too.
    const std::pair<const char*, bool> cases[] = {
        {"93.184.216.34", false},  {"8.8.8.8", false},          {"2606:4700::1111", false},
        {"127.0.0.1", true},       {"127.3.2.1", true},         {"::1", true},
        {"10.1.2.3", true},        {"172.16.0.1", true},        {"172.31.255.255", true},
        {"172.32.0.1", false},     {"192.168.1.1", true},       {"169.254.169.254", true},
        {"100.64.0.1", true},      {"0.0.0.0", true},           {"::", true},
        {"224.0.0.1", true},       {"255.255.255.255", true},   {"ff02::1", true},
        {"fe80::1", true},         {"fd00::1", true},           {"::ffff:127.0.0.1", true},
        {"::ffff:8.8.8.8", false}, {"64:ff9b::a9fe:a9fe", true}, {"not an address", true},
    };
    for (const auto& [a, refused] : cases) EXPECT_EQ(non_public_address(a), refused) << a;
}

// Each reserved block at both of its ends and just outside them; each IPv6 form that
// carries an IPv4 address with a private, a reserved and a public one, and its prefix's
// edges.
TEST(Addresses, ReservedBlocksAndEmbeddedAddressesAtTheirEdges) {
    const std::pair<const char*, bool> cases[] = {
        // 192.0.0.0/24, protocol assignments
        {"191.255.255.255", false}, {"192.0.0.0", true}, {"192.0.0.255", true}, {"192.0.1.0", false},
        // 192.0.2.0/24, documentation
        {"192.0.1.255", false}, {"192.0.2.0", true}, {"192.0.2.255", true}, {"192.0.3.0", false},
        // 198.18.0.0/15, benchmarking
        {"198.17.255.255", false}, {"198.18.0.0", true}, {"198.19.255.255", true}, {"198.20.0.0", false},
        // 198.51.100.0/24, documentation
        {"198.51.99.255", false}, {"198.51.100.0", true}, {"198.51.100.255", true}, {"198.51.101.0", false},
        // 203.0.113.0/24, documentation
        {"203.0.112.255", false}, {"203.0.113.0", true}, {"203.0.113.255", true}, {"203.0.114.0", false},
        // 240.0.0.0/4, reserved; below it lies multicast
        {"239.255.255.255", true}, {"240.0.0.0", true}, {"255.255.255.254", true}, {"223.255.255.255", false},
        // ::ffff:0:0/96, mapped
        {"::ffff:10.0.0.1", true}, {"::ffff:192.0.2.1", true}, {"::ffff:203.0.113.9", true},
        {"::ffff:1.1.1.1", false}, {"::fffe:a00:1", false}, {"::1:ffff:a00:1", false},
        // ::/96, compatible
        {"::10.0.0.1", true}, {"::198.18.0.1", true}, {"::8.8.4.4", false},
        // ::ffff:0:0:0/96, translated
        {"::ffff:0:a00:1", true}, {"::ffff:0:c0a8:101", true}, {"::ffff:0:c000:201", true},
        {"::ffff:0:808:808", false}, {"::fffe:0:a00:1", false}, {"::1:ffff:0:a00:1", false},
        // 64:ff9b::/96, NAT64 of the well-known prefix
        {"64:ff9b::10.0.0.1", true}, {"64:ff9b::127.0.0.1", true}, {"64:ff9b::192.0.0.170", true},
        {"64:ff9b::240.0.0.1", true}, {"64:ff9b::8.8.8.8", false}, {"64:ff9b::1:a00:1", false},
        {"64:ff9a:ffff:ffff:ffff:ffff:a00:1", false},
        // 64:ff9b:1::/48, NAT64 of the local-use prefix: all of it
        {"64:ff9b:1::", true}, {"64:ff9b:1::808:808", true}, {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", true},
        {"64:ff9b:0:ffff:ffff:ffff:ffff:ffff", false}, {"64:ff9b:2::", false},
        // 2002::/16, 6to4 (the IPv4 address in the second and third groups)
        {"2002:a00:1::", true}, {"2002:7f00:1::1", true}, {"2002:a9fe:a9fe::", true}, {"2002:c000:201::", true},
        {"2002:c633:6401:1::1", true}, {"2002:808:808::1", false}, {"2002:5db8:d822:ffff::1", false},
        {"2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"2003::a00:1", false},
    };
    // Every edge case goes through the same call as the simple list above.
    for (const auto& [a, refused] : cases) EXPECT_EQ(non_public_address(a), refused) << a;
}

}  // namespace
