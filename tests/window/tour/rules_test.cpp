// The tour's geometry and text rules, as tables.
#include <algorithm>
#include <iterator>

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

// Whether the point (x, y) lies inside the hole grown by `grow`, measured directly.
bool in_hole(const Hole& hole, double x, double y, double grow = 0.0) {
    const double x0 = hole.x0 - grow, y0 = hole.y0 - grow, x1 = hole.x1 + grow, y1 = hole.y1 + grow;
    if (x1 <= x0 || y1 <= y0 || x < x0 || x > x1 || y < y0 || y > y1) return false;
    if (!hole.round) {
        const double u = (x - (x0 + x1) / 2) / ((x1 - x0) / 2), v = (y - (y0 + y1) / 2) / ((y1 - y0) / 2);
        return u * u + v * v <= 1.0;
    }
    // Distance to the inner rectangle whose corners are the centres of the round corners.
    const double r = std::max(0.0, std::min({18.0 + grow, (x1 - x0) / 2, (y1 - y0) / 2}));
    const double qx = std::clamp(x, x0 + r, x1 - r), qy = std::clamp(y, y0 + r, y1 - r);
    return (x - qx) * (x - qx) + (y - qy) * (y - qy) <= r * r;
}

bool in_columns(const Hole& h, int x, int y, double grow = 0.0) {
    const auto cols = hole_columns(h, y, grow);
    return cols && x >= cols->first && x < cols->second;
}

TEST(TourRules, HoleColumnsAtTheCorners) {
    const Hole oval{0, 0, 100, 50, false}, box{0, 0, 100, 50, true};
    EXPECT_TRUE(in_columns(oval, 50, 25));
    EXPECT_FALSE(in_columns(oval, 2, 2));  // outside the ellipse, inside its box
    EXPECT_TRUE(in_columns(box, 10, 10));
    EXPECT_FALSE(in_columns(box, 1, 1));  // cut off by the rounded corner
    EXPECT_FALSE(in_columns(box, 4, 4));
    EXPECT_TRUE(in_columns(box, 4, 4, 3));  // grown
    EXPECT_FALSE(in_columns(box, 50, 1, -3));
    EXPECT_FALSE(hole_columns(box, -1));
    EXPECT_FALSE(hole_columns(Hole{10, 10, 10, 40, false}, 20));  // no width
}

TEST(TourRules, HoleColumnsAgreeWithTheInsideTest) {
    // Every pixel of a grid: inside the row's columns exactly when its centre is in the
    // hole, for both shapes, fractional boxes, grown, shrunk and thinner than the corners.
    const Hole holes[] = {{10, 5, 70, 45, false}, {10.3, 5.7, 69.6, 44.2, false}, {8, 6, 72, 50, true},
                          {20, 20, 30, 26, true}};
    for (const Hole& h : holes)
        for (double grow : {0.0, 3.0, -3.0})
            for (int y = 0; y < 60; ++y) {
                const auto cols = hole_columns(h, y, grow);
                for (int x = 0; x < 90; ++x) {
                    const bool in = cols && x >= cols->first && x < cols->second;
                    ASSERT_EQ(in, in_hole(h, x + 0.5, y + 0.5, grow))
                        << "hole " << h.x0 << "," << h.y0 << " round " << h.round << " grow " << grow << " at " << x
                        << "," << y;
                }
            }
}

TEST(TourRules, OutlinesOfTheDimmingAndTheRing) {
    // No hole: every other row, whole.
    EXPECT_EQ(dim_outline(std::nullopt, 4, 5), (std::vector<Rect>{{0, 0, 4, 1}, {0, 2, 4, 1}, {0, 4, 4, 1}}));
    // A hole splits its rows in two, clipped at the edges of the area, in left-to-right order.
    const Hole box{-20, 10, 30, 40, true};  // 20 pixels off the left edge, corners of radius 15
    const auto dim = dim_outline(box, 100, 50);
    EXPECT_EQ(dim[4], (Rect{0, 8, 100, 1}));
    EXPECT_EQ(dim[5], (Rect{19, 10, 81, 1}));  // the rounded corner's top row
    EXPECT_EQ(dim[12], (Rect{30, 24, 70, 1}));  // the full width of the hole
    const Hole oval{40, 10, 60, 40, false};
    auto row = [](const std::vector<Rect>& rs, int y) {
        std::vector<Rect> out;
        std::copy_if(rs.begin(), rs.end(), std::back_inserter(out), [y](const Rect& r) { return r.y == y; });
        return out;
    };
    EXPECT_EQ(row(dim_outline(oval, 100, 50), 24), (std::vector<Rect>{{0, 24, 40, 1}, {60, 24, 40, 1}}));
    for (const Rect& r : dim_outline(oval, 100, 50)) {
        EXPECT_EQ(r.y % 2, 0);
        EXPECT_EQ(r.h, 1);
        EXPECT_FALSE(r.x < 50 && 50 < r.x + r.w && r.y > 12 && r.y < 38) << r.y;  // nothing over the middle
    }
    // The ring: a band 3 pixels either side of the edge, two pieces where it crosses a row twice.
    const auto ring = ring_outline(oval, 100, 50);
    EXPECT_EQ(ring.front().y, 7);
    EXPECT_EQ(ring.back().y, 42);
    EXPECT_EQ(row(ring, 25), (std::vector<Rect>{{37, 25, 6, 1}, {57, 25, 6, 1}}));
    EXPECT_EQ(row(ring, 8).size(), 1u);  // the top of the band, above the hole
    EXPECT_TRUE(ring_outline(Hole{200, 200, 300, 300, false}, 100, 50).empty());  // beyond the area
    // Rows always go top to bottom and, within a row, left to right.
    for (std::size_t k = 1; k < ring.size(); ++k) {
        const Rect &a = ring[k - 1], &b = ring[k];
        EXPECT_TRUE(a.y < b.y || (a.y == b.y && a.x + a.w <= b.x)) << k;
    }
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
