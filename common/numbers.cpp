/*
 * Holds the number helpers and exception naming. describe_exception prefers the kind() of the
 * system's own Error types and otherwise maps standard exception classes to fixed kind names. The
 * rounding helpers rely on the floating-point rounding mode or on printf. float_repr rearranges
 * the shortest round-trip digits into the layout the header describes.
 */
#include "zelvocommon.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <typeinfo>

namespace zelvo {

std::string describe_exception(const std::exception& e) {
    if (auto* own = dynamic_cast<const Error*>(&e)) return std::string(own->kind()) + ": " + e.what();
    const char* kind = "Exception";
    // The checks run from specific to general: a std::system_error is also a runtime_error, so it
    // must be named OSError before the RuntimeError test is reached.
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e))
        kind = "ValueError";
    else if (dynamic_cast<const std::out_of_range*>(&e))
        kind = "IndexError";
    else if (dynamic_cast<const std::bad_alloc*>(&e))
        kind = "MemoryError";
    else if (dynamic_cast<const std::system_error*>(&e))
        kind = "OSError";
    else if (dynamic_cast<const std::runtime_error*>(&e))
        kind = "RuntimeError";
    return std::string(kind) + ": " + e.what();
}

// std::nearbyint follows the current rounding mode, which is ties-to-even by default: 2.5 gives
// 2.0 and 3.5 gives 4.0.
double round_half_even(double x) { return std::nearbyint(x); }

long long round_int(double x) { return static_cast<long long>(std::nearbyint(x)); }

double round_tenth(double x) {
    if (!std::isfinite(x)) return x;
    // printf rounds the exact binary value with ties to even, which is what rounding
    // "to a tenth" means: 0.25 gives 0.2, while 0.35 (really 0.34999...) gives 0.3.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.1f", x);
    // The 400-byte buffer holds "%.1f" of the largest doubles, which print about 309 integer
    // digits.
    return std::strtod(buf, nullptr);
}

long long trunc_int(double x) { return static_cast<long long>(std::trunc(x)); }

std::string float_repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
    char buf[64];
    // Scientific to_chars without a precision yields the shortest digits that read back to x, such
    // as "1.5e+02" for 150.
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci looks like "-d.ddde[+-]xx"
    bool neg = sci[0] == '-';
    std::string body = neg ? sci.substr(1) : sci;
    auto epos = body.find('e');
    std::string mant = body.substr(0, epos);
    int exp = std::stoi(body.substr(epos + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    // Exponents below -4 or from 16 up stay scientific with at least two exponent digits, as in
    // 1e-05 and 1e+16. Others are spread out: 0.0001 (exp -4) gives "0." plus three zeros plus
    // "1", and 150 gives digits "15" with intlen 3, hence "150.0".
    if (exp < -4 || exp >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += eb;
    } else if (exp < 0) {
        out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else {
        std::size_t intlen = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= intlen) {
            out = digits + std::string(intlen - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, intlen) + "." + digits.substr(intlen);
        }
    }
    return neg ? "-" + out : out;
}

}  // namespace zelvo
