// HTTP/1.0 on bytes: the request parser, percent and form decoding, and responses.
#include "minisite.hpp"

#include <algorithm>

namespace zelvo::minisite {

namespace {

// White space of the request head, read as ISO-8859-1 (one character per byte).
bool is_head_space(unsigned char b) {
    // Besides the ASCII controls and space, 0x85 and 0xA0 count, so a no-break space also
    // separates request-line words and is trimmed from header names and values.
    return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20) || b == 0x85 || b == 0xA0;
}

std::string_view trim_head(std::string_view s) {
    while (!s.empty() && is_head_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_head_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Runs of space separate words and never yield an empty word, so "GET  /a \tHTTP/1.0" gives three
// words.
std::vector<std::string_view> split_head_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_head_space(static_cast<unsigned char>(s[i]))) ++i;
        std::size_t start = i;
        while (i < s.size() && !is_head_space(static_cast<unsigned char>(s[i]))) ++i;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

// ISO-8859-1 bytes as UTF-8 text.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Each byte becomes the code point of the same value, so the byte 0xE9 becomes the two UTF-8
    // bytes of "é".
    for (char c : bytes) utf8_append(out, static_cast<unsigned char>(c));
    return out;
}

// UTF-8 text as ISO-8859-1 bytes; characters it cannot hold become "?".
std::string utf8_to_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A character above 0xFF, such as "€", becomes "?".
    for (char32_t c : utf8_decode(text)) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return out;
}

// The head split into lines: CR LF becomes LF, then split at LF (a lone CR stays).
std::vector<std::string_view> head_lines(std::string_view head) {
    // The result always has at least one line; an empty head gives one empty line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t lf = head.find('\n', start);
        std::size_t end = lf == std::string_view::npos ? head.size() : lf;
        std::string_view line = head.substr(start, end - start);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

// A decimal integer with an optional sign and single underscores between digits, or
// no value. Values too large to hold saturate (they are refused as too large anyway).
std::optional<long long> parse_content_length(std::string_view v) {
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return std::nullopt;
    // The cap keeps value * 10 + 9 from overflowing. "1_000" gives 1000; "_1", "1_", "1__0" and ""
    // give no value. "-5" gives -5, which the caller refuses.
    constexpr long long cap = 1LL << 40;
    long long value = 0;
    bool last_digit = false;
    for (char c : v) {
        if (c >= '0' && c <= '9') {
            value = std::min(cap, value * 10 + (c - '0'));
            last_digit = true;
        } else if (c == '_' && last_digit) {
            last_digit = false;
        } else {
            return std::nullopt;
        }
    }
    if (!last_digit) return std::nullopt;
    return negative ? -value : value;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes after turning "+" into a space where the form rules ask for it.
std::string decode_component(std::string_view text, bool plus_is_space) {
    // Decoded and literal ASCII bytes gather in run and are sanitized together, so "%C3%A9" stays
    // "é" while a stray "%FF" is left to utf8_sanitize. Bytes of 0x80 and above pass straight
    // through, since both callers sanitize their input first.
    std::string out;
    std::string run;  // decoded bytes of the current ASCII run
    out.reserve(text.size());
    auto flush = [&] {
        if (!run.empty()) out += utf8_sanitize(run);
        run.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            flush();
            out.push_back(static_cast<char>(c));
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            run.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            run.push_back(' ');
        } else {
            run.push_back(static_cast<char>(c));
        }
    }
    flush();
    return out;
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.';
}

// Splits a URI reference into its path and query (scheme, authority and fragment dropped).
std::pair<std::string_view, std::string_view> split_target(std::string_view t) {
    if (!t.empty() && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) {
        std::size_t i = 1;
        while (i < t.size() && is_scheme_char(t[i])) ++i;
        if (i < t.size() && t[i] == ':') t.remove_prefix(i + 1);
    }
    if (t.substr(0, 2) == "//") {
        std::size_t end = t.find_first_of("/?#", 2);
        t.remove_prefix(end == std::string_view::npos ? t.size() : end);
    }
    if (std::size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
    std::size_t q = t.find('?');
    if (q == std::string_view::npos) return {t, {}};
    return {t.substr(0, q), t.substr(q + 1)};
}

}  // namespace

// A status not in REASONS has no phrase.
std::optional<std::string_view> reason_phrase(int status) {
    for (const auto& [code, phrase] : REASONS)
        if (code == status) return phrase;
    return std::nullopt;
}

// An empty reason takes the phrase from REASONS, or stays empty for a status that is not listed.
HttpError::HttpError(int status, std::string_view why)
    : Error(!why.empty() ? std::string(why) : std::string(reason_phrase(status).value_or(""))),
      status_(status) {}

// ---------------------------------------------------------------- decoding

std::string percent_decode(std::string_view text) {
    // Here "+" stays "+", unlike in form decoding.
    return decode_component(utf8_valid(text) ? std::string(text) : utf8_sanitize(text), false);
}

// Pieces are split at "&". Empty pieces are skipped, a piece without "=" gets an empty value, and
// a later name overwrites an earlier one: "a=1&&b&a=2" gives a = "2" and b = "".
TextMap form_decode(std::string_view text) {
    std::string valid = utf8_valid(text) ? std::string(text) : utf8_sanitize(text);
    TextMap out;
    std::string_view rest = valid;
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        out.insert_or_assign(decode_component(name, true), decode_component(value, true));
    }
    return out;
}

// Every byte other than letters, digits and "_.-~/" becomes "%" and two upper-case hex digits,
// including each byte of a multi-byte character. "a b" gives "a%20b".
std::string percent_encode_path(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-' || c == '~' || c == '/';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// ---------------------------------------------------------------- requests

Request::Request(std::string method_, std::string target_, std::string version_, TextMap headers_,
                 std::string body_)
    : method(std::move(method_)),
      target(std::move(target_)),
      version(std::move(version_)),
      headers(std::move(headers_)),
      body(std::move(body_)) {
    auto [raw_path, raw_query] = split_target(target);
    path = percent_decode(raw_path);
    if (path.empty()) path = "/";
    query = form_decode(raw_query);
}

// The body is raw bytes, so it is made valid UTF-8 before form decoding.
TextMap Request::form() const { return form_decode(utf8_sanitize(body)); }

// No value means the request is still incomplete: the caller appends bytes and calls again with
// the whole buffer. Malformed or oversized input throws HttpError.
std::optional<Request> parse_request(std::string_view buf) {
    // CR LF CR LF is looked for first, then LF LF; sep is the length of whichever separator was
    // found.
    std::size_t end = buf.find("\r\n\r\n");
    std::size_t sep = 4;
    if (end == std::string_view::npos) {
        end = buf.find("\n\n");
        sep = 2;
    }
    if (end == std::string_view::npos) {
        // The head limit is checked only while no blank line has arrived.
        if (buf.size() > MAX_HEADER_BYTES) throw HttpError(413, "headers too long");
        return std::nullopt;
    }

    std::vector<std::string_view> lines = head_lines(buf.substr(0, end));
    std::vector<std::string_view> words = split_head_words(lines.front());
    // A two-word request line such as "GET /" is read as HTTP/0.9.
    if (words.size() == 2) words.push_back("HTTP/0.9");
    if (words.size() != 3) throw HttpError(400, "bad request line");
    std::string version = to_upper(latin1_to_utf8(words[2]));
    if (version.rfind("HTTP/", 0) != 0) throw HttpError(400, "bad request line");
    std::string method = to_upper(latin1_to_utf8(words[0]));
    // The limit counts raw bytes, before each byte above 0x7F grows to two in UTF-8.
    if (words[1].size() > MAX_TARGET_CHARS) throw HttpError(414);
    std::string target = latin1_to_utf8(words[1]);

    TextMap headers;
    // Header names are trimmed and lower-cased, and a repeated name keeps its last value.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) throw HttpError(400, "bad header");
        std::string name = to_lower(latin1_to_utf8(trim_head(lines[i].substr(0, colon))));
        headers.insert_or_assign(std::move(name), latin1_to_utf8(trim_head(lines[i].substr(colon + 1))));
    }

    long long length = 0;
    // An empty Content-Length means no body. A length over MAX_BODY_BYTES is refused before the
    // body's bytes arrive.
    if (auto it = headers.find("content-length"); it != headers.end() && !it->second.empty()) {
        std::optional<long long> parsed = parse_content_length(it->second);
        if (!parsed || *parsed < 0) throw HttpError(400, "bad Content-Length");
        length = *parsed;
        if (length > static_cast<long long>(MAX_BODY_BYTES)) throw HttpError(413, "body too large");
    }
    // Bytes past Content-Length are ignored, and the body is kept as raw bytes with no Latin-1
    // conversion.
    std::string_view rest = buf.substr(end + sep);
    if (rest.size() < static_cast<std::size_t>(length)) return std::nullopt;
    return Request(std::move(method), std::move(target), std::move(version), std::move(headers),
                   std::string(rest.substr(0, static_cast<std::size_t>(length))));
}

// ---------------------------------------------------------------- responses

std::string build_response(int status, std::string_view body, std::string_view content_type,
                           const HeaderList& headers, bool head_only) {
    // The head is built as UTF-8 and converted to Latin-1 as a whole, so a character above 0xFF in
    // a header value is sent as "?". The body bytes go out untouched.
    std::string head = "HTTP/1.0 " + std::to_string(status) + " ";
    head += reason_phrase(status).value_or("Status");
    head += "\r\nServer: zelvo-radio-http\r\nContent-Type: ";
    head += content_type;
    // Content-Length is the body's size even when head_only drops the body, so a HEAD answer
    // reports the full length.
    head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += "\r\n";
    std::string out = utf8_to_latin1(head);
    if (!head_only) out += body;
    return out;
}

// Working byte by byte is enough because every byte of a multi-byte UTF-8 character is 0x80 or
// above, and so never one of these five.
std::string html_escape(std::string_view text) {
    std::string valid = utf8_valid(text) ? std::string(text) : utf8_sanitize(text);
    std::string out;
    out.reserve(valid.size() + valid.size() / 8);
    for (char c : valid) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The title is escaped here, but body_html goes in as it stands, so callers must escape any text
// they put in it.
std::string _page(std::string_view title, std::string_view body_html) {
    std::string t = html_escape(title);
    std::string out = "<!doctype html><html><head><meta charset=utf-8><title>";
    out += t;
    out += "</title></head><body><h1>";
    out += t;
    out += "</h1>";
    out += body_html;
    out += "</body></html>";
    return out;
}

}  // namespace zelvo::minisite
