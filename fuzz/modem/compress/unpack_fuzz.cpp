// Feeds arbitrary bytes to unpack() as the data of a container of any method. The
// first input byte picks the kind and the method byte (or passes the rest as a whole
// payload), the second the cap. Now and then the data is also packed with that method,
// so that the decoders are reached past their headers, and the stream is cut short. unpack() must never crash, throw or return more than its
// cap; a valid stream must come back as it went in.
#include "squeeze.hpp"

#include <cstdint>
#include <string>

using namespace zelvo::squeeze;

namespace {

std::string container(int kind, int method, std::string_view data) {
    std::string c{char(kind), char(method)};
    c += data;
    return c;
}

void check_cap(const std::optional<Unpacked>& out, std::size_t cap) {
    if (out && (out->data.size() > cap || (out->kind != KIND_FILE && out->kind != KIND_TEXT))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 2) return 0;
    const auto head = static_cast<std::uint8_t>(bytes[0]);
    // Caps from a few bytes up to 16 MiB, so that both refusing and the second decoding
    // pass are exercised.
    const std::size_t cap = std::size_t(1) << (3 + bytes[1] % 22);
    const std::string_view data(reinterpret_cast<const char*>(bytes) + 2, size - 2);
    const int method = head % 8;  // 5 to 7: unknown methods, or the input as a payload

    if (method <= 5) check_cap(unpack(container((head >> 3) & 1, method, data), cap), cap);
    else check_cap(unpack(data, cap), cap);

    // A real stream of the data, whole, under a cap one byte short, and cut short.
    if (method >= 1 && method <= 4 && (head & 0x30) == 0x30 && data.size() <= 1024) {
        auto enc = detail::encode(data, method);
        if (!enc) return 0;
        auto back = unpack(container(KIND_FILE, method, *enc));
        if (!back || back->data != data) __builtin_trap();
        auto small = unpack(container(KIND_FILE, method, *enc), data.size() ? data.size() - 1 : 0);
        if (!data.empty() && small) __builtin_trap();
        auto part = unpack(container(KIND_FILE, method, std::string_view(*enc).substr(0, enc->size() / 2)));
        if (part && data.substr(0, part->data.size()) != part->data) __builtin_trap();
    }
    return 0;
}
