// PNG pictures for the map tests and benchmark: numbered tiles and plain pictures.
#pragma once

#include <string>

namespace maptest {

// An RGB PNG of width x height filled with one colour (0xRRGGBB).
std::string plain_png(int width, int height, unsigned colour = 0xd8e4f0);
// A 256 x 256 tile showing "z/x/y" in large digits on a colour that changes with the key.
std::string numbered_tile(int z, int x, int y);

}  // namespace maptest
