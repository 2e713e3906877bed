// The tile decoder: a tile's PNG bytes into pixels, on a tile thread.
//
// The header is checked first, so a picture larger than a tile is never unpacked, and
// libpng reads only the rows the header promises: data that unpacks to more than that is
// refused after at most one small buffer's worth, so a compressed bomb costs next to nothing.
#include "chartview.hpp"

#include <csetjmp>
#include <cstring>
#include <png.h>

namespace zelvo::chartview {

namespace {

// Largest ancillary chunk (text, colour profile) libpng may unpack or keep.
constexpr png_alloc_size_t MAX_PNG_CHUNK_BYTES = 1u << 20;

struct Input {
    const unsigned char* data;
    std::size_t size;
    std::size_t at;
};

void read_input(png_structp png, png_bytep out, png_size_t n) {
    auto* in = static_cast<Input*>(png_get_io_ptr(png));
    if (n > in->size - in->at) png_error(png, "truncated");
    std::memcpy(out, in->data + in->at, n);
    in->at += n;
}

[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// Reads the picture into rows (height pointers of width * 4 bytes each). Only plain locals
// live here: libpng leaves this function by longjmp on any error.
bool read_rows(png_structp png, png_infop info, Input* in, png_bytepp rows, png_uint_32 width, png_uint_32 height) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, in, read_input);
    png_set_user_limits(png, png_uint_32(MAX_TILE_PIXELS), png_uint_32(MAX_TILE_PIXELS));
    png_set_chunk_malloc_max(png, MAX_PNG_CHUNK_BYTES);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colour, nullptr, nullptr, nullptr);
    if (w != width || h != height) return false;
    // Every kind of PNG becomes 8-bit red, green, blue and alpha.
    png_set_expand(png);
    png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (!(colour & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != png_size_t(width) * 4) return false;
    // From here a flaw in the image data ("too much image data" among them) is an error.
    png_set_benign_errors(png, 0);
    png_read_image(png, rows);
    return true;
}

}  // namespace

std::optional<TilePixels> decode_tile(std::string_view data) {
    if (!tile_png_ok(data)) return std::nullopt;
    const auto [width, height] = *png_size(data);
    TilePixels out;
    out.width = int(width);
    out.height = int(height);
    try {
        out.rgba.resize(std::size_t(width) * height * 4);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    std::vector<png_bytep> rows(height);
    for (std::size_t y = 0; y < height; ++y) rows[y] = out.rgba.data() + y * width * 4;
    Input in{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0};

    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    const bool ok = info && read_rows(png, info, &in, rows.data(), width, height);
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace zelvo::chartview
