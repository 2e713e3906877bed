// What the stream protocol takes from the tone modem: the direct-message address that
// forms a stream path, and its alphabet. Internal to streamlink.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::stream::detail {

// The six-character direct-message address of a callsign. Throws InvalidValue ("Enter
// the callsign the direct message is for.") for a callsign that normalises to nothing.
std::string station_address(std::string_view callsign);

// Whether c is one of the 36 digits of a direct-message address.
bool is_address_char(char c);

}  // namespace zelvo::stream::detail
