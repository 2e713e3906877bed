/*
 * Exercises the shared helper library through its public calls: Python-style rounding and float
 * text, UTF-8 decoding, Unicode whitespace and case, fixed-form JSON output and its nesting guard,
 * atomic file writes with locking and set-aside, exception naming, detached process launch and the
 * worker pool. Each file test builds its own temporary folder named after the process id, so
 * concurrent test processes do not share files, and removes that folder at the end. No test relies
 * on state left by another.
 */
#include "zelvocommon.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <chrono>
#include <thread>
#include <vector>

using namespace zelvo;

// Half-way cases go to the even neighbour, so 0.5 gives 0 and 2.5 gives 2. The tenths column
// follows the stored binary value: 0.25 is exact and goes to the even 0.2, 0.35 is stored just
// below and falls to 0.3, and 0.45 is stored just above and rises to 0.5.
TEST(Rounding, HalfToEvenAndTenths) {
    struct Case { double in, even, tenth; };
    const Case cases[] = {
        {0.5, 0, 0.5}, {1.5, 2, 1.5}, {2.5, 2, 2.5}, {-0.5, -0, -0.5},
        {0.25, 0, 0.2}, {0.35, 0, 0.3}, {0.15, 0, 0.1}, {0.45, 0, 0.5}, {2.675, 3, 2.7},
        {-0.05, -0, -0.1}, {1234.56, 1235, 1234.6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_half_even(c.in), c.even) << c.in;
        EXPECT_EQ(round_tenth(c.in), c.tenth) << c.in;
    }
    // trunc_int cuts toward zero, so -2.7 gives -2. floor_mod and floor_div round toward negative
    // infinity, so -1 divided by 5 is -1 remainder 4, where C++'s / and % give 0 and -1.
    EXPECT_EQ(trunc_int(-2.7), -2);
    EXPECT_EQ(trunc_int(2.7), 2);
    EXPECT_EQ(floor_mod(-1, 5), 4);
    EXPECT_EQ(floor_mod(7, 5), 2);
    EXPECT_EQ(floor_div(-1, 5), -1);
    // Durations are computed exactly as written: int(0.29 * 24000) is 6959.
    EXPECT_EQ(trunc_int(0.29 * 24000), 6959);
}

// Expected strings follow Python's repr: the shortest digits that read back to the same double, a
// trailing ".0" on whole numbers, and exponent form with a sign and at least two digits once the
// value is below 1e-4 or at least 1e16.
TEST(Rounding, FloatReprMatchesPython) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"}, {0.1, "0.1"}, {1e-5, "1e-05"}, {1e16, "1e+16"}, {123456789012345.0, "123456789012345.0"},
        {-2.5, "-2.5"}, {0.0001, "0.0001"}, {1.5e300, "1.5e+300"}, {0.0, "0.0"}, {100.0, "100.0"},
    };
    for (auto [v, s] : cases) EXPECT_EQ(float_repr(v), s);
}

TEST(Text, Utf8DecodeReplacesMaximalSubparts) {
    // The classic examples: each maximal invalid subpart is one U+FFFD.
    EXPECT_EQ(utf8_decode("a\xF0\x80\x80z"), std::u32string(U"a\uFFFD\uFFFD\uFFFDz"));
    // These pin how many U+FFFD each invalid run yields, and show that utf8_length and utf8_substr
    // count code points rather than bytes.
    EXPECT_EQ(utf8_decode("\xE2\x82"), std::u32string(U"\uFFFD"));
    EXPECT_EQ(utf8_decode("\xED\xA0\x80"), std::u32string(U"\uFFFD\uFFFD\uFFFD"));
    EXPECT_EQ(utf8_decode("\xC3\xA9\xFF"), std::u32string(U"\u00E9\uFFFD"));
    EXPECT_EQ(utf8_length("h\xC3\xA9llo\xF0\x9F\x98\x80"), 6u);
    EXPECT_EQ(utf8_substr("h\xC3\xA9llo", 1, 2), "\xC3\xA9l");
    // utf8_valid judges only the bytes, so an encoded replacement character already in the text is
    // valid; utf8_sanitize swaps each bad byte for an encoded U+FFFD.
    EXPECT_TRUE(utf8_valid("\xEF\xBF\xBD ok"));
    EXPECT_FALSE(utf8_valid("\xC0\xAF"));
    EXPECT_EQ(utf8_sanitize("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Text, WhiteSpaceAndCase) {
    // is_space follows Unicode whitespace and also counts separator control codes such as 0x1C.
    // 0x200B, 0xFEFF and 0x180E are not spaces.
    for (char32_t c : {0x09, 0x0D, 0x1C, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x202F, 0x205F, 0x3000})
        EXPECT_TRUE(is_space(c)) << int(c);
    for (char32_t c : {0x08, 0x0E, 0x1B, 0x200B, 0xFEFF, 0x180E})
        EXPECT_FALSE(is_space(c)) << int(c);
    // strip removes any of these whitespace characters from both ends, not only ASCII ones.
    EXPECT_EQ(strip("\xE3\x80\x80 hi \xC2\xA0\n"), "hi");
    // to_upper can lengthen the text, because one lower-case character becomes "SS". ascii_upper
    // changes only ASCII letters and leaves multibyte sequences as they are.
    EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");
    EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(ascii_upper("ab\xC3\xA9"), "AB\xC3\xA9");
}

TEST(Json, WritesTheFixedForm) {
    // ordered_json keeps insertion order, so "b" stays ahead of "a" in the output.
    nlohmann::ordered_json v;
    v["b"] = 1;
    v["a"] = nlohmann::ordered_json::array({1.5, "x\u00e9\U0001F600\"\n", nullptr, true});
    v["e"] = nlohmann::ordered_json::object();
    EXPECT_EQ(json_dump(v), R"({"b": 1, "a": [1.5, "x\u00e9\ud83d\ude00\"\n", null, true], "e": {}})");
    JsonStyle pretty;
    pretty.indent = 2;
    // With an indent each element takes its own line, but the empty object still prints as {}.
    EXPECT_EQ(json_dump(v, pretty),
              "{\n  \"b\": 1,\n  \"a\": [\n    1.5,\n    \"x\\u00e9\\ud83d\\ude00\\\"\\n\",\n    null,\n"
              "    true\n  ],\n  \"e\": {}\n}");
    EXPECT_EQ(json_quote("\x7f\x01", true), "\"\\u007f\\u0001\"");
    EXPECT_EQ(json_quote("\xC3\xA9", false), "\"\xC3\xA9\"");
}

TEST(Json, NestingDeeperThanTheLimitIsRefusedBeforeParsing) {
    // arrays(n) builds n nested empty arrays, and objects(n) nests n single-key objects around the
    // value 1, so both reach depth n.
    auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    auto objects = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "{\"a\": ";
        return s + "1" + std::string(n, '}');
    };
    const std::string quoted = "\"[[[[{{{{\\\"[[[[\"";  // brackets and an escaped quote inside a string
    struct Case {
        std::string text;
        bool too_deep;
    };
    // The scan counts depth, not brackets. Brackets inside strings and escaped quotes are ignored,
    // two siblings each one level under the limit stay within it, and an unclosed run of brackets
    // is refused once it passes the limit.
    const Case cases[] = {
        {"", false},
        {"7", false},
        {arrays(JSON_MAX_DEPTH), false},
        {arrays(JSON_MAX_DEPTH + 1), true},
        {objects(JSON_MAX_DEPTH), false},
        {objects(JSON_MAX_DEPTH + 1), true},
        {"[" + std::string(200, '"') + "]", false},
        {"[" + quoted + ", " + quoted + "]", false},
        {"[" + arrays(JSON_MAX_DEPTH - 1) + ", " + arrays(JSON_MAX_DEPTH - 1) + "]", false},  // depth, not count
        {arrays(60000), true},
        {objects(60000), true},
        {std::string(60000, '['), true},  // cut short
    };
    for (const Case& c : cases) {
        // Only the first 40 characters go into failure messages, which keeps the 60000-character
        // cases readable.
        const std::string shown = c.text.substr(0, 40);
        EXPECT_EQ(json_too_deep(c.text), c.too_deep) << shown;
        // Every too-deep text must be refused by both try-parse forms and must make json_parse
        // throw JsonTooDeep.
        if (c.too_deep) {
            EXPECT_FALSE(json_try_parse(c.text)) << shown;
            EXPECT_FALSE(json_try_parse<nlohmann::ordered_json>(c.text)) << shown;
            EXPECT_THROW(json_parse(c.text), JsonTooDeep) << shown;
        }
    }
    // Exactly the limit still parses: the flattened object has one leaf, the innermost 1.
    EXPECT_EQ(json_parse<nlohmann::ordered_json>(objects(JSON_MAX_DEPTH)).flatten().size(), 1u);
    // The escaped quote inside the string reads back as a plain quote character.
    EXPECT_EQ(json_try_parse("[" + quoted + "]").value()[0], "[[[[{{{{\"[[[[");
    // Ordinary syntax errors give an empty result from json_try_parse and nlohmann's parse_error
    // from json_parse, distinct from JsonTooDeep.
    EXPECT_FALSE(json_try_parse("{bad"));
    EXPECT_THROW(json_parse("{bad"), nlohmann::json::parse_error);
    EXPECT_STREQ(JsonTooDeep().what(), "nested more than 64 levels deep");
}

TEST(Files, KeepAsideRenamesWithoutReplacing) {
    auto dir = std::filesystem::temp_directory_path() / ("zelvo-aside-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "c.json";
    std::vector<std::filesystem::path> kept;
    // Writing the same name twice checks that the second set-aside gets a fresh name instead of
    // overwriting the first kept copy.
    for (const char* text : {"one", "two"}) {
        write_file_atomic(file, text);
        auto aside = keep_aside(file);
        ASSERT_TRUE(aside);
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(read_file(*aside).value(), text);  // the second one did not replace the first
        EXPECT_TRUE(aside->filename().string().starts_with("c.json.unreadable-"));
        // The kept copy is narrowed to owner read and write only.
        EXPECT_EQ(std::filesystem::status(*aside).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        kept.push_back(*aside);
    }
    EXPECT_NE(kept[0], kept[1]);
    // A missing file gives an empty result rather than an exception.
    EXPECT_FALSE(keep_aside(dir / "missing"));
    std::filesystem::remove_all(dir);
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    auto dir = std::filesystem::temp_directory_path() / ("zelvo-common-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "state.json";
    write_file_atomic(file, "first");
    // The second write also sets the mode, which is checked below through stat as 0600.
    write_file_atomic(file, "second", 0600);
    EXPECT_EQ(read_file(file).value(), "second");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The second argument caps the size read: "second" is six bytes, over the cap of 3, so nothing
    // is returned.
    EXPECT_FALSE(read_file(file, 3).has_value());
    EXPECT_FALSE(read_file(dir / "missing").has_value());
    // A missing parent folder makes the write throw std::system_error.
    EXPECT_THROW(write_file_atomic(dir / "no" / "such" / "dir", "x"), std::system_error);
    // A single entry left in the folder means no temporary file survived any of the writes.
    int count = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) { (void)e; ++count; }
    EXPECT_EQ(count, 1);
    std::filesystem::remove_all(dir);
}

TEST(Files, LockExcludesOtherThreads) {
    auto dir = std::filesystem::temp_directory_path() / ("zelvo-lock-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "counter";
    write_file_atomic(file, "0");
    std::vector<std::thread> threads;
    // Four threads each add 1 fifty times. Any read-modify-write that escaped the lock could lose
    // an update and leave less than 200.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // The lock lives for one loop turn, covering the read and the atomic write
                // together.
                FileLock lock(file);
                int n = std::stoi(read_file(file).value());
                write_file_atomic(file, std::to_string(n + 1));
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(read_file(file).value(), "200");
    std::filesystem::remove_all(dir);
}

TEST(Errors, KindNames) {
    // describe_exception prefixes a Python-style kind name: InvalidValue reports as ValueError and
    // InternalError as AssertionError, and check throws InternalError when its condition is false.
    EXPECT_EQ(describe_exception(InvalidValue("Enter your callsign first.")), "ValueError: Enter your callsign first.");
    EXPECT_EQ(describe_exception(InternalError("bad")), "AssertionError: bad");
    EXPECT_THROW(check(false, "x"), InternalError);
}

TEST(Processes, SpawnDetachedRunsWithoutAShellInTheGivenFolder) {
    auto dir = std::filesystem::temp_directory_path() / ("zelvo-spawn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The argument reaches the program as one word: nothing interprets "$HOME; x".
    pid_t pid = spawn_detached({"/bin/sh", "-c", "pwd > out; printf '%s' \"$0\" > arg", "$HOME; x"}, dir);
    EXPECT_GT(pid, 0);
    // Polls up to 200 times at 10 ms, about two seconds, for the arg file. The further 50 ms pause
    // gives the shell time to finish writing before the contents are compared.
    for (int i = 0; i < 200 && !read_file(dir / "arg").has_value(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The child's working folder must be dir itself, compared in canonical form.
    EXPECT_EQ(read_file(dir / "out").value_or(""), std::filesystem::canonical(dir).string() + "\n");
    EXPECT_EQ(read_file(dir / "arg").value_or(""), "$HOME; x");
    // A program that cannot be started throws std::system_error in the caller rather than failing
    // unseen in the detached child.
    EXPECT_THROW(spawn_detached({"zelvo-no-such-program"}), std::system_error);
    std::filesystem::remove_all(dir);
}

TEST(Workers, JoinsEveryJobAndReapsFinishedOnes) {
    std::atomic<int> ran{0};
    {
        zelvo::Workers w;
        // join_all must wait for all eight 5 ms jobs, after which running() reports none left.
        for (int i = 0; i < 8; ++i)
            w.run([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ++ran;
            });
        w.join_all();
        EXPECT_EQ(ran.load(), 8);
        EXPECT_EQ(w.running(), 0u);
        // A ninth job is left running, so the end of the block tests that the destructor waits for
        // it.
        w.run([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++ran;
        });
    }  // the destructor waits for the last job
    EXPECT_EQ(ran.load(), 9);
}
