// Feeds arbitrary bytes to the reader of the shared state file (the website client's
// JSON reader). Checks that it never fails and gives an object that can be copied and
// written.
#include "sitelink.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path file = [] {
        fs::path dir = fs::temp_directory_path() / ("state-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        return dir / "zelvo_user.json";
    }();
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
    zelvo::sitelink::Json state = zelvo::sitelink::load_state(file);
    if (!state.is_object()) std::abort();
    zelvo::sitelink::Json copy = state;
    (void)zelvo::sitelink::state_text(copy);
    (void)zelvo::sitelink::has_accepted(copy);
    return 0;
}
