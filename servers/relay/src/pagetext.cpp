// Page text without network: tags, character references, white space, result links,
// query encoding and the word-boundary cut.
#include <algorithm>
#include <cstdint>

#include "entities.hpp"
#include "patterns.hpp"
#include "relayhouse.hpp"

namespace zelvo::relayhouse {

namespace {

using detail::NAMED_REFERENCES;

// An ASCII-only test, so the result does not depend on the locale that std::isalnum consults.
bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Returns -1 for anything but an ASCII hex digit, which callers use as the signal to stop.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Code points 0x80-0x9F of a numeric reference, read as windows-1252 (0: kept as is).
constexpr char32_t C1_REPLACEMENTS[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Binary search by name, so NAMED_REFERENCES must be sorted by name in the order operator< gives.
// The match must be exact, including any trailing ";".
const detail::NamedReference* find_name(std::string_view name) {
    auto it = std::lower_bound(NAMED_REFERENCES.begin(), NAMED_REFERENCES.end(), name,
                               [](const detail::NamedReference& r, std::string_view n) { return r.name < n; });
    return it != NAMED_REFERENCES.end() && it->name == name ? &*it : nullptr;
}

constexpr std::size_t LONGEST_NAME = 32;  // "CounterClockwiseContourIntegral;"

// A numeric reference at text[i] == '&', text[i+1] == '#'. Returns the characters used,
// 0 when there are no digits (then the text stays as it is).
std::size_t numeric_reference(std::string_view text, std::size_t i, std::string& out) {
    std::size_t j = i + 2;
    const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
    if (hex) ++j;
    const std::size_t digits_from = j;
    std::uint32_t value = 0;
    bool overflow = false;
    for (; j < text.size(); ++j) {
        const int d = hex ? hex_value(text[j]) : (text[j] >= '0' && text[j] <= '9' ? text[j] - '0' : -1);
        if (d < 0) break;
        // Once value passes 0x10FFFF, further digits are still consumed but no longer multiplied.
        // A long run such as "&#99999999999;" therefore cannot wrap the 32-bit value and ends as
        // U+FFFD.
        if (value > 0x10FFFF) overflow = true;
        else value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    // With no digits, as in "&#;" or "&#x;", returning 0 tells the caller to keep the "&" as text.
    if (j == digits_from) return 0;
    if (j < text.size() && text[j] == ';') ++j;
    char32_t c = value;
    // Zero, values above U+10FFFF and surrogates become U+FFFD. For "&#x41;" the value is 0x41,
    // the ";" is consumed, and 6 characters are reported used. A zero slot in the C1 table leaves
    // that value as its own code point.
    if (overflow || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) c = 0xFFFD;
    else if (value >= 0x80 && value <= 0x9F && C1_REPLACEMENTS[value - 0x80]) c = C1_REPLACEMENTS[value - 0x80];
    utf8_append(out, c);
    return j - i;
}

// A named reference at text[i] == '&': the longest name of the table that the text
// continues with. Returns the characters used, 0 when no name fits.
std::size_t named_reference(std::string_view text, std::size_t i, std::string& out) {
    // Collects up to LONGEST_NAME ASCII letters or digits after "&", which bounds the number of
    // lookups.
    std::size_t run = 0;
    while (i + 1 + run < text.size() && run < LONGEST_NAME && is_alnum(text[i + 1 + run])) ++run;
    if (run == 0) return 0;
    const std::string_view letters = text.substr(i + 1, run);
    // The form with ";" is tried first. Failing that, the longest prefix found in the table wins:
    // for "&abc" the names "abc", "ab" and "a" are tried in that order, and letters after a
    // matched prefix stay as text.
    if (i + 1 + run < text.size() && text[i + 1 + run] == ';') {
        const std::string with_semicolon = std::string(letters) + ";";
        if (const auto* r = find_name(with_semicolon)) {
            out.append(r->value);
            // The count covers the "&", the letters and the ";".
            return run + 2;
        }
    }
    for (std::size_t len = run; len > 0; --len) {
        if (const auto* r = find_name(letters.substr(0, len))) {
            out.append(r->value);
            return len + 1;
        }
    }
    return 0;
}

// Percent escapes decoded as bytes, "+" as space when `plus` (invalid escapes kept).
std::string percent_decode(std::string_view s, bool plus) {
    std::string bytes;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two hex digits, so "%zz" stays as three characters.
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else if (plus && s[i] == '+') {
            bytes.push_back(' ');
        } else {
            bytes.push_back(s[i]);
        }
    }
    // Decoded bytes may form invalid UTF-8, so the result is sanitized.
    return utf8_sanitize(bytes);
}

}  // namespace

// Copies each run of text up to the next "&" unchanged, then lets the numeric or named decoder
// consume the reference. If neither recognises it, the "&" itself is copied and scanning resumes
// right after it.
std::string decode_html_references(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        std::size_t used = 0;
        if (amp + 1 < text.size() && text[amp + 1] == '#') used = numeric_reference(text, amp, out);
        else used = named_reference(text, amp, out);
        if (used == 0) {
            out.push_back('&');
            used = 1;
        }
        i = amp + used;
    }
    return out;
}

// Tags become spaces before references are decoded, so "&lt;b&gt;" survives as the literal text
// "<b>". White space is collapsed last because decoding can introduce more of it.
std::string _strip_tags(std::string_view fragment) {
    std::string text = detail::TAG_RE().replace_all(fragment, " ");
    text = decode_html_references(text);
    text = detail::WS_RE().replace_all(text, " ");
    return strip(text);
}

// Script and style elements are removed first, together with their contents, which would otherwise
// remain as text once only the tags were stripped.
std::string _html_to_text(std::string_view page_html) {
    return _strip_tags(detail::SCRIPT_STYLE_RE().replace_all(page_html, " "));
}

// A href of the form "//host/l/?uddg=<percent-encoded target>&amp;rut=..." gets "https:" prepended
// and "&amp;" decoded, and the uddg value is percent-decoded and returned. Without a non-empty
// uddg pair, the reference-decoded address is returned with its fragment.
std::string _resolve_ddg_href(std::string_view href) {
    std::string url = decode_html_references(href);
    if (url.rfind("//", 0) == 0) url = "https:" + url;
    std::string_view rest = url;
    rest = rest.substr(0, rest.find('#'));
    const std::size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        std::string_view query = rest.substr(q + 1);
        while (true) {
            const std::size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            const std::size_t eq = pair.find('=');
            if (eq != std::string_view::npos && eq + 1 < pair.size() &&
                percent_decode(pair.substr(0, eq), true) == "uddg")
                return percent_decode(pair.substr(eq + 1), true);
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    return url;
}

// Capture indices start at the first capture: group 0 is the href and group 1 the link text.
// Entries with empty text or a non-http(s) address are skipped, and the callback returns false to
// stop the scan once count results are held.
std::vector<SearchResult> _parse_ddg_results(std::string_view page_html, std::size_t count) {
    std::vector<SearchResult> results;
    if (count == 0) return results;
    std::string sanitized;
    if (!utf8_valid(page_html)) {
        sanitized = utf8_sanitize(page_html);
        page_html = sanitized;
    }
    detail::DDG_RESULT_RE().scan(page_html, [&](const detail::PatternMatch& m) {
        std::string title = _strip_tags(m.group(page_html, 1));
        std::string address = _resolve_ddg_href(m.group(page_html, 0));
        if (title.empty() || !(address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0)) return true;
        results.push_back({std::move(title), std::move(address)});
        return results.size() < count;
    });
    return results;
}

// For "hello world" with limit 8, the head is "hello wo" and the cut falls at the space, giving
// "hello". A head with no space after position 0 is cut mid-word.
std::string _truncate_at_word(std::string_view text, std::size_t limit) {
    if (utf8_length(text) <= limit) return std::string(text);
    const std::string head = utf8_substr(text, 0, limit);
    const std::size_t space = head.rfind(' ');
    if (space != std::string::npos && space > 0) return head.substr(0, space);
    return head;
}

// Unreserved ASCII is kept, a space becomes "+", and every other byte becomes uppercase %XX. So "a
// b&c" gives "a+b%26c", and the two UTF-8 bytes of "é" give "%C3%A9".
std::string form_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (is_alnum(static_cast<char>(c)) || c == '_' || c == '.' || c == '-' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace zelvo::relayhouse
