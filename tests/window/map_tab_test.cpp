// Heard contacts, the Map tab and the appearance switch of the operator window.
#include <chrono>
#include <fstream>
#include <thread>

#include "desk_fixture.hpp"
#include "tile_png.hpp"

namespace {

using namespace desktest;
using zelvo::tk::Value;

Json stored(const fs::path& file) {
    std::ifstream f(file);
    return Json::parse(f);
}

class MapTabTest : public DeskTest {
protected:
    // Every test reads time from the fixture's wall member, so adding seconds to wall moves the
    // contact clock exactly. Ages such as "30 min ago" can then be checked as fixed strings.
    MapTabTest() { wall_clock = [this] { return wall; }; }
    Json state() const { return stored(dir / "state.json"); }
    // Asks the map canvas which items carry the given tag. The tag "all" lists every item on the
    // canvas.
    std::vector<std::string> items(const std::string& tag) {
        return app->map_view->canvas.call({"find", "withtag", tag}).to_strings();
    }
    // Counts canvas items of one Tk item type, for example "image" for map tiles. Returns zero on
    // an empty canvas.
    std::size_t of_type(const std::string& type) {
        std::size_t n = 0;
        for (const auto& i : items("all"))
            if (app->map_view->canvas.call({"type", i}).str() == type) ++n;
        return n;
    }
    // Selects the Map tab and lets Tk process the tab change. The view only becomes active after
    // that update has run.
    void show_map() {
        app->nb.call({"select", app->map_tab->frame()});
        tk.update();
    }
    // A fixed starting time in epoch seconds. Tests only add to it.
    double wall = 1'700'000'000.0;
};

// Each age is in seconds and is rounded to whole minutes, hours or days. 90 s (1.5 min) and 150 s
// (2.5 min) both give "2 min". 3600 s is the first age shown in hours, and 172800 s is the first
// shown in days. A negative age shows as "0 min".
TEST(ContactAges, AgoTexts) {
    struct Case {
        double age;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 min ago"},       {29, "0 min ago"},      {90, "2 min ago"},        {150, "2 min ago"},
        {3599, "60 min ago"},   {3600, "1 h ago"},      {5400, "2 h ago"},        {172799, "48 h ago"},
        {172800, "2 days ago"}, {-500, "0 min ago"},
    };
    // The first argument is the current time and the second is the time the station was heard, so
    // their difference is the age.
    for (const auto& c : cases) EXPECT_EQ(App::_ago(10'000'000.0, 10'000'000.0 - c.age), c.text) << c.age;
}

TEST_F(MapTabTest, HowAContactRemembersWhereItWasHeard) {
    make();
    app->_remember_contact("DL1ABC", "JO62");
    wall += 60;
    app->_remember_contact("DL1ABC", "JO62");  // same place: only the time moves
    ASSERT_EQ(app->contacts.size(), 1u);
    // Hearing the same locator again only refreshes t and records no history entry.
    EXPECT_EQ(app->contacts[0].second.t, wall);
    EXPECT_TRUE(app->contacts[0].second.hist.empty());

    const double at_a = wall;
    wall += 60;
    // A new locator pushes the previous one into hist, together with the time it was last heard.
    app->_remember_contact("DL1ABC", "JO31");
    auto rec = app->contacts[0].second;
    EXPECT_EQ(rec.loc, "JO31");
    ASSERT_EQ(rec.hist.size(), 1u);
    EXPECT_EQ(rec.hist[0].loc, "JO62");
    EXPECT_EQ(rec.hist[0].t, at_a);
    const double at_b = wall;
    wall += 60;
    app->_remember_contact("DL1ABC", "JO62");  // back at A: A leaves the history
    rec = app->contacts[0].second;
    EXPECT_EQ(rec.loc, "JO62");
    ASSERT_EQ(rec.hist.size(), 1u);
    EXPECT_EQ(rec.hist[0].loc, "JO31");
    EXPECT_EQ(rec.hist[0].t, at_b);

    // Always moving: the latest 20 earlier positions stay.
    for (int i = 0; i < 23; ++i) {
        wall += 1;
        // There are 23 moves, JO00 to JO22. The last one is current, which leaves 22 earlier
        // positions. The cap of 20 drops the two oldest, JO00 and JO01, so JO02 becomes the front
        // of hist.
        app->_remember_contact("K2MOV", "JO" + std::to_string(i / 10) + std::to_string(i % 10));
    }
    // Dereferences the search result without a check, which relies on K2MOV having been added just
    // above.
    const auto& moved = std::find_if(app->contacts.begin(), app->contacts.end(), [](auto& c) { return c.first == "K2MOV"; })->second;
    EXPECT_EQ(moved.loc, "JO22");
    ASSERT_EQ(moved.hist.size(), 20u);
    EXPECT_EQ(moved.hist.front().loc, "JO02");
    EXPECT_EQ(moved.hist.back().loc, "JO21");

    // Kept whole in the state file, keys in their order.
    Json c = state()["contacts"];
    ASSERT_TRUE(c.contains("DL1ABC") && c.contains("K2MOV"));
    // Comparing dump() strings also checks the key order loc, t, hist. The t is wall - 23 because
    // the 23 K2MOV steps came after DL1ABC was last heard.
    EXPECT_EQ(c["DL1ABC"].dump(), Json({{"loc", "JO62"}, {"t", wall - 23}, {"hist", Json::array({{{"loc", "JO31"}, {"t", at_b}}})}}).dump());

    // Nothing for an empty callsign or locator, not even a write.
    fs::remove(dir / "state.json");
    // The state file was removed first, so its absence afterwards shows that neither call saved
    // anything. The contact count stays at 2.
    app->_remember_contact("", "JO62");
    app->_remember_contact("DL1ABC", "");
    EXPECT_FALSE(fs::exists(dir / "state.json"));
    EXPECT_EQ(app->contacts.size(), 2u);
}

TEST_F(MapTabTest, TheStationHeardLongestAgoMakesRoom) {
    Json many = Json::object();
    for (int i = 0; i < zelvo::desk::MAX_CONTACTS; ++i)
        many["S" + std::to_string(i)] = {{"loc", "JO62"}, {"t", i < 2 ? 5.0 : 100.0 + i}};
    make({{"contacts", many}});
    app->_remember_contact("NEW1", "JN48");
    ASSERT_EQ(app->contacts.size(), std::size_t(zelvo::desk::MAX_CONTACTS));
    // S0 and S1 share the oldest time: S0 came first and goes.
    EXPECT_EQ(app->contacts.front().first, "S1");
    // The newcomer is appended at the back, and the store stays at the cap.
    EXPECT_EQ(app->contacts.back().first, "NEW1");
    EXPECT_FALSE(state()["contacts"].contains("S0"));
}

TEST_F(MapTabTest, PointsComeInCallsignOrderWithTheirAges) {
    make();
    // With no contacts, both point lists are empty.
    EXPECT_TRUE(app->_contact_points().empty());
    EXPECT_TRUE(app->_history_points().empty());
    app->_remember_contact("W1AW", "FN31pr");
    wall += 300;
    app->_remember_contact("DL1ABC", "JO62");
    wall += 300;
    app->_remember_contact("DL1ABC", "JO31");
    wall += 1800;
    // Timeline: W1AW was heard at T, DL1ABC at JO62 at T+300 and at JO31 at T+600, and now is
    // T+2400. DL1ABC is then 1800 s (30 min) old and W1AW 2400 s (40 min). DL1ABC's earlier JO62
    // entry, kept from T+300, is 35 min old.
    auto pts = app->_contact_points();
    ASSERT_EQ(pts.size(), 2u);
    // Points are sorted by callsign, not by time heard, so DL1ABC comes first although W1AW was
    // heard earlier.
    EXPECT_EQ(pts[0].callsign, "DL1ABC");
    EXPECT_EQ(pts[0].note, "JO31  (heard 30 min ago)");
    const auto [lat, lon] = zelvo::tonecodec::locator_to_latlon("JO31");
    EXPECT_EQ(pts[0].lat, lat);
    EXPECT_EQ(pts[0].lon, lon);
    EXPECT_EQ(pts[1].callsign, "W1AW");
    EXPECT_EQ(pts[1].note, "FN31pr  (heard 40 min ago)");
    auto hist = app->_history_points();
    ASSERT_EQ(hist.size(), 1u);
    EXPECT_EQ(hist[0].callsign, "DL1ABC");
    EXPECT_EQ(hist[0].note, "JO62  (earlier, heard 35 min ago)");
}

TEST_F(MapTabTest, AHeardStationStaysOnTheMapAfterARestart) {
    make({{"location", "JO62qm"}, {"map_tiles", false}});
    // Before any contact, the status explains how blue dots appear. After one is known it switches
    // to a counted text.
    EXPECT_EQ(str(app->map_status),
              "Red dot: you. Blue dots appear when a station that sends its location is heard (callsign frame at the "
              "start or end of its transmission). Drag to pan, wheel to zoom.");
    // The incoming message carries a callsign and a locator. Handling it stores the contact and
    // writes it to the state file.
    app->handle_events({MessageEvent{"DL2XX JO31", true, std::string("idalone")}});
    ASSERT_EQ(app->contacts.size(), 1u);
    EXPECT_EQ(state()["contacts"]["DL2XX"]["loc"], "JO31");

    // Rebuilds the window from the saved state, so the contact below comes from disk.
    reopen();
    ASSERT_EQ(app->contacts.size(), 1u);
    EXPECT_EQ(app->contacts[0].first, "DL2XX");
    EXPECT_EQ(str(app->map_status),
              "Red dot: you. Blue dots: stations whose callsign frame carried a location, with a line from you. Click "
              "a blue dot for its callsign. 1 contact so far.");
    show_map();
    EXPECT_TRUE(app->map_view->active);
    app->map_view->fit_all();
    // Own dot, one station linked to it, on the plain grid.
    const auto me = items("me");
    ASSERT_EQ(me.size(), 1u);
    const auto [lat, lon] = zelvo::tonecodec::locator_to_latlon("JO62qm");
    // The own dot is placed by the view's projection. Its first coordinate pair sits 7 px left of
    // and 7 px above the projected point.
    const auto [mx, my] = app->map_view->to_canvas(lat, lon);
    auto xy = app->map_view->canvas.call({"coords", me[0]}).to_list();
    EXPECT_DOUBLE_EQ(xy[0].to_double(), mx - 7);
    EXPECT_DOUBLE_EQ(xy[1].to_double(), my - 7);
    EXPECT_EQ(items("c:0").size(), 1u);
    EXPECT_EQ(items("link").size(), 1u);
    // With tiles off, the map has neither image nor rectangle items.
    EXPECT_EQ(of_type("image") + of_type("rectangle"), 0u);
    EXPECT_EQ(app->map_view->canvas.call({"itemcget", items("c:0")[0], "-fill"}).str(), "#1e6fff");
    zelvo::testing::screenshot(tk, "window-map-grid");

    app->_remember_contact("K1ABC", "FN42");
    // Adding a contact rewrites the status count at once, now in plural form.
    EXPECT_NE(str(app->map_status).find(" 2 contacts so far."), std::string::npos);
}

TEST_F(MapTabTest, TheTilesSwitchIsStoredAndRedrawsAtOnce) {
    // Every tile request gets a generated PNG for its z/x/y, so no network is needed.
    tile_fetcher = [](int z, int x, int y) { return std::optional<std::string>(maptest::numbered_tile(z, x, y)); };
    make({{"location", "JO62qm"}});
    EXPECT_TRUE(app->map_tiles.to_bool());
    // The map stays inactive until its tab is shown.
    EXPECT_FALSE(app->map_view->active);
    show_map();
    EXPECT_TRUE(app->map_view->active);
    app->map_view->center_on_me();
    // Polls for up to 400 × 5 ms, about 2 s, until the view's pending tile requests have drained.
    // tk.update processes their results as they arrive.
    for (int i = 0; i < 400 && !app->map_view->_pending.empty(); ++i) {
        tk.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(of_type("image"), 0u);
    zelvo::testing::screenshot(tk, "window-map-tiles");

    app->map_tiles.set(Value::boolean(false));
    // Setting the variable alone is not enough: on_map_tiles must be called to save the value and
    // redraw. The redraw drops the tile images and the items tagged attr.
    app->on_map_tiles();
    EXPECT_EQ(state()["map_tiles"], false);
    EXPECT_EQ(of_type("image"), 0u);
    EXPECT_TRUE(items("attr").empty());
    // Another tab in front: the map stops asking for tiles.
    app->nb.call({"select", app->cfg_scroll->frame()});
    tk.update();
    EXPECT_FALSE(app->map_view->active);
    // The stored false survives a restart.
    reopen();
    EXPECT_FALSE(app->map_tiles.to_bool());
}

TEST_F(MapTabTest, NoOwnLocationNoRedDot) {
    make({{"map_tiles", false}});
    EXPECT_TRUE(items("me").empty());
    const auto before = std::pair{app->map_view->zoom, app->map_view->center};
    // With no own location, center_on_me leaves the zoom and the center unchanged.
    app->map_view->center_on_me();
    EXPECT_EQ(std::pair(app->map_view->zoom, app->map_view->center), before);
}

TEST_F(MapTabTest, TheAppearanceSwitchRestylesTheRunningWindow) {
    make({{"theme", "light"}, {"look", "sleek"}, {"location", "JO62qm"}, {"map_tiles", false}});
    app->_remember_contact("DL2XX", "JO31");
    show_map();
    app->map_view->fit_all();
    zelvo::testing::screenshot(tk, "window-light");

    app->dark_mode.set(Value::boolean(true));
    // The handler saves only theme and look, and leaves other state keys such as contacts
    // untouched. It also recolours the widgets that already exist.
    app->on_appearance();
    EXPECT_EQ(state()["theme"], "dark");
    EXPECT_EQ(state()["look"], "sleek");
    EXPECT_EQ(state()["contacts"]["DL2XX"]["loc"], "JO31");  // other keys stay
    // The expected colours come from the same palette lookup for dark plus sleek.
    const auto dark = zelvo::desk::palette("dark", "sleek");
    EXPECT_EQ(app->map_view->canvas.cget("-background").str(), dark["field"]);
    EXPECT_EQ(app->map_view->frame().cget("-background").str(), dark["bg"]);
    for (const auto& page : app->_scrolls) EXPECT_EQ(page->canvas().cget("-background").str(), dark["bg"]);
    EXPECT_EQ(app->id_label_bg, dark["bg"]);
    EXPECT_EQ(app->id_label.cget("-background").str(), dark["bg"]);
    EXPECT_EQ(app->id_label.cget("-foreground").str(), dark["fg"]);
    for (const auto& box : app->logs) EXPECT_EQ(box.cget("-background").str(), dark["field"]);
    EXPECT_EQ(app->message.cget("-background").str(), dark["field"]);
    zelvo::testing::screenshot(tk, "window-dark");

    struct Look {
        const char* chosen;
        const char* stored;
    };
    // The chosen label differs from the stored value: "Fancy" is saved as "sleek".
    for (Look l : {Look{"Legacy", "legacy"}, Look{"Fancy", "sleek"}}) {
        app->look.set(l.chosen);
        app->on_appearance();
        EXPECT_EQ(state()["look"], l.stored);
    }
}

}  // namespace
