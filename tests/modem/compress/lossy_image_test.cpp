/*
 * Checks the lossy image step through detail::lossy_image, which throws on failure, and
 * lossy_file, which instead returns the input unchanged with a note starting "no lossy step (".
 * Pictures are built with Magick++ from generated RGBA pixels and encoded in the chosen format.
 * The step's result is decoded again to check its size, colours, palette and magic bytes.
 * Hand-written PNG headers, TIFF files and many-frame GIFs test size limits, first-frame-only
 * reading and harmless decoder warnings. The fixture asserts once, before the suite, that the
 * image codec is available.
 */
#include "squeeze.hpp"

#include "gif_frames.hpp"

#include <Magick++.h>
#include <zlib.h>
#include <gtest/gtest.h>

#include <array>
#include <random>

using namespace zelvo::squeeze;

namespace {

// A picture with smooth gradients and some noise: many distinct colours.
std::vector<std::uint8_t> busy_rgba(std::size_t w, std::size_t h, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[4 * (y * w + x)];
            // Red rises from left to right and green from top to bottom; the max keeps a width or
            // height of 1 from dividing by zero (w - 1 = 0).
            p[0] = std::uint8_t(x * 255 / std::max<std::size_t>(1, w - 1));
            p[1] = std::uint8_t(y * 255 / std::max<std::size_t>(1, h - 1));
            // Blue mixes x*y with noise of 0..31, giving many distinct colours for palette
            // reduction to work on.
            p[2] = std::uint8_t((x * y + rng() % 32) & 0xFF);
            p[3] = 255;
        }
    return px;
}

Magick::Image picture(std::size_t w, std::size_t h, const std::vector<std::uint8_t>& rgba, bool alpha = false) {
    Magick::Image img;
    img.read(w, h, "RGBA", Magick::CharPixel, rgba.data());
    // Without alpha the image has its matte turned off, so the encoded picture is opaque.
    if (!alpha) img.matte(false);
    return img;
}

// The image is taken by value, so setting its format leaves the caller's image unchanged.
std::string encode(Magick::Image img, const std::string& format) {
    img.magick(format);
    Magick::Blob blob;
    img.write(&blob);
    return {static_cast<const char*>(blob.data()), blob.length()};
}

std::string make(const std::string& format, std::size_t w, std::size_t h) {
    return encode(picture(w, h, busy_rgba(w, h)), format);
}

Magick::Image decode(const std::string& bytes) {
    Magick::Image img;
    img.read(Magick::Blob(bytes.data(), bytes.size()));
    return img;
}

// One pixel as 8-bit RGB (read through the pixel export, which handles palette images).
std::array<int, 3> rgb_at(Magick::Image& img, std::size_t x, std::size_t y) {
    std::uint8_t p[3];
    img.write(ssize_t(x), ssize_t(y), 1, 1, "RGB", Magick::CharPixel, p);
    return {p[0], p[1], p[2]};
}

std::string size_note(std::size_t w, std::size_t h, std::size_t nw, std::size_t nh) {
    return "image " + std::to_string(w) + "x" + std::to_string(h) + " -> " + std::to_string(nw) + "x" +
           std::to_string(nh);
}

// The palette entries of a PNG and its colour type, read from its chunks.
struct PngFacts { int colour_type = -1; std::size_t palette = 0; };
PngFacts png_facts(const std::string& png) {
    PngFacts f;
    // The file must hold the signature and IHDR up to the colour type: 8 signature + 4 length + 4
    // type + 4 width + 4 height + 1 bit depth puts the colour type at byte 25.
    if (png.size() < 33 || png.substr(1, 3) != "PNG") return f;
    f.colour_type = std::uint8_t(png[25]);
    std::size_t at = png.find("PLTE");
    if (at != std::string::npos) {
        // A chunk's big-endian length sits just before its type; only the low two bytes are read,
        // which is enough for a palette of at most 256 * 3 = 768 bytes at three bytes per entry.
        std::size_t len = std::uint8_t(png[at - 2]) << 8 | std::uint8_t(png[at - 1]);
        f.palette = len / 3;
    }
    return f;
}

// An uncompressed RGB TIFF written by hand, optionally with a private tag (65000) that
// the TIFF library does not know: scanners and editors add such tags all the time.
std::string tiff_with_tag(std::size_t w, std::size_t h, bool private_tag) {
    // Field type 3 is a 16-bit short and 4 is a 32-bit long; value holds either the value itself
    // or an offset.
    struct Entry { int tag, type; std::uint32_t count, value; };
    // The tags are width, height, bits per sample, compression 1 (none), photometric 2 (RGB),
    // strip offset, 3 samples per pixel, rows per strip, strip byte count and planar configuration
    // 1.
    std::vector<Entry> entries{{256, 3, 1, std::uint32_t(w)}, {257, 3, 1, std::uint32_t(h)},
                               {258, 3, 3, 0},  // offset of 8,8,8 below
                               {259, 3, 1, 1},  {262, 3, 1, 2},
                               {273, 4, 1, 0},  // offset of the pixels below
                               {277, 3, 1, 3},  {278, 3, 1, std::uint32_t(h)},
                               {279, 4, 1, std::uint32_t(w * h * 3)}, {284, 3, 1, 1}};
    if (private_tag) entries.push_back({65000, 3, 1, 7});
    auto put16 = [](std::string& s, std::uint32_t v) { s.push_back(char(v & 0xFF)); s.push_back(char(v >> 8 & 0xFF)); };
    auto put32 = [&](std::string& s, std::uint32_t v) { put16(s, v & 0xFFFF); put16(s, v >> 16); };
    // Layout: an 8-byte header, a 2-byte entry count, 12 bytes per entry and a 4-byte
    // next-directory offset, then the three bits-per-sample shorts (6 bytes), then the pixels;
    // with 10 entries this gives 134 and 140, with 11 entries 146 and 152.
    std::uint32_t bits_at = std::uint32_t(8 + 2 + entries.size() * 12 + 4), pixels_at = bits_at + 6;
    // "II" marks little-endian, followed by 42 and the directory offset 8.
    std::string s("II*\0", 4);
    put32(s, 8);
    put16(s, std::uint32_t(entries.size()));
    for (auto e : entries) {
        if (e.tag == 258) e.value = bits_at;
        if (e.tag == 273) e.value = pixels_at;
        put16(s, std::uint32_t(e.tag));
        put16(s, std::uint32_t(e.type));
        put32(s, e.count);
        // A single short sits in the first half of the 4-byte value field, followed by zero
        // padding.
        if (e.type == 3 && e.count == 1) {
            put16(s, e.value);
            put16(s, 0);
        } else {
            put32(s, e.value);
        }
    }
    // A zero next-directory offset ends the list of directories.
    put32(s, 0);
    for (int i = 0; i < 3; ++i) put16(s, 8);
    for (std::size_t i = 0; i < w * h; ++i)
        s += {char(i * 7), char(i * 13), char(i)};
    return s;
}

class LossyImage : public testing::Test {
protected:
    // A failed assertion here stops every test in the suite when no codec is present.
    static void SetUpTestSuite() { ASSERT_TRUE(image_codec_available()); }
};

}  // namespace

TEST_F(LossyImage, JpegAndWebpKeepTheirFormatAndName) {
    // at is the offset of the magic: the JPEG start marker at 0, and "WEBP" at 8 after "RIFF" and
    // the size.
    struct Case { const char* format; const char* name; const char* magic; std::size_t at; };
    const Case cases[] = {{"JPEG", "photo.jpg", "\xFF\xD8\xFF", 0},
                          {"WEBP", "pic.webp", "WEBP", 8},
                          {"JPEG", "looks-like.png", "\xFF\xD8\xFF", 0}};  // content decides
    for (const auto& c : cases) {
        std::string in = make(c.format, 400, 300);
        LossyResult r = detail::lossy_image(c.name, in, 1);
        EXPECT_EQ(r.name, c.name);
        // Level 1 scales each side by three quarters: 400x300 becomes 300x225.
        EXPECT_EQ(r.note, size_note(400, 300, 300, 225));
        EXPECT_EQ(r.content.substr(c.at, std::string_view(c.magic).size()), c.magic);
        Magick::Image out = decode(r.content);
        EXPECT_EQ(out.columns(), 300u);
        EXPECT_EQ(out.rows(), 225u);
    }
}

TEST_F(LossyImage, MultiPictureJpegBecomesAPlainJpegOfItsFirstPicture) {
    // A multi-picture file is JPEG streams one after the other; decoders read the first.
    auto solid = [](const char* colour) {
        return encode(Magick::Image(Magick::Geometry(40, 40), Magick::Color(colour)), "JPEG");
    };
    // Two JPEG streams back to back; only the first, red one may remain.
    std::string mpo = solid("red") + solid("blue");
    LossyResult r = detail::lossy_image("pair.mpo.jpg", mpo, 1);
    EXPECT_EQ(r.name, "pair.mpo.jpg");
    EXPECT_EQ(r.note, size_note(40, 40, 30, 30));
    // The end-of-image marker FF D9 is found first at the very end, so only one picture is left;
    // at level 1, 40x40 becomes 30x30.
    EXPECT_EQ(r.content.find("\xFF\xD9"), r.content.size() - 2);  // one picture
    Magick::Image out = decode(r.content);
    auto px = rgb_at(out, 15, 15);
    // The middle pixel is red: a high red value and a low blue value.
    EXPECT_GT(px[0], 200);
    EXPECT_LT(px[2], 60);
}

TEST_F(LossyImage, OtherFormatsBecomePalettePngs) {
    struct Case { const char* format; const char* name; const char* want_name; };
    // Only the last extension is replaced, and it is matched regardless of case: "archive.tar.gif"
    // becomes "archive.tar.png", "scan.TIFF" becomes "scan.png", and a name without an extension
    // gets ".png" appended.
    const Case cases[] = {{"PNG", "a.png", "a.png"},   {"PNG8", "pal.png", "pal.png"},
                          {"GIF", "archive.tar.gif", "archive.tar.png"}, {"BMP", "b.bmp", "b.png"},
                          {"TIFF", "scan.TIFF", "scan.png"}, {"PNG", "noext", "noext.png"}};
    // Largest palette allowed for levels 1, 2 and 3.
    const std::size_t colours[] = {128, 48, 16};
    for (const auto& c : cases) {
        std::string in = make(c.format, 120, 80);
        for (int level = 1; level <= 3; ++level) {
            LossyResult r = detail::lossy_image(c.name, in, level);
            EXPECT_EQ(r.name, c.want_name);
            PngFacts f = png_facts(r.content);
            // PNG colour type 3 means indexed colour.
            EXPECT_EQ(f.colour_type, 3) << c.format;
            EXPECT_GE(f.palette, 2u) << c.format;
            EXPECT_LE(f.palette, colours[level - 1]) << c.format << " level " << level;
            Magick::Image out = decode(r.content);
            EXPECT_LE(out.totalColors(), colours[level - 1]);
        }
    }
}

TEST_F(LossyImage, SizesRoundHalfToEvenAndNeverVanish) {
    struct Case { std::size_t w; int level; std::size_t want; };
    // The factors are 3/4, 1/2 and 1/3 for levels 1 to 3, with halves rounded to even and a floor
    // of 1: 6*3/4 = 4.5 gives 4, 10*3/4 = 7.5 gives 8, 3/2 = 1.5 gives 2, 5/2 = 2.5 gives 2, 7/2 =
    // 3.5 gives 4, 100/3 gives 33, and 1/2 = 0.5 gives 0, which is raised to 1.
    const Case cases[] = {{3, 2, 2}, {5, 2, 2}, {7, 2, 4}, {6, 1, 4}, {10, 1, 8},
                          {1, 1, 1}, {1, 2, 1}, {1, 3, 1}, {2, 2, 1}, {2, 3, 1}, {100, 3, 33}};
    for (const auto& c : cases) {
        // A picture one row tall, so only the width changes and the height stays 1.
        std::string in = make("PNG", c.w, 1);
        LossyResult r = detail::lossy_image("s.png", in, c.level);
        EXPECT_EQ(r.note, size_note(c.w, 1, c.want, 1)) << c.w << " @" << c.level;
        EXPECT_EQ(decode(r.content).columns(), c.want);
    }
}

TEST_F(LossyImage, TransparencyDropsAndAnimationsKeepTheirFirstFrame) {
    // Left half transparent red, right half opaque green: the red shows.
    std::vector<std::uint8_t> px(40 * 20 * 4);
    // Pixel i is in column i % 40; blue stays 0 from the vector's zero fill.
    for (std::size_t i = 0; i < 40 * 20; ++i) {
        bool left = i % 40 < 20;
        px[4 * i] = left ? 255 : 0;
        px[4 * i + 1] = left ? 0 : 255;
        px[4 * i + 3] = left ? 0 : 255;
    }
    LossyResult r = detail::lossy_image("t.png", encode(picture(40, 20, px, true), "PNG"), 2);
    Magick::Image out = decode(r.content);
    // The transparent red keeps its own colour: alpha is dropped, not blended onto a background.
    EXPECT_EQ(rgb_at(out, 2, 5), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(rgb_at(out, 17, 5), (std::array<int, 3>{0, 255, 0}));
    EXPECT_FALSE(out.matte());
    // Two frames, red then blue: the result is red.
    std::vector<Magick::Image> frames{Magick::Image(Magick::Geometry(16, 16), Magick::Color("red")),
                                      Magick::Image(Magick::Geometry(16, 16), Magick::Color("blue"))};
    Magick::Blob gif;
    for (auto& f : frames) f.magick("GIF");
    // writeImages puts both frames into a single GIF blob.
    Magick::writeImages(frames.begin(), frames.end(), &gif);
    r = detail::lossy_image("anim.gif", std::string(static_cast<const char*>(gif.data()), gif.length()), 1);
    Magick::Image first = decode(r.content);
    EXPECT_EQ(rgb_at(first, 3, 3), (std::array<int, 3>{255, 0, 0}));
}

TEST_F(LossyImage, BadPicturesFailWithoutCrashing) {
    std::string png = make("PNG", 64, 64);
    // An IHDR announcing 100000 x 100000 pixels in a tiny file.
    std::string huge = png.substr(0, 33);
    // IHDR width is at bytes 16..19 and height at 20..23, big-endian: 0x000186A0 = 100000; the
    // checksum is not updated.
    huge[16] = 0, huge[17] = 1, huge[18] = char(0x86), huge[19] = char(0xA0);
    huge[20] = 0, huge[21] = 1, huge[22] = char(0x86), huge[23] = char(0xA0);
    // Cases: empty input, plain text, a bare PNG signature, half a PNG, the huge header, two cut
    // JPEGs, a GIF header fragment and a lone BMP magic.
    const std::string cases[] = {"", "not a picture", "\x89PNG\r\n\x1a\n", png.substr(0, png.size() / 2),
                                 huge, make("JPEG", 64, 64).substr(0, 300), "GIF89a\x01", "BM",
                                 make("JPEG", 200, 150).substr(0, make("JPEG", 200, 150).size() * 3 / 5)};
    for (const auto& c : cases) {
        EXPECT_ANY_THROW(detail::lossy_image("bad.png", c, 1)) << c.size();
        // lossy_file turns the same failure into the original bytes plus a "no lossy step (" note.
        LossyResult r = lossy_file("bad.png", c, 1);
        EXPECT_TRUE(r.note.starts_with("no lossy step (")) << r.note;
        EXPECT_EQ(r.content, c);
    }
    // Level 4 is refused for images, unlike text, which treats it as the nearest level.
    EXPECT_ANY_THROW(detail::lossy_image("a.png", png, 4));
    // Other formats the codec knows are not handed to it.
    EXPECT_ANY_THROW(detail::lossy_image("a.png", encode(picture(8, 8, busy_rgba(8, 8)), "PPM"), 1));
}

// A PNG whose header announces w x h pixels (with a correct checksum); its pixels are
// those of a small picture, so only reading the size succeeds.
std::string png_claiming(std::uint32_t w, std::uint32_t h) {
    // Starts from a real 8x8 PNG and overwrites only the size in its IHDR.
    std::string png = make("PNG", 8, 8);
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = char(w >> (24 - 8 * i) & 0xFF);
        png[20 + i] = char(h >> (24 - 8 * i) & 0xFF);
    }
    // The checksum covers the IHDR type and data, 4 + 13 = 17 bytes from offset 12, and is stored
    // big-endian at bytes 29..32.
    std::uint32_t crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17));
    for (int i = 0; i < 4; ++i) png[29 + i] = char(crc >> (24 - 8 * i) & 0xFF);
    return png;
}

TEST_F(LossyImage, PicturesOverTheLimitsAreSentUnchanged) {
    struct Case { std::uint32_t w, h; bool ours; };
    // Over 25 million pixels (refused by the step), and a side over 20,000 pixels
    // (refused by the codec's own limits already while the size is read).
    for (Case c : {Case{5001, 5000, true}, Case{8000, 8000, true}, Case{20001, 1, false}, Case{1, 30000, false}}) {
        // 5001*5000 = 25,005,000 pixels is just over the step's limit; 20001 and 30000 are sides
        // over the codec's 20,000.
        const std::string png = png_claiming(c.w, c.h);
        LossyResult r = lossy_file("big.png", png, 1);
        EXPECT_TRUE(r.note.starts_with("no lossy step (")) << r.note;
        if (c.ours) {
            // Only the step's own refusal mentions "too large"; the codec's refusals are not
            // checked for it.
            EXPECT_NE(r.note.find("too large"), std::string::npos) << r.note;
        }
        EXPECT_EQ(r.content, png);
        EXPECT_EQ(r.name, "big.png");
    }
}

// Only the first frame is read, also to learn the size: 200,000 frames of one pixel
// cost no more than one.
TEST_F(LossyImage, OnlyTheFirstOfManyFramesIsRead) {
    const std::string gif = zelvo::gif_frames::many_frames(200000);
    // 200,000 frames of 23 bytes is about 4.6 MB.
    ASSERT_GT(gif.size(), 4'500'000u);
    LossyResult r = detail::lossy_image("many.gif", gif, 1);
    // A 1x1 picture stays 1x1 at level 1; the first frame uses colour 0, which is red.
    EXPECT_EQ(r.note, size_note(1, 1, 1, 1));
    EXPECT_EQ(r.name, "many.png");
    Magick::Image back = decode(r.content);
    EXPECT_EQ(rgb_at(back, 0, 0), (std::array<int, 3>{255, 0, 0}));
    r = lossy_file("many.gif", gif, 3);
    EXPECT_EQ(r.name, "many.png");
    // Under 100 bytes at level 3 shows that none of the other frames were carried along.
    EXPECT_LT(r.content.size(), 100u);
}

TEST_F(LossyImage, HarmlessDecoderWarningsDoNotStopTheStep) {
    for (bool private_tag : {false, true}) {
        // The private tag adds tag 65000, unknown to the decoder; the warning it causes must not
        // stop the step.
        std::string in = tiff_with_tag(32, 32, private_tag);
        LossyResult r = lossy_file("scan.tif", in, 1);
        // 32 * 3/4 = 24 on each side.
        EXPECT_EQ(r.note, size_note(32, 32, 24, 24)) << private_tag;
        EXPECT_EQ(r.name, "scan.png");
        // The palette PNG is smaller than 32*32*3 bytes of raw pixels plus the TIFF header.
        EXPECT_LT(r.content.size(), in.size());
        // Cut off inside its pixels, the same file still fails.
        r = lossy_file("scan.tif", in.substr(0, in.size() * 4 / 5), 1);
        // Cut at four fifths, the file ends inside its pixel strip, which remains a real failure.
        EXPECT_TRUE(r.note.starts_with("no lossy step (")) << r.note;
    }
}

TEST_F(LossyImage, ThroughTheLossyStep) {
    // A large picture shrinks; the name follows the new format.
    std::string bmp = make("BMP", 200, 150);
    LossyResult r = lossy_file("shot.bmp", bmp, 2);
    EXPECT_EQ(r.name, "shot.png");
    // Level 2 halves each side: 200x150 becomes 100x75.
    EXPECT_EQ(r.note, size_note(200, 150, 100, 75));
    EXPECT_LT(r.content.size(), bmp.size());
    // A one-pixel GIF re-encoded as PNG is no smaller: kept under its own name.
    std::string tiny = encode(Magick::Image(Magick::Geometry(1, 1), Magick::Color("white")), "GIF");
    r = lossy_file("dot.gif", tiny, 1);
    // When the re-encoded PNG is no smaller, the original name and bytes are kept and the note
    // says so.
    EXPECT_EQ(r.name, "dot.gif");
    EXPECT_EQ(r.content, tiny);
    EXPECT_EQ(r.note, "image 1x1 -> 1x1 (not smaller, kept the original)");
    // LOSSY_LIGHT gives the same note as level 1, and the upper-case ".JPG" is still read as a
    // picture.
    PreparedFile p = prepare_file("Photo.JPG", make("JPEG", 400, 300), LOSSY_LIGHT);
    EXPECT_EQ(*p.info.lossy, size_note(400, 300, 300, 225));
}
