// The tour's geometry and text rules, as tables.
#include <gtest/gtest.h>

#include "walkthrough.hpp"

namespace {

using namespace zelvo::walkthrough;

TEST(TourRules, ClientAreaAndGeometry) {
    EXPECT_EQ(client_rect(10, 20, 30, 40), (Rect{10, 20, 50, 50}));
    EXPECT_EQ(geometry(client_rect(100, 50, 800, 600)), "800x600+100+50");
    // A monitor left of and above the primary one.
    EXPECT_EQ(geometry(client_rect(-1280, -20, 800, 600)), "800x600+-1280+-20");
}

TEST(TourRules, HoleShapes) {
    struct Case {
        const char* what;
        int x0, y0, x1, y1, ow, oh;
        Hole want;
    };
    const Case cases[] = {
        {"long and thin, wider than 60 %", 50, 300, 700, 320, 1000, 700, {42, 292, 708, 328, true}},
        {"large at the edges stays 2 inside", 0, 0, 1000, 500, 1000, 700, {2, 2, 998, 508, true}},
        {"small at the left edge moves right", 0, 300, 20, 320, 1000, 700, {4, 284.5, 55, 335.5, false}},
        {"small at the bottom right corner", 980, 690, 1000, 700, 1000, 700, {945, 658.5, 996, 696, false}},
    };
    for (const Case& c : cases) {
        Hole h = hole_for(c.x0, c.y0, c.x1, c.y1, c.ow, c.oh);
        EXPECT_EQ(h.round, c.want.round) << c.what;
        EXPECT_DOUBLE_EQ(h.x0, c.want.x0) << c.what;
        EXPECT_DOUBLE_EQ(h.y0, c.want.y0) << c.what;
        EXPECT_DOUBLE_EQ(h.x1, c.want.x1) << c.what;
        EXPECT_DOUBLE_EQ(h.y1, c.want.y1) << c.what;
    }
    // 180 x 100 in a 1000 x 100 area is exactly 18 %: an ellipse (the tests are strict).
    EXPECT_FALSE(hole_for(100, 0, 280, 100, 1000, 100).round);
    // One pixel more area than 18 %: the rounded rectangle.
    EXPECT_TRUE(hole_for(100, 0, 281, 100, 1000, 100).round);
}

TEST(TourRules, RoundedRectangleHasTwelvePointsClockwise) {
    const std::vector<double> want = {15, 20, 95, 20, 100, 20, 100, 25, 100, 75, 100, 80,
                                      95, 80, 15, 80, 10, 80, 10, 75, 10, 25, 10, 20};
    EXPECT_EQ(round_rect_points(10, 20, 100, 80, 5), want);
}

TEST(TourRules, RingColourAlternates) {
    EXPECT_STREQ(ring_colour(0), RING[0]);
    EXPECT_STREQ(ring_colour(1), RING[1]);
    EXPECT_STREQ(ring_colour(2), RING[0]);
}

TEST(TourRules, CardRoomAndWrap) {
    struct Case {
        int w, h, sw, sh;
        Avail room;
        int wrap1, wrap7;
    };
    const Case cases[] = {
        {1000, 700, 1920, 1080, {976, 676}, 430, 932},
        {300, 700, 1920, 1080, {276, 676}, 232, 232},
        {200, 100, 1920, 1080, {260, 220}, 216, 216},
        {3000, 2000, 1920, 1080, {1896, 1056}, 430, 1100},  // larger than the screen
    };
    for (const Case& c : cases) {
        Avail a = card_room(c.w, c.h, c.sw, c.sh);
        EXPECT_EQ(a, c.room) << c.w;
        EXPECT_EQ(plan_wrap(FIT_PLANS[0], a), c.wrap1) << c.w;
        EXPECT_EQ(plan_wrap(FIT_PLANS[6], a), c.wrap7) << c.w;
    }
    EXPECT_EQ(std::size(FIT_PLANS), 7u);
}

TEST(TourRules, CardPlacement) {
    struct Case {
        const char* what;
        std::optional<Hole> hole;
        int w, h, cw, ch;
        Point want;
    };
    const Case cases[] = {
        {"above, clamped left", Hole{100, 500, 300, 560, true}, 1000, 700, 480, 240, {8, 248}},
        {"no side has room", Hole{150, 200, 650, 400, true}, 800, 600, 480, 300, {308, 288}},
        {"no hole: centred", std::nullopt, 1000, 700, 480, 240, {260, 230}},
        {"below, centred under the hole", Hole{400, 100, 600, 150, false}, 1000, 700, 300, 200, {350, 162}},
        {"odd width keeps the half", Hole{400, 100, 600, 150, false}, 1000, 700, 301, 200, {349.5, 162}},
        {"right of a tall hole", Hole{100, 20, 300, 680, true}, 1000, 700, 300, 200, {312, 250}},
        {"left of a tall hole", Hole{600, 20, 900, 680, true}, 1000, 700, 300, 200, {288, 250}},
        {"card larger than the area", std::nullopt, 300, 200, 400, 300, {8, 8}},
    };
    for (const Case& c : cases) EXPECT_EQ(card_spot(c.hole, c.w, c.h, c.cw, c.ch), c.want) << c.what;
}

TEST(TourRules, HoleInsideTests) {
    const Hole oval{0, 0, 100, 50, false}, box{0, 0, 100, 50, true};
    EXPECT_TRUE(in_hole(oval, 50, 25));
    EXPECT_FALSE(in_hole(oval, 2, 2));  // outside the ellipse, inside its box
    EXPECT_TRUE(in_hole(box, 10, 10));
    EXPECT_FALSE(in_hole(box, 1, 1));   // cut off by the rounded corner
    EXPECT_FALSE(in_hole(box, 5, 5));
    EXPECT_TRUE(in_hole(box, 5, 5, 3));  // grown
    EXPECT_FALSE(in_hole(box, 50, 1, -3));
}

TEST(TourRules, BodyNotes) {
    TourStep s{"Map", 4, TourTarget{"attr", "map_view"}, "Body."};
    EXPECT_EQ(body_text(s, false, true), "Body.\n\n(That control is not on screen right now.)");
    EXPECT_EQ(body_text(s, true, true), "Body.");
    EXPECT_EQ(body_text(s, true, false), "[Map: the highlighted control is described below.]\nBody.");
    s.target = TourTarget{"scope"};
    EXPECT_EQ(body_text(s, false, true), "Body.");
    s.target.reset();
    EXPECT_EQ(body_text(s, false, true), "Body.");
}

TEST(TourRules, ScriptHasNineteenSteps) {
    const auto& st = steps();
    ASSERT_EQ(st.size(), 19u);
    EXPECT_EQ(st[0].title, "Welcome to ZELVO");
    EXPECT_FALSE(st[16].tab);
    EXPECT_EQ(st[17].target, (TourTarget{"button", "Tutorial"}));
    EXPECT_EQ(st[18].tab, 0);
}

}  // namespace
