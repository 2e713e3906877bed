// Choice tables and the speed, device and duration texts.
#include "deskstyle.hpp"

#include <portaudio.h>

#include "squeeze.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace zelvo::desk {

namespace tc = zelvo::tonecodec;

// Each label maps to the address of a tonecodec profile, so other code in this file matches speeds
// by pointer rather than by label text. This order is the table order that speed_choices keeps
// among speeds of equal rate.
const SpeedTable SPEEDS = {
    {"Extra extra extra fast (new) (24x, tones 50 Hz apart, 600-2000 Hz)", &tc::XXXFAST_NEW},
    {"Extra extra fast (20x, two tones, 600-2000 Hz)", &tc::XXFAST},
    {"Extra fast (8x, two tones, 560-1120 Hz)", &tc::XFAST},
    {"Fast (3x, tones 555-1140 Hz)", &tc::FAST},
    {"Normal (tones 550-745 Hz)", &tc::NORMAL},
    {"Slow (1/2 of Normal, for rough conditions, tones 1200-1298 Hz)", &tc::SLOW},
    {"Super slow (1/4 of Normal, for the roughest conditions, tones 1400-1449 Hz)", &tc::SUPERSLOW},
    {"Slowest (1/8 of Normal, tones 1600-1624 Hz)", &tc::SLOWEST},
};

// These experimental speeds are merged after SPEEDS, both for ALL_SPEEDS and for
// speed_choices(true).
const SpeedTable OLD_SPEEDS = {
    {"Extra extra extra fast (old: 30x, 6.67 ms tones, needs Medium or High error correction)",
     &tc::XXXFAST},
    {"Amplitude extra fast (11x, old: text works, files break)", &tc::AXFAST},
};

namespace {

// Copies `base` and adds the entries of `more`; an equal label takes the later profile.
SpeedTable merged(const SpeedTable& base, const SpeedTable& more) {
    // The copy keeps base's order; entries of `more` with a new label are appended in the order
    // they appear in `more`.
    std::vector<SpeedTable::Entry> entries = base.entries();
    for (const auto& e : more.entries()) {
        // A linear search for each added entry; a matching label has its profile replaced in
        // place, so it keeps its position from base.
        auto same = std::find_if(entries.begin(), entries.end(), [&](const auto& x) { return x.first == e.first; });
        if (same != entries.end())
            same->second = e.second;
        else
            entries.push_back(e);
    }
    return SpeedTable(std::move(entries));
}

// Finds the default by comparing profile addresses, so renaming the Fast label does not break it;
// if no entry points at tc::FAST, the first label of SPEEDS is used.
std::string default_speed() {
    for (const auto& [label, profile] : SPEEDS.entries())
        if (profile == &tc::FAST) return label;
    return SPEEDS.front().first;
}

}  // namespace

// SPEEDS and OLD_SPEEDS are defined earlier in this same file, so they are already built when
// these globals are initialised. Moving these lines above them would read unconstructed tables.
const SpeedTable ALL_SPEEDS = merged(SPEEDS, OLD_SPEEDS);
const std::string DEFAULT_SPEED = default_speed();

std::vector<std::string> speed_choices(bool show_old) {
    // The merge is rebuilt on every call; with show_old off, only the normal speeds are listed.
    SpeedTable table = show_old ? merged(SPEEDS, OLD_SPEEDS) : SPEEDS;
    std::vector<SpeedTable::Entry> entries = table.entries();
    // The sort key is bits() times tc::FS divided by sym(), worked in double so the division does
    // not truncate. With bits() 4 and sym() 100, the key is 0.04 × FS.
    auto rate = [](const tc::Profile* p) {
        return static_cast<double>(p->bits()) * tc::FS / static_cast<double>(p->sym());
    };
    // Sorts by rate in descending order; stable_sort keeps equal-rate labels in table order.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const auto& a, const auto& b) { return rate(a.second) > rate(b.second); });
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.first);
    return out;
}

// The values equal the positions 0 to 4 and are used as indexes into FEC_REPAIRS.
const Choices<int> FEC_CHOICES = {
    {"Off", 0},
    {"Low (+7% time)", 1},
    {"Medium (+14% time)", 2},
    {"High (+34% time)", 3},
    {"Maximum (+101% time)", 4},
};

// Indexed by the level from FEC_CHOICES; level 0 (Off) has no repair text.
const std::array<std::string_view, 5> FEC_REPAIRS = {"", "~3%", "~6%", "~13%", "~25%"};

const Choices<int> COMP_CHOICES = {
    {"None", squeeze::NONE},
    {"Lossless (exact, used only when it is shorter)", squeeze::LOSSLESS},
    {"Lossy, light (tidy text, images 75% size, WAV 16 kHz)", squeeze::LOSSY_LIGHT},
    {"Lossy, medium (lower case, images 50%, WAV 11 kHz 8-bit)", squeeze::LOSSY_MEDIUM},
    {"Lossy, strong (no vowels, images 33%, WAV 8 kHz 8-bit)", squeeze::LOSSY_STRONG},
};

const std::string ID_NEW = "New: data ID at the start and end of every transmission";
const std::string ID_LEGACY = "Legacy: spoken or Morse callsign, 10-minute timer";
const Choices<std::string> ID_MODE_LABELS = {{ID_NEW, "new"}, {ID_LEGACY, "legacy"}};

// The first entry, 8 characters, is the default under the Choices rule.
const Choices<int> LOC_PRECISION = {
    {"Neighborhood (8 characters, about 0.5 x 0.7 km)", 8},
    {"District (6 characters, about 5 x 7 km)", 6},
    {"Region (4 characters, about 100 x 150 km)", 4},
};

const Choices<std::string> FEEDBACK_KINDS = {{"Bug", "bug"}, {"Idea", "idea"}, {"Other", "other"}};

// Unlike the other tables, the key here is the profile's internal name and the value is the text
// shown.
const Choices<std::string> SPEED_NAMES = {
    {"fast", "Fast"},
    {"normal", "Normal"},
    {"xfast", "Extra fast"},
    {"axfast", "Amplitude extra fast"},
    {"xxfast", "Extra extra fast"},
    {"xxxfast", "Extra extra extra fast"},
    {"xxxfastn", "Extra extra extra fast (new)"},
    {"slow", "Slow"},
    {"superslow", "Super slow"},
    {"slowest", "Slowest"},
};

const std::string OLD_MODES_WARNING =
    "These modes are kept for experiments. Over the air they were NOT reliable:\n"
    "\n"
    "- Extra extra extra fast (old): lost a lot of data on the one real radio it was tried on "
    "(about 1 symbol in 38 wrong even after the receiver's repairs). It only works with Medium "
    "or High error correction, which gives back most of the speed.\n"
    "- Amplitude extra fast: text arrives, files break.\n"
    "\n"
    "Extra extra fast is the fastest mode that has worked reliably. Show the old modes anyway?";

// ---------------------------------------------------------------- texts

std::string with_thousands(std::int64_t n) {
    // Groups the digits of the magnitude; the sign is added back at the end.
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    int count = 0;
    // Walks the digits from least significant, inserting each at the front and putting a comma
    // before every third. For 1234567: "567", then ",567", then "4,567", and so on up to
    // "1,234,567".
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (count > 0 && count % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), *it);
        ++count;
    }
    // The minus sign is attached after grouping, so it never gets a comma after it.
    return n < 0 ? "-" + out : out;
}

std::string big_file_note(std::int64_t size, std::int64_t warn_bytes) {
    // A size equal to warn_bytes gives no note. The note starts with two spaces so it can be
    // appended to another line.
    if (size <= warn_bytes) return {};
    return "  Large file: over the usual " + with_thousands(warn_bytes) +
           " bytes at this speed. Receivers older than this version refuse it, and it takes a "
           "long time on air.";
}

std::string fmt_duration(double seconds) {
    // NaN and infinities cannot be rounded or split into hours, so they show "? s".
    if (!std::isfinite(seconds)) return "? s";
    const double whole = std::nearbyint(seconds);  // halves to the even neighbour
    // whole is already integral, so the recursive call rounds nothing again and only formats the
    // magnitude.
    if (whole < 0) return "-" + fmt_duration(-whole);
    // The 2^62 bound keeps the cast to long long below in range.
    if (whole >= 0x1p62) {
        // Too many seconds for a 64-bit count: whole hours and minutes of an exact
        // whole number of seconds, in floating point.
        char text[400];
        // Seconds are dropped here, as in the hour branch below.
        std::snprintf(text, sizeof text, "%.0f h %.0f min", std::floor(whole / 3600.0),
                      std::floor(std::fmod(whole, 3600.0) / 60.0));
        return text;
    }
    long long s = static_cast<long long>(whole);
    // s is not negative here, so floor_div and floor_mod act like / and %. For 3725: h 1, r 125, m
    // 2, sec 5, giving "1 h 2 min"; for 65 it gives "1 min 5 s".
    long long h = floor_div(s, 3600), r = floor_mod(s, 3600);
    long long m = floor_div(r, 60), sec = floor_mod(r, 60);
    if (h != 0) return std::to_string(h) + " h " + std::to_string(m) + " min";
    if (m != 0) return std::to_string(m) + " min " + std::to_string(sec) + " s";
    return std::to_string(sec) + " s";
}

// ---------------------------------------------------------------- devices

namespace {

// Every member calls start() first. A failed start gives unavailable, no host API, or an empty
// list, instead of calling into an uninitialised library.
class PortAudioDevices : public DeviceSource {
public:
    bool available() const override { return start(); }

    std::optional<int> default_host_api(bool input) const override {
        if (!start()) return std::nullopt;
        PaDeviceIndex idx = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        if (idx == paNoDevice || idx < 0) return std::nullopt;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(idx);
        if (!info) return std::nullopt;
        return static_cast<int>(info->hostApi);
    }

    std::vector<DeviceInfo> devices() const override {
        std::vector<DeviceInfo> out;
        if (!start()) return out;
        PaDeviceIndex n = Pa_GetDeviceCount();
        // A negative count is a PortAudio error code. device_choices catches the throw and falls
        // back to the default device alone.
        if (n < 0) throw std::runtime_error(std::string("sound devices: ") + Pa_GetErrorText(n));
        for (PaDeviceIndex i = 0; i < n; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            // An empty entry keeps later entries at their device numbers; its zero channel counts
            // make device_choices skip it.
            if (!info) {
                out.push_back({});
                continue;
            }
            out.push_back({info->name ? info->name : "", static_cast<int>(info->hostApi),
                           info->maxInputChannels, info->maxOutputChannels});
        }
        return out;
    }

private:
    // PortAudio starts on first use and stays up for the life of the process.
    static bool start() {
        // call_once runs Pa_Initialize exactly once even with concurrent callers. A failed start
        // is not retried, and ok stays false for the process.
        static std::once_flag once;
        static bool ok = false;
        std::call_once(once, [] { ok = Pa_Initialize() == paNoError; });
        return ok;
    }
};

}  // namespace

const DeviceSource& portaudio_devices() {
    // One shared instance, so every caller goes through the same once-only start.
    static const PortAudioDevices source;
    return source;
}

std::vector<std::string> device_choices(std::string_view kind, const DeviceSource& source) {
    // DEFAULT_DEVICE is always present, even when the library is unavailable or listing fails.
    std::vector<std::string> out{std::string(DEFAULT_DEVICE)};
    if (!source.available()) return out;
    const bool input = kind == "input";
    std::optional<int> host_api;
    // If the host-API query throws, the list is simply not filtered by host API.
    try {
        host_api = source.default_host_api(input);
    } catch (...) {
        host_api.reset();
    }
    std::vector<DeviceInfo> all;
    try {
        all = source.devices();
    } catch (...) {
        // A list that cannot be read offers the system default alone.
        return out;
    }
    // i is the library's device number; device_index reads it back from the "i: name" entry.
    for (std::size_t i = 0; i < all.size(); ++i) {
        const DeviceInfo& d = all[i];
        int channels = input ? d.max_input_channels : d.max_output_channels;
        if (channels <= 0) continue;
        if (host_api && d.host_api != *host_api) continue;
        out.push_back(std::to_string(i) + ": " + d.name);
    }
    return out;
}

std::optional<int> device_index(std::string_view choice) {
    // Only the first colon counts, so device names containing colons still parse. DEFAULT_DEVICE
    // has no colon and yields no value.
    std::size_t colon = choice.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string number = strip(choice.substr(0, colon));
    std::string_view digits = number;
    // from_chars rejects a leading '+', so one is removed here: " +5: x" gives 5.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // An empty number, overflow, or trailing characters (as in "12a: x") all throw.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        throw InvalidValue("The sound device \"" + std::string(choice) + "\" is not a device number.");
    return value;
}

}  // namespace zelvo::desk
