// Themes, palettes and the styling of windows and log boxes.
#include "deskstyle.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace zelvo::desk {

using tk::Value;

namespace {

// The dark palette. Palette::operator[] throws std::out_of_range for a key that is not listed, so
// each key the styling code reads must appear here and in kLight.
const Palette kDark({
    {"bg", "#171a21"},      {"panel", "#1f232d"},        {"raised", "#2a3040"},
    {"hover", "#364058"},   {"field", "#0f1218"},        {"fg", "#e8ebf1"},
    {"dim", "#98a2b3"},     {"border", "#3a4254"},       {"accent", "#4c8dff"},
    {"accent_hover", "#6ea2ff"}, {"accent_fg", "#ffffff"}, {"head", "#8fb4ff"},
    {"select", "#2d4b80"},  {"ok", "#5fd38d"},           {"bad", "#ff6b6b"},
    {"note", "#8a94a6"},    {"tx", "#7ab0ff"},
});

// The light palette, with the same keys as kDark. It is also the base that palette() overlays with
// kNative for the legacy look.
const Palette kLight({
    {"bg", "#f4f5f8"},      {"panel", "#ffffff"},        {"raised", "#e6e9ef"},
    {"hover", "#d6dce8"},   {"field", "#ffffff"},        {"fg", "#1b2230"},
    {"dim", "#566074"},     {"border", "#c4ccd9"},       {"accent", "#2f6fed"},
    {"accent_hover", "#4f86f5"}, {"accent_fg", "#ffffff"}, {"head", "#1f3a5f"},
    {"select", "#bcd3ff"},  {"ok", "#0a7d2c"},           {"bad", "#b00020"},
    {"note", "#5b6577"},    {"tx", "#0b57d0"},
});

// The native look: the light palette with these keys replaced.
const std::array<std::pair<std::string_view, std::string_view>, 8> kNative = {{
    {"bg", "#f0f0f0"},
    {"panel", "#f0f0f0"},
    {"field", "white"},
    {"fg", "black"},
    {"dim", "gray40"},
    {"head", ACCENT},
    {"note", "gray40"},
    {"border", "gray60"},
}};

// Guards current: apply_style writes it and current_look reads it, so a reader never sees the
// theme of one call paired with the look of another.
std::mutex current_mutex;
// The theme and look last applied. palette() and style_log fall back on it when given empty names.
// It holds the defaults, with native false, until apply_style runs.
CurrentLook current{std::string(DEFAULT_THEME), std::string(DEFAULT_LOOK), false};

// Scans a fixed list for an exact, case-sensitive match, so "Dark" does not match "dark".
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view s) {
    for (std::string_view n : names)
        if (n == s) return true;
    return false;
}

// A non-object state, a missing key or a non-string value all give an empty string. get_prefs then
// finds that string in neither list and uses the default.
std::string saved_text(const nlohmann::ordered_json& state, const char* key) {
    if (!state.is_object()) return {};
    auto it = state.find(key);
    if (it == state.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

// ---------------------------------------------------------------- palettes

const std::string& Palette::operator[](std::string_view key) const {
    // The first entry with the key wins. An absent key throws instead of yielding a default, so a
    // misspelt colour name fails at once.
    for (const Entry& e : entries_)
        if (e.first == key) return e.second;
    throw std::out_of_range("no colour \"" + std::string(key) + "\" in the palette");
}

// Reuses the const lookup, so a missing key throws here too instead of adding an entry. Casting
// const away from the result writes to this palette's own entry, since *this is not const in this
// overload.
std::string& Palette::operator[](std::string_view key) {
    return const_cast<std::string&>(static_cast<const Palette&>(*this)[key]);
}

// An unknown or missing saved value is replaced by the default. For example, {"theme": 3} gives an
// empty theme, which is not in THEMES, so DEFAULT_THEME is used.
Prefs get_prefs(const nlohmann::ordered_json& state) {
    std::string theme = saved_text(state, "theme");
    std::string look = saved_text(state, "look");
    if (!one_of(THEMES, theme)) theme = DEFAULT_THEME;
    if (!one_of(LOOKS, look)) look = DEFAULT_LOOK;
    return {theme, look};
}

// Returns a copy taken under the lock, so the caller may keep reading it after apply_style changes
// current.
CurrentLook current_look() {
    std::lock_guard lock(current_mutex);
    return current;
}

// Empty arguments mean "as last applied". Only "dark" and "light" are handled, and dark ignores
// the look. For example, palette("light", "legacy")["bg"] comes from kNative, while ["accent"]
// stays as in kLight.
Palette palette(std::string_view theme, std::string_view look) {
    CurrentLook now = current_look();
    std::string t(theme.empty() ? std::string_view(now.theme) : theme);
    std::string l(look.empty() ? std::string_view(now.look) : look);
    if (t == "dark") return kDark;
    // Any other theme throws here. apply_style calls this before it writes current or touches a
    // style.
    if (t != "light") throw std::out_of_range("no palette for the theme \"" + t + "\"");
    Palette p = kLight;
    // Each kNative entry is written through the non-const operator[], so a kNative key that kLight
    // lacks would throw instead of being added.
    if (l == "legacy")
        for (const auto& [key, colour] : kNative) p[key] = std::string(colour);
    return p;
}

// ---------------------------------------------------------------- fonts

std::string font_family(const tk::Widget& any, std::string_view wanted) {
    // The installed fonts do not change while a program runs: ask once per name.
    static std::mutex mutex;
    // Maps each asked-for name to the family chosen for it, for the life of the process. The
    // static mutex lets threads share the cache.
    static std::vector<std::pair<std::string, std::string>> known;
    std::lock_guard lock(mutex);
    for (const auto& [name, family] : known)
        if (name == wanted) return family;
    // The fallback when the wanted family is not installed: a monospace family for "Consolas" and
    // a proportional one for any other name.
    std::string family = wanted == "Consolas" ? "DejaVu Sans Mono" : "DejaVu Sans";
    // The full `font families` list is fetched only on a cache miss. The fallback is replaced only
    // by an exact, case-sensitive match.
    for (const std::string& f : any.tcl({"font", "families"}).to_strings())
        if (f == wanted) family = f;
    // The fallback is cached too, so a font installed after the first lookup is not picked up.
    known.emplace_back(std::string(wanted), family);
    return family;
}

namespace {

// Each font is a Tk font description: a list of family, point size and optional style words, given
// as-is to -font.
struct Fonts {
    Value ui;    // {family 10}
    Value bold;  // {family 10 bold}
    Value mono;  // {family 10}
};

// Calls font_family for each value, which asks Tk only the first time a name is seen.
Fonts fonts(const tk::Widget& any) {
    std::string ui = font_family(any, "Segoe UI");
    return {Value::list({ui, 10}), Value::list({ui, 10, "bold"}),
            Value::list({font_family(any, "Consolas"), 10})};
}

// ttk::style configure style -option value ...
class Styler {
public:
    // Holds only a reference, so the interpreter must outlive the Styler.
    explicit Styler(tk::Interp& tk) : tk_(tk) {}

    // Builds one `ttk::style configure` call. option_values alternate option names and values.
    void configure(std::string_view style, std::initializer_list<Value> option_values) const {
        std::vector<Value> args{"ttk::style", "configure", style};
        args.insert(args.end(), option_values.begin(), option_values.end());
        tk_.call(args);
    }
    // ttk::style map style -option {state value ...}
    void map(std::string_view style, std::string_view option, std::initializer_list<Value> pairs) const {
        // pairs alternate state specs and values and are sent as one list. Tk uses the first spec
        // that matches the widget's state, so order matters: for TButton, "disabled" is checked
        // before "pressed" and "active".
        tk_.call({"ttk::style", "map", style, option, Value::list(pairs)});
    }
    void option(std::string_view pattern, std::string_view value) const {
        // Adds to the Tk option database, which classic widgets read when they are created, such
        // as a combobox's drop-down Listbox and menus. These widgets ignore ttk styles.
        tk_.call({"option", "add", pattern, value});
    }

private:
    tk::Interp& tk_;
};

// Scales a 14-pixel indicator to screen density relative to 96 pixels per inch, with a floor of
// 10. For example, 144 ppi gives 14*144/96 = 21, and 48 ppi gives 7, which is raised to 10.
int indicator_size(tk::Interp& tk) {
    try {
        // `winfo pixels . 1i` gives the number of pixels in one inch on the root window's screen.
        double ppi = static_cast<double>(tk.call({"winfo", "pixels", ".", "1i"}).to_int());
        return static_cast<int>(std::max<long long>(10, round_int(14.0 * ppi / 96.0)));
    } catch (const tk::TclError&) {
        return 14;
    }
}

// Styles the ttk widgets from the palette for the non-native looks. sleek changes only reliefs,
// paddings and the selected tab's edge colour.
void style_drawn(tk::Interp& tk, const Palette& p, bool sleek) {
    Styler s(tk);
    // An absent palette key throws out of this function, and any styles already set stay in place.
    auto c = [&](const char* key) { return Value(p[key]); };
    auto pick = [&](Value a, Value b) { return sleek ? a : b; };

    // "." is the root style that every ttk style inherits from, so these values also cover widget
    // classes not styled below.
    s.configure(".", {"-background", c("bg"), "-foreground", c("fg"), "-fieldbackground", c("field"),
                      "-bordercolor", c("border"), "-lightcolor", c("border"), "-darkcolor", c("border"),
                      "-troughcolor", c("field"), "-focuscolor", c("accent"), "-selectbackground",
                      c("select"), "-selectforeground", c("fg"), "-insertcolor", c("fg")});
    s.configure("TFrame", {"-background", c("bg")});
    s.configure("TLabel", {"-background", c("bg"), "-foreground", c("fg")});
    s.configure("TLabelframe", {"-background", c("bg"), "-bordercolor", c("border"), "-lightcolor",
                                c("bg"), "-darkcolor", c("bg"), "-relief", pick("solid", "groove")});
    s.configure("TLabelframe.Label", {"-background", c("bg")});

    s.configure("TButton", {"-background", c("raised"), "-foreground", c("fg"), "-bordercolor",
                            c("border"), "-lightcolor", c("raised"), "-darkcolor", c("raised"),
                            "-focusthickness", 1, "-relief", pick("flat", "raised"), "-padding",
                            pick(Value::list({12, 6}), Value::list({8, 3}))});
    s.map("TButton", "-background", {"disabled", c("panel"), "pressed", c("accent"), "active", c("hover")});
    s.map("TButton", "-foreground", {"disabled", c("dim")});
    s.map("TButton", "-lightcolor", {"active", c("hover")});
    s.map("TButton", "-darkcolor", {"active", c("hover")});

    // Accent.TButton inherits from TButton, so it keeps TButton's relief and padding unless set
    // here. apply_style later sets its font and padding.
    s.configure("Accent.TButton", {"-background", c("accent"), "-foreground", c("accent_fg"),
                                   "-lightcolor", c("accent"), "-darkcolor", c("accent"),
                                   "-bordercolor", c("accent")});
    s.map("Accent.TButton", "-background",
          {"disabled", c("raised"), "pressed", c("head"), "active", c("accent_hover")});
    s.map("Accent.TButton", "-foreground", {"disabled", c("dim")});
    for (const char* option : {"-lightcolor", "-darkcolor", "-bordercolor"})
        s.map("Accent.TButton", option, {"active", c("accent_hover")});

    // The three entry-like classes share field styling. The readonly state keeps the field colour,
    // so a readonly combobox does not look disabled.
    for (const char* style : {"TEntry", "TCombobox", "TSpinbox"}) {
        s.configure(style, {"-fieldbackground", c("field"), "-foreground", c("fg"), "-insertcolor",
                            c("fg"), "-bordercolor", c("border"), "-lightcolor", c("field"),
                            "-darkcolor", c("field"), "-arrowcolor", c("fg"), "-padding", pick(4, 2)});
        s.map(style, "-fieldbackground", {"disabled", c("panel"), "readonly", c("field")});
        s.map(style, "-foreground", {"disabled", c("dim")});
        s.map(style, "-bordercolor", {"focus", c("accent")});
    }
    // A readonly combobox shows its chosen text in the field and fg colours, not the select
    // colours.
    s.map("TCombobox", "-selectbackground", {"readonly", c("field")});
    s.map("TCombobox", "-selectforeground", {"readonly", c("fg")});

    s.configure("TCheckbutton", {"-background", c("bg"), "-foreground", c("fg"), "-indicatorbackground",
                                 c("field"), "-indicatorforeground", c("accent_fg"),
                                 "-upperbordercolor", c("border"), "-lowerbordercolor", c("border")});
    // Keeps a hovered checkbutton on the plain bg colour instead of a highlight.
    s.map("TCheckbutton", "-background", {"active", c("bg")});
    s.map("TCheckbutton", "-foreground", {"disabled", c("dim")});
    s.configure("TRadiobutton", {"-background", c("bg"), "-foreground", c("fg"), "-indicatorbackground",
                                 c("field"), "-indicatorforeground", c("accent"),
                                 "-upperbordercolor", c("border"), "-lowerbordercolor", c("border")});
    s.map("TRadiobutton", "-background", {"active", c("bg")});
    s.map("TRadiobutton", "-foreground", {"disabled", c("dim")});
    s.map("TCheckbutton", "-indicatorbackground",
          {"selected", c("accent"), "pressed", c("accent"), "disabled", c("panel")});

    s.configure("TNotebook", {"-background", c("bg"), "-bordercolor", c("border"), "-lightcolor",
                              c("bg"), "-darkcolor", c("bg"), "-tabmargins", Value::list({2, 4, 2, 0})});
    s.configure("TNotebook.Tab", {"-background", c("panel"), "-foreground", c("dim"), "-bordercolor",
                                  c("border"), "-lightcolor", c("panel"), "-darkcolor", c("panel")});
    s.map("TNotebook.Tab", "-background", {"selected", c("bg"), "active", c("raised")});
    s.map("TNotebook.Tab", "-foreground", {"selected", c("fg")});
    // In sleek the selected tab's light and border edges take the accent colour; otherwise they
    // keep the ordinary border colour.
    Value edge = sleek ? c("accent") : c("border");
    s.map("TNotebook.Tab", "-lightcolor", {"selected", edge});
    s.map("TNotebook.Tab", "-bordercolor", {"selected", edge});

    s.configure("TScale", {"-background", c("accent"), "-troughcolor", c("raised"), "-bordercolor",
                           c("border"), "-lightcolor", c("raised"), "-darkcolor", c("raised")});
    // One density-scaled size drives the check and radio indicators and the scale sliders. A
    // slider is twice as long as it is thick, for example 28 by 14 at 96 ppi.
    const int size = indicator_size(tk);
    for (const char* style : {"TCheckbutton", "TRadiobutton"})
        s.configure(style, {"-indicatorsize", size, "-indicatormargin", Value::list({0, 0, 6, 0})});
    for (const char* style : {"Horizontal.TScale", "Vertical.TScale"})
        s.configure(style, {"-sliderlength", 2 * size, "-sliderthickness", size, "-background",
                            c("accent"), "-troughcolor", c("raised"), "-lightcolor", c("accent_hover"),
                            "-darkcolor", c("accent"), "-bordercolor", c("border")});

    s.configure("TScrollbar", {"-background", c("raised"), "-troughcolor", c("field"), "-bordercolor",
                               c("border"), "-arrowcolor", c("fg"), "-lightcolor", c("raised"),
                               "-darkcolor", c("raised")});
    s.map("TScrollbar", "-background", {"active", c("hover")});
    s.configure("TSeparator", {"-background", c("border")});
    s.configure("TProgressbar", {"-background", c("accent"), "-troughcolor", c("field"), "-bordercolor",
                                 c("border"), "-lightcolor", c("accent"), "-darkcolor", c("accent")});

    // These option patterns reach the classic Listbox inside each combobox's drop-down and every
    // Menu. Widgets created after this call use these colours.
    s.option("*TCombobox*Listbox.background", p["field"]);
    s.option("*TCombobox*Listbox.foreground", p["fg"]);
    s.option("*TCombobox*Listbox.selectBackground", p["select"]);
    s.option("*TCombobox*Listbox.selectForeground", p["fg"]);
    s.option("*Menu.background", p["panel"]);
    s.option("*Menu.foreground", p["fg"]);
}

// Puts fixed values back into the option database for the native look, replacing palette colours
// an earlier drawn look may have added. ttk styles are left to the platform theme.
void reset_native_options(tk::Interp& tk) {
    Styler s(tk);
    s.option("*TCombobox*Listbox.background", "white");
    s.option("*TCombobox*Listbox.foreground", "black");
    s.option("*TCombobox*Listbox.selectBackground", "#0078d7");
    s.option("*TCombobox*Listbox.selectForeground", "white");
    s.option("*Menu.background", "#f0f0f0");
    s.option("*Menu.foreground", "black");
}

}  // namespace

// ---------------------------------------------------------------- apply_style, style_log

void apply_style(tk::Interp& tk, std::string_view theme, std::string_view look) {
    // Empty arguments are filled from the saved preferences, not from current.
    std::string t(theme), l(look);
    if (t.empty() || l.empty()) {
        Prefs saved = get_prefs();
        if (t.empty()) t = saved.theme;
        if (l.empty()) l = saved.look;
    }
    Palette p = palette(t, l);  // an unknown theme stops here, before anything changes
    // Only light with legacy is native. Dark with legacy still gets the drawn styles.
    const bool native = l == "legacy" && t == "light";
    {
        std::lock_guard lock(current_mutex);
        // current changes before any Tk call. If a call below throws, later palette() and
        // style_log calls still follow the new choice.
        current = {t, l, native};
    }

    // The first name in wanted that Tk offers is used. If none is offered, the theme in use stays.
    // Native prefers platform themes and falls back to clam.
    std::vector<std::string> offered = tk.call({"ttk::style", "theme", "names"}).to_strings();
    std::vector<const char*> wanted = native ? std::vector<const char*>{"vista", "xpnative", "clam"}
                                             : std::vector<const char*>{"clam"};
    for (const char* name : wanted) {
        if (std::find(offered.begin(), offered.end(), name) != offered.end()) {
            tk.call({"ttk::style", "theme", "use", name});
            break;
        }
    }

    Fonts f = fonts(tk.root());
    for (const char* font : {"TkDefaultFont", "TkTextFont", "TkMenuFont", "TkHeadingFont"}) {
        try {
            // f.ui.to_list()[0] is the family font_family chose. Reconfiguring these named fonts
            // changes every widget that uses them at once.
            tk.call({"font", "configure", font, "-family", f.ui.to_list()[0], "-size", 10});
        } catch (const tk::TclError&) {
            // That font stays as it was.
        }
    }

    const bool sleek = l == "sleek";
    // The native look keeps the platform theme's own colours; only the option database is reset.
    if (native)
        reset_native_options(tk);
    else
        style_drawn(tk, p, sleek);

    // These settings run for both looks, so headings, tabs and accent buttons share fonts and
    // paddings everywhere.
    Styler s(tk);
    s.configure("TLabelframe.Label", {"-font", f.bold, "-foreground", p["head"]});
    s.configure("TNotebook.Tab", {"-padding", sleek ? Value::list({20, 9}) : Value::list({18, 6})});
    s.configure("Accent.TButton",
                {"-font", f.bold, "-padding", sleek ? Value::list({18, 8}) : Value::list({16, 6})});
    s.configure("Hint.TLabel", {"-foreground", p["dim"]});
    s.configure("Status.TLabel", {"-font", f.bold});
    try {
        // The root window is a classic Tk widget, so its background is set directly. A failure
        // leaves it unchanged.
        tk.call({".", "configure", "-background", p["bg"]});
    } catch (const tk::TclError&) {
    }
}

// Writes stamp with the "note" tag, then text with tag if one is given, then trims the box to
// LOG_KEEP_LINES lines. The box stays disabled so the user cannot type in it, and it is enabled
// only around these edits.
void append_log(const tk::Widget& box, const std::string& stamp, const std::string& text, const std::string& tag) {
    box.configure({"-state", "normal"});
    if (!stamp.empty()) box.call({"insert", "end", stamp, "note"});
    if (tag.empty()) box.call({"insert", "end", text + "\n"});
    else box.call({"insert", "end", text + "\n", tag});
    // The box ends in a newline, so "end - 1 chars" starts the empty line after the last one.
    const std::string last = box.call({"index", "end - 1 chars"}).str();
    // The line part of the "line.char" index, less one, is the number of text lines. For example,
    // after 3 lines the index is "4.0", which gives 3.
    const std::size_t lines = std::stoul(last.substr(0, last.find('.'))) - 1;
    if (lines > LOG_KEEP_LINES)
        box.call({"delete", "1.0", std::to_string(lines - LOG_KEEP_LINES + 1) + ".0"});
    box.call({"see", "end"});
    box.configure({"-state", "disabled"});
}

// Colours a log box from the current palette and look. Each name in LOG_TAGS is used both as a
// text tag and as a palette key, so a tag with no palette colour throws.
void style_log(const tk::Widget& text) {
    Palette p = palette();
    const bool native = current_look().native;
    Value font = fonts(text).mono;
    // The native box gets fixed colours, while its tags still use the light palette overlaid with
    // kNative.
    if (native) {
        text.configure({"-relief", "solid", "-borderwidth", 1, "-padx", 8, "-pady", 6,
                        "-highlightthickness", 0, "-background", "white", "-foreground", "black",
                        "-insertbackground", "black", "-selectbackground", "#0078d7",
                        "-selectforeground", "white", "-font", font});
    } else {
        text.configure({"-relief", "flat", "-borderwidth", 0, "-padx", 10, "-pady", 8,
                        "-highlightthickness", 1, "-background", p["field"], "-foreground", p["fg"],
                        "-insertbackground", p["fg"], "-selectbackground", p["select"],
                        "-selectforeground", p["fg"], "-highlightbackground", p["border"],
                        "-highlightcolor", p["accent"], "-font", font});
    }
    for (std::string_view tag : LOG_TAGS) text.call({"tag", "configure", tag, "-foreground", p[tag]});
}

}  // namespace zelvo::desk
