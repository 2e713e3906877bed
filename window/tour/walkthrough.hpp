// walkthrough: the guided tour of the operator window.
//
// For each step of its script the tour selects a tab, dims the whole window except the
// control the step explains, circles that control with a pulsing ring and shows a card
// with the step's text and the buttons Back, Next and Skip tour. It finds controls by
// what the operator sees (captions of labelled frames and buttons), by a named control
// of the window, or as the whole page of the selected tab.
//
// The tour does not know the operator window's class: it talks to it through Host. The
// window-manager features it needs (opacity, a colour key, minimised state, shaping a
// window on X11) go through Platform, so the logic runs without a window manager.
//
// Threads: everything runs on the window thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tkwrap.hpp"

namespace zelvo::walkthrough {

inline constexpr const char* KEY = "#010203";  // the colour shown see-through
inline constexpr double DIM_ALPHA = 0.62;
inline constexpr const char* RING[2] = {"#ff2a2a", "#ff9a9a"};
inline constexpr int PULSE_MS = 500;
inline constexpr int POLL_MS = 150;
inline constexpr int SYNC_MS = 20;
inline constexpr int TARGET_POLLS = 20;  // polls that wait for a step's control to come on screen

// What a step points at: kind "labelframe", "button", "attr" (a named control of the
// window), "scope" (the selected tab's page) or another kind of control, and a caption
// or a name.
struct TourTarget {
    std::string kind;
    std::string name{};
    bool operator==(const TourTarget&) const = default;
};

struct TourStep {
    std::string title;
    std::optional<int> tab;              // notebook position; none: leave the tab
    std::optional<TourTarget> target;   // none: nothing to circle
    std::string body;
    std::string tip{};
};

// The default script (nineteen steps).
const std::vector<TourStep>& steps();
// The domain the map tiles come from, named in the Map step's tip.
inline constexpr const char* TILE_DOMAIN = "tile.openstreetmap.org";

// ------------------------------------------------------------ pure rules

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

// The hole cut around a control, in client coordinates: its box, and whether it is a
// rounded rectangle (else an ellipse).
struct Hole {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool round = false;
    bool operator==(const Hole&) const = default;
};

// The client rectangle with each side raised to at least 50 pixels.
Rect client_rect(int x, int y, int w, int h);
// The "WxH+X+Y" geometry of a window laid over rect (negative positions keep their sign).
std::string geometry(const Rect& r);
// The hole for a control at (x0, y0)-(x1, y1) in a client area ow by oh.
Hole hole_for(int x0, int y0, int x1, int y1, int ow, int oh);
// The 12 control points (x, y pairs) of a rectangle with corners rounded by r.
std::vector<double> round_rect_points(double x0, double y0, double x1, double y1, double r);
// The ring colour after `pulse` ticks.
const char* ring_colour(int pulse);

struct FitPlan {
    int title_pt, body_pt, tip_pt, wrap;
    bool operator==(const FitPlan&) const = default;
};
inline constexpr FitPlan FIT_PLANS[] = {{14, 10, 9, 430}, {14, 10, 9, 520}, {13, 9, 8, 520}, {12, 9, 8, 640},
                                        {11, 8, 7, 780},  {10, 8, 7, 940},  {9, 7, 7, 1100}};
// Room for the card in a client area w by h on a screen sw by sh.
struct Avail {
    int w, h;
    bool operator==(const Avail&) const = default;
};
Avail card_room(int w, int h, int sw, int sh);
// The wrap length a plan gets in that room.
int plan_wrap(const FitPlan& plan, const Avail& room);

// Where the card of size cw by ch goes in a client area w by h (client coordinates,
// fractions kept), beside the hole or centred without one, clamped 8 pixels inside.
struct Point {
    double x, y;
    bool operator==(const Point&) const = default;
};
Point card_spot(const std::optional<Hole>& hole, int w, int h, int cw, int ch);

// The pixel columns [first, second) of row y whose centres lie inside the hole grown by
// `grow` pixels (negative: shrunk), or none; rounded rectangles have corners of radius 18
// (grown with the box). Columns may lie outside the area.
std::optional<std::pair<int, int>> hole_columns(const Hole& hole, int y, double grow = 0.0);

// Outlines for shaping the overlay windows on X11, as rectangles one row high in rows from
// top to bottom and left to right within a row (the order the X server calls y-x banded).
// The dimming of a w by h area: every other row, starting with row 0 (a half shade through
// which the window underneath shows), less the hole's pixels. Stripes keep the outline at
// one or two rectangles a row; a finer screen (a checkerboard) would make every X region
// operation on the window crawl.
std::vector<Rect> dim_outline(const std::optional<Hole>& hole, int w, int h);
// The ring: the band from 3 pixels inside to 3 pixels outside the hole's edge.
std::vector<Rect> ring_outline(const Hole& hole, int w, int h);

// The text of the card's body for a step.
std::string body_text(const TourStep& step, bool found, bool can_hole);

// ------------------------------------------------------------ lookup

// The first widget under scope (scope included, depth first in Tk's child order) of
// `kind` ("" for any class) whose "text" starts with `text`, ignoring case and
// surrounding white space.
std::optional<tk::Widget> find_widget(tk::Interp& tk, const tk::Widget& scope, std::string_view kind,
                                      std::string_view text);

// ------------------------------------------------------------ seams

class Tour;

// What the tour needs of the operator window.
class Host {
public:
    virtual ~Host() = default;
    virtual tk::Interp& interp() = 0;
    virtual tk::Widget notebook() = 0;
    // A named control of the window ("log", "map_view"), or none.
    virtual std::optional<tk::Widget> control(const std::string& name) = 0;
    // The running tour, or nullptr when it stops. The window must not destroy the tour
    // from here: stop() is still running.
    virtual void set_tour(Tour* tour) = 0;
};

// Window-manager features. The attribute calls throw tk::TclError when refused.
class Platform {
public:
    virtual ~Platform() = default;
    virtual void set_alpha(const tk::Widget& top, double alpha) = 0;
    virtual void set_colour_key(const tk::Widget& top, const std::string& colour) = 0;
    virtual std::string state(const tk::Widget& top) = 0;  // "normal", "iconic", "withdrawn", ...
    virtual void withdraw(const tk::Widget& top) = 0;
    virtual void deiconify(const tk::Widget& top) = 0;
    // Shaping (X Shape extension): whether top-level windows can be given any outline.
    virtual bool can_shape() = 0;
    // Limits the top-level window top to the union of `keep` (window coordinates, y-x
    // banded as made by dim_outline); an empty list hides the whole window.
    virtual void shape(const tk::Widget& top, const std::vector<Rect>& keep) = 0;
    // The outline top was given, as the X server reports it; none when it has none.
    virtual std::optional<std::vector<Rect>> outline(const tk::Widget& top) = 0;
};

// Tk's own attributes, and the X Shape extension where the display has it.
std::unique_ptr<Platform> make_platform(tk::Interp& tk);

// ------------------------------------------------------------ the tour

class Tour {
public:
    using Colors = std::map<std::string, std::string>;
    // platform: nullptr for make_platform().
    Tour(Host& app, Colors colors, std::vector<TourStep> script = {},
         std::function<void(bool)> on_close = {}, std::shared_ptr<Platform> platform = nullptr);
    ~Tour();
    Tour(const Tour&) = delete;
    Tour& operator=(const Tour&) = delete;

    void start();
    void stop(bool completed = false);
    void next();
    void back();
    void show(int i);

    // ---- state, for the window and for tests
    bool active = false;
    int i = 0;
    bool can_hole = true;
    bool keyed = false;   // the dimming window took the colour key
    bool shaped = false;  // the hole is cut by shaping (no colour key)
    int pulse = 0;
    std::optional<Rect> geom;
    std::optional<std::string> start_tab;
    std::optional<tk::Widget> target;
    std::optional<Hole> hole;
    const std::vector<TourStep>& script() const { return steps_; }

    tk::Widget root, dim, dim_canvas, shield, ring, ring_canvas, card;
    tk::Widget lbl_step, lbl_title, lbl_body, lbl_tip, btn_skip, btn_next, btn_back;

    // Timer callbacks and handlers (public for tests).
    void on_root_configure();
    void sync();
    void poll();
    void tick_pulse();
    void restack();
    Rect client() const;
    std::optional<tk::Widget> find_target(const std::optional<TourTarget>& spec);
    void reveal(const tk::Widget& w);
    // Has the toolkit map w where its page is shown but its canvas has not drawn it yet.
    void bring_up(const tk::Widget& w);
    std::size_t pending_timers() const { return after_.size() + (sync_timer_ ? 1 : 0); }

private:
    void build_card();
    void fit_card(int w, int h);
    void place_card(const std::optional<Hole>& hole);
    void place_windows();
    std::optional<Hole> hole_of(const std::optional<tk::Widget>& target);
    void draw();
    void draw_ring();
    void round_rect(const tk::Widget& c, const Hole& h, double r, std::initializer_list<tk::Value> opts);
    void after(int ms, void (Tour::*fn)());
    void unbind_root(const char* sequence, const tk::Command& cmd);
    void check_colors() const;
    // The overlay windows that are shown: all four with a colour key; without one the
    // shield would be opaque, and without shaping the dimming and the ring would be too.
    std::vector<tk::Widget> shown() const;
    std::vector<tk::Widget> overlay() const { return {dim, shield, ring, card}; }
    void hold_focus();

    Host& app_;
    tk::Interp& tk_;
    Colors colors_;
    std::vector<TourStep> steps_;
    std::function<void(bool)> on_close_;
    std::shared_ptr<Platform> platform_;
    std::vector<tk::TimerId> after_;
    tk::TimerId sync_timer_ = 0;
    bool sync_pending_ = false;
    int target_polls_ = 0;
    std::optional<Hole> ring_shape_;
    std::vector<tk::Command> cmds_;  // buttons and key bindings of this run
    tk::Command cfg_bind_, focus_bind_;
};

}  // namespace zelvo::walkthrough
