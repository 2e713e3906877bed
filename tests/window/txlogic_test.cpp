// The transmit rules of the operator window without widgets: settings, direct messages,
// the plan cache, the identification clock, automatic identification, the tab's texts,
// the build and playback threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "standin_audio.hpp"
#include "stationdesk.hpp"

namespace {

using namespace zelvo::desk;
namespace fs = std::filesystem;
// Stands for "never": the limit tot_limit gives when the time-out is off and, negated, the time of
// an event that has not happened yet.
constexpr double inf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- settings

TEST(Settings, NumberBoxesClampOrFallBack) {
    // One number box: the typed text, the value used when it cannot be read, the upper bound, and
    // what seconds_from must give. The rows show the rules: negatives clamp to 0, values past the
    // bound clamp to it ("7" gives 5), surrounding spaces, a plus sign and exponent notation are
    // read, and trailing letters ("1.5x") make the whole text unreadable.
    struct Case {
        const char* text;
        double fallback, high, want;
    } cases[] = {
        {"letters", 0.5, 5.0, 0.5}, {"", 0.5, 5.0, 0.5},     {"-2", 0.5, 5.0, 0.0},  {"7", 0.5, 5.0, 5.0},
        {"2.25", 0.5, 5.0, 2.25},   {" 3 ", 0.5, 5.0, 3.0},  {"+1.5", 0.5, 5.0, 1.5}, {"1e0", 0.5, 5.0, 1.0},
        // Non-finite texts are unreadable: the default, never the bound or zero.
        {"nan", 0.5, 5.0, 0.5},     {"inf", 180, 600, 180},  {"-inf", 180, 600, 180}, {"1.5x", 0.5, 5.0, 0.5},
    };
    // Exact double comparison works because each expected value is exactly representable;
    // streaming the text names the failing row.
    for (const auto& c : cases) EXPECT_EQ(seconds_from(c.text, c.fallback, c.high), c.want) << c.text;
}

TEST(Settings, KeyingPauseAndTimeOut) {
    StationSettings st;
    st.key_s = "20";
    // Twenty typed, 15 used: the keying box is capped at 15.
    EXPECT_EQ(st.key_seconds(), 15.0);
    st.vox = false;
    // With vox off the keying time is 0 even though the box still holds 20.
    EXPECT_EQ(st.key_seconds(), 0.0);
    st.pause_s = "45";
    // The pause is capped at 30, and an empty box falls back to 6.
    EXPECT_EQ(st.pause_seconds(), 30.0);
    st.pause_s = "";
    EXPECT_EQ(st.pause_seconds(), 6.0);

    // Each row gives the time-out box, the time-out used, and the limit a keyed stretch must stay
    // under. Reading the rows: "0", "0.5" and negatives switch the time-out off and give an
    // infinite limit, "10" is raised to 30, "999" is cut to 600, unreadable text gives 180, and
    // the limit is the time-out less 5 s ("30.5" gives 30.5 and 25.5).
    struct Case {
        const char* box;
        double tot, limit;
    } cases[] = {{"0", 0, inf},     {"0.5", 0, inf},    {"10", 30, 25},  {"999", 600, 595},
                 {"abc", 180, 175}, {"nan", 180, 175}, {"30.5", 30.5, 25.5}, {"-3", 0, inf}};
    for (const auto& c : cases) {
        st.tot_s = c.box;
        EXPECT_EQ(st.tot_seconds(), c.tot) << c.box;
        EXPECT_EQ(st.tot_limit(), c.limit) << c.box;
    }
}

TEST(Settings, UnknownChoicesAndTheKeywordSet) {
    // An unknown speed falls back to FAST, the FEC label with its time note maps to level 1, and
    // an unknown compression choice maps to 0. profile() is compared by address, so it must return
    // the table's own object.
    StationSettings st{.speed = "warp", .fec = "Low (+7% time)", .comp = "?", .key_s = "3", .tot_s = "45", .morse = true};
    EXPECT_EQ(&st.profile(), &zelvo::tonecodec::FAST);
    EXPECT_EQ(st.fec_level(), 1);
    EXPECT_EQ(st.comp_mode(), 0);
    // Using the last entry of SPEEDS checks that the lookup reaches the end of the table.
    st.speed = SPEEDS.entries().back().first;
    EXPECT_EQ(&st.profile(), SPEEDS.entries().back().second);

    // tot_s and key_s come from the boxes set above, and morse comes from the flag; the first
    // argument, 123.0, does not show up as since_id_s here.
    auto timing = st.timing(123.0, std::nullopt);
    EXPECT_TRUE(timing.id_data);  // a location is required, so identification frames always
    EXPECT_EQ(timing.since_id_s, std::nullopt);
    EXPECT_EQ(timing.id_grid, std::nullopt);
    EXPECT_EQ(timing.tot_s, 45.0);
    EXPECT_EQ(timing.key_s, 3.0);
    EXPECT_TRUE(timing.morse);
    EXPECT_EQ(st.timing(0, std::string("JN48aa")).id_grid, std::optional<std::string>("JN48aa"));
    // The website flag is true at counts 0 and 10 and false at 1 and 9, which tests both edges of
    // a ten-transmission step.
    for (auto [count, website] : {std::pair{0, true}, {1, false}, {9, false}, {10, true}}) {
        st.tx_count = count;
        EXPECT_EQ(st.timing(0, std::nullopt).website, website) << count;
    }
}

// ---------------------------------------------------------------- direct messages

TEST(DirectMessages, PathOfTheBox) {
    // With the first argument false there is no path, whatever the callsign.
    EXPECT_EQ(dm_path_for(false, "K1ABC", true), std::nullopt);
    EXPECT_EQ(dm_path_for(true, "K1ABC", true), zelvo::tonecodec::dm_path("K1ABC"));
    // A callsign of only spaces must throw InvalidValue. FAIL is reached only when nothing is
    // thrown; an exception of another type escapes and fails the test by itself.
    try {
        dm_path_for(true, "  ", true);
        FAIL();
    } catch (const zelvo::InvalidValue& e) {
        EXPECT_STREQ(e.what(), "Enter the callsign the direct message is for.");
    }
    // With the third argument false, an empty callsign is not an error and gives a fixed path.
    EXPECT_EQ(dm_path_for(true, "", false), std::optional<std::string>("dm000000"));
}

TEST(DirectMessages, WhoAFrameIsFor) {
    // Each station is matched in two forms: its dm_path, and "tc" followed by its dm_address.
    const std::string mine = zelvo::tonecodec::dm_path("K1ABC"), other = zelvo::tonecodec::dm_path("W9XYZ");
    const std::string tc_mine = "tc" + zelvo::tonecodec::dm_address("K1ABC");
    const std::string tc_other = "tc" + zelvo::tonecodec::dm_address("W9XYZ");
    struct Case {
        std::optional<std::string> path;
        std::optional<bool> want;
    } cases[] = {{std::nullopt, std::nullopt}, {"ping", std::nullopt}, {mine, true},
                 {other, false},               {tc_mine, true},        {tc_other, false}};
    // The own callsign is passed in lower case while the paths were made from upper case, so
    // matching ignores case. No path, or a path that is not a direct message such as "ping", gives
    // no answer rather than false.
    for (const auto& c : cases) EXPECT_EQ(dm_for_me(c.path, "k1abc"), c.want) << c.path.value_or("none");
    EXPECT_EQ(dm_for_me(mine, ""), std::optional<bool>(false));  // no own callsign: nothing is mine
}

TEST(DirectMessages, AnnouncementLines) {
    Announcement held{"QXQX", " (near AB12cd45)", ""};
    // The second argument says whether the message is for this station. None reads as a public
    // message with tag ok, true reads as "you", and false gets tag note.
    auto line = announce_line(held, std::nullopt, "");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "QXQX (near AB12cd45) is sending a public message");
    EXPECT_EQ(line->tag, "ok");
    EXPECT_EQ(announce_line(held, true, "")->text, "QXQX (near AB12cd45) is sending you a message");
    EXPECT_EQ(announce_line(held, false, "")->tag, "note");
    // Without a held announcement, only a message known to be for someone else gives a line, with
    // the suffix appended as passed.
    EXPECT_EQ(announce_line(std::nullopt, std::nullopt, " <- a.wav"), std::nullopt);
    EXPECT_EQ(announce_line(std::nullopt, true, ""), std::nullopt);
    EXPECT_EQ(announce_line(std::nullopt, false, " <- a.wav")->text,
              "A direct message for somebody else was heard (not shown) <- a.wav");
}

// ---------------------------------------------------------------- compression plan

class PlanCacheTest : public ::testing::Test {
protected:
    PlanCacheTest() {
        // One directory per process id keeps parallel test runs apart; the repeated word gives the
        // planner something to compress.
        dir = fs::temp_directory_path() / ("plan-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        file = dir / "notes.txt";
        write("hello hello hello hello hello hello hello hello");
    }
    ~PlanCacheTest() override { fs::remove_all(dir); }
    // std::ofstream's default mode truncates, so each write replaces the whole content, and the
    // cache sees a changed file.
    void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
    fs::path dir, file;
};

TEST_F(PlanCacheTest, OnePlanPerFileStateAndMode) {
    PlanCache cache;
    auto a = cache.plan(file, zelvo::squeeze::LOSSLESS);
    ASSERT_TRUE(a);
    // Same file, content and mode: the second call is served from the cache, so one plan is
    // counted.
    EXPECT_EQ(cache.plan(file, zelvo::squeeze::LOSSLESS)->bytes, a->bytes);
    EXPECT_EQ(cache.plans_made(), 1);
    cache.plan(file, zelvo::squeeze::NONE);
    cache.plan(file, zelvo::squeeze::LOSSLESS);
    EXPECT_EQ(cache.plans_made(), 3);  // switched and switched back: planned each time
    write("a different and longer content, a different and longer content");
    // The rewritten file is a new state and is planned again. The new text is 62 bytes: two
    // 30-character halves joined by ", ".
    auto b = cache.plan(file, zelvo::squeeze::LOSSLESS);
    EXPECT_EQ(cache.plans_made(), 4);
    EXPECT_EQ(b->info.before, 62u);
    // A missing file gives no plan, is not counted, and leaves the held entry in place, as the
    // next call shows.
    EXPECT_EQ(cache.plan(dir / "missing.bin", 1), std::nullopt);
    EXPECT_EQ(cache.plans_made(), 4);
    EXPECT_EQ(cache.plan(file, zelvo::squeeze::LOSSLESS)->bytes, b->bytes);  // the entry held stays
    EXPECT_EQ(cache.plans_made(), 4);
}

TEST(CompressionNote, Texts) {
    // Both no info and a default-constructed info give no note.
    EXPECT_EQ(comp_note(std::nullopt), "");
    EXPECT_EQ(comp_note(zelvo::squeeze::CompressionInfo{}), "");
    // Byte counts are printed with thousands separators.
    zelvo::squeeze::CompressionInfo packed{.mode = 1, .before = 12345, .packed = true, .method = 3, .after = 6789};
    EXPECT_EQ(comp_note(packed),
              "\nCompression: packed 12,345 -> 6,789 bytes (method 3). The receiver must be this version or newer.");
    // With a lossy step, the packed figure starts from lossy_size (10,000), not from before
    // (12,345).
    packed.lossy = "tidied";
    packed.lossy_size = 10000;
    EXPECT_EQ(comp_note(packed), "\nCompression: lossy step: tidied; packed 10,000 -> 6,789 bytes (method 3). The "
                                 "receiver must be this version or newer.");
    // When packing would not shrink the data, the note still names the lossy step.
    zelvo::squeeze::CompressionInfo lossy{.mode = 2, .before = 10, .lossy = "tidied", .lossy_size = 9, .after = 9};
    EXPECT_EQ(comp_note(lossy), "\nCompression: lossy step: tidied; not packed: it would not be shorter. The receiver "
                                "must be this version or newer.");
}

// ---------------------------------------------------------------- identification clock

TEST(IdClock, SinceLastCallsign) {
    // With neither time set, the count is 0. With only the second set, it counts from that time
    // and drops to 0 once 600 s have passed (1599.9 gives 599.9, 1600 gives 0). With the first
    // set, it counts from the first and runs past 600 (1600 - 990 = 610).
    EXPECT_EQ(since_id_s(std::nullopt, std::nullopt, 1000), 0.0);
    EXPECT_DOUBLE_EQ(since_id_s(std::nullopt, 1000.0, 1599.9), 599.9);
    EXPECT_EQ(since_id_s(std::nullopt, 1000.0, 1600.0), 0.0);
    EXPECT_EQ(since_id_s(990.0, 1000.0, 1600.0), 610.0);
}

TEST(IdClock, CallsignsOfATransmission) {
    // The times at which the transmission sends its callsigns; take_ids removes those reached and
    // updates last and comm.
    std::vector<double> pending{104.0, 400.0};
    std::optional<double> last, comm = 90.0;
    // At 103.9 the callsign due at 104.0 has not gone out, so nothing changes.
    take_ids(pending, last, comm, true, false, 103.9);
    EXPECT_EQ(comm, 90.0);
    take_ids(pending, last, comm, true, false, 104.0);
    EXPECT_EQ(last, 104.0);
    EXPECT_EQ(comm, 104.0);  // the ten minutes start again
    take_ids(pending, last, comm, true, false, 400.0);
    EXPECT_EQ(comm, std::nullopt);  // ended with its closing callsign
    // Once the transmission has ended, the label reports the last callsign in the dim color.
    EXPECT_EQ(id_label_for(comm, last, 400.0, "fg", "dim", "bg"),
              (IdLabel{"Callsign sent 0:00 ago, nothing sent since", "dim", "bg"}));

    // Not ending with a callsign, two callsigns gone by at one tick: both are taken.
    pending = {10.0, 20.0};
    comm = 5.0;
    take_ids(pending, last, comm, false, false, 30.0);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(last, 20.0);
    EXPECT_EQ(comm, 20.0);
    // The callsign alone ends the communication.
    pending = {40.0};
    take_ids(pending, last, comm, false, true, 41.0);
    EXPECT_EQ(comm, std::nullopt);
}

TEST(IdClock, LabelCountsAndFlashes) {
    EXPECT_EQ(id_label_for(std::nullopt, std::nullopt, 5, "fg", "dim", "bg"),
              (IdLabel{"No callsign sent yet", "dim", "bg"}));
    // 3665.9 s shows as 61:05: minutes are not folded into hours, and fractions of a second are
    // dropped.
    EXPECT_EQ(id_label_for(0.0, std::nullopt, 3665.9, "fg", "dim", "bg").text,
              "Since callsign: 61:05  send your callsign!");
    // 105.7 - 100 = 5.7 s shows as 0:05, in the normal colors.
    EXPECT_EQ(id_label_for(100.0, std::nullopt, 105.7, "fg", "dim", "bg"), (IdLabel{"Since callsign: 0:05", "fg", "bg"}));
    EXPECT_EQ(id_label_for(0.0, std::nullopt, 569.99, "fg", "dim", "bg").fg, "fg");
    // From 570 s (9:30) the warning is added and the colors alternate: white on red at 570.0, then
    // red text on the normal background half a second later.
    EXPECT_EQ(id_label_for(0.0, std::nullopt, 570.0, "fg", "dim", "bg"),
              (IdLabel{"Since callsign: 9:30  send your callsign!", "white", "#c00000"}));
    EXPECT_EQ(id_label_for(0.0, std::nullopt, 570.5, "fg", "dim", "bg"),
              (IdLabel{"Since callsign: 9:30  send your callsign!", "#c00000", "bg"}));
}

// ---------------------------------------------------------------- automatic identification

TEST(AutoId, ReasonAndClearChannel) {
    // Without a running count there is no reason to identify, even at a very late time.
    EXPECT_EQ(auto_id_reason(std::nullopt, -inf, -inf, 1e6), std::nullopt);
    EXPECT_EQ(auto_id_reason(0.0, 560.0, 560.0, 570.0), std::optional<std::string>("due"));
    // At 145 the reason is idle when the third time (90) lies before the second (100), and there
    // is none when it lies after (110).
    EXPECT_EQ(auto_id_reason(0.0, 100.0, 90.0, 145.0), std::optional<std::string>("idle"));
    EXPECT_EQ(auto_id_reason(0.0, 100.0, 110.0, 145.0), std::nullopt);
    EXPECT_EQ(auto_id_reason(0.0, -inf, -inf, 600.0), std::optional<std::string>("due"));  // due comes first

    EXPECT_TRUE(channel_clear(-inf, 8.0, 0.0, 10.0));   // quiet for exactly CLEAR_S
    // 8.1 leaves 1.9 s of quiet, just short of clear.
    EXPECT_FALSE(channel_clear(-inf, 8.1, 0.0, 10.0));
    // Nothing heard for ages, but the input has only listened for one second.
    EXPECT_FALSE(channel_clear(-inf, -inf, 9.0, 10.0));
    // Listening since 8.0 gives the full 2 s, so the channel counts as clear.
    EXPECT_TRUE(channel_clear(-inf, -inf, 8.0, 10.0));
}

// ---------------------------------------------------------------- texts

TEST(TabTexts, NotesOfBuiltTransmissions) {
    // 95 s is written as 1 min 35 s, and 80 s of tones as 1 min 20 s.
    zelvo::tonecodec::TransmissionInfo spoken{.total_s = 95, .ids = 1, .bursts = 1, .voice_s = 3.2, .tones_s = 80};
    EXPECT_EQ(tx_note(spoken, ""), "1 min 35 s total (1 min 20 s of tones, callsign spoken once to keep within 10 minutes)");
    // With id_data, two of the four ids are data IDs at the start and end, and the other 2 are
    // spoken. fec 1 reads as Low; 1503 s is 25 min 3 s.
    zelvo::tonecodec::TransmissionInfo file{.total_s = 1503, .ids = 4, .bursts = 13, .voice_s = 3, .tones_s = 1450,
                                            .id_data = true, .fec = 1};
    EXPECT_EQ(tx_note(file, ""), "25 min 3 s total in 13 bursts (24 min 10 s of tones, callsign sent as a data ID at the "
                                 "start and the end, and spoken 2 more times between bursts). Error correction: Low");
    // Three ids with morse leave one Morse callsign between bursts. Two ids leave none, so the
    // whole ", and" clause goes.
    file.ids = 3;
    file.morse = true;
    EXPECT_NE(tx_note(file, "").find(", and sent in Morse 1 more time between bursts)"), std::string::npos);
    file.ids = 2;
    EXPECT_EQ(tx_note(file, "").find(", and"), std::string::npos);

    zelvo::tonecodec::TransmissionInfo none{.total_s = 10, .bursts = 1, .website_s = 4.5};
    none.callsign_skipped = {"\u00c4", "#"};
    // With no ids the no-callsign note appears; a website_s of 4.5 is printed as 4 s, and skipped
    // characters are listed separated by spaces.
    EXPECT_EQ(tx_note(none, ""), "10 s total (no callsign entered). website.wav (4 s) plays before the last callsign. "
                                 "Callsign characters without a clip were skipped: \u00c4 #");
    none.voice_s = 2;
    EXPECT_NE(tx_note(none, "").find(" (no callsign in it: use Send callsign)"), std::string::npos);
    // The path is quoted as it is, trailing spaces included.
    none.path = "ping    ";
    EXPECT_NE(tx_note(none, "").find(". Path 'ping    ', ends with a tone so the server knows you are done"),
              std::string::npos);
    none.path = zelvo::tonecodec::dm_path("K1ABC");
    // The callsign, passed padded and in lower case, comes out trimmed and in upper case.
    EXPECT_NE(tx_note(none, "  k1abc ").find(". Direct message to K1ABC (not encrypted)"), std::string::npos);
}

TEST(TabTexts, TimeOnAir) {
    zelvo::tonecodec::AirTimeEstimate est;
    est.total_s = 500;
    est.bursts = 5;
    est.burst_s = 120;
    est.longest_keyed_s = 131;
    // 500 s is 8 min 20 s; the 131 s stretch is under the 175 s limit, so nothing is flagged.
    auto [text, bad] = time_text(est, "", 180, 175);
    EXPECT_EQ(text, "Time on air: about 8 min 20 s, in 5 bursts of up to 120 s\nLongest keyed stretch: 131 s (radio "
                    "time-out set to 180 s)");
    EXPECT_FALSE(bad);
    est.total_s = 5000;
    est.bursts = 1;
    // 5000 s is shown as hours and whole minutes, dropping the last 20 s. Here the memory line
    // appears and the text is flagged even with the time-out off, while 100 s with the same
    // setting is not flagged.
    std::tie(text, bad) = time_text(est, " (request)", 0, inf);
    EXPECT_EQ(text, "Time on air: about 1 h 23 min (request)\nBuilding this much audio needs about 480 MB of memory.\n"
                    "Longest keyed stretch: 131 s (radio time-out off)");
    EXPECT_TRUE(bad);
    est.total_s = 100;
    EXPECT_TRUE(time_text(est, "", 120, 115).second);  // the stretch is too long for the time-out
    EXPECT_FALSE(time_text(est, "", 0, inf).second);
}

TEST(TabTexts, EscapedCharacters) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"\"", "\""},           {"\x0c", "\\x0c"},         {"\\", "\\\\"},  {"\t", "\\t"},
                 {"\u00e9", "\u00e9"},   {"\u200b", "\\u200b"},    {"\u00a0", "\\xa0"}, {"\ue000", "\\ue000"},
                 {"\U0010fffd", "\\U0010fffd"}, {" ", " "},         {"\U0001F600", "\U0001F600"}};
    for (const auto& c : cases) EXPECT_EQ(escaped_char(c.in), c.out) << c.in;
}

TEST(TabTexts, LongTransmissionQuestion) {
    // Exactly 600 s with a stretch under the limit asks nothing; 600 + 1/24000 s already asks.
    EXPECT_EQ(long_tx_question(600, 5, 170, 180, 175, "K1ABC"), std::nullopt);
    EXPECT_EQ(long_tx_question(600 + 1.0 / 24000, 5, 170, 180, 175, "K1ABC"),
              "This will take about 10 min 0 s on air, in 5 burst(s).\nYour callsign goes out by itself during it, so "
              "10 minutes never pass without one.\n\nContinue?");
    // A callsign of only spaces counts as none entered.
    EXPECT_NE(long_tx_question(601, 5, 170, 180, 175, " ")->find("\nNO CALLSIGN is entered, so no station ID will be sent."),
              std::string::npos);
    // A 176.4 s stretch is over the 175 s limit and is shown rounded to 176 s.
    EXPECT_EQ(long_tx_question(100, 1, 176.4, 180, 175, ""),
              "This will take about 1 min 40 s on air, in 1 burst(s).\nOne stretch keeps the radio keyed for 176 s, too "
              "close to the 180 s time-out that is set. Shorten the lead-in or the keying tone.\n\nContinue?");
    // With the time-out off (0 and an infinite limit), no stretch is too long.
    EXPECT_EQ(long_tx_question(100, 1, 1e6, 0, inf, ""), std::nullopt);
}

// ---------------------------------------------------------------- threads

TEST(BuildWorker, DeliversOnlyTheLatestWantedBuild) {
    BuildWorker w;
    // Makes a build closure whose result carries its length, so results can be told apart.
    auto tx = [](double seconds) {
        return [seconds] {
            zelvo::tonecodec::Transmission t;
            t.info.total_s = seconds;
            return t;
        };
    };
    // The second submit comes before anything is taken, so only the second build's id and result
    // may come out.
    w.submit(tx(1));
    const auto id = w.submit(tx(2));
    std::optional<BuildWorker::Result> r;
    // Polls take for up to about 2 s, with 1 ms sleeps, until a result arrives.
    for (int i = 0; i < 2000 && !r; ++i) {
        r = w.take();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(r->tx->info.total_s, 2);
    EXPECT_FALSE(w.busy());

    // An exception thrown inside the build becomes the result's error text and leaves tx empty.
    w.submit([]() -> zelvo::tonecodec::Transmission { throw zelvo::InvalidValue("File name is too long (255 bytes max)."); });
    r.reset();
    for (int i = 0; i < 2000 && !r; ++i) {
        r = w.take();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->tx);
    EXPECT_EQ(r->error, "File name is too long (255 bytes max).");

    w.submit(tx(3));
    // After cancel nothing is delivered, and 20 ms later the worker is idle.
    w.cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(w.take());
    EXPECT_FALSE(w.busy());
}

TEST(Player, StopEndsPlaybackAndEachReportsOnce) {
    StandinAudio audio;
    audio.set_paced(true);
    // The callback may run on the player's threads, so reports is guarded by m.
    std::mutex m;
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> reports;
    {
        Player p(audio, [&](std::int64_t tid, std::optional<std::string> err, bool) {
            std::lock_guard lock(m);
            reports.emplace_back(tid, std::move(err));
        });
        // One second of 48000 samples with id 1; the test waits until the device is on air before
        // stopping.
        p.start(std::make_shared<const std::vector<float>>(48000, 0.1f), std::nullopt, 1);
        for (int i = 0; i < 1000 && !audio.on_air(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(audio.on_air());
        audio.advance(1000);
        // stop_all ends the playback under way, and it reports once with no error, as reports[0]
        // shows.
        p.stop_all();
        for (int i = 0; i < 1000 && p.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(p.running(), 0u);
        p.start(std::make_shared<const std::vector<float>>(480, 0.1f), 3, 2);  // left playing: the end joins it
    }
    // Leaving the block destroyed p, which ended the second playback; each playback reported
    // exactly once.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (std::pair<std::int64_t, std::optional<std::string>>{1, std::nullopt}));
    EXPECT_EQ(reports[1].first, 2);

    // With the device unavailable, the start reports the PortAudio message as its error.
    audio.available_ = false;
    Player q(audio, [&](std::int64_t tid, std::optional<std::string> err, bool) {
        std::lock_guard lock(m);
        reports.emplace_back(tid, std::move(err));
    });
    q.start(std::make_shared<const std::vector<float>>(10, 0.0f), std::nullopt, 7);
    for (int i = 0; i < 1000 && q.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The guard is declared after q, so it is released before q is destroyed.
    std::lock_guard lock(m);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].second, std::optional<std::string>("The sound library (PortAudio) is not available."));
}

}  // namespace
