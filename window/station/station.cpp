// Station services of the operator window: the transmission parameters, direct-message
// addressing, the compression plan, the identification clock, the station's location
// and automatic identification. The rules themselves live in txlogic; these members
// read the widgets, apply the rules and show the result.
#include <cmath>

#include "stationdesk.hpp"

namespace zelvo::desk {

using tk::Value;
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------- transmission parameters

StationSettings App::settings() const {
    // Each call reads every widget variable afresh, so two calls can differ if the operator
    // changed a box in between; tx_count is widened from int to an unsigned 64-bit count.
    return StationSettings{
        .speed = speed.str(),
        .fec = fec.str(),
        .comp = comp.str(),
        .lead_in = lead_in.str(),
        .key_s = key_s.str(),
        .pause_s = pause_s.str(),
        .tot_s = tot_s.str(),
        .vox = vox.to_bool(),
        .morse = morse.to_bool(),
        .id_mode = id_mode.str(),
        .tx_count = std::uint64_t(tx_count),
    };
}

const tonecodec::Profile& App::profile() const { return settings().profile(); }
// Each of these getters builds a whole new StationSettings, so reading several of them reads all
// the widgets once per getter.
int App::fec_level() const { return settings().fec_level(); }
int App::comp_mode() const { return settings().comp_mode(); }
double App::lead_in_s() const { return settings().lead_in_s(); }
double App::key_seconds() const { return settings().key_seconds(); }
double App::pause_seconds() const { return settings().pause_seconds(); }
double App::tot_seconds() const { return settings().tot_seconds(); }
double App::tot_limit() const { return settings().tot_limit(); }
bool App::_id_data() const { return settings().id_data(); }

tonecodec::TransmitTiming App::_timing() const {
    const StationSettings st = settings();
    const bool data = st.id_data();
    // With a data ID the timing gets 0 s since the last ID and the station's locator (when one is
    // sent); otherwise it gets the running seconds since the last ID and no locator.
    return st.timing(data ? 0.0 : since_id_s(), data ? _my_locator() : std::nullopt);
}

void App::on_vox() {
    // The key-time boxes follow VOX: editable only while VOX is on. The valid() checks skip a box
    // that has not been made.
    const char* state = vox.to_bool() ? "normal" : "disabled";
    if (key_box.valid()) key_box.configure({"-state", state});
    if (srv_key_box.valid()) srv_key_box.configure({"-state", state});
    update_info();
}

// ---------------------------------------------------------------- direct messages

void App::on_dm() {
    // The address entry is editable only while direct messages are switched on.
    dm_entry.configure({"-state", dm_on.to_bool() ? "normal" : "disabled"});
    update_info();
}

std::optional<std::string> App::_dm_path(bool strict) const { return dm_path_for(dm_on.to_bool(), dm_to.str(), strict); }

std::optional<bool> App::_dm_for_me(const std::optional<std::string>& path) const {
    // An unset callsign variable is passed as an empty callsign.
    return dm_for_me(path, callsign.valid() ? callsign.str() : "");
}

std::optional<bool> App::_announce_data(const std::optional<std::string>& path, const std::string& source) {
    const std::optional<bool> answer = _dm_for_me(path);
    // std::exchange takes the held announcement and clears it, so each announcement is logged at
    // most once, by the first data that follows it.
    const std::optional<Announcement> held = std::exchange(_announce, std::nullopt);
    if (auto line = announce_line(held, answer, source)) log_line(line->text, line->tag);
    return answer;
}

// ---------------------------------------------------------------- compression plan

std::optional<FilePlan> App::_file_plan(const std::string& path) { return _comp_cache.plan(path, comp_mode()); }

// ---------------------------------------------------------------- identification clock

void App::tick_id() {
    const double t = now();
    // Pending IDs are taken into the clock before the label is worked out, so the label already
    // counts an ID that has just ended.
    take_ids(pending_ids, last_id_t, comm_start, _ends_with_id, id_only_tx, t);
    const Palette pal = palette();
    const IdLabel want = id_label_for(comm_start, last_id_t, t, pal["fg"], pal["dim"], id_label_bg);
    const IdLabel shown{id_label.cget("-text").str(), id_label.cget("-fg").str(), id_label.cget("-bg").str()};
    // The label is reconfigured only when text or colours differ, so a tick with nothing new
    // touches no widget.
    if (shown != want) id_label.configure({"-text", want.text, "-fg", want.fg, "-bg", want.bg});
}

bool App::send_callsign() {
    tonecodec::Transmission tx;
    try {
        // The settings are read once, so every timing field below comes from the same snapshot.
        const StationSettings st = settings();
        tonecodec::TransmitOptions o;
        o.level = seconds_from(level.str(), tonecodec::DEFAULT_LEVEL, 1.0);
        o.lead_in = st.lead_in_s();
        o.timing.key_s = st.key_seconds();
        o.timing.morse = st.morse;
        o.timing.id_data = st.id_data();
        o.timing.profile = &st.profile();
        // A locator rides along only with a data ID; a spoken or Morse ID never carries one.
        o.timing.id_grid = o.timing.id_data ? _my_locator() : std::nullopt;
        tx = tonecodec::build_id_transmission(callsign.str(), o);
    } catch (const InvalidValue& e) {
        dialogs.show_info({.title = "No callsign", .text = e.what(), .parent = root.path()});
        return false;
    }
    // A data ID is named first even when Morse is ticked; an unknown id_data counts as not data.
    const char* how = tx.info.id_data.value_or(false) ? "as a data ID" : tx.info.morse ? "in Morse" : "spoken";
    std::string note = std::string("callsign ") + how + ", " + fmt_duration(tx.info.total_s);
    last_info = tx.info;
    // Started as an ID-only transmission, not for the server, so the identification clock can
    // treat it as an ID.
    return _start_tx(std::move(tx.audio), note, false, true);
}

void App::on_id_mode() {
    const std::string* m = ID_MODE_LABELS.find(id_mode.str());
    // An id_mode value missing from ID_MODE_LABELS is stored as DEFAULT_ID_MODE.
    const std::string value = m ? *m : std::string(DEFAULT_ID_MODE);
    sitelink::update_state([&](Json& state) { state["id_mode"] = value; }, opts_.state_path);
    // The location text depends on the ID mode, because a non-data ID sends no location.
    loc_status.set(_loc_status_text());
    update_info();
}

// ---------------------------------------------------------------- location

int App::_loc_chars() const {
    const int* n = LOC_PRECISION.find(loc_prec.str());
    // A precision label not in LOC_PRECISION falls back to 8 characters.
    return n ? *n : 8;
}

std::optional<std::string> App::_my_locator() const {
    if (!REQUIRE_LOCATION && !loc_on.to_bool()) return std::nullopt;
    if (my_locator.empty()) return std::nullopt;
    // The stored locator is cut to the chosen precision, e.g. "AB12cd45" with 6 characters goes
    // out as "AB12cd".
    return my_locator.substr(0, std::size_t(_loc_chars()));
}

bool App::_need_location(bool quiet) {
    // Returns false when nothing blocks; true means the caller must not transmit.
    if (!_location_missing()) return false;
    const std::string msg(LOCATION_MSG);
    tx_status.set(msg);
    srv_status.set(msg);
    // The same message goes to the Transmit, Server and stream status lines, the last one only
    // when that tab has a panel.
    if (tcp && tcp->panel()) tcp->panel()->set(streampanel::Field::status, msg);
    if (!quiet) {
        try {
            // A failed tab switch is ignored so that the dialog below is still shown.
            nb.call({"select", cfg_scroll->frame()});
        } catch (const tk::TclError&) {
        }
        dialogs.show_info({.title = "Location needed", .text = msg, .parent = root.path()});
    }
    return true;
}

std::string App::_loc_status_text() const {
    static const std::string N =
        "no location is set yet: type your grid square or latitude, longitude above (or use this computer's "
        "location). ";
    // The cases are tried in order: not sending, a location with a non-data ID, a location sent,
    // then the two missing-location texts.
    if (!REQUIRE_LOCATION && !loc_on.to_bool()) return "Not sending a location.";
    if (!my_locator.empty()) {
        if (!_id_data())
            return "Your callsign is not sent as data in the Legacy mechanics, so no location goes out. (Station ID box.)";
        const std::string loc = _my_locator().value_or(my_locator);
        const double lat = tonecodec::locator_to_latlon(loc).first;
        // The area's size follows from the locator length and its latitude, and is shown to one
        // decimal in km.
        const auto [w, h] = tonecodec::locator_size_km(int(loc.size()), lat);
        char size[64];
        std::snprintf(size, sizeof size, "%.1f x %.1f", w, h);
        return "Sent next to your callsign as " + loc + ": an area of about " + size +
               " km. Everyone who can receive your radio signal can read it. It is not sent to " + sitelink::SITE_HOST +
               ".";
    }
    if (REQUIRE_LOCATION) return "Required to transmit: " + N + "Until then you can listen but not transmit.";
    return "Switched on, but " + N + "Until then nothing is sent.";
}

void App::_save_loc() {
    // The widget values are read before the update, and all four keys are written in one update of
    // the state file.
    const bool on = loc_on.to_bool(), tiles = map_tiles.to_bool();
    const int chars = _loc_chars();
    sitelink::update_state(
        [&](Json& state) {
            state["loc_on"] = on;
            state["location"] = my_locator;
            state["loc_chars"] = chars;
            state["map_tiles"] = tiles;
        },
        opts_.state_path);
    loc_status.set(_loc_status_text());
    _refresh_map();
}

void App::on_location_apply() {
    const std::string text = strip(loc_entry.str());
    // Clearing the entry removes the location, which blocks transmitting when a location is
    // required.
    if (text.empty()) {
        my_locator.clear();
    } else {
        // Parsed to an 8-character locator. On failure only the status changes: the old location
        // and the state file stay as they were.
        auto loc = tonecodec::parse_location(text, 8);
        if (!loc) {
            loc_status.set("Not a location. Use a grid square (a Maidenhead locator, like AB12cd or AB12cd45) or "
                           "latitude, longitude in decimal degrees (12.34, -56.78).");
            return;
        }
        my_locator = *loc;
        // The entry is rewritten with the parsed form, so latitude and longitude text is replaced
        // by its locator.
        loc_entry.set(*loc);
    }
    _save_loc();
}

void App::use_computer_location() {
    loc_status.set("Asking this computer for its location\u2026");
    // The lookup runs off the window thread and reaches the window as a Located message on ui_q;
    // _located handles it there.
    _loc_threads.run([q = &ui_q] { q->put(Located{locate_windows()}); });
}

void App::_located(const std::optional<LatLon>& lat_lon) {
    if (!lat_lon) {
        loc_status.set("This computer has no location service to ask (or it gave no position). Type your grid "
                       "square or latitude, longitude instead.");
        return;
    }
    // Stored at full 8 characters; the precision is applied only when sending, in _my_locator.
    my_locator = tonecodec::latlon_to_locator(lat_lon->lat, lat_lon->lon, 8);
    loc_entry.set(my_locator);
    _save_loc();
}

// ---------------------------------------------------------------- automatic identification

void App::on_auto_id() {
    // Each failed check below unticks the box again, so it stays ticked only when auto callsign
    // can actually run.
    if (!auto_id.to_bool()) {
        id_status.set("");
        return;
    }
    if (strip(callsign.str()).empty()) {
        dialogs.show_info({.title = "No callsign",
                           .text = "Enter your callsign first: there is nothing to send automatically.",
                           .parent = root.path()});
        auto_id.set(Value::boolean(false));
        return;
    }
    if (_need_location()) {
        auto_id.set(Value::boolean(false));
        return;
    }
    // Listening is started quietly here because a clear channel can only be judged from the input.
    if (!audio.available() || !start_listening(true)) {
        dialogs.show_info({.title = "Cannot hear the channel",
                           .text = "The input device can't be opened, so there is no way to hear whether anyone is "
                                   "sending. Auto callsign needs it.",
                           .parent = root.path()});
        auto_id.set(Value::boolean(false));
        return;
    }
    id_status.set("Auto callsign is on: it goes out by itself when it is due (9:30 on the clock) or " +
                  std::to_string(round_int(AUTO_ID_IDLE_S)) + " s after your last transmission, once nobody is sending.");
}

void App::auto_id_tick() {
    // Nothing is checked while a transmission plays, the window closes or a build runs.
    if (!auto_id.to_bool() || playing || closing || _builder->busy()) return;
    if (_location_missing()) {
        auto_id.set(Value::boolean(false));
        id_status.set("Auto callsign is off: a location is required to transmit (Settings tab, Location).");
        return;
    }
    const double t = now();
    // No reason means no ID is due yet.
    const auto reason = auto_id_reason(t);
    if (!reason) return;
    if (!stream) {
        // A failed input is tried again only every AUTO_ID_REOPEN_S, not at every poll.
        const bool open = t >= _auto_reopen_at && audio.available() && start_listening(true);
        if (!open) {
            // The next try is pushed back only when one was actually made, e.g. a failure at t =
            // 100 waits until 100 + AUTO_ID_REOPEN_S; polls in between fail without moving that
            // time.
            if (t >= _auto_reopen_at) _auto_reopen_at = t + AUTO_ID_REOPEN_S;
            id_status.set("Auto callsign is due but the input device can't be opened, so it cannot tell whether the "
                          "channel is clear. Use Send callsign.");
            return;
        }
    }
    // The channel counts from the last transmission end, the last busy time and when listening
    // began.
    if (!channel_clear(last_tx_end, last_busy, _listen_from, t)) {
        id_status.set("Auto callsign: due, waiting for the channel to clear.");
        return;
    }
    id_status.set(std::string("Auto callsign: the channel is clear, sending your callsign") +
                  (*reason == "due" ? " (time since the last one)." : " (end of the communication)."));
    // A send that could not start switches auto callsign off instead of retrying on every poll.
    if (!send_callsign()) auto_id.set(Value::boolean(false));
}

}  // namespace zelvo::desk
