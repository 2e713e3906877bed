// The server's 20 settings: defaults, the stored form and the load rules.
#include <charconv>
#include <cmath>
#include <dlfcn.h>

#include "answerbox.hpp"

namespace zelvo::answerbox {

namespace {

// Only the six ASCII whitespace characters count, whatever the locale.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// A JSON number as a Tk variable would hold it: whole numbers without a point.
std::optional<std::string> number_text(const nlohmann::json& v) {
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return float_repr(d);
    }
    return std::nullopt;
}

}  // namespace

// dladdr on the address of parse_number finds the file holding this code, so the settings and
// document sit beside the module. If that or canonical fails, the current directory is used. The
// result is computed once.
const fs::path& module_dir() {
    static const fs::path dir = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&parse_number), &info) && info.dli_fname) {
            std::error_code ec;
            fs::path lib = fs::canonical(info.dli_fname, ec);
            if (!ec) return lib.parent_path();
        }
        return fs::current_path();
    }();
    return dir;
}

const fs::path& SETTINGS_FILE() {
    static const fs::path p = module_dir() / SETTINGS_NAME;
    return p;
}

const fs::path& DOCUMENT_FILE() {
    static const fs::path p = module_dir() / DOCUMENT_NAME;
    return p;
}

// from_chars takes no leading '+', so one is removed first. The whole trimmed text must parse and
// be finite: "+2.5 " gives 2.5, while "2.5x", "++1" and "inf" give nothing.
std::optional<double> parse_number(std::string_view text) {
    std::string_view s = trim_ascii(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// The words are matched without regard to case. Otherwise a whole integer counts, nonzero meaning
// true: "2" is true, "0" false, and "1.0" or "maybe" give nothing.
std::optional<bool> parse_flag(std::string_view text) {
    std::string w = ascii_lower(trim_ascii(text));
    if (w == "true" || w == "yes" || w == "on") return true;
    if (w == "false" || w == "no" || w == "off") return false;
    if (w.empty()) return std::nullopt;
    long long n = 0;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
    if (ec == std::errc() && end == w.data() + w.size()) return n != 0;
    return std::nullopt;
}

// Flags and numbers share MAX_NUMBER_CHARS; a text setting missing from this table throws
// InternalError.
std::size_t setting_chars_max(const SettingSpec& spec) {
    static const std::map<std::string_view, std::size_t> text_max = {
        {"callsign", MAX_CALLSIGN_CHARS}, {"location", MAX_LOCATION_CHARS}, {"out_dev", MAX_DEVICE_CHARS},
        {"in_dev", MAX_DEVICE_CHARS},     {"speed", MAX_LABEL_CHARS},       {"fec", MAX_LABEL_CHARS},
        {"trigger", MAX_TRIGGER_CHARS},   {"reply", MAX_REPLY_CHARS},
    };
    if (spec.kind != SettingKind::text) return MAX_NUMBER_CHARS;  // flags and numbers
    auto it = text_max.find(spec.name);
    if (it == text_max.end()) throw InternalError("no limit for the setting " + std::string(spec.name));
    return it->second;
}

std::string ServerSettings::default_value(std::string_view name) {
    // The id_new default follows desk::DEFAULT_ID_MODE, and fec defaults to the label of the first
    // FEC choice.
    static const std::map<std::string, std::string, std::less<>> defaults = {
        {"callsign", ""},
        {"morse", "0"},
        {"id_new", desk::DEFAULT_ID_MODE == "new" ? "1" : "0"},
        {"loc_on", "1"},
        {"location", ""},
        {"out_dev", std::string(desk::DEFAULT_DEVICE)},
        {"in_dev", std::string(desk::DEFAULT_DEVICE)},
        {"level", "0.7"},
        {"lead_in", "0.5"},
        {"speed", desk::DEFAULT_SPEED},
        {"fec", desk::FEC_CHOICES.front().first},
        {"vox", "1"},
        {"key_s", float_repr(tonecodec::DEFAULT_KEY_S)},
        {"pause_s", float_repr(tonecodec::DEFAULT_PAUSE_S)},
        {"tot_s", std::to_string(tonecodec::DEFAULT_TOT_S)},
        {"sensitivity", "0.5"},
        {"trigger", std::string(DEFAULT_TRIGGER)},
        {"reply", std::string(DEFAULT_REPLY)},
        {"delay", float_repr(DEFAULT_DELAY_S)},
        {"after_end", float_repr(DEFAULT_AFTER_END_S)},
    };
    auto it = defaults.find(name);
    if (it == defaults.end()) throw InternalError("no such server setting: " + std::string(name));
    return it->second;
}

ServerSettings::ServerSettings() {
    // Every saved setting starts at its default, so get and set never throw for a name in _SAVED.
    for (const SettingSpec& s : _SAVED) values_.emplace(std::string(s.name), default_value(s.name));
}

const std::string& ServerSettings::get(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) throw InternalError("no such server setting: " + std::string(name));
    return it->second;
}

void ServerSettings::set(std::string_view name, std::string value) {
    auto it = values_.find(name);
    if (it == values_.end()) throw InternalError("no such server setting: " + std::string(name));
    it->second = std::move(value);
}

// Keys follow the order of _SAVED. Flags are written as booleans and numbers as JSON numbers. A
// number setting whose text does not parse is left out, so the next load keeps its value.
nlohmann::ordered_json ServerSettings::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const SettingSpec& s : _SAVED) {
        const std::string& v = get(s.name);
        switch (s.kind) {
            case SettingKind::text: out[std::string(s.name)] = v; break;
            case SettingKind::flag: out[std::string(s.name)] = parse_flag(v).value_or(false); break;
            case SettingKind::number:
                if (auto d = parse_number(v)) out[std::string(s.name)] = *d;
                break;
        }
    }
    return out;
}

std::string ServerSettings::dump() const {
    // ensure_ascii writes non-ASCII characters as escapes, so the file itself is plain ASCII.
    return json_dump(to_json(), JsonStyle{.indent = 2, .item_separator = ", ", .key_separator = ": ", .ensure_ascii = true});
}

std::vector<std::string> ServerSettings::load_json(const nlohmann::json& object) {
    std::vector<std::string> refused;
    if (!object.is_object()) return refused;
    // Keys not in _SAVED are ignored, and a missing key leaves the current value in place.
    for (const SettingSpec& s : _SAVED) {
        auto it = object.find(std::string(s.name));
        if (it == object.end()) continue;
        const nlohmann::json& v = *it;
        std::optional<std::string> text;
        switch (s.kind) {
            case SettingKind::text:
                if (v.is_string()) text = v.get<std::string>();
                else if (v.is_boolean()) text = v.get<bool>() ? "1" : "0";
                else text = number_text(v);
                break;
            case SettingKind::flag:
                // A float counts as a flag only when it is whole: 2.0 gives "1", 0.5 is refused.
                if (v.is_boolean()) text = v.get<bool>() ? "1" : "0";
                else if (v.is_number_integer()) text = v.get<long long>() != 0 ? "1" : "0";
                else if (v.is_number_float()) {
                    double d = v.get<double>();
                    if (std::isfinite(d) && d == std::trunc(d)) text = d != 0 ? "1" : "0";
                } else if (v.is_string()) {
                    if (auto f = parse_flag(v.get<std::string>())) text = *f ? "1" : "0";
                }
                break;
            case SettingKind::number:
                // Only a finite number loads; anything else keeps the default, so that a
                // hand-edited file can never hand the receiver or the builder a non-number.
                if (v.is_string()) {
                    // A numeric string is stored as written once parse_number accepts it; a bare
                    // JSON number is rewritten by number_text.
                    if (parse_number(v.get<std::string>())) text = v.get<std::string>();
                } else {
                    text = number_text(v);
                }
                break;
        }
        const std::string key = "\"" + std::string(s.name) + "\"";
        if (!text) {
            refused.push_back(key + " holds a value that is not a " +
                              (s.kind == SettingKind::number ? "number" : s.kind == SettingKind::flag ? "yes/no" : "text") +
                              ", so it keeps its default.");
        } else if (const std::size_t max = setting_chars_max(s); utf8_length(*text) > max) {
            refused.push_back(key + " is longer than " + std::to_string(max) + " characters, so it keeps its default.");
        } else {
            set(s.name, std::move(*text));
        }
    }
    return refused;
}

}  // namespace zelvo::answerbox
