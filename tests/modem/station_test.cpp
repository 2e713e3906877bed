/*
 * Tests the station-identity helpers: grid locators converted from and to latitude and longitude,
 * normalized, parsed from free text and sized in kilometres; callsigns cleaned into sendable text;
 * identification frames built, read back and paired; and direct-message addresses and paths. Most
 * frame tests build symbols with id_frame_symbols or frame_symbols, turn them into received
 * symbols with as_received, and read them back with frametest::read_text_frame, so the builder and
 * the reader are checked against each other. Error cases are checked by exception type, and where
 * the message is part of the interface, by its exact text.
 */
#include <gtest/gtest.h>

#include <variant>

#include "frame_reader.hpp"
#include "tonecodec.hpp"
#include "zelvocommon.hpp"

using namespace zelvo::tonecodec;

TEST(Locator, FromLatLon) {
    struct Case {
        double lat, lon;
        int chars;
        const char* loc;
    };
    // Edges are kept inside the last cell: (90, 180) gives AR09ax09, not a letter past R.
    // Longitude 180, -180 and 540 all give AJ, and latitude -1000 clamps to JA. Odd or
    // out-of-range lengths round down to a pair: 7 gives 6 characters, 5 and 0 give 4, and 10
    // gives 8.
    const Case cases[] = {
        {0, 0, 8, "JJ00aa00"},   {0, 0, 6, "JJ00aa"},        {0, 0, 4, "JJ00"},
        {51.5, -0.12, 8, "IO91wm50"}, {-33.9, 151.2, 8, "QF56oc33"}, {-90, -180, 8, "AA00aa00"},
        {90, 180, 8, "AR09ax09"}, {0, 180, 8, "AJ00aa00"},    {0, -180, 8, "AJ00aa00"},
        {0, 0, 7, "JJ00aa"},     {0, 0, 5, "JJ00"},          {0, 0, 0, "JJ00"},
        {0, 0, 10, "JJ00aa00"},  {0, 540, 4, "AJ00"},        {-1000, 0, 4, "JA00"},
    };
    // The coordinates are printed on failure so that a broken case can be told apart from the
    // others.
    for (const auto& c : cases) EXPECT_EQ(latlon_to_locator(c.lat, c.lon, c.chars), c.loc) << c.lat << "," << c.lon;
    EXPECT_THROW(latlon_to_locator(std::nan(""), 0), zelvo::InvalidValue);
}

TEST(Locator, Normalize) {
    // Normalizing trims the spaces, upper-cases the field pair and lower-cases the subsquare pair.
    // It returns nullopt for odd lengths, a field letter past R ("SS00"), a subsquare letter past
    // x ("yy") and non-digit bytes in the digit places.
    EXPECT_EQ(normalize_locator(" jj00AA00 "), "JJ00aa00");
    EXPECT_EQ(normalize_locator("io91"), "IO91");
    for (const char* bad : {"JJ00a", "SS00", "JJ00yy", "JJ0", "", "JJ00aa0", "JJ\xd9\xa1\xd9\xa1"})
        EXPECT_EQ(normalize_locator(bad), std::nullopt) << bad;
}

TEST(Locator, ToLatLon) {
    struct Case {
        const char* loc;
        double lat, lon;
    };
    const Case cases[] = {
        {"JJ00", 0.5, 1.0},
        {"JJ00aa", 0.020833333333333332, 0.041666666666666664},
        {"JJ00aa00", 0.0020833333333333333, 0.004166666666666667},
        {"IO91wm", 51.520833333333336, -0.12500000000000008},
        {"  io91WM  ", 51.520833333333336, -0.12500000000000008},
    };
    for (const auto& c : cases) {
        auto [lat, lon] = locator_to_latlon(c.loc);
        // The doubles are compared exactly, so the expected values pin the floating-point result,
        // rounding tail included.
        EXPECT_EQ(lat, c.lat) << c.loc;
        EXPECT_EQ(lon, c.lon) << c.loc;
    }
    // The error message quotes the input: in single quotes, in double quotes when it holds an
    // apostrophe, and with a newline and non-ASCII separators written as escapes.
    const std::pair<const char*, const char*> bad[] = {
        {"xyz", "not a locator: 'xyz'"},
        {"it's", "not a locator: \"it's\""},
        {"a\nb", "not a locator: 'a\\nb'"},
        {"x\u00a0y\u2028", "not a locator: 'x\\xa0y\\u2028'"},
    };
    for (const auto& [in, msg] : bad) {
        try {
            locator_to_latlon(in);
            // ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining inputs when one input
            // is not refused.
            ADD_FAILURE() << in;
        } catch (const zelvo::InvalidValue& e) {
            EXPECT_EQ(std::string(e.what()), msg);
        }
    }
}

TEST(Locator, ParseLocation) {
    const std::pair<const char*, const char*> good[] = {
        {"51.5, -0.12", "IO91wm50"}, {"51.5 -0.12", "IO91wm50"}, {" 51.5;-0.12 ", "IO91wm50"},
        {"io91WM50", "IO91wm50"},    {"90, 180", "AR09ax09"},    {"51.5\t,\t-0.12", "IO91wm50"},
        {"-90 -180", "AA00aa00"},
    };
    for (const auto& [in, out] : good) EXPECT_EQ(parse_location(in), out) << in;
    EXPECT_EQ(parse_location("IO91wm50", 6), "IO91wm");
    // A 4-character locator is never lengthened: asking for 8 characters still returns IO91.
    EXPECT_EQ(parse_location("io91", 8), "IO91");
    EXPECT_EQ(parse_location("51.5, -0.12", 4), "IO91");
    // Refused: latitude past 90, longitude below -180, an explicit plus sign, hemisphere letters,
    // empty fields, a leading or trailing bare dot, a third number, and empty text.
    for (const char* bad : {"91, 0", "0, -180.5", "+51.5, 0", "51.5N 0.12W", "51.5,,0", ".5, 1",
                            "51.5, 0, 3", "", "51., 0", "1 ; ; 2", "5 1 2"})
        EXPECT_EQ(parse_location(bad), std::nullopt) << bad;
}

TEST(Locator, CellSize) {
    // At the equator an 8-character cell is 0.928 km east-west by 0.461 km north-south. At 45°
    // only the east-west side shrinks, by cos 45°: 0.9277 × 0.7071 ≈ 0.656.
    auto [ew8, ns8] = locator_size_km(8, 0);
    EXPECT_DOUBLE_EQ(ew8, 0.9276666666666666);
    EXPECT_DOUBLE_EQ(ns8, 0.4607083333333333);
    auto [ew45, ns45] = locator_size_km(8, 45);
    EXPECT_NEAR(ew45, 0.656, 0.0005);
    EXPECT_NEAR(ns45, 0.461, 0.0005);
    auto [ew4, ns4] = locator_size_km(4, 0);
    EXPECT_DOUBLE_EQ(ew4, 222.64);
    EXPECT_DOUBLE_EQ(ns4, 110.57);
    // Only even lengths have a size, so 5 characters throws.
    EXPECT_THROW(locator_size_km(5, 0), std::out_of_range);
}

TEST(StationId, IdText) {
    using Strs = std::vector<std::string>;
    struct Case {
        const char* in;
        const char* text;
        Strs dropped;
    };
    // id_text lower-cases the callsign, removes spaces without reporting them, keeps '/', and cuts
    // it to 15 characters. Each other character it drops is reported once per occurrence ("a--b"
    // gives two "-"). A non-ASCII letter is reported in a folded form, which can be longer than
    // the input character.
    const Case cases[] = {
        {"n0call", "n0call", {}},
        {" N0 Call ", "n0call", {}},
        {"N0CALL-5", "n0call5", {"-"}},
        {"n0call/p", "n0call/p", {}},
        {"abcdefghijklmnopqrst", "abcdefghijklmno", {}},
        {"\u00fc", "", {"\u00dc"}},
        {"a--b", "ab", {"-", "-"}},
        {"\u00df", "", {"SS"}},
    };
    for (const auto& c : cases) {
        auto r = id_text(c.in);
        EXPECT_EQ(r.text, c.text) << c.in;
        EXPECT_EQ(r.dropped, c.dropped) << c.in;
    }
}

TEST(StationId, FramesCarryCallsignAndLocator) {
    struct Case {
        const char* call;
        const char* role;
        std::optional<std::string> locator;
        const char* path;
        const char* text;
    };
    // The role picks the path "id" + role. The locator is appended in lower case only when it
    // normalizes; "nowhere", an empty string and nullopt all leave the callsign alone.
    const Case cases[] = {
        {"N0CALL", "end", "IO91WM50", "idend", "n0call io91wm50"},
        {"N0CALL", "start", "io91", "idstart", "n0call io91"},
        {"N0CALL", "alone", "nowhere", "idalone", "n0call"},
        {"n0call", "start", "", "idstart", "n0call"},
        {"n0call", "start", std::nullopt, "idstart", "n0call"},
    };
    for (const auto& c : cases) {
        auto f = id_frame_symbols(c.call, c.role, c.locator);
        // The identification frame has to equal an ordinary text frame with that path and text, so
        // that any text reader decodes it, with a good check.
        EXPECT_EQ(f, frame_symbols(c.text, std::string(c.path)));
        auto r = frametest::read_text_frame(as_received(f));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->path, c.path);
        EXPECT_EQ(r->text, c.text);
        EXPECT_TRUE(r->crc_ok);
    }
    try {
        id_frame_symbols("---");
        ADD_FAILURE();
    } catch (const zelvo::InvalidValue& e) {
        EXPECT_STREQ(e.what(), "Enter your callsign first.");
    }
    EXPECT_THROW(id_frame_symbols("---", "middle"), zelvo::InvalidValue);  // callsign first
    EXPECT_THROW(id_frame_symbols("N0CALL", "middle"), std::out_of_range);
}

TEST(StationId, StartAndEndPair) {
    for (const Profile* p : PROFILES) {
        // No pair is made when the callsign is empty or has no sendable character. The pair's
        // symbols are the same for every profile.
        EXPECT_FALSE(_id_frames("", *p).has_value());
        EXPECT_FALSE(_id_frames("***", *p).has_value());
        auto frames = _id_frames("N0CALL", *p, "IO91wm50");
        ASSERT_TRUE(frames);
        EXPECT_EQ(frames->start, id_frame_symbols("N0CALL", "start", "IO91wm50"));
        EXPECT_EQ(frames->end, id_frame_symbols("N0CALL", "end", "IO91wm50"));
        ASSERT_EQ(frames->start.size(), frames->end.size());
        // They differ only in the path and the CRC-8 digits.
        const std::size_t n = frames->start.size();
        for (std::size_t i = 0; i < n; ++i) {
            // Positions 12 to 19 hold the eight path symbols, and n-3 and n-2 hold the two check
            // digits. Every other position must be equal in both frames.
            const bool path = i >= 12 && i < 20, crc = i == n - 3 || i == n - 2;
            if (!path && !crc) {
                EXPECT_EQ(frames->start[i], frames->end[i]) << i;
            }
        }
    }
}

TEST(StationId, ReadBack) {
    auto ev = [](const char* text, bool ok, std::optional<std::string> path) {
        return MessageEvent{text, ok, std::move(path)};
    };
    // The callsign is read back upper-cased, and the role comes from the path. The check flag is
    // passed on even when it is false.
    EXPECT_EQ(station_id(ev("n0call io91wm50", true, "idend")), (StationId{"N0CALL", "end", true}));
    EXPECT_EQ(station_id(ev("n0call", false, "idstart")), (StationId{"N0CALL", "start", false}));
    EXPECT_EQ(station_location(ev("n0call", false, "idstart")), std::nullopt);
    // An empty text still identifies: the callsign is empty and the role is taken from the path.
    EXPECT_EQ(station_id(ev("", true, "idalone")), (StationId{"", "alone", true}));
    // A missing path, a path with a damaged role, and a direct-message path do not identify a
    // station.
    for (auto path : {std::optional<std::string>(), std::optional<std::string>("idstar?"),
                      std::optional<std::string>("dmyqfsfj")})
        EXPECT_EQ(station_id(ev("n0call", true, path)), std::nullopt);
    // The location is the second word when that word is a valid locator. Any words after it are
    // ignored, and a non-locator second word or a missing one gives nullopt.
    EXPECT_EQ(station_location(ev("n0call io91wm50 more words", true, "idstart")), "IO91wm50");
    EXPECT_EQ(station_location(ev("n0call xyz", true, "idstart")), std::nullopt);
    EXPECT_EQ(station_location(ev("n0call", true, "idstart")), std::nullopt);

    // Events of any other kind, alone or inside the receiver's event variant.
    struct FileEvent {};
    struct EndToneEvent {};
    using Event = std::variant<std::monostate, MessageEvent, FileEvent, EndToneEvent>;
    EXPECT_EQ(station_id(Event{FileEvent{}}), std::nullopt);
    EXPECT_EQ(station_id(Event{EndToneEvent{}}), std::nullopt);
    EXPECT_EQ(station_id(Event{}), std::nullopt);
    EXPECT_EQ(station_id(Event{ev("k1abc", true, "idend")}), (StationId{"K1ABC", "end", true}));
    EXPECT_EQ(station_location(Event{ev("k1abc jj00", true, "idend")}), "JJ00");
    EXPECT_EQ(station_location(Event{FileEvent{}}), std::nullopt);
}

TEST(DirectMessage, Addresses) {
    // The address ignores case and spaces, so all three spellings agree, while "/P" changes it.
    // dm_path puts "dm" in front of the address.
    EXPECT_EQ(dm_address("n0call"), "yqfsfj");
    EXPECT_EQ(dm_address("N0CALL"), "yqfsfj");
    EXPECT_EQ(dm_address(" N0 Call "), "yqfsfj");
    EXPECT_EQ(dm_path(" N0 Call "), "dmyqfsfj");
    EXPECT_EQ(dm_address("N0CALL/P"), "ko1xt3");
    EXPECT_EQ(dm_address("test105"), "0bf9ng");
    // A blank callsign, including one made only of an ideographic space, is refused with the
    // message the user sees.
    for (const char* empty : {"", "   ", "\t\u3000"}) {
        try {
            dm_address(empty);
            ADD_FAILURE();
        } catch (const zelvo::InvalidValue& e) {
            EXPECT_STREQ(e.what(), "Enter the callsign the direct message is for.");
        }
    }
}

TEST(DirectMessage, PathsAndAddressees) {
    EXPECT_TRUE(is_dm_path("dmyqfsfj"));
    // Only the exact lower-case form counts as a direct-message path: upper case, a short address,
    // a space, or an id path do not.
    for (const char* no : {"dmYQFSFJ", "dmyqfsf", "dm yqfsf", "idstart"}) EXPECT_FALSE(is_dm_path(no)) << no;
    EXPECT_FALSE(is_dm_path(std::nullopt));
    // dm_for tells whether a direct-message path is for the given callsign and gives nullopt for
    // any other path. An empty callsign gives false rather than an exception.
    EXPECT_EQ(dm_for("dmyqfsfj", "N0CALL"), true);
    EXPECT_EQ(dm_for("dmyqfsfj", " N0 Call "), true);
    EXPECT_EQ(dm_for("dmyqfsfj", "N0CALL/P"), false);
    EXPECT_EQ(dm_for("dmyqfsfj", ""), false);
    for (const char* other : {"document", "idstart", "dmyqfsf"}) EXPECT_EQ(dm_for(other, "N0CALL"), std::nullopt);
    EXPECT_EQ(dm_for(std::nullopt, "N0CALL"), std::nullopt);
    // A direct-message path fills the server path and reads back unchanged.
    auto f = frame_symbols("hello", dm_path("N0CALL"));
    EXPECT_EQ(frametest::read_text_frame(as_received(f))->path, "dmyqfsfj");
}
