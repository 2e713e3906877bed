// The map widget on a real canvas: view operations, mouse, drawing, selection and the tile
// pipeline, checked through Tcl (find withtag, coords, itemcget).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "chartview.hpp"
#include "fake_tiles.hpp"
#include "tile_png.hpp"
#include "window_test_util.hpp"

namespace {

using namespace zelvo::chartview;
using zelvo::tk::Value;
namespace fs = std::filesystem;

// Builds a tk Event with the pointer position and the wheel delta, so tests can call the view's
// handlers without going through Tcl.
zelvo::tk::Event ev(int x, int y, int delta = 0) {
    zelvo::tk::Event e;
    e.x = x;
    e.y = y;
    e.delta = delta;
    return e;
}

class MapViewTest : public ::testing::Test {
protected:
    MapViewTest() : colors(zelvo::desk::palette("light", "sleek")) {
        dir = fs::path(ZELVO_BIN_DIR).parent_path() / "test-tmp" /
              (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Reported errors are collected so that tests can check that there are none, or look for
        // the "map: " prefix.
        tk.set_error_sink([this](const std::string& m) { errors.push_back(m); });
    }
    ~MapViewTest() override {
        // held is cleared before the view goes, so a fetch waiting in its loop can return first.
        held = false;
        view.reset();
        fs::remove_all(dir);
    }

    // A view whose canvas is 720 x 480 on screen (the highlight ring adds one pixel a side).
    void make(MapOptions o = {}, bool laid_out = true) {
        // The default clock returns t, so tests move time by changing t. The fetcher is replaced
        // only while the source is still TILE_URL, so served() options keep the real fetch path.
        if (!o.clock) o.clock = [this] { return t; };
        if (!o.fetcher && o.source.url == TILE_URL) o.fetcher = [this](int z, int x, int y) { return fetch(z, x, y); };
        o.width = 718;
        o.height = 478;
        view = std::make_unique<MapView>(tk, tk.root(), colors, std::move(o));
        view->frame().pack({"-fill", "both", "-expand", 1});
        // With laid_out false, the geometry is not updated yet, so size() still reports the
        // canvas's first size.
        if (laid_out) tk.update();
    }
    std::optional<std::string> fetch(int z, int x, int y) {
        while (held) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard lock(m);
        asked.push_back({z, x, y});
        if (fail) throw std::runtime_error("no tile");
        return maptest::numbered_tile(z, x, y);
    }
    std::size_t asked_count() {
        std::lock_guard lock(m);
        return asked.size();
    }
    // Runs the pump until pred holds or 5 s passed.
    template <class Pred>
    // Waits on the fetch threads with a deadline far beyond their real work, so a busy
    // machine only makes the test slower.
    bool pump_until(Pred pred) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // Each round runs the pump before checking pred, so results the tile threads have
            // queued reach the view.
            view->_pump();
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }
    // c sends one canvas widget command. items, cget and coords wrap find withtag, itemcget and
    // coords.
    Value c(std::initializer_list<Value> args) { return view->canvas.call(args); }
    std::vector<std::string> items(const std::string& tag) { return c({"find", "withtag", tag}).to_strings(); }
    std::string cget(const std::string& item, const char* option) { return c({"itemcget", item, option}).str(); }
    std::vector<double> coords(const std::string& item) {
        std::vector<double> out;
        for (const auto& v : c({"coords", item}).to_list()) out.push_back(v.to_double());
        return out;
    }
    std::vector<std::string> of_type(const std::string& type) {
        std::vector<std::string> out;
        // find withtag all lists items in stacking order, lowest first.
        for (const auto& i : items("all"))
            if (c({"type", i}).str() == type) out.push_back(i);
        return out;
    }
    // Redrawn items get new ids, so a changed first id shows that a redraw happened. An unchanged
    // id shows that nothing was drawn.
    std::string first_item() {
        auto all = items("all");
        return all.empty() ? "" : all.front();
    }
    void click(double x, double y) {
        tk.call({"event", "generate", view->canvas, "<ButtonPress-1>", "-x", int(x), "-y", int(y)});
        tk.call({"event", "generate", view->canvas, "<ButtonRelease-1>", "-x", int(x), "-y", int(y)});
        // Both events go through the canvas's Tk bindings, and update lets the handlers run.
        tk.update();
    }

    fs::path dir;
    zelvo::tk::Interp tk;
    zelvo::desk::Palette colors;
    double t = 1000.0;
    std::mutex m;
    std::vector<TileKey> asked;
    std::atomic<bool> fail{false};
    std::atomic<bool> held{false};  // the fetcher waits while this is set
    std::vector<std::string> errors;
    std::unique_ptr<MapView> view;
};

TEST_F(MapViewTest, ANewViewAndItsSetters) {
    make({}, false);
    EXPECT_EQ(view->size(), (std::pair<int, int>{50, 50}));  // not laid out yet
    tk.update();
    EXPECT_EQ(view->size(), (std::pair<int, int>{720, 480}));
    EXPECT_EQ(view->zoom, 3);
    EXPECT_EQ(view->center, (LatLon{30.0, 0.0}));
    EXPECT_FALSE(view->me);
    EXPECT_TRUE(view->contacts.empty() && view->history.empty());
    EXPECT_FALSE(view->active);
    EXPECT_TRUE(view->tiles_on());
    EXPECT_EQ(asked_count(), 0u);  // inactive: nothing asked for

    // The origin is the centre's world pixel minus half the canvas. world_px(30, 0, 3) is (1024,
    // 844.954), and minus (360, 240) that gives (664, 604.954).
    auto [ox, oy] = view->_origin();
    EXPECT_DOUBLE_EQ(ox, 664.0);
    EXPECT_NEAR(oy, 604.954, 1e-3);

    view->set_me(LatLon{51.5, -0.1});
    EXPECT_EQ(view->me, (LatLon{51.5, -0.1}));
    std::vector<MapContact> list = {{"K1ABC", 40.7, -74.0, "FN30"}};
    // The second call passes no history, which clears it. Changing list afterwards leaves the
    // view's contacts as they were, because they were copied.
    view->set_contacts(list, list);
    view->set_contacts(list);
    list[0].callsign = "CHANGED";
    EXPECT_EQ(view->contacts.at(0).callsign, "K1ABC");
    EXPECT_TRUE(view->history.empty());
    view->set_me(std::nullopt);
    EXPECT_FALSE(view->me);
    EXPECT_EQ(view->zoom, 3);
    EXPECT_EQ(view->center, (LatLon{30.0, 0.0}));

    // restyle keeps a copy of the palette.
    auto dark = zelvo::desk::palette("dark", "sleek");
    view->restyle(dark);
    // dark is changed after restyle, yet the canvas keeps the unchanged dark field colour.
    dark["field"] = "#123456";
    EXPECT_EQ(view->canvas.cget("-background").str(), zelvo::desk::palette("dark", "sleek")["field"]);
    EXPECT_EQ(view->canvas.cget("-highlightbackground").str(), dark["border"]);
    EXPECT_EQ(view->frame().cget("-background").str(), dark["bg"]);

    // set_active(false) draws nothing; set_active(true) always redraws.
    std::string before = first_item();
    view->set_active(false);
    EXPECT_EQ(first_item(), before);
    view->set_active(true);
    EXPECT_NE(first_item(), before);
    before = first_item();
    view->set_active(true);
    EXPECT_NE(first_item(), before);

    // A pump run called directly takes over the pending one: one timer, which the view's
    // end cancels, so nothing runs on a view that is gone.
    const std::size_t timers = tk.pending_timers();
    // Two direct pump runs leave the timer count unchanged, because each one replaces the pending
    // timer.
    view->_pump();
    view->_pump();
    EXPECT_EQ(tk.pending_timers(), timers);
    view.reset();
    // Resetting the view removes exactly one timer, its own.
    EXPECT_EQ(tk.pending_timers(), timers - 1);
}

TEST_F(MapViewTest, ClampZoomAndCentre) {
    make();
    struct Clamp {
        LatLon in, out;
    };
    // The latitude stops at ±84 and the longitude wraps into [-180, 180): 190 becomes -170, -190
    // becomes 170 and 180 becomes -180.
    for (const Clamp& k : {Clamp{{90, 190}, {84.0, -170.0}}, Clamp{{-100, -190}, {-84.0, 170.0}},
                           Clamp{{10, 180}, {10, -180.0}}, Clamp{{10, -180}, {10, -180.0}}}) {
        view->center = k.in;
        view->_clamp_center();
        EXPECT_EQ(view->center, k.out) << k.in.lat << "," << k.in.lon;
    }
    view->center = {30.0, 0.0};
    // zoom_in keeps the centre.
    view->zoom_in();
    EXPECT_EQ(view->zoom, 4);
    EXPECT_NEAR(view->center.lat, 30.0, 1e-9);
    EXPECT_NEAR(view->center.lon, 0.0, 1e-9);

    view->zoom = 3;
    view->center = {30.0, 0.0};
    // _zoom_at keeps canvas point (0, 0) over the same place. At zoom 3 that is world (664,
    // 604.954); at zoom 4 it doubles to (1328, 1209.908). Adding half the canvas puts the centre
    // at x 1688, and 1688 / 4096 × 360 − 180 = -31.640625.
    view->_zoom_at(1, 0, 0);
    EXPECT_EQ(view->zoom, 4);
    EXPECT_NEAR(view->center.lat, 46.443, 1e-3);
    EXPECT_NEAR(view->center.lon, -31.640625, 1e-9);

    // At the limits nothing changes and nothing is drawn.
    for (auto [zoom, step] : {std::pair{17, 1}, std::pair{1, -1}}) {
        view->zoom = zoom;
        std::string before = first_item();
        // With no pointer position given, a step past zoom 17 or below zoom 1 is ignored.
        view->_zoom_at(step);
        EXPECT_EQ(view->zoom, zoom);
        EXPECT_EQ(first_item(), before);
    }

    view->zoom = 3;
    view->center_on_me();  // no own position: nothing
    EXPECT_EQ(view->zoom, 3);
    view->set_me(LatLon{51.5, -0.1});
    view->center_on_me();
    // center_on_me brings zoom 3 up to 9, but zoom 12 stays at 12, so it zooms in but never out.
    EXPECT_EQ(view->zoom, 9);
    EXPECT_EQ(view->center, (LatLon{51.5, -0.1}));
    view->zoom = 12;
    view->center_on_me();
    EXPECT_EQ(view->zoom, 12);
}

TEST_F(MapViewTest, FitAllOfTheWorkedExamples) {
    make();
    struct Case {
        std::optional<LatLon> me;
        std::vector<LatLon> contacts;
        LatLon center;
        int zoom;
    };
    // The centres are the midpoints of the points' latitudes and longitudes: (51.5 + 48.85) / 2 =
    // 50.175 and (−0.1 + 2.35) / 2 = 1.125. Points at −170 and 170 average to 0, with no wrap
    // across the date line.
    const Case cases[] = {
        {LatLon{51.5, -0.1}, {}, {51.5, -0.1}, 14},
        {LatLon{51.5, -0.1}, {{48.85, 2.35}}, {50.175, 1.125}, 7},
        {LatLon{40.7, -74.0}, {{51.5, -0.1}}, {46.1, -37.05}, 3},
        {std::nullopt, {{0, -170}, {0, 170}}, {0, 0}, 1},
        {LatLon{0, 0}, {{70, 0}}, {35, 0}, 2},
    };
    for (const auto& k : cases) {
        std::vector<MapContact> list;
        for (auto p : k.contacts) list.push_back({"X", p.lat, p.lon, ""});
        view->set_me(k.me);
        view->set_contacts(list);
        // The zoom is reset to 5 before each case, so that no case depends on the one before it.
        view->zoom = 5;
        view->fit_all();
        EXPECT_NEAR(view->center.lat, k.center.lat, 1e-9);
        EXPECT_NEAR(view->center.lon, k.center.lon, 1e-9);
        EXPECT_EQ(view->zoom, k.zoom) << k.center.lat;
    }
    // History alone does not count.
    view->set_me(std::nullopt);
    view->set_contacts({}, {{"H", 10, 10, ""}});
    view->zoom = 6;
    view->fit_all();
    // With only history points, fit_all leaves the zoom as it was.
    EXPECT_EQ(view->zoom, 6);
    // A canvas of 80 pixels or less gets zoom 1.
    view->canvas.configure({"-width", 78, "-height", 300});
    tk.update();
    view->set_me(LatLon{51.5, -0.1});
    view->fit_all();
    EXPECT_EQ(view->zoom, 1);
}

TEST_F(MapViewTest, DraggingWheelAndDoubleClick) {
    make();
    view->zoom = 1;
    view->center = {0, 0};
    view->_press(ev(100, 100));
    // At zoom 1 the world is 512 pixels across 360 degrees, so dragging 64 pixels right moves the
    // centre 45 degrees west.
    view->_motion(ev(164, 100));
    EXPECT_NEAR(view->center.lat, 0, 1e-9);
    EXPECT_NEAR(view->center.lon, -45, 1e-9);
    // Throttled: the clock has not moved, so this motion draws nothing; the release does.
    std::string before = first_item();
    view->_motion(ev(228, 100));
    EXPECT_NEAR(view->center.lon, -90, 1e-9);
    EXPECT_EQ(first_item(), before);
    // 31 ms later, the next motion is allowed to draw.
    t += 0.031;
    view->_motion(ev(229, 100));
    EXPECT_NE(first_item(), before);
    before = first_item();
    // The release comes at 228, after the motion at 229, yet the centre stays at −(129 × 0.703125)
    // = −90.703125. The release redraws but does not pan.
    view->_release(ev(228, 100));
    EXPECT_NE(first_item(), before);
    EXPECT_FALSE(view->_drag);
    view->_motion(ev(0, 0));  // no drag: nothing
    EXPECT_NEAR(view->center.lon, -90.703125, 1e-9);

    // Past the pole the centre stops at 84; across the date line it wraps.
    view->zoom = 3;
    view->center = {80, 179};
    view->_press(ev(300, 300));
    // At zoom 3 the world is 2048 pixels, so 100 pixels left is 17.58 degrees east. From 179 that
    // crosses 180 and wraps by −360, while 300 pixels down would carry the latitude past 84.
    view->_motion(ev(200, 600));
    EXPECT_EQ(view->center.lat, 84.0);
    EXPECT_NEAR(view->center.lon, 179.0 + 100 * 360.0 / 2048 - 360.0, 1e-9);
    view->_release(ev(0, 0));

    struct Wheel {
        int delta, zoom_after;
    };
    view->zoom = 5;
    // Any positive delta zooms in by one step, 240 as well as 120. A delta of 0 or below zooms
    // out.
    for (Wheel w : {Wheel{120, 6}, Wheel{-120, 5}, Wheel{240, 6}, Wheel{0, 5}}) {
        view->_wheel(ev(10, 20, w.delta));
        EXPECT_EQ(view->zoom, w.zoom_after) << w.delta;
    }
    // X11 wheel buttons and a double-click, through the canvas's bindings: the position
    // under the pointer stays put.
    view->center = {20, 10};
    // This is the world point under canvas position (200, 150) before the wheel and double-click
    // steps. Afterwards it has to lie under the same pixel.
    auto [lat0, lon0] = px_world(view->_origin().first + 200, view->_origin().second + 150, view->zoom);
    tk.call({"event", "generate", view->canvas, "<Button-4>", "-x", 200, "-y", 150});
    tk.update();
    EXPECT_EQ(view->zoom, 6);
    tk.call({"event", "generate", view->canvas, "<Button-5>", "-x", 200, "-y", 150});
    tk.update();
    EXPECT_EQ(view->zoom, 5);
    // Two clicks in a row make a double-click, which zooms in at the pointer.
    click(200, 150);
    click(200, 150);
    EXPECT_EQ(view->zoom, 6);
    auto [lat1, lon1] = px_world(view->_origin().first + 200, view->_origin().second + 150, view->zoom);
    EXPECT_NEAR(lat1, lat0, 1e-6);
    EXPECT_NEAR(lon1, lon0, 1e-6);
}

TEST_F(MapViewTest, TilesOnlyWhileActiveAndTheWorldRepeatsEastWest) {
    make();
    view->zoom = 1;
    view->center = {0, 0};
    view->redraw();
    // 256 − 360 = −104: the world's centre column at zoom 1 minus half the canvas.
    EXPECT_DOUBLE_EQ(view->_origin().first, -104.0);
    // Columns -1 to 2, rows 0 and 1: eight empty squares; nothing asked for while hidden.
    auto squares = of_type("rectangle");
    ASSERT_EQ(squares.size(), 8u);
    // Column −1 spans world x −256 to 0, which is canvas −152 to 104. Row 0 spans world y 0 to
    // 256, which minus (256 − 240) is −16 to 240.
    EXPECT_EQ(coords(squares[0]), (std::vector<double>{-152, -16, 104, 240}));
    EXPECT_EQ(cget(squares[0], "-fill"), colors["field"]);
    EXPECT_EQ(items("attr").size(), 1u);
    EXPECT_EQ(cget(items("attr")[0], "-text"), "\u00a9 OpenStreetMap contributors");
    EXPECT_EQ(asked_count(), 0u);

    view->set_active(true);
    // At zoom 1 there are only columns 0 and 1, so the eight squares need four distinct keys.
    ASSERT_TRUE(pump_until([&] { return view->_images.size() == 4; }));
    // Each key once: columns -1 and 2 are the tiles 1 and 0.
    EXPECT_EQ(asked_count(), 4u);
    EXPECT_EQ(view->_pending.size(), 0u);
    auto images = of_type("image");
    ASSERT_EQ(images.size(), 8u);
    EXPECT_EQ(coords(images[0]), (std::vector<double>{-152, -16}));
    EXPECT_EQ(cget(images[0], "-image"), cget(images[2], "-image"));  // column -1 shows tile 1
    // Every tile worker has been started by now.
    EXPECT_EQ(view->threads_running(), std::size_t(WORKERS));
    zelvo::testing::screenshot(tk, "map-tiles-world");
}

TEST_F(MapViewTest, GridWhenTilesAreOff) {
    zelvo::tk::Var tiles = tk.variable(Value::boolean(false));
    // The tiles variable starts false, so the map draws the grid instead of tiles.
    make({.tiles_enabled = tiles});
    view->set_active(true);
    view->zoom = 1;
    view->center = {0, 0};
    view->redraw();
    std::vector<std::string> meridians;
    for (const auto& line : of_type("line")) {
        auto xy = coords(line);
        // A line with equal x at both ends is vertical, so it is a meridian.
        if (xy[0] == xy[2]) meridians.push_back(line);
    }
    ASSERT_EQ(meridians.size(), 19u);  // -270 to 270 every 30 degrees
    // (−270 + 180) / 360 × 512 = −128 in world pixels, and minus the origin −104 that is −24.
    EXPECT_DOUBLE_EQ(coords(meridians.front())[0], -24.0);  // -270 degrees, left of the canvas
    EXPECT_EQ(cget(meridians[0], "-fill"), colors["border"]);
    EXPECT_TRUE(items("attr").empty());
    EXPECT_TRUE(of_type("image").empty() && of_type("rectangle").empty());
    auto texts = of_type("text");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(cget(texts[0], "-text"), "Map tiles are off: plain grid (tick \"Show map tiles\" for the street map).");
    EXPECT_EQ(cget(texts[0], "-fill"), colors["dim"]);
    EXPECT_EQ(cget(texts[1], "-text"), "Set your location on the Settings tab to see your red dot.");
    EXPECT_EQ(cget(texts[1], "-fill"), colors["fg"]);
    EXPECT_EQ(asked_count(), 0u);

    // Grid steps follow the zoom.
    struct Step {
        int zoom;
        double step;
    };
    for (Step s : {Step{3, 30}, Step{4, 10}, Step{6, 1}, Step{10, 0.1}}) {
        view->zoom = s.zoom;
        view->redraw();
        std::vector<double> xs;
        for (const auto& line : of_type("line"))
            if (auto xy = coords(line); xy[0] == xy[2]) xs.push_back(xy[0]);
        ASSERT_GE(xs.size(), 2u);
        // Only the longitude is used, so y 0 is enough.
        double lon0 = px_world(xs[0] + view->_origin().first, 0, s.zoom).second;
        double lon1 = px_world(xs[1] + view->_origin().first, 0, s.zoom).second;
        EXPECT_NEAR(lon1 - lon0, s.step, 1e-6) << s.zoom;
    }
    view->set_me(LatLon{51.5, -0.1});
    view->set_contacts({{"G4ABC", 52.0, 0.5, "JO02"}}, {{"G4ABC", 51.0, 1.0, "JO01"}});
    view->fit_all();
    zelvo::testing::screenshot(tk, "map-grid");
}

TEST_F(MapViewTest, LayersDotsAndLinks) {
    make();
    view->center = {50, 0};
    view->set_me(LatLon{51.5, -0.1});
    view->set_contacts({{"G4ABC", 52.0, 0.5, "JO02"}, {"F5XYZ", 48.85, 2.35, ""}},
                       {{"G4ABC", 51.0, 1.0, "a"}, {"F5XYZ", 49.0, 3.0, "b"}, {"G4ABC", 50.5, -1.0, "c"}});
    // There are six dots: own, two contacts and three history entries. The two links go from own
    // position to each contact, and none go to history.
    EXPECT_EQ(items("dot").size(), 6u);
    EXPECT_EQ(items("link").size(), 2u);
    auto me = items("me");
    ASSERT_EQ(me.size(), 1u);
    auto [mx, my] = view->to_canvas(51.5, -0.1);
    // The own dot has a radius of 7 pixels and a contact dot a radius of 6.
    EXPECT_EQ(coords(me[0]), (std::vector<double>{mx - 7, my - 7, mx + 7, my + 7}));
    EXPECT_EQ(cget(me[0], "-fill"), "#e53935");
    auto c1 = items("c:1");
    ASSERT_EQ(c1.size(), 1u);
    auto [x1, y1] = view->to_canvas(48.85, 2.35);
    EXPECT_EQ(coords(c1[0]), (std::vector<double>{x1 - 6, y1 - 6, x1 + 6, y1 + 6}));
    EXPECT_EQ(cget(c1[0], "-fill"), "#1e6fff");
    EXPECT_EQ(cget(c1[0], "-width"), "2.0");
    // h:2 is the third history entry, tagged by its position in the list.
    auto h2 = items("h:2");
    ASSERT_EQ(h2.size(), 1u);
    EXPECT_EQ(cget(h2[0], "-fill"), "#8fb4ff");
    EXPECT_EQ(coords(items("link")[1]), (std::vector<double>{mx, my, x1, y1}));
    // Stacking: history, links, contacts, own dot.
    auto all = items("all");
    // pos gives the index in stacking order, so a smaller index is drawn below.
    auto pos = [&](const std::string& id) { return std::find(all.begin(), all.end(), id) - all.begin(); };
    EXPECT_LT(pos(h2[0]), pos(items("link")[0]));
    EXPECT_LT(pos(items("link")[1]), pos(items("c:0")[0]));
    EXPECT_LT(pos(c1[0]), pos(me[0]));

    // Without an own position: no links, no red dot, and the note in black over tiles.
    view->set_me(std::nullopt);
    EXPECT_TRUE(items("link").empty() && items("me").empty());
    auto texts = of_type("text");
    // The note's text is the last item and is black over tiles, while over the grid it uses the
    // palette's fg.
    EXPECT_EQ(cget(texts.back(), "-fill"), "#000000");
}

TEST_F(MapViewTest, SelectionAndPopup) {
    make();
    view->center = {50, 0};
    view->zoom = 5;
    view->set_me(LatLon{51.5, -0.1});
    view->set_contacts({{"G4ABC", 47.0, 8.0, "JN47  (heard 5 min ago)"}, {"F5XYZ", 44.0, -4.0, ""},
                        {"G4ABC", 45.0, 10.0, "second"}},
                       {{"P1", 53.0, -6.0, "p0"}, {"Q1", 53.0, 4.0, "q"}, {"P1", 46.0, -2.0, "p2"}});
    auto [mx, my] = view->to_canvas(51.5, -0.1);
    // A click on the own dot selects the key "me", whose popup text is "You".
    click(mx, my);
    EXPECT_EQ(view->_selected, std::optional<std::string>("me"));
    EXPECT_EQ(view->selected_text(), std::optional<std::string>("You"));
    auto info = items("info");
    ASSERT_EQ(info.size(), 2u);
    // The rectangle lies below the text and frames it.
    EXPECT_EQ(c({"type", info[0]}).str(), "rectangle");
    EXPECT_EQ(cget(info[1], "-text"), "You");
    auto box = c({"bbox", info[1]}).to_list();
    // The frame is the text's bounding box widened by 5 pixels and heightened by 3 pixels on each
    // side.
    EXPECT_EQ(coords(info[0]), (std::vector<double>{box[0].to_double() - 5, box[1].to_double() - 3,
                                                     box[2].to_double() + 5, box[3].to_double() + 3}));
    // The text sits 12 pixels right of the dot and 12 pixels above it.
    EXPECT_EQ(coords(info[1]), (std::vector<double>{mx + 12, my - 12}));
    zelvo::testing::screenshot(tk, "map-popup-me");

    // The second G4ABC dot shares the callsign: text and place come from the first.
    auto [gx, gy] = view->to_canvas(45.0, 10.0);
    // Selection goes by callsign, so the second dot's popup takes its text and place from the
    // first contact with that callsign.
    click(gx, gy);
    EXPECT_EQ(view->selected_text(), std::optional<std::string>("G4ABC\nJN47  (heard 5 min ago)"));
    auto [fx, fy] = view->to_canvas(47.0, 8.0);
    EXPECT_EQ(coords(items("info")[1]), (std::vector<double>{fx + 12, fy - 12}));
    zelvo::testing::screenshot(tk, "map-popup");
    auto [ex, ey] = view->to_canvas(44.0, -4.0);
    click(ex, ey);
    EXPECT_EQ(view->selected_text(), std::optional<std::string>("F5XYZ"));

    // History keys are positional.
    auto [px, py] = view->to_canvas(46.0, -2.0);
    click(px, py);
    // A history key is the callsign, then "#" and the entry's index.
    EXPECT_EQ(view->_selected, std::optional<std::string>("P1#2"));
    EXPECT_EQ(view->selected_text(), std::optional<std::string>("P1\np2"));

    // A press on the empty map keeps the selection; a dropped station leaves no popup until
    // it comes back.
    click(5, 400);
    EXPECT_EQ(view->_selected, std::optional<std::string>("P1#2"));
    auto hist = view->history;
    // With the history gone, the selection key stays but no popup is drawn. Putting the history
    // back brings the popup back.
    view->set_contacts(view->contacts, {});
    EXPECT_FALSE(view->selected_text());
    EXPECT_TRUE(items("info").empty());
    EXPECT_EQ(view->_selected, std::optional<std::string>("P1#2"));
    view->set_contacts(view->contacts, hist);
    EXPECT_EQ(items("info").size(), 2u);

    view->_select("me");
    // Dropping the own position removes the popup of a selected "me".
    view->set_me(std::nullopt);
    EXPECT_TRUE(items("info").empty());
    view->clear_selection();
    EXPECT_FALSE(view->selected_text());
    EXPECT_FALSE(view->_selected);
}

TEST_F(MapViewTest, TextFromTheAirStaysAValue) {
    make();
    view->center = {0, 0};
    view->zoom = 4;
    // Each callsign is a string that Tcl or the canvas would treat specially: command and variable
    // substitution, an open brace, a view tag, and Tk's special tag "current". The dots are 10
    // degrees apart on the equator.
    const std::vector<std::string> calls = {"1", "a&&b", "[exit 3]", "{x", "c:0", "me", "current"};
    std::vector<MapContact> list;
    for (std::size_t i = 0; i < calls.size(); ++i) list.push_back({calls[i], 0.0, -30.0 + 10.0 * double(i), "$x [exit 4]"});
    view->set_contacts(list);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        auto [x, y] = view->to_canvas(0.0, -30.0 + 10.0 * double(i));
        click(x, y);
        ASSERT_EQ(view->_selected, std::optional<std::string>(calls[i]));
        // The callsign and the note come back as plain text.
        EXPECT_EQ(cget(items("info")[1], "-text"), calls[i] + "\n$x [exit 4]");
    }
    // The root still exists and no error was reported, so none of the strings ran as Tcl.
    EXPECT_TRUE(tk.root().exists());
    EXPECT_TRUE(errors.empty());
}

TEST_F(MapViewTest, ThePumpKeepsAtMostMaxImagesAndRetriesFailures) {
    make();
    view->set_active(true);
    ASSERT_TRUE(pump_until([&] { return view->_pending.empty() && !view->_images.empty(); }));
    // Fill past the limit: the first tile added goes, whether shown or not.
    const TileKey first = view->_image_order.front().first;
    view->set_active(false);
    // MAX_IMAGES new zoom-12 keys fetched while hidden push the oldest one out.
    for (int i = 0; i < int(MAX_IMAGES); ++i) view->_request({12, i, 7});
    ASSERT_TRUE(pump_until([&] { return view->_pending.empty(); }));
    EXPECT_EQ(view->_images.size(), MAX_IMAGES);
    EXPECT_FALSE(view->_images.count(first));
    // The next redraw of the active map asks for it again.
    std::size_t before = asked_count();
    view->set_active(true);
    // Going active redraws, and the redraw asks again for the shown tile that was evicted.
    EXPECT_TRUE(view->_pending.count(first));
    ASSERT_TRUE(pump_until([&] { return view->_pending.empty(); }));
    EXPECT_GT(asked_count(), before);

    // A fetcher that throws makes a failed tile, not a stopped worker; the failure is
    // retried after 15 s and not before.
    fail = true;
    view->zoom = 6;
    view->redraw();
    const std::size_t want = view->_pending.size();
    ASSERT_GT(want, 0u);
    ASSERT_TRUE(pump_until([&] { return view->_pending.empty(); }));
    // Each failed key is recorded in _missing and leaves _pending.
    EXPECT_EQ(view->_missing.size(), want);
    fail = false;
    before = asked_count();
    t += 10;
    // 10 s after the failure a redraw asks for nothing.
    view->redraw();
    EXPECT_TRUE(view->_pending.empty());
    t += 6;
    // The total is now 16 s, past the 15 s retry time.
    view->_pump();  // the retry is due: the pump redraws, which asks again
    EXPECT_EQ(view->_pending.size(), want);
    ASSERT_TRUE(pump_until([&] { return view->_pending.empty(); }));
    EXPECT_EQ(asked_count(), before + want);
    EXPECT_TRUE(view->_missing.empty());

    // The same key twice before its result is queued once.
    view->_request({14, 1, 1});
    // The second request for the same key, made before the result arrives, is not fetched again:
    // the key is asked for once.
    view->_request({14, 1, 1});
    ASSERT_TRUE(pump_until([&] { return view->_pending.empty(); }));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), TileKey{14, 1, 1}), 1);
}

TEST_F(MapViewTest, ResultsWhileHiddenHugePicturesAndPumpErrors) {
    std::atomic<bool> huge{false};
    // This fetcher bypasses the server, and huge switches it to a 3000 × 3000 picture that is too
    // large to be a tile.
    make({.fetcher = [&](int, int, int) -> std::optional<std::string> {
        return huge ? maptest::plain_png(3000, 3000) : maptest::plain_png(256, 256, 0x88aa88);
    }});
    view->_request({3, 3, 3});  // a tile of the view at construction
    ASSERT_TRUE(pump_until([&] { return view->_images.count({3, 3, 3}) > 0; }));
    EXPECT_EQ(of_type("image").size(), 1u);  // the redraw after it came

    huge = true;
    view->_request({3, 2, 2});
    // The oversized picture ends up in _missing, not in _images.
    ASSERT_TRUE(pump_until([&] { return view->_missing.count({3, 2, 2}) > 0; }));
    EXPECT_FALSE(view->_images.count({3, 2, 2}));

    // A palette without its keys makes the pump's redraw fail: the error is reported and the
    // pump runs on.
    huge = false;
    // A palette holding only "bg" makes the pump's redraw fail. The failure reaches the error sink
    // with the "map: " prefix.
    view->colors = zelvo::desk::Palette(std::vector<zelvo::desk::Palette::Entry>{{"bg", "#000000"}});
    view->_request({3, 5, 5});
    ASSERT_TRUE(pump_until([&] { return !errors.empty(); }));
    EXPECT_NE(errors.front().find("map: "), std::string::npos);
    view->colors = colors;
    errors.clear();
    view->_request({3, 4, 4});
    // Only tk.update runs here, never _pump, so the view's own timer has to bring the tile in
    // within about 400 × 5 ms.
    for (int i = 0; i < 400 && !view->_images.count({3, 4, 4}); ++i) {
        tk.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(view->_images.count({3, 4, 4}));  // the timer pump brought it in
    EXPECT_TRUE(errors.empty());
}

TEST_F(MapViewTest, TheImageCacheIsBoundedInBytes) {
    // Oversized tiles among ordinary ones: none is held, and the pixels held stay within
    // MAX_IMAGE_BYTES however many come.
    make({.fetcher = [](int, int x, int) -> std::optional<std::string> {
        return x % 10 == 0 ? maptest::plain_png(1024, 1024) : maptest::plain_png(256, 256, 0x88aa88);
    }});
    // Every tenth column returns a 1024 × 1024 picture, which is refused, and the rest are normal
    // tiles.
    for (int i = 0; i < int(MAX_IMAGES) + 40; ++i) view->_request({12, i, 7});
    ASSERT_TRUE(pump_until([&] { return view->_pending.empty(); }));
    EXPECT_EQ(view->_images.size(), MAX_IMAGES);
    std::size_t held = 0;
    for (const auto& [key, image] : view->_image_order) {
        EXPECT_NE(key.x % 10, 0);
        EXPECT_EQ(image.width(), TILE);
        EXPECT_EQ(image.height(), TILE);
        // An image holds width × height × 4 bytes, and _image_bytes has to equal the sum over the
        // images kept.
        held += std::size_t(image.width()) * std::size_t(image.height()) * 4;
    }
    EXPECT_EQ(view->_image_bytes, held);
    EXPECT_LE(held, MAX_IMAGE_BYTES);
    EXPECT_EQ(view->_missing.size(), std::size_t(MAX_IMAGES + 40) / 10);
}

TEST_F(MapViewTest, RequestsForTilesThatLeftTheViewAreDropped) {
    // The tile threads are held up, so requests queue.
    held = true;
    make();
    view->set_active(true);
    // This is the snapshot of the first view's requests, taken before any panning.
    const std::set<TileKey> first = view->_pending;
    ASSERT_GT(first.size(), std::size_t(WORKERS));
    // The test waits until each worker has taken one job and blocked in fetch, leaving the rest of
    // the requests queued.
    for (int i = 0; i < 2000 && view->_jobs.size() > first.size() - WORKERS; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(view->_jobs.size(), first.size() - WORKERS);  // every tile thread holds one
    // Pan far away, then zoom in: only the tiles now on screen wait for a thread.
    view->center = {-33.9, 151.2};
    view->redraw();
    view->zoom_in();
    std::set<TileKey> shown;
    for (const auto& key : view->_pending)
        if (key.z == view->zoom) shown.insert(key);
    EXPECT_EQ(view->_jobs.size(), shown.size());
    // The pending keys beyond the shown ones are the jobs the workers already hold.
    EXPECT_LE(view->_pending.size() - shown.size(), std::size_t(WORKERS));  // those being fetched
    held = false;
    ASSERT_TRUE(pump_until([&] { return view->_pending.empty(); }));
    // No rectangles remain, so every tile on screen is now an image.
    EXPECT_TRUE(of_type("rectangle").empty());
    // The dropped ones were never fetched.
    std::size_t old = 0;
    {
        std::lock_guard lock(m);
        // This counts how many keys of the first view were fetched anyway, at most one per worker.
        for (const auto& key : asked) old += first.count(key);
    }
    EXPECT_LE(old, std::size_t(WORKERS));
    EXPECT_EQ(asked_count(), old + shown.size());
    // A hidden map still gets what it asked for.
    view->set_active(false);
    // Even while inactive, an explicit request is still fetched and kept.
    view->_request({15, 1, 1});
    view->redraw();
    ASSERT_TRUE(pump_until([&] { return view->_images.count({15, 1, 1}) > 0; }));
}

class MapServerTest : public MapViewTest {
protected:
    MapOptions served() {
        // The URL points at the fake server instead of TILE_URL, so make keeps the real fetch
        // path, and the cache is per test.
        MapOptions o;
        o.source.url = server.url_template();
        o.source.cache_dir = dir / "cache";
        return o;
    }
    maptest::FakeTileServer server;
};

TEST_F(MapServerTest, TilesFromTheServerAppearAndAreCached) {
    make(served());
    view->center = {48.0, 11.0};
    view->zoom = 5;
    view->set_me(LatLon{48.1, 11.6});
    view->set_contacts({{"DL1ABC", 50.1, 8.7, "JO40"}});
    view->set_active(true);
    // Each visible tile is drawn first as a placeholder rectangle, so their count gives the number
    // of tiles to wait for.
    const std::size_t visible = of_type("rectangle").size();
    ASSERT_TRUE(pump_until([&] { return view->_images.size() == visible; }));
    EXPECT_TRUE(of_type("rectangle").empty());
    EXPECT_EQ(of_type("image").size(), visible);
    EXPECT_TRUE(fs::exists(dir / "cache" / "5" / "17" / "11.png"));
    // One hit per visible tile means no tile was fetched twice.
    EXPECT_EQ(server.total_hits(), int(visible));
    zelvo::testing::screenshot(tk, "map-tiles");
}

TEST_F(MapServerTest, ACachedTileThatWillNotDecodeIsDeletedAndFetchedAgain) {
    MapOptions o = served();
    const fs::path file = o.source.cache_file({5, 17, 11});
    fs::create_directories(file.parent_path());
    std::string broken = maptest::numbered_tile(5, 17, 11);
    // 200 bytes keep the signature and IHDR but cut the image data short.
    broken.resize(200);  // a good header, a broken picture
    std::ofstream(file, std::ios::binary) << broken;
    make(o);
    view->_request({5, 17, 11});
    // The cached copy fails to decode, so it is deleted and the key is marked missing, without any
    // request to the server.
    ASSERT_TRUE(pump_until([&] { return view->_missing.count({5, 17, 11}) > 0; }));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(server.hits("/5/17/11.png"), 0);
    // After RETRY_TILE_S the key may be asked for again, and this time it goes to the server.
    t += RETRY_TILE_S + 1;
    view->_request({5, 17, 11});
    ASSERT_TRUE(pump_until([&] { return view->_images.count({5, 17, 11}) > 0; }));
    EXPECT_EQ(server.hits("/5/17/11.png"), 1);
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(MapServerTest, BadTilesAreRefusedOnTheTileThreadsAndNotAskedForAgainSoon) {
    const TileKey bomb{5, 17, 11}, big{5, 17, 12}, good{5, 17, 13};
    server.set("/5/17/11.png", {200, maptest::bomb_png(256, 256, std::size_t(256) << 20), false});
    server.set("/5/17/12.png", {200, maptest::plain_png(1024, 1024), false});
    MapOptions o = served();
    make(o);
    for (const auto& key : {bomb, big, good}) view->_request(key);
    // The tile threads decide, before the window thread sees anything: pixels for the good
    // tile, a refusal for the others.
    for (int i = 0; i < 2000 && view->_done.size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(view->_done.size(), 3u);
    std::map<TileKey, TileDone> results;
    while (auto done = view->_done.try_get()) results[done->key] = *done;
    // The results are put back so that the pump below still handles them.
    for (auto& [key, done] : results) view->_done.put(done);
    EXPECT_EQ(results[good].pixels.width, TILE);
    EXPECT_EQ(results[good].pixels.bytes(), std::size_t(TILE) * TILE * 4);
    for (const auto& key : {bomb, big}) {
        EXPECT_EQ(results[key].pixels.bytes(), 0u);
        EXPECT_TRUE(results[key].bad);
    }
    ASSERT_TRUE(pump_until([&] { return view->_pending.empty(); }));
    EXPECT_TRUE(view->_images.count(good));
    EXPECT_EQ(view->_missing.size(), 2u);
    EXPECT_FALSE(fs::exists(o.source.cache_file(bomb)));
    EXPECT_FALSE(fs::exists(o.source.cache_file(big)));

    // Not asked for again at the next retry, nor the one after; after RETRY_BAD_TILE_S they are.
    for (double later : {RETRY_TILE_S + 1, RETRY_TILE_S}) {
        t += later;
        for (const auto& key : {bomb, big}) view->_request(key);
        EXPECT_FALSE(view->_pending.count(bomb) || view->_pending.count(big));
    }
    EXPECT_EQ(server.hits("/5/17/11.png"), 1);
    EXPECT_EQ(server.hits("/5/17/12.png"), 1);
    t += RETRY_BAD_TILE_S;
    for (const auto& key : {bomb, big}) view->_request(key);
    // After RETRY_BAD_TILE_S more, both keys are requested again.
    EXPECT_TRUE(view->_pending.count(bomb) && view->_pending.count(big));
    ASSERT_TRUE(pump_until([&] { return !view->_pending.count(bomb) && !view->_pending.count(big); }));
    EXPECT_EQ(server.hits("/5/17/11.png"), 2);
    EXPECT_EQ(server.hits("/5/17/12.png"), 2);
}

TEST_F(MapServerTest, ASlowServerServesTheTilesOnScreenFirst) {
    server.set_all({200, "", true});
    make(served());
    view->set_active(true);
    // The test waits until every worker is blocked on a stalled request.
    ASSERT_TRUE(pump_until([&] { return server.total_hits() >= WORKERS; }));
    // Twenty pans while the server stalls: the requests of the earlier views go.
    view->zoom = 6;
    for (int i = 0; i < 20; ++i) {
        view->center = {40.0, -100.0 + 10.0 * i};
        view->redraw();
    }
    const auto [w, h] = view->size();
    // 720 / 256 = 2 and 480 / 256 = 1 in integer division, so (2 + 2) × (1 + 2) = 12 tiles.
    const std::size_t on_screen = std::size_t((w / TILE + 2) * (h / TILE + 2));
    EXPECT_LE(view->_jobs.size(), on_screen);
    EXPECT_LE(view->_pending.size(), on_screen + WORKERS);
    server.release();
    ASSERT_TRUE(pump_until([&] { return of_type("rectangle").empty(); }));
    // The hits stay within what is on screen plus what the workers held, so requests from the
    // earlier pans never reached the server.
    EXPECT_LE(std::size_t(server.total_hits()), on_screen + WORKERS);
}

TEST_F(MapServerTest, GoingAwayCutsStalledDownloadsShort) {
    server.set_all({200, "", true});
    make(served());
    view->set_active(true);
    ASSERT_TRUE(pump_until([&] { return server.total_hits() >= WORKERS; }));
    auto t0 = std::chrono::steady_clock::now();
    view.reset();
    // With every worker stalled, destroying the view has to take under half of TILE_DEADLINE_S.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), TILE_DEADLINE_S / 2);
}

}  // namespace
