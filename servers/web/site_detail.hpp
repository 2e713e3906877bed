// Helpers shared by the site's sources; not part of the public interface.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace zelvo::minisite::detail {

// Formats a time (seconds since the Unix epoch) as UTC with %Y %m %d %H %M %S. Throws
// for a time that is not a finite number of a date between the years 1 and 9999.
std::string format_utc(double t, std::string_view fmt);
// The integer part of x (toward zero) in decimal; throws when x is not finite.
std::string integer_text(double x);
// A short name for the kind of a failure, for the 500 answer.
std::string error_kind(const std::exception& e);
// The HTML error page titled with the status and its reason phrase.
std::string error_page(int status, std::string_view message);

}  // namespace zelvo::minisite::detail
