// The guestbook: one-line notes kept in memory and in a small JSON file.
#include "minisite.hpp"
#include "site_detail.hpp"

#include <charconv>

namespace zelvo::minisite {

namespace {

// A stored "t": a JSON number, or a string holding a decimal number.
std::optional<double> read_number(const nlohmann::json& v) {
    // A string is stripped and may carry one sign, handled here because from_chars accepts a '-'
    // but never a '+'. " -12.5 " gives -12.5, while "+-1", "" and "12abc" give no value.
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    std::string s = strip(v.get_ref<const std::string&>());
    std::string_view text = s;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

// Any flaw refuses the whole file: bytes that are not valid UTF-8, a leading byte-order mark, a
// top level that is not an array, or any entry without a numeric "t" and a "text".
std::optional<std::vector<GuestbookEntry>> parse_guestbook(const std::string& data) {
    if (!utf8_valid(data) || data.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
    std::optional<nlohmann::json> top = json_try_parse(data);
    if (!top || !top->is_array()) return std::nullopt;
    std::vector<GuestbookEntry> entries;
    for (const auto& el : *top) {
        if (!el.is_object() || !el.contains("t") || !el.contains("text")) return std::nullopt;
        std::optional<double> t = read_number(el["t"]);
        if (!t) return std::nullopt;
        const auto& text = el["text"];
        // A text that is not a string is kept as its JSON form, and every text is cut to
        // GUESTBOOK_TEXT characters.
        std::string s = text.is_string() ? text.get<std::string>() : json_dump(text);
        entries.push_back({*t, utf8_substr(s, 0, GUESTBOOK_TEXT)});
    }
    // Only the last GUESTBOOK_MAX entries of the file are kept.
    if (entries.size() > GUESTBOOK_MAX)
        entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(GUESTBOOK_MAX));
    return entries;
}

// The note's words joined by single spaces, cut to GUESTBOOK_TEXT characters.
std::string clean_note(std::string_view text) {
    // Runs of white space become one space, and white space at either end is dropped because a
    // pending space is written only before a later character. "  hi   there " gives "hi there".
    std::u32string out;
    bool pending_space = false;
    for (char32_t c : utf8_decode(text)) {
        if (is_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(U' ');
        pending_space = false;
        out.push_back(c);
        if (out.size() >= GUESTBOOK_TEXT) break;
    }
    // One pass can add both a space and a character, so the loop can end one character past the
    // limit; this cut removes it.
    if (out.size() > GUESTBOOK_TEXT) out.resize(GUESTBOOK_TEXT);
    return utf8_encode(out);
}

}  // namespace

void Site::_load_guestbook() {
    if (!guestbook_file) return;
    // The list is emptied first, so a missing, unreadable or refused file leaves an empty
    // guestbook, not the entries held before.
    guestbook.clear();
    try {
        std::optional<std::string> data = read_file(*guestbook_file);
        if (!data) return;
        if (auto entries = parse_guestbook(*data)) guestbook = std::move(*entries);
    } catch (const std::exception&) {
        guestbook.clear();
    }
}

void Site::_save_guestbook() const {
    if (!guestbook_file) return;
    try {
        // ordered_json keeps "t" before "text" in each stored entry.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& e : guestbook) list.push_back({{"t", e.t}, {"text", e.text}});
        // Written whole through a temporary file and a rename, so that a failed write
        // never loses the entries already stored.
        write_file_atomic(*guestbook_file, json_dump(list));
    } catch (const std::exception&) {
        // The note stays in memory; the visitor's request still succeeds.
    }
}

RouteResult Site::guestbook_post(const Request& req) {
    TextMap form = req.form();
    auto it = form.find("text");
    // A missing text field is treated like an empty one and answered with 400.
    std::string text = clean_note(it == form.end() ? std::string_view() : std::string_view(it->second));
    if (text.empty()) throw HttpError(400, "text= is empty");
    // Entries are appended in posting order with the current clock(). Only the newest
    // GUESTBOOK_MAX remain before the file is written.
    guestbook.push_back({clock(), std::move(text)});
    if (guestbook.size() > GUESTBOOK_MAX)
        guestbook.erase(guestbook.begin(), guestbook.end() - static_cast<std::ptrdiff_t>(GUESTBOOK_MAX));
    _save_guestbook();
    return {200, std::string(CTYPE_HTML),
            _page("Thanks", "<p>Added.</p><p><a href='/guestbook'>guestbook</a></p>"), {}};
}

RouteResult Site::guestbook_page() const {
    std::string rows;
    // Newest first, each dated in UTC as month-day hour:minute, with its text HTML-escaped.
    for (auto it = guestbook.rbegin(); it != guestbook.rend(); ++it)
        rows += "<li>" + detail::format_utc(it->t, "%m-%d %H:%M") + " " + html_escape(it->text) + "</li>";
    if (rows.empty()) rows = "<li>(empty)</li>";
    // The input's maxlength matches the GUESTBOOK_TEXT limit that clean_note applies.
    return {200, std::string(CTYPE_HTML),
            _page("Guestbook", "<ul>" + rows +
                                   "</ul><form method=post action=/guestbook><input name=text maxlength=" +
                                   std::to_string(GUESTBOOK_TEXT) +
                                   "><input type=submit value=Add></form><p><a href='/'>home</a></p>"),
            {}};
}

}  // namespace zelvo::minisite
