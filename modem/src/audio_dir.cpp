#include <dlfcn.h>

#include "tonecodec/constants.hpp"

namespace zelvo::tonecodec {

namespace {

// The folder "audio" beside the file this library was loaded from.
std::filesystem::path find_audio_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&find_audio_dir), &info) != 0 && info.dli_fname) {
        std::error_code ec;
        auto lib = std::filesystem::absolute(info.dli_fname, ec);
        if (!ec) return lib.parent_path() / "audio";
    }
    std::error_code ec;
    return std::filesystem::absolute("audio", ec);
}

}  // namespace

const std::filesystem::path AUDIO_DIR = find_audio_dir();

}  // namespace zelvo::tonecodec
