// Test-only stand-in for the modem's direct-message address, used until the modem
// library is part of the build: CRC-32 of the normalised callsign, six base-36 digits.
#include "modem_link.hpp"
#include "streamlink.hpp"

#include <zelvocommon.hpp>

#include <zlib.h>

namespace zelvo::stream::detail {

namespace {
constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
}

std::string station_address(std::string_view callsign) {
    std::string norm = _norm(callsign);
    if (norm.empty()) throw InvalidValue("Enter the callsign the direct message is for.");
    unsigned long crc = crc32(0L, reinterpret_cast<const Bytef*>(norm.data()),
                              static_cast<uInt>(norm.size()));
    std::uint64_t v = crc % (36ULL * 36 * 36 * 36 * 36 * 36);
    std::string out(6, '0');
    for (int i = 5; i >= 0; --i, v /= 36) out[i] = kDigits[v % 36];
    return out;
}

bool is_address_char(char c) { return kDigits.find(c) != std::string_view::npos; }

}  // namespace zelvo::stream::detail
