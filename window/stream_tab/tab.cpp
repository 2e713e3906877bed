// The tab's Tk widgets: the layout and the panel that maps the driving code's fields to
// Tk variables and widgets.
#include <ctime>
#include <stdexcept>

#include "deskstyle.hpp"
#include "streampanel.hpp"

namespace zelvo::streampanel {

using tk::Value;
using tk::Widget;

namespace {

// Fixed hint and warning texts shown as wrapped labels in the Connection frame and the bridge
// frame.
constexpr const char* CONNECTION_HINT =
    "A connection is a reliable, ordered stream between two stations, built like TCP: a handshake, numbered "
    "bytes, acknowledgements, repeats of anything that was lost, and a closing handshake. The other station "
    "needs this program (v3.2 or later) with \"Accept connections\" ticked.";
constexpr const char* TEST_WARNING =
    "Not tested over the air yet: Server 2.0 has only been tried in simulation. Expect rough edges, and please "
    "report what happens (Feedback button).";
constexpr const char* BRIDGE_HINT =
    "A plain byte stream on 127.0.0.1 (this computer only; nothing else can connect). Everything the radio "
    "connection receives is sent to every connected program, and everything they write goes out over the radio "
    "on the open connection (it needs a location, like any transmission, and a program that writes while there "
    "is no open connection simply waits). Try: telnet 127.0.0.1 <port>. Any program on this computer can "
    "transmit through it while this is ticked. The browser client (zelvo_client.html) is a web page served on "
    "the second port: it connects to a station, asks its web server for pages and draws them as they arrive.";

// The local wall-clock time as a "[HH:MM:SS] " prefix for each log line. localtime_r fills a
// caller-owned tm, so no static buffer is shared; the 11 characters and the terminator fit in the
// 16-byte buffer.
std::string clock_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "[%H:%M:%S] ", &tm);
    return buf;
}

}  // namespace

// The Panel that build() makes: each Field and Flag maps to a Tk variable, while the send box, log
// and three buttons are widgets. Lookups use at(), so a Field or Flag with no variable would throw
// std::out_of_range; build() creates a variable for every one of them.
struct Tcp2Tab::TkPanel : Panel {
    explicit TkPanel(tk::Interp& i) : tk(i) {}
    std::string get(Field f) const override { return fields.at(f).str(); }
    void set(Field f, const std::string& value) override { fields.at(f).set(value); }
    bool flag(Flag f) const override { return flags.at(f).to_bool(); }
    void set_flag(Flag f, bool on) override { flags.at(f).set(Value::boolean(on)); }
    // "end-1c" leaves out the newline a Tk text widget always keeps at its end, so an empty box
    // gives empty text.
    std::string send_text() const override { return send_box.call({"get", "1.0", "end-1c"}).str(); }
    void clear_send_text() override { send_box.call({"delete", "1.0", "end"}); }
    void line(const std::string& text, const std::string& tag) override {
        // A line written while the log widget is not valid is dropped rather than raising an
        // error.
        if (!log.valid()) return;
        desk::append_log(log, clock_stamp(), text, tag);
    }
    // With no valid log, the log text is empty.
    std::string log_text() const override { return log.valid() ? log.call({"get", "1.0", "end-1c"}).str() : ""; }
    void buttons(bool c, bool d, bool s) override {
        connect_btn.configure({"-state", c ? "normal" : "disabled"});
        disconnect_btn.configure({"-state", d ? "normal" : "disabled"});
        send_btn.configure({"-state", s ? "normal" : "disabled"});
    }

    tk::Interp& tk;
    std::map<Field, tk::Var> fields;
    std::map<Flag, tk::Var> flags;
    Widget send_box, log, connect_btn, disconnect_btn, send_btn;
};

// Only a panel made by build() has Tk variables. With a MemoryPanel from attach(), or no panel at
// all, the dynamic_cast gives null and this throws std::logic_error; send_widget() does the same.
tk::Var Tcp2Tab::field_var(Field f) const {
    const auto* ui = dynamic_cast<const TkPanel*>(panel_.get());
    if (!ui) throw std::logic_error("the stream tab has no Tk boxes");
    return ui->fields.at(f);
}

Widget Tcp2Tab::send_widget() const {
    const auto* ui = dynamic_cast<const TkPanel*>(panel_.get());
    if (!ui) throw std::logic_error("the stream tab has no Tk boxes");
    return ui->send_box;
}

// Creates every variable first so the layout can name them, then fills rows 0 to 4 of parent, then
// places the status line and log. attach() comes last, so the driving code sees no panel until
// every widget it reaches through TkPanel exists.
void Tcp2Tab::build(tk::Interp& tk, const Widget& parent) {
    auto p = std::make_unique<TkPanel>(tk);
    TkPanel& ui = *p;
    for (Field f : {Field::peer, Field::port, Field::listen_port, Field::mss, Field::tries, Field::bridge_port,
                    Field::web_port, Field::status, Field::bridge_status})
        ui.fields[f] = tk.variable("");
    for (Flag f : {Flag::listen_on, Flag::echo, Flag::bridge_on, Flag::web_on}) ui.flags[f] = tk.variable("0");
    // These give the Tcl variable names that -textvariable and -variable bind to, so a widget and
    // its Field share one value.
    auto var = [&](Field f) { return ui.fields[f].name(); };
    auto flagvar = [&](Flag f) { return ui.flags[f].name(); };
    // Each callback becomes a Tk command kept in cmds_, which keeps it alive as long as the tab.
    // The lambdas capture this, so a command runs the tab's handler on the window thread.
    auto action = [&](std::function<void()> fn) {
        cmds_.push_back(tk.action(std::move(fn), "streamtab"));
        return Value(cmds_.back());
    };
    const desk::Palette pal = desk::palette();

    // Column 0 takes spare width, so each frame stretches across the tab.
    parent.tcl({"grid", "columnconfigure", parent, 0, "-weight", 1});

    host.build_station(parent).grid({"-row", 0, "-column", 0, "-sticky", "ew"});

    Widget cf = parent.make("ttk::labelframe", {"-text", "Connection", "-padding", 8}, "conn");
    cf.grid({"-row", 1, "-column", 0, "-sticky", "ew", "-pady", 8});
    // Column 5, the Disconnect button's column, takes the frame's spare width, so the entries and
    // buttons keep their natural sizes.
    cf.tcl({"grid", "columnconfigure", cf, 5, "-weight", 1});
    cf.make("ttk::label", {"-text", "Connect to callsign"}).grid({"-row", 0, "-column", 0, "-sticky", "w"});
    cf.make("ttk::entry", {"-textvariable", var(Field::peer), "-width", 14}, "peer")
        .grid({"-row", 0, "-column", 1, "-padx", 8});
    cf.make("ttk::label", {"-text", "port"}).grid({"-row", 0, "-column", 2, "-sticky", "w"});
    // Port values in the spinboxes run from 0 to 255, for both the connect port and the listening
    // port.
    cf.make("ttk::spinbox", {"-textvariable", var(Field::port), "-from", 0, "-to", 255, "-width", 5}, "port")
        .grid({"-row", 0, "-column", 3, "-padx", 8});
    ui.connect_btn = cf.make("ttk::button", {"-text", "Connect", "-style", "Accent.TButton", "-command",
                                             action([this] { on_connect(); })}, "connect");
    ui.connect_btn.grid({"-row", 0, "-column", 4, "-padx", Value::list({8, 0})});
    // Disconnect starts disabled; panel buttons() later sets the state of all three buttons
    // together.
    ui.disconnect_btn = cf.make("ttk::button", {"-text", "Disconnect", "-state", "disabled", "-command",
                                                action([this] { on_disconnect(); })}, "disconnect");
    ui.disconnect_btn.grid({"-row", 0, "-column", 5, "-sticky", "w", "-padx", 8});
    // The checkbutton flips its variable before running the command, so on_listen() reads the new
    // value of Flag::listen_on.
    cf.make("ttk::checkbutton", {"-text", "Accept connections on port", "-variable", flagvar(Flag::listen_on),
                                 "-command", action([this] { on_listen(); })}, "listen")
        .grid({"-row", 1, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady", Value::list({8, 0})});
    cf.make("ttk::spinbox", {"-textvariable", var(Field::listen_port), "-from", 0, "-to", 255, "-width", 5}, "lport")
        .grid({"-row", 1, "-column", 2, "-columnspan", 2, "-sticky", "w", "-pady", Value::list({8, 0}), "-padx",
               Value::list({0, 8})});
    cf.make("ttk::checkbutton", {"-text", "Echo back what arrives", "-variable", flagvar(Flag::echo)}, "echo")
        .grid({"-row", 1, "-column", 4, "-columnspan", 2, "-sticky", "w", "-pady", Value::list({8, 0}), "-padx",
               Value::list({8, 0})});
    cf.make("ttk::label", {"-text", CONNECTION_HINT, "-style", "Hint.TLabel", "-wraplength", 640, "-justify", "left"})
        .grid({"-row", 2, "-column", 0, "-columnspan", 6, "-sticky", "w", "-pady", Value::list({8, 0})});
    cf.make("ttk::label", {"-text", TEST_WARNING, "-foreground", pal["bad"], "-wraplength", 640, "-justify", "left"})
        .grid({"-row", 3, "-column", 0, "-columnspan", 6, "-sticky", "w", "-pady", Value::list({8, 0})});

    Widget sf = parent.make("ttk::labelframe", {"-text", "Stream", "-padding", 8}, "stream");
    sf.grid({"-row", 2, "-column", 0, "-sticky", "ew"});
    sf.tcl({"grid", "columnconfigure", sf, 0, "-weight", 1});
    // The send box is a multi-line Tk text widget rather than a ttk entry, so it can hold several
    // lines.
    ui.send_box = sf.make("text", {"-width", 60, "-height", 3, "-wrap", "word"}, "out");
    desk::style_log(ui.send_box);
    ui.send_box.grid({"-row", 0, "-column", 0, "-sticky", "ew"});
    // Ctrl+Return in the send box runs on_send(). The trailing "; break" stops the text widget's
    // own binding from also inserting a newline.
    cmds_.push_back(tk.action([this] { on_send(); }, "streamsend"));
    ui.send_box.tcl({"bind", ui.send_box, "<Control-Return>", cmds_.back().name() + "; break"});
    Widget col = sf.make("ttk::frame");
    col.grid({"-row", 0, "-column", 1, "-sticky", "n", "-padx", Value::list({8, 0})});
    ui.send_btn = col.make("ttk::button", {"-text", "Send", "-command", action([this] { on_send(); })}, "send");
    ui.send_btn.pack({"-fill", "x"});
    col.make("ttk::button", {"-text", "Send file\u2026", "-command", action([this] { on_send_file(); })}, "sendfile")
        .pack({"-fill", "x", "-pady", Value::list({4, 0})});
    col.make("ttk::button", {"-text", "Save received\u2026", "-command", action([this] { on_save(); })}, "save")
        .pack({"-fill", "x", "-pady", Value::list({4, 0})});
    Widget opts = sf.make("ttk::frame");
    opts.grid({"-row", 1, "-column", 0, "-columnspan", 2, "-sticky", "w", "-pady", Value::list({6, 0})});
    opts.make("ttk::label", {"-text", "Bytes per segment"}).pack({"-side", "left"});
    // The segment size steps by 20, from 20 up to stream::MAX_MSS.
    opts.make("ttk::spinbox", {"-textvariable", var(Field::mss), "-from", 20, "-to", stream::MAX_MSS, "-increment",
                               20, "-width", 6}, "mss")
        .pack({"-side", "left", "-padx", Value::list({6, 18})});
    opts.make("ttk::label", {"-text", "Tries before giving up"}).pack({"-side", "left"});
    opts.make("ttk::spinbox", {"-textvariable", var(Field::tries), "-from", 1, "-to", 20, "-width", 4}, "tries")
        .pack({"-side", "left", "-padx", 6});

    // The window's listening box sits at row 3, between the stream frame and the bridge frame.
    host.build_listening(parent).grid({"-row", 3, "-column", 0, "-sticky", "ew", "-pady", Value::list({8, 0})});

    Widget bf = parent.make("ttk::labelframe", {"-text", "Other programs on this computer", "-padding", 8}, "bridge");
    bf.grid({"-row", 4, "-column", 0, "-sticky", "ew", "-pady", Value::list({8, 0})});
    bf.tcl({"grid", "columnconfigure", bf, 3, "-weight", 1});
    bf.make("ttk::checkbutton", {"-text", "Let programs on this computer use the connection", "-variable",
                                 flagvar(Flag::bridge_on), "-command", action([this] { on_bridge(); })}, "rawon")
        .grid({"-row", 0, "-column", 0, "-sticky", "w"});
    bf.make("ttk::label", {"-text", "Port"}).grid({"-row", 0, "-column", 1, "-padx", Value::list({14, 4})});
    // Bridge and browser ports are limited to 1024 through 65535 in the spinbox.
    Widget rawport = bf.make("ttk::spinbox", {"-textvariable", var(Field::bridge_port), "-from", 1024, "-to", 65535,
                                              "-width", 7}, "rawport");
    rawport.grid({"-row", 0, "-column", 2, "-sticky", "w"});
    // Pressing Return in a port box applies the bridge settings, as toggling a checkbutton does.
    // bind needs a command name, so a separate command is registered for each box.
    cmds_.push_back(tk.action([this] { on_bridge(); }, "streamraw"));
    rawport.tcl({"bind", rawport, "<Return>", cmds_.back().name()});
    bf.make("ttk::checkbutton", {"-text", "Also serve the browser client", "-variable", flagvar(Flag::web_on),
                                 "-command", action([this] { on_bridge(); })}, "webon")
        .grid({"-row", 1, "-column", 0, "-sticky", "w", "-pady", Value::list({4, 0})});
    bf.make("ttk::label", {"-text", "Port"})
        .grid({"-row", 1, "-column", 1, "-padx", Value::list({14, 4}), "-pady", Value::list({4, 0})});
    Widget webport = bf.make("ttk::spinbox", {"-textvariable", var(Field::web_port), "-from", 1024, "-to", 65535,
                                              "-width", 7}, "webport");
    webport.grid({"-row", 1, "-column", 2, "-sticky", "w", "-pady", Value::list({4, 0})});
    cmds_.push_back(tk.action([this] { on_bridge(); }, "streamweb"));
    webport.tcl({"bind", webport, "<Return>", cmds_.back().name()});
    bf.make("ttk::button", {"-text", "Open in browser", "-command", action([this] { on_open_browser(); })}, "open")
        .grid({"-row", 1, "-column", 3, "-sticky", "w", "-padx", Value::list({10, 0}), "-pady", Value::list({4, 0})});
    // The bridge status label shows Field::bridge_status through its variable, so setting that
    // field updates the label.
    bf.make("ttk::label", {"-textvariable", var(Field::bridge_status), "-style", "Hint.TLabel", "-wraplength", 640,
                           "-justify", "left"})
        .grid({"-row", 2, "-column", 0, "-columnspan", 4, "-sticky", "w", "-pady", Value::list({4, 0})});
    bf.make("ttk::label", {"-text", BRIDGE_HINT, "-style", "Hint.TLabel", "-wraplength", 640, "-justify", "left"})
        .grid({"-row", 3, "-column", 0, "-columnspan", 4, "-sticky", "w", "-pady", Value::list({4, 0})});

    // The status line and the log stay in view under the page's scrolling part; the log
    // takes the height left over.
    const Widget foot = desk::ScrollFrame::footer_of(parent, true);
    // When parent has a scroll footer, the status line and log go at rows 0 and 1 of the footer.
    // Otherwise they go at rows 5 and 6 of parent, under the bridge frame.
    const Widget& bottom = foot.valid() ? foot : parent;
    const int row = foot.valid() ? 0 : 5;
    bottom.tcl({"grid", "columnconfigure", bottom, 0, "-weight", 1});
    bottom.tcl({"grid", "rowconfigure", bottom, row + 1, "-weight", 1});
    Widget st = bottom.make("ttk::frame");
    // The gap above the status line is 6 pixels inside a footer and 8 pixels otherwise.
    st.grid({"-row", row, "-column", 0, "-sticky", "ew", "-pady", Value::list({foot.valid() ? 6 : 8, 0})});
    st.tcl({"grid", "columnconfigure", st, 0, "-weight", 1});
    st.make("ttk::label", {"-textvariable", var(Field::status), "-style", "Status.TLabel", "-wraplength", 640,
                           "-justify", "left"}, "status")
        .grid({"-row", 0, "-column", 0, "-sticky", "w"});

    // The log is disabled so the user cannot type into it. It is 3 lines high in the footer, where
    // space is short, and 10 lines high otherwise.
    ui.log = bottom.make("text", {"-width", 60, "-height", foot.valid() ? 3 : 10, "-wrap", "word", "-state", "disabled"},
                         "log");
    desk::style_log(ui.log);
    ui.log.grid({"-row", row + 1, "-column", 0, "-sticky", "nsew", "-pady", Value::list({6, 0})});
    // Adds the log to the window's list of log boxes.
    host.add_log(ui.log);

    // The panel is attached only now, after the log and buttons exist.
    attach(std::move(p));
}

}  // namespace zelvo::streampanel
