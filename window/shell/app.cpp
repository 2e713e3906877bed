// The main window object: its members, the window layout and the tab builders.
#include <chrono>
#include <ctime>

#include "stationdesk.hpp"
#include "walkthrough.hpp"

namespace zelvo::desk {

using tk::Value;
using tk::Widget;
using Json = nlohmann::ordered_json;

namespace {

// The truth of a stored value: null, false, 0, "" and empty containers are false.
bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    // Compared as a double, so 0, 0.0 and -0.0 are all false, while NaN counts as true because NaN
    // != 0.0.
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    // Arrays and objects are true when they hold anything; an empty [] or {} is false.
    return !v.empty();
}

// A state that is not an object, or has no such key, gives absent, so a missing setting keeps its
// default (check_updates absent gives true). A key stored as null is present and gives false, not
// absent.
bool truthy_or(const Json& state, const char* key, bool absent) {
    if (!state.is_object() || !state.contains(key)) return absent;
    return truthy(state[key]);
}

// The text form of a stored value ("" when absent or null).
std::string text_of(const Json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    // Numbers, booleans and containers give their JSON text: a stored 42 becomes "42" and true
    // becomes "true".
    return v.dump();
}

// A stored time as seconds: numbers as they are, anything else (absent, empty) 0.0.
double time_of(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// Lower-cases the whole text with ascii_lower, then upper-cases only the first character: "DARK",
// "dark" and "dArK" all give "Dark"; "" stays "".
std::string capitalized(std::string_view s) {
    std::string out = ascii_lower(std::string(s));
    // The cast to unsigned char keeps std::toupper defined for bytes above 127, which would
    // otherwise be passed as negative values.
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

}  // namespace

// Rebuilds the contact list from a JSON object keyed by callsign. Because Json is ordered_json,
// contacts come out in their stored order. Any record that is not an object, or whose locator does
// not normalize to a non-empty value, is dropped whole.
std::vector<std::pair<std::string, ContactRecord>> load_contacts(const Json& stored) {
    std::vector<std::pair<std::string, ContactRecord>> out;
    if (!stored.is_object()) return out;
    for (const auto& [callsign, rec] : stored.items()) {
        if (!rec.is_object()) continue;
        // An absent "loc" yields null, which text_of turns into "", and that entry is then skipped
        // below.
        auto loc = tonecodec::normalize_locator(text_of(rec.value("loc", Json())));
        if (!loc || loc->empty()) continue;
        // A missing or non-numeric "t" becomes 0.0; the history starts empty and is filled below.
        ContactRecord c{*loc, time_of(rec.value("t", Json())), {}};
        const Json hist = rec.value("hist", Json());
        if (hist.is_array()) {
            // Keeps only the newest MAX_HISTORY entries: with 25 stored and a limit of 20, from is
            // 5 and entries 5 to 24 are read. The cut is made before bad entries are skipped, so
            // fewer than MAX_HISTORY may survive.
            std::size_t from = hist.size() > std::size_t(MAX_HISTORY) ? hist.size() - MAX_HISTORY : 0;
            for (std::size_t i = from; i < hist.size(); ++i) {
                const Json& h = hist[i];
                if (!h.is_object()) continue;
                auto hl = tonecodec::normalize_locator(text_of(h.value("loc", Json())));
                if (!hl || hl->empty()) continue;
                c.hist.push_back({*hl, time_of(h.value("t", Json()))});
            }
        }
        out.emplace_back(callsign, std::move(c));
    }
    return out;
}

// Registers fn as a Tcl action and returns its command name, ready for a -command option. The
// action is held in cmds_ next to the event bindings, for as long as the App holds cmds_.
Value App::cmd(std::function<void()> fn, std::string_view hint) {
    cmds_.push_back(tk.action(std::move(fn), hint));
    return Value(cmds_.back().name());
}

// An injected clock wins when given; otherwise steady_clock is used. Its epoch is arbitrary, so
// only differences between now() values mean anything, such as the notes deadline set in the
// constructor.
double App::now() const {
    if (opts_.clock) return opts_.clock();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The dialogs and audio references fall back to a TkDialogs owned through own_dialogs_ and to
// portaudio_system() when the options supply none.
App::App(tk::Interp& interp, AppOptions options)
    : tk(interp),
      root(interp.root()),
      online(options.online),
      dialogs(options.dialogs ? *options.dialogs : *(own_dialogs_ = std::make_unique<tk::TkDialogs>(interp))),
      audio(options.audio ? *options.audio : portaudio_system()),
      opts_(std::move(options)) {
    // Errors go to the receive log once logs is filled in _build_rx; before that they are printed
    // to stderr.
    tk.set_error_sink([this](const std::string& message) {
        if (!logs.empty()) log_line("Error: " + message, "bad");
        else std::fprintf(stderr, "%s\n", message.c_str());
    });
    root.tcl({"wm", "title", root, "ZELVO Radio Modem " + sitelink::APP_VERSION + " (" + sitelink::APP_BUILD + ")"});
    // Every saved setting, the theme and look included, comes from the window's state file.
    const Json state = sitelink::load_state(opts_.state_path);
    // Theme and look are applied before any widget is made, so every widget is created with the
    // chosen style.
    const Prefs prefs = get_prefs(state);
    apply_style(tk, prefs.theme, prefs.look);
    root.tcl({"wm", "minsize", root, 480, 360});

    // The options may supply a factory for the receiver; otherwise the auto-detecting receiver is
    // used.
    decoder = opts_.make_receiver ? opts_.make_receiver() : make_auto_receiver();
    record_heard = var(Value::boolean(false));

    // The account is read from the state only when online; offline it keeps its default value.
    if (online) account = sitelink::get_account(state);
    update_status = var("");
    // Offline the box always starts ticked; online it follows the saved value, ticked when none is
    // stored.
    check_updates = var(Value::boolean(online ? truthy_or(state, "check_updates", true) : true));

    auto_id = var(Value::boolean(false));

    dark_mode = var(Value::boolean(prefs.theme == "dark"));
    look = var(capitalized(prefs.look));

    // The first notifications check is due NOTES_FIRST_S seconds after start.
    _notes_next = now() + NOTES_FIRST_S;
    _notes_seen = sitelink::notes_seen(state);
    notes_status = var("");

    // The stored id_mode text is used when present, DEFAULT_ID_MODE otherwise.
    std::string stored_mode = state.is_object() && state.contains("id_mode") ? text_of(state["id_mode"])
                                                                             : std::string(DEFAULT_ID_MODE);
    // Legacy is chosen only when that text is exactly "legacy" and REQUIRE_LOCATION is off; any
    // other text, a differently cased "Legacy" included, gives ID_NEW.
    id_mode = var(stored_mode == "legacy" && !REQUIRE_LOCATION ? ID_LEGACY : ID_NEW);

    // When a location is required it is always on, whatever was saved.
    loc_on = var(Value::boolean(REQUIRE_LOCATION ? true : truthy_or(state, "loc_on", true)));
    if (state.is_object() && state.contains("location"))
        my_locator = tonecodec::normalize_locator(text_of(state["location"])).value_or("");
    loc_entry = var(my_locator);
    std::string prec = LOC_PRECISION.front().first;
    // A stored loc_chars must be a number to be searched; a non-number keeps the first label. With
    // no stored value, 8 characters is looked for.
    if (state.is_object() && state.contains("loc_chars") ? state["loc_chars"].is_number() : true) {
        double chars = state.is_object() && state.contains("loc_chars") ? state["loc_chars"].get<double>() : 8.0;
        // Picks the label whose character count equals the wanted one; if no entry matches, the
        // first label stays.
        for (const auto& [label, n] : LOC_PRECISION.entries())
            if (double(n) == chars) {
                prec = label;
                break;
            }
    }
    loc_prec = var(prec);
    loc_status = var("");
    map_tiles = var(Value::boolean(truthy_or(state, "map_tiles", true)));
    map_status = var("");
    // Contacts are loaded only when the state has a "contacts" key; otherwise the list keeps its
    // initial contents.
    if (state.is_object() && state.contains("contacts")) contacts = load_contacts(state["contacts"]);

    // Notebook above, bottom bar below (packed ahead of the notebook so it keeps its height).
    const Palette colours = palette();
    nb = root.make("ttk::notebook", {}, "nb");
    nb.pack({"-fill", "both", "-expand", 1, "-padx", 10, "-pady", Value::list({10, 4})});
    Widget bar = root.make("ttk::frame", {"-padding", Value::list({12, 4, 12, 8})}, "bar");
    bar.pack({"-side", "bottom", "-fill", "x", "-before", nb});
    Widget sep = root.make("ttk::separator", {"-orient", "horizontal"}, "sep");
    sep.pack({"-side", "bottom", "-fill", "x", "-before", nb});  // above the bar
    Widget row = bar.make("ttk::frame");
    row.pack({"-fill", "x"});
    id_btn = row.make("ttk::button", {"-text", "Send callsign", "-command", cmd([this] { send_callsign(); })});
    id_btn.pack({"-side", "left"});
    // The callsign clock is a plain Tk label rather than a ttk one, so its colours are given
    // directly from the palette, and the background is kept in id_label_bg.
    id_label_bg = colours["bg"];
    // Created before id_label but packed only after the buttons; the comment above says why.
    Widget id_label_room = row.make("ttk::frame");
    id_label = row.make("label", {"-text", "", "-font", Value::list({font_family(root, "Segoe UI"), 10, "bold"}),
                                  "-padx", 8, "-anchor", "w", "-bg", id_label_bg, "-fg", colours["fg"]});
    Widget auto_cb = row.make("ttk::checkbutton", {"-text", "Auto callsign when the channel is clear", "-variable",
                                                    auto_id.name(), "-command", cmd([this] { on_auto_id(); })});
    auto_cb.pack({"-side", "right"});
    Widget fb_btn = row.make("ttk::button", {"-text", "Feedback", "-command", cmd([this] { open_feedback(); })});
    fb_btn.pack({"-side", "right", "-padx", Value::list({0, 14})});
    Widget tour_btn = row.make("ttk::button", {"-text", "Tutorial (recommended)", "-style", "Accent.TButton",
                                               "-command", cmd([this] { start_tutorial(); })});
    tour_btn.pack({"-side", "right", "-padx", Value::list({0, 8})});
    // The bar asks for room for the clock's longest texts, so the window is wide enough to
    // show them whole: the label sits in a holder of that width. Packed last, a narrower
    // window still shortens the label rather than a button.
    {
        int w = 0, h = 0;
        for (const char* text : {"Callsign sent 10:00 ago, nothing sent since", "Since callsign: 10:00  send your callsign!"}) {
            // Each text is set in turn so Tk reports the size the label would need for it.
            id_label.configure({"-text", text});
            w = std::max(w, id_label.winfo_int("reqwidth"));
            h = std::max(h, id_label.winfo_int("reqheight"));
        }
        // Cleared after measuring so the label starts out empty.
        id_label.configure({"-text", ""});
        // The holder takes the larger width and larger height of the two texts.
        id_label_room.configure({"-width", w, "-height", h});
    }
    // With propagation off, the holder keeps the measured size instead of following the label's
    // own request.
    id_label_room.tcl({"pack", "propagate", id_label_room, 0});
    // -in packs id_label inside the holder even though it was created as a child of row.
    id_label.pack({"-in", id_label_room, "-fill", "both", "-expand", 1});
    id_label_room.pack({"-side", "left", "-padx", Value::list({8, 0})});
    id_status = var("");
    id_status_label = bar.make("ttk::label", {"-textvariable", id_status.name(), "-style", "Hint.TLabel",
                                              "-wraplength", 700, "-justify", "left"});
    id_status_label.pack({"-fill", "x", "-pady", Value::list({2, 0})});

    // Seven pages for the seven named tabs below; Settings gets its own page, which is appended to
    // _scrolls only after the builders run, so indices 0 to 6 match names.
    for (int i = 0; i < 7; ++i) _scrolls.push_back(std::make_unique<ScrollFrame>(tk, nb));
    // The hosts are made before the tabs that are handed them by reference.
    _tcp_host = make_stream_host(*this);
    tcp = std::make_unique<Tcp2Tab>(*_tcp_host);
    _fb_host = make_feedback_host(*this);
    fbtab = std::make_unique<FeedbackTab>(tk, *_fb_host);
    fb_tab = _scrolls[6].get();
    auto settings = std::make_unique<ScrollFrame>(tk, nb);
    cfg_scroll = settings.get();
    cfg_scroll->canvas().configure({"-background", colours["bg"]});
    notes_tab = _scrolls[5].get();
    map_tab = _scrolls[4].get();
    const char* names[] = {"Transmit", "Receive", "Server", "Server 2.0", "Map", "Notifications", "Feedback"};
    for (int i = 0; i < 7; ++i)
        nb.call({"add", _scrolls[i]->frame(), "-text", std::string("  ") + names[i] + "  "});
    nb.call({"add", cfg_scroll->frame(), "-text", "  Settings  "});

    // Order matters: _build_tx creates callsign, morse, out_dev, level, vox, speed and the other
    // transmit variables, which _build_station and _build_settings bind to.
    _build_tx(_scrolls[0]->inner());
    // _build_rx creates in_dev, sensitivity and the log; the error sink starts writing to the log
    // from here on.
    _build_rx(_scrolls[1]->inner());
    _build_srv(_scrolls[2]->inner());
    tcp->build(tk, _scrolls[3]->inner());
    _build_map(_scrolls[4]->inner());
    _build_notes(_scrolls[5]->inner());
    fbtab->build(_scrolls[6]->inner());
    // Appended now so the background setting and the fitting below also cover the Settings page.
    _scrolls.push_back(std::move(settings));
    for (auto& page : _scrolls) page->canvas().configure({"-background", colours["bg"]});
    // Built last, after every variable it binds to exists.
    _build_settings(cfg_scroll->inner());

    cmds_.push_back(tk.bind(nb.path(), "<<NotebookTabChanged>>", [this](const tk::Event&) { _on_tab_changed(); }));
    // Runs after _build_tx, which creates tx_status.
    if (!audio.available())
        tx_status.set("The sound library (PortAudio) is not available: playback uses the default output "
                      "only, and choosing devices and receiving need it.");
    // Closing the window goes through close() instead of destroying it directly.
    root.tcl({"wm", "protocol", root, "WM_DELETE_WINDOW", cmd([this] { close(); }, "close")});
    // Every page asks for the size of its content before the window is fitted, so the
    // window fits the largest tab and does not grow when another tab is shown.
    tk.update_idletasks();
    for (auto& page : _scrolls) page->fit();
    fit_window_to_screen(root);
    // Runs poll() once here; the destructor cancels poll_timer_.
    poll();
}

App::~App() {
    // The tutorial is dropped first, before the online link and the decoding are stopped.
    tour_owner_.reset();
    _stop_online();
    // The decode thread is joined only after stopping_ is set and _dec_in is closed, so it has
    // been told to end before the destructor waits for it.
    stopping_ = true;
    _dec_in.close();
    if (_dec_thread.joinable()) _dec_thread.join();
    // The audio stream and the heard WAV are closed after the decode thread has ended.
    if (stream) stream->close();
    _close_heard_wav();
    if (poll_timer_) tk.cancel(poll_timer_);
    for (auto t : save_timers_) tk.cancel(t);
    // Removed last: the sink captures this, so it must not be called once the App is gone.
    tk.set_error_sink(nullptr);
}

// ---------------------------------------------------------------- station and listening boxes

Widget App::_build_station(const Widget& parent) {
    Widget box = parent.make("ttk::labelframe", {"-text", "Station", "-padding", 8}, "station");
    // Column 3 takes the spare width, and the hint below spans all four columns.
    box.tcl({"grid", "columnconfigure", box, 3, "-weight", 1});
    box.make("ttk::label", {"-text", "Callsign"}).grid({"-row", 0, "-column", 0, "-sticky", "w"});
    // callsign and morse must already exist; _build_tx creates them just before calling this.
    box.make("ttk::entry", {"-textvariable", callsign.name(), "-width", 16}).grid({"-row", 0, "-column", 1, "-padx", 8});
    box.make("ttk::checkbutton", {"-text", "Send in Morse code", "-variable", morse.name()})
        .grid({"-row", 0, "-column", 2, "-sticky", "w"});
    // The tone is rounded half to even for display: 700.5 Hz shows as 700 and 701.5 Hz as 702.
    std::string hint =
        "Sent with Send callsign (bottom), by itself when a transmission would otherwise go 9 min without it, "
        "and when you close the program (blank = none). Morse: " +
        std::to_string(tonecodec::MORSE_WPM) + " wpm on " +
        std::to_string(static_cast<long long>(round_half_even(tonecodec::MORSE_TONE_HZ))) + " Hz";
    box.make("ttk::label", {"-text", hint, "-style", "Hint.TLabel", "-wraplength", 640, "-justify", "left"})
        .grid({"-row", 1, "-column", 0, "-columnspan", 4, "-sticky", "w", "-pady", Value::list({4, 0})});
    return box;
}

// Binds to the same in_dev, sensitivity and sens_text as the Receive tab, so both places show and
// change one value; those variables come from _build_rx.
Widget App::_build_listening(const Widget& parent) {
    Widget box = parent.make("ttk::labelframe", {"-text", "Listening", "-padding", 8}, "listening");
    box.tcl({"grid", "columnconfigure", box, 1, "-weight", 1});
    box.tcl({"grid", "columnconfigure", box, 3, "-weight", 1});
    box.make("ttk::label", {"-text", "Input device"}).grid({"-row", 0, "-column", 0, "-sticky", "w"});
    // The device list is read once, when the box is built.
    box.make("ttk::combobox", {"-textvariable", in_dev.name(), "-values", Value::list(device_choices("input", audio.devices())),
                               "-state", "readonly"})
        .grid({"-row", 0, "-column", 1, "-sticky", "ew", "-padx", 8});
    box.make("ttk::label", {"-text", "Sensitivity"}).grid({"-row", 0, "-column", 2, "-sticky", "w", "-padx", Value::list({12, 0})});
    Widget slider_row = box.make("ttk::frame");
    slider_row.grid({"-row", 0, "-column", 3, "-sticky", "ew", "-padx", 8});
    slider_row.tcl({"grid", "columnconfigure", slider_row, 0, "-weight", 1});
    slider_row.make("ttk::scale", {"-from", 0.0, "-to", 1.0, "-variable", sensitivity.name(), "-command",
                                   cmd([this] { on_sensitivity(); })})
        .grid({"-row", 0, "-column", 0, "-sticky", "ew"});
    slider_row.make("ttk::label", {"-textvariable", sens_text.name(), "-width", 24})
        .grid({"-row", 0, "-column", 1, "-padx", Value::list({6, 0})});
    return box;
}

// ---------------------------------------------------------------- transmit tab

void App::_build_tx(const Widget& parent) {
    // Row 1, the message box, takes the spare height of the page.
    parent.tcl({"grid", "columnconfigure", parent, 0, "-weight", 1});
    parent.tcl({"grid", "rowconfigure", parent, 1, "-weight", 1});
    callsign = var("");
    morse = var(Value::boolean(false));
    mode = var("text");
    file_path = var("");
    dm_on = var(Value::boolean(false));
    dm_to = var("");
    level = var(0.7);
    lead_in = var(0.5);
    out_dev = var(DEFAULT_DEVICE);
    speed = var(DEFAULT_SPEED);
    show_old = var(Value::boolean(false));
    fec = var(FEC_CHOICES.front().first);
    comp = var(COMP_CHOICES.front().first);
    vox = var(Value::boolean(true));
    key_s = var(tonecodec::DEFAULT_KEY_S);
    pause_s = var(tonecodec::DEFAULT_PAUSE_S);
    tot_s = var(tonecodec::DEFAULT_TOT_S);
    tx_status = var("");
    tx_info = var("");
    tx_time = var("");

    _build_station(parent).grid({"-row", 0, "-column", 0, "-sticky", "ew"});
    Widget msg = parent.make("ttk::labelframe", {"-text", "Message", "-padding", 8}, "message");
    msg.grid({"-row", 1, "-column", 0, "-sticky", "nsew", "-pady", 8});
    msg.tcl({"grid", "columnconfigure", msg, 0, "-weight", 1});
    msg.tcl({"grid", "rowconfigure", msg, 1, "-weight", 1});
    Widget top = msg.make("ttk::frame");
    top.grid({"-row", 0, "-column", 0, "-sticky", "w"});
    // One action is shared by both radio buttons; mode already holds the new value when it runs.
    Value on_mode = cmd([this] { this->on_mode(); });
    top.make("ttk::radiobutton", {"-text", "Text", "-value", "text", "-variable", mode.name(), "-command", on_mode})
        .pack({"-side", "left"});
    top.make("ttk::radiobutton", {"-text", "File", "-value", "file", "-variable", mode.name(), "-command", on_mode})
        .pack({"-side", "left", "-padx", 12});
    top.make("ttk::checkbutton", {"-text", "Direct message to", "-variable", dm_on.name(), "-command", cmd([this] { on_dm(); })})
        .pack({"-side", "left", "-padx", Value::list({24, 0})});
    // The recipient entry starts disabled, matching dm_on, which starts false.
    dm_entry = top.make("ttk::entry", {"-textvariable", dm_to.name(), "-width", 14, "-state", "disabled"});
    dm_entry.pack({"-side", "left", "-padx", 6});
    // keep holds the write trace, so update_info reruns whenever the recipient changes.
    keep(dm_to.on_write([this] { update_info(); }));

    Widget middle = msg.make("ttk::frame");
    middle.grid({"-row", 1, "-column", 0, "-sticky", "nsew", "-pady", Value::list({6, 0})});
    middle.tcl({"grid", "columnconfigure", middle, 0, "-weight", 1});
    middle.tcl({"grid", "rowconfigure", middle, 0, "-weight", 1});
    text_box = middle.make("ttk::frame");
    text_box.grid({"-row", 0, "-column", 0, "-sticky", "nsew"});
    text_box.tcl({"grid", "columnconfigure", text_box, 0, "-weight", 1});
    text_box.tcl({"grid", "rowconfigure", text_box, 0, "-weight", 1});
    message = text_box.make("text", {"-width", 60, "-height", 5, "-wrap", "word"}, "msg");
    style_log(message);
    message.grid({"-row", 0, "-column", 0, "-sticky", "nsew"});
    if (ScrollFrame* page = ScrollFrame::page_of(parent)) page->give_way(message, ScrollFrame::text_height(message, 2));
    // A Tk text widget has no -textvariable, so typing is followed through key releases instead.
    cmds_.push_back(tk.bind(message.path(), "<KeyRelease>", [this](const tk::Event&) { update_info(); }));
    file_box = middle.make("ttk::frame");
    file_box.tcl({"grid", "columnconfigure", file_box, 0, "-weight", 1});
    file_box.grid({"-row", 0, "-column", 0, "-sticky", "new"});
    // grid remove hides the file row but remembers its grid options, so a later plain grid shows
    // it again in the same place; the tab opens in text mode.
    file_box.tcl({"grid", "remove", file_box});
    file_box.make("ttk::entry", {"-textvariable", file_path.name(), "-state", "readonly"})
        .grid({"-row", 0, "-column", 0, "-sticky", "ew"});
    file_box.make("ttk::button", {"-text", "Browse\u2026", "-command", cmd([this] { browse_file(); })})
        .grid({"-row", 0, "-column", 1, "-padx", Value::list({6, 0})});
    time_label = msg.make("ttk::label", {"-textvariable", tx_time.name(), "-style", "Status.TLabel"});
    time_label.grid({"-row", 2, "-column", 0, "-sticky", "w", "-pady", Value::list({8, 0})});
    msg.make("ttk::label", {"-textvariable", tx_info.name(), "-style", "Hint.TLabel", "-wraplength", 700, "-justify", "left"})
        .grid({"-row", 3, "-column", 0, "-sticky", "w"});

    // The buttons and the status line stay in view under the page's scrolling part.
    const Widget foot = ScrollFrame::footer_of(parent);
    // Without a footer the buttons and status go into rows 3 and 4 of the page itself; with one
    // they use rows 0 and 1 of the footer.
    const Widget& bottom = foot.valid() ? foot : parent;
    const int row = foot.valid() ? 0 : 3;
    bottom.tcl({"grid", "columnconfigure", bottom, 0, "-weight", 1});
    Widget buttons = bottom.make("ttk::frame");
    buttons.grid({"-row", row, "-column", 0, "-sticky", "w", "-pady", Value::list({foot.valid() ? 6 : 12, 0})});
    tx_btn = buttons.make("ttk::button", {"-text", "Transmit", "-style", "Accent.TButton", "-command", cmd([this] { transmit(); })});
    tx_btn.pack({"-side", "left"});
    stop_btn = buttons.make("ttk::button", {"-text", "Stop", "-command", cmd([this] { stop_tx(); }), "-state", "disabled"});
    stop_btn.pack({"-side", "left", "-padx", 8});
    save_btn = buttons.make("ttk::button", {"-text", "Save WAV\u2026", "-command", cmd([this] { save_wav(); })});
    save_btn.pack({"-side", "left"});
    tx_status_label = bottom.make("ttk::label", {"-textvariable", tx_status.name(), "-wraplength", 700, "-justify", "left"});
    tx_status_label.grid({"-row", row + 1, "-column", 0, "-sticky", "w", "-pady", Value::list({6, 0})});

    // Every variable that changes the estimate reruns update_info when written.
    for (const tk::Var* v : {&callsign, &morse, &lead_in, &key_s, &pause_s, &tot_s})
        keep(v->on_write([this] { update_info(); }));
    // Run once so the time and info lines are filled before any edit.
    update_info();
}

// ---------------------------------------------------------------- receive tab

void App::_build_rx(const Widget& parent) {
    parent.tcl({"grid", "columnconfigure", parent, 0, "-weight", 1});
    // Row 2, the log, takes the spare height.
    parent.tcl({"grid", "rowconfigure", parent, 2, "-weight", 1});
    in_dev = var(DEFAULT_DEVICE);
    sensitivity = var(0.5);
    sens_text = var("");
    rx_status = var("Not listening.");
    meter_text = var("");

    Widget input = parent.make("ttk::labelframe", {"-text", "Input", "-padding", 8}, "input");
    input.grid({"-row", 0, "-column", 0, "-sticky", "ew"});
    input.tcl({"grid", "columnconfigure", input, 1, "-weight", 1});
    input.make("ttk::label", {"-text", "Input device"}).grid({"-row", 0, "-column", 0, "-sticky", "w"});
    input.make("ttk::combobox", {"-textvariable", in_dev.name(), "-values",
                                 Value::list(device_choices("input", audio.devices())), "-state", "readonly"})
        .grid({"-row", 0, "-column", 1, "-sticky", "ew", "-padx", 8});
    listen_btn = input.make("ttk::button", {"-text", "Start listening", "-style", "Accent.TButton", "-command",
                                            cmd([this] { toggle_listen(); })});
    listen_btn.grid({"-row", 0, "-column", 2});
    input.make("ttk::label", {"-text", "Sensitivity"}).grid({"-row", 1, "-column", 0, "-sticky", "w", "-pady", Value::list({6, 0})});
    input.make("ttk::scale", {"-from", 0.0, "-to", 1.0, "-variable", sensitivity.name(), "-command",
                              cmd([this] { on_sensitivity(); })})
        .grid({"-row", 1, "-column", 1, "-sticky", "ew", "-padx", 8, "-pady", Value::list({6, 0})});
    input.make("ttk::label", {"-textvariable", sens_text.name(), "-width", 24})
        .grid({"-row", 1, "-column", 2, "-sticky", "w", "-pady", Value::list({6, 0})});
    // Called once so sens_text shows the starting 0.5 before the slider is touched.
    on_sensitivity();
    // Without PortAudio only live listening is disabled; decoding WAV files still works.
    if (!audio.available()) {
        listen_btn.configure({"-state", "disabled"});
        rx_status.set("Live receiving needs the sound library (PortAudio) installed; WAV files can still be decoded.");
    }

    Widget mf = parent.make("ttk::frame");
    mf.grid({"-row", 1, "-column", 0, "-sticky", "ew", "-pady", 8});
    mf.tcl({"grid", "columnconfigure", mf, 0, "-weight", 1});
    meter = mf.make("ttk::progressbar", {"-orient", "horizontal", "-maximum", 100}, "meter");
    meter.grid({"-row", 0, "-column", 0, "-sticky", "ew"});
    mf.make("ttk::label", {"-textvariable", meter_text.name(), "-width", 22}).grid({"-row", 0, "-column", 1, "-padx", 8});
    // One line of fixed height, so the log below stays put whatever the status says.
    rx_status_line = std::make_unique<StatusLine>(tk, mf, rx_status, "Status.TLabel");
    rx_status_line->frame().grid({"-row", 1, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady", Value::list({4, 0})});

    log = parent.make("text", {"-width", 60, "-height", 12, "-wrap", "word", "-state", "disabled"}, "log");
    style_log(log);
    log.grid({"-row", 2, "-column", 0, "-sticky", "nsew", "-pady", Value::list({0, 8})});
    if (ScrollFrame* page = ScrollFrame::page_of(parent)) page->give_way(log, ScrollFrame::text_height(log, 2));
    // From here on the error sink writes into this log.
    logs = {log};

    Widget br = parent.make("ttk::frame");
    br.grid({"-row", 3, "-column", 0, "-sticky", "w"});
    decode_btn = br.make("ttk::button", {"-text", "Decode WAV file\u2026", "-command", cmd([this] { decode_file(); })});
    decode_btn.pack({"-side", "left"});
    br.make("ttk::button", {"-text", "Clear", "-command", cmd([this] { clear_log(); })}).pack({"-side", "left", "-padx", 6});
    br.make("ttk::checkbutton", {"-text", "Save what I hear to " + std::string(HEARD_WAV) + " (debugging)", "-variable",
                                 record_heard.name()})
        .pack({"-side", "left", "-padx", 12});
}


// ---------------------------------------------------------------- settings tab

void App::_build_settings(const Widget& f) {
    f.tcl({"grid", "columnconfigure", f, 0, "-weight", 1});
    // Each section is a labelframe in column 0; the first has no top padding and the others get 10
    // pixels.
    auto box = [&](const char* title, int row, bool first = false) {
        Widget b = f.make("ttk::labelframe", {"-text", title, "-padding", 8}, "box");
        b.grid({"-row", row, "-column", 0, "-sticky", "new", "-pady", first ? Value::list({0, 0}) : Value::list({10, 0})});
        return b;
    };
    auto label = [](const Widget& parent, const std::string& text) { return parent.make("ttk::label", {"-text", text}); };
    // wrap: the width in pixels at which the text wraps (0: it does not).
    auto hint = [](const Widget& parent, const std::string& text, int wrap = 700) {
        if (!wrap) return parent.make("ttk::label", {"-text", text, "-style", "Hint.TLabel"});
        return parent.make("ttk::label", {"-text", text, "-style", "Hint.TLabel", "-wraplength", wrap, "-justify", "left"});
    };
    // A readonly combobox changes only through selection, so <<ComboboxSelected>> is bound; the
    // binding is kept in cmds_.
    auto on_pick = [this](const Widget& combo, std::function<void()> fn) {
        cmds_.push_back(tk.bind(combo.path(), "<<ComboboxSelected>>", [fn](const tk::Event&) { fn(); }));
    };
    const Value p6 = Value::list({6, 0});

    Widget radio = box("Radio and sound", 0, true);
    radio.tcl({"grid", "columnconfigure", radio, 1, "-weight", 1});
    label(radio, "Output device").grid({"-row", 0, "-column", 0, "-sticky", "w"});
    radio.make("ttk::combobox", {"-textvariable", out_dev.name(), "-values", Value::list(device_choices("output", audio.devices())),
                                 "-state", "readonly"})
        .grid({"-row", 0, "-column", 1, "-columnspan", 2, "-sticky", "ew", "-padx", Value::list({8, 0})});
    label(radio, "Output level").grid({"-row", 1, "-column", 0, "-sticky", "w", "-pady", p6});
    // The level cannot go below 0.05.
    radio.make("ttk::scale", {"-from", 0.05, "-to", 1.0, "-variable", level.name()})
        .grid({"-row", 1, "-column", 1, "-columnspan", 2, "-sticky", "ew", "-padx", Value::list({8, 0}), "-pady", p6});
    label(radio, "PTT lead-in (s)").grid({"-row", 2, "-column", 0, "-sticky", "w", "-pady", p6});
    radio.make("ttk::spinbox", {"-from", 0, "-to", 5, "-increment", 0.1, "-width", 6, "-format", "%.1f", "-textvariable", lead_in.name()})
        .grid({"-row", 2, "-column", 1, "-sticky", "w", "-padx", 8, "-pady", p6});
    radio.make("ttk::checkbutton", {"-text", "VOX keying tone (s)", "-variable", vox.name(), "-command", cmd([this] { on_vox(); })})
        .grid({"-row", 3, "-column", 0, "-sticky", "w", "-pady", p6});
    key_box = radio.make("ttk::spinbox", {"-from", 0, "-to", 15, "-increment", 0.5, "-width", 6, "-format", "%.1f",
                                          "-textvariable", key_s.name()});
    key_box.grid({"-row", 3, "-column", 1, "-sticky", "w", "-padx", 8, "-pady", p6});
    // srv_key_box names the same spinbox as key_box.
    srv_key_box = key_box;
    // The starting state follows vox, which _build_tx sets to true.
    key_box.configure({"-state", vox.to_bool() ? "normal" : "disabled"});

    Widget speedbox = box("Speed and reliability", 1);
    speedbox.tcl({"grid", "columnconfigure", speedbox, 1, "-weight", 1});
    label(speedbox, "Speed").grid({"-row", 0, "-column", 0, "-sticky", "w"});
    speed_box = speedbox.make("ttk::combobox", {"-textvariable", speed.name(), "-values", Value::list(speed_choices()), "-state", "readonly"});
    speed_box.grid({"-row", 0, "-column", 1, "-columnspan", 2, "-sticky", "ew", "-padx", Value::list({8, 0})});
    // Speed, error correction and compression all change the time estimate, so each pick reruns
    // update_info.
    on_pick(speed_box, [this] { update_info(); });
    label(speedbox, "Error correction").grid({"-row", 1, "-column", 0, "-sticky", "w", "-pady", p6});
    Widget fec_box = speedbox.make("ttk::combobox", {"-textvariable", fec.name(), "-values", Value::list(FEC_CHOICES.labels()), "-state", "readonly"});
    fec_box.grid({"-row", 1, "-column", 1, "-columnspan", 2, "-sticky", "ew", "-padx", Value::list({8, 0}), "-pady", p6});
    on_pick(fec_box, [this] { update_info(); });
    label(speedbox, "Compression").grid({"-row", 2, "-column", 0, "-sticky", "w", "-pady", p6});
    Widget comp_box = speedbox.make("ttk::combobox", {"-textvariable", comp.name(), "-values", Value::list(COMP_CHOICES.labels()), "-state", "readonly"});
    comp_box.grid({"-row", 2, "-column", 1, "-columnspan", 2, "-sticky", "ew", "-padx", Value::list({8, 0}), "-pady", p6});
    on_pick(comp_box, [this] { update_info(); });
    label(speedbox, "Gap between bursts (s)").grid({"-row", 3, "-column", 0, "-sticky", "w", "-pady", p6});
    speedbox.make("ttk::spinbox", {"-from", 0, "-to", tonecodec::MAX_PAUSE_S, "-increment", 1, "-width", 6, "-format", "%.0f",
                                   "-textvariable", pause_s.name()})
        .grid({"-row", 3, "-column", 1, "-sticky", "w", "-padx", 8, "-pady", p6});
    label(speedbox, "Radio time-out (s, 0 = off)").grid({"-row", 4, "-column", 0, "-sticky", "w", "-pady", p6});
    speedbox.make("ttk::spinbox", {"-from", 0, "-to", tonecodec::MAX_TOT_S, "-increment", 5, "-width", 6, "-format", "%.0f",
                                   "-textvariable", tot_s.name()})
        .grid({"-row", 4, "-column", 1, "-sticky", "w", "-padx", 8, "-pady", p6});
    // Whole minutes by integer division: 600 s shows as 10 and 630 s also as 10.
    hint(speedbox, "Off: for a radio with no time-out. Long transmissions still pause every " +
                       std::to_string(int(tonecodec::OFF_BURST_S) / 60) + " minutes so your callsign can go out.",
         360)
        .grid({"-row", 4, "-column", 2, "-sticky", "w", "-pady", p6});
    speedbox.make("ttk::checkbutton", {"-text", "Show old modes (experimental, not reliable)", "-variable", show_old.name(),
                                       "-command", cmd([this] { on_show_old(); })})
        .grid({"-row", 5, "-column", 0, "-columnspan", 3, "-sticky", "w", "-pady", Value::list({8, 0})});

    // Row 3 places this note between Updates (row 2) and Station ID (row 5).
    hint(f, "These settings are shared: the Transmit and Server tabs and the time estimates use them as they are here. "
            "The input device and sensitivity are on the Receive and Server tabs.")
        .grid({"-row", 3, "-column", 0, "-sticky", "w", "-pady", Value::list({10, 0})});

    // Built here but placed at row 8, so it shows last, below Appearance; the grid row, not the
    // build order, decides where a box sits.
    Widget acct = box("Account", 8);
    acct.tcl({"grid", "columnconfigure", acct, 1, "-weight", 1});
    account_line = var("");
    acct.make("ttk::label", {"-textvariable", account_line.name()}).grid({"-row", 0, "-column", 0, "-sticky", "w"});
    login_btn = acct.make("ttk::button", {"-text", "Log in\u2026", "-command", cmd([this] { open_login(); })});
    acct.make("ttk::button", {"-text", "My account page", "-command", cmd([] { open_browser(sitelink::ACCOUNT_PAGE); })})
        .grid({"-row", 0, "-column", 1, "-sticky", "w", "-padx", 10});
    acct.make("ttk::button", {"-text", "Log out", "-command", cmd([this] { on_logout(); })}).grid({"-row", 0, "-column", 2, "-sticky", "w"});
    // Fills account_line from the current account.
    _show_account();

    Widget upd = box("Updates and privacy", 2);
    upd.tcl({"grid", "columnconfigure", upd, 1, "-weight", 1});
    label(upd, "ZELVO version " + sitelink::APP_VERSION + " (built " + sitelink::APP_BUILD + ")").grid({"-row", 0, "-column", 0, "-sticky", "w"});
    upd.make("ttk::button", {"-text", "Check for updates now", "-command", cmd([this] { start_update_check(true); })})
        .grid({"-row", 0, "-column", 1, "-sticky", "w", "-padx", 10});
    upd.make("ttk::label", {"-textvariable", update_status.name(), "-style", "Hint.TLabel"}).grid({"-row", 0, "-column", 2, "-sticky", "w"});
    upd.make("ttk::checkbutton", {"-text", "Look for updates and notifications automatically (it always asks before installing)",
                                  "-variable", check_updates.name(), "-command", cmd([this] { on_check_updates(); })})
        .grid({"-row", 1, "-column", 0, "-columnspan", 3, "-sticky", "w", "-pady", p6});
    upd.make("ttk::button", {"-text", "Privacy policy", "-command", cmd([] { open_browser(sitelink::PRIVACY_URL); })})
        .grid({"-row", 2, "-column", 0, "-sticky", "w", "-pady", p6});
    upd.make("ttk::button", {"-text", "ZELVO users list", "-command", cmd([] { open_browser(sitelink::USERS_URL); })})
        .grid({"-row", 2, "-column", 1, "-sticky", "w", "-padx", 10, "-pady", p6});
    upd.make("ttk::button", {"-text", "Send feedback\u2026", "-command", cmd([this] { open_feedback(); })}).grid({"-row", 2, "-column", 2, "-sticky", "w", "-pady", p6});
    upd.make("ttk::button", {"-text", "Protocol specification", "-command", cmd([] { open_browser(sitelink::PROTOCOL_URL); })})
        .grid({"-row", 3, "-column", 0, "-sticky", "w", "-pady", p6});

    Widget idbox = box("Station ID", 5);
    idbox.tcl({"grid", "columnconfigure", idbox, 1, "-weight", 1});
    label(idbox, "Callsign mechanics").grid({"-row", 0, "-column", 0, "-sticky", "w"});
    Widget id_combo = idbox.make("ttk::combobox", {"-textvariable", id_mode.name(), "-state", "readonly", "-values",
                                                   REQUIRE_LOCATION ? Value::list({ID_NEW}) : Value::list(ID_MODE_LABELS.labels())});
    id_combo.grid({"-row", 0, "-column", 1, "-sticky", "ew", "-padx", Value::list({8, 0})});
    on_pick(id_combo, [this] { on_id_mode(); });
    hint(idbox, "New: your callsign goes out as a short data frame at the start and again at the end of every transmission; "
                "other ZELVO programs show it as \"<callsign> is sending you a message\". If a transmission is so long that "
                "10 minutes would pass between callsigns, it is also spoken (or sent in Morse, if ticked) between bursts. "
                "Legacy: as in version 2.6 and earlier: spoken or Morse, only where the 10-minute rule needs it, with the "
                "timer and the Send callsign button. How the data frame is built is on the website (ZELVO protocol page).")
        .grid({"-row", 1, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady", p6});

    Widget locbox = box("Location", 6);
    locbox.tcl({"grid", "columnconfigure", locbox, 1, "-weight", 1});
    // With a location required there is no checkbox, since loc_on is always true then.
    if (REQUIRE_LOCATION)
        label(locbox, "A location is required to transmit, and it goes out next to your callsign (neighbourhood accuracy or coarser).")
            .grid({"-row", 0, "-column", 0, "-columnspan", 4, "-sticky", "w"});
    else
        locbox.make("ttk::checkbutton", {"-text", "Send my location next to my callsign (neighbourhood accuracy; New mechanics only)",
                                         "-variable", loc_on.name(), "-command", cmd([this] { on_loc_toggle(); })})
            .grid({"-row", 0, "-column", 0, "-columnspan", 4, "-sticky", "w"});
    label(locbox, "My location").grid({"-row", 1, "-column", 0, "-sticky", "w", "-pady", p6});
    Widget loc_e = locbox.make("ttk::entry", {"-textvariable", loc_entry.name()});
    loc_e.grid({"-row", 1, "-column", 1, "-sticky", "ew", "-padx", 8, "-pady", p6});
    // Return in the entry applies the location just as the Set button does.
    cmds_.push_back(tk.bind(loc_e.path(), "<Return>", [this](const tk::Event&) { on_location_apply(); }));
    locbox.make("ttk::button", {"-text", "Set", "-command", cmd([this] { on_location_apply(); })})
        .grid({"-row", 1, "-column", 2, "-pady", p6});
    locbox.make("ttk::button", {"-text", "Use this computer's location", "-command", cmd([this] { use_computer_location(); })})
        .grid({"-row", 1, "-column", 3, "-padx", Value::list({8, 0}), "-pady", p6});
    label(locbox, "Precision").grid({"-row", 2, "-column", 0, "-sticky", "w", "-pady", p6});
    Widget prec = locbox.make("ttk::combobox", {"-textvariable", loc_prec.name(), "-values", Value::list(LOC_PRECISION.labels()), "-state", "readonly"});
    prec.grid({"-row", 2, "-column", 1, "-columnspan", 3, "-sticky", "ew", "-padx", 8, "-pady", p6});
    // A precision change goes through the same handler as the on/off box.
    on_pick(prec, [this] { on_loc_toggle(); });
    loc_status.set(_loc_status_text());
    locbox.make("ttk::label", {"-textvariable", loc_status.name(), "-style", "Hint.TLabel", "-wraplength", 700, "-justify", "left"})
        .grid({"-row", 3, "-column", 0, "-columnspan", 4, "-sticky", "w", "-pady", p6});

    Widget app_box = box("Appearance", 7);
    app_box.make("ttk::checkbutton", {"-text", "Dark mode", "-variable", dark_mode.name(), "-command", cmd([this] { on_appearance(); })})
        .grid({"-row", 0, "-column", 0, "-sticky", "w"});
    label(app_box, "Style").grid({"-row", 0, "-column", 1, "-sticky", "w", "-padx", Value::list({24, 0})});
    std::vector<std::string> looks;
    // The labels are capitalized the same way as look in the constructor, so the stored look
    // appears as one of the choices.
    for (auto l : LOOKS) looks.push_back(capitalized(l));
    Widget look_box = app_box.make("ttk::combobox", {"-textvariable", look.name(), "-values", Value::list(looks), "-width", 10, "-state", "readonly"});
    look_box.grid({"-row", 0, "-column", 2, "-sticky", "w", "-padx", 8});
    on_pick(look_box, [this] { on_appearance(); });
    // Wrap 0 gives a hint with no wrap length, kept on one line.
    hint(app_box, "Sleek is the default; Legacy is the look before version 2.7. Applies at once and is remembered.", 0)
        .grid({"-row", 1, "-column", 0, "-columnspan", 3, "-sticky", "w", "-pady", p6});
}

}  // namespace zelvo::desk
