// Internal helpers of the website client: value conversions as the website's data is
// read, and small text tools. Not part of the public interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sitelink.hpp"

namespace zelvo::sitelink::detail {

// Printed form of a JSON value: a string unchanged, numbers in decimal (floats in their
// shortest round-trip form), true/false/null as "True", "False", "None".
std::string to_text(const Json& v);
// A JSON integer; a fraction cut toward zero; true/false as 1/0; a string holding a
// decimal integer (sign and white space around allowed). Throws TransportError
// ("TypeError" or "ValueError") for anything else.
long long to_int(const Json& v);
// Whether a value counts as empty: null, false, 0, "", [] or {}.
bool is_empty(const Json& v);
// Member `key` of an object; throws TransportError("KeyError") when missing and
// ("TypeError") when `obj` is not an object.
const Json& require(const Json& obj, const char* key);
// Parses bytes as strict UTF-8 JSON; throws TransportError ("UnicodeDecodeError",
// "JSONDecodeError").
Json parse_json(std::string_view bytes);
// The text cut to its first n code points.
std::string cut(std::string_view s, std::size_t n);
// Host name of an https address ("https://host:port/..." gives "host").
std::string host_of(std::string_view url);
// Whether s is exactly 64 characters 0-9 a-f.
bool is_sha256_hex(std::string_view s);
// api_call with its own bound on the whole request, connecting included.
ApiAnswer api_call_within(double max_total_s, const std::string& path, const Json& payload,
                          const std::string& token);
// Unlocked save used while update_state holds the lock.
bool write_state(const Json& state, const Path& target);
Path state_target(const StatePath& path);

}  // namespace zelvo::sitelink::detail
