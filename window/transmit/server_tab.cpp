// The Server tab: a request to a server path, with its live preview, and listening for
// the reply after it has gone out.
#include <algorithm>

#include "stationdesk.hpp"

namespace zelvo::desk {

using tk::Value;
using tk::Widget;
namespace fs = std::filesystem;

// Grid rows of f: the station strip in row 0, the "To the server" box in row 1, the listening
// section in row 2, then buttons, status and log either in the footer or from row 3 on. The Tk
// variables are made first because the widgets below bind to their names. The last steps hook path
// writes, set the job factory and fill the info lines.
void App::_build_srv(const Widget& f) {
    f.tcl({"grid", "columnconfigure", f, 0, "-weight", 1});
    path = var("");
    smode = var("text");
    sfile_path = var("");
    srv_status = var("Ready.");
    srv_info = var("");
    srv_time = var("");
    srv_path_note = var("");
    srv_meter_text = var("");
    const std::string mono = font_family(f, "Consolas");

    _build_station(f).grid({"-row", 0, "-column", 0, "-sticky", "ew"});

    Widget box = f.make("ttk::labelframe", {"-text", "To the server", "-padding", 8}, "server");
    box.grid({"-row", 1, "-column", 0, "-sticky", "ew", "-pady", 8});
    box.tcl({"grid", "columnconfigure", box, 1, "-weight", 1});
    box.make("ttk::label", {"-text", "Path"}).grid({"-row", 0, "-column", 0, "-sticky", "w", "-padx", Value::list({0, 10})});
    Widget path_row = box.make("ttk::frame");
    path_row.grid({"-row", 0, "-column", 1, "-sticky", "w"});
    path_row.make("ttk::entry", {"-textvariable", path.name(), "-width", 10, "-font", Value::list({mono, 12})})
        .pack({"-side", "left"});
    path_row.make("ttk::label", {"-textvariable", srv_path_note.name(), "-style", "Hint.TLabel", "-font", Value::list({mono, 10})})
        .pack({"-side", "left", "-padx", 10});
    box.make("ttk::label", {"-text", std::to_string(tonecodec::PATH_LEN) +
                                          " characters (a-z, 0-9, space), padded with spaces, sent right before the "
                                          "message, like the part after the / in a web address",
                            "-style", "Hint.TLabel", "-wraplength", 600, "-justify", "left"})
        .grid({"-row", 1, "-column", 1, "-sticky", "w"});
    box.make("ttk::label", {"-text", "Send"}).grid({"-row", 2, "-column", 0, "-sticky", "w", "-pady", Value::list({8, 0})});
    Widget modes = box.make("ttk::frame");
    modes.grid({"-row", 2, "-column", 1, "-sticky", "w", "-pady", Value::list({8, 0})});
    modes.make("ttk::radiobutton", {"-text", "Text", "-value", "text", "-variable", smode.name(), "-command", cmd([this] { on_smode(); })})
        .pack({"-side", "left"});
    modes.make("ttk::radiobutton", {"-text", "File", "-value", "file", "-variable", smode.name(), "-command", cmd([this] { on_smode(); })})
        .pack({"-side", "left", "-padx", 12});
    // Both the text box and the file box are built, but only the text box is gridded here (row 3),
    // to match smode's initial "text". on_smode swaps them into the same cell.
    stext_box = box.make("ttk::frame");
    smessage = stext_box.make("text", {"-width", 60, "-height", 3, "-wrap", "word"});
    style_log(smessage);
    smessage.pack({"-fill", "x", "-expand", 1});
    // Kept in cmds_ with the tab's other commands; every key release recounts the characters and
    // the air time.
    cmds_.push_back(tk.bind(smessage.path(), "<KeyRelease>", [this](const tk::Event&) { srv_update_info(); }));
    sfile_box = box.make("ttk::frame");
    sfile_box.tcl({"grid", "columnconfigure", sfile_box, 0, "-weight", 1});
    sfile_box.make("ttk::entry", {"-textvariable", sfile_path.name(), "-state", "readonly"}).grid({"-row", 0, "-column", 0, "-sticky", "ew"});
    sfile_box.make("ttk::button", {"-text", "Browse\u2026", "-command", cmd([this] { browse_srv_file(); })})
        .grid({"-row", 0, "-column", 1, "-padx", Value::list({6, 0})});
    stext_box.grid({"-row", 3, "-column", 1, "-sticky", "ew", "-pady", Value::list({4, 0})});
    srv_time_label = box.make("ttk::label", {"-textvariable", srv_time.name(), "-style", "Status.TLabel"});
    srv_time_label.grid({"-row", 4, "-column", 1, "-sticky", "w", "-pady", Value::list({6, 0})});
    box.make("ttk::label", {"-textvariable", srv_info.name(), "-style", "Hint.TLabel", "-wraplength", 600, "-justify", "left"})
        .grid({"-row", 5, "-column", 1, "-sticky", "w"});

    _build_listening(f).grid({"-row", 2, "-column", 0, "-sticky", "ew"});

    // The buttons, the status line and the log (where the reply shows) stay in view under
    // the page's scrolling part; the log takes the height left over.
    const Widget foot = ScrollFrame::footer_of(f, true);
    // With a footer, the bottom rows start at 0 inside it. Without one they continue in f at row
    // 3, so buttons go in row 3, status in row 4 and the log in row 5.
    const Widget& bottom = foot.valid() ? foot : f;
    const int row = foot.valid() ? 0 : 3;
    bottom.tcl({"grid", "columnconfigure", bottom, 0, "-weight", 1});
    // Only the log's row gets weight, so it takes whatever height is left.
    bottom.tcl({"grid", "rowconfigure", bottom, row + 2, "-weight", 1});
    Widget buttons = bottom.make("ttk::frame");
    buttons.grid({"-row", row, "-column", 0, "-sticky", "w", "-pady", Value::list({foot.valid() ? 6 : 12, 4})});
    srv_send_btn = buttons.make("ttk::button", {"-text", "Send to server", "-style", "Accent.TButton",
                                                "-command", cmd([this] { send_to_server(); })});
    srv_send_btn.pack({"-side", "left"});
    // Stop starts disabled.
    srv_stop_btn = buttons.make("ttk::button", {"-text", "Stop", "-command", cmd([this] { stop_tx(); }), "-state", "disabled"});
    srv_stop_btn.pack({"-side", "left", "-padx", 8});
    srv_listen_btn = buttons.make("ttk::button", {"-text", "Start listening", "-command", cmd([this] { toggle_listen(); })});
    srv_listen_btn.pack({"-side", "left"});
    // Listening cannot be started when no audio device is available.
    if (!audio.available()) srv_listen_btn.configure({"-state", "disabled"});
    buttons.make("ttk::button", {"-text", "Save WAV\u2026", "-command", cmd([this] { save_wav(true); })})
        .pack({"-side", "left", "-padx", 8});
    buttons.make("ttk::button", {"-text", "Clear", "-command", cmd([this] { clear_log(); })}).pack({"-side", "left"});

    Widget status_row = bottom.make("ttk::frame");
    status_row.grid({"-row", row + 1, "-column", 0, "-sticky", "ew"});
    status_row.tcl({"grid", "columnconfigure", status_row, 0, "-weight", 1});
    srv_status_label = status_row.make("ttk::label", {"-textvariable", srv_status.name(), "-style", "Status.TLabel", "-wraplength", 480, "-justify", "left"});
    srv_status_label.grid({"-row", 0, "-column", 0, "-sticky", "w"});
    srv_meter = status_row.make("ttk::progressbar", {"-orient", "horizontal", "-maximum", 100, "-length", 140}, "meter");
    srv_meter.grid({"-row", 0, "-column", 1, "-padx", 8});
    status_row.make("ttk::label", {"-textvariable", srv_meter_text.name(), "-width", 16}).grid({"-row", 0, "-column", 2});

    // In the footer the log starts at 3 lines, since it shares the fixed area; otherwise at 8.
    srv_log = bottom.make("text", {"-width", 60, "-height", foot.valid() ? 3 : 8, "-wrap", "word", "-state", "disabled"}, "log");
    style_log(srv_log);
    srv_log.grid({"-row", row + 2, "-column", 0, "-sticky", "nsew", "-pady", Value::list({6, 0})});
    logs.push_back(srv_log);

    _srv_job = [this] { return _make_srv_job(); };
    // keep holds the subscription, so every write to path runs _fix_path.
    keep(path.on_write([this] { _fix_path(); }));
    on_vox();
    srv_update_info();
}

// Lower-cases the input, decodes it as UTF-8 and keeps only ASCII characters found in PATH_CHARS,
// up to PATH_LEN characters. For example, "A-b" becomes "ab" when '-' is not in PATH_CHARS.
void App::_fix_path() {
    const std::string raw = path.str();
    std::string fixed;
    for (char32_t c : utf8_decode(to_lower(raw))) {
        // The length is checked before appending, so the result never exceeds PATH_LEN characters.
        if (utf8_length(fixed) >= tonecodec::PATH_LEN) break;
        if (c < 128 && std::string_view(tonecodec::PATH_CHARS).find(char(c)) != std::string_view::npos) fixed += char(c);
    }
    if (fixed != raw) path.set(fixed);  // runs this again, which finds nothing to change
    srv_update_info();
}

// grid remove hides a box but remembers its grid options. Both boxes use row 3, column 1, so only
// one is visible at a time.
void App::on_smode() {
    if (smode.str() == "text") {
        sfile_box.tcl({"grid", "remove", sfile_box});
        stext_box.grid({"-row", 3, "-column", 1, "-sticky", "ew", "-pady", Value::list({4, 0})});
    } else {
        stext_box.tcl({"grid", "remove", stext_box});
        sfile_box.grid({"-row", 3, "-column", 1, "-sticky", "ew", "-pady", Value::list({4, 0})});
    }
    srv_update_info();
}

void App::browse_srv_file() {
    auto chosen = dialogs.open_file({.title = "File to send to the server", .parent = root.path()});
    // A cancelled or empty choice leaves the current file and the info unchanged.
    if (!chosen || chosen->empty()) return;
    sfile_path.set(*chosen);
    srv_update_info();
}

// Reads every widget value now and returns a closure holding copies, so the build itself needs no
// widgets. Returns none, after telling the operator why, when there is nothing to send.
std::optional<BuildWorker::Job> App::_make_srv_job() {
    tonecodec::TransmitOptions o;
    o.level = seconds_from(level.str(), tonecodec::DEFAULT_LEVEL, 1.0);
    o.lead_in = lead_in_s();
    o.path = path.str();
    o.end_tone_s = tonecodec::END_TONE_S;
    o.timing = _timing();
    const std::string cs = callsign.str();
    if (smode.str() == "text") {
        // "end-1c" leaves out the newline Tk keeps after the last line.
        auto cleaned = tonecodec::clean_text(smessage.call({"get", "1.0", "end-1c"}).str());
        // A message that is only white space after cleaning counts as empty.
        if (strip(cleaned.text).empty()) {
            dialogs.show_info({.title = "Nothing to send", .text = "Type a message using the allowed characters.",
                               .parent = root.path()});
            return std::nullopt;
        }
        return [cs, text = std::move(cleaned.text), o] { return tonecodec::build_transmission(cs, text, o); };
    }
    const std::string file = sfile_path.str();
    if (file.empty()) {
        dialogs.show_info({.title = "Nothing to send", .text = "Choose a file first.", .parent = root.path()});
        return std::nullopt;
    }
    return [cs, file, o] {
        // The file is read when the job runs, not when it is made, so a change to the file after
        // choosing it is still picked up.
        const std::string data = read_to_send(file);
        return tonecodec::build_file_transmission(cs, fs::path(file).filename().string(), data, o);
    };
}

void App::send_to_server() { _send_built([this] { return _make_srv_job(); }, true); }

// When the TCP side has a transmission pending, after_send is called and the status and log
// messages below are left out. start_listening is only tried when there is no stream yet.
void App::_after_server_send() {
    server_tx = false;
    const bool pending = tcp->tx_pending;
    if (pending) tcp->after_send();
    if (!stream && !start_listening(pending)) {
        // The receiver is not left deaf for ever: listening started later hears at once.
        deaf_until = 0.0;
        if (!pending) srv_status.set("Sent, but the input device could not be opened, so nothing is listening.");
        return;
    }
    // The decoder and the queued input are cleared, and deaf_until is set SERVER_GUARD_S past now.
    _reset_decoder();
    in_q.clear();
    deaf_until = now() + SERVER_GUARD_S;
    if (pending) return;
    srv_status.set("Sent. Listening for the server's reply\u2026");
    log_line("Sent to the server. Listening for the reply.", "note");
}

// Returns at once until the tab's widgets exist, because _fix_path can trigger this before the
// build has finished. First works out the symbol count for text or file, then the air time;
// without a count the time line is cleared.
void App::srv_update_info() {
    if (!srv_time.valid()) return;
    const StationSettings st = settings();
    // Shows the path as clean_path will send it.
    srv_path_note.set("sent as '" + tonecodec::clean_path(path.str()).text + "'");
    const int fec_lvl = st.fec_level();
    const tonecodec::Profile& p = st.profile();
    std::optional<std::size_t> tones;
    std::string info;
    // The request goes out with the compression of the settings, so the count does too:
    // the air time shown is the air time used.
    if (smode.str() == "text") {
        const auto cleaned = tonecodec::clean_text(smessage.call({"get", "1.0", "end-1c"}).str());
        const std::optional<std::string> srv_path = path.str();
        // When compression yields no container, the plain text is framed directly. Otherwise the
        // container is sized as a file frame named squeeze::TEXT_NAME.
        const auto plan = tonecodec::compress_text_plan(cleaned.text, st.comp_mode(), srv_path, fec_lvl);
        if (!plan.container)
            tones = tonecodec::frame_symbols(plan.text, srv_path,
                                             fec_lvl ? std::optional(tonecodec::ExtParams{0, false, fec_lvl}) : std::nullopt)
                        .size();
        else
            tones = tonecodec::file_frame_length(squeeze::TEXT_NAME, plan.container->size(), {.pathed = true, .fec = fec_lvl});
        info = std::to_string(utf8_length(cleaned.text)) + " characters.";
        if (!cleaned.dropped.empty()) {
            info += "  Cannot be sent, will be skipped:";
            for (const auto& c : cleaned.dropped) info += " " + escaped_char(c);
        }
    } else {
        const std::string file = sfile_path.str();
        std::optional<std::uint64_t> size;
        if (!file.empty()) {
            std::error_code ec;
            // The error_code overloads do not throw. A size is kept only when the call succeeded
            // and the path is a regular file, so a missing file or a directory leads to the
            // "Choose a file" hint.
            auto n = fs::file_size(file, ec);
            if (!ec && fs::is_regular_file(file, ec)) size = n;
        }
        if (!size) {
            info = "Choose a file (over " + with_thousands(p.warn_bytes()) + " bytes is more than usual at this speed).";
        } else {
            const std::string base = fs::path(file).filename().string();
            FilePlan plan{base, *size, {}};
            // A plan from _file_plan replaces both the name and the byte count; without one, the
            // bare file name and its size on disk are used.
            if (auto got = _file_plan(file)) plan = std::move(*got);
            tones = tonecodec::file_frame_length(plan.name, plan.bytes, {.pathed = true, .bits = p.bits(), .fec = fec_lvl});
            info = base + ": " + std::to_string(*size) + " bytes." + big_file_note(std::int64_t(*size), p);
        }
    }
    srv_info.set(info);
    if (!tones) {
        srv_time.set("");
        return;
    }
    std::pair<std::string, bool> shown;
    // estimate may throw InvalidValue; its message takes the place of the time and is flagged as
    // bad.
    try {
        tonecodec::TransmitOptions o;
        o.lead_in = st.lead_in_s();
        o.end_tone_s = tonecodec::END_TONE_S;
        o.timing = _timing();
        shown = _time_text(tonecodec::estimate(callsign.str(), *tones, o), " (includes the end tone)");
    } catch (const InvalidValue& e) {
        shown = {e.what(), true};
    }
    srv_time.set(shown.first);
    const Palette pal = palette();
    // The flag picks the palette's "bad" colour over the normal foreground.
    srv_time_label.configure({"-foreground", shown.second ? pal["bad"] : pal["fg"]});
}

}  // namespace zelvo::desk
