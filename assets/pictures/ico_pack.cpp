// Build tool: packs PNG pictures into one Windows icon file (each picture one PNG entry).
//
//   ico_pack OUT.ico IN.png...
//
// Every input must be a square PNG of 1 to 256 pixels; the entries keep the order given.
// The icon file is written whole to a temporary file beside OUT and renamed over it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr std::size_t MAX_PNG_BYTES = std::size_t(1) << 24;
constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

struct Picture {
    std::vector<unsigned char> bytes;
    std::uint32_t side = 0;
};

std::uint32_t be32(const std::vector<unsigned char>& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void le16(std::string& out, unsigned v) {
    out += char(v & 0xff);
    out += char(v >> 8 & 0xff);
}

void le32(std::string& out, std::uint32_t v) {
    le16(out, v & 0xffff);
    le16(out, v >> 16);
}

Picture read_png(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    Picture p;
    p.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (p.bytes.size() > MAX_PNG_BYTES) throw std::runtime_error(path + ": too large");
    // Signature, then the IHDR chunk: length, "IHDR", width, height.
    if (p.bytes.size() < 33 || !std::equal(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE), p.bytes.begin()) ||
        std::string(p.bytes.begin() + 12, p.bytes.begin() + 16) != "IHDR")
        throw std::runtime_error(path + ": not a PNG picture");
    const std::uint32_t w = be32(p.bytes, 16), h = be32(p.bytes, 20);
    if (w != h || w < 1 || w > 256) throw std::runtime_error(path + ": not a square picture of 1 to 256 pixels");
    p.side = w;
    return p;
}

std::string icon_file(const std::vector<Picture>& pictures) {
    std::string out;
    le16(out, 0);  // reserved
    le16(out, 1);  // an icon, not a cursor
    le16(out, unsigned(pictures.size()));
    std::uint32_t offset = std::uint32_t(6 + 16 * pictures.size());
    for (const Picture& p : pictures) {
        out += char(p.side == 256 ? 0 : p.side);  // width; 0 stands for 256
        out += char(p.side == 256 ? 0 : p.side);  // height
        out += char(0);                           // no palette
        out += char(0);                           // reserved
        le16(out, 1);                             // colour planes
        le16(out, 32);                            // bits per pixel
        le32(out, std::uint32_t(p.bytes.size()));
        le32(out, offset);
        offset += std::uint32_t(p.bytes.size());
    }
    for (const Picture& p : pictures) out.append(p.bytes.begin(), p.bytes.end());
    return out;
}

void write_whole(const std::filesystem::path& target, const std::string& data) {
    const std::filesystem::path tmp = target.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), std::streamsize(data.size()));
        out.flush();
        if (!out) throw std::runtime_error(tmp.string() + ": cannot be written");
    }
    std::error_code ec;
    std::filesystem::rename(tmp, target, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error(target.string() + ": cannot be written");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc - 2 > 255) {
        std::fprintf(stderr, "usage: ico_pack OUT.ico IN.png... (1 to 255 pictures)\n");
        return 2;
    }
    try {
        std::vector<Picture> pictures;
        for (int i = 2; i < argc; ++i) pictures.push_back(read_png(argv[i]));
        write_whole(argv[1], icon_file(pictures));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ico_pack: %s\n", e.what());
        return 1;
    }
    return 0;
}
