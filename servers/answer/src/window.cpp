// The server's Tk window: the settings mirrored into Tk variables, the log box, the
// status and counts lines, the meter, and the poll timer that drives the engine.
#include <cstdio>

#include "answerbox.hpp"

namespace zelvo::answerbox {

using tk::Value;
using tk::Widget;

// The constructor owns the server, sends Tk errors into the server's log under the "bad" tag, and
// builds the widgets before it hooks the server's callbacks. Both callbacks need what _build
// makes: add_log needs the log widget, and on_setting looks names up in vars.
ServerWindow::ServerWindow(tk::Interp& interp, std::unique_ptr<Server> server)
    : tk(interp), root(interp.root()), server_(std::move(server)) {
    check(server_ != nullptr, "a server window needs a server");
    // The sink checks server_ because the destructor resets server_ before it removes the sink. An
    // error reported in that gap is dropped instead of reaching a missing server.
    tk.set_error_sink([this](const std::string& message) {
        if (server_) server_->log_line("Error: " + message, "bad");
    });
    root.tcl({"wm", "title", root, std::string(TITLE)});
    desk::apply_style(tk);
    _build();
    server_->on_log = [this](const LogLine& line) { add_log(line); };
    // This mirrors a setting changed on the server side into its Tk variable. A name with no
    // variable is ignored, and an equal value is not written at all. syncing_ stays set during the
    // write so the variable's write trace in _build does not store the same value back into the
    // settings.
    server_->on_setting = [this](std::string_view name) {
        auto it = vars.find(name);
        if (it == vars.end()) return;
        const std::string& value = server_->setting(name);
        if (it->second.str() == value) return;
        syncing_ = true;
        it->second.set(value);
        syncing_ = false;
    };
}

// Teardown order: timers are cancelled so no callback runs on a dying window, and the server's
// hooks are detached so it cannot call back in. The traces go before the server because their
// callbacks use server_. The error sink goes last.
ServerWindow::~ServerWindow() {
    if (poll_timer_) tk.cancel(poll_timer_);
    if (start_timer_) tk.cancel(start_timer_);
    if (server_) {
        server_->on_log = nullptr;
        server_->on_setting = nullptr;
    }
    traces_.clear();
    server_.reset();
    tk.set_error_sink(nullptr);
}

// This wraps fn as a Tk command and returns the command's name, for -command options and bind. A
// command does nothing once the window is closed. After fn, the window is refreshed unless fn
// closed it, as the close command does. The actions are kept in cmds_ alongside the window.
Value ServerWindow::cmd(std::function<void()> fn, std::string_view hint) {
    cmds_.push_back(tk.action(
        [this, fn = std::move(fn)] {
            if (closed_) return;
            fn();
            if (!closed_) refresh();
        },
        hint));
    return Value(cmds_.back().name());
}

// Each saved setting gets a Tk variable seeded from the server's value. A write trace on the
// variable copies every edit into the server's settings. The display variables follow, then rows 0
// to 14 of a two-column grid.
void ServerWindow::_build() {
    Server& s = *server_;
    for (const SettingSpec& spec : _SAVED) {
        const std::string name(spec.name);
        tk::Var v = tk.variable(Value(s.setting(name)));
        // The trace captures name and v by value because it runs long after this loop ends. It
        // skips writes made while on_setting is syncing.
        traces_.push_back(v.on_write([this, name, v] {
            if (!syncing_ && server_) server_->settings().set(name, v.str());
        }));
        vars.emplace(name, v);
    }
    sens_text = tk.variable(Value(""));
    meter_text = tk.variable(Value(""));
    status = tk.variable(Value(s.display.status));
    counts = tk.variable(Value(""));

    frame = root.make("ttk::frame", {"-padding", 12}, "server");
    frame.pack({"-fill", "both", "-expand", 1});
    // Column 1 (the controls) and row 12 (the log) take the extra width and height when the window
    // grows.
    frame.tcl({"grid", "columnconfigure", frame, 1, "-weight", 1});
    frame.tcl({"grid", "rowconfigure", frame, 12, "-weight", 1});

    // row places a label in column 0 and w in column 1, sticky "w". opts come after the defaults,
    // so a caller's "-sticky ew" overrides the default.
    auto row = [&](int r, const std::string& label, const Widget& w, std::vector<Value> opts = {}) {
        Widget l = frame.make("ttk::label", {"-text", label}, "lbl");
        l.grid({"-row", r, "-column", 0, "-sticky", "w", "-pady", 2, "-padx", Value::list({0, 10})});
        std::vector<Value> args{"grid", w, "-row", r, "-column", 1, "-sticky", "w"};
        args.insert(args.end(), opts.begin(), opts.end());
        tk.call(args);
    };
    // spin binds a spinbox to the setting named var. vars.at throws when var is not among _SAVED,
    // so each name used here must be a saved setting.
    auto spin = [&](const Widget& parent, const char* var, double from, double to, double step, int width,
                    const char* format) {
        return parent.make("ttk::spinbox", {"-textvariable", vars.at(var).name(), "-from", from, "-to", to,
                                            "-increment", step, "-width", width, "-format", format},
                           "spin");
    };
    // The combobox is readonly, so only the listed values can reach the setting through it.
    auto combo = [&](const char* var, const std::vector<std::string>& values) {
        return frame.make("ttk::combobox",
                          {"-textvariable", vars.at(var).name(), "-values", Value::list(values), "-state", "readonly"},
                          "combo");
    };
    const Value gray("gray40");

    // Row 0: trigger, reply and timing.
    Widget r0 = frame.make("ttk::frame", {}, "when");
    Widget l1 = r0.make("ttk::frame", {}, "line");
    l1.pack({"-anchor", "w"});
    l1.make("ttk::entry", {"-textvariable", vars.at("trigger").name(), "-width", 14}, "trigger").pack({"-side", "left"});
    l1.make("ttk::label", {"-text", "   send"}).pack({"-side", "left"});
    l1.make("ttk::entry", {"-textvariable", vars.at("reply").name(), "-width", 14}, "reply")
        .pack({"-side", "left", "-padx", 6});
    Widget l2 = r0.make("ttk::frame", {}, "line");
    l2.pack({"-anchor", "w", "-pady", Value::list({3, 0})});
    l2.make("ttk::label", {"-text", "wait"}).pack({"-side", "left"});
    spin(l2, "after_end", 0, 60, 0.5, 5, "%.1f").pack({"-side", "left", "-padx", 4});
    l2.make("ttk::label", {"-text", "s after the client's end tone;  if none comes, wait"}).pack({"-side", "left"});
    spin(l2, "delay", 0, 600, 5, 5, "%.0f").pack({"-side", "left", "-padx", 4});
    l2.make("ttk::label", {"-text", "s after the message"}).pack({"-side", "left"});
    row(0, "When a text message says", r0);

    // Row 1: station.
    Widget r1 = frame.make("ttk::frame", {}, "station");
    Widget c1 = r1.make("ttk::frame", {}, "line");
    c1.pack({"-anchor", "w"});
    c1.make("ttk::entry", {"-textvariable", vars.at("callsign").name(), "-width", 18}, "callsign")
        .pack({"-side", "left"});
    c1.make("ttk::checkbutton", {"-text", "Send in Morse code", "-variable", vars.at("morse").name()}, "morse")
        .pack({"-side", "left", "-padx", 12});
    c1.make("ttk::checkbutton",
            {"-text", "New callsign mechanics (data ID at the start and end)", "-variable", vars.at("id_new").name()},
            "idnew")
        .pack({"-side", "left", "-padx", 4});
    Widget c2 = r1.make("ttk::frame", {}, "line");
    c2.pack({"-anchor", "w", "-pady", Value::list({4, 0})});
    c2.make("ttk::checkbutton", {"-text", "Send my location (neighbourhood) with it:", "-variable", vars.at("loc_on").name()},
            "locon")
        .pack({"-side", "left"});
    loc_entry = c2.make("ttk::entry", {"-textvariable", vars.at("location").name(), "-width", 24}, "loc");
    loc_entry.pack({"-side", "left", "-padx", 6});
    c2.make("ttk::label", {"-text", "locator (AB12cd) or latitude, longitude", "-foreground", gray}, "hint")
        .pack({"-side", "left"});
    row(1, "Callsign", r1);
    // The location is normalized when the entry loses focus or on Return. Because this goes
    // through cmd, the window is refreshed afterwards.
    Value norm = cmd([this] { server_->_norm_location(); }, "norm");
    tk.call({"bind", loc_entry, "<FocusOut>", norm});
    tk.call({"bind", loc_entry, "<Return>", norm});

    // Rows 2-6: devices, level, lead-in, speed.
    desk::AudioSystem& audio = s.audio();
    in_dev_box = combo("in_dev", desk::device_choices("input", audio.devices()));
    row(2, "Input device", in_dev_box, {"-sticky", "ew"});
    // Choosing an input device restarts listening. The output device below has no binding: its
    // change reaches the settings only through the variable trace.
    tk.call({"bind", in_dev_box, "<<ComboboxSelected>>", cmd([this] { server_->restart_listening(); }, "indev")});
    row(3, "Output device", combo("out_dev", desk::device_choices("output", audio.devices())), {"-sticky", "ew"});
    row(4, "Output level",
        frame.make("ttk::scale", {"-from", MIN_LEVEL, "-to", MAX_LEVEL, "-variable", vars.at("level").name()}, "level"),
        {"-sticky", "ew"});
    row(5, "PTT lead-in (s)", spin(frame, "lead_in", 0, 5, 0.1, 6, "%.1f"));
    row(6, "Speed", combo("speed", desk::speed_choices()), {"-sticky", "ew"});

    // Row 7: VOX.
    Widget r7 = frame.make("ttk::frame", {}, "vox");
    r7.grid({"-row", 7, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady", 2});
    // Tk runs -command after the checkbutton has already toggled its variable. Whether key_box is
    // enabled follows d.key_box_enabled at the next refresh.
    r7.make("ttk::checkbutton",
            {"-text", "VOX keying tone (s)", "-variable", vars.at("vox").name(), "-command", cmd([this] { server_->on_vox(); }, "vox")},
            "voxbox")
        .pack({"-side", "left"});
    key_box = spin(r7, "key_s", 0, 15, 0.5, 6, "%.1f");
    key_box.pack({"-side", "left", "-padx", 8});

    // Row 8: gap and time-out.
    Widget r8 = frame.make("ttk::frame", {}, "gap");
    spin(r8, "pause_s", 0, tonecodec::MAX_PAUSE_S, 1, 6, "%.0f").pack({"-side", "left"});
    r8.make("ttk::label", {"-text", "Radio time-out (s)"}).pack({"-side", "left", "-padx", Value::list({16, 6})});
    spin(r8, "tot_s", 0, tonecodec::MAX_TOT_S, 5, 6, "%.0f").pack({"-side", "left"});
    row(8, "Gap between bursts (s)", r8);

    // Row 9: error correction.
    row(9, "Error correction", combo("fec", desk::FEC_CHOICES.labels()), {"-sticky", "ew"});

    // Row 10: sensitivity.
    Widget r10 = frame.make("ttk::frame", {}, "sens");
    r10.tcl({"grid", "columnconfigure", r10, 0, "-weight", 1});
    // The scale calls its command on every move. The text beside it shows d.sens_text as of the
    // following refresh.
    sens_scale = r10.make("ttk::scale", {"-from", 0.0, "-to", 1.0, "-variable", vars.at("sensitivity").name(),
                                         "-command", cmd([this] { server_->on_sensitivity(); }, "sens")},
                          "scale");
    sens_scale.grid({"-row", 0, "-column", 0, "-sticky", "ew"});
    r10.make("ttk::label", {"-textvariable", sens_text.name(), "-width", 24}, "senstext")
        .grid({"-row", 0, "-column", 1, "-padx", 8});
    row(10, "Sensitivity", r10, {"-sticky", "ew"});

    // Row 11: run button and meter.
    Widget r11 = frame.make("ttk::frame", {}, "run");
    r11.grid({"-row", 11, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady", Value::list({10, 4})});
    r11.tcl({"grid", "columnconfigure", r11, 1, "-weight", 1});
    run_btn = r11.make("ttk::button", {"-text", "Start server", "-command", cmd([this] { server_->toggle_server(); }, "run")},
                       "runbtn");
    run_btn.grid({"-row", 0, "-column", 0});
    // The meter's range is 0 to 100. refresh sets its -value from d.meter on every call.
    meter = r11.make("ttk::progressbar", {"-maximum", 100}, "meter");
    meter.grid({"-row", 0, "-column", 1, "-sticky", "ew", "-padx", 10});
    r11.make("ttk::label", {"-textvariable", meter_text.name(), "-width", 16}, "metertext").grid({"-row", 0, "-column", 2});

    // Rows 12-14: log, status, counts.
    log = frame.make("text", {"-width", 64, "-height", 12, "-wrap", "word", "-state", "disabled"}, "log");
    log.grid({"-row", 12, "-column", 0, "-columnspan", 2, "-sticky", "nsew", "-pady", 4});
    desk::style_log(log);
    frame.make("ttk::label", {"-textvariable", status.name(), "-wraplength", 620, "-justify", "left", "-font",
                              Value::list({Value(desk::font_family(root, "Segoe UI")), Value(10), Value("bold")})},
               "status")
        .grid({"-row", 13, "-column", 0, "-columnspan", 2, "-sticky", "w"});
    frame.make("ttk::label", {"-textvariable", counts.name(), "-foreground", gray}, "counts")
        .grid({"-row", 14, "-column", 0, "-columnspan", 2, "-sticky", "w"});
}

// Lines are dropped once the window is closed or the log widget is gone, for example lines logged
// during teardown.
void ServerWindow::add_log(const LogLine& line) {
    if (closed_ || !log.valid()) return;
    desk::append_log(log, line.stamp, line.text, line.tag);
}

// This runs only once. It starts the engine, retitles the window from the server, routes the
// window manager's close button to close(), shows the first state, and begins polling. The server
// itself starts START_DELAY_MS later. That timer clears its id when it fires, so close and the
// destructor do not cancel a timer that is already spent.
void ServerWindow::start() {
    if (started_) return;
    started_ = true;
    server_->start();
    root.tcl({"wm", "title", root, server_->title()});
    root.tcl({"wm", "protocol", root, "WM_DELETE_WINDOW", cmd([this] { close(); }, "close")});
    refresh();
    poll();
    start_timer_ = tk.after(START_DELAY_MS, [this] {
        start_timer_ = 0;
        if (closed_) return;
        server_->start_server();
        refresh();
    });
}

// poll_timer_ is cleared first because the timer that called this has fired. An engine failure is
// logged and a refresh failure goes to stderr, so neither stops the loop. The loop reschedules
// itself every Server::POLL_MS until the window closes.
void ServerWindow::poll() {
    poll_timer_ = 0;
    if (closed_) return;
    try {
        server_->poll();
    } catch (const std::exception& e) {
        server_->log_line("Error: " + describe_exception(e), "bad");
    }
    try {
        refresh();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", describe_exception(e).c_str());
    }
    if (!closed_) poll_timer_ = tk.after(Server::POLL_MS, [this] { poll(); });
}

// This copies server_->display into the widgets. Text variables and the button label are written
// only when they differ, so unchanged text causes no variable write. The meter value and key_box
// state are set on every call.
void ServerWindow::refresh() {
    if (closed_) return;
    const ServerDisplay& d = server_->display;
    auto put = [](const tk::Var& v, const std::string& text) {
        if (v.str() != text) v.set(text);
    };
    put(sens_text, d.sens_text);
    put(meter_text, d.meter_text);
    put(status, d.status);
    put(counts, d.counts);
    if (run_btn.cget("-text").str() != d.run_text) run_btn.configure({"-text", d.run_text});
    meter.configure({"-value", d.meter});
    key_box.configure({"-state", d.key_box_enabled ? "normal" : "disabled"});
}

// Repeated calls do nothing. The server closes first, then closed_ is set so that pending
// commands, poll and the start timer all return early. The timers are cancelled and zeroed so the
// destructor does not cancel them again. The root is destroyed last.
void ServerWindow::close() {
    if (closed_) return;
    server_->close();
    closed_ = true;
    if (poll_timer_) tk.cancel(poll_timer_);
    if (start_timer_) tk.cancel(start_timer_);
    poll_timer_ = start_timer_ = 0;
    root.destroy();
}

}  // namespace zelvo::answerbox
