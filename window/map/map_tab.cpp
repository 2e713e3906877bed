// The Map tab: the map widget with its tool bar and status line, fed with the own position
// and the heard contacts.
#include "stationdesk.hpp"

namespace zelvo::desk {

using tk::Value;
using tk::Widget;
using Json = nlohmann::ordered_json;

void App::_build_map(const Widget& f) {
    // Weights on column 0 and row 1 let the map take all spare room, while the tool bar and status
    // line keep their natural height.
    f.tcl({"grid", "columnconfigure", f, 0, "-weight", 1});
    f.tcl({"grid", "rowconfigure", f, 1, "-weight", 1});
    Widget bar = f.make("ttk::frame", {}, "mapbar");
    bar.grid({"-row", 0, "-column", 0, "-sticky", "ew", "-pady", Value::list({0, 8})});
    // The buttons look the widget up when clicked.
    bar.make("ttk::button", {"-text", "+", "-width", 3, "-command", cmd([this] { map_view->zoom_in(); })})
        .pack({"-side", "left"});
    bar.make("ttk::button", {"-text", "\u2212", "-width", 3, "-command", cmd([this] { map_view->zoom_out(); })})
        .pack({"-side", "left", "-padx", Value::list({4, 0})});
    bar.make("ttk::button", {"-text", "Center on me", "-command", cmd([this] { map_view->center_on_me(); })})
        .pack({"-side", "left", "-padx", 8});
    bar.make("ttk::button", {"-text", "Show all", "-command", cmd([this] { map_view->fit_all(); })})
        .pack({"-side", "left"});
    // The checkbutton writes map_tiles directly, then on_map_tiles saves the setting and redraws.
    bar.make("ttk::checkbutton", {"-text", "Show map tiles (from " + chartview::TILE_HOST + ")", "-variable",
                                  map_tiles.name(), "-command", cmd([this] { on_map_tiles(); })})
        .pack({"-side", "right"});

    chartview::MapOptions o;
    // The widget gets the App's own variable, so the checkbox and the map's tiles_on read one
    // value.
    o.tiles_enabled = map_tiles;
    // The fetcher is replaced only when one is given; otherwise MapView builds its default
    // fetcher.
    if (opts_.tile_fetcher) o.fetcher = opts_.tile_fetcher;
    map_view = std::make_unique<chartview::MapView>(tk, f, palette(), std::move(o));
    map_view->frame().grid({"-row", 1, "-column", 0, "-sticky", "nsew"});
    if (ScrollFrame* page = ScrollFrame::page_of(f)) page->give_way(map_view->frame(), 120);
    f.make("ttk::label", {"-textvariable", map_status.name(), "-style", "Hint.TLabel", "-wraplength", 700, "-justify",
                          "left", "-anchor", "w"})
        .grid({"-row", 2, "-column", 0, "-sticky", "w", "-pady", Value::list({6, 0})});
    // Fills the dots and status line at once, rather than waiting for the next refresh.
    _refresh_map();
}

void App::_refresh_map() {
    // Refreshes can arrive before _build_map has run, and then there is no widget to feed.
    if (!map_view) return;
    // The whole locator: the precision chosen for sending does not move the red dot.
    if (!my_locator.empty()) {
        const auto [lat, lon] = tonecodec::locator_to_latlon(my_locator);
        map_view->set_me(LatLon{lat, lon});
    } else {
        map_view->set_me(std::nullopt);
    }
    // Contacts and history are passed together, so the widget redraws only once.
    const auto pts = _contact_points();
    map_view->set_contacts(pts, _history_points());
    // The count sets the plural: n = 1 reads "1 contact", and n = 2 reads "2 contacts".
    const std::size_t n = pts.size();
    if (n > 0)
        map_status.set("Red dot: you. Blue dots: stations whose callsign frame carried a location, with a line from "
                       "you. Click a blue dot for its callsign. " +
                       std::to_string(n) + " contact" + (n == 1 ? "" : "s") + " so far.");
    else
        map_status.set("Red dot: you. Blue dots appear when a station that sends its location is heard (callsign "
                       "frame at the start or end of its transmission). Drag to pan, wheel to zoom.");
}

void App::on_map_tiles() {
    // Stored with the location settings; _save_loc refreshes the map.
    _save_loc();
    // Redraws even after _save_loc, so the switch between tiles and grid shows at once.
    map_view->redraw();
}

}  // namespace zelvo::desk
