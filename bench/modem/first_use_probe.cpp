// Times one first use in a fresh process and prints it in microseconds: "receiver" builds
// the first multi-speed receiver, "estimate" makes the first air-time estimate of a short
// message (what the transmit tab does on the first keystroke). first_use_bench runs it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "tonecodec.hpp"

using namespace zelvo::tonecodec;

int main(int argc, char** argv) {
    const std::string_view what = argc > 1 ? argv[1] : "";
    const auto t0 = std::chrono::steady_clock::now();
    if (what == "receiver") {
        AutoDecoder rx;
        if (rx.decoders.empty()) return 1;
    } else if (what == "estimate") {
        TransmitOptions o;
        const auto dir = std::filesystem::path(ZELVO_BIN_DIR) / "audio";
        if (std::filesystem::exists(dir)) o.audio_dir = dir;
        const std::size_t n = frame_symbols(clean_text("cq cq de ab1cde").text).size();
        if (estimate("AB1CDE", n, o).total_s <= 0.0) return 1;
    } else {
        std::fprintf(stderr, "usage: first_use_probe receiver|estimate\n");
        return 2;
    }
    const auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.1f\n", us);
    return 0;
}
