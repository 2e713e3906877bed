// The tile source: the tile server's address, the disk cache and one tile's download.
#include "chartview.hpp"

#include <cmath>
#include <cstdlib>
#include <curl/curl.h>
#include <dlfcn.h>
#include <memory>

#include "sitelink.hpp"

namespace zelvo::chartview {

namespace {

// libcurl's global set-up, once, when the library loads.
struct CurlGlobal {
    // Runs at static initialisation of this library, so curl_global_init has happened before any
    // tile thread calls curl_easy_init; the matching cleanup runs when this object is destroyed.
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
} curl_global;

// An unset or empty ZELVO_TILE_URL falls back to the built-in template; the variable is read once,
// when TILE_URL is initialised.
std::string tile_url_setting() {
    const char* v = std::getenv("ZELVO_TILE_URL");
    return (v && *v) ? std::string(v) : std::string("https://tile.openstreetmap.org/{z}/{x}/{y}.png");
}

std::string host_of(const std::string& url) {
    std::string host;
    CURLU* u = curl_url();
    if (!u) return host;
    // Each {z}, {x} and {y} becomes "0" so the template parses as a plain URL, e.g.
    // ".../{z}/{x}/{y}.png" is probed as ".../0/0/0.png"; on any parse failure the host stays
    // empty.
    std::string probe = url;
    for (const char* field : {"{z}", "{x}", "{y}"})
        for (auto at = probe.find(field); at != std::string::npos; at = probe.find(field)) probe.replace(at, 3, "0");
    char* h = nullptr;
    if (curl_url_set(u, CURLUPART_URL, probe.c_str(), 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
        host = h;
        curl_free(h);
    }
    curl_url_cleanup(u);
    return host;
}

std::filesystem::path library_dir() {
    Dl_info info{};
    // dladdr on a function of this library gives the file it was loaded from, so the cache sits
    // beside the library rather than the loading program; canonical resolves links. If both
    // lookups fail the path is empty and the cache folder becomes relative.
    if (::dladdr(reinterpret_cast<void*>(&library_dir), &info) && info.dli_fname) {
        std::error_code ec;
        std::filesystem::path lib = std::filesystem::canonical(info.dli_fname, ec);
        if (!ec) return lib.parent_path();
    }
    std::error_code ec;
    return std::filesystem::current_path(ec);
}

// Big-endian read of the four bytes starting at `at`; the caller must already know that at + 4
// fits inside s.
std::uint32_t be32(std::string_view s, std::size_t at) {
    auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(s[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

std::string fill_url(std::string url, const TileKey& key) {
    const std::pair<const char*, int> fields[] = {{"{z}", key.z}, {"{x}", key.x}, {"{y}", key.y}};
    for (const auto& [name, value] : fields)
        for (auto at = url.find(name); at != std::string::npos; at = url.find(name, at))
            url.replace(at, 3, std::to_string(value));
    return url;
}

// too_big records that the write callback stopped the transfer for size, so download can tell that
// case apart from an ordinary failure.
struct Download {
    std::string body;
    bool too_big = false;
    const std::atomic<bool>* cancel = nullptr;
};

size_t on_data(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* d = static_cast<Download*>(user);
    const size_t n = size * nmemb;
    // The body never holds more than MAX_TILE_BYTES + 1 bytes, so room is at least 1 here; e.g.
    // with MAX_TILE_BYTES - 2 bytes held and a 10-byte block, 3 bytes are kept, the size passes
    // the limit and the transfer stops.
    const size_t room = static_cast<size_t>(MAX_TILE_BYTES) + 1 - d->body.size();
    d->body.append(ptr, std::min(n, room));
    if (d->body.size() > static_cast<size_t>(MAX_TILE_BYTES)) {
        d->too_big = true;
        // Returning a count other than the bytes given makes libcurl end the transfer with a write
        // error.
        return 0;  // stop reading
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* d = static_cast<Download*>(user);
    // A nonzero return aborts the transfer; libcurl only calls this because CURLOPT_NOPROGRESS is
    // cleared below, and it polls the flag as the transfer goes.
    return d->cancel && d->cancel->load() ? 1 : 0;
}

std::optional<std::string> download(const TileSource& source, const TileKey& key, const std::atomic<bool>* cancel) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::nullopt;
    CURL* c = curl.get();
    Download d;
    d.cancel = cancel;
    const std::string url = fill_url(source.url, key);
    const std::string agent = source.user_agent;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Only http or https is fetched, and a redirect may lead only to https, for at most three
    // hops.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    // Seconds become whole milliseconds, rounded up and at least 1, since 0 means no limit to
    // libcurl; e.g. 2.5 s gives 2500 ms and 0.0004 s gives 1 ms.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, long(std::ceil(source.connect_s * 1000))));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, long(std::ceil(source.deadline_s * 1000))));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &d);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
    // FAILONERROR turns an HTTP status of 400 or more into a failed perform; the status check
    // after perform also rejects any other answer outside 200 to 299.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (curl_easy_perform(c) != CURLE_OK || d.too_big) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return std::nullopt;
    return std::move(d.body);
}

}  // namespace

const std::string TILE_URL = tile_url_setting();
const std::string TILE_HOST = host_of(TILE_URL);
const std::string TILE_USER_AGENT = "ZELVO (amateur radio modem; " + sitelink::SITE_URL + ")";
const std::filesystem::path CACHE_DIR = library_dir() / "map_cache";

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view data) {
    // Signature, then the IHDR chunk: length 13, "IHDR", width, height.
    if (data.size() < 24) return std::nullopt;
    for (std::size_t i = 0; i < PNG_MAGIC.size(); ++i)
        if (static_cast<unsigned char>(data[i]) != PNG_MAGIC[i]) return std::nullopt;
    // IHDR must be the first chunk, with length 13; width and height are its first two fields, at
    // offsets 16 and 20.
    if (be32(data, 8) != 13 || data.substr(12, 4) != "IHDR") return std::nullopt;
    return std::pair{be32(data, 16), be32(data, 20)};
}

// Only the header is judged: a width or height of zero or above MAX_TILE_PIXELS fails, while a
// damaged body passes here and is left to the decoder.
bool tile_png_ok(std::string_view data) {
    auto wh = png_size(data);
    return wh && wh->first > 0 && wh->second > 0 && wh->first <= std::uint32_t(MAX_TILE_PIXELS) &&
           wh->second <= std::uint32_t(MAX_TILE_PIXELS);
}

std::filesystem::path TileSource::cache_file(const TileKey& key) const {
    const std::filesystem::path dir = cache_dir.empty() ? CACHE_DIR : cache_dir;
    // E.g. z 3, x 4, y 2 gives <dir>/3/4/2.png, where an empty cache_dir means CACHE_DIR.
    return dir / std::to_string(key.z) / std::to_string(key.x) / (std::to_string(key.y) + ".png");
}

std::optional<std::string> fetch_tile(const TileSource& source, const TileKey& key, const std::atomic<bool>* cancel,
                                      FetchNote* note) {
    FetchNote unused;
    // note always points somewhere and starts cleared, so each early return leaves set only the
    // flags reached so far.
    if (!note) note = &unused;
    *note = FetchNote{};
    try {
        const std::filesystem::path file = source.cache_file(key);
        // A cached copy is used whatever its size; one that is not a usable PNG is fetched anew.
        if (auto cached = read_file(file); cached && tile_png_ok(*cached)) {
            note->from_cache = true;
            return cached;
        }
        auto body = download(source, key, cancel);
        if (!body) return std::nullopt;
        if (!tile_png_ok(*body)) {
            // bad_picture is true for a PNG whose size is out of range and false for a body that
            // is not a PNG at all.
            note->bad_picture = png_size(*body).has_value();
            return std::nullopt;
        }
        try {
            std::filesystem::create_directories(file.parent_path());
            // Only bodies that passed tile_png_ok are stored, so a cached file had a usable header
            // when written.
            write_file_atomic(file, *body);
        } catch (const std::exception&) {
            // A cache that cannot be written: the tile is still shown.
        }
        return body;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Default source with no cancel flag and no note; a nonempty cache_dir replaces the default
// folder.
std::optional<std::string> fetch_tile(int z, int x, int y, const std::filesystem::path& cache_dir) {
    TileSource source;
    if (!cache_dir.empty()) source.cache_dir = cache_dir;
    return fetch_tile(source, TileKey{z, x, y});
}

}  // namespace zelvo::chartview
