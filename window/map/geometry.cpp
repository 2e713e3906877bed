// Web-Mercator geometry, the view operations (zoom, centre, fit) and the mouse.
#include "chartview.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zelvo::chartview {

namespace {

// Clamping to this latitude keeps sin(phi) away from ±1, so the logarithm in world_px stays finite
// and y stays roughly within 0..n.
constexpr double LAT_LIMIT = 85.0511;    // the projection's limit
// The centre is held inside the projection's limit, so a view centred at the edge still has some
// map on both sides.
constexpr double CENTER_LAT_LIMIT = 84.0;  // the view centre's limit
constexpr int MIN_SIDE = 50;
constexpr int ME_MIN_ZOOM = 9;
constexpr int FIT_MAX_ZOOM = 14;
constexpr int FIT_MARGIN = 80;

// World side in pixels is TILE·2^zoom; for example, zoom 3 is 8 tiles across. ldexp doubles
// exactly, with no pow rounding.
double world_size(int zoom) { return double(TILE) * std::ldexp(1.0, zoom); }

}  // namespace

// Longitude maps linearly to x, and latitude goes through the Mercator logarithm. Latitude 0 gives
// s = 0 and log(1) = 0, so y = n/2. Northern latitudes give smaller y, because y grows downward as
// on the canvas.
std::pair<double, double> world_px(double lat, double lon, int zoom) {
    const double n = world_size(zoom);
    const double phi = std::clamp(lat, -LAT_LIMIT, LAT_LIMIT) * std::numbers::pi / 180.0;
    const double s = std::sin(phi);
    const double x = (lon + 180.0) / 360.0 * n;
    const double y = (0.5 - std::log((1.0 + s) / (1.0 - s)) / (4.0 * std::numbers::pi)) * n;
    return {x, y};
}

// Inverse of world_px. Nothing is clamped, so an x outside 0..n yields a longitude beyond ±180;
// callers that store a centre pass it through _clamp_center.
std::pair<double, double> px_world(double x, double y, int zoom) {
    const double n = world_size(zoom);
    const double lon = x / n * 360.0 - 180.0;
    const double lat = std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * y / n))) * 180.0 / std::numbers::pi;
    return {lat, lon};
}

// ---------------------------------------------------------------- canvas and view

std::pair<int, int> MapView::size() const {
    // Each side is floored at MIN_SIDE, so a tiny or not yet mapped canvas still gives usable
    // sizes for centring, tile ranges and fitting.
    return {std::max(canvas.winfo_int("width"), MIN_SIDE), std::max(canvas.winfo_int("height"), MIN_SIDE)};
}

// This is the world-pixel position of the canvas's top-left corner, chosen so the centre falls in
// the middle of the canvas.
std::pair<double, double> MapView::_origin() const {
    const auto [w, h] = size();
    const auto [cx, cy] = world_px(center.lat, center.lon, zoom);
    return {cx - w / 2.0, cy - h / 2.0};
}

// A canvas position is the world position at the current zoom, minus the origin.
std::pair<double, double> MapView::to_canvas(double lat, double lon) const {
    const auto [ox, oy] = _origin();
    const auto [x, y] = world_px(lat, lon, zoom);
    return {x - ox, y - oy};
}

// Wraps longitude into -180..180 and clamps latitude to ±CENTER_LAT_LIMIT. For example, lon 190
// gives fmod(370, 360) = 10, and 10 - 180 = -170. Lon -190 gives fmod(-10, 360) = -10, then +360 =
// 350, and 350 - 180 = 170.
void MapView::_clamp_center() {
    double lon = std::fmod(center.lon + 180.0, 360.0);
    if (lon < 0) lon += 360.0;
    if (lon >= 360.0) lon -= 360.0;  // a tiny negative remainder rounds up to 360
    center = {std::clamp(center.lat, -CENTER_LAT_LIMIT, CENTER_LAT_LIMIT), lon - 180.0};
}

// Keeps the point under (px, py) fixed while zooming. It reads that point's lat/lon at the old
// zoom, projects it at the new zoom, and then picks the centre that puts it back at the same
// canvas pixel. Without x and y, the canvas centre is the anchor. A step that hits MIN_ZOOM or
// MAX_ZOOM returns without a redraw.
void MapView::_zoom_at(int step, std::optional<double> x, std::optional<double> y) {
    const int z = std::clamp(zoom + step, MIN_ZOOM, MAX_ZOOM);
    if (z == zoom) return;
    const auto [w, h] = size();
    const double px = x.value_or(w / 2.0), py = y.value_or(h / 2.0);
    const auto [ox, oy] = _origin();
    const auto [lat, lon] = px_world(ox + px, oy + py, zoom);
    zoom = z;
    const auto [nx, ny] = world_px(lat, lon, z);
    const auto [clat, clon] = px_world(nx - px + w / 2.0, ny - py + h / 2.0, z);
    center = {clat, clon};
    _clamp_center();
    redraw();
}

void MapView::zoom_in() { _zoom_at(1); }
void MapView::zoom_out() { _zoom_at(-1); }

void MapView::center_on_me() {
    if (!me) return;
    center = *me;
    // Keeps the current zoom when it is already deeper than ME_MIN_ZOOM.
    zoom = std::max(zoom, ME_MIN_ZOOM);
    redraw();
}

// The centre is the midpoint of the points' bounding box in degrees. Zooms are tried from MAX_ZOOM
// down, and the first whose pixel spread fits inside the canvas minus FIT_MARGIN wins, capped at
// FIT_MAX_ZOOM. A single point has zero spread, so it fits at once and gets min(MAX_ZOOM,
// FIT_MAX_ZOOM). When nothing fits, the zoom stays at MIN_ZOOM.
void MapView::fit_all() {
    std::vector<LatLon> pts;
    if (me) pts.push_back(*me);
    for (const auto& c : contacts) pts.push_back({c.lat, c.lon});
    if (pts.empty()) return;
    auto [lat_lo, lat_hi] = std::minmax_element(pts.begin(), pts.end(), [](auto& a, auto& b) { return a.lat < b.lat; });
    auto [lon_lo, lon_hi] = std::minmax_element(pts.begin(), pts.end(), [](auto& a, auto& b) { return a.lon < b.lon; });
    center = {(lat_lo->lat + lat_hi->lat) / 2.0, (lon_lo->lon + lon_hi->lon) / 2.0};
    const auto [w, h] = size();
    zoom = MIN_ZOOM;
    for (int z = MAX_ZOOM; z >= MIN_ZOOM; --z) {
        double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
        for (const auto& p : pts) {
            const auto [x, y] = world_px(p.lat, p.lon, z);
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
        if (x1 - x0 < w - FIT_MARGIN && y1 - y0 < h - FIT_MARGIN) {
            zoom = std::min(z, FIT_MAX_ZOOM);
            break;
        }
    }
    redraw();
}

// ---------------------------------------------------------------- mouse

void MapView::_press(const tk::Event& e) { _drag = Drag{e.x, e.y, center}; }

// Pans from the centre recorded at the press, not step by step, so rounding does not build up over
// a long drag. Redraws are throttled to one per DRAG_REDRAW_S, and _release draws the final state.
void MapView::_motion(const tk::Event& e) {
    if (!_drag) return;
    const double dx = e.x - _drag->x, dy = e.y - _drag->y;
    const auto [cx, cy] = world_px(_drag->center.lat, _drag->center.lon, zoom);
    const auto [lat, lon] = px_world(cx - dx, cy - dy, zoom);
    center = {lat, lon};
    _clamp_center();
    if (now() - _redraw_at > DRAG_REDRAW_S) redraw();
}

void MapView::_release(const tk::Event&) {
    _drag.reset();
    redraw();
}

// Only the sign of delta counts, so one wheel event is always exactly one zoom step.
void MapView::_wheel(const tk::Event& e) { _zoom_at(e.delta > 0 ? 1 : -1, e.x, e.y); }

}  // namespace zelvo::chartview
