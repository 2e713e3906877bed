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

namespace detail {

const std::filesystem::path& audio_dir() {
    static const std::filesystem::path dir = find_audio_dir();
    return dir;
}

}  // namespace detail

}  // namespace zelvo::tonecodec
