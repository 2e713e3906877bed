// The lossy picture reducer: scale down with the Lanczos filter, then re-encode as
// JPEG or WebP at the level's quality, or as a palette PNG built by median cut.
// Decoding, scaling and the JPEG and WebP encoders are ImageMagick's (Magick++); the
// palette and the PNG writer are ours. Without ImageMagick in the build, pictures get
// no lossy step.
#include "squeeze.hpp"

#include "zelvocommon.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>
#include <zlib.h>

#ifdef ZELVO_HAVE_MAGICK
#include <Magick++.h>
#include <chrono>
#include <mutex>
#endif

namespace zelvo::squeeze {
#ifdef ZELVO_HAVE_MAGICK
namespace {

// Pictures larger than this are refused before they are decoded, so that a small file
// announcing a huge picture costs nothing. A picture at the limit (a 24-megapixel
// camera photo) takes about 450 MB while it is decoded and scaled.
constexpr std::size_t MAX_SIDE = 20000;
constexpr std::size_t MAX_PIXELS = 25'000'000;

// ImageMagick's own limits, a second fence around each picture: pixel caches beyond
// these fail ("cache resources exhausted") instead of spilling to disk, and a file with
// more frames than LIST_LENGTH is refused. They hold for the whole process.
constexpr std::size_t CACHE_MEMORY = std::size_t(512) << 20;
constexpr std::size_t LIST_LENGTH = 64;

// Seconds one picture may take in the codec. ImageMagick 6's own time limit cannot
// serve: it counts from the first picture of the process and then ends the process.
// The codec's progress reports are watched against a deadline instead.
constexpr double PICTURE_TIME_S = 10.0;

// The formats handed to the decoder, told apart by their first bytes; the decoder is
// never left to guess (it knows many formats that have no business here).
std::string sniff_format(std::string_view d) {
    auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return d.size() >= at + magic.size() && d.substr(at, magic.size()) == magic;
    };
    if (starts("\x89PNG\r\n\x1a\n")) return "PNG";
    if (starts("\xFF\xD8\xFF")) return "JPEG";
    if (starts("GIF87a") || starts("GIF89a")) return "GIF";
    if (starts("BM")) return "BMP";
    if (starts("RIFF") && starts("WEBP", 8)) return "WEBP";
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "TIFF";
    throw InvalidValue("cannot identify image file");
}

// ---------------------------------------------------------------- median cut

struct ColourCount {
    std::uint32_t rgb;  // 0xRRGGBB
    std::uint32_t count;
};

int channel(std::uint32_t rgb, int c) { return int(rgb >> (16 - 8 * c) & 0xFF); }

struct Palette {
    std::vector<std::uint32_t> colours;  // 0xRRGGBB
    std::vector<std::uint8_t> index;     // one per pixel
};

// Median cut: start with one box holding every colour of the picture; split the box
// with the most pixels (among those of more than one colour) along its widest channel
// at the pixel median, until there are `limit` boxes. Each box becomes the
// pixel-weighted mean of its colours, and every pixel takes its box's colour.
Palette median_cut(const std::vector<std::uint32_t>& pixels, std::size_t limit) {
    std::vector<std::uint32_t> sorted(pixels);
    std::sort(sorted.begin(), sorted.end());
    std::vector<ColourCount> hist;
    for (std::uint32_t p : sorted) {
        if (hist.empty() || hist.back().rgb != p) hist.push_back({p, 0});
        ++hist.back().count;
    }
    struct Box { std::size_t begin, end; std::uint64_t pixels; };
    std::vector<Box> boxes{{0, hist.size(), pixels.size()}};
    while (boxes.size() < limit) {
        Box* pick = nullptr;
        for (auto& b : boxes)
            if (b.end - b.begin > 1 && (!pick || b.pixels > pick->pixels)) pick = &b;
        if (!pick) break;
        int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
        for (std::size_t i = pick->begin; i < pick->end; ++i)
            for (int c = 0; c < 3; ++c) {
                lo[c] = std::min(lo[c], channel(hist[i].rgb, c));
                hi[c] = std::max(hi[c], channel(hist[i].rgb, c));
            }
        int axis = 0;
        for (int c = 1; c < 3; ++c)
            if (hi[c] - lo[c] > hi[axis] - lo[axis]) axis = c;
        auto first = hist.begin() + std::ptrdiff_t(pick->begin), last = hist.begin() + std::ptrdiff_t(pick->end);
        std::sort(first, last, [axis](const ColourCount& a, const ColourCount& b) {
            return channel(a.rgb, axis) < channel(b.rgb, axis);
        });
        // The split leaves at least one colour on each side.
        std::uint64_t seen = 0;
        std::size_t cut = pick->begin + 1;
        for (std::size_t i = pick->begin; i + 1 < pick->end; ++i) {
            seen += hist[i].count;
            cut = i + 1;
            if (2 * seen >= pick->pixels) break;
        }
        Box right{cut, pick->end, pick->pixels - seen};
        pick->end = cut;
        pick->pixels = seen;
        boxes.push_back(right);
    }
    Palette pal;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> lookup;  // colour -> palette index
    for (const auto& b : boxes) {
        std::uint64_t sum[3] = {0, 0, 0};
        for (std::size_t i = b.begin; i < b.end; ++i) {
            for (int c = 0; c < 3; ++c) sum[c] += std::uint64_t(channel(hist[i].rgb, c)) * hist[i].count;
            lookup.push_back({hist[i].rgb, std::uint8_t(pal.colours.size())});
        }
        std::uint32_t rgb = 0;
        for (int c = 0; c < 3; ++c) rgb = rgb << 8 | std::uint32_t((sum[c] + b.pixels / 2) / b.pixels);
        pal.colours.push_back(rgb);
    }
    std::sort(lookup.begin(), lookup.end());
    pal.index.reserve(pixels.size());
    for (std::uint32_t p : pixels) {
        auto it = std::lower_bound(lookup.begin(), lookup.end(), std::make_pair(p, std::uint8_t(0)));
        pal.index.push_back(it->second);
    }
    return pal;
}

// ---------------------------------------------------------------- palette PNG

void put32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(char(v >> s & 0xFF));
}

void put_chunk(std::string& out, std::string_view type, std::string_view body) {
    put32(out, std::uint32_t(body.size()));
    std::string typed(type);
    typed += body;
    out += typed;
    put32(out, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
}

// A palette PNG at the smallest bit depth that holds the palette, compressed at
// zlib's strongest level.
std::string encode_palette_png(std::size_t w, std::size_t h, const Palette& pal) {
    int depth = pal.colours.size() <= 2 ? 1 : pal.colours.size() <= 4 ? 2 : pal.colours.size() <= 16 ? 4 : 8;
    std::size_t row_bytes = (w * std::size_t(depth) + 7) / 8;
    std::string raw;
    raw.reserve(h * (row_bytes + 1));
    for (std::size_t y = 0; y < h; ++y) {
        raw.push_back('\0');  // filter: none, which suits palette pictures best
        std::string row(row_bytes, '\0');
        for (std::size_t x = 0; x < w; ++x) {
            std::size_t bit = x * std::size_t(depth);
            row[bit / 8] = char(std::uint8_t(row[bit / 8]) |
                                pal.index[y * w + x] << (8 - depth - int(bit % 8)));
        }
        raw += row;
    }
    uLongf z_len = compressBound(uLong(raw.size()));
    std::string z(z_len, '\0');
    if (compress2(reinterpret_cast<Bytef*>(z.data()), &z_len, reinterpret_cast<const Bytef*>(raw.data()),
                  uLong(raw.size()), 9) != Z_OK)
        throw std::runtime_error("PNG compression failed");
    z.resize(z_len);
    std::string ihdr, plte;
    put32(ihdr, std::uint32_t(w));
    put32(ihdr, std::uint32_t(h));
    ihdr += {char(depth), 3, 0, 0, 0};  // palette colour type, deflate, no interlace
    for (std::uint32_t c : pal.colours) plte += {char(c >> 16), char(c >> 8 & 0xFF), char(c & 0xFF)};
    std::string out("\x89PNG\r\n\x1a\n");
    put_chunk(out, "IHDR", ihdr);
    put_chunk(out, "PLTE", plte);
    put_chunk(out, "IDAT", z);
    put_chunk(out, "IEND", "");
    return out;
}

std::string png_name(std::string_view name) {
    std::size_t dot = name.rfind('.');
    return std::string(name.substr(0, dot)) + ".png";
}

// ImageMagick reports harmless findings (a private TIFF tag, an odd colour profile) as
// warnings after it has read the picture; those are let pass. A warning that the
// picture is damaged (a cut-off JPEG decodes with a grey rest), or that comes without
// a picture, still fails the step.
template <class Read>
void read_tolerating_warnings(const Magick::Image& img, Read read) {
    try {
        read();
    } catch (const Magick::WarningCorruptImage&) {
        throw;
    } catch (const Magick::Warning&) {
        if (img.columns() == 0 || img.rows() == 0) throw;
    }
}

void init_magick() {
    static std::once_flag once;
    std::call_once(once, [] {
        Magick::InitializeMagick(nullptr);
        Magick::ResourceLimits::width(MAX_SIDE);
        Magick::ResourceLimits::height(MAX_SIDE);
        Magick::ResourceLimits::area(MAX_PIXELS);
        Magick::ResourceLimits::memory(CACHE_MEMORY);
        Magick::ResourceLimits::map(CACHE_MEMORY);
        Magick::ResourceLimits::disk(0);
        Magick::ResourceLimits::listLength(LIST_LENGTH);
    });
}

// A deadline for one picture, watched through the codec's progress reports: once it has
// passed, the report asks the codec to stop, and check() fails the step.
class Deadline {
public:
    Deadline()
        : end_(std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(PICTURE_TIME_S))) {}
    // Watches every decoding, scaling and encoding of `img` from here on.
    void watch(Magick::Image& img) {
        MagickCore::SetImageInfoProgressMonitor(img.imageInfo(), &Deadline::report, this);
        if (img.isValid()) MagickCore::SetImageProgressMonitor(img.image(), &Deadline::report, this);
    }
    void check() const {
        if (expired_ || std::chrono::steady_clock::now() > end_)
            throw std::runtime_error("the picture takes too long to process");
    }

private:
    static MagickCore::MagickBooleanType report(const char*, MagickCore::MagickOffsetType,
                                                MagickCore::MagickSizeType, void* self) {
        auto* d = static_cast<Deadline*>(self);
        if (std::chrono::steady_clock::now() > d->end_) d->expired_ = true;
        return d->expired_ ? MagickCore::MagickFalse : MagickCore::MagickTrue;
    }

    std::chrono::steady_clock::time_point end_;
    bool expired_ = false;
};

}  // namespace
#endif

bool image_codec_available() {
#ifdef ZELVO_HAVE_MAGICK
    try {
        init_magick();
        return true;
    } catch (...) {
        return false;
    }
#else
    return false;
#endif
}

namespace detail {

LossyResult lossy_image(std::string_view name, std::string_view data, int level) {
#ifndef ZELVO_HAVE_MAGICK
    (void)name, (void)data, (void)level;
    throw std::runtime_error("the image codec is not part of this build");
#else
    init_magick();
    const LossyLevel& row = lossy_level(level);
    std::string format = sniff_format(data);
    Deadline deadline;
    try {
        Magick::Blob blob(data.data(), data.size());
        // Only the first frame is ever read, also to learn the size: a file of many
        // frames costs no more than its first.
        Magick::Image probe;
        probe.magick(format);
        probe.subImage(0);
        probe.subRange(1);
        deadline.watch(probe);
        read_tolerating_warnings(probe, [&] { probe.ping(blob); });
        deadline.check();
        std::size_t w = probe.columns(), h = probe.rows();
        if (w == 0 || h == 0 || w > MAX_SIDE || h > MAX_SIDE || w * h > MAX_PIXELS)
            throw InvalidValue("picture of " + std::to_string(w) + "x" + std::to_string(h) +
                               " pixels is too large");
        Magick::Image img;
        img.magick(format);
        img.subImage(0);  // the first frame of an animation or a multi-page file
        img.subRange(1);
        deadline.watch(img);
        read_tolerating_warnings(img, [&] { img.read(blob); });
        deadline.check();
        deadline.watch(img);
        if (img.columns() != w || img.rows() != h) throw InvalidValue("the picture changed size on decoding");
        std::size_t nw = std::size_t(std::max(1LL, round_int(double(w) * row.scale)));
        std::size_t nh = std::size_t(std::max(1LL, round_int(double(h) * row.scale)));
        // RGB, transparency dropped: transparent areas show the colour their pixels hold.
        img.colorSpace(Magick::sRGBColorspace);
        img.matte(false);
        img.type(Magick::TrueColorType);
        img.filterType(Magick::LanczosFilter);
        Magick::Geometry size(nw, nh);
        size.aspect(true);
        img.resize(size);
        deadline.check();
        img.strip();
        std::string note = "image " + std::to_string(w) + "x" + std::to_string(h) + " -> " +
                           std::to_string(nw) + "x" + std::to_string(nh);
        Magick::Blob out;
        if (format == "JPEG" || format == "WEBP") {
            img.magick(format);
            img.quality(std::size_t(row.quality));
            if (format == "JPEG") {
                img.defineValue("jpeg", "optimize-coding", "true");
            } else {
                img.defineValue("webp", "lossless", "false");
                img.defineValue("webp", "method", "6");
            }
            img.write(&out);
            deadline.check();
            return {std::string(name), std::string(static_cast<const char*>(out.data()), out.length()),
                    std::move(note)};
        }
        std::vector<std::uint8_t> rgb(nw * nh * 3);
        img.write(0, 0, nw, nh, "RGB", Magick::CharPixel, rgb.data());
        std::vector<std::uint32_t> pixels(nw * nh);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = std::uint32_t(rgb[3 * i]) << 16 | std::uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
        Palette pal = median_cut(pixels, std::size_t(row.colours));
        return {png_name(name), encode_palette_png(nw, nh, pal), std::move(note)};
    } catch (const Magick::Exception& e) {
        deadline.check();
        // ImageMagick's messages read "program: reason `file' @ source": keep the reason.
        std::string what = e.what();
        std::size_t colon = what.find(": ");
        if (colon != std::string::npos) what.erase(0, colon + 2);
        what = what.substr(0, std::min(what.find(" `"), what.find(" @ ")));
        throw std::runtime_error(what);
    }
#endif
}

}  // namespace detail
}  // namespace zelvo::squeeze
