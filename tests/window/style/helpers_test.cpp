// The display-free helpers: choice tables, texts, devices, location parsing, fitting
// plans, preferences and palettes.
#include "deskstyle.hpp"
#include "window_test_util.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zelvo::desk;

// Each choice table maps display labels to values in a fixed order, so front() is its first row
// and at(label) gives the value. FEC_REPAIRS is a plain array indexed by that value, which is why
// "Off" (0) gives an empty repair text and 4 gives "~25%".
TEST(ChoiceTables, DefaultsAndLookUps) {
    EXPECT_EQ(FEC_CHOICES.front().first, "Off");
    EXPECT_EQ(COMP_CHOICES.front().first, "None");
    EXPECT_EQ(LOC_PRECISION.front().first, "Neighborhood (8 characters, about 0.5 x 0.7 km)");
    EXPECT_EQ(FEEDBACK_KINDS.front().first, "Bug");
    EXPECT_EQ(FEC_REPAIRS[FEC_CHOICES.at("Off")], "");
    EXPECT_EQ(FEC_REPAIRS[4], "~25%");
    EXPECT_EQ(FEC_CHOICES.at("Maximum (+101% time)"), 4);
    EXPECT_EQ(COMP_CHOICES.at("Lossy, strong (no vowels, images 33%, WAV 8 kHz 8-bit)"), 4);
    EXPECT_EQ(ID_MODE_LABELS.at(ID_LEGACY), "legacy");
    // The default identification mode is held as a label, and it is the label of ID_NEW, not of
    // ID_LEGACY.
    EXPECT_EQ(*ID_MODE_LABELS.find(ID_NEW), DEFAULT_ID_MODE);
    EXPECT_EQ(LOC_PRECISION.at("Region (4 characters, about 100 x 150 km)"), 4);
    EXPECT_EQ(SPEED_NAMES.at("xxxfastn"), "Extra extra extra fast (new)");
    EXPECT_EQ(SPEED_NAMES.size(), 10u);
    EXPECT_EQ(FEEDBACK_KINDS.labels(), (std::vector<std::string>{"Bug", "Idea", "Other"}));
    // A label missing from a table throws InvalidValue instead of falling back to the first row.
    EXPECT_THROW(FEC_CHOICES.at("Ultra"), zelvo::InvalidValue);
    EXPECT_EQ(AUTO_ID_DUE_S, 570);
    // Five newlines and none at the end: the warning is six lines, the last being the question.
    EXPECT_EQ(std::count(OLD_MODES_WARNING.begin(), OLD_MODES_WARNING.end(), '\n'), 5);
    EXPECT_TRUE(OLD_MODES_WARNING.ends_with("Show the old modes anyway?"));
}

// entries() returns rows in table order, not sorted by label or value; LOC_PRECISION runs 8, 6, 4,
// from finest to coarsest.
TEST(ChoiceTables, EntriesInOrder) {
    using IntRows = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(FEC_CHOICES.entries(), (IntRows{{"Off", 0},
                                              {"Low (+7% time)", 1},
                                              {"Medium (+14% time)", 2},
                                              {"High (+34% time)", 3},
                                              {"Maximum (+101% time)", 4}}));
    // Position i of FEC_REPAIRS belongs to FEC value i, so this array and FEC_CHOICES must grow
    // together.
    EXPECT_EQ(FEC_REPAIRS, (std::array<std::string_view, 5>{"", "~3%", "~6%", "~13%", "~25%"}));
    EXPECT_EQ(COMP_CHOICES.entries(),
              (IntRows{{"None", 0},
                       {"Lossless (exact, used only when it is shorter)", 1},
                       {"Lossy, light (tidy text, images 75% size, WAV 16 kHz)", 2},
                       {"Lossy, medium (lower case, images 50%, WAV 11 kHz 8-bit)", 3},
                       {"Lossy, strong (no vowels, images 33%, WAV 8 kHz 8-bit)", 4}}));
    EXPECT_EQ(LOC_PRECISION.entries(), (IntRows{{"Neighborhood (8 characters, about 0.5 x 0.7 km)", 8},
                                                {"District (6 characters, about 5 x 7 km)", 6},
                                                {"Region (4 characters, about 100 x 150 km)", 4}}));
    EXPECT_EQ(ID_MODE_LABELS.labels(),
              (std::vector<std::string>{"New: data ID at the start and end of every transmission",
                                        "Legacy: spoken or Morse callsign, 10-minute timer"}));
}

TEST(FmtDuration, Table) {
    const std::pair<double, const char*> cases[] = {
        {0.4, "0 s"},         {2.5, "2 s"},          {3.5, "4 s"},       {59.5, "1 min 0 s"},
        {61, "1 min 1 s"},    {3725, "1 h 2 min"},   {7199, "1 h 59 min"}, {0, "0 s"},
        {60, "1 min 0 s"},    {3600, "1 h 0 min"},   {3599.5, "1 h 0 min"}, {90061, "25 h 1 min"},
        {-61, "-1 min 1 s"},
    };
    // Streaming the input names the failing row.
    for (const auto& [seconds, text] : cases) EXPECT_EQ(fmt_duration(seconds), text) << seconds;
}

TEST(FmtDuration, HugeValuesAreShownNotCrashedOn) {
    // 36e15 s divided by 3600 is exactly 1e13 h, with no minutes left over.
    EXPECT_EQ(fmt_duration(36000000000000000.0), "10000000000000 h 0 min");
    // 3600 x 2^60 seconds and 2^63 + 2^12 seconds: beyond the range of a 64-bit count.
    EXPECT_EQ(fmt_duration(std::ldexp(3600.0, 60)), "1152921504606846976 h 0 min");
    // The sign goes in front of the size, so the negative case shows the same digits with a minus.
    EXPECT_EQ(fmt_duration(-std::ldexp(3600.0, 60)), "-1152921504606846976 h 0 min");
    // Hours are printed in full even where the count of seconds does not fit a signed 64-bit
    // integer.
    EXPECT_EQ(fmt_duration(std::ldexp(1.0, 63) + 4096.0), "2562047788015216 h 38 min");
}

// The number before the first colon is the device index; the default entry has none and gives
// nullopt rather than throwing.
TEST(DeviceIndex, Table) {
    EXPECT_EQ(device_index("System default"), std::nullopt);
    EXPECT_EQ(device_index("12: USB Audio: hw:1,0"), 12);
    EXPECT_EQ(device_index("0: pulse"), 0);
    // Spaces around the number are accepted.
    EXPECT_EQ(device_index(" 7 : spaced"), 7);
    // A non-numeric, empty, fractional or partly numeric index throws InvalidValue.
    for (const char* bad : {"x: name", ": name", "1.5: name", "12abc: name"})
        EXPECT_THROW(device_index(bad), zelvo::InvalidValue) << bad;
}

// The note appears only when the size is strictly above the limit; an equal size or zero gives an
// empty string.
TEST(BigFileNote, OnlyAboveTheLimit) {
    EXPECT_EQ(big_file_note(10000, 10000), "");
    EXPECT_EQ(big_file_note(0, 10000), "");
    EXPECT_EQ(big_file_note(10001, 10000),
              "  Large file: over the usual 10,000 bytes at this speed. Receivers older than this "
              "version refuse it, and it takes a long time on air.");
    // The number shown is the limit, with comma thousands separators, not the file's size.
    EXPECT_NE(big_file_note(2'000'000, 1'234'567).find(" 1,234,567 bytes"), std::string::npos);
    EXPECT_NE(big_file_note(1000, 999).find(" 999 bytes"), std::string::npos);
}

// Each field sets what one DeviceSource call returns: up for available(), input_api and output_api
// for default_host_api() by direction, and list_fails makes devices() throw.
class FakeDevices : public DeviceSource {
public:
    bool up = true;
    std::optional<int> input_api, output_api;
    bool list_fails = false;
    std::vector<DeviceInfo> list;
    bool available() const override { return up; }
    std::optional<int> default_host_api(bool input) const override {
        return input ? input_api : output_api;
    }
    std::vector<DeviceInfo> devices() const override {
        if (list_fails) throw std::runtime_error("device list unreadable");
        return list;
    }
};

// The DeviceInfo rows read name, host API, input channels, output channels, and an entry's number
// is the device's position in the list, so "Both" is 3.
TEST(DeviceChoices, FiltersByDirectionAndHostApi) {
    FakeDevices fake;
    fake.list = {{"Mic: front", 0, 2, 0}, {"Speakers", 0, 0, 2}, {"Headset", 1, 1, 2}, {"Both", 0, 2, 2}};
    fake.input_api = 0;
    fake.output_api = 1;
    // The input API is 0: "Mic: front" and "Both" have input channels there, while "Headset" has
    // one input channel but sits on API 1. The output API is 1, so only "Headset" qualifies for
    // output.
    EXPECT_EQ(device_choices("input", fake),
              (std::vector<std::string>{"System default", "0: Mic: front", "3: Both"}));
    EXPECT_EQ(device_choices("output", fake), (std::vector<std::string>{"System default", "2: Headset"}));
    // No default device: every device of the direction, whatever its host API.
    fake.output_api.reset();
    EXPECT_EQ(device_choices("output", fake),
              (std::vector<std::string>{"System default", "1: Speakers", "2: Headset", "3: Both"}));
    // Every entry built by device_choices must parse back through device_index.
    for (const std::string& entry : device_choices("output", fake)) {
        if (entry != DEFAULT_DEVICE) {
            EXPECT_TRUE(device_index(entry).has_value());
        }
    }
    // A device list that throws, or a source that is not available, leaves just the default entry
    // and no exception.
    fake.list_fails = true;
    EXPECT_EQ(device_choices("output", fake), (std::vector<std::string>{"System default"}));
    fake.up = false;
    EXPECT_EQ(device_choices("input", fake), (std::vector<std::string>{"System default"}));
}

TEST(DeviceChoices, NoSoundDevicesHereGivesTheSystemDefault) {
    // Without a source argument the machine's own devices are asked, and this machine has none.
    EXPECT_EQ(device_choices("input"), (std::vector<std::string>{"System default"}));
    EXPECT_EQ(device_choices("output"), (std::vector<std::string>{"System default"}));
}

// A location is two numbers separated by whitespace, and a third is ignored. The bounds 90 and 180
// are inclusive, non-finite values and decimal commas are rejected, and exponent notation is
// accepted.
TEST(Location, ParserTable) {
    const std::pair<const char*, std::optional<LatLon>> cases[] = {
        {"", std::nullopt},
        {"   \r\n", std::nullopt},
        {"52.5 13.4\r\n", LatLon{52.5, 13.4}},
        {"90 180", LatLon{90, 180}},
        {"-90 -180", LatLon{-90, -180}},
        {"90.0001 0", std::nullopt},
        {"0 -180.5", std::nullopt},
        {"1 2 3", LatLon{1, 2}},
        {"52.5", std::nullopt},
        {"abc 13", std::nullopt},
        {"nan 0", std::nullopt},
        {"inf 0", std::nullopt},
        {"52,5 13,4", std::nullopt},
        {"1e1 -2.5e1", LatLon{10, -25}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_location(text), want) << text;
}

// The runner gets the command line and the timeout and returns the command's output or nullopt;
// that text goes through parse_location.
TEST(Location, RunsTheServiceScriptAndNeverThrows) {
    std::vector<std::string> seen;
    double seen_timeout = 0;
    auto runner = [&](const std::vector<std::string>& argv, double t) -> std::optional<std::string> {
        seen = argv;
        seen_timeout = t;
        return "51.5 -0.12\n";
    };
    EXPECT_EQ(locate_windows(12.5, runner), (LatLon{51.5, -0.12}));
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], "powershell.exe");
    EXPECT_EQ(seen[3], "-Command");
    EXPECT_EQ(seen[4], LOCATE_SCRIPT);
    EXPECT_EQ(seen_timeout, 12.5);
    // A runner that gives no output or throws yields nullopt, so no exception leaves
    // locate_windows.
    EXPECT_EQ(locate_windows(1, [](auto&, double) -> std::optional<std::string> { return std::nullopt; }),
              std::nullopt);
    EXPECT_EQ(locate_windows(1, [](auto&, double) -> std::optional<std::string> {
                  throw std::runtime_error("cannot start");
              }),
              std::nullopt);
    // This platform has no location service.
    EXPECT_EQ(locate_windows(), std::nullopt);
}

// area is the work area, rw and rh the requested size and root_y the window's current top;
// geometry is nullopt when the window may stay as it is.
TEST(ScreenFit, PlanTable) {
    struct Case {
        Rect area;
        int rw, rh, root_y;
        int min_w, min_h;
        std::optional<std::string> geometry;
    };
    // First row: 800 is too tall, so the height drops to 632, 96 less than the area; the width is
    // centred at (1366 - 900) / 2 = 233 and the top sits 24 below the area's top. The minimum is
    // 480 x 360, or the requested size where smaller, as the fifth row shows.
    const Case cases[] = {
        {{0, 0, 1366, 728}, 900, 800, 0, 480, 360, "900x632+233+24"},
        {{0, 0, 1366, 728}, 800, 600, 100, 480, 360, std::nullopt},
        {{0, 0, 1366, 728}, 800, 600, 200, 480, 360, "800x600+283+24"},  // reaches below
        {{0, 0, 400, 300}, 900, 900, 0, 480, 360, "500x400+0+24"},        // lower bounds
        {{0, 0, 1280, 720}, 300, 200, 0, 300, 200, std::nullopt},
        {{100, 30, 1000, 700}, 1200, 500, 40, 480, 360, "952x500+124+54"},
    };
    // Rows two and three differ only in root_y: 100 + 600 = 700 stays inside 728 and gives
    // nullopt, while 200 + 600 = 800 does not, so the window keeps 800 x 600 and moves to 283, 24.
    // In the last row the offsets add in: 100 + (1000 - 952) / 2 = 124 and 30 + 24 = 54.
    for (const Case& c : cases) {
        FitPlan p = plan_fit(c.area, c.rw, c.rh, c.root_y);
        EXPECT_EQ(p.min_width, c.min_w);
        EXPECT_EQ(p.min_height, c.min_h);
        EXPECT_EQ(p.geometry, c.geometry) << c.rw << "x" << c.rh;
    }
}

// get_prefs checks "theme" and "look" separately: a missing, non-string or unknown value falls
// back to "dark" or "sleek" alone, the comparison is case-sensitive, and a state that is not an
// object gives both defaults.
TEST(Prefs, DefaultsForMissingDamagedOrWrongValues) {
    using J = nlohmann::ordered_json;
    const std::pair<J, Prefs> cases[] = {
        {J::object(), {"dark", "sleek"}},
        {J(), {"dark", "sleek"}},
        {J::array({1, 2}), {"dark", "sleek"}},
        {J{{"theme", "light"}, {"look", "legacy"}}, {"light", "legacy"}},
        {J{{"theme", "blue"}, {"look", "legacy"}}, {"dark", "legacy"}},
        {J{{"theme", "light"}, {"look", "Legacy"}}, {"light", "sleek"}},
        {J{{"theme", 1}, {"look", J::array()}}, {"dark", "sleek"}},
    };
    for (const auto& [state, want] : cases) EXPECT_EQ(get_prefs(state), want) << state.dump();
}

TEST(Prefs, TheSharedStateFile) {
    zelvo::testing::StateFileGuard guard;
    // No file, a damaged one, or wrong values: the defaults.
    EXPECT_EQ(get_prefs(), (Prefs{"dark", "sleek"}));
    // Unparsable text, a non-object, wrong value types and raw bytes all read as the defaults.
    for (const char* text : {"{not json", "[1, 2]", "{\"theme\": 3, \"look\": null}", "\xff\xfe"}) {
        guard.write(text);
        EXPECT_EQ(get_prefs(), (Prefs{"dark", "sleek"})) << text;
    }
    // Storing keeps every other key of the file.
    guard.write("{\"policy\": 6, \"callsign\": \"N0CALL\", \"theme\": \"dark\"}");
    // set_prefs rewrites only the theme and look keys; other keys such as policy and callsign keep
    // their values.
    set_prefs("light", "legacy");
    EXPECT_EQ(get_prefs(), (Prefs{"light", "legacy"}));
    const auto state = zelvo::sitelink::load_state();
    EXPECT_EQ(state.value("policy", 0), 6);
    EXPECT_EQ(state.value("callsign", ""), "N0CALL");
    // Values are stored as given; reading checks them one by one.
    set_prefs("light", "Legacy");
    EXPECT_EQ(zelvo::sitelink::load_state().value("look", ""), "Legacy");
    EXPECT_EQ(get_prefs(), (Prefs{"light", "sleek"}));
    // A state file that cannot be written or read: no error, the defaults.
    guard.clear();
    // A directory at the state file's path makes writing and reading fail; set_prefs swallows the
    // error and get_prefs returns the defaults.
    std::filesystem::create_directory(zelvo::sitelink::STATE_FILE);
    EXPECT_NO_THROW(set_prefs("light", "sleek"));
    EXPECT_EQ(get_prefs(), (Prefs{"dark", "sleek"}));
}

// A palette is an ordered set of 17 named colours from "bg" to "tx"; operator[] returns a
// reference for a name and throws out_of_range for an unknown one.
TEST(Palettes, ThemesLooksAndCopies) {
    Palette dark = palette("dark", "sleek");
    EXPECT_EQ(dark.entries().size(), 17u);
    EXPECT_EQ(dark.entries().front().first, "bg");
    EXPECT_EQ(dark.entries().back().first, "tx");
    // The dark theme gives the same palette for both looks; only the light theme differs by look.
    EXPECT_EQ(palette("dark", "legacy"), dark);
    Palette native = palette("light", "legacy");
    EXPECT_EQ(native["bg"], "#f0f0f0");
    EXPECT_EQ(native["field"], "white");
    EXPECT_EQ(native["head"], "#1f3a5f");
    EXPECT_EQ(native["border"], "gray60");
    EXPECT_EQ(native["note"], "gray40");
    EXPECT_EQ(native["accent"], "#2f6fed");
    EXPECT_EQ(palette("light", "sleek")["bg"], "#f4f5f8");
    // Before any styling the look in force is dark.
    EXPECT_EQ(palette(), dark);
    // palette() returns a copy of the palette in force, so changing the copy leaves the next call
    // still at "#171a21".
    Palette copy = palette();
    copy["bg"] = "red";
    EXPECT_EQ(palette()["bg"], "#171a21");
    // An unknown theme throws here, unlike get_prefs, which falls back to a default.
    EXPECT_THROW(palette("blue", "sleek"), std::out_of_range);
    EXPECT_THROW(dark["nope"], std::out_of_range);
}

}  // namespace

namespace {

using namespace zelvo::desk;
namespace tc = zelvo::tonecodec;

// SPEEDS holds the offered profiles and ALL_SPEEDS the old ones too; both map labels to profile
// pointers, compared by address.
TEST(Speeds, TablesAndDefault) {
    EXPECT_EQ(DEFAULT_SPEED, "Fast (3x, tones 555-1140 Hz)");
    EXPECT_EQ(*SPEEDS.find(DEFAULT_SPEED), &tc::FAST);
    EXPECT_EQ(ALL_SPEEDS.size(), 10u);
    const std::string old_amp = "Amplitude extra fast (11x, old: text works, files break)";
    // A missing label compares nullptr against the profile instead of dereferencing an empty
    // result.
    EXPECT_EQ(ALL_SPEEDS.find(old_amp) ? *ALL_SPEEDS.find(old_amp) : nullptr, &tc::AXFAST);
    EXPECT_FALSE(SPEEDS.contains(old_amp));
    // Every profile appears once, by identity, and has a short display name.
    for (const tc::Profile* p : tc::PROFILES) {
        int seen = 0;
        for (const auto& e : ALL_SPEEDS.entries()) seen += e.second == p;
        EXPECT_EQ(seen, 1) << p->name();
        EXPECT_TRUE(SPEED_NAMES.contains(p->name())) << p->name();
    }
}

TEST(Speeds, ChoicesFastestFirst) {
    // By default the choices are SPEEDS's labels in table order.
    EXPECT_EQ(speed_choices(), SPEEDS.labels());
    const std::vector<std::string> with_old = {
        "Extra extra extra fast (old: 30x, 6.67 ms tones, needs Medium or High error correction)",
        "Extra extra extra fast (new) (24x, tones 50 Hz apart, 600-2000 Hz)",
        "Extra extra fast (20x, two tones, 600-2000 Hz)",
        "Amplitude extra fast (11x, old: text works, files break)",
        "Extra fast (8x, two tones, 560-1120 Hz)",
        "Fast (3x, tones 555-1140 Hz)",
        "Normal (tones 550-745 Hz)",
        "Slow (1/2 of Normal, for rough conditions, tones 1200-1298 Hz)",
        "Super slow (1/4 of Normal, for the roughest conditions, tones 1400-1449 Hz)",
        "Slowest (1/8 of Normal, tones 1600-1624 Hz)",
    };
    // With old modes included the list runs from the fastest profile to the slowest, the old ones
    // placed by speed among the rest.
    EXPECT_EQ(speed_choices(true), with_old);
    // The limit comes from the profile's warn_bytes(): an equal size gives no note, one byte more
    // does.
    EXPECT_EQ(big_file_note(tc::FAST.warn_bytes(), tc::FAST), "");
    EXPECT_NE(big_file_note(tc::FAST.warn_bytes() + 1, tc::FAST), "");
}

}  // namespace
