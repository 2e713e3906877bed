/*
 * Writes JSON text by hand rather than through the library's own dump, so that strings, floats and
 * layout follow the fixed rules of JsonStyle. dump_into walks a value recursively and appends to
 * one shared buffer. It calls quote_into for strings and keys, and float_repr for finite floats.
 * Both json_dump overloads start it at level 0 on an empty string. json_too_deep is a separate
 * single-pass scan that lets readers refuse overly nested text before anything is parsed.
 */
#include "zelvocommon.hpp"

#include <cmath>
#include <cstdio>

namespace zelvo {

namespace {

void append_hex4(std::string& out, unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFF);
    out += buf;
}

void quote_into(std::string& out, std::string_view s, bool ensure_ascii) {
    out.push_back('"');
    // Decoding first means invalid UTF-8 bytes come out as U+FFFD instead of passing through raw.
    for (char32_t c : utf8_decode(s)) {
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (c < 0x20 || (ensure_ascii && c >= 0x7F)) {
            if (c >= 0x10000) {
                char32_t v = c - 0x10000;
                append_hex4(out, 0xD800 | (v >> 10));
                append_hex4(out, 0xDC00 | (v & 0x3FF));
            } else {
                append_hex4(out, c);
            }
        } else {
            utf8_append(out, c);
        }
    }
    out.push_back('"');
}

// Drops only trailing spaces, so ", " becomes "," and a separator made only of spaces becomes
// empty; pretty output uses it so that lines do not end in a blank.
std::string rstrip_blanks(const std::string& s) {
    auto end = s.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// One template serves both json and ordered_json, walking objects in the value's own iteration
// order. Recursion takes one call per nesting level, which json_parse keeps within JSON_MAX_DEPTH.
template <class Json>
void dump_into(std::string& out, const Json& v, const JsonStyle& st, int level) {
    const bool pretty = st.indent >= 0;
    const std::string item_sep = pretty ? rstrip_blanks(st.item_separator) : st.item_separator;
    auto newline = [&](int lvl) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(st.indent * lvl), ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::null: out += "null"; break;
        case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
        case nlohmann::json::value_t::number_float: {
            double d = v.template get<double>();
            // Non-finite floats become the bare words NaN, Infinity and -Infinity; finite ones go
            // through float_repr, so 1.0 stays "1.0" rather than "1".
            if (std::isnan(d)) out += "NaN";
            else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
            else out += float_repr(d);
            break;
        }
        case nlohmann::json::value_t::string:
            quote_into(out, v.template get_ref<const std::string&>(), st.ensure_ascii);
            break;
        case nlohmann::json::value_t::array: {
            if (v.empty()) { out += "[]"; break; }
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                // The separator precedes every item but the first, and the line break follows it,
                // so indent 2 gives "[\n  1,\n  2\n]". Empty containers above stay "[]" and "{}"
                // even when pretty.
                if (!first) out += item_sep;
                first = false;
                if (pretty) newline(level + 1);
                dump_into(out, item, st, level + 1);
            }
            if (pretty) newline(level);
            out.push_back(']');
            break;
        }
        case nlohmann::json::value_t::object: {
            if (v.empty()) { out += "{}"; break; }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += item_sep;
                first = false;
                if (pretty) newline(level + 1);
                quote_into(out, it.key(), st.ensure_ascii);
                out += st.key_separator;
                dump_into(out, it.value(), st, level + 1);
            }
            if (pretty) newline(level);
            out.push_back('}');
            break;
        }
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            out += "null";
            break;
    }
}

}  // namespace

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("nested more than " + std::to_string(JSON_MAX_DEPTH) + " levels deep") {}

// Keeps only the bracket depth and whether it is inside a string, so it reads the text once and
// builds nothing. It returns at the first bracket that passes max_depth: with the default, that is
// the 65th one still open.
bool json_too_deep(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped character cannot end the string
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth) return true;
                break;
            case ']':
            case '}':
                // A stray closer never takes depth below zero, so in "]][" the final bracket still
                // counts as depth 1.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return false;
}

std::string json_quote(std::string_view s, bool ensure_ascii) {
    std::string out;
    quote_into(out, s, ensure_ascii);
    return out;
}

std::string json_dump(const nlohmann::ordered_json& value, const JsonStyle& style) {
    std::string out;
    dump_into(out, value, style, 0);
    return out;
}

std::string json_dump(const nlohmann::json& value, const JsonStyle& style) {
    std::string out;
    dump_into(out, value, style, 0);
    return out;
}

}  // namespace zelvo
