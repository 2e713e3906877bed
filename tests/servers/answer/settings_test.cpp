// The settings file: its exact stored form, the load rules, and the getters built on it.
#include <fstream>

#include "server_fixture.hpp"

namespace servertest {
namespace {

// Returns the file's text, or the marker "<missing>" when read_file gives no value, so a missing
// file fails an equality check with a readable difference instead of throwing.
std::string read_text(const std::filesystem::path& p) {
    return zelvo::read_file(p).value_or("<missing>");
}

using SettingsTest = ServerTest;

// The expected text fixes both key order and number form: 0.7 stays "0.7" while 5 is written
// "5.0". Any reordering or format change in the writer fails here.
TEST_F(SettingsTest, FirstStartWritesEveryDefaultInOrder) {
    make_running();
    EXPECT_EQ(read_text(dir / "radio_server.json"),
              "{\n"
              "  \"callsign\": \"\",\n"
              "  \"morse\": false,\n"
              "  \"id_new\": true,\n"
              "  \"loc_on\": true,\n"
              "  \"location\": \"\",\n"
              "  \"out_dev\": \"System default\",\n"
              "  \"in_dev\": \"System default\",\n"
              "  \"level\": 0.7,\n"
              "  \"lead_in\": 0.5,\n"
              "  \"speed\": \"Fast (3x, tones 555-1140 Hz)\",\n"
              "  \"fec\": \"Off\",\n"
              "  \"vox\": true,\n"
              "  \"key_s\": 5.0,\n"
              "  \"pause_s\": 6.0,\n"
              "  \"tot_s\": 180.0,\n"
              "  \"sensitivity\": 0.5,\n"
              "  \"trigger\": \"ping\",\n"
              "  \"reply\": \"pong\",\n"
              "  \"delay\": 30.0,\n"
              "  \"after_end\": 1.0\n"
              "}");
}

TEST_F(SettingsTest, TwentySettingsRoundTripExactly) {
    // Taken from the choice list rather than typed, so the test follows whatever that list offers
    // last.
    const std::string speed = desk::speed_choices().back();
    const std::string text = "{\n"
                             "  \"callsign\": \"\\u00c6\\u00d81 \\ud83d\\udce1\",\n"
                             "  \"morse\": true,\n"
                             "  \"id_new\": false,\n"
                             "  \"loc_on\": false,\n"
                             "  \"location\": \"JO22ab\",\n"
                             "  \"out_dev\": \"3: Speakers \\u00fc\",\n"
                             "  \"in_dev\": \"2: Mic\",\n"
                             "  \"level\": 0.25,\n"
                             "  \"lead_in\": 1.5,\n"
                             "  \"speed\": " + zelvo::json_quote(speed) + ",\n"
                             "  \"fec\": \"High (+34% time)\",\n"
                             "  \"vox\": false,\n"
                             "  \"key_s\": 2.5,\n"
                             "  \"pause_s\": 12.0,\n"
                             "  \"tot_s\": 300.0,\n"
                             "  \"sensitivity\": 0.8,\n"
                             "  \"trigger\": \"Hello There\",\n"
                             "  \"reply\": \"general kenobi!\",\n"
                             "  \"delay\": 45.0,\n"
                             "  \"after_end\": 2.0\n"
                             "}";
    std::ofstream(dir / "radio_server.json") << text;
    make();
    // The escaped callsign comes back as UTF-8 text, with the surrogate pair joined into the one
    // character above U+FFFF it encodes.
    EXPECT_EQ(server->setting("callsign"), "\u00c6\u00d81 \U0001F4E1");
    EXPECT_EQ(server->setting("speed"), speed);
    // The stored fec text "High (+34% time)" gives level 3.
    EXPECT_EQ(server->fec_level(), 3);
    EXPECT_DOUBLE_EQ(server->_delay_s(), 45.0);
    // Removing the file first means the comparison below can only pass if close() writes the
    // settings again.
    std::filesystem::remove(dir / "radio_server.json");
    server->close();
    EXPECT_EQ(read_text(dir / "radio_server.json"), text);
}

// One key in the file; what the server makes of it.
struct LoadCase {
    // Raw file text written before the server is made.
    std::string file;
    // Key read back through setting() after loading.
    const char* name;
    std::string value;  // the setting afterwards
    std::string logged = "";  // the one log line, after "radio_server.json: "; none when empty
};

// Concatenates n copies of unit. With a multi-byte unit such as "Æ", the result has n characters
// but more bytes, which the length rows below rely on.
std::string repeat(const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// A file setting one text key to `chars` copies of unit.
std::string text_of(const std::string& name, std::size_t chars, const std::string& unit = "a") {
    // The name is placed in the JSON unescaped, so it must not hold quotes or backslashes.
    return "{\"" + name + "\": \"" + repeat(unit, chars) + "\"}";
}

// Each row runs on its own server. The file is written, make() loads it, and the value is checked.
// The log must then hold nothing, or exactly one line tagged "bad" with the row's text. Numbers
// given as text or bare are kept as they are: delay 1000 survives loading, and clamping happens
// only in the getters. "off" means false in any case, and a number stands for text in a text key.
TEST_F(SettingsTest, LoadRulesKeepDefaultsForRefusedValuesAndLogThem) {
    // Limits count characters, not bytes: 15 "Æ", two bytes each in UTF-8, pass for callsign while
    // 16 plain letters do not.
    const LoadCase cases[] = {
        {R"({"delay": 1000})", "delay", "1000"},
        {R"({"delay": "word"})", "delay", "30.0", R"("delay" holds a value that is not a number, so it keeps its default.)"},
        {R"({"sensitivity": "nan"})", "sensitivity", "0.5", R"("sensitivity" holds a value that is not a number, so it keeps its default.)"},
        {R"({"sensitivity": true})", "sensitivity", "0.5", R"("sensitivity" holds a value that is not a number, so it keeps its default.)"},
        {R"({"level": "0.9"})", "level", "0.9"},
        {R"({"vox": "off"})", "vox", "0"},
        {R"({"vox": "OFF"})", "vox", "0"},
        {R"({"vox": "maybe"})", "vox", "1", R"("vox" holds a value that is not a yes/no, so it keeps its default.)"},
        {R"({"morse": 2})", "morse", "1"},
        {R"({"callsign": 123})", "callsign", "123"},
        {R"({"callsign": null})", "callsign", "", R"("callsign" holds a value that is not a text, so it keeps its default.)"},
        {R"({"reply": "a", "unknown": 5})", "reply", "a"},
        // Each text setting up to its limit, and one character more (characters, not bytes).
        {text_of("callsign", 15, "\u00c6"), "callsign", repeat("\u00c6", 15)},
        {text_of("callsign", 16), "callsign", "", R"("callsign" is longer than 15 characters, so it keeps its default.)"},
        {text_of("callsign", 4000), "callsign", "", R"("callsign" is longer than 15 characters, so it keeps its default.)"},
        {text_of("callsign", 300000), "callsign", "", R"("callsign" is longer than 15 characters, so it keeps its default.)"},
        {text_of("location", 64, " "), "location", std::string(64, ' ')},
        {text_of("location", 65), "location", "", R"("location" is longer than 64 characters, so it keeps its default.)"},
        {text_of("out_dev", 256), "out_dev", std::string(256, 'a')},
        {text_of("out_dev", 257), "out_dev", "System default", R"("out_dev" is longer than 256 characters, so it keeps its default.)"},
        {text_of("in_dev", 257), "in_dev", "System default", R"("in_dev" is longer than 256 characters, so it keeps its default.)"},
        {text_of("speed", 65), "speed", "Fast (3x, tones 555-1140 Hz)", R"("speed" is longer than 64 characters, so it keeps its default.)"},
        {text_of("fec", 65), "fec", "Off", R"("fec" is longer than 64 characters, so it keeps its default.)"},
        {text_of("trigger", 1000), "trigger", std::string(1000, 'a')},
        {text_of("trigger", 1001), "trigger", "ping", R"("trigger" is longer than 1000 characters, so it keeps its default.)"},
        {text_of("reply", 1001), "reply", "pong", R"("reply" is longer than 1000 characters, so it keeps its default.)"},
        {text_of("delay", 65, "1"), "delay", "30.0", R"("delay" is longer than 64 characters, so it keeps its default.)"},
    };
    for (const LoadCase& c : cases) {
        // Only the first 60 characters go into failure messages, so the 300,000-character row does
        // not flood the output.
        const std::string shown = c.file.substr(0, 60);
        std::ofstream(dir / "radio_server.json") << c.file;
        // Each row gets a server built from the file just written.
        make();
        EXPECT_EQ(server->setting(c.name), c.value) << shown;
        if (c.logged.empty()) {
            // Accepted values and unknown keys log nothing at all.
            EXPECT_EQ(server->log.size(), 0u) << shown;
        } else {
            // ASSERT rather than EXPECT, so front() is never read from an empty log.
            ASSERT_EQ(server->log.size(), 1u) << shown;
            EXPECT_EQ(server->log.front().text, "radio_server.json: " + c.logged) << shown;
            EXPECT_EQ(server->log.front().tag, "bad");
        }
        // Dropping the server before the next row makes the next make() read the new file into a
        // fresh object.
        server.reset();
    }
}

// A callsign over the limit falls back to empty at load time. A 15-character callsign must then
// still give a reply whose total time stays under 60 s.
TEST_F(SettingsTest, ALongCallsignIsRefusedBeforeAnyReplyIsBuilt) {
    // 4,000 characters once cost 556 MB and 8 s per reply: every one of them was spoken.
    std::ofstream(dir / "radio_server.json") << text_of("callsign", 4000, "W");
    make_running();
    EXPECT_EQ(server->setting("callsign"), "");
    // The file is rewritten while the first server still exists and is only reset before the
    // second start, so the new server loads the 15-character callsign.
    std::ofstream(dir / "radio_server.json") << text_of("callsign", 15, "W");
    server.reset();
    make_running();
    EXPECT_EQ(server->setting("callsign"), std::string(15, 'W'));
    // second.total_s is the built reply's length in seconds; 60 s is the bound checked.
    EXPECT_LT(server->build_reply().second.total_s, 60.0);
}

// Each text breaks the whole file rather than one key: an unfinished object, an array at the top
// level, a byte that is not UTF-8, NaN, an exponent too large for a double, and 60,000 nested
// brackets. In every case the first log line reports it, and both the receiver's sensitivity and
// the delay keep their defaults. This means the valid "delay": 5 in two of the texts is dropped
// too.
TEST_F(SettingsTest, DamagedFileIsReportedAndTheDefaultsStart) {
    // Built once outside the list so its c_str() stays valid while the loop runs.
    const std::string deep = "{\"delay\": 5, \"x\": " + std::string(60000, '[') + std::string(60000, ']') + "}";
    for (const std::string text : {"{\"delay\": 5", "[1, 2]", "{\"callsign\": \"\xff\"}", "{\"sensitivity\": NaN}",
                                  "{\"sensitivity\": 1e999}", deep.c_str()}) {
        // Binary mode writes the invalid byte unchanged.
        std::ofstream(dir / "radio_server.json", std::ios::binary) << text;
        make_running();
        EXPECT_EQ(server->log.front().text, "radio_server.json could not be read as settings, so the defaults are used.");
        EXPECT_EQ(server->log.front().tag, "bad");
        EXPECT_DOUBLE_EQ(rx->sensitivity, 0.5);
        EXPECT_DOUBLE_EQ(server->_delay_s(), 30.0);
        server.reset();
    }
}

TEST_F(SettingsTest, GettersClampAndFallBack) {
    make();
    // The first reply of a window carries the website clip, then every tenth.
    std::vector<bool> website;
    // reply_options() keeps state between calls: the expected pattern is true on call 0 and call
    // 10. Any extra call before this check would shift it.
    for (int i = 0; i < 12; ++i) website.push_back(server->reply_options().timing.website);
    EXPECT_EQ(website, (std::vector<bool>{true, false, false, false, false, false, false, false, false, false, true, false}));
    struct Case {
        const char* name;
        const char* value;
        double want;
    };
    auto level = [&] { return server->reply_options().level; };
    auto delay = [&] { return server->_delay_s(); };
    auto after = [&] { return server->_after_end_s(); };
    auto key = [&] { return server->reply_options().timing.key_s; };
    auto tot = [&] { return server->reply_options().timing.tot_s; };
    // Each row sets one raw text, reads the getter and restores the default. Examples: delay -5
    // reads 0 and 1000 reads 600, after_end 90 reads 60, and level 0 reads 0.05 and 5 reads 1.
    // tot_s 12 reads 30, yet 0.5 reads 0. Text that is not a finite number, such as "inf" or "x",
    // gives the default.
    const std::pair<Case, std::function<double()>> cases[] = {
        {{"delay", "-5", 0.0}, delay},      {{"delay", "1000", 600.0}, delay},  {{"delay", "", 30.0}, delay},
        {{"after_end", "90", 60.0}, after}, {{"after_end", "x", 1.0}, after},   {{"level", "5", 1.0}, level},
        {{"level", "0", 0.05}, level},      {{"level", "inf", 0.7}, level},     {{"level", "0.3", 0.3}, level},
        {{"key_s", "99", 15.0}, key},       {{"tot_s", "12", 30.0}, tot},       {{"tot_s", "0.5", 0.0}, tot},
        {{"tot_s", "x", 180.0}, tot},
    };
    for (const auto& [c, get] : cases) {
        server->set_setting(c.name, c.value);
        EXPECT_DOUBLE_EQ(get(), c.want) << c.name << " = " << c.value;
        // Restoring the default keeps one row's value from reaching the next row's getter.
        server->set_setting(c.name, ServerSettings::default_value(c.name));
    }
    // With vox off, key_s reads 0 whatever it holds.
    server->set_setting("vox", "0");
    EXPECT_EQ(server->reply_options().timing.key_s, 0.0);
    // An unknown speed name falls back to the FAST profile, compared by address because profile()
    // returns a reference. An unknown fec name gives level 0.
    server->set_setting("speed", "Warp 9");
    EXPECT_EQ(&server->profile(), &tonecodec::FAST);
    server->set_setting("fec", "Lots");
    EXPECT_EQ(server->fec_level(), 0);
}

// Surrounding spaces, a plus sign and exponents are accepted. Empty text, nan/inf, overflow to
// infinity (1e999), comma decimals, hex, trailing junk and doubled signs give no value.
TEST_F(SettingsTest, ParseNumberAcceptsOnlyFiniteDecimals) {
    EXPECT_EQ(parse_number(" 1.5 "), 1.5);
    EXPECT_EQ(parse_number("+2"), 2.0);
    EXPECT_EQ(parse_number("1e3"), 1000.0);
    for (const char* bad : {"", " ", "nan", "inf", "-inf", "1e999", "1,5", "0x10", "12abc", "--1"})
        EXPECT_FALSE(parse_number(bad).has_value()) << bad;
}

// matches() trims whitespace including the newline and compares without case, for non-ASCII
// letters too (Ä against ä). A prefix such as "pin" is not a match.
TEST_F(SettingsTest, MatchesTrimsAndIgnoresCase) {
    make();
    EXPECT_TRUE(server->matches("  PING \n"));
    EXPECT_FALSE(server->matches("pin"));
    server->set_setting("trigger", " Äpfel ");
    EXPECT_TRUE(server->matches("äPFEL"));
}

// Labels are compared by prefix with rfind(label, 0) == 0, so some rows check only the band word.
// 0.29 is low, 0.3 and 0.7 are normal, and 0.71 is high. 0 starts at 80%, 0.5 at 55% and 1 at 1%,
// and text that is not a number shows the 0.5 label.
TEST_F(SettingsTest, SensitivityLabelAndReceiver) {
    make();
    const std::pair<const char*, const char*> cases[] = {
        {"0", "low  (starts at 80% tone)"},    {"0.29", "low  (starts at "},  {"0.3", "normal  (starts at "},
        {"0.5", "normal  (starts at 55% tone)"}, {"0.7", "normal  (starts at "}, {"0.71", "high  (starts at "},
        {"1", "high  (starts at 1% tone)"},     {"abc", "normal  (starts at 55% tone)"},
    };
    for (const auto& [value, label] : cases) {
        server->set_setting("sensitivity", value);
        server->on_sensitivity();
        EXPECT_EQ(server->display.sens_text.rfind(label, 0), 0u) << value << ": " << server->display.sens_text;
    }
    // After the last row, "abc", the receiver's sensitivity is the default 0.5.
    EXPECT_DOUBLE_EQ(rx->sensitivity, 0.5);
}

// _save_settings rewrites location. A locator is normalised to upper-case field letters and
// lower-case subsquare letters. "lat, lon" is converted with latlon_to_locator at 8, and anything
// else is cleared. Only the unreadable row logs, so the log ends with exactly one line.
TEST_F(SettingsTest, LocationIsNormalisedBeforeSaving) {
    make();
    const std::string from_degrees = tonecodec::latlon_to_locator(52.5, 4.5, 8);
    const std::pair<std::string, std::string> cases[] = {
        {"jo22AB", "JO22ab"}, {" 52.5, 4.5 ", from_degrees}, {"somewhere", ""}, {"", ""}};
    for (const auto& [typed, saved] : cases) {
        server->set_setting("location", typed);
        server->_save_settings();
        EXPECT_EQ(server->setting("location"), saved) << typed;
    }
    EXPECT_EQ(server->log.size(), 1u);
    EXPECT_EQ(server->log.back().text,
              "Location not understood: use a locator (AB12cd) or latitude, longitude. Nothing is sent.");
    // _locator() normalises as well, and gives no value once id_new is off even though location is
    // set.
    server->set_setting("location", "jo22ab");
    EXPECT_EQ(server->_locator(), "JO22ab");
    server->set_setting("id_new", "0");
    EXPECT_EQ(server->_locator(), std::nullopt);
}

}  // namespace
}  // namespace servertest
