// Feeds the map's tile decoder. The first byte chooses what the rest is:
//  - even: the whole PNG file as it stands (the header checks, chunk framing and check sums);
//  - odd: the fields of a header (colour type, bit depth, interlacing, width, height up to
//    a little past the tile limit), an optional palette and transparency chunk, and image
//    data that this harness compresses and wraps with correct check sums, so that every
//    filter, depth, colour type and interlace pass of the decoder is reached.
// Nothing may crash, hang or allocate without bound; a decoded tile must match its header.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chartview.hpp"
#include "tile_png.hpp"

using namespace zelvo::chartview;

namespace {

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    std::string bytes(std::size_t k) {
        k = std::min(k, n);
        std::string out(reinterpret_cast<const char*>(p), k);
        p += k;
        n -= k;
        return out;
    }
};

std::string built_png(Reader& in) {
    static const int colour_types[] = {0, 2, 3, 4, 6};
    static const int depths[] = {1, 2, 4, 8, 16};
    const int colour = colour_types[in.byte() % 5];
    const int depth = depths[in.byte() % 5];
    const bool interlace = in.byte() & 1;
    const int width = in.byte() + (in.byte() & 7);    // 0 .. 262
    const int height = in.byte() + (in.byte() & 7);
    const int palette = in.byte();
    const int transparency = in.byte() % 8;
    const int level = in.byte() % 10;
    std::string extra;
    if (palette) extra += maptest::png_chunk("PLTE", in.bytes(std::size_t(palette % 86) * 3));
    if (transparency) extra += maptest::png_chunk("tRNS", in.bytes(std::size_t(transparency) * 2));
    return maptest::raw_png(width, height, colour, depth, in.bytes(in.n), extra, interlace, level);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint8_t mode = in.byte();
    const std::string png = (mode & 1) ? built_png(in) : in.bytes(in.n);
    const auto tile = decode_tile(png);
    if (!tile) return 0;
    const auto header = png_size(png);
    if (!header || tile->width <= 0 || tile->height <= 0 || tile->width > MAX_TILE_PIXELS ||
        tile->height > MAX_TILE_PIXELS || std::uint32_t(tile->width) != header->first ||
        std::uint32_t(tile->height) != header->second ||
        tile->bytes() != std::size_t(tile->width) * std::size_t(tile->height) * 4)
        std::abort();
    return 0;
}
