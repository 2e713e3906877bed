// chartview: the street map of the operator window's Map tab.
//
// A pannable, zoomable Web-Mercator map on one Tk canvas: street-map tiles from a tile
// server (cached on disk) or, with tiles switched off, a plain grid; over it the own
// position (red dot), the heard stations (blue dots, each linked to the own dot), their
// earlier positions (small dots) and a popup for a clicked dot.
//
// Threads: MapView and everything it draws belong to the window thread of its Interp. The
// view owns WORKERS tile threads, started by the first tile request and stopped and joined
// when the view goes; they touch only the job and result queues and the fetcher, and they
// unpack the PNG data into pixels, so the window thread only copies pixels into a Tk photo.
// Text from the air (callsigns, notes) reaches Tk only as argument values.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "deskstyle.hpp"
#include "tkwrap.hpp"
#include "zelvocommon.hpp"

namespace zelvo::chartview {

using desk::LatLon;
using desk::Palette;

// ---------------------------------------------------------------- constants

inline constexpr int TILE = 256;      // tile edge in pixels; the world is TILE * 2^z wide
inline constexpr int MIN_ZOOM = 1;
inline constexpr int MAX_ZOOM = 17;
inline constexpr std::int64_t MAX_TILE_BYTES = 300000;  // largest tile taken from the network
inline constexpr int MAX_TILE_PIXELS = TILE;            // largest tile width and height decoded
inline constexpr std::size_t MAX_IMAGES = 300;          // tile images held in memory
// Pixels (4 bytes each) of the tile images held in memory: MAX_IMAGES full tiles.
inline constexpr std::size_t MAX_IMAGE_BYTES = MAX_IMAGES * TILE * TILE * 4;
inline constexpr double RETRY_TILE_S = 15.0;            // a failed tile is asked for again after this
inline constexpr double RETRY_BAD_TILE_S = 600.0;       // a tile that came but cannot be shown: after this
inline constexpr int WORKERS = 4;                       // tile threads
inline constexpr double TILE_CONNECT_S = 8.0;           // connection time-out of a tile request
inline constexpr double TILE_DEADLINE_S = 20.0;         // a tile request ends after this, whatever happens
inline constexpr int PUMP_MS = 60;                      // the result pump's period
inline constexpr double DRAG_REDRAW_S = 0.03;           // least time between redraws while dragging
inline constexpr std::string_view ATTRIBUTION = "\u00a9 OpenStreetMap contributors";
inline constexpr std::array<unsigned char, 8> PNG_MAGIC = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Fixed when the library loads. ZELVO_TILE_URL in the environment replaces the tile
// server's address template ({z}, {x} and {y} stand for the tile's zoom, column and row).
extern const std::string TILE_URL;         // default "https://tile.openstreetmap.org/{z}/{x}/{y}.png"
extern const std::string TILE_HOST;        // host name of TILE_URL (shown beside the tiles switch)
extern const std::string TILE_USER_AGENT;  // "ZELVO (amateur radio modem; <maker's page>)"
extern const std::filesystem::path CACHE_DIR;  // "map_cache" beside this library

// ---------------------------------------------------------------- geometry

// The world pixel of a position at a zoom level: x east from longitude -180 (not wrapped),
// y south from the projection's northern limit; latitudes beyond +-85.0511 count as the limit.
std::pair<double, double> world_px(double lat, double lon, int zoom);
// The position (latitude, longitude) of a world pixel; the inverse of world_px.
std::pair<double, double> px_world(double x, double y, int zoom);

// ---------------------------------------------------------------- tiles

// A tile: zoom, column, row.
struct TileKey {
    int z = 0, x = 0, y = 0;
    auto operator<=>(const TileKey&) const = default;
};

// Width and height from a PNG's header; no value for data that is not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view data);
// A PNG whose header says at most MAX_TILE_PIXELS x MAX_TILE_PIXELS (and not 0).
bool tile_png_ok(std::string_view data);

// A decoded tile: width x height pixels of 4 bytes (red, green, blue, alpha), rows top to bottom.
struct TilePixels {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;
    std::size_t bytes() const { return rgba.size(); }
};

// The pixels of a tile's PNG bytes; no value for anything that is not a whole tile: not a
// PNG, a header beyond MAX_TILE_PIXELS (refused before anything is unpacked), broken data,
// or image data that unpacks to more than the header's picture needs. Unpacks at most one
// tile's worth of rows. Any thread; never throws.
std::optional<TilePixels> decode_tile(std::string_view png);

// Where tiles come from and where they are kept.
struct TileSource {
    std::string url = TILE_URL;                  // address template with {z} {x} {y}
    std::string user_agent = TILE_USER_AGENT;
    std::filesystem::path cache_dir = CACHE_DIR;  // cache_dir / z / x / (y + ".png")
    double connect_s = TILE_CONNECT_S;
    double deadline_s = TILE_DEADLINE_S;  // bound on the whole request

    std::filesystem::path cache_file(const TileKey& key) const;
};

// Where fetch_tile's answer came from, for the map's retry rhythm.
struct FetchNote {
    bool from_cache = false;   // the bytes are the disk cache's copy
    bool bad_picture = false;  // the server sent a PNG larger than MAX_TILE_PIXELS
};

// One tile's PNG bytes, from the disk cache or the tile server (then written to the cache
// through a temporary file and a rename); no value on any problem: no connection, an HTTP
// error, more than MAX_TILE_BYTES, not a PNG, larger than MAX_TILE_PIXELS, or `cancel` set.
// Never throws. Blocks for up to the source's deadline: call it on a worker thread.
std::optional<std::string> fetch_tile(const TileSource& source, const TileKey& key,
                                      const std::atomic<bool>* cancel = nullptr, FetchNote* note = nullptr);
// The same from TILE_URL into cache_dir (empty: CACHE_DIR).
std::optional<std::string> fetch_tile(int z, int x, int y, const std::filesystem::path& cache_dir = {});

// ---------------------------------------------------------------- map view

// A heard station's position as the operator window hands it over.
struct MapContact {
    std::string callsign;
    double lat = 0.0;
    double lon = 0.0;
    std::string note;  // may be empty
    bool operator==(const MapContact&) const = default;
};

// Gives a tile's PNG bytes or no value; called on the tile threads. May throw (the tile
// then counts as failed).
using Fetcher = std::function<std::optional<std::string>(int z, int x, int y)>;

// What a tile thread hands the window thread: the decoded tile, or no pixels (rgba empty)
// when it failed. `bad` marks data that came but is no tile that can be shown (asked for
// again after RETRY_BAD_TILE_S).
struct TileDone {
    TileKey key;
    TilePixels pixels;
    bool bad = false;
};

struct MapOptions {
    std::optional<tk::Var> tiles_enabled{};  // the tiles switch; none: a variable of its own, true
    Fetcher fetcher{};                       // none: fetch_tile from `source`
    TileSource source{};                     // the default fetcher's source and cache
    int width = 720;                         // requested canvas size in pixels
    int height = 480;
    std::function<double()> clock{};         // monotonic seconds; none: the steady clock
};

// The map widget: a frame holding one canvas. The caller lays out frame().
class MapView {
public:
    // Builds the widget in `parent` (not placed), draws the first picture and starts the
    // 60 ms pump. Window thread only, like every member.
    MapView(tk::Interp& tk, const tk::Widget& parent, const Palette& colors, MapOptions options = {});
    // Stops and joins the tile threads (a download under way is cut short), stops the pump
    // and destroys the widget.
    ~MapView();
    MapView(const MapView&) = delete;
    MapView& operator=(const MapView&) = delete;

    const tk::Widget& frame() const { return frame_; }

    // ------------------------------------------------ setters (each redraws)
    void set_me(const std::optional<LatLon>& lat_lon);
    void set_contacts(const std::vector<MapContact>& contacts, const std::vector<MapContact>& history = {});
    // Takes a copy of the palette ("bg", "field", "border", "fg" and "dim" are used).
    // Throws std::out_of_range for a missing key after the copy is stored.
    void restyle(const Palette& colors);
    // True while the Map tab is in front: only then are tiles requested.
    void set_active(bool active);

    // ------------------------------------------------ view
    void zoom_in();
    void zoom_out();
    void center_on_me();
    void fit_all();
    // The canvas's size on screen, at least 50 x 50.
    std::pair<int, int> size() const;
    // Where a position lies on the canvas now (may be outside it).
    std::pair<double, double> to_canvas(double lat, double lon) const;
    std::pair<double, double> _origin() const;
    void _clamp_center();
    void _zoom_at(int step, std::optional<double> x = std::nullopt, std::optional<double> y = std::nullopt);

    // ------------------------------------------------ drawing and selection
    void redraw();
    void _graticule(double ox, double oy, int w, int h);
    // The popup's text for the selected dot, or no value.
    std::optional<std::string> selected_text() const;
    void clear_selection();
    void _select(const std::string& key);
    void _draw_info();

    // ------------------------------------------------ mouse
    void _press(const tk::Event& e);
    void _motion(const tk::Event& e);
    void _release(const tk::Event& e);
    void _wheel(const tk::Event& e);

    // ------------------------------------------------ tiles
    void _request(const TileKey& key);
    // Takes back the waiting requests for tiles that `visible` does not hold.
    void _drop_unseen(const std::set<TileKey>& visible);
    // One run of the result pump (the timer calls it every PUMP_MS).
    void _pump();
    bool _pump_step();
    double now() const;
    bool tiles_on() const { return tiles_enabled.to_bool(); }
    std::size_t threads_running() const { return threads_.size(); }

    // ------------------------------------------------ state
    Palette colors;
    tk::Var tiles_enabled;
    Fetcher fetcher;
    int zoom = 3;
    LatLon center{30.0, 0.0};
    std::optional<LatLon> me;
    std::vector<MapContact> contacts;
    std::vector<MapContact> history;
    bool active = false;
    // Tile images in insertion order (the first inserted goes first past MAX_IMAGES or
    // MAX_IMAGE_BYTES).
    using ImageList = std::list<std::pair<TileKey, tk::Image>>;
    struct HeldImage {
        ImageList::iterator at;
        std::size_t bytes;  // its pixels, 4 bytes each
    };
    ImageList _image_order;
    std::map<TileKey, HeldImage> _images;
    std::size_t _image_bytes = 0;  // the sum over _images
    std::set<TileKey> _pending;
    std::map<TileKey, double> _missing;
    std::set<TileKey> _bad;  // the keys of _missing whose data came but could not be shown
    double _retry_at = 0.0;
    zelvo::Queue<TileDone> _done;
    zelvo::Queue<TileKey> _jobs;
    struct Drag {
        int x, y;
        LatLon center;
    };
    std::optional<Drag> _drag;
    std::optional<std::string> _selected;
    double _redraw_at = 0.0;
    tk::Widget canvas;
    bool _threads_started = false;

private:
    void _worker();
    TileDone _load(const TileKey& key);
    tk::Image _photo(const TilePixels& pixels);
    void _hold(const TileKey& key, const tk::Image& image, std::size_t bytes);
    tk::Value font(int size, bool bold = false) const;

    tk::Interp& tk_;
    MapOptions opts_;
    tk::Widget frame_;
    std::string family_;
    std::vector<tk::Command> cmds_;
    tk::Command select_cmd_;  // canvas item bindings call it with the dot's kind and index
    tk::TimerId pump_timer_ = 0;
    bool pump_alive_ = true;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace zelvo::chartview
