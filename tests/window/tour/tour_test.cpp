// The guided tour through the operator window: every step, the keys, the close hook, the
// tab hooks and the first-start question.
#include <algorithm>
#include <fstream>

#include "desk_fixture.hpp"
#include "walkthrough.hpp"

namespace {

using namespace desktest;
using zelvo::testing::screenshot;
namespace wt = zelvo::walkthrough;

// A window manager that the test controls: whether the colour key is taken, whether
// windows can be shaped, and which windows are minimised.
class FakePlatform : public wt::Platform {
public:
    bool key_ok = false, shape_ok = false;
    std::map<std::string, std::string> states;
    int shapes = 0;
    void set_alpha(const zelvo::tk::Widget&, double) override {}
    void set_colour_key(const zelvo::tk::Widget&, const std::string&) override {
        if (!key_ok) throw zelvo::tk::TclError("bad attribute \"-transparentcolor\"");
    }
    std::string state(const zelvo::tk::Widget& w) override {
        auto it = states.find(w.path());
        return it == states.end() ? "normal" : it->second;
    }
    void withdraw(const zelvo::tk::Widget& w) override { states[w.path()] = "withdrawn"; }
    void deiconify(const zelvo::tk::Widget& w) override { states[w.path()] = "normal"; }
    bool can_shape() override { return shape_ok; }
    void shape(const zelvo::tk::Widget&, const std::vector<wt::Rect>&) override { ++shapes; }
    std::optional<std::vector<wt::Rect>> outline(const zelvo::tk::Widget&) override { return std::nullopt; }
};

// The operator window as a tour made by the test sees it (no named controls).
struct WindowHost : wt::Host {
    App& a;
    explicit WindowHost(App& app) : a(app) {}
    zelvo::tk::Interp& interp() override { return a.tk; }
    zelvo::tk::Widget notebook() override { return a.nb; }
    std::optional<zelvo::tk::Widget> control(const std::string&) override { return std::nullopt; }
    void set_tour(wt::Tour* t) override { a._tour = t; }
};

class TourTest : public DeskTest {
protected:
    Json state() const {
        std::ifstream in(dir / "state.json");
        return Json::parse(in, nullptr, false);
    }
    std::string selected() const { return app->nb.call({"select"}).str(); }
    std::string tab(int i) const { return app->nb.call({"tabs"}).to_strings().at(std::size_t(i)); }
    wt::Tour& tour() const { return *app->_tour; }
    void key(const char* keysym) {
        zelvo::tk::Widget card = tour().card;
        tk.call({"event", "generate", card, std::string("<KeyPress-") + keysym + ">", "-when", "now"});
        tk.update();
    }
};

// Whether any rectangle of an outline covers a pixel of r.
bool covers_any(const std::vector<wt::Rect>& outline, const wt::Rect& r) {
    for (const wt::Rect& o : outline)
        if (o.x < r.x + r.w && r.x < o.x + o.w && o.y < r.y + r.h && r.y < o.y + o.h) return true;
    return false;
}

// An outline as rows one pixel high from top to bottom, left to right (the X server may
// join rows with the same spans into taller rectangles).
std::vector<wt::Rect> by_rows(const std::vector<wt::Rect>& outline) {
    std::vector<wt::Rect> rows;
    for (const wt::Rect& r : outline)
        for (int y = r.y; y < r.y + r.h; ++y) rows.push_back({r.x, y, r.w, 1});
    std::sort(rows.begin(), rows.end(),
              [](const wt::Rect& a, const wt::Rect& b) { return std::pair(a.y, a.x) < std::pair(b.y, b.x); });
    return rows;
}

TEST_F(TourTest, WalksEveryStepAndCutsTheHoleOverItsControl) {
    // The real window-manager layer: Xvfb has the Shape extension and no colour key.
    make();
    app->root.tcl({"wm", "geometry", app->root, "1100x760+0+0"});
    tk.update();
    app->nb.call({"select", tab(1)});
    tk.update();
    app->start_tutorial();
    ASSERT_NE(app->_tour, nullptr);
    tk.update();
    ASSERT_TRUE(app->root.winfo_int("viewable")) << app->root.tcl({"wm", "state", app->root}).str();
    wt::Tour& t = tour();
    ASSERT_TRUE(t.shaped && t.can_hole);
    auto x = wt::make_platform(tk);  // reads the outlines back from the X server
    const auto& script = t.script();
    ASSERT_EQ(script.size(), 19u);
    for (std::size_t k = 0; k < script.size(); ++k) {
        ASSERT_EQ(t.i, int(k));
        const wt::TourStep& step = script[k];
        if (step.tab) {
            EXPECT_EQ(selected(), tab(*step.tab)) << step.title;
        }
        // The tour itself brings the control on screen (a page shown again under the
        // overlay gets no Expose from X) and cuts its hole at once.
        if (step.target) {
            ASSERT_TRUE(t.target) << step.title;
            EXPECT_TRUE(t.target->winfo_int("viewable")) << step.title;
            EXPECT_TRUE(t.hole) << step.title;
        } else {
            EXPECT_FALSE(t.target) << step.title;
            EXPECT_FALSE(t.hole) << step.title;
        }
        EXPECT_EQ(t.lbl_body.cget("-text").str().find("not on screen"), std::string::npos) << step.title;
        tk.update();
        // The X server holds the outlines that were computed, on the windows it shows.
        const wt::Rect c = t.client();
        auto dim = x->outline(t.dim), ring = x->outline(t.ring);
        ASSERT_TRUE(dim && ring) << step.title;
        EXPECT_EQ(by_rows(*dim), wt::dim_outline(t.hole, c.w, c.h)) << step.title;
        if (t.hole) {
            EXPECT_EQ(by_rows(*ring), wt::ring_outline(*t.hole, c.w, c.h)) << step.title;
            // Nothing of the dimming over the middle of the control (its half-size box).
            const int cx = t.target->winfo_int("rootx") - c.x, cy = t.target->winfo_int("rooty") - c.y;
            const int cw = t.target->winfo_int("width"), ch = t.target->winfo_int("height");
            const wt::Rect middle{cx + cw / 4, cy + ch / 4, std::max(cw / 2, 1), std::max(ch / 2, 1)};
            EXPECT_FALSE(covers_any(*dim, middle)) << step.title;
            EXPECT_TRUE(covers_any(*ring, {cx - 40, cy - 40, cw + 80, ch + 80})) << step.title;
        } else {
            EXPECT_TRUE(ring->empty()) << step.title;
        }
        EXPECT_FALSE(app->map_active) << step.title;
        EXPECT_EQ(t.btn_next.cget("-text").str(), k + 1 == script.size() ? "Finish" : "Next");
        // The pointer may rest on Back ("active").
        EXPECT_EQ(t.btn_back.cget("-state").str() == "disabled", k == 0) << step.title;
        EXPECT_EQ(t.lbl_step.cget("-text").str(), "Step " + std::to_string(k + 1) + " of 19");
        if (k == 1 || k == 4 || k == 5 || k == 9 || k == 12 || k == 16)
            screenshot(tk, "tour-step-" + std::to_string(k + 1));
        t.next();
    }
    EXPECT_EQ(app->_tour, nullptr);
    EXPECT_EQ(selected(), tab(1));  // the start tab again
    EXPECT_EQ(state()["tutorial_seen"], true);
    EXPECT_EQ(state()["tutorial_done"], true);
}

TEST_F(TourTest, StepsFindTheirControlsByCaption) {
    make();
    app->start_tutorial();
    wt::Tour& t = tour();
    // The Station frame of the selected tab wins over the Server tab's.
    app->nb.call({"select", tab(0)});
    auto station = t.find_target(wt::TourTarget{"labelframe", "Station"});
    app->nb.call({"select", tab(2)});
    auto station2 = t.find_target(wt::TourTarget{"labelframe", "Station"});
    ASSERT_TRUE(station && station2);
    EXPECT_NE(station->path(), station2->path());
    EXPECT_EQ(t.find_target(wt::TourTarget{"button", "  TUTORIAL "})->cget("-text").str(), "Tutorial (recommended)");
    EXPECT_FALSE(t.find_target(wt::TourTarget{"labelframe", "Input device"}));  // a label, not a frame
    EXPECT_FALSE(t.find_target(wt::TourTarget{"gizmo", "Transmit"}));
    EXPECT_FALSE(t.find_target(wt::TourTarget{"attr", "nothing"}));
    EXPECT_EQ(t.find_target(wt::TourTarget{"attr", "log"})->path(), app->log.path());
    EXPECT_EQ(t.find_target(wt::TourTarget{"scope"})->path(), selected());
    EXPECT_FALSE(t.find_target(std::nullopt));
    t.stop();
}

TEST_F(TourTest, KeysMoveAndEscapeEndsOnce) {
    make();
    app->start_tutorial();
    wt::Tour& t = tour();
    key("Right");
    EXPECT_EQ(t.i, 1);
    key("Return");
    EXPECT_EQ(t.i, 2);
    key("Left");
    EXPECT_EQ(t.i, 1);
    t.back();
    t.back();  // nothing before the first step
    EXPECT_EQ(t.i, 0);
    key("Escape");
    EXPECT_EQ(app->_tour, nullptr);
    EXPECT_FALSE(t.active);
    EXPECT_EQ(t.pending_timers(), 0u);  // no poll, pulse or re-sync after the stop
    EXPECT_FALSE(t.card.valid());
    EXPECT_EQ(state()["tutorial_seen"], true);
    EXPECT_EQ(state()["tutorial_done"], false);
}

TEST_F(TourTest, CloseHookRunsOnceOnEveryPath) {
    make();
    int closes = 0, completed = 0;
    auto platform = std::make_shared<FakePlatform>();
    WindowHost host(*app);
    std::vector<wt::TourStep> two = {{"One", 0, std::nullopt, "a"}, {"Two", 2, wt::TourTarget{"button", "Nope"}, "b"}};
    wt::Tour t(host, {{"bg", "#222222"}, {"fg", "#eeeeee"}, {"dim", "#888888"}}, two,
               [&](bool done) { ++closes, completed += done; }, platform);
    t.start();
    t.start();  // a second start does nothing
    EXPECT_EQ(t.script().size(), 2u);
    t.next();
    EXPECT_EQ(t.lbl_body.cget("-text").str(), "b\n\n(That control is not on screen right now.)");
    EXPECT_EQ(t.btn_skip.cget("-text").str(), "Skip tour");
    t.btn_next.call({"invoke"});  // Finish
    t.stop();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(completed, 1);
    t.start();  // runs again from the first step
    EXPECT_EQ(t.i, 0);
    t.btn_skip.call({"invoke"});
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(completed, 1);
    wt::Tour quiet(host, {{"bg", "#222222"}, {"fg", "#eeeeee"}, {"dim", "#888888"}}, {}, {}, platform);
    quiet.start();
    EXPECT_EQ(quiet.script().size(), 19u);  // the default script
    quiet.stop();                           // nothing to call
    wt::Tour bad(host, {{"bg", "#222222"}}, {}, {}, platform);
    EXPECT_THROW(bad.start(), std::out_of_range);
    EXPECT_EQ(app->_tour, nullptr);  // nothing half started
}

TEST_F(TourTest, AControlThatComesOnScreenLateGetsItsHoleWithinAFewPolls) {
    make();
    zelvo::tk::Widget late = app->root.make("button", {"-text", "Late"});  // not laid out yet
    WindowHost host(*app);
    std::vector<wt::TourStep> two = {{"One", std::nullopt, wt::TourTarget{"button", "Late"}, "a"},
                                     {"Two", std::nullopt, wt::TourTarget{"button", "Late"}, "b"}};
    wt::Tour t(host, {{"bg", "#222222"}, {"fg", "#eeeeee"}, {"dim", "#888888"}}, two);
    t.start();
    ASSERT_TRUE(t.target && t.shaped);
    EXPECT_FALSE(t.hole);
    late.tcl({"place", late, "-x", 20, "-y", 20});
    tk.update();
    t.poll();
    EXPECT_TRUE(t.hole);
    // The wait is bounded: a control that stays away is not looked for on every poll.
    late.tcl({"place", "forget", late});
    t.next();
    for (int k = 0; k < wt::TARGET_POLLS; ++k) t.poll();
    late.tcl({"place", late, "-x", 20, "-y", 20});
    tk.update();
    t.poll();
    EXPECT_FALSE(t.hole);
    t.stop();
}

TEST_F(TourTest, MapStaysInactiveWhileTouringAndTheStartTabComesBack) {
    make();
    app->nb.call({"select", tab(4)});
    tk.update();
    EXPECT_TRUE(app->map_active);
    app->start_tutorial();
    tk.update();
    EXPECT_FALSE(app->map_active);
    for (int k = 0; k < 8; ++k) tour().next();  // the Map step
    tk.update();
    EXPECT_EQ(selected(), tab(4));
    EXPECT_FALSE(app->map_active);
    // Pressing the button again restarts the tour at its first step.
    app->start_tutorial();
    ASSERT_NE(app->_tour, nullptr);
    EXPECT_EQ(tour().i, 0);
    EXPECT_EQ(state()["tutorial_done"], false);
    tour().stop();
    tk.update();
    EXPECT_EQ(selected(), tab(4));
    EXPECT_TRUE(app->map_active);
    app->nb.call({"select", tab(0)});
    tk.update();
    EXPECT_FALSE(app->map_active);
}

TEST_F(TourTest, FirstStartQuestionIsAskedOnce) {
    make();
    dialogs.answer(false);
    app->maybe_start_tutorial();
    ASSERT_EQ(dialogs.asked().size(), 1u);
    EXPECT_EQ(dialogs.asked()[0].title, "Welcome to ZELVO");
    EXPECT_EQ(app->_tour, nullptr);
    EXPECT_EQ(state()["tutorial_seen"], true);
    EXPECT_FALSE(state().contains("tutorial_done"));
    app->maybe_start_tutorial();
    EXPECT_EQ(dialogs.asked().size(), 1u);
}

TEST_F(TourTest, YesStartsTheTourAndADoneTourStaysDone) {
    make(Json{{"tutorial_done", true}});
    dialogs.answer(true);
    app->maybe_start_tutorial();
    ASSERT_NE(app->_tour, nullptr);
    tour().stop();
    EXPECT_EQ(state()["tutorial_done"], true);  // skipping later keeps it
}

TEST_F(TourTest, WithoutColourKeyOrShapeNothingIsBlackedOut) {
    auto platform = std::make_shared<FakePlatform>();
    tour_platform = platform;
    make();
    app->start_tutorial();
    wt::Tour& t = tour();
    EXPECT_FALSE(t.can_hole);
    EXPECT_FALSE(t.shaped);
    for (auto* w : {&t.dim, &t.shield, &t.ring}) EXPECT_EQ(platform->states[w->path()], "withdrawn");
    EXPECT_EQ(t.card.tcl({"grab", "current"}).str(), t.card.path());  // the card holds the pointer
    t.next();
    EXPECT_EQ(t.lbl_body.cget("-text").str().rfind("[Your callsign: the highlighted control", 0), 0u);
    EXPECT_FALSE(t.hole);
    // The poll shows none of them again, and follows a minimised window.
    t.poll();
    EXPECT_EQ(platform->states[t.dim.path()], "withdrawn");
    platform->states["."] = "iconic";
    t.poll();
    EXPECT_EQ(platform->states[t.card.path()], "withdrawn");
    platform->states["."] = "normal";
    t.poll();
    EXPECT_EQ(platform->states[t.card.path()], "normal");
    EXPECT_EQ(platform->states[t.dim.path()], "withdrawn");
    screenshot(tk, "tour-no-shape");
    t.stop();
}

TEST_F(TourTest, ColourKeyShowsAllFourAndShapeCutsTheHole) {
    auto platform = std::make_shared<FakePlatform>();
    platform->key_ok = true;
    tour_platform = platform;
    make();
    app->start_tutorial();
    EXPECT_TRUE(tour().can_hole);
    EXPECT_FALSE(tour().shaped);
    EXPECT_TRUE(platform->states.empty());  // nothing withdrawn
    EXPECT_EQ(platform->shapes, 0);
    tour().stop();
    platform->key_ok = false;
    platform->shape_ok = true;
    app->start_tutorial();
    EXPECT_TRUE(tour().can_hole && tour().shaped);
    tour().next();
    EXPECT_GT(platform->shapes, 0);
    EXPECT_TRUE(tour().hole);
    EXPECT_EQ(platform->states[tour().shield.path()], "withdrawn");
    tour().stop();
}

TEST_F(TourTest, PulseAndResyncEndWithTheRun) {
    make();
    app->start_tutorial();
    wt::Tour& t = tour();
    t.tick_pulse();
    EXPECT_EQ(t.pulse, 1);
    // A move of the main window: the overlay follows once the burst settles.
    app->root.tcl({"wm", "geometry", app->root, "+40+30"});
    t.on_root_configure();
    t.on_root_configure();
    t.stop();
    t.tick_pulse();
    t.sync();
    EXPECT_EQ(t.pulse, 1);
    EXPECT_EQ(t.pending_timers(), 0u);
}

}  // namespace
