// The shared look and small helpers of the ZELVO windows: constants and choice tables,
// speed/device/duration texts, screen fitting, the location query, themes and palettes,
// the scrollable tab page and the desktop-shell stand-ins.
//
// The operator window re-exports these; the radio servers, the stream tab and the
// feedback tab use them from here, so none of them has to load the operator window.
// Everything that touches Tk runs on the window thread of the Interp it is given.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sitelink.hpp"
#include "tkwrap.hpp"
#include "tonecodec.hpp"
#include "zelvocommon.hpp"

namespace zelvo::desk {

// ---------------------------------------------------------------- constants

inline constexpr std::string_view DEFAULT_DEVICE = "System default";
inline constexpr int LONG_TX_SECONDS = 600;      // longer transmissions ask first
inline constexpr int MEMORY_WARN_MB = 400;       // preview warns above this audio size
inline constexpr double SERVER_GUARD_S = 0.5;    // deaf time after a server send
inline constexpr int ID_RULE_S = 600;            // station-identification period
inline constexpr int ID_FLASH_S = 570;           // identification clock flashes from here
inline constexpr double BUSY_DBFS = -45.0;       // input level above which the channel is busy
inline constexpr double CLEAR_S = 2.0;           // quiet seconds after which the channel is clear
inline constexpr int AUTO_ID_DUE_S = ID_FLASH_S;
inline constexpr std::string_view HEARD_WAV = "heard.wav";
inline constexpr double REGISTER_RETRY_S = 300.0;
inline constexpr double NOTES_FIRST_S = 6.0;
inline constexpr double NOTES_EVERY_S = 1800.0;
inline constexpr double NOTES_RETRY_S = 300.0;
inline constexpr double SENDER_TIMEOUT_S = 60.0;
inline constexpr bool REQUIRE_LOCATION = true;
inline constexpr int MAX_HISTORY = 20;           // earlier positions kept per contact
inline constexpr int MAX_CONTACTS = 300;
inline constexpr int LOCATE_TIMEOUT_S = 30;
inline constexpr double AUTO_ID_IDLE_S = 45.0;
inline constexpr std::string_view DEFAULT_ID_MODE = "new";
inline constexpr std::string_view DEFAULT_THEME = "dark";
inline constexpr std::string_view DEFAULT_LOOK = "sleek";
inline constexpr std::array<std::string_view, 2> THEMES = {"dark", "light"};
inline constexpr std::array<std::string_view, 2> LOOKS = {"sleek", "legacy"};
inline constexpr std::string_view ACCENT = "#1f3a5f";
inline constexpr std::array<std::string_view, 4> LOG_TAGS = {"ok", "bad", "note", "tx"};
inline constexpr std::string_view ICON_ICO = "zelvo.ico";
inline constexpr std::string_view ICON_PNG = "zelvo_icon.png";
inline constexpr std::string_view SPLASH_PNG = "zelvo.png";
inline constexpr double SPLASH_S = 3.0;

// Constants of the operator window object that other windows show as well.
inline constexpr int POLL_MS = 50;
inline constexpr std::string_view LOCATION_MSG =
    "Set your location first (Settings tab, Location): type your grid square or latitude, "
    "longitude, or use this computer's location. It is required to transmit and goes out "
    "next to your callsign.";

// ---------------------------------------------------------------- choice tables

// An ordered map from the label the operator sees to the value the program uses; the
// first entry is the default.
template <typename T>
class Choices {
public:
    using Entry = std::pair<std::string, T>;
    Choices(std::initializer_list<Entry> entries) : entries_(entries) {}
    explicit Choices(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& e : entries_) out.push_back(e.first);
        return out;
    }
    // The value of label, or nullptr.
    const T* find(std::string_view label) const {
        for (const auto& e : entries_)
            if (e.first == label) return &e.second;
        return nullptr;
    }
    // The value of label; throws InvalidValue for a label not in the table.
    const T& at(std::string_view label) const {
        if (const T* v = find(label)) return *v;
        throw InvalidValue("Unknown choice: " + std::string(label) + ".");
    }
    bool contains(std::string_view label) const { return find(label) != nullptr; }
    const Entry& front() const { return entries_.front(); }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;
};

// Speed label -> the modem's profile (the very object of tonecodec). SPEEDS are offered
// normally, OLD_SPEEDS (experimental) on request; ALL_SPEEDS is both, in that order.
using SpeedTable = Choices<const tonecodec::Profile*>;
extern const SpeedTable SPEEDS;
extern const SpeedTable OLD_SPEEDS;
extern const SpeedTable ALL_SPEEDS;
// The first label of SPEEDS whose profile is tonecodec::FAST: "Fast (3x, tones 555-1140 Hz)".
extern const std::string DEFAULT_SPEED;

extern const Choices<int> FEC_CHOICES;                 // label -> error-correction level 0-4
extern const std::array<std::string_view, 5> FEC_REPAIRS;  // by level: "", "~3%", ...
extern const Choices<int> COMP_CHOICES;                // label -> compression mode of squeeze
extern const std::string ID_NEW;
extern const std::string ID_LEGACY;
extern const Choices<std::string> ID_MODE_LABELS;      // label -> "new" / "legacy"
extern const Choices<int> LOC_PRECISION;               // label -> locator characters
extern const Choices<std::string> FEEDBACK_KINDS;      // label -> "bug" / "idea" / "other"
extern const Choices<std::string> SPEED_NAMES;         // profile name -> short display name
extern const std::string OLD_MODES_WARNING;

// ---------------------------------------------------------------- speed, device, duration

// Speed labels for the speed lists, fastest file data rate first (stable for equal
// rates); with show_old the experimental speeds are listed too.
std::vector<std::string> speed_choices(bool show_old = false);

// "  Large file: over the usual 10,000 bytes at this speed. ..." when size > warn_bytes,
// else empty. warn_bytes is the speed profile's large-file size.
std::string big_file_note(std::int64_t size, std::int64_t warn_bytes);
inline std::string big_file_note(std::int64_t size, const tonecodec::Profile& p) {
    return big_file_note(size, p.warn_bytes());
}

// 1234567 -> "1,234,567".
std::string with_thousands(std::int64_t n);

// A duration as the windows show it: "4 s", "1 min 0 s", "1 h 2 min". Seconds are
// rounded half to even first; negative values are shown as "-" and their magnitude.
std::string fmt_duration(double seconds);

// One sound device as the sound library lists it.
struct DeviceInfo {
    std::string name;
    int host_api = 0;
    int max_input_channels = 0;
    int max_output_channels = 0;
};

// What device_choices needs of a sound library.
class DeviceSource {
public:
    virtual ~DeviceSource() = default;
    virtual bool available() const = 0;
    // Host-API number of the default device for input (or output); no value when the
    // query fails.
    virtual std::optional<int> default_host_api(bool input) const = 0;
    // Every device, in the library's order (the index is the device number). May throw.
    virtual std::vector<DeviceInfo> devices() const = 0;
};

// The PortAudio devices; PortAudio is initialised on the first call of any member and
// counts as unavailable when that fails.
const DeviceSource& portaudio_devices();

// DEFAULT_DEVICE first, then "<index>: <name>" for every device of the direction on the
// default device's host API. kind "input" selects input devices, anything else output.
// A failure to list the devices gives DEFAULT_DEVICE alone.
std::vector<std::string> device_choices(std::string_view kind,
                                        const DeviceSource& source = portaudio_devices());

// The device number of a device entry; no value for an entry without ":" (the system
// default). Throws InvalidValue when the text before the first ":" is not a number.
std::optional<int> device_index(std::string_view choice);

// ---------------------------------------------------------------- location and screen

inline constexpr std::string_view LOCATE_SCRIPT =
    "Add-Type -AssemblyName System.Device; $w = New-Object "
    "System.Device.Location.GeoCoordinateWatcher('High'); $w.Start(); $i = 0; while "
    "($w.Status -ne 'Ready' -and $w.Permission -ne 'Denied' -and $i -lt 250) { Start-Sleep "
    "-Milliseconds 100; $i++ }; $l = $w.Position.Location; if ($w.Status -eq 'Ready' -and "
    "-not $l.IsUnknown) { [string]::Format([Globalization.CultureInfo]::InvariantCulture, "
    "'{0} {1}', $l.Latitude, $l.Longitude) }";

struct LatLon {
    double lat;
    double lon;
    bool operator==(const LatLon&) const = default;
};

// Runs a program (argument vector) for at most timeout_s and gives its standard output,
// or no value when it could not run or timed out.
using ProgramRunner =
    std::function<std::optional<std::string>(const std::vector<std::string>& argv, double timeout_s)>;

// The runner of this platform: there is no location service here, so it runs nothing
// and reports no output.
ProgramRunner location_runner();

// "lat lon ..." from the location service's output; no value unless both parse and lie
// in [-90, 90] and [-180, 180].
std::optional<LatLon> parse_location(std::string_view output);

// Asks the location service for the computer's position; never throws. Blocks for up to
// timeout_s: call it on a worker thread.
std::optional<LatLon> locate_windows(double timeout_s = LOCATE_TIMEOUT_S,
                                     const ProgramRunner& runner = location_runner());

struct Rect {
    int left = 0, top = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// The usable part of the desktop: here the toolkit's screen size less 80 pixels for the
// panel (at least 300 high).
Rect work_area(const tk::Widget& window);

// What fit_window_to_screen does for a work area and a window's requested size.
struct FitPlan {
    int min_width = 0, min_height = 0;
    std::optional<std::string> geometry;  // "WxH+X+Y" when the window must move or shrink
};
FitPlan plan_fit(const Rect& area, int req_width, int req_height, int root_y, int margin = 24,
                 int caption = 48);

// Shrinks and places window so that it fits the work area; a Tk error stops it quietly.
void fit_window_to_screen(const tk::Widget& window, int margin = 24, int caption = 48);

// ---------------------------------------------------------------- styles and palettes

// The 17 colour keys in their fixed order, each with a Tk colour.
class Palette {
public:
    using Entry = std::pair<std::string, std::string>;
    explicit Palette(std::vector<Entry> entries) : entries_(std::move(entries)) {}
    // The colour of key; throws std::out_of_range for a key that is not in the palette.
    const std::string& operator[](std::string_view key) const;
    std::string& operator[](std::string_view key);
    const std::vector<Entry>& entries() const { return entries_; }
    bool operator==(const Palette&) const = default;

private:
    std::vector<Entry> entries_;
};

struct Prefs {
    std::string theme;
    std::string look;
    bool operator==(const Prefs&) const = default;
};

// The look in force in this program.
struct CurrentLook {
    std::string theme;
    std::string look;
    bool native = false;
};

// theme and look saved in a UserState object, each checked against THEMES and LOOKS
// (exactly) and replaced by its default when missing or invalid.
Prefs get_prefs(const nlohmann::ordered_json& state);
// The same from the shared state file; a missing or damaged file gives the defaults.
Prefs get_prefs();
// Stores theme and look in the shared state file (load, change and save under its lock).
// A failed write goes unnoticed: the choice then holds for this run only.
void set_prefs(std::string_view theme, std::string_view look);

// A fresh copy of the palette of theme and look (empty: the ones in force); legacy with
// light gives the native colours. Throws std::out_of_range for a theme not in THEMES.
Palette palette(std::string_view theme = {}, std::string_view look = {});
CurrentLook current_look();

// Styles the main window "." of tk and every themed widget of its program. An empty
// theme or look is taken from the saved choice.
void apply_style(tk::Interp& tk, std::string_view theme = {}, std::string_view look = {});

// Styles one Tk text widget used as a log or message box in the colours in force and
// colours its tags "ok", "bad", "note" and "tx".
void style_log(const tk::Widget& text);

// Lines a log box keeps: the oldest go as new ones come, so that a window that runs for
// weeks holds no more than this.
inline constexpr std::size_t LOG_KEEP_LINES = 2000;
// Appends one entry to a read-only log box: `stamp` with the tag "note" (nothing when
// empty), then `text` and a newline with `tag` (none when empty). Lines beyond
// LOG_KEEP_LINES are dropped from the top; the box is scrolled to its end and left
// read-only.
void append_log(const tk::Widget& box, const std::string& stamp, const std::string& text, const std::string& tag);

// The font family used for a family the system names: Linux lacks "Segoe UI" and
// "Consolas", which become "DejaVu Sans" and "DejaVu Sans Mono". any: any widget of the
// program.
std::string font_family(const tk::Widget& any, std::string_view wanted);

// ---------------------------------------------------------------- scrollable page

// A tab page that scrolls when its content does not fit: a themed frame holding a
// canvas, two scroll bars shown only while needed, and the inner frame in which the
// tab's builder places its widgets. The wheel scrolls the page while the pointer is over
// it (Shift: sideways); text boxes, lists, tree views, drop-downs and other canvases keep
// the wheel. On X11 the wheel arrives as buttons 4 and 5 and counts as a delta of ±120.
class ScrollFrame {
public:
    ScrollFrame(tk::Interp& tk, const tk::Widget& parent, int padding = 12);
    ~ScrollFrame();
    ScrollFrame(const ScrollFrame&) = delete;
    ScrollFrame& operator=(const ScrollFrame&) = delete;

    const tk::Widget& frame() const { return frame_; }  // the page, for the notebook
    const tk::Widget& inner() const { return inner_; }  // where the tab's widgets go
    const tk::Widget& canvas() const { return canvas_; }
    const tk::Widget& vbar() const { return vbar_; }
    const tk::Widget& hbar() const { return hbar_; }

    // The page that holds w (w itself may be the inner frame), or nullptr.
    static ScrollFrame* page_of(const tk::Widget& w);

    // w (a log box, a map) gives way first when the view is lower than the content:
    // it shrinks down to keep_px before the page scrolls. It must sit in grid rows with
    // weight, up to the inner frame.
    void give_way(const tk::Widget& w, int keep_px);
    // The height a text box asks for when it shows `lines` lines.
    static int text_height(const tk::Widget& text, int lines);

    // A strip under the scrolling part that always stays in view, for a tab's main
    // buttons, status line and log; made on first use. The scrolling part gives way to
    // it. With `takes_spare_height` the strip, not the scrolling part, takes the height
    // the content leaves over (a log in it grows).
    const tk::Widget& footer(bool takes_spare_height = false);
    // The footer of the page holding `inner` (a page's inner frame), or no widget when
    // `inner` lies in no page: then a builder places everything in `inner` itself.
    static tk::Widget footer_of(const tk::Widget& inner, bool takes_spare_height = false);

    void fit();
    bool own_wheel(const tk::Event& e) const;
    void wheel(const tk::Event& e);
    void wheel_x(const tk::Event& e);

private:
    static void show_bar(const tk::Widget& bar, bool show, const char* side, const char* fill,
                         const tk::Widget& canvas);
    void scroll(const char* view, const tk::Event& e);

    tk::Interp& tk_;
    tk::Widget frame_, canvas_, vbar_, hbar_, inner_, footer_;
    int padding_;
    std::string win_;
    std::vector<std::pair<tk::Widget, int>> give_way_;
    tk::Command fit_cmd_, wheel_cmd_, up_cmd_, down_cmd_, wheel_x_cmd_, left_cmd_, right_cmd_;
    tk::Command enter_cmd_, leave_cmd_;
};

// ---------------------------------------------------------------- status line

// A status line of one text line and a fixed height: it shows the text of `text` (a
// variable that lives as long as the line) on one line, cut with "…" to the width the
// line is given, so a text of any length never moves the widgets around it. Place
// frame() with the width it should have (for example grid -sticky ew).
class StatusLine {
public:
    StatusLine(tk::Interp& tk, const tk::Widget& parent, const tk::Var& text, std::string_view style);
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;
    const tk::Widget& frame() const { return frame_; }
    std::string shown() const;  // the text as shown
    void refresh();

private:
    tk::Interp& tk_;
    tk::Var text_;
    tk::Widget frame_, label_;
    std::string font_;
    tk::Trace trace_;
    tk::Command resized_;
};

// ---------------------------------------------------------------- desktop shell

// The folder of the window module (the program folder): pictures and icons live there.
std::filesystem::path module_dir();

// Windows-only; they do nothing here.
void hide_console();
void set_app_id();

// Shows folder/SPLASH_PNG in a borderless window centred on the screen for `seconds` and
// returns when it has closed (the event loop runs meanwhile). Returns at once when there
// is no picture; any Tk error ends it quietly.
void show_splash(tk::Interp& tk, double seconds = SPLASH_S,
                 const std::filesystem::path& folder = module_dir());

// Sets the icon of every window of the program: the ICO file where the toolkit takes it,
// otherwise the PNG picture through wm iconphoto. Never fails.
void set_app_icon(tk::Interp& tk, const std::filesystem::path& folder = module_dir());

// Opens an http or https page in the desktop's browser (xdg-open, started without a
// shell); false for any other address or when it could not be started.
bool open_browser(const std::string& url);

// ---------------------------------------------------------------- privacy consent

// Test and platform hooks of the consent window.
struct ConsentHooks {
    std::function<void(const std::string&)> open_url;           // default: open_browser
    std::function<void(tk::Interp&, const tk::Widget&)> shown;  // once the window is up
};
// The modal consent window on the window thread of `interp` (owned by its main window);
// with no interpreter it makes its own hidden main window and removes it afterwards.
// True only through "I accept".
bool consent_dialog(tk::Interp* interp = nullptr, const ConsentHooks& hooks = {});
// The website client's start-up gate with the consent window as the way to ask.
bool ensure_consent(tk::Interp* interp, const sitelink::StatePath& path = std::nullopt,
                    const ConsentHooks& hooks = {});

}  // namespace zelvo::desk
