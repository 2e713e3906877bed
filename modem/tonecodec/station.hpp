// Station services of the modem: Maidenhead locators, station identification frames and
// direct-message addresses. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "constants.hpp"
#include "events.hpp"

namespace zelvo::tonecodec {

class Profile;

// ---------------------------------------------------------------- locator

// The accepted forms: a whole locator of 4, 6 or 8 characters (two letters A-R and two
// digits, then optionally two letters A-X, then optionally two digits; any case), and
// "latitude, longitude" in decimal degrees (a comma, a semicolon or spaces between).

// Locator of 4, 6 or 8 characters (chars >= 8: 8; 6 or 7: 6; else 4) of a position in
// degrees (north and east positive); latitudes are clamped, longitudes wrap. Throws
// InvalidValue for a value that is not finite.
std::string latlon_to_locator(double lat, double lon, int chars = 8);
// A 4-, 6- or 8-character locator in canonical case ("IO91wm50"), or no value.
std::optional<std::string> normalize_locator(std::string_view text);
// Centre (latitude, longitude) of a locator's cell; throws InvalidValue
// "not a locator: '...'" for anything else.
std::pair<double, double> locator_to_latlon(std::string_view locator);
// A typed locator (cut to `chars`) or "lat, lon" / "lat lon" / "lat;lon" in decimal
// degrees, as a locator; no value for anything else or out of range.
std::optional<std::string> parse_location(std::string_view text, int chars = 8);
// (east-west, north-south) size in km of a cell of 4, 6 or 8 characters at a latitude;
// throws std::out_of_range for another length.
std::pair<double, double> locator_size_km(int chars, double lat);

// ---------------------------------------------------------------- identification frames

// The carried callsign characters (lower case, at most ID_MAX_CHARS) and the characters
// that cannot be carried, in upper case, in order, repeats included. Whitespace is skipped.
struct IdText {
    std::string text;
    std::vector<std::string> dropped;
};
IdText id_text(std::string_view callsign);

// The station identification frame of a role ("start", "end" or "alone"), with the
// locator when given and valid. Throws InvalidValue "Enter your callsign first." when
// nothing of the callsign can be carried, std::out_of_range for another role.
std::vector<int> id_frame_symbols(std::string_view callsign, std::string_view role = "start",
                                  const std::optional<std::string>& locator = std::nullopt);

struct IdFrames {
    std::vector<int> start;
    std::vector<int> end;
};
// The start and end frames of a transmission, or no value when nothing of the callsign
// can be carried. The frames are the same for every profile.
std::optional<IdFrames> _id_frames(std::string_view callsign, const Profile& profile,
                                   const std::optional<std::string>& locator = std::nullopt);

struct StationId {
    std::string callsign;  // upper case; empty when the text holds no word
    std::string role;      // "start", "end" or "alone"
    bool crc_ok = false;   // passed on, not judged

    bool operator==(const StationId&) const = default;
};
// The identification a message event on an identification path carries, or no value.
std::optional<StationId> station_id(const MessageEvent& event);
// The locator (canonical case) of a checked identification, or no value.
std::optional<std::string> station_location(const MessageEvent& event);

// Events of other kinds carry no identification.
template <class Event>
std::optional<StationId> station_id(const Event&) { return std::nullopt; }
template <class Event>
std::optional<std::string> station_location(const Event&) { return std::nullopt; }
// Any event variant (the receiver's event type): dispatch on its kind.
template <class... Events>
std::optional<StationId> station_id(const std::variant<Events...>& event) {
    return std::visit([](const auto& e) { return station_id(e); }, event);
}
template <class... Events>
std::optional<std::string> station_location(const std::variant<Events...>& event) {
    return std::visit([](const auto& e) { return station_location(e); }, event);
}

// ---------------------------------------------------------------- direct messages

// Six characters of _DM_ALPHABET: CRC-32 of the callsign in upper case without
// whitespace, in base 36. Throws InvalidValue "Enter the callsign the direct message
// is for." when nothing is left.
std::string dm_address(std::string_view callsign);
// DM_PREFIX followed by dm_address(callsign); fails as dm_address does.
std::string dm_path(std::string_view callsign);
// Whether a path is a direct-message path (PATH_LEN, DM_PREFIX, address characters).
bool is_dm_path(const std::optional<std::string_view>& path);
// No value for a path that is not a direct-message path; else whether it is meant for
// `callsign` (false for an empty callsign).
std::optional<bool> dm_for(const std::optional<std::string_view>& path, std::string_view callsign);

}  // namespace zelvo::tonecodec
