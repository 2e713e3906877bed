// The tour's geometry and text rules, free of any window.
#include <algorithm>
#include <cmath>

#include "walkthrough.hpp"

namespace zelvo::walkthrough {

// Keeps the position as given and raises width and height to at least 50 px each, so
// client_rect(0, 0, 30, 600) gives a 50 x 600 rectangle.
Rect client_rect(int x, int y, int w, int h) { return {x, y, std::max(w, 50), std::max(h, 50)}; }

// Builds Tk's WIDTHxHEIGHT+X+Y geometry string, so Rect{10, 20, 800, 600} becomes "800x600+10+20".
std::string geometry(const Rect& r) {
    // A negative position keeps its sign after the plus: "+-1280".
    return std::to_string(r.w) + "x" + std::to_string(r.h) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y);
}

// Turns a control's box, in overlay coordinates, into the shape cut out around it in an ow by oh
// overlay. A box covering more than 18 % of the overlay's area, or more than 60 % of its width,
// gets a rounded rectangle with round set true. That rectangle is padded by 8 px and kept 2 px
// inside the edges. Anything smaller gets an ellipse, with round false.
Hole hole_for(int x0, int y0, int x1, int y1, int ow, int oh) {
    const double w = x1 - x0, h = y1 - y0;
    const bool large = w * h > 0.18 * ow * oh || w > 0.6 * ow;
    if (large)
        return {double(std::max(x0 - 8, 2)), double(std::max(y0 - 8, 2)), double(std::min(x1 + 8, ow - 2)),
                double(std::min(y1 + 8, oh - 2)), true};
    const double cx = (x0 + x1) / 2.0, cy = (y0 + y1) / 2.0;
    // Each half-axis is 1.35 times half the box plus 12 px. For the box (10,10)-(110,30) in an 800
    // x 600 overlay, this gives centre (60, 20), rx 79.5 and ry 25.5.
    const double rx = w / 2.0 * 1.35 + 12, ry = h / 2.0 * 1.35 + 12;
    // dx and dy push the ellipse back so it stays 4 px inside the overlay. In the example above,
    // the left edge would sit at -19.5, so dx is 23.5 and dy is 9.5, and the hole becomes (4,
    // 4)-(163, 55).
    const double dx = std::max(4 - (cx - rx), 0.0) - std::max((cx + rx) - (ow - 4), 0.0);
    const double dy = std::max(4 - (cy - ry), 0.0) - std::max((cy + ry) - (oh - 4), 0.0);
    return {cx - rx + dx, cy - ry + dy, cx + rx + dx, cy + ry + dy, false};
}

// Lists 12 x,y pairs around the rectangle: two points on each side, r in from the corners, plus
// each corner itself. When drawn as a Tk polygon with -smooth 1, the corners act as spline control
// points. The sides stay straight and the corners curve over about r pixels.
std::vector<double> round_rect_points(double x0, double y0, double x1, double y1, double r) {
    return {x0 + r, y0, x1 - r, y0, x1, y0, x1, y0 + r, x1, y1 - r, x1, y1,
            x1 - r, y1, x0 + r, y1, x0, y1, x0, y1 - r, x0, y0 + r, x0, y0};
}

// Alternates between the two RING entries by the parity of pulse. Adding 2 before the second
// modulo keeps the index at 0 or 1 even when the count is negative: -3 gives -1 and then 1.
const char* ring_colour(int pulse) { return RING[((pulse % 2) + 2) % 2]; }

// The card's room is the smaller of the overlay and the screen, less a 24 px margin, but never
// below 260 x 220. A 1000 px overlay on an 800 px screen therefore allows 776 px.
Avail card_room(int w, int h, int sw, int sh) {
    return {std::max(std::min(w, sw) - 24, 260), std::max(std::min(h, sh) - 24, 220)};
}

// Caps a plan's wrap length at the room's width less 44 px, so with 400 px of room a plan that
// wraps at 430 px wraps at 356.
int plan_wrap(const FitPlan& plan, const Avail& room) { return std::min(plan.wrap, room.w - 44); }

// Tries below the hole, then above it, then right of it, then left of it. It takes the first side
// with the card's size plus 16 px free, leaving a 12 px gap. If no side fits, the card goes in the
// bottom-right corner; with no hole, it is centred.
Point card_spot(const std::optional<Hole>& hole, int w, int h, int cw, int ch) {
    double px, py;
    if (hole) {
        const auto [x0, y0, x1, y1, round] = *hole;
        (void)round;
        const double above = y0, below = h - y1;
        if (below >= ch + 16) {
            px = (x0 + x1) / 2 - cw / 2.0;
            py = y1 + 12;
        } else if (above >= ch + 16) {
            px = (x0 + x1) / 2 - cw / 2.0;
            py = y0 - ch - 12;
        } else if (w - x1 >= cw + 16) {
            px = x1 + 12;
            py = (y0 + y1) / 2 - ch / 2.0;
        } else if (x0 >= cw + 16) {
            px = x0 - cw - 12;
            py = (y0 + y1) / 2 - ch / 2.0;
        } else {
            px = w - cw - 12;
            py = h - ch - 12;
        }
    } else {
        px = (w - cw) / 2.0;
        py = (h - ch) / 2.0;
    }
    // Clamps into an 8 px margin. When the card is larger than the overlay, the inner max pins it
    // at 8, so its top-left corner stays on the overlay.
    px = std::min(std::max(8.0, px), std::max(8.0, double(w - cw - 8)));
    py = std::min(std::max(8.0, py), std::max(8.0, double(h - ch - 8)));
    return {px, py};
}

// For pixel row y, returns the half-open column range [first, second) inside the hole after
// growing it by grow px on each side. A negative grow shrinks the hole. Returns nothing when the
// row misses. The row is sampled at its centre line, y + 0.5.
std::optional<std::pair<int, int>> hole_columns(const Hole& hole, int y, double grow) {
    const double x0 = hole.x0 - grow, y0 = hole.y0 - grow, x1 = hole.x1 + grow, y1 = hole.y1 + grow;
    const double yc = y + 0.5;
    if (x1 <= x0 || y1 <= y0 || yc < y0 || yc > y1) return std::nullopt;
    // The span [a, b] of the row's centre line that lies inside the shape.
    double a, b;
    // round false is the ellipse, whose half-width at yc comes from its equation. For the hole
    // (0,0)-(100,50) and y 24, v is -0.02 and half is about 49.99, so the columns run 0 to 99 and
    // are returned as (0, 100).
    if (!hole.round) {
        const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, rx = (x1 - x0) / 2, ry = (y1 - y0) / 2;
        const double v = (yc - cy) / ry;
        if (v * v > 1.0) return std::nullopt;
        const double half = rx * std::sqrt(1.0 - v * v);
        a = cx - half;
        b = cx + half;
    } else {
        // The corner radius is 18, the radius that draw uses, moved out or in by grow and capped
        // at half the width and half the height.
        const double r = std::max(0.0, std::min({18.0 + grow, (x1 - x0) / 2, (y1 - y0) / 2}));
        // dy is zero in the straight middle band, which gives the full width. In a corner band, dy
        // is the depth into the corner, so the span narrows along the circle.
        const double dy = yc - std::clamp(yc, y0 + r, y1 - r);
        if (dy * dy > r * r) return std::nullopt;
        const double half = std::sqrt(r * r - dy * dy);
        a = x0 + r - half;
        b = x1 - r + half;
    }
    // Column x is inside when its centre x + 0.5 lies in [a, b].
    const int first = int(std::ceil(a - 0.5)), last = int(std::floor(b - 0.5));
    // A shape that covers no pixel centre on this row yields no columns.
    if (last < first) return std::nullopt;
    return std::pair{first, last + 1};
}

namespace {

// Appends row y of [from, to) less [cut_from, cut_to), clipped to [0, w).
void add_row(std::vector<Rect>& out, int y, int w, int from, int to, std::optional<std::pair<int, int>> cut) {
    from = std::max(from, 0);
    to = std::min(to, w);
    auto span = [&](int a, int b) {
        if (a < b) out.push_back({a, y, b - a, 1});
    };
    // With a cut, the row splits into the part left of it and the part right of it, and span drops
    // either piece if it is empty.
    if (!cut) return span(from, to);
    span(from, std::min(to, cut->first));
    span(std::max(from, cut->second), to);
}

}  // namespace

// Rows 0, 2, 4 and so on each get the full width less the hole's columns. A 600 px tall overlay
// therefore gives at most 300 rows of one or two rectangles each.
std::vector<Rect> dim_outline(const std::optional<Hole>& hole, int w, int h) {
    std::vector<Rect> out;
    for (int y = 0; y < h; y += 2) add_row(out, y, w, 0, w, hole ? hole_columns(*hole, y) : std::nullopt);
    return out;
}

// Each row keeps the band between the hole grown by 3 px and shrunk by 3 px, a 6 px strip centred
// on the outline where the 5 px ring is drawn. Rows that miss the shrunken shape keep the whole
// outer span.
std::vector<Rect> ring_outline(const Hole& hole, int w, int h) {
    std::vector<Rect> out;
    for (int y = 0; y < h; ++y)
        if (auto outer = hole_columns(hole, y, 3.0))
            add_row(out, y, w, outer->first, outer->second, hole_columns(hole, y, -3.0));
    return out;
}

// A missing target of any kind except "scope" gets a note that it is not on screen. A target that
// is found but cannot be marked by a hole gets a bracketed line naming the step. Otherwise the
// body stands alone.
std::string body_text(const TourStep& step, bool found, bool can_hole) {
    if (!found && step.target && step.target->kind != "scope")
        return step.body + "\n\n(That control is not on screen right now.)";
    if (found && !can_hole) return "[" + step.title + ": the highlighted control is described below.]\n" + step.body;
    return step.body;
}

}  // namespace zelvo::walkthrough
