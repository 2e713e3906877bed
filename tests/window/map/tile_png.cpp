/*
 * Builds PNG files in memory for the map tests, with zlib used only for compression and check
 * sums. Every file is the signature, an IHDR, any chunks the caller supplies, one IDAT and an
 * IEND; packed_png assembles them from chunks framed by png_chunk. raw_png compresses rows that
 * the caller has already filtered. encode adds a no-filter byte to each row of 8-bit RGB for
 * plain_png and numbered_tile. bomb_png streams zeros through deflate, so the unpacked size can be
 * chosen apart from the picture's size.
 */
#include "tile_png.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>
#include <zlib.h>

namespace maptest {

namespace {

// Writes big-endian, as PNG stores its integers: 256 becomes 00 00 01 00.
void put32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(char((v >> s) & 0xff));
}

void chunk(std::string& out, const char* type, const std::string& data) { out += png_chunk(type, data); }

std::string packed_png(int width, int height, int colour_type, int depth, const std::string& packed,
                       const std::string& extra, bool interlaced) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    // The IHDR data is 13 bytes: two 4-byte sizes, then one byte each for depth, colour type,
    // compression, filter method and interlace.
    std::string ihdr;
    put32(ihdr, std::uint32_t(width));
    put32(ihdr, std::uint32_t(height));
    ihdr += char(depth);
    ihdr += char(colour_type);
    ihdr += std::string("\x00\x00", 2);  // deflate, adaptive filters
    ihdr += char(interlaced ? 1 : 0);
    chunk(out, "IHDR", ihdr);
    // extra is copied as raw bytes, so any chunks in it must already be framed by png_chunk.
    out += extra;
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", "");
    return out;
}

// rgb: width * height * 3 bytes, rows top to bottom.
std::string encode(int width, int height, const std::vector<unsigned char>& rgb) {
    std::string raw;
    // Each row takes 3 × width + 1 bytes; for a 256 × 256 tile that is 769 × 256 = 196864 bytes.
    raw.reserve(std::size_t(height) * (std::size_t(width) * 3 + 1));
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0');  // no filter
        raw.append(reinterpret_cast<const char*>(rgb.data()) + std::size_t(y) * width * 3, std::size_t(width) * 3);
    }
    // Colour type 2 at depth 8 is three 8-bit samples per pixel, matching the rgb layout.
    return raw_png(width, height, 2, 8, raw);
}

// 3 x 5 glyphs, one row per entry, bit 2 the left column.
const unsigned char GLYPHS[11][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {1, 1, 2, 4, 4},  // '/'
};

}  // namespace

std::string png_chunk(const char* type, const std::string& data) {
    std::string out;
    // The length counts the data only, while the check sum below covers the type and the data.
    put32(out, std::uint32_t(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put32(out, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    return out;
}

std::string raw_png(int width, int height, int colour_type, int depth, const std::string& rows,
                    const std::string& extra, bool interlaced, int level) {
    // compressBound is zlib's worst case, so compress2 always has room; n then shrinks to the size
    // actually written.
    uLongf n = compressBound(uLong(rows.size()));
    std::string packed(n, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(rows.data()),
                  uLong(rows.size()), level) != Z_OK)
        throw std::runtime_error("zlib failed");
    packed.resize(n);
    return packed_png(width, height, colour_type, depth, packed, extra, interlaced);
}

std::string bomb_png(int width, int height, std::size_t unpacked) {
    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("zlib failed");
    // One 1 MiB buffer of zeros is fed in again and again, so a 256 MiB bomb takes 256 passes but
    // only 1 MiB of memory.
    const std::vector<unsigned char> zeros(1 << 20, 0);
    std::string packed;
    std::vector<unsigned char> out(1 << 16);
    int flush = Z_NO_FLUSH;
    for (;;) {
        // New input is taken only once the last piece is used up, and the last piece switches to
        // Z_FINISH. With unpacked 0, Z_FINISH comes at once with no input, which gives an empty
        // stream.
        if (z.avail_in == 0 && flush != Z_FINISH) {
            const std::size_t n = std::min(unpacked, zeros.size());
            unpacked -= n;
            z.next_in = const_cast<Bytef*>(zeros.data());
            z.avail_in = uInt(n);
            if (unpacked == 0) flush = Z_FINISH;
        }
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        const int rc = deflate(&z, flush);
        // Each round appends what deflate wrote, which is the buffer size minus the space still
        // free.
        packed.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return packed_png(width, height, 2, 8, packed, "", false);
}

std::string plain_png(int width, int height, unsigned colour) {
    std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        // For 0x112233 the bytes are 0x11, 0x22 and 0x33.
        rgb[i] = (colour >> 16) & 0xff;
        rgb[i + 1] = (colour >> 8) & 0xff;
        rgb[i + 2] = colour & 0xff;
    }
    return encode(width, height, rgb);
}

std::string numbered_tile(int z, int x, int y) {
    const int side = 256;
    std::vector<unsigned char> rgb(side * side * 3);
    // For key (5, 17, 11): 119 + 143 + 15 = 277, and 277 % 8 = 5, so the base is 0xc8d8e8 XOR 5 ×
    // 0x080808.
    const unsigned base = 0xc8d8e8 ^ (unsigned((x * 7 + y * 13 + z * 3) % 8) * 0x080808);
    // set drops any pixel outside the tile, so glyphs near an edge are clipped rather than written
    // out of range.
    auto set = [&](int px, int py, unsigned c) {
        if (px < 0 || py < 0 || px >= side || py >= side) return;
        unsigned char* p = &rgb[(std::size_t(py) * side + px) * 3];
        p[0] = (c >> 16) & 0xff, p[1] = (c >> 8) & 0xff, p[2] = c & 0xff;
    };
    for (int py = 0; py < side; ++py)
        for (int px = 0; px < side; ++px) set(px, py, (px == 0 || py == 0) ? 0x7080a0 : base);
    const std::string text = std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y);
    const int scale = text.size() > 9 ? 4 : 6;
    // Each glyph takes 3 columns plus 1 gap, so 4 cells. For "5/17/11", 7 characters at scale 6
    // give a width of 168, so left is 44 and top is (256 − 30) / 2 = 113.
    const int width = int(text.size()) * 4 * scale;
    const int left = (side - width) / 2, top = (side - 5 * scale) / 2;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // '/' uses entry 10, and each digit uses its own value as the index.
        const unsigned char* g = GLYPHS[text[i] == '/' ? 10 : text[i] - '0'];
        for (int row = 0; row < 5; ++row)
            for (int col = 0; col < 3; ++col)
                if (g[row] & (4 >> col))
                    for (int dy = 0; dy < scale; ++dy)
                        for (int dx = 0; dx < scale; ++dx)
                            set(left + int(i) * 4 * scale + col * scale + dx, top + row * scale + dy, 0x203050);
    }
    return encode(side, side, rgb);
}

}  // namespace maptest
