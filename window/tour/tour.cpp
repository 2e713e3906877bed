// The tour controller: start, steps, stop, and keeping the overlay over the main window.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include "deskstyle.hpp"
#include "walkthrough.hpp"

namespace zelvo::walkthrough {

using tk::TclError;
using tk::Value;
using tk::Widget;

namespace {

// Trims whitespace at both ends and lowercases each byte, so "  Transmit " and "transmit" compare
// equal.
std::string folded(std::string_view s) {
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The Tk classes that count as each kind of control.
const std::map<std::string, std::pair<std::string, std::string>, std::less<>>& kinds() {
    // Maps each kind to its themed and its classic Tk class. A kind not listed here, such as
    // "attr", makes find_widget return nothing.
    static const std::map<std::string, std::pair<std::string, std::string>, std::less<>> table = {
        {"button", {"TButton", "Button"}},          {"check", {"TCheckbutton", "Checkbutton"}},
        {"radio", {"TRadiobutton", "Radiobutton"}}, {"labelframe", {"TLabelframe", "Labelframe"}},
        {"label", {"TLabel", "Label"}},
    };
    return table;
}

// Depth first from w in Tk's child order; stops as soon as visit returns true.
bool walk(tk::Interp& tk, const Widget& w, const std::function<bool(const Widget&)>& visit) {
    // Visits the parent before its children and returns true once any visit has returned true.
    if (visit(w)) return true;
    for (const std::string& child : w.tcl({"winfo", "children", w}).to_strings())
        if (walk(tk, tk.widget(child), visit)) return true;
    return false;
}

// Gives Tk a font list of {family, size} with an optional style, as in {family, 14, bold}.
std::vector<Value> font(const Widget& any, int pt, const char* style = nullptr) {
    std::vector<Value> f{desk::font_family(any, "Segoe UI"), pt};
    if (style) f.emplace_back(style);
    return f;
}

}  // namespace

// Returns the first widget, in depth-first order from scope, whose folded caption starts with the
// folded text. An empty kind accepts any class. Widgets without a -text option raise TclError and
// are skipped.
std::optional<Widget> find_widget(tk::Interp& tk, const Widget& scope, std::string_view kind, std::string_view text) {
    const std::string want = folded(text);
    const std::pair<std::string, std::string>* classes = nullptr;
    if (!kind.empty()) {
        auto it = kinds().find(kind);
        if (it == kinds().end()) return std::nullopt;
        classes = &it->second;
    }
    std::optional<Widget> found;
    walk(tk, scope, [&](const Widget& w) {
        if (classes) {
            const std::string cls = w.widget_class();
            if (cls != classes->first && cls != classes->second) return false;
        }
        std::string label;
        try {
            label = folded(w.cget("-text").str());
        } catch (const TclError&) {
            return false;  // no caption
        }
        if (!label.starts_with(want)) return false;
        found = w;
        return true;
    });
    return found;
}

// ---------------------------------------------------------------- life of a run

Tour::Tour(Host& app, Colors colors, std::vector<TourStep> script, std::function<void(bool)> on_close,
           std::shared_ptr<Platform> platform)
    : root(app.interp().root()),
      app_(app),
      tk_(app.interp()),
      colors_(std::move(colors)),
      steps_(script.empty() ? steps() : std::move(script)),
      on_close_(std::move(on_close)),
      platform_(platform ? std::move(platform) : std::shared_ptr<Platform>(make_platform(app.interp()))) {}

// Cancels the timers even when the tour has already stopped. Unlike stop, it neither restores the
// tab, clears the host's tour pointer nor calls on_close.
Tour::~Tour() {
    // A window that goes while its tour runs: take everything of the run away, quietly.
    for (auto id : after_) tk_.cancel(id);
    if (sync_timer_) tk_.cancel(sync_timer_);
    if (!active) return;
    active = false;
    try {
        unbind_root("<Configure>", cfg_bind_);
        unbind_root("<FocusIn>", focus_bind_);
    } catch (const TclError&) {
    }
    for (const Widget& w : {card, ring, shield, dim})
        try {
            if (w.valid()) w.destroy();
        } catch (const TclError&) {
        }
}

// build_card reads these three entries with at, so a missing one fails here with std::out_of_range
// instead.
void Tour::check_colors() const {
    for (const char* key : {"bg", "fg", "dim"})
        if (!colors_.contains(key)) throw std::out_of_range(std::string("tour palette lacks \"") + key + "\"");
}

// Keeps each timer id in after_ so that stop and the destructor can cancel it. Otherwise the
// callback could run on a destroyed Tour.
void Tour::after(int ms, void (Tour::*fn)()) {
    after_.push_back(tk_.after(ms, [this, fn] { (this->*fn)(); }));
}

// A second call while the tour is running does nothing.
void Tour::start() {
    if (active) return;
    // The card needs these colours: fail before anything is shown or bound.
    check_colors();
    active = true;
    can_hole = true;
    keyed = shaped = false;
    // Flushes pending layout so the tab and window sizes read below are current.
    tk_.update_idletasks();
    Widget nb = app_.notebook();
    // Remembers the selected tab so stop can select it again.
    start_tab.reset();
    try {
        std::string sel = nb.call({"select"}).str();
        if (!sel.empty()) start_tab = sel;
    } catch (const TclError&) {
    }
    app_.set_tour(this);

    dim = tk_.make("toplevel", root, {}, "tourdim");
    dim.tcl({"wm", "overrideredirect", dim, 1});
    dim.tcl({"wm", "transient", dim, root});
    // In keyed mode the whole dim window is translucent, and pixels drawn in KEY become
    // see-through; that is how the hole appears. If the platform refuses, no hole can be cut and
    // the window is made fully transparent.
    try {
        platform_->set_alpha(dim, DIM_ALPHA);
        platform_->set_colour_key(dim, KEY);
        keyed = true;
    } catch (const TclError&) {
        can_hole = false;
        try {
            platform_->set_alpha(dim, 0.0);
        } catch (const TclError&) {
            // Nothing is dimmed either way; the platform layer below takes over.
        }
    }
    // In shaped mode the window is opaque, and the shade comes from drawing only every other row.
    if (!keyed && platform_->can_shape()) {
        // No colour key: the hole is cut out of the window's outline instead.
        shaped = can_hole = true;
        try {
            platform_->set_alpha(dim, 1.0);
        } catch (const TclError&) {
        }
    }
    dim_canvas = dim.make("canvas", {"-background", "#000000", "-highlightthickness", 0, "-borderwidth", 0}, "c");
    dim_canvas.pack({"-fill", "both", "-expand", 1});

    // A nearly invisible window over the main window that takes its clicks. shown lists it only in
    // keyed mode.
    shield = tk_.make("toplevel", root, {}, "tourshield");
    shield.tcl({"wm", "overrideredirect", shield, 1});
    try {
        platform_->set_alpha(shield, 0.01);
    } catch (const TclError&) {
    }
    shield.make("canvas", {"-background", "#000000", "-highlightthickness", 0, "-borderwidth", 0, "-cursor", "arrow"})
        .pack({"-fill", "both", "-expand", 1});

    // The ring window's background is KEY, so only the ring strokes drawn on it remain visible.
    ring = dim.make("toplevel", {}, "ring");
    ring.tcl({"wm", "overrideredirect", ring, 1});
    ring.tcl({"wm", "transient", ring, root});
    try {
        platform_->set_colour_key(ring, KEY);
    } catch (const TclError&) {
    }
    ring_canvas = ring.make("canvas", {"-background", KEY, "-highlightthickness", 0, "-borderwidth", 0}, "c");
    ring_canvas.pack({"-fill", "both", "-expand", 1});

    build_card();
    // Binds the keys on every overlay window so they work whichever window has focus. cmds_ keeps
    // the commands alive.
    for (const Widget& w : overlay()) {
        cmds_.push_back(tk_.bind(w.path(), "<Escape>", [this](const tk::Event&) { stop(); }));
        cmds_.push_back(tk_.bind(w.path(), "<Right>", [this](const tk::Event&) { next(); }));
        cmds_.push_back(tk_.bind(w.path(), "<Return>", [this](const tk::Event&) { next(); }));
        cmds_.push_back(tk_.bind(w.path(), "<Left>", [this](const tk::Event&) { back(); }));
    }
    // Windows that would show as solid black stay unmapped.
    const auto visible = shown();
    for (const Widget& w : overlay())
        if (std::find(visible.begin(), visible.end(), w) == visible.end()) platform_->withdraw(w);
    place_windows();
    show(0);
    // These bindings are added to the root's existing ones, which is why unbind_root later removes
    // only this line.
    cfg_bind_ = tk_.bind(root.path(), "<Configure>", [this](const tk::Event&) { on_root_configure(); }, true);
    focus_bind_ = tk_.bind(root.path(), "<FocusIn>", [this](const tk::Event&) { restack(); }, true);
    after(POLL_MS, &Tour::poll);
    after(PULSE_MS, &Tour::tick_pulse);
}

// Keyed mode shows every overlay window. Shaped mode shows dim, ring and card but not the shield.
// Otherwise only the card is shown.
std::vector<Widget> Tour::shown() const {
    if (keyed) return overlay();
    if (shaped) return {dim, ring, card};
    return {card};
}

void Tour::hold_focus() {
    if (keyed) return;  // the shield takes the clicks
    // Without the shield the card holds the pointer and the keys, so the window
    // underneath cannot be operated while the tour runs.
    try {
        card.tcl({"grab", "set", card});
    } catch (const TclError&) {
    }
}

// Reads the root's binding script for the sequence and writes it back without the lines that
// mention this command's name. An empty name means nothing was bound.
void Tour::unbind_root(const char* sequence, const tk::Command& cmd) {
    if (cmd.name().empty()) return;
    // Only our own line goes; the window's other bindings of the event stay.
    std::istringstream in(tk_.call({"bind", root, sequence}).str());
    std::string line, kept;
    while (std::getline(in, line))
        if (!line.empty() && line.find(cmd.name()) == std::string::npos) kept += line + "\n";
    tk_.call({"bind", root, sequence, kept});
}

// Cancels the timers first, so none of them fires on windows that are being destroyed.
void Tour::stop(bool completed) {
    if (!active) return;
    active = false;
    for (auto id : after_) tk_.cancel(id);
    after_.clear();
    if (sync_timer_) tk_.cancel(sync_timer_);
    sync_timer_ = 0;
    sync_pending_ = false;
    for (const char* seq : {"<Configure>", "<FocusIn>"}) try {
            unbind_root(seq, std::string(seq) == "<Configure>" ? cfg_bind_ : focus_bind_);
        } catch (const TclError&) {
        }
    // The keyboard goes back to the main window before the card that holds it goes. Tk can
    // otherwise keep the destroyed card as the display's focus window (seen after a grab
    // on the card), and the next forced focus, in the next run, reads the dead window.
    try {
        root.tcl({"focus", "-force", root});
    } catch (const TclError&) {
    }
    // Resetting each handle to an empty Widget makes the later valid() checks in draw, sync and
    // restack fail.
    for (Widget* w : {&card, &ring, &shield, &dim}) {
        try {
            if (w->valid()) w->destroy();
        } catch (const TclError&) {
        }
        *w = Widget();
    }
    target.reset();
    app_.set_tour(nullptr);
    if (start_tab && !start_tab->empty()) try {
            app_.notebook().call({"select", *start_tab});
        } catch (const TclError&) {
        }
    // The callback may end this object's life: nothing of it is used afterwards.
    auto on_close = on_close_;
    if (on_close) on_close(completed);
}

void Tour::next() {
    if (!active) return;
    // On the last step, Next acts as Finish and reports the tour as completed.
    if (i >= int(steps_.size()) - 1) stop(true);
    else show(i + 1);
}

void Tour::back() {
    if (active && i > 0) show(i - 1);
}

// Selects the tab by position, and flushes layout so that the newly shown page exists for the
// lookup. It then scrolls the control into view and makes sure it is mapped. Finally it redraws
// and forces focus onto the card so the arrow keys reach its bindings.
void Tour::show(int at) {
    i = at;
    const TourStep& step = steps_[std::size_t(at)];
    Widget nb = app_.notebook();
    if (step.tab) try {
            auto tabs = nb.call({"tabs"}).to_list();
            if (*step.tab >= 0 && std::size_t(*step.tab) < tabs.size()) nb.call({"select", tabs[*step.tab]});
        } catch (const TclError&) {
        }
    tk_.update_idletasks();
    auto found = find_target(step.target);
    if (found) {
        reveal(*found);
        tk_.update_idletasks();
        bring_up(*found);
    }
    // This gives poll a few more chances to cut the hole if the control only becomes viewable
    // later.
    target_polls_ = TARGET_POLLS;
    lbl_step.configure({"-text", "Step " + std::to_string(at + 1) + " of " + std::to_string(steps_.size())});
    lbl_title.configure({"-text", step.title});
    lbl_body.configure({"-text", body_text(step, found.has_value(), can_hole)});
    lbl_tip.configure({"-text", step.tip.empty() ? std::string() : "Tip: " + step.tip});
    btn_next.configure({"-text", at == int(steps_.size()) - 1 ? "Finish" : "Next"});
    btn_back.configure({"-state", at == 0 ? "disabled" : "normal"});
    target = found;
    draw();
    card.tcl({"focus", "-force", card});
    hold_focus();
}

// ---------------------------------------------------------------- following the main window

void Tour::on_root_configure() {
    if (!active || sync_pending_) return;
    sync_pending_ = true;
    try {
        sync_timer_ = tk_.after(SYNC_MS, [this] {
            sync_timer_ = 0;
            sync();
        });
    } catch (const TclError&) {
        sync_pending_ = false;
    }
}

// A binding on the root also sees Configure events from its descendants. Comparing against geom
// skips redraws when the window has not moved or been resized.
void Tour::sync() {
    sync_pending_ = false;
    if (!active || !dim.valid()) return;
    try {
        if (platform_->state(root) == "iconic") return;
        if (geom && client() == *geom) return;
        place_windows();
        if (target) reveal(*target);
        draw();
    } catch (const TclError&) {
    }
}

// Reschedules itself every POLL_MS. While the main window is minimised it withdraws the overlay;
// once the window is back it maps the overlay again, restacks it and re-places it if it has moved.
void Tour::poll() {
    if (!active) return;
    try {
        if (platform_->state(root) == "iconic") {
            for (const Widget& w : shown()) platform_->withdraw(w);
        } else {
            bool back_again = false;
            for (const Widget& w : shown())
                if (platform_->state(w) == "withdrawn") {
                    platform_->deiconify(w);
                    back_again = true;
                }
            restack();
            if (!geom || client() != *geom) {
                place_windows();
                if (target) reveal(*target);
                draw();
            } else if (target && !hole && can_hole && target_polls_ > 0) {
                // The step's control was not on screen yet when the step was shown: cut the
                // hole once it is, for a few polls.
                --target_polls_;
                if (target->winfo_int("viewable")) draw();
            }
            // Sets the grab on the card again after its windows return.
            if (back_again) hold_focus();
        }
    } catch (const TclError&) {
    }
    after(POLL_MS, &Tour::poll);
}

// Raises a window that is shown; a withdrawn one is left alone (raising it would wait for
// a window manager that may not be there).
static void lift(const Widget& w) {
    if (w.valid() && w.winfo_int("ismapped")) w.tcl({"raise", w});
}

// Runs on every FocusIn at the root and on every poll, so that the main window never ends up above
// its overlay.
void Tour::restack() {
    if (!active || !dim.valid()) return;
    try {
        for (const Widget& w : overlay()) lift(w);
    } catch (const TclError&) {
    }
}

// ---------------------------------------------------------------- lookup and scrolling

std::optional<Widget> Tour::find_target(const std::optional<TourTarget>& spec) {
    // "attr" asks the host for the control, and "scope" returns the current page itself. A
    // labelframe is searched for on the current page first. Every other kind is searched for from
    // the root.
    if (!spec || spec->kind.empty()) return std::nullopt;
    try {
        Widget nb = app_.notebook();
        auto page = [&]() -> std::optional<Widget> {
            std::string p = nb.call({"select"}).str();
            if (p.empty()) return std::nullopt;
            return tk_.widget(p);
        };
        if (spec->kind == "attr") {
            auto w = app_.control(spec->name);
            if (w && w->valid() && w->exists()) return w;
            return std::nullopt;
        }
        if (spec->kind == "scope") return page();
        Widget scope = root;
        nb.call({"index", "current"});
        if (spec->kind == "labelframe")
            if (auto p = page()) scope = *p;
        auto w = find_widget(tk_, scope, spec->kind, spec->name);
        // If the search on the page fails, the whole window is searched as a fallback.
        if (!w && !(scope == root)) w = find_widget(tk_, root, spec->kind, spec->name);
        return w;
    } catch (const TclError&) {
        return std::nullopt;
    }
}

void Tour::bring_up(const Widget& w) {
    try {
        // Does nothing when the control is already viewable.
        if (w.winfo_int("viewable")) return;
        // A canvas maps the controls it holds only when it redraws, and it redraws a page
        // shown again only on an Expose event, which X does not send while the tour's own
        // windows cover the page: the canvases above the control are exposed here instead.
        for (Widget c = w.parent(); c.valid(); c = c.parent()) {
            if (c.widget_class() != "Canvas" || !c.winfo_int("ismapped")) continue;
            tk_.call({"event", "generate", c, "<Expose>", "-x", 0, "-y", 0, "-width", c.winfo_int("width"),
                      "-height", c.winfo_int("height"), "-when", "now"});
        }
        tk_.update_idletasks();
    } catch (const TclError&) {
    }
}

// Scrolls the control's scroll frame so the control sits 24 px below the top. A control 500 px
// down an inner frame 2000 px high moves the view to 0.238. A negative result is clamped to 0.
void Tour::reveal(const Widget& w) {
    desk::ScrollFrame* sf = desk::ScrollFrame::page_of(w);
    if (!sf) return;
    try {
        tk_.update_idletasks();
        const double y = w.winfo_int("rooty") - sf->inner().winfo_int("rooty");
        const double total = std::max(sf->inner().winfo_int("height"), 1);
        sf->canvas().call({"yview", "moveto", std::max((y - 24) / total, 0.0)});
        tk_.update_idletasks();
    } catch (const TclError&) {
    }
}

// ---------------------------------------------------------------- overlay

Rect Tour::client() const {
    // The main window's client area in screen coordinates, never smaller than 50 x 50.
    return client_rect(root.winfo_int("rootx"), root.winfo_int("rooty"), root.winfo_int("width"),
                       root.winfo_int("height"));
}

void Tour::place_windows() {
    const Rect r = client();
    // Stores geom so that poll and sync can tell when the window has moved.
    geom = r;
    for (const Widget& w : {dim, shield, ring}) {
        w.tcl({"wm", "geometry", w, geometry(r)});
        tk_.update_idletasks();
        lift(w);
    }
    lift(card);
}

std::optional<Hole> Tour::hole_of(const std::optional<Widget>& t) {
    if (!t) return std::nullopt;
    try {
        // An unmapped control gets no hole, so the card is placed as if there were no target.
        if (!t->winfo_int("viewable")) return std::nullopt;
        const Rect c = client();
        const int x0 = t->winfo_int("rootx") - c.x, y0 = t->winfo_int("rooty") - c.y;
        return hole_for(x0, y0, x0 + t->winfo_int("width"), y0 + t->winfo_int("height"), c.w, c.h);
    } catch (const TclError&) {
        return std::nullopt;
    }
}

void Tour::round_rect(const Widget& c, const Hole& h, double r, std::initializer_list<Value> opts) {
    std::vector<Value> args{"create", "polygon"};
    for (double v : round_rect_points(h.x0, h.y0, h.x1, h.y1, r)) args.emplace_back(v);
    args.emplace_back("-smooth");
    args.emplace_back(1);
    args.insert(args.end(), opts.begin(), opts.end());
    c.call(args);
}

// Redraws everything. The dim canvas gets a black sheet with the hole painted in KEY. The ring
// follows the same shape, and in shaped mode both window outlines are recut. The card is then
// placed around the hole, or centred when there is none.
void Tour::draw() {
    if (!dim.valid()) return;
    const Rect c = client();
    hole = can_hole ? hole_of(target) : std::nullopt;
    dim_canvas.call({"delete", "all"});
    ring_canvas.call({"delete", "all"});
    dim_canvas.call({"create", "rectangle", 0, 0, c.w, c.h, "-fill", "#000000", "-outline", ""});
    if (hole) {
        if (hole->round) round_rect(dim_canvas, *hole, 18, {"-fill", KEY, "-outline", ""});
        else dim_canvas.call({"create", "oval", hole->x0, hole->y0, hole->x1, hole->y1, "-fill", KEY, "-outline", ""});
        ring_shape_ = hole;
        draw_ring();
    } else {
        ring_shape_.reset();
    }
    if (shaped) {
        // The dimming keeps every other row (a half shade), none in the hole; the ring
        // window keeps only the band that the ring is drawn on.
        platform_->shape(dim, dim_outline(hole, c.w, c.h));
        platform_->shape(ring, hole ? ring_outline(*hole, c.w, c.h) : std::vector<Rect>{});
    }
    place_card(hole);
}

void Tour::draw_ring() {
    if (!ring_canvas.valid()) return;
    // Deletes only items tagged "ring", so each pulse leaves the rest of the canvas untouched.
    ring_canvas.call({"delete", "ring"});
    if (!ring_shape_) return;
    const char* colour = ring_colour(pulse);
    const Hole& h = *ring_shape_;
    if (!h.round)
        ring_canvas.call({"create", "oval", h.x0, h.y0, h.x1, h.y1, "-outline", colour, "-width", 5, "-tags", "ring"});
    else round_rect(ring_canvas, h, 18, {"-fill", "", "-outline", colour, "-width", 5, "-tags", "ring"});
}

// Advances the pulse every PULSE_MS, switching the ring's colour each time.
void Tour::tick_pulse() {
    if (!active) return;
    ++pulse;
    draw_ring();
    after(PULSE_MS, &Tour::tick_pulse);
}

// ---------------------------------------------------------------- card

void Tour::build_card() {
    card = dim.make("toplevel", {}, "card");
    card.tcl({"wm", "overrideredirect", card, 1});
    card.tcl({"wm", "transient", card, root});
    // Without "panel" the card uses "bg". Without "accent", the tip and the Next button each fall
    // back to their own colour.
    const std::string panel = colors_.contains("panel") ? colors_.at("panel") : colors_.at("bg");
    const std::string fg = colors_.at("fg"), dimc = colors_.at("dim");
    const std::string tip = colors_.contains("accent") ? colors_.at("accent") : "#4fa3ff";
    const std::string accent = colors_.contains("accent") ? colors_.at("accent") : "#2a6fdb";
    Widget frame = card.make("frame", {"-bg", panel, "-highlightthickness", 2, "-highlightbackground", "#ff2a2a",
                                       "-highlightcolor", "#ff2a2a", "-padx", 16, "-pady", 12});
    frame.pack({"-fill", "both", "-expand", 1});
    // The frame's resolved background is read back so that every label and the button row match
    // it.
    const std::string bg = frame.cget("-bg").str();
    lbl_step = frame.make("label", {"-bg", bg, "-fg", dimc, "-font", Value::list(font(card, 9)), "-anchor", "w"});
    lbl_step.pack({"-fill", "x"});
    lbl_title = frame.make("label", {"-bg", bg, "-fg", fg, "-font", Value::list(font(card, 14, "bold")), "-anchor",
                                     "w", "-justify", "left"});
    lbl_title.pack({"-fill", "x", "-pady", Value::list({2, 6})});
    lbl_body = frame.make("label", {"-bg", bg, "-fg", fg, "-font", Value::list(font(card, 10)), "-anchor", "w",
                                    "-justify", "left", "-wraplength", 430});
    lbl_body.pack({"-fill", "x"});
    lbl_tip = frame.make("label", {"-bg", bg, "-fg", tip, "-font", Value::list(font(card, 9, "italic")), "-anchor",
                                   "w", "-justify", "left", "-wraplength", 430});
    lbl_tip.pack({"-fill", "x", "-pady", Value::list({8, 0})});
    Widget btns = frame.make("frame", {"-bg", bg});
    btns.pack({"-fill", "x", "-pady", Value::list({12, 0})});
    cmds_.push_back(tk_.action([this] { stop(); }, "tourskip"));
    btn_skip = btns.make("button", {"-text", "Skip tour", "-command", cmds_.back(), "-relief", "flat", "-bg", bg,
                                    "-fg", dimc, "-activebackground", bg, "-cursor", "hand2"});
    btn_skip.pack({"-side", "left"});
    cmds_.push_back(tk_.action([this] { next(); }, "tournext"));
    btn_next = btns.make("button", {"-text", "Next", "-command", cmds_.back(), "-width", 9, "-bg", accent, "-fg",
                                    "#ffffff", "-activebackground", accent, "-relief", "flat", "-cursor", "hand2",
                                    "-font", Value::list(font(card, 10, "bold"))});
    btn_next.pack({"-side", "right"});
    cmds_.push_back(tk_.action([this] { back(); }, "tourback"));
    btn_back = btns.make("button",
                         {"-text", "Back", "-command", cmds_.back(), "-width", 7, "-relief", "flat", "-cursor", "hand2"});
    btn_back.pack({"-side", "right", "-padx", Value::list({0, 8})});
}

// Tries each plan in FIT_PLANS in order and keeps the first whose requested size fits the room. If
// none fits, the last plan stays applied. Each attempt needs a layout flush before reqwidth and
// reqheight are current.
void Tour::fit_card(int w, int h) {
    const Avail room = card_room(w, h, card.winfo_int("screenwidth"), card.winfo_int("screenheight"));
    for (const FitPlan& plan : FIT_PLANS) {
        const int wrap = plan_wrap(plan, room);
        lbl_title.configure({"-font", Value::list(font(card, plan.title_pt, "bold")), "-wraplength", wrap});
        lbl_body.configure({"-font", Value::list(font(card, plan.body_pt)), "-wraplength", wrap});
        lbl_tip.configure({"-font", Value::list(font(card, plan.tip_pt, "italic")), "-wraplength", wrap});
        tk_.update_idletasks();
        if (card.winfo_int("reqwidth") <= room.w && card.winfo_int("reqheight") <= room.h) return;
    }
}

void Tour::place_card(const std::optional<Hole>& h) {
    const Rect c = client();
    fit_card(c.w, c.h);
    tk_.update_idletasks();
    const Point p = card_spot(h, c.w, c.h, card.winfo_int("reqwidth"), card.winfo_int("reqheight"));
    // card_spot works in overlay coordinates, so the client's origin is added to get screen
    // coordinates. The result is truncated to whole pixels.
    const long x = long(std::trunc(c.x + p.x)), y = long(std::trunc(c.y + p.y));
    // A geometry of "+x+y" moves the card without fixing its size, so it keeps the size it
    // requests.
    card.tcl({"wm", "geometry", card, "+" + std::to_string(x) + "+" + std::to_string(y)});
    tk_.update_idletasks();
    lift(card);
}

}  // namespace zelvo::walkthrough
