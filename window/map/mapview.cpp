// The map widget: construction, setters, drawing, selection and the tile pipeline.
#include "chartview.hpp"

#include <chrono>
#include <cmath>
#include <tk.h>

namespace zelvo::chartview {

using tk::Value;

namespace {

// Fixed colours of the drawing.
constexpr const char* ATTR_FILL = "#333333";
constexpr const char* HISTORY_FILL = "#8fb4ff";
constexpr const char* LINK_FILL = "#2f6fed";
constexpr const char* CONTACT_FILL = "#1e6fff";
constexpr const char* ME_FILL = "#e53935";
constexpr const char* POPUP_FILL = "#fffbe6";
constexpr const char* POPUP_OUTLINE = "#444444";
constexpr const char* BLACK = "#000000";

constexpr std::string_view GRID_NOTE = "Map tiles are off: plain grid (tick \"Show map tiles\" for the street map).";
constexpr std::string_view NO_POSITION_NOTE = "Set your location on the Settings tab to see your red dot.";

// Appending the index gives every history entry its own key, even when one callsign appears
// several times; for example, "ABC" at index 2 becomes "ABC#2".
std::string history_key(const MapContact& h, std::size_t i) { return h.callsign + "#" + std::to_string(i); }

}  // namespace

MapView::MapView(tk::Interp& tk, const tk::Widget& parent, const Palette& colors_in, MapOptions options)
    : colors(colors_in), tk_(tk), opts_(std::move(options)) {
    frame_ = parent.make("frame", {}, "map");
    // Without a shared variable, the widget makes its own, defaulting to tiles on.
    tiles_enabled = opts_.tiles_enabled ? *opts_.tiles_enabled : tk_.variable(Value::boolean(true));
    if (opts_.fetcher) {
        fetcher = opts_.fetcher;
    } else {
        // The default fetcher captures a copy of the source and a pointer to stop_, so a fetch
        // still running when the destructor sets stop_ can see it.
        fetcher = [source = opts_.source, stop = &stop_](int z, int x, int y) {
            return fetch_tile(source, TileKey{z, x, y}, stop);
        };
    }
    family_ = desk::font_family(frame_, "Segoe UI");
    canvas = frame_.make("canvas", {"-width", opts_.width, "-height", opts_.height, "-highlightthickness", 1,
                                    "-cursor", "fleur"},
                         "canvas");
    canvas.pack({"-fill", "both", "-expand", 1});
    const std::string& c = canvas.path();
    // Every resize redraws, since the tile range and origin depend on the canvas size.
    cmds_.push_back(tk_.bind(c, "<Configure>", [this](const tk::Event&) { redraw(); }));
    cmds_.push_back(tk_.bind(c, "<ButtonPress-1>", [this](const tk::Event& e) { _press(e); }));
    cmds_.push_back(tk_.bind(c, "<B1-Motion>", [this](const tk::Event& e) { _motion(e); }));
    cmds_.push_back(tk_.bind(c, "<ButtonRelease-1>", [this](const tk::Event& e) { _release(e); }));
    cmds_.push_back(tk_.bind(c, "<MouseWheel>", [this](const tk::Event& e) { _wheel(e); }));
    // Button-4 and Button-5 are the X11 wheel events; they zoom about the pointer as the wheel
    // does.
    cmds_.push_back(tk_.bind(c, "<Button-4>", [this](const tk::Event& e) { _zoom_at(1, e.x, e.y); }));
    cmds_.push_back(tk_.bind(c, "<Button-5>", [this](const tk::Event& e) { _zoom_at(-1, e.x, e.y); }));
    cmds_.push_back(tk_.bind(c, "<Double-Button-1>", [this](const tk::Event& e) { _zoom_at(1, e.x, e.y); }));
    // A dot's binding passes its kind and index, never text from the air.
    select_cmd_ = tk_.command(
        [this](tk::Args args) {
            // The index is checked against the current vectors. A click on a dot drawn before a
            // later set_contacts therefore cannot index past the end.
            if (args.size() != 2) return Value();
            const std::string kind = args[0].str();
            const long long i = args[1].to_int();
            if (kind == "me") _select("me");
            else if (kind == "c" && i >= 0 && std::size_t(i) < contacts.size()) _select(contacts[i].callsign);
            else if (kind == "h" && i >= 0 && std::size_t(i) < history.size()) _select(history_key(history[i], i));
            return Value();
        },
        "mapselect");
    // restyle also does the first redraw.
    restyle(colors_in);
    // The pump timer starts here and reschedules itself from _pump.
    pump_timer_ = tk_.after(PUMP_MS, [this] { _pump(); });
}

MapView::~MapView() {
    // stop_ is set first, so a worker finishing a fetch returns instead of queuing its result; the
    // threads are then joined before anything they use is gone.
    stop_ = true;
    _jobs.clear();  // tiles still waiting are not fetched
    _jobs.close();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    if (pump_timer_) tk_.cancel(pump_timer_);
    // Errors while destroying the frame are swallowed, so the destructor never throws.
    try {
        if (frame_.exists()) frame_.destroy();
    } catch (const std::exception&) {
    }
}

double MapView::now() const {
    // When opts_.clock is set, it replaces the steady clock for every timing here: drag throttle,
    // tile retries and the retry pump.
    if (opts_.clock) return opts_.clock();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Value MapView::font(int size, bool bold) const {
    // The bold flag adds a third list element, which is how Tk reads a font description.
    return bold ? Value::list({family_, size, "bold"}) : Value::list({family_, size});
}

// ---------------------------------------------------------------- setters

void MapView::set_me(const std::optional<LatLon>& lat_lon) {
    me = lat_lon;
    redraw();
}

void MapView::set_contacts(const std::vector<MapContact>& c, const std::vector<MapContact>& h) {
    contacts = c;
    history = h;
    redraw();
}

void MapView::restyle(const Palette& c) {
    colors = c;
    frame_.configure({"-background", colors["bg"]});
    canvas.configure({"-background", colors["field"], "-highlightbackground", colors["border"]});
    redraw();
}

void MapView::set_active(bool a) {
    active = a;
    // Only activation redraws; redraws while inactive draw placeholders but neither request nor
    // drop tiles.
    if (active) redraw();
}

// ---------------------------------------------------------------- drawing

void MapView::redraw() {
    // Stamped for _motion's drag throttle.
    _redraw_at = now();
    canvas.call({"delete", "all"});
    const auto [w, h] = size();
    const auto [ox, oy] = _origin();
    const bool tiles = tiles_on();
    // This is the number of tiles per side at this zoom.
    const long long n = 1LL << zoom;

    std::set<TileKey> visible;
    if (tiles) {
        // The x range may run past 0..n-1, because the world repeats sideways; floor_mod wraps the
        // tile index while tx keeps the drawing position. For example, at zoom 1 (n = 2), tx = -1
        // loads tile x 1 and draws it one TILE left of world x 0. The y range is clamped, because
        // there are no tiles above or below the poles.
        const long long x0 = (long long)std::floor(ox / TILE), x1 = (long long)std::floor((ox + w) / TILE);
        const long long y0 = std::max(0LL, (long long)std::floor(oy / TILE));
        const long long y1 = std::min((long long)std::floor((oy + h) / TILE), n - 1);
        for (long long ty = y0; ty <= y1; ++ty) {
            for (long long tx = x0; tx <= x1; ++tx) {
                const TileKey key{zoom, int(floor_mod(tx, n)), int(ty)};
                visible.insert(key);
                const double px = double(tx * TILE) - ox, py = double(ty * TILE) - oy;
                // A held image is drawn directly. A missing tile gets a plain placeholder square
                // and is requested only while the view is active.
                if (auto it = _images.find(key); it != _images.end()) {
                    canvas.call({"create", "image", px, py, "-image", it->second.at->second, "-anchor", "nw"});
                } else {
                    canvas.call({"create", "rectangle", px, py, px + TILE, py + TILE, "-outline", colors["border"],
                                 "-fill", colors["field"]});
                    if (active) _request(key);
                }
            }
        }
        canvas.call({"create", "text", w - 6, h - 6, "-anchor", "se", "-text", ATTRIBUTION, "-fill", ATTR_FILL,
                     "-font", font(8), "-tags", "attr"});
    } else {
        _graticule(ox, oy, w, h);
        canvas.call({"create", "text", 8, h - 8, "-anchor", "sw", "-text", GRID_NOTE, "-fill", colors["dim"], "-font",
                     font(9)});
    }
    // Tiles asked for earlier and since panned, zoomed or switched out of sight are not fetched.
    if (active) _drop_unseen(visible);

    // Draw order sets stacking: history dots first, then link lines, contact dots and the red dot,
    // each above the items before it.
    for (std::size_t i = 0; i < history.size(); ++i) {
        const auto [x, y] = to_canvas(history[i].lat, history[i].lon);
        const std::string tag = "h:" + std::to_string(i);
        canvas.call({"create", "oval", x - 4, y - 4, x + 4, y + 4, "-fill", HISTORY_FILL, "-outline", "white",
                     "-width", 1, "-tags", Value::list({"dot", tag})});
        // The click binding passes only the kind and index to select_cmd_, which resolves them
        // against the current vectors.
        canvas.call({"bind", tag, "<Button-1>", Value::list({select_cmd_.name(), "h", i})});
    }
    if (me) {
        const auto [mx, my] = to_canvas(me->lat, me->lon);
        for (const auto& c : contacts) {
            const auto [x, y] = to_canvas(c.lat, c.lon);
            canvas.call({"create", "line", mx, my, x, y, "-fill", LINK_FILL, "-width", 1, "-tags", "link"});
        }
    }
    // Contact dots are tagged by their index: a callsign from the air never becomes a tag,
    // where Tk would read it as a tag expression or an item number.
    for (std::size_t i = 0; i < contacts.size(); ++i) {
        const auto [x, y] = to_canvas(contacts[i].lat, contacts[i].lon);
        const std::string tag = "c:" + std::to_string(i);
        canvas.call({"create", "oval", x - 6, y - 6, x + 6, y + 6, "-fill", CONTACT_FILL, "-outline", "white",
                     "-width", 2, "-tags", Value::list({"dot", tag})});
        canvas.call({"bind", tag, "<Button-1>", Value::list({select_cmd_.name(), "c", i})});
    }
    if (me) {
        const auto [x, y] = to_canvas(me->lat, me->lon);
        canvas.call({"create", "oval", x - 7, y - 7, x + 7, y + 7, "-fill", ME_FILL, "-outline", "white", "-width", 2,
                     "-tags", Value::list({"me", "dot"})});
        canvas.call({"bind", "me", "<Button-1>", Value::list({select_cmd_.name(), "me", 0})});
    } else {
        canvas.call({"create", "text", 8, 8, "-anchor", "nw", "-text", NO_POSITION_NOTE, "-fill",
                     tiles ? std::string(BLACK) : colors["fg"], "-font", font(10)});
    }
    // The popup is drawn last, so it lies above every dot.
    if (_selected && !_selected->empty()) _draw_info();
}

void MapView::_graticule(double ox, double oy, int w, int h) {
    // Grid spacing in degrees falls with zoom; for example, zoom 4 gives 10° and zoom 7 gives 1°.
    const double step = zoom <= 3 ? 30.0 : zoom <= 5 ? 10.0 : zoom <= 9 ? 1.0 : 0.1;
    const auto [lat_top, lon_left] = px_world(ox, oy, zoom);
    const auto [lat_bottom, lon_right] = px_world(ox + w, oy + h, zoom);
    const Value border = colors["border"];
    // Lines are drawn only when fewer than 200 fit across, so a view spanning many steps does not
    // create thousands of canvas items.
    if ((lon_right - lon_left) / step < 200)
        for (double lon = std::floor(lon_left / step) * step; lon <= lon_right + step; lon += step) {
            // In Mercator, x depends only on longitude, so latitude 0 serves for every meridian.
            const double x = world_px(0, lon, zoom).first - ox;
            canvas.call({"create", "line", x, 0, x, h, "-fill", border, "-width", 1});
        }
    if ((lat_top - lat_bottom) / step < 200)
        for (double lat = std::floor(lat_bottom / step) * step; lat <= lat_top + step; lat += step) {
            const double y = world_px(lat, 0, zoom).second - oy;
            canvas.call({"create", "line", 0, y, w, y, "-fill", border, "-width", 1});
        }
}

// ---------------------------------------------------------------- selection

std::optional<std::string> MapView::selected_text() const {
    // Keys match against "me", then contact callsigns (the first contact with that callsign wins),
    // then history keys. "me" resolves to "You" only while an own position is set.
    if (!_selected) return std::nullopt;
    const std::string& key = *_selected;
    auto text = [](const MapContact& c) { return c.note.empty() ? c.callsign : c.callsign + "\n" + c.note; };
    if (key == "me" && me) return "You";
    for (const auto& c : contacts)
        if (c.callsign == key) return text(c);
    for (std::size_t i = 0; i < history.size(); ++i)
        if (history_key(history[i], i) == key) return text(history[i]);
    return std::nullopt;
}

// Clearing redraws, so the popup disappears at once.
void MapView::clear_selection() {
    _selected.reset();
    redraw();
}

void MapView::_select(const std::string& key) {
    _selected = key;
    redraw();
}

// Places the text 12 px up and right of the dot, measures it with bbox, draws the pale box, and
// raises the text above the box. When bbox does not give four numbers, the text stays without a
// box.
void MapView::_draw_info() {
    const auto text = selected_text();
    if (!text) return;
    std::optional<std::pair<double, double>> at;
    if (*_selected == "me") {
        at = to_canvas(me->lat, me->lon);
    } else {
        for (const auto& c : contacts)
            if (!at && c.callsign == *_selected) at = to_canvas(c.lat, c.lon);
        for (std::size_t i = 0; i < history.size() && !at; ++i)
            if (history_key(history[i], i) == *_selected) at = to_canvas(history[i].lat, history[i].lon);
    }
    if (!at) return;
    const auto [x, y] = *at;
    Value item = canvas.call({"create", "text", x + 12, y - 12, "-anchor", "sw", "-text", *text, "-font",
                              font(10, true), "-fill", BLACK, "-tags", "info"});
    const auto box = canvas.call({"bbox", item}).to_list();
    if (box.size() != 4) return;
    canvas.call({"create", "rectangle", box[0].to_double() - 5, box[1].to_double() - 3, box[2].to_double() + 5,
                 box[3].to_double() + 3, "-fill", POPUP_FILL, "-outline", POPUP_OUTLINE, "-tags", "info"});
    canvas.call({"raise", item});
}

// ---------------------------------------------------------------- tiles

void MapView::_request(const TileKey& key) {
    // A tile already held or queued is skipped. A tile that failed before waits RETRY_TILE_S, or
    // RETRY_BAD_TILE_S if its data was marked bad, counted from the failure time stored in
    // _missing.
    if (_images.count(key) || _pending.count(key)) return;
    if (auto it = _missing.find(key); it != _missing.end()) {
        const double hold = _bad.count(key) ? RETRY_BAD_TILE_S : RETRY_TILE_S;
        if (now() - it->second < hold) return;
    }
    _pending.insert(key);
    // The WORKERS threads start lazily on the first request, so a view that never shows tiles
    // starts none.
    if (!_threads_started) {
        _threads_started = true;
        for (int i = 0; i < WORKERS; ++i) threads_.emplace_back([this] { _worker(); });
    }
    _jobs.put(key);
}

void MapView::_drop_unseen(const std::set<TileKey>& visible) {
    // An empty queue is a common case on redraw and needs no draining.
    if (_jobs.size() == 0) return;
    // Take every waiting key and put back the wanted ones in their order; a tile thread
    // that takes a key meanwhile simply fetches it.
    std::vector<TileKey> keep;
    while (auto key = _jobs.try_get()) {
        // Dropped keys also leave _pending, so a later redraw that sees them again can request
        // them anew.
        if (visible.count(*key)) keep.push_back(*key);
        else _pending.erase(*key);
    }
    for (const auto& key : keep) _jobs.put(key);
}

void MapView::_worker() {
    while (auto key = _jobs.get()) {
        // stop_ is checked before and after each fetch, so a closing view neither starts a fetch
        // nor posts a result.
        if (stop_) return;
        TileDone done = _load(*key);
        if (stop_) return;
        _done.put(std::move(done));
    }
}

// On a tile thread: fetch and decode one tile.
TileDone MapView::_load(const TileKey& key) {
    TileDone done{key, {}, false};
    FetchNote note;
    std::optional<std::string> data;
    try {
        // A custom fetcher gets no FetchNote, so note keeps its defaults for that path. Any
        // exception counts the same as no data.
        data = opts_.fetcher ? fetcher(key.z, key.x, key.y) : fetch_tile(opts_.source, key, &stop_, &note);
    } catch (...) {
        data.reset();
    }
    // Missing or empty data is a failure; the result is bad only when the fetch note says the
    // picture was bad.
    if (!data || data->empty()) {
        done.bad = note.bad_picture;
        return done;
    }
    if (auto pixels = decode_tile(*data)) {
        done.pixels = std::move(*pixels);
    } else {
        // A broken cached copy goes and is fetched afresh at the next retry; data the server
        // sent that cannot be shown is not asked for again soon.
        done.bad = !note.from_cache;
        // The cache file is removed only for the default source, whose cache layout this code
        // knows.
        if (!opts_.fetcher) {
            std::error_code ec;
            std::filesystem::remove(opts_.source.cache_file(key), ec);
        }
    }
    return done;
}

// A Tk photo holding the pixels; no image when Tk refuses.
tk::Image MapView::_photo(const TilePixels& px) {
    tk::Image image;
    try {
        image = tk_.photo_blank(px.width, px.height);
    } catch (const tk::TclError&) {
        return {};
    }
    Tcl_Interp* ip = tk_.raw();
    Tk_PhotoHandle photo = Tk_FindPhoto(ip, image.name().c_str());
    if (!photo) return {};
    Tk_PhotoImageBlock block{};
    block.pixelPtr = const_cast<unsigned char*>(px.rgba.data());
    block.width = px.width;
    block.height = px.height;
    block.pitch = px.width * 4;
    block.pixelSize = 4;
    block.offset[0] = 0, block.offset[1] = 1, block.offset[2] = 2, block.offset[3] = 3;
    if (Tk_PhotoPutBlock(ip, photo, &block, 0, 0, px.width, px.height, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
        // The failed call's message is cleared from the interpreter result, so it is not read by a
        // later command.
        Tcl_ResetResult(ip);
        return {};
    }
    return image;
}

// Keeps an image, first letting the oldest go while the count or the bytes would pass their bound.
void MapView::_hold(const TileKey& key, const tk::Image& image, std::size_t bytes) {
    // A key held already is removed first, so its bytes are not counted twice.
    if (auto it = _images.find(key); it != _images.end()) {
        _image_bytes -= it->second.bytes;
        _image_order.erase(it->second.at);
        _images.erase(it);
    }
    // Eviction follows _image_order, which is insertion order; drawing a tile does not move it.
    // The oldest goes while the count would reach MAX_IMAGES or the bytes would pass
    // MAX_IMAGE_BYTES.
    while (!_image_order.empty() && (_images.size() >= MAX_IMAGES || _image_bytes + bytes > MAX_IMAGE_BYTES)) {
        auto oldest = _images.find(_image_order.front().first);
        _image_bytes -= oldest->second.bytes;
        _images.erase(oldest);
        _image_order.pop_front();
    }
    _image_order.emplace_back(key, image);
    // The map entry points into the list, which holds the image itself; redraw reaches the image
    // through it->second.at.
    _images[key] = HeldImage{std::prev(_image_order.end()), bytes};
    _image_bytes += bytes;
}

bool MapView::_pump_step() {
    bool changed = false;
    // Drains every finished tile. A failure stores its time in _missing and sets or clears its bad
    // mark, and a success clears both.
    while (auto done = _done.try_get()) {
        const TileKey key = done->key;
        _pending.erase(key);
        tk::Image image;
        if (done->pixels.bytes() > 0) image = _photo(done->pixels);
        if (!image) {
            _missing[key] = now();
            if (done->bad) _bad.insert(key);
            else _bad.erase(key);
            continue;
        }
        _missing.erase(key);
        _bad.erase(key);
        _hold(key, image, done->pixels.bytes());
        changed = true;
    }
    const double t = now();
    // While tiles are missing, this forces a redraw every RETRY_TILE_S. That redraw calls _request
    // again, and _request applies each tile's hold.
    if (active && !_missing.empty() && tiles_on() && t - _retry_at > RETRY_TILE_S) {
        _retry_at = t;
        changed = true;
    }
    return changed;
}

void MapView::_pump() {
    // Called directly (not by its timer), the pump takes over the pending run, so only one
    // timer is ever pending and the destructor can cancel it.
    if (pump_timer_) tk_.cancel(pump_timer_);
    pump_timer_ = 0;
    try {
        if (_pump_step() && tiles_on()) redraw();
    } catch (const std::exception& e) {
        // The pump keeps running; the error goes to the window's log.
        tk_.report(std::string("map: ") + e.what());
    }
    // pump_alive_ turns false once scheduling has thrown, and then the pump stops for good.
    if (!pump_alive_) return;
    try {
        // A new run is scheduled only while the frame exists, so the loop ends with the widget.
        if (frame_.exists()) pump_timer_ = tk_.after(PUMP_MS, [this] { _pump(); });
    } catch (const std::exception&) {
        pump_alive_ = false;
    }
}

}  // namespace zelvo::chartview
