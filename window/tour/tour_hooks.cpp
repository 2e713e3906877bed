// What the operator window does when its tab changes, and the guided tour's hooks.
#include "stationdesk.hpp"
#include "walkthrough.hpp"

namespace zelvo::desk {

namespace {

// The operator window as the tour sees it.
class TourHost : public walkthrough::Host {
public:
    // Keeps a reference to the window, so it must not outlive the App; start_tutorial makes one
    // and reuses it for every later run.
    explicit TourHost(App& app) : app_(app) {}
    tk::Interp& interp() override { return app_.tk; }
    tk::Widget notebook() override { return app_.nb; }
    // Only "log" and "map_view" resolve to a control; any other name gives none, as does
    // "map_view" while the window has no map view.
    std::optional<tk::Widget> control(const std::string& name) override {
        if (name == "log") return app_.log;
        if (name == "map_view") return app_._map_widget();
        return std::nullopt;
    }
    // The window keeps the raw pointer in _tour; _on_tab_changed reads it to tell whether a tour
    // is running.
    void set_tour(walkthrough::Tour* tour) override { app_._tour = tour; }

private:
    App& app_;
};

}  // namespace

std::optional<tk::Widget> App::_map_widget() const {
    if (!map_view) return std::nullopt;
    return map_view->frame();
}

void App::_map_set_active(bool active) {
    map_active = active;
    if (map_view) map_view->set_active(active);
}

// Each step has its own try, so a TclError in one still lets the others run. If reading the
// selected tab fails, selected stays empty and matches no page. While a tour runs, the map is kept
// inactive, the notes are not marked looked at and the fb tab gets no on_show.
void App::_on_tab_changed() {
    const bool touring = _tour != nullptr;
    std::string selected;
    try {
        selected = nb.call({"select"}).str();
    } catch (const tk::TclError&) {
    }
    try {
        _map_set_active(!touring && map_tab && selected == map_tab->frame().path());
    } catch (const tk::TclError&) {
    }
    if (!touring && _notes_tab_visible()) _notes_looked_at();
    try {
        if (!touring && fb_tab && selected == fb_tab->frame().path()) fbtab->on_show();
    } catch (const tk::TclError&) {
    }
}

void App::start_tutorial() {
    // Stopping runs _tour_closed, and so _on_tab_changed, before the new tour is made. The stopped
    // Tour object stays alive in tour_owner_ until the assignment below replaces it.
    if (_tour) _tour->stop();  // reports itself closed (not completed) before it returns
    root.tcl({"wm", "deiconify", root});
    if (!tour_host_) tour_host_ = std::make_unique<TourHost>(*this);
    walkthrough::Tour::Colors colors;
    const Palette current = palette();
    // The tour gets a copy of every palette entry as its colour map.
    for (const auto& [key, value] : current.entries()) colors[key] = value;
    // The tour that just stopped goes only now, after its stop has returned.
    tour_owner_ = std::make_unique<walkthrough::Tour>(*tour_host_, std::move(colors), std::vector<walkthrough::TourStep>{},
                                                      [this](bool completed) { _tour_closed(completed); },
                                                      opts_.tour_platform);
    tour_owner_->start();
}

// Merges into the stored state. tutorial_seen always becomes true, and tutorial_done stays true
// once any run completed: done_before true with completed false still stores true. Afterwards the
// tab hooks run again for the tab left selected.
void App::_tour_closed(bool completed) {
    sitelink::update_state(
        [completed](nlohmann::ordered_json& state) {
            // Only a stored boolean true counts; a missing key or any other type reads as not
            // done.
            const bool done_before = state.contains("tutorial_done") && state["tutorial_done"].is_boolean() &&
                                     state["tutorial_done"].get<bool>();
            state["tutorial_seen"] = true;
            state["tutorial_done"] = completed || done_before;
        },
        opts_.state_path);
    _on_tab_changed();
}

void App::maybe_start_tutorial() {
    const auto state = sitelink::load_state(opts_.state_path);
    // Any value other than a boolean true, a missing key included, goes on to ask.
    if (state.contains("tutorial_seen") && state["tutorial_seen"].is_boolean() && state["tutorial_seen"].get<bool>())
        return;
    // Stored before asking, so the question never comes twice.
    sitelink::update_state([](nlohmann::ordered_json& s) { s["tutorial_seen"] = true; }, opts_.state_path);
    const bool yes = dialogs.ask_yes_no(
        {.title = "Welcome to ZELVO",
         .text = "New here? Take the guided tour: about three minutes.\n\n"
                 "It switches tabs for you, circles each button it explains, and shares tips and tricks. Nothing "
                 "is sent or played during it. It is optional, but STRONGLY RECOMMENDED: there is a lot in this "
                 "program, and the tour shows what everything is for.\n\n"
                 "(You can replay it any time with the Tutorial button at the bottom of the window.)\n\n"
                 "Start the tour now?",
         .parent = root.path(),
         .icon = tk::MessageIcon::question});
    if (yes) start_tutorial();
}

}  // namespace zelvo::desk
