/*
 * Tests the state file, consent, callsign and version helpers, each state test in its own TempDir
 * folder. State is one JSON object in a file. load_state turns any missing or broken file into an
 * empty object. save_state writes a whole object, and update_state reads, changes and writes it,
 * returning a pair whose second member reports success. Writes use dot-named temporary files,
 * clear stale ones, and set a broken existing file aside before replacing it; ensure_consent
 * records acceptance through the same state file.
 */
#include "sitelink.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace zelvo::sitelink;
using namespace testutil;

TEST(Constants, AddressesAndFolder) {
    EXPECT_EQ(APP_VERSION, "3.6.3");
    EXPECT_EQ(STATE_FILE, APP_DIR / "zelvo_user.json");
    EXPECT_TRUE(fs::exists(APP_DIR / "libsitelink.so"));
    EXPECT_EQ(PRIVACY_URL, SITE_URL + "/zelvoprivacy");
    EXPECT_EQ(NOTES_URL, SITE_URL + "/zelvo/notifications.json");
    EXPECT_NE(SITE_URL.back(), '/');
    EXPECT_NE(CONSENT_TEXT.find("It is NOT sent to " + SITE_HOST + "."), std::string::npos);
    EXPECT_EQ(CONSENT_TEXT.back(), '\n');
}

TEST(State, MissingDamagedAndNonObjectFilesLoadEmpty) {
    TempDir d;
    EXPECT_EQ(load_state(d / "none.json"), Json::object());
    // Each text parses to something other than an object, or fails to parse: JSON that is not an
    // object, broken syntax, a byte-order mark, and invalid UTF-8 inside a string.
    for (std::string text : {"[1, 2]", "\"text\"", "7", "null", "{bad", "\xEF\xBB\xBF{}", "{\"a\": \"\xFF\"}"}) {
        put(d / "s.json", text);
        EXPECT_EQ(load_state(d / "s.json"), Json::object()) << text;
        EXPECT_EQ(slurp(d / "s.json"), text);  // never repaired
    }
    // A folder with the file's name also reads as an empty object rather than an error.
    fs::create_directories(d / "folder.json");
    EXPECT_EQ(load_state(d / "folder.json"), Json::object());
}

TEST(State, StoredFormIsExactAndRoundTrips) {
    TempDir d;
    Json s = Json::parse(R"({"policy": 6})");
    ASSERT_TRUE(save_state(s, d / "s.json"));
    // The stored form uses two-space indentation and has no trailing newline.
    EXPECT_EQ(slurp(d / "s.json"), "{\n  \"policy\": 6\n}");
    struct stat st{};
    ::stat((d / "s.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(save_state(Json::object(), d / "e.json"));
    // An empty object is written on one line, not split across two.
    EXPECT_EQ(slurp(d / "e.json"), "{}");

    // Unknown keys keep their place; non-ASCII is escaped and reads back equal.
    const std::string text = "{\n  \"zz\": [\n    1,\n    {\n      \"x\": null\n    }\n  ],\n"
                             "  \"theme\": \"d\\u00e9j\\u00e0 \\ud83d\\ude00\",\n  \"empty\": {},\n  \"f\": 1.5\n}";
    put(d / "r.json", text);
    Json loaded = load_state(d / "r.json");
    EXPECT_EQ(loaded["theme"], "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80");
    ASSERT_TRUE(save_state(loaded, d / "r.json"));
    EXPECT_EQ(slurp(d / "r.json"), text);

    // A writer of one key leaves the rest; a new key goes last.
    update_state([](Json& st) { st["check_updates"] = false; }, d / "r.json");
    update_state([](Json& st) { st["zz"] = 2; }, d / "r.json");
    Json after = load_state(d / "r.json");
    std::vector<std::string> keys;
    for (auto it = after.begin(); it != after.end(); ++it) keys.push_back(it.key());
    // The existing key zz is changed in place, while check_updates, being new, is appended after
    // f.
    EXPECT_EQ(keys, (std::vector<std::string>{"zz", "theme", "empty", "f", "check_updates"}));
}

TEST(State, RefusedWriteKeepsTheOldFile) {
    TempDir d;
    // A folder in place of the file, and a file in place of the folder: refused even for root.
    put(d / "dir.json" / "inside", "x");
    // A folder at the target path makes the save fail and leaves its contents alone.
    EXPECT_FALSE(save_state(Json{{"a", 2}}, d / "dir.json"));
    EXPECT_EQ(slurp(d / "dir.json" / "inside"), "x");
    put(d / "plain", "x");
    EXPECT_FALSE(save_state(Json{{"a", 2}}, d / "plain" / "s.json"));
    // The second member of update_state's pair is false when the write fails.
    EXPECT_FALSE(update_state([](Json& s) { s["a"] = 3; }, d / "plain" / "s.json").second);
    // Root ignores folder permission bits, so the read-only folder case runs only for other users.
    if (::geteuid() != 0) {
        ASSERT_TRUE(save_state(Json{{"a", 1}}, d / "s.json"));
        // Without write permission on the folder, no temporary file can be created, so the save
        // fails and the old file stays whole.
        fs::permissions(d.path, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(save_state(Json{{"a", 2}}, d / "s.json"));
        // Restores write permission, which removing entries from the folder needs.
        fs::permissions(d.path, fs::perms::owner_all);
        EXPECT_EQ(load_state(d / "s.json"), (Json{{"a", 1}}));
    }
}

// Files named like the state file's temporary files, and when they were last changed.
TEST(State, StaleTemporaryFilesGoAtTheNextWrite) {
    // Only a dot, the state file's name, ".tmp-" and exactly six letters or digits match, and only
    // when older than a fresh file; 120 seconds already counts as stale.
    TempDir d;
    struct Case {
        const char* name;
        double age_s;
        bool removed;
    };
    const Case cases[] = {
        {".s.json.tmp-Ab3xY9", 120, true},    // left by a writer killed mid-write
        {".s.json.tmp-Qw7Er2", 3600, true},
        {".s.json.tmp-Zz9Zz9", 0, false},     // may belong to a writer at work
        {".s.json.tmp-AbC12", 120, false},    // not our naming: five characters
        {".s.json.tmp-AbC1234", 120, false},  // seven
        {".s.json.tmp-Ab_12x", 120, false},
        {"s.json.tmp-Ab3xY9", 120, false},    // no leading dot
        {".t.json.tmp-Ab3xY9", 120, false},   // another file's
        {".s.json.lock", 120, false},
    };
    const auto now = std::chrono::system_clock::now();
    for (const Case& c : cases) {
        put(d / c.name, "{\"account\": {\"token\": \"secret\"}}");
        const auto then = now - std::chrono::seconds(static_cast<long>(c.age_s));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(then.time_since_epoch()).count();
        // Splits nanoseconds into seconds and remainder for both access and change time; for
        // example 5,250,000,000 ns gives {5, 250000000}.
        const timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (d / c.name).c_str(), times, 0), 0);
    }
    fs::create_directory(d / ".s.json.tmp-Dir123");  // a folder of that name stays
    // The stale files are cleared by this write, not by reading.
    ASSERT_TRUE(update_state([](Json& s) { s["a"] = 1; }, d / "s.json").second);
    for (const Case& c : cases) EXPECT_EQ(!fs::exists(d / c.name), c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(d / ".s.json.tmp-Dir123"));
    EXPECT_EQ(load_state(d / "s.json"), (Json{{"a", 1}}));
}

// An existing file that gives no state object is kept aside, never silently replaced.
TEST(State, UnreadableFileIsKeptAsideBeforeANewOne) {
    // The closing brace is left off so that each case can append to it or leave it cut short.
    const std::string account = "{\"account\": {\"token\": \"tok\"}, \"policy\": 6";
    struct Case {
        const char* label;
        std::string text;
    };
    const Case cases[] = {
        {"invalid UTF-8", account + ", \"theme\": \"\xFF\"}"},
        {"cut short", account},
        {"byte-order mark", "\xEF\xBB\xBF" + account + "}"},
        {"not an object", "[" + account + "}]"},
        {"empty", ""},
        // 60,000 levels: the JSON library would recurse once per level copying it.
        {"nested too deeply", account + ", \"x\": " + std::string(60000, '[') + std::string(60000, ']') + "}"},
    };
    for (bool whole_save : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (whole_save ? ", save_state" : ", update_state"));
            TempDir d;
            const fs::path file = d / "s.json";
            put(file, c.text);
            // Starting at 0644 shows that the aside copy is narrowed to 0600 whatever mode it had.
            fs::permissions(file, fs::perms(0644));
            ::testing::internal::CaptureStderr();
            if (whole_save) {
                EXPECT_TRUE(save_state(Json{{"theme", "dark"}}, file));
            } else {
                EXPECT_TRUE(update_state([](Json& s) { s["theme"] = "dark"; }, file).second);
            }
            const std::string log = ::testing::internal::GetCapturedStderr();
            // Nothing from the unreadable file is merged: only the newly written key remains, for
            // both save_state and update_state.
            EXPECT_EQ(load_state(file), (Json{{"theme", "dark"}}));
            std::vector<fs::path> aside;
            for (const auto& e : fs::directory_iterator(d.path))
                if (e.path().filename().string().starts_with("s.json.unreadable-")) aside.push_back(e.path());
            ASSERT_EQ(aside.size(), 1u);
            // The aside copy holds the original bytes unchanged.
            EXPECT_EQ(slurp(aside[0]), c.text);
            EXPECT_EQ(fs::status(aside[0]).permissions() & fs::perms::all, fs::perms(0600));
            EXPECT_NE(log.find("could not be read; kept it as " + aside[0].filename().string()), std::string::npos)
                << log;
            // The log names the aside file but must not print the token held in it.
            EXPECT_EQ(log.find("tok"), std::string::npos);
            // The next write finds a good file: nothing more is kept aside.
            update_state([](Json& s) { s["look"] = "x"; }, file);
            std::size_t n = 0;
            for (const auto& e : fs::directory_iterator(d.path)) n += e.path().filename().string().starts_with("s.json.unreadable-");
            EXPECT_EQ(n, 1u);
        }
    }
    // Over the size limit: a sparse file of 65 MiB.
    TempDir d;
    const fs::path file = d / "s.json";
    put(file, "{}");
    // Extends the file with zero bytes to 65 << 20 = 68,157,440 bytes without writing them to
    // disk.
    fs::resize_file(file, std::uintmax_t(65) << 20);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(update_state([](Json& s) { s["theme"] = "dark"; }, file).second);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("kept it as"), std::string::npos);
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(d.path))
        if (e.path().filename().string().starts_with("s.json.unreadable-")) {
            ++n;
            // The aside file keeps its full size.
            EXPECT_EQ(fs::file_size(e.path()), std::uintmax_t(65) << 20);
        }
    EXPECT_EQ(n, 1u);
}

TEST(State, TwoProcessesSavingInALoopLoseNoKeys) {
    TempDir d;
    const fs::path file = d / "s.json";
    // Each child adds its own keys a0..a199 or b0..b199, so any lost read-modify-write shows up as
    // a missing key.
    const int rounds = 200;
    std::vector<pid_t> kids;
    for (const char* who : {"a", "b"}) {
        pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < rounds; ++i)
                update_state([&](Json& s) { s[std::string(who) + std::to_string(i)] = i; }, file);
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    // Meanwhile this process reads: every file it sees is whole.
    for (int i = 0; i < 200; ++i) {
        auto text = zelvo::read_file(file);
        // The file may not exist yet; once it does, a reader must never see a partly written one.
        if (text) {
            EXPECT_TRUE(load_state(file).is_object());
        }
    }
    for (pid_t k : kids) {
        int status = 0;
        ::waitpid(k, &status, 0);
        // A status of 0 means the child exited normally with code 0.
        EXPECT_EQ(status, 0);
    }
    Json s = load_state(file);
    // 2 × 200 = 400 keys, one per update from either child.
    EXPECT_EQ(s.size(), 2u * rounds);
    for (int i = 0; i < rounds; ++i) {
        EXPECT_EQ(s.value("a" + std::to_string(i), -1), i);
        EXPECT_EQ(s.value("b" + std::to_string(i), -1), i);
    }
    for (const auto& e : fs::directory_iterator(d.path))  // no temporary file left
        EXPECT_TRUE(e.path().filename() == "s.json" || e.path().filename() == "s.json.lock") << e.path();
}

TEST(Consent, PolicyValues) {
    struct Case { const char* json; bool accepted; };
    // Values of at least 6 count, whether number, float or a string with spaces around a number;
    // null, booleans, arrays, objects and non-numeric strings never count.
    const Case cases[] = {
        {R"({})", false}, {R"({"policy": 5})", false}, {R"({"policy": 6})", true}, {R"({"policy": 7})", true},
        {R"({"policy": "6"})", true}, {R"({"policy": " 7 "})", true}, {R"({"policy": 6.9})", true},
        {R"({"policy": 5.9})", false}, {R"({"policy": null})", false}, {R"({"policy": true})", false},
        {R"({"policy": "six"})", false}, {R"({"policy": [6]})", false}, {R"({"policy": {"v": 6}})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_accepted(Json::parse(c.json)), c.accepted) << c.json;
}

TEST(Consent, AskHookGatesAndRecords) {
    TempDir d;
    const fs::path file = d / "s.json";
    put(file, R"({"theme": "dark", "policy": 5})");
    int asked = 0;
    EXPECT_FALSE(ensure_consent([&] { ++asked; return false; }, file));
    // The refused call leaves the file byte-for-byte as it was.
    EXPECT_EQ(slurp(file), R"({"theme": "dark", "policy": 5})");  // a refusal stores nothing
    EXPECT_TRUE(ensure_consent([&] { ++asked; return true; }, file));
    EXPECT_EQ(asked, 2);
    Json s = load_state(file);
    EXPECT_EQ(s["policy"], 6);
    EXPECT_EQ(s["theme"], "dark");
    const std::string at = s["accepted_at"];
    // The stamp is 19 characters followed by " UTC".
    EXPECT_EQ(at.size(), 23u);
    EXPECT_EQ(at.substr(19), " UTC");
    // Once policy 6 is stored, the hook is not called and consent is reported as given.
    EXPECT_TRUE(ensure_consent([&] { ++asked; return false; }, file));  // not asked again
    EXPECT_EQ(asked, 2);
}

TEST(Consent, UnwritableFolderStillLetsTheProgramRun) {
    TempDir d;
    put(d / "plain", "a file where the folder should be");
    int asked = 0;
    // Acceptance is still returned even though it cannot be saved.
    EXPECT_TRUE(ensure_consent([&] { ++asked; return true; }, d / "plain" / "s.json"));
    EXPECT_TRUE(ensure_consent([&] { ++asked; return true; }, d / "plain" / "s.json"));
    // Because nothing was stored, the second call asks again.
    EXPECT_EQ(asked, 2);
}

TEST(Callsign, NormalizeAndValidate) {
    // Surrounding whitespace, tabs and newlines are trimmed and letters upper-cased; the slash is
    // kept.
    EXPECT_EQ(normalize_callsign(" \tk1abc/p \n"), "K1ABC/P");
    EXPECT_EQ(normalize_callsign(""), "");
    struct Case { const char* in; bool ok; };
    // Lengths 3 and 15 pass while 2 and 16 fail. A call needs both a digit and a letter, allows a
    // slash but no space or hyphen, and rejects non-ASCII bytes; lower case is accepted.
    const Case cases[] = {
        {"", false}, {"K1", false}, {"K1ABCDEFGHIJKLM", true}, {"K1ABCDEFGHIJKLMN", false}, {"ABCDEF", false},
        {"123/45", false}, {"K1 ABC", false}, {"K1-ABC", false}, {"K1A", true}, {"k1abc/p", true},
        {"\xC3\x84" "1AB", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_callsign(c.in), c.ok) << c.in;
}

TEST(Version, TuplesAndComparison) {
    using V = std::vector<long long>;
    // Leading v or V is dropped, and each dot-separated part yields its leading digits. An empty
    // or digitless part yields 0, so "3.7b2.1" gives 3,7,1 and "beta" gives a single 0.
    EXPECT_EQ(version_tuple("3.6.3"), (V{3, 6, 3}));
    EXPECT_EQ(version_tuple("v3.10"), (V{3, 10}));
    EXPECT_EQ(version_tuple(" V2.0 "), (V{2, 0}));
    EXPECT_EQ(version_tuple("vV3.7-beta"), (V{3, 7}));
    EXPECT_EQ(version_tuple("3.7b2.1"), (V{3, 7, 1}));
    EXPECT_EQ(version_tuple("3..1"), (V{3, 0, 1}));
    EXPECT_EQ(version_tuple(""), (V{0}));
    EXPECT_EQ(version_tuple("beta"), (V{0}));
    // With one argument, the comparison is against APP_VERSION 3.6.3.
    EXPECT_TRUE(is_newer("3.10"));
    EXPECT_TRUE(is_newer("3.7", "3.6.9"));
    // A trailing zero part, or text after the last number, does not make a version newer.
    EXPECT_FALSE(is_newer("3.6.3.0"));
    EXPECT_FALSE(is_newer("3.6.3b"));
    EXPECT_FALSE(is_newer("3.6.2"));
    // 0,1 against the single 0 from an empty string counts as newer.
    EXPECT_TRUE(is_newer("0.1", ""));
}
