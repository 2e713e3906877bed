// The map widget: a whole redraw of a 1920 x 1080 map with 300 stations, and the memory the
// tile pipeline holds after 1,000 tiles were fetched.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "chartview.hpp"
#include "tile_png.hpp"

namespace {

using namespace zelvo::chartview;

// The second field of /proc/self/statm is the resident size in pages; it is scaled by the system
// page size to MiB. If the file cannot be read, resident stays 0.
double rss_mb() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A single interpreter, created on first use, is shared by every view in the process.
zelvo::tk::Interp& interp() {
    static zelvo::tk::Interp tk;
    return tk;
}

// A view of w x h canvas pixels on screen, its tiles served by `fetcher`.
std::unique_ptr<MapView> make_view(int w, int h, Fetcher fetcher) {
    MapOptions o;
    o.fetcher = std::move(fetcher);
    o.width = w - 2;  // the highlight ring
    o.height = h - 2;
    auto view = std::make_unique<MapView>(interp(), interp().root(), zelvo::desk::palette("light", "sleek"), std::move(o));
    view->frame().pack({"-fill", "both", "-expand", 1});
    // Processing pending events lets the packed frame take its size before the view is handed
    // back.
    interp().update();
    return view;
}

void settle(MapView& view) {
    // Pumps pending tile work with 200 µs sleeps between pumps until nothing is pending, giving up
    // after 20,000 tries (at least about 4 s of sleep) so a stuck fetch cannot hang the run.
    for (int i = 0; i < 20000 && !view._pending.empty(); ++i) {
        view._pump();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void BM_Redraw1920x1080With300Contacts(benchmark::State& state) {
    // The fetcher always returns a tile, numbered_tile for the requested coordinates, so no fetch
    // fails.
    auto view = make_view(1920, 1080, [](int z, int x, int y) { return std::optional(maptest::numbered_tile(z, x, y)); });
    view->center = {50.0, 10.0};
    view->zoom = 5;
    view->set_me(LatLon{50.1, 8.7});
    std::vector<MapContact> contacts, history;
    for (int i = 0; i < 300; ++i) {
        // Latitude 35 + i%30 covers 35 to 64, and longitude steps by 1.3 for every ten stations,
        // so i=299 lands at 64, -10+29*1.3=27.7; each history point sits one degree north and east
        // of its contact.
        contacts.push_back({"DL" + std::to_string(i), 35.0 + (i % 30), -10.0 + (i / 10) * 1.3, "JO40  (heard 5 min ago)"});
        history.push_back({"DL" + std::to_string(i), 36.0 + (i % 30), -9.0 + (i / 10) * 1.3, "JO41  (earlier, heard 2 h ago)"});
    }
    view->set_contacts(contacts, history);
    view->set_active(true);
    // Tiles are settled and DL7 is selected before timing, so each timed redraw includes a
    // selection but no tile fetching.
    settle(*view);
    view->_select("DL7");
    for (auto _ : state) view->redraw();
    state.counters["canvas_w"] = view->size().first;
    state.counters["canvas_h"] = view->size().second;
    state.counters["tiles_shown"] = double(view->_images.size());
    state.counters["items"] = double(view->canvas.call({"find", "all"}).to_list().size());
}
BENCHMARK(BM_Redraw1920x1080With300Contacts)->Unit(benchmark::kMillisecond);

void BM_MemoryAfter1000Tiles(benchmark::State& state) {
    const std::string png = maptest::numbered_tile(9, 9, 9);
    for (auto _ : state) {
        const double before = rss_mb();
        auto view = make_view(1920, 1080, [&](int, int, int) { return std::optional(png); });
        // 1,000 zoom-12 requests over a block 40 tiles wide: x runs 1000 to 1039 and y runs 2000
        // to 2024, all served the same PNG.
        for (int i = 0; i < 1000; ++i) view->_request({12, 1000 + i % 40, 2000 + i / 40});
        settle(*view);
        state.counters["images_held"] = double(view->_images.size());
        state.counters["image_MB"] = double(view->_image_bytes) / (1024.0 * 1024.0);
        // Growth is measured while the view is still alive; it is then destroyed and the
        // interpreter updated.
        state.counters["rss_growth_MB"] = rss_mb() - before;
        view.reset();
        interp().update();
    }
}
BENCHMARK(BM_MemoryAfter1000Tiles)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
