/*
 * Handles station data. It converts Maidenhead grid locators to and from latitude and longitude,
 * normalises them, reads free text as either a locator or a coordinate pair, and gives a locator
 * cell's size in kilometres. Identification frames send a filtered callsign, optionally followed
 * by a locator, as a text frame on a path listed in ID_PATHS. station_id and station_location read
 * those fields back from a received MessageEvent. Direct-message paths join DM_PREFIX with a
 * base-36 address hashed from the callsign, and dm_for tests whether a path is one addressed to a
 * given callsign.
 */
#include "tonecodec/station.hpp"

#include <charconv>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "tonecodec/constants.hpp"
#include "tonecodec/events.hpp"
#include "tonecodec/frames.hpp"
#include "tonecodec/text.hpp"
#include "zelvocommon.hpp"

namespace zelvo::tonecodec {

// ---------------------------------------------------------------- locator

namespace {

bool in_range(char c, char lo, char hi) { return c >= lo && c <= hi; }
// Field letters run A to R (18 fields), and subsquare letters run A to X (24).
bool field_char(char c) { return in_range(c, 'A', 'R') || in_range(c, 'a', 'r'); }
bool sub_char(char c) { return in_range(c, 'A', 'X') || in_range(c, 'a', 'x'); }
bool digit(char c) { return in_range(c, '0', '9'); }

char upper(char c) { return in_range(c, 'a', 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return in_range(c, 'A', 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether s is a whole locator of 4, 6 or 8 characters, in either case.
bool locator_shape(std::string_view s) {
    if (s.size() != 4 && s.size() != 6 && s.size() != 8) return false;
    if (!field_char(s[0]) || !field_char(s[1]) || !digit(s[2]) || !digit(s[3])) return false;
    if (s.size() >= 6 && (!sub_char(s[4]) || !sub_char(s[5]))) return false;
    if (s.size() == 8 && (!digit(s[6]) || !digit(s[7]))) return false;
    return true;
}

// The text as a quoted literal: single quotes unless the text holds a single quote and
// no double quote, with backslash escapes for the quote, backslash and control characters.
std::string quoted(std::string_view text) {
    const std::u32string s = utf8_decode(text);
    // "it's" gets double quotes, while a text holding both quote kinds keeps single quotes and
    // escapes its '.
    const bool dq = s.find(U'\'') != std::u32string::npos && s.find(U'"') == std::u32string::npos;
    const char32_t q = dq ? U'"' : U'\'';
    std::string out(1, static_cast<char>(q));
    for (char32_t c : s) {
        if (c == q || c == U'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || (c != U' ' && is_space(c))) {
            // Control and blank characters show as escapes.
            static const char* hex = "0123456789abcdef";
            const int digits = c < 0x100 ? 2 : c < 0x10000 ? 4 : 8;
            out += digits == 2 ? "\\x" : digits == 4 ? "\\u" : "\\U";
            for (int k = digits - 1; k >= 0; --k) out.push_back(hex[(c >> (4 * k)) & 0xF]);
        } else {
            utf8_append(out, c);
        }
    }
    out.push_back(static_cast<char>(q));
    return out;
}

// Reads "-?[0-9]+(\.[0-9]+)?" at s[i...]; advances i and gives the value, or no value.
std::optional<double> scan_number(std::u32string_view s, std::size_t& i) {
    std::string text;
    std::size_t j = i;
    // An optional minus sign is taken before the digits.
    if (j < s.size() && s[j] == U'-') text.push_back('-'), ++j;
    const std::size_t int_start = j;
    while (j < s.size() && s[j] >= U'0' && s[j] <= U'9') text.push_back(static_cast<char>(s[j++]));
    // Without digits, i stays put. "-", ".5" and "-x" all fail.
    if (j == int_start) return std::nullopt;
    // A dot counts only when a digit follows it. "5." reads as 5 and leaves the dot unread.
    if (j + 1 < s.size() && s[j] == U'.' && s[j + 1] >= U'0' && s[j + 1] <= U'9') {
        text.push_back('.');
        ++j;
        while (j < s.size() && s[j] >= U'0' && s[j] <= U'9') text.push_back(static_cast<char>(s[j++]));
    }
    double v = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // i moves only when the whole number parsed.
    i = j;
    return v;
}

// Two decimal numbers separated by one comma, semicolon or white-space character, with
// any white space around the separator and at both ends.
std::optional<std::pair<double, double>> scan_coordinates(std::string_view text) {
    const std::u32string s = utf8_decode(text);
    std::size_t i = 0;
    auto skip_space = [&] { while (i < s.size() && is_space(s[i])) ++i; };
    skip_space();
    auto lat = scan_number(s, i);
    if (!lat) return std::nullopt;
    // gap_start is used below to require white space when no comma or semicolon follows. "51.5
    // -0.1" parses, but "51.5-0.1" does not.
    const std::size_t gap_start = i;
    skip_space();
    if (i < s.size() && (s[i] == U',' || s[i] == U';')) {
        ++i;
        skip_space();
    } else if (i == gap_start) {
        return std::nullopt;  // no separator at all
    }
    auto lon = scan_number(s, i);
    if (!lon) return std::nullopt;
    skip_space();
    // Anything after the second number, apart from white space, rejects the text.
    if (i != s.size()) return std::nullopt;
    return std::pair{*lat, *lon};
}

}  // namespace

std::string latlon_to_locator(double lat, double lon, int chars) {
    if (!std::isfinite(lat) || !std::isfinite(lon))
        throw InvalidValue("Latitude and longitude must be finite numbers.");
    // Latitude is held just under 90 so y stays below 18. At exactly 90 the field letter would be
    // 'S'.
    lat = std::min(std::max(lat, -90.0), 89.999999999);
    // Longitude is wrapped into [-180, 180): 190 gives -170, and -190 gives 170.
    double wrapped = std::fmod(lon + 180.0, 360.0);
    if (wrapped < 0) wrapped += 360.0;
    if (wrapped == 360.0) wrapped = 0.0;  // a tiny negative remainder rounds up to 360
    lon = wrapped - 180.0;
    // x and y count 20° and 10° fields. Latitude 51.5 and longitude -0.1 give x = 8.995 and y =
    // 14.15, hence "IO", then fractions × 10 give "91".
    double x = (lon + 180.0) / 360.0 * 18.0;
    double y = (lat + 90.0) / 180.0 * 18.0;
    auto t = [](double v) { return static_cast<int>(std::trunc(v)); };
    std::string out;
    out.push_back(static_cast<char>('A' + t(x)));
    out.push_back(static_cast<char>('A' + t(y)));
    x = (x - std::trunc(x)) * 10.0;
    y = (y - std::trunc(y)) * 10.0;
    out.push_back(static_cast<char>('0' + t(x)));
    out.push_back(static_cast<char>('0' + t(y)));
    // Any chars below 6 gives 4 characters, and 7 gives 6.
    if (chars >= 6) {
        x = (x - std::trunc(x)) * 24.0;
        y = (y - std::trunc(y)) * 24.0;
        out.push_back(static_cast<char>('a' + t(x)));
        out.push_back(static_cast<char>('a' + t(y)));
    }
    if (chars >= 8) {
        // The remaining subsquare fraction is split into tenths for the last two digits.
        x = x - std::trunc(x);
        y = y - std::trunc(y);
        out.push_back(static_cast<char>('0' + t(x * 10.0)));
        out.push_back(static_cast<char>('0' + t(y * 10.0)));
    }
    return out;
}

std::optional<std::string> normalize_locator(std::string_view text) {
    std::string s = strip(text);
    if (!locator_shape(s)) return std::nullopt;
    // Field letters become upper case and subsquare letters lower case, so "io91WM" gives
    // "IO91wm".
    s[0] = upper(s[0]);
    s[1] = upper(s[1]);
    if (s.size() >= 6) {
        s[4] = lower(s[4]);
        s[5] = lower(s[5]);
    }
    return s;
}

std::pair<double, double> locator_to_latlon(std::string_view locator) {
    const auto loc = normalize_locator(locator);
    if (!loc) throw InvalidValue("not a locator: " + quoted(locator));
    const std::string& s = *loc;
    // 65 is 'A' and 97 is 'a'. For "IO91", lon = 8 × 20 - 180 + 9 × 2 = -2 and lat = 14 × 10 - 90
    // + 1 = 51.
    double lon = (s[0] - 65) * 20 - 180;
    lon = lon + (s[2] - '0') * 2;
    double lat = (s[1] - 65) * 10 - 90;
    lat = lat + (s[3] - '0') * 1;
    double dlon = 2, dlat = 1;
    if (s.size() >= 6) {
        dlon = 2.0 / 24;
        dlat = 1.0 / 24;
        lon = lon + (s[4] - 97) * dlon;
        lat = lat + (s[5] - 97) * dlat;
    }
    if (s.size() == 8) {
        dlon = dlon / 10;
        dlat = dlat / 10;
        lon = lon + (s[6] - '0') * dlon;
        lat = lat + (s[7] - '0') * dlat;
    }
    // This returns the cell centre, latitude first: "IO91" gives (51.5, -1.0).
    return {lat + dlat * 0.5, lon + dlon * 0.5};
}

std::optional<std::string> parse_location(std::string_view text, int chars) {
    const std::string s = strip(text);
    if (auto loc = normalize_locator(s)) {
        // A longer locator is cut to chars. A shorter one, or a negative chars, keeps its full
        // length.
        if (static_cast<int>(loc->size()) >= chars && chars >= 0) loc->resize(static_cast<std::size_t>(chars));
        return loc;
    }
    const auto coords = scan_coordinates(s);
    if (!coords) return std::nullopt;
    const auto [lat, lon] = *coords;
    // Out-of-range coordinates give no value rather than being clamped.
    if (!(lat >= -90 && lat <= 90) || !(lon >= -180 && lon <= 180)) return std::nullopt;
    return latlon_to_locator(lat, lon, chars);
}

std::pair<double, double> locator_size_km(int chars, double lat) {
    double lon_deg, lat_deg;
    switch (chars) {
        case 4: lon_deg = 2.0, lat_deg = 1.0; break;
        case 6: lon_deg = 2.0 / 24, lat_deg = 1.0 / 24; break;
        case 8: lon_deg = 2.0 / 240, lat_deg = 1.0 / 240; break;
        default: throw std::out_of_range(std::to_string(chars));
    }
    // Returns width then height. A 4-character cell at latitude 60 is 2 × 111.32 × 0.5 ≈ 111 km
    // wide and 110.57 km tall.
    return {lon_deg * 111.32 * std::cos(lat * std::numbers::pi / 180.0), lat_deg * 110.57};
}

// ---------------------------------------------------------------- identification frames

IdText id_text(std::string_view callsign) {
    IdText out;
    // The callsign is lowercased and spaces are dropped. Characters outside ID_CHARS are reported,
    // upper-cased, in dropped.
    for (char32_t c : utf8_decode(to_lower(callsign))) {
        if (is_space(c)) continue;
        if (c < 0x80 && ID_CHARS.find(static_cast<char>(c)) != std::string_view::npos)
            out.text.push_back(static_cast<char>(c));
        else
            out.dropped.push_back(to_upper(utf8_encode(std::u32string(1, c))));
    }
    // Truncation comes after filtering, so dropped characters never use up the ID_MAX_CHARS
    // allowance.
    if (out.text.size() > static_cast<std::size_t>(ID_MAX_CHARS)) out.text.resize(ID_MAX_CHARS);
    return out;
}

std::vector<int> id_frame_symbols(std::string_view callsign, std::string_view role,
                                  const std::optional<std::string>& locator) {
    std::string text = id_text(callsign).text;
    if (text.empty()) throw InvalidValue("Enter your callsign first.");
    // An invalid locator is left out without an error.
    if (locator && !locator->empty())
        if (auto loc = normalize_locator(*locator)) text += " " + ascii_lower(*loc);
    for (const auto& [path, path_role] : ID_PATHS)
        if (path_role == role) return frame_symbols(text, std::string(path));
    throw std::out_of_range("'" + std::string(role) + "'");
}

std::optional<IdFrames> _id_frames(std::string_view callsign, const Profile&,
                                   const std::optional<std::string>& locator) {
    // Checking here gives no value instead of the exception id_frame_symbols would throw. The
    // profile is not used.
    if (id_text(callsign).text.empty()) return std::nullopt;
    return IdFrames{id_frame_symbols(callsign, "start", locator),
                    id_frame_symbols(callsign, "end", locator)};
}

namespace {

// The text split at runs of white space.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::u32string word;
    // The added space flushes the last word.
    for (char32_t c : utf8_decode(text) + U' ') {
        if (is_space(c)) {
            if (!word.empty()) out.push_back(utf8_encode(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::optional<StationId> station_id(const MessageEvent& event) {
    if (!event.path) return std::nullopt;
    for (const auto& [path, role] : ID_PATHS) {
        if (path != *event.path) continue;
        const auto w = words(event.text);
        // The first word is upper-cased, since id_text lower-cased it. crc_ok is passed through,
        // so this also answers for damaged frames.
        return StationId{w.empty() ? std::string() : to_upper(w.front()), std::string(role),
                         event.crc_ok};
    }
    return std::nullopt;
}

std::optional<std::string> station_location(const MessageEvent& event) {
    const auto id = station_id(event);
    // Unlike station_id, this gives nothing for a frame whose CRC failed.
    if (!id || !id->crc_ok) return std::nullopt;
    const auto w = words(event.text);
    if (w.size() < 2) return std::nullopt;
    return normalize_locator(w[1]);
}

// ---------------------------------------------------------------- direct messages

std::string dm_address(std::string_view callsign) {
    std::string norm;
    for (char32_t c : utf8_decode(to_upper(callsign)))
        if (!is_space(c)) utf8_append(norm, c);
    if (norm.empty()) throw InvalidValue("Enter the callsign the direct message is for.");
    // Case and spaces do not matter: "ab 1" and "AB1" give the same address. The hash is written
    // as base-36 digits, most significant first. If DM_ADDR_LEN is above 6, the extra leading
    // places take _DM_ALPHABET[0].
    std::uint64_t n = crc32(norm) % 2176782336ull;  // 36^6
    std::string out(static_cast<std::size_t>(DM_ADDR_LEN), '0');
    for (int i = DM_ADDR_LEN - 1; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = _DM_ALPHABET[n % 36];
        n /= 36;
    }
    return out;
}

std::string dm_path(std::string_view callsign) { return std::string(DM_PREFIX) + dm_address(callsign); }

bool is_dm_path(const std::optional<std::string_view>& path) {
    // A direct-message path is exactly PATH_LEN long, starts with DM_PREFIX, and uses only
    // _DM_ALPHABET after it.
    if (!path || path->size() != static_cast<std::size_t>(PATH_LEN) || !path->starts_with(DM_PREFIX))
        return false;
    return path->substr(DM_PREFIX.size()).find_first_not_of(_DM_ALPHABET) == std::string_view::npos;
}

std::optional<bool> dm_for(const std::optional<std::string_view>& path, std::string_view callsign) {
    if (!is_dm_path(path)) return std::nullopt;
    try {
        // No value means the path is not a direct-message path. false also covers a callsign that
        // cannot form an address.
        return *path == dm_path(callsign);
    } catch (const InvalidValue&) {
        return false;
    }
}

}  // namespace zelvo::tonecodec
