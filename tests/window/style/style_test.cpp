// Styles read back from Tk under Xvfb, one run per theme and look.
#include "deskstyle.hpp"
#include "window_test_util.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zelvo::desk;
using zelvo::tk::Interp;
using zelvo::tk::Value;
using zelvo::tk::Widget;

// One theme name and one look name; each pair drives one run of StyleTest, and both names go into
// the test's name and the screenshot's file name.
struct Combo {
    const char* theme;
    const char* look;
};

// Each test gets its own Interp, because gtest builds a fresh fixture for every test. The two
// helpers return the string form of ttk::style's answer, so it can be compared directly with
// palette entries.
class StyleTest : public ::testing::TestWithParam<Combo> {
protected:
    Interp tk;
    std::string lookup(const char* style, const char* option) {
        return tk.call({"ttk::style", "lookup", style, option}).str();
    }
    // ttk::style map answers with one flat list of state and value pairs, e.g. "disabled #x
    // pressed #y". The map rows below build their expected strings in that same form.
    std::string map(const char* style, const char* option) {
        return tk.call({"ttk::style", "map", style, option}).str();
    }
};

// A small window holding one of every widget the look styles.
void build_sample(Interp& tk) {
    // A fixed size at the screen origin makes the screenshots of every combo line up.
    tk.call({"wm", "geometry", ".", "640x420+0+0"});
    Widget nb = tk.make("ttk::notebook", tk.root());
    nb.pack({"-fill", "both", "-expand", 1});
    // Pages are made as children of the notebook and then added as tabs. The second tab is an
    // empty frame, so the notebook has one unselected tab to draw.
    Widget page = nb.make("ttk::frame", {"-padding", 10});
    nb.call({"add", page, "-text", "Transmit"});
    nb.call({"add", nb.make("ttk::frame"), "-text", "Receive"});
    Widget box = page.make("ttk::labelframe", {"-text", "Station"});
    box.grid({"-row", 0, "-column", 0, "-sticky", "nsew"});
    box.make("ttk::label", {"-text", "Callsign"}).grid({"-row", 0, "-column", 0});
    box.make("ttk::entry").grid({"-row", 0, "-column", 1});
    // Value::list makes a Tcl list, so the combobox gets two values instead of one string.
    box.make("ttk::combobox", {"-values", Value::list({"Fast", "Normal"})}).grid({"-row", 1, "-column", 1});
    box.make("ttk::checkbutton", {"-text", "Capture"}).grid({"-row", 2, "-column", 0});
    box.make("ttk::radiobutton", {"-text", "Dark", "-value", 1}).grid({"-row", 2, "-column", 1});
    box.make("ttk::scale", {"-from", 0, "-to", 10}).grid({"-row", 3, "-column", 1});
    box.make("ttk::progressbar", {"-value", 40}).grid({"-row", 4, "-column", 1});
    // Hint.TLabel here and Accent.TButton below show the derived styles that the test checks.
    box.make("ttk::label", {"-text", "a hint", "-style", "Hint.TLabel"}).grid({"-row", 5, "-column", 0});
    page.make("ttk::button", {"-text", "Send", "-style", "Accent.TButton"}).grid({"-row", 1, "-column", 0});
    page.make("ttk::button", {"-text", "Stop"}).grid({"-row", 1, "-column", 1});
    // This is a classic text widget, not a ttk one, so ttk::style does not reach it. style_log
    // colours it directly.
    Widget log = page.make("text", {"-height", 6, "-width", 50});
    log.grid({"-row", 2, "-column", 0, "-columnspan", 2});
    style_log(log);
    // The insert arguments alternate between text and tag, so each chunk carries its own tag and
    // the screenshot shows each tag's colour.
    log.call({"insert", "end", "[12:00:00] ", "note", "Decoded: HELLO\n", "ok", "CRC failed\n", "bad",
              "Sent 12 s\n", "tx"});
}

// Applies one combo, then compares what Tk reports with the values in palette(theme, look).
TEST_P(StyleTest, ReadsBackAsTheTablesSay) {
    const auto [theme, look] = GetParam();
    apply_style(tk, theme, look);
    const bool sleek = std::string(look) == "sleek";
    // Only light with legacy is native. In that case menus and drop-down lists expect fixed values
    // instead of palette entries, and the two tables below are skipped.
    const bool native = std::string(look) == "legacy" && std::string(theme) == "light";
    Palette p = palette(theme, look);
    EXPECT_EQ(current_look().native, native);
    EXPECT_EQ(current_look().theme, theme);
    // Every combo, including the native one, ends on the clam theme.
    EXPECT_EQ(tk.call({"ttk::style", "theme", "use"}).str(), "clam");

    // Rows applied in every look.
    const std::string ui = font_family(tk.root(), "Segoe UI");
    // The comparison uses the Tcl list's string form, so a family name with a space comes out
    // braced, e.g. "{Segoe UI} 10 bold".
    const std::string bold = Value::list({ui, 10, "bold"}).str();
    EXPECT_EQ(lookup("TLabelframe.Label", "-font"), bold);
    EXPECT_EQ(lookup("TLabelframe.Label", "-foreground"), p["head"]);
    EXPECT_EQ(lookup("TNotebook.Tab", "-padding"), sleek ? "20 9" : "18 6");
    EXPECT_EQ(lookup("Accent.TButton", "-padding"), sleek ? "18 8" : "16 6");
    EXPECT_EQ(lookup("Accent.TButton", "-font"), bold);
    EXPECT_EQ(lookup("Hint.TLabel", "-foreground"), p["dim"]);
    EXPECT_EQ(lookup("Status.TLabel", "-font"), bold);
    // The root is a classic Tk window, so its background is read with cget, not looked up as a
    // style.
    EXPECT_EQ(tk.root().cget("-background").str(), p["bg"]);
    EXPECT_EQ(tk.call({"font", "actual", "TkDefaultFont", "-family"}).str(), ui);
    EXPECT_EQ(tk.call({"font", "actual", "TkDefaultFont", "-size"}).str(), "10");

    // The option database colours drop-down lists and menus.
    Widget menu = tk.make("menu", tk.root());
    EXPECT_EQ(menu.cget("-background").str(), native ? "#f0f0f0" : p["panel"]);
    EXPECT_EQ(menu.cget("-foreground").str(), native ? "black" : p["fg"]);
    Widget combo = tk.make("ttk::combobox", tk.root());
    // The combobox's drop-down list lives in a separate popdown window, which
    // ttk::combobox::PopdownWindow names. The listbox checked here is ".f.l" inside it.
    Widget list = tk.widget(tk.call({"ttk::combobox::PopdownWindow", combo}).str() + ".f.l");
    EXPECT_EQ(list.cget("-background").str(), native ? "white" : p["field"]);
    EXPECT_EQ(list.cget("-selectbackground").str(), native ? "#0078d7" : p["select"]);
    EXPECT_EQ(list.cget("-selectforeground").str(), native ? "white" : p["fg"]);

    // The drawn style tables are checked only for drawn looks. The test at the end of this file
    // shows that native mode keeps the options of an earlier drawn look, so their values depend on
    // what ran before.
    if (!native) {
        struct Row {
            const char* style;
            const char* option;
            std::string want;
        };
        // Each row holds a style, an option and the string lookup must return. "." is the root
        // style that every other style inherits from.
        const std::vector<Row> rows = {
            {".", "-background", p["bg"]},
            {".", "-troughcolor", p["field"]},
            {".", "-focuscolor", p["accent"]},
            {".", "-insertcolor", p["fg"]},
            {"TLabel", "-foreground", p["fg"]},
            {"TLabelframe", "-relief", sleek ? "solid" : "groove"},
            {"TLabelframe", "-lightcolor", p["bg"]},
            {"TButton", "-background", p["raised"]},
            {"TButton", "-relief", sleek ? "flat" : "raised"},
            {"TButton", "-padding", sleek ? "12 6" : "8 3"},
            {"TButton", "-focusthickness", "1"},
            {"Accent.TButton", "-background", p["accent"]},
            {"Accent.TButton", "-foreground", p["accent_fg"]},
            {"TEntry", "-fieldbackground", p["field"]},
            {"TCombobox", "-arrowcolor", p["fg"]},
            {"TSpinbox", "-padding", sleek ? "4" : "2"},
            {"TCheckbutton", "-indicatorforeground", p["accent_fg"]},
            {"TRadiobutton", "-indicatorforeground", p["accent"]},
            {"TCheckbutton", "-indicatorsize", "14"},
            {"TRadiobutton", "-indicatormargin", "0 0 6 0"},
            {"TNotebook", "-tabmargins", "2 4 2 0"},
            {"TNotebook.Tab", "-background", p["panel"]},
            {"TNotebook.Tab", "-foreground", p["dim"]},
            {"TScale", "-troughcolor", p["raised"]},
            {"Horizontal.TScale", "-sliderlength", "28"},
            {"Vertical.TScale", "-sliderthickness", "14"},
            {"Horizontal.TScale", "-lightcolor", p["accent_hover"]},
            {"TScrollbar", "-troughcolor", p["field"]},
            {"TSeparator", "-background", p["border"]},
            {"TProgressbar", "-background", p["accent"]},
        };
        // Streaming the style and option names makes a failing row say which row it is.
        for (const Row& r : rows) EXPECT_EQ(lookup(r.style, r.option), r.want) << r.style << " " << r.option;

        // Joins the items with single spaces, e.g. {"active", "#123"} becomes "active #123". The
        // whole string is compared, so the order of the states matters.
        auto pairs = [](std::initializer_list<std::string> items) {
            std::string out;
            for (const std::string& s : items) out += (out.empty() ? "" : " ") + s;
            return out;
        };
        // The selected tab's light and border colours use the accent in sleek and the border
        // colour otherwise.
        const std::string edge = sleek ? p["accent"] : p["border"];
        const std::vector<Row> maps = {
            {"TButton", "-background",
             pairs({"disabled", p["panel"], "pressed", p["accent"], "active", p["hover"]})},
            {"TButton", "-foreground", pairs({"disabled", p["dim"]})},
            {"TButton", "-darkcolor", pairs({"active", p["hover"]})},
            {"Accent.TButton", "-background",
             pairs({"disabled", p["raised"], "pressed", p["head"], "active", p["accent_hover"]})},
            {"Accent.TButton", "-bordercolor", pairs({"active", p["accent_hover"]})},
            {"TEntry", "-fieldbackground", pairs({"disabled", p["panel"], "readonly", p["field"]})},
            {"TSpinbox", "-bordercolor", pairs({"focus", p["accent"]})},
            {"TCombobox", "-selectbackground", pairs({"readonly", p["field"]})},
            {"TCombobox", "-selectforeground", pairs({"readonly", p["fg"]})},
            {"TRadiobutton", "-background", pairs({"active", p["bg"]})},
            {"TCheckbutton", "-indicatorbackground",
             pairs({"selected", p["accent"], "pressed", p["accent"], "disabled", p["panel"]})},
            {"TNotebook.Tab", "-background", pairs({"selected", p["bg"], "active", p["raised"]})},
            {"TNotebook.Tab", "-foreground", pairs({"selected", p["fg"]})},
            {"TNotebook.Tab", "-lightcolor", pairs({"selected", edge})},
            {"TNotebook.Tab", "-bordercolor", pairs({"selected", edge})},
            {"TScrollbar", "-background", pairs({"active", p["hover"]})},
        };
        // Each row's expected value is the complete state map for that option, not just one state.
        for (const Row& r : maps) EXPECT_EQ(map(r.style, r.option), r.want) << r.style << " " << r.option;
    }

    // The sample is built after all the checks, and the screenshot asserts nothing. screenshot
    // ignores the result of its command, so a failed capture does not fail the test.
    build_sample(tk);
    // Gives file names such as style-dark-sleek.png.
    zelvo::testing::screenshot(tk, std::string("style-") + theme + "-" + look);
}

// Four combos cover both themes with both looks.
INSTANTIATE_TEST_SUITE_P(EveryLook, StyleTest,
                         ::testing::Values(Combo{"dark", "sleek"}, Combo{"dark", "legacy"},
                                           Combo{"light", "sleek"}, Combo{"light", "legacy"}),
                         [](const auto& info) {
                             // Gives names such as "dark_sleek". gtest allows only letters, digits
                             // and underscores in test names.
                             return std::string(info.param.theme) + "_" + info.param.look;
                         });

// Applies a drawn look and then the native one. The ttk::style value and the menu colour are
// checked against fixed literals, not palette lookups.
TEST(Style, NativeAfterDrawnKeepsDrawnOptionsButResetsTheOptionDatabase) {
    Interp tk;
    apply_style(tk, "dark", "sleek");
    apply_style(tk, "light", "legacy");
    EXPECT_EQ(tk.call({"ttk::style", "lookup", "TButton", "-background"}).str(), "#2a3040");
    EXPECT_EQ(tk.make("menu", tk.root()).cget("-background").str(), "#f0f0f0");
    // "18 6" is the non-sleek tab padding, as the parameterized test shows, so this check follows
    // the second call.
    EXPECT_EQ(tk.call({"ttk::style", "lookup", "TNotebook.Tab", "-padding"}).str(), "18 6");
}

// Each case pairs pixels per inch with an indicator size. The slider length must be twice that
// size and the slider thickness equal to it, e.g. 120 ppi gives 18, 36 and 18.
TEST(Style, IndicatorsFollowTheScreenResolution) {
    Interp tk;
    // Tk keeps the scaling per display, shared by every interpreter of this thread.
    const Value before = tk.call({"tk", "scaling"});
    const std::pair<double, const char*> cases[] = {{96, "14"}, {120, "18"}, {144, "21"}, {168, "24"}, {48, "10"}};
    for (const auto& [ppi, size] : cases) {
        // tk scaling is measured in pixels per point, so 96 ppi becomes 96 / 72 ≈ 1.333.
        tk.call({"tk", "scaling", ppi / 72.0});
        apply_style(tk, "dark", "legacy");
        EXPECT_EQ(tk.call({"ttk::style", "lookup", "TCheckbutton", "-indicatorsize"}).str(), size) << ppi;
        const int s = std::atoi(size);
        EXPECT_EQ(tk.call({"ttk::style", "lookup", "Horizontal.TScale", "-sliderlength"}).to_int(), 2 * s);
        EXPECT_EQ(tk.call({"ttk::style", "lookup", "Vertical.TScale", "-sliderthickness"}).to_int(), s);
    }
    tk.call({"tk", "scaling", before});
}

// StateFileGuard sets the real state file aside. apply_style without a theme or look reads them
// from that file.
TEST(Style, WithoutThemeAndLookTheSavedChoiceApplies) {
    zelvo::testing::StateFileGuard guard;
    Interp tk;
    guard.write("{\"theme\": \"light\", \"look\": \"legacy\"}");
    apply_style(tk);
    EXPECT_TRUE(current_look().native);
    // The native look gives the root the same fixed background that the menus get.
    EXPECT_EQ(tk.root().cget("-background").str(), "#f0f0f0");
    // One given, the other saved.
    apply_style(tk, "dark");
    EXPECT_EQ(current_look().theme, "dark");
    EXPECT_EQ(current_look().look, "legacy");
    // The saved theme is unknown and no look is saved. The test expects dark with sleek
    // afterwards, with no exception, unlike an unknown theme passed explicitly below.
    guard.write("{\"theme\": \"blue\"}");
    apply_style(tk);
    EXPECT_EQ(current_look().theme, "dark");
    EXPECT_EQ(current_look().look, "sleek");
}

TEST(Style, UnknownThemeChangesNothing) {
    Interp tk;
    apply_style(tk, "light", "sleek");
    // An unknown theme passed explicitly throws std::out_of_range, and the look in use stays as it
    // was.
    EXPECT_THROW(apply_style(tk, "blue", "sleek"), std::out_of_range);
    EXPECT_EQ(current_look().theme, "light");
}

TEST(StyleLog, NativeAndDrawnBoxes) {
    Interp tk;
    Widget log = tk.make("text", tk.root());
    // Text is inserted and the widget disabled before styling, so the end of the test can check
    // that style_log keeps both.
    log.call({"insert", "end", "kept"});
    log.configure({"-state", "disabled"});
    apply_style(tk, "light", "legacy");
    style_log(log);
    EXPECT_EQ(log.cget("-background").str(), "white");
    EXPECT_EQ(log.cget("-foreground").str(), "black");
    EXPECT_EQ(log.cget("-relief").str(), "solid");
    EXPECT_EQ(log.cget("-highlightthickness").to_int(), 0);
    EXPECT_EQ(log.call({"tag", "cget", "note", "-foreground"}).str(), "gray40");
    EXPECT_EQ(log.call({"tag", "cget", "ok", "-foreground"}).str(), "#0a7d2c");

    // Switches to a drawn look and calls style_log again on the same widget.
    apply_style(tk, "dark", "sleek");
    style_log(log);
    EXPECT_EQ(log.cget("-background").str(), "#0f1218");
    EXPECT_EQ(log.cget("-relief").str(), "flat");
    EXPECT_EQ(log.cget("-highlightthickness").to_int(), 1);
    EXPECT_EQ(log.cget("-highlightbackground").str(), "#3a4254");
    EXPECT_EQ(log.cget("-highlightcolor").str(), "#4c8dff");
    EXPECT_EQ(log.cget("-font").str(), Value::list({"DejaVu Sans Mono", 10}).str());
    // palette() with no arguments is expected to give the colours of the look just applied.
    for (std::string_view tag : LOG_TAGS)
        EXPECT_EQ(log.call({"tag", "cget", tag, "-foreground"}).str(), palette()[tag]);
    // State and contents stay as they were.
    EXPECT_EQ(log.cget("-state").str(), "disabled");
    // "end - 1 chars" leaves out the newline that a text widget always keeps at its end.
    EXPECT_EQ(log.call({"get", "1.0", "end - 1 chars"}).str(), "kept");
}

}  // namespace
