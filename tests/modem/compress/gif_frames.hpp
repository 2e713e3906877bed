// A GIF of many one-pixel frames, written by hand: 23 bytes a frame, so 200,000 frames
// make a 4.6 MB file that a reader going through every frame spends long on.
#pragma once

#include <cstddef>
#include <string>

namespace zelvo::gif_frames {

inline std::string many_frames(std::size_t frames) {
    std::string g("GIF89a", 6);
    g += std::string("\x01\x00\x01\x00\x80\x00\x00", 7);  // 1 x 1, a global table of 2 colours
    g += std::string("\xFF\x00\x00\x00\x00\xFF", 6);      // red, blue
    const std::string frame(
        "\x21\xF9\x04\x00\x00\x00\x00\x00"                // graphic control: no delay
        "\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00"        // image descriptor: 1 x 1 at 0, 0
        "\x02\x02\x44\x01\x00",                           // LZW: clear, colour 0, end
        23);
    g.reserve(g.size() + frames * frame.size() + 1);
    for (std::size_t i = 0; i < frames; ++i) g += frame;
    g.push_back('\x3B');
    return g;
}

}  // namespace zelvo::gif_frames
