// PNG pictures for the map tests and benchmark: numbered tiles and plain pictures.
#pragma once

#include <cstddef>
#include <string>

namespace maptest {

// An RGB PNG of width x height filled with one colour (0xRRGGBB).
std::string plain_png(int width, int height, unsigned colour = 0xd8e4f0);
// One PNG chunk: length, type, data and check sum.
std::string png_chunk(const char* type, const std::string& data);
// A PNG of an IHDR colour type and bit depth whose image data is `rows` (each row led by
// its filter byte), with the chunks `extra` between the header and the image data.
// `interlaced`: the rows are Adam7 passes; `level`: the zlib level of the image data.
std::string raw_png(int width, int height, int colour_type, int depth, const std::string& rows,
                    const std::string& extra = "", bool interlaced = false, int level = 6);
// An 8-bit RGB PNG of width x height whose image data unpacks to `unpacked` zero bytes: a
// decompression bomb when that is far more than the picture's height * (1 + 3 * width).
std::string bomb_png(int width, int height, std::size_t unpacked);
// A 256 x 256 tile showing "z/x/y" in large digits on a colour that changes with the key.
std::string numbered_tile(int z, int x, int y);

}  // namespace maptest
