/*
 * Decodes and encodes UTF-8 by hand and adds white-space and case helpers. decode_one reads one
 * code point or one maximal invalid subpart. utf8_decode, utf8_valid and utf8_length all step
 * through text with decode_one, so they agree on which bytes become U+FFFD. strip and utf8_substr
 * decode the whole string, cut the u32string and re-encode through utf8_append. Full case mapping
 * is handed to ICU.
 */
#include "zelvocommon.hpp"

#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace zelvo {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the maximal subpart starting at s[i] and the code point it decodes to, or
// {n, U+FFFD} for an invalid subpart of n bytes (Unicode's "maximal subpart" rule).
std::pair<std::size_t, char32_t> decode_one(std::string_view s, std::size_t i) {
    // lo and hi narrow only the second byte. E0 needs A0 or more and F0 needs 90 or more, which
    // refuses overlong forms. ED stops at 9F, which refuses surrogates, and F4 stops at 8F, which
    // stays within U+10FFFF. Lead bytes 80-C1 and F5-FF are refused on their own.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c0 = b(i);
    if (c0 < 0x80) return {1, c0};
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) { need = 1; cp = c0 & 0x1F; }
    else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2; cp = c0 & 0x0F;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3; cp = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return {1, kReplacement};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        // On a missing or out-of-range continuation byte, the k bytes read so far form the invalid
        // subpart and the failing byte is left for the next call: "\xE2\x41" yields U+FFFD of
        // length 1, then 'A'.
        if (i + k >= s.size()) return {k, kReplacement};
        unsigned char c = b(i + k);
        unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
        if (c < l || c > h) return {k, kReplacement};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {need + 1, cp};
}

}  // namespace

std::u32string utf8_decode(std::string_view s) {
    std::u32string out;
    // Each code point takes at least one byte, so s.size() bounds the output length.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [n, cp] = decode_one(s, i);
        out.push_back(cp);
        i += n;
    }
    return out;
}

void utf8_append(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf8_encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) utf8_append(out, c);
    return out;
}

bool utf8_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto [n, cp] = decode_one(s, i);
        // A U+FFFD decoded from its own three-byte encoding is genuine text. Any other U+FFFD
        // means bytes were replaced.
        if (cp == kReplacement && !(n == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
        i += n;
    }
    return true;
}

std::string utf8_sanitize(std::string_view s) {
    // Valid input is copied unchanged; only invalid input pays for decoding and re-encoding.
    if (utf8_valid(s)) return std::string(s);
    return utf8_encode(utf8_decode(s));
}

std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    // Each invalid subpart counts as one code point, matching the length of utf8_sanitize's
    // result.
    for (std::size_t i = 0; i < s.size(); ++n) i += decode_one(s, i).first;
    return n;
}

std::string utf8_substr(std::string_view s, std::size_t start, std::size_t count) {
    std::u32string cps = utf8_decode(s);
    // A start at or past the end gives an empty string. count is clamped, so the default npos
    // takes the rest.
    if (start >= cps.size()) return {};
    std::size_t n = std::min(count, cps.size() - start);
    return utf8_encode(std::u32string_view(cps).substr(start, n));
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string strip(std::string_view s) {
    std::u32string cps = utf8_decode(s);
    std::size_t a = 0, b = cps.size();
    while (a < b && is_space(cps[a])) ++a;
    while (b > a && is_space(cps[b - 1])) --b;
    // Trimming decoded code points lets multi-byte spaces such as U+3000 be recognised; invalid
    // bytes in s come out as U+FFFD.
    return utf8_encode(std::u32string_view(cps).substr(a, b - a));
}

namespace {
std::string icu_case(std::string_view s, bool upper) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale applies the language-neutral mappings, so results do not depend on the
    // process's locale.
    if (upper) u.toUpper(icu::Locale::getRoot());
    else u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}
}  // namespace

std::string to_upper(std::string_view s) { return icu_case(s, true); }
std::string to_lower(std::string_view s) { return icu_case(s, false); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace zelvo
