// The stream protocol's one use of the tone modem: direct-message addresses.
#include "modem_link.hpp"
#include "streamlink.hpp"

#include <tonecodec.hpp>

namespace zelvo::stream::detail {

static_assert(STREAM_PATH_LEN == static_cast<std::size_t>(tonecodec::PATH_LEN),
              "a stream path is exactly as long as a server path");
static_assert(ADDR_LEN == static_cast<std::size_t>(tonecodec::DM_ADDR_LEN));

std::string station_address(std::string_view callsign) { return tonecodec::dm_address(callsign); }

bool is_address_char(char c) {
    return c != '\0' && tonecodec::_DM_ALPHABET.find(c) != std::string_view::npos;
}

}  // namespace zelvo::stream::detail
