// Feeds arbitrary bytes to the browser port's request head parser, in two pieces as
// they might arrive over two reads, and reads what follows an upgrade as frames.
#include <cstdlib>

#include "loopgate.hpp"
#include "zelvocommon.hpp"

using namespace zelvo::loopgate;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t cut = (std::size_t(data[0]) << 8 | data[1]) % (size - 1);
    const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::filesystem::path page = "/nonexistent/zelvo_client.html";

    WebClient c;
    std::vector<Json> controls;
    try {
        for (std::string_view piece : {in.substr(0, cut), in.substr(cut)}) {
            c.inbuf.append(piece);
            if (!c.ws && !c.close_after) detail::answer_http(c, DEFAULT_WEB_PORT, page);
            if (c.ws) detail::read_frames(c, controls);
            // Without an answer, what waits is an unfinished head within the limit.
            if (!c.ws && !c.close_after) require(c.inbuf.size() <= MAX_HEAD);
            if (c.close_after && !c.ws) require(c.out.view().starts_with("HTTP/1.1 "));
        }
    } catch (const zelvo::InvalidValue&) {
    }
    if (c.ws) require(c.out.view().starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
    return 0;
}
