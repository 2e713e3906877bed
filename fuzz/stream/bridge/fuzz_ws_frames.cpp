// Feeds arbitrary bytes to the WebSocket frame reader, once whole and once in pieces
// of varying size; both ways must end in the same state.
#include <cstdlib>

#include "loopgate.hpp"
#include "zelvocommon.hpp"

using namespace zelvo::loopgate;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

struct Outcome {
    WebClient c;
    std::vector<Json> controls;
    bool failed = false;
};

// Reads `in` in pieces whose sizes cycle through `steps` (one piece when empty).
void run(Outcome& o, std::string_view in, std::string_view steps) {
    std::size_t k = 0;
    try {
        while (!in.empty() && !o.c.close_after) {
            std::size_t n = steps.empty() ? in.size() : 1 + static_cast<unsigned char>(steps[k++ % steps.size()]);
            n = std::min(n, in.size());
            o.c.inbuf.append(in.substr(0, n));
            in.remove_prefix(n);
            detail::read_frames(o.c, o.controls);
            require(o.c.frag.size() <= MAX_IN_BYTES);
            require(o.c.out.size() <= MAX_OUT_BYTES);
        }
    } catch (const zelvo::InvalidValue&) {
        o.failed = true;
    }
    for (const Json& j : o.controls) require(j.is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t nsteps = data[0] % 8;
    if (size < 1 + nsteps) return 0;
    const std::string_view steps(reinterpret_cast<const char*>(data) + 1, nsteps);
    const std::string_view in(reinterpret_cast<const char*>(data) + 1 + nsteps, size - 1 - nsteps);

    Outcome whole, pieces;
    run(whole, in, {});
    run(pieces, in, steps);
    require(whole.failed == pieces.failed);
    if (!whole.failed) {
        require(whole.c.data == pieces.c.data);
        require(whole.c.out.view() == pieces.c.out.view());
        require(whole.c.close_after == pieces.c.close_after);
        require(whole.c.frag_op == pieces.c.frag_op && whole.c.frag == pieces.c.frag);
        require(whole.controls == pieces.controls);
    }
    return 0;
}
