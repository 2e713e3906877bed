// The location query and fitting a window to the screen.
#include "deskstyle.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <charconv>

namespace zelvo::desk {

// ---------------------------------------------------------------- location

ProgramRunner location_runner() {
    // No location service on this platform: nothing is started, nothing is reported.
    return [](const std::vector<std::string>&, double) -> std::optional<std::string> {
        return std::nullopt;
    };
}

namespace {

std::vector<std::string> split_blank(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char32_t c : utf8_decode(text)) {
        if (is_space(c)) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            utf8_append(piece, c);
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

std::optional<double> parse_real(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<LatLon> parse_location(std::string_view output) {
    std::vector<std::string> pieces = split_blank(output);
    if (pieces.size() < 2) return std::nullopt;
    std::optional<double> lat = parse_real(pieces[0]);
    std::optional<double> lon = parse_real(pieces[1]);
    // NaN fails both comparisons, infinities fail the bounds.
    if (!lat || !lon || !(*lat >= -90.0 && *lat <= 90.0) || !(*lon >= -180.0 && *lon <= 180.0))
        return std::nullopt;
    return LatLon{*lat, *lon};
}

std::optional<LatLon> locate_windows(double timeout_s, const ProgramRunner& runner) {
    try {
        std::optional<std::string> out = runner(
            {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", std::string(LOCATE_SCRIPT)},
            timeout_s);
        if (!out) return std::nullopt;
        return parse_location(*out);
    } catch (...) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- screen

namespace {

// The desktop's work area as the window manager announces it (_NET_WORKAREA of the
// current desktop); none without a window manager that announces one. `wm_running`
// tells whether a window manager runs at all.
std::optional<Rect> announced_work_area(const std::string& display_name, bool& wm_running) {
    wm_running = false;
    Display* d = XOpenDisplay(display_name.c_str());
    if (!d) return std::nullopt;
    auto cardinals = [&](const char* name, long count, std::vector<long>& out) {
        Atom atom = XInternAtom(d, name, True);
        if (atom == None) return false;
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        const int got = XGetWindowProperty(d, DefaultRootWindow(d), atom, 0, count, False, AnyPropertyType, &type,
                                           &format, &n, &after, &data);
        if (got == Success && data && format == 32) {
            const long* values = reinterpret_cast<const long*>(data);
            out.assign(values, values + n);
        }
        if (data) XFree(data);
        return !out.empty();
    };
    std::vector<long> check, desktop, area;
    wm_running = cardinals("_NET_SUPPORTING_WM_CHECK", 1, check);
    std::optional<Rect> found;
    if (wm_running && cardinals("_NET_WORKAREA", 4 * 64, area) && area.size() >= 4) {
        std::size_t at = 0;
        if (cardinals("_NET_CURRENT_DESKTOP", 1, desktop) && desktop[0] >= 0 &&
            std::size_t(desktop[0]) * 4 + 4 <= area.size())
            at = std::size_t(desktop[0]) * 4;
        if (area[at + 2] > 0 && area[at + 3] > 0)
            found = Rect{int(area[at]), int(area[at + 1]), int(area[at + 2]), int(area[at + 3])};
    }
    XCloseDisplay(d);
    return found;
}

}  // namespace

Rect work_area(const tk::Widget& window) {
    int w = window.winfo_int("screenwidth");
    int h = window.winfo_int("screenheight");
    bool wm_running = false;
    if (auto area = announced_work_area(window.tcl({"winfo", "screen", window}).str(), wm_running)) return *area;
    // No window manager: no panel either, the whole screen is free.
    if (!wm_running) return {0, 0, w, h};
    // A window manager that announces no work area: room for a panel is kept.
    return {0, 0, w, std::max(h - 80, 300)};
}

FitPlan plan_fit(const Rect& area, int req_width, int req_height, int root_y, int margin, int caption) {
    int max_w = std::max(area.width - 2 * margin, 500);
    int max_h = std::max(area.height - 2 * margin - caption, 400);
    int w = std::min(req_width, max_w);
    int h = std::min(req_height, max_h);
    FitPlan plan{std::min(w, 480), std::min(h, 360), std::nullopt};
    if (w != req_width || h != req_height || root_y + req_height > area.top + area.height) {
        long long x = area.left + std::max<long long>(floor_div(area.width - w, 2), 0);
        long long y = area.top + margin;
        plan.geometry = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                        std::to_string(y);
    }
    return plan;
}

void fit_window_to_screen(const tk::Widget& window, int margin, int caption) {
    try {
        window.tcl({"update", "idletasks"});
        Rect area = work_area(window);
        FitPlan plan = plan_fit(area, window.winfo_int("reqwidth"), window.winfo_int("reqheight"),
                                window.winfo_int("rooty"), margin, caption);
        window.tcl({"wm", "minsize", window, plan.min_width, plan.min_height});
        // A window that fits keeps its place, and its size is fixed as it is: otherwise
        // it would follow its content's requests and grow past the screen when a larger
        // page is laid out later. Pages scroll inside it instead.
        window.tcl({"wm", "geometry", window,
                    plan.geometry ? *plan.geometry
                                  : std::to_string(window.winfo_int("reqwidth")) + "x" +
                                        std::to_string(window.winfo_int("reqheight"))});
    } catch (const tk::TclError&) {
        // The window keeps whatever was already set.
    }
}

}  // namespace zelvo::desk
