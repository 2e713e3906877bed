// The Transmit tab: what it would send and its live preview, building the audio off the
// window thread, starting, playing, stopping and finishing a transmission, Save WAV.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "stationdesk.hpp"

namespace zelvo::desk {

using tk::Value;
namespace fs = std::filesystem;

// Turns the Transmit tab's settings into audio, plays it, saves it as WAV, and keeps the live
// preview of size and time on air up to date. On the window thread, _tx_job copies every widget
// value into a Job lambda. _build_async hands that lambda to BuildWorker and stores one done
// callback. _build_tick collects the result, restores the buttons and calls that callback.
// transmit's callback then calls _start_tx, which gives the samples to a Player whose reports
// reach the window only as TxDone/TxError on ui_q, while save_wav's callback writes a file.
// stop_tx cancels both the build and the playback. The flags playing, tx_id and last_info tie
// these steps together. read_to_send itself runs inside the file job, on the worker thread.
std::string read_to_send(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    // The error_code overloads keep a missing path from throwing here; if the size cannot be read,
    // the limit check is skipped and the open below reports the failure.
    std::error_code ec;
    if (fs::is_directory(path, ec)) throw InvalidValue("Cannot read " + name + ": it is a folder.");
    const auto size = fs::file_size(path, ec);
    if (!ec && size > tonecodec::FORMAT_MAX_BYTES)
        throw InvalidValue("File is too large (" + with_thousands(std::int64_t(size)) + " bytes; the limit is " +
                           with_thousands(std::int64_t(tonecodec::FORMAT_MAX_BYTES)) + ").");
    // errno is cleared so only an errno set by the open is reported; if the stream set none,
    // ENOENT (or EIO for a read) is named instead.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InvalidValue("Cannot read " + name + ": " + std::strerror(errno ? errno : ENOENT) + ".");
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading up to end of file sets eofbit and failbit as normal, so only badbit signals a real
    // read error.
    if (in.bad()) throw InvalidValue("Cannot read " + name + ": " + std::strerror(errno ? errno : EIO) + ".");
    return data;
}

// ---------------------------------------------------------------- building

std::optional<BuildWorker::Job> App::_tx_job() {
    tonecodec::TransmitOptions o;
    // The level is clamped to 0..1, and unparsable text gives DEFAULT_LEVEL: "1.5" becomes 1.0 and
    // "x" becomes DEFAULT_LEVEL.
    o.level = seconds_from(level.str(), tonecodec::DEFAULT_LEVEL, 1.0);
    o.lead_in = lead_in_s();
    const std::string cs = callsign.str();
    if (mode.str() == "text") {
        // The Tk index "end-1c" leaves out the newline the text widget always keeps at its end;
        // clean_text splits the text into what can be sent and the characters it dropped.
        auto cleaned = tonecodec::clean_text(message.call({"get", "1.0", "end-1c"}).str());
        // A message of only spaces, or only of characters that cannot be sent, counts as empty.
        if (strip(cleaned.text).empty()) {
            dialogs.show_info({.title = "Nothing to send", .text = "Type a message using the allowed characters.",
                               .parent = root.path()});
            return std::nullopt;
        }
        // This strict form may throw while the settings are read; _send_built and save_wav catch
        // it and show "Cannot build audio" before any build starts.
        o.path = _dm_path(true);
        o.timing = _timing();
        // Everything is captured by value, so the worker thread never touches a widget; the
        // cleaned text is moved in rather than copied.
        return [cs, text = std::move(cleaned.text), o] { return tonecodec::build_transmission(cs, text, o); };
    }
    const std::string path = file_path.str();
    if (path.empty()) {
        dialogs.show_info({.title = "Nothing to send", .text = "Choose a file first.", .parent = root.path()});
        return std::nullopt;
    }
    o.path = _dm_path(true);
    o.timing = _timing();
    // The file is read only when the worker runs the job, so a read error from read_to_send
    // becomes Result::error and is shown by _build_tick.
    return [cs, path, o] {
        const std::string data = read_to_send(path);
        return tonecodec::build_file_transmission(cs, fs::path(path).filename().string(), data, o);
    };
}

std::string App::_note(const tonecodec::TransmissionInfo& info) const { return tx_note(info, dm_to.str()); }

void App::_build_async(BuildWorker::Job job, std::function<void(tonecodec::Transmission)> done) {
    // Only one callback is held; a newer build replaces it, and BuildWorker::submit drops the
    // older job, so no result for the old callback arrives.
    _build_done = std::move(done);
    _builder->submit(std::move(job));
    // Save is disabled as well, so no second build can start while this one runs.
    for (const tk::Widget* w : {&tx_btn, &srv_send_btn, &id_btn, &save_btn})
        if (w->valid()) w->configure({"-state", "disabled"});
    // Stop stays usable during the build; stop_tx cancels the builder and clears _build_done.
    for (const tk::Widget* w : {&stop_btn, &srv_stop_btn})
        if (w->valid()) w->configure({"-state", "normal"});
    tx_status.set("Building the audio\u2026");
}

void App::_build_tick() {
    auto result = _builder->take();
    // Returns early while no result is ready, or when the only results are no longer wanted.
    if (!result) return;
    // The callback is taken out before it runs, so a result can never fire it twice.
    auto done = std::exchange(_build_done, nullptr);
    // If a transmission is still playing, its buttons stay as _start_tx left them; only Save is
    // enabled again.
    if (!playing) {
        for (const tk::Widget* w : {&tx_btn, &srv_send_btn, &id_btn})
            if (w->valid()) w->configure({"-state", "normal"});
        for (const tk::Widget* w : {&stop_btn, &srv_stop_btn})
            if (w->valid()) w->configure({"-state", "disabled"});
    }
    if (save_btn.valid()) save_btn.configure({"-state", "normal"});
    tx_status.set("");
    // On failure the error also stays in the status line after the dialog closes.
    if (!result->tx) {
        tx_status.set(result->error);
        dialogs.show_error({.title = "Cannot build audio", .text = result->error, .parent = root.path()});
        return;
    }
    if (done) done(std::move(*result->tx));
}

void App::transmit() { _send_built([this] { return _tx_job(); }, false); }

void App::_send_built(const std::function<std::optional<BuildWorker::Job>()>& make_job, bool server) {
    std::optional<BuildWorker::Job> job;
    try {
        job = make_job();
    } catch (const std::exception& e) {
        dialogs.show_error({.title = "Cannot build audio", .text = e.what(), .parent = root.path()});
        return;
    }
    // An empty job means _tx_job has already shown its own "Nothing to send" notice.
    if (!job) return;
    _build_async(std::move(*job), [this, server](tonecodec::Transmission tx) {
        // last_info must be set before _start_tx runs, because it throws InternalError when the
        // description is missing.
        last_info = tx.info;
        const std::string note = _note(tx.info);
        _start_tx(std::move(tx.audio), note, server);
    });
}

void App::save_wav(bool server) {
    std::optional<BuildWorker::Job> job;
    try {
        // If no server job maker is installed, the job stays empty and the method returns without
        // a message.
        if (server) job = _srv_job ? _srv_job() : std::nullopt;
        else job = _tx_job();
    } catch (const std::exception& e) {
        dialogs.show_error({.title = "Cannot build audio", .text = e.what(), .parent = root.path()});
        return;
    }
    if (!job) return;
    _build_async(std::move(*job), [this](tonecodec::Transmission tx) {
        last_info = tx.info;
        const std::string note = _note(tx.info);
        // The file dialog opens only after the audio is built; cancelling it discards the audio.
        auto path = dialogs.save_file({.title = "Save WAV",
                                       .parent = root.path(),
                                       .initial_file = "transmission.wav",
                                       .default_extension = ".wav",
                                       .types = {{"WAV audio", {"*.wav"}}}});
        if (!path || path->empty()) return;
        try {
            tonecodec::write_wav(*path, tx.audio);
        } catch (const std::exception& e) {
            dialogs.show_error({.title = "Cannot save file", .text = e.what(), .parent = root.path()});
            return;
        }
        tx_status.set("Saved " + *path + "  (" + note + ")");
    });
}

// ---------------------------------------------------------------- playing and stopping

bool App::_start_tx(std::vector<float> audio_data, const std::string& note, bool server, bool id_only, bool confirm) {
    // When _need_location reports true, nothing is changed and false is returned.
    if (_need_location(!confirm)) return false;
    if (!last_info) throw InternalError("a transmission was started without its description");
    // Duration is the sample count divided by the rate FS, so 2 × FS samples last 2.0 s.
    const double seconds = double(audio_data.size()) / tonecodec::FS;
    const double longest = last_info->longest_keyed_s;
    const double tot = tot_seconds();
    // Without confirm the checks are skipped; long_tx_question returns nothing unless the send is
    // long or one keyed stretch passes the time-out limit.
    if (confirm) {
        if (auto q = long_tx_question(seconds, last_info->bursts, longest, tot, tot_limit(), callsign.str())) {
            if (!dialogs.ask_yes_no({.title = "Long transmission", .text = *q, .parent = root.path(),
                                     .icon = tk::MessageIcon::warning}))
                return false;
        }
    }
    // Player reports carry this id, and stop_tx increments tx_id, so reports from an earlier run
    // no longer match tx_id.
    const std::int64_t tid = ++tx_id;
    if (server) {
        server_tx = true;
        // While sending to the server the receiver stays deaf indefinitely; the catch below and
        // stop_tx put deaf_until back to 0.
        deaf_until = std::numeric_limits<double>::infinity();
        if (!stream && audio.available()) start_listening(true);
        _reset_decoder();
    }
    try {
        if (!audio.available())
            throw InvalidValue("No audio playback available. Install the sound library or use Save WAV.");
        const std::optional<int> dev = device_index(out_dev.str());
        // The Player is made once and reused; its report runs on a playback thread, so it only
        // posts messages to ui_q.
        if (!_player)
            _player = std::make_unique<Player>(audio, [q = &ui_q](std::int64_t id, std::optional<std::string> error,
                                                                  bool nothing_sent) {
                if (error) q->put(TxError{id, std::move(*error), nothing_sent});
                else q->put(TxDone{id});
            });
        // The samples move into a shared const vector that the playback thread holds for as long
        // as it plays.
        _player->start(std::make_shared<const std::vector<float>>(std::move(audio_data)), dev, tid);
    } catch (const std::exception& e) {
        // The server flags set above are undone, so a failed start does not leave the receiver
        // deaf.
        server_tx = false;
        deaf_until = 0.0;
        dialogs.show_error({.title = "Cannot play", .text = e.what(), .parent = root.path()});
        return false;
    }
    const double t = now();
    // Keeps the ID clock as it was before this transmission changes it.
    _id_before = {last_id_t, comm_start, tx_count};
    // A new communication is backdated by since_id_s(t), so its clock continues from an earlier
    // callsign.
    if (!id_only && !comm_start) comm_start = t - since_id_s(t);
    pending_ids.clear();
    // id_times are offsets from the start; they become absolute times that take_ids later
    // consumes.
    for (double at : last_info->id_times) pending_ids.push_back(t + at);
    _ends_with_id = last_info->ends_with_id.value_or(false);
    id_only_tx = id_only;
    playing = true;
    // Callsign-only sends are not counted in tx_count.
    if (!id_only) ++tx_count;
    for (const tk::Widget* w : {&tx_btn, &srv_send_btn, &id_btn})
        if (w->valid()) w->configure({"-state", "disabled"});
    for (const tk::Widget* w : {&stop_btn, &srv_stop_btn})
        if (w->valid()) w->configure({"-state", "normal"});
    const char* prefix = id_only ? "Sending your callsign\u2026 " : server ? "Sending to the server\u2026 " : "Transmitting\u2026 ";
    tx_status.set(prefix + note);
    srv_status.set(prefix + note);
    return true;
}

void App::stop_tx() {
    // Bumping the id first makes any report from the run being stopped stale.
    ++tx_id;
    tcp->aborted();
    server_tx = false;
    deaf_until = 0.0;
    pending_ids.clear();
    // A pending close of the window is cancelled by Stop.
    if (closing) {
        closing = false;
        id_status.set("Closing cancelled.");
    }
    // The build is cancelled and its callback dropped, so audio still being built cannot start
    // playing after Stop.
    _builder->cancel();
    _build_done = nullptr;
    if (audio.available()) {
        // Before any Player exists, the audio system is stopped directly.
        if (_player) _player->stop_all();
        else audio.stop_all();
    }
    _tx_finished("Stopped.");
}

void App::_tx_finished(const std::string& status) {
    playing = false;
    // last_tx_end feeds auto_id_reason and channel_clear.
    last_tx_end = now();
    for (const tk::Widget* w : {&tx_btn, &srv_send_btn, &id_btn, &save_btn})
        if (w->valid()) w->configure({"-state", "normal"});
    for (const tk::Widget* w : {&stop_btn, &srv_stop_btn})
        if (w->valid()) w->configure({"-state", "disabled"});
    tx_status.set(status);
    srv_status.set(status);
}

// ---------------------------------------------------------------- preview

std::pair<std::string, bool> App::_time_text(const tonecodec::AirTimeEstimate& est, const std::string& note) const {
    return time_text(est, note, tot_seconds(), tot_limit());
}

void App::update_info() {
    srv_update_info();
    const StationSettings st = settings();
    const tonecodec::Profile& p = st.profile();
    const int fec_lvl = st.fec_level();
    // tones stays empty when no file size is known; the time line is then cleared instead of
    // estimated.
    std::optional<std::size_t> tones;
    std::optional<squeeze::CompressionInfo> info;
    std::string preview;
    if (mode.str() == "text") {
        const auto cleaned = tonecodec::clean_text(message.call({"get", "1.0", "end-1c"}).str());
        // The lenient path gives a placeholder address for a half-typed callsign, so the preview
        // keeps working and keeps the real frame length.
        const auto path = _dm_path(false);
        const auto plan = tonecodec::compress_text_plan(cleaned.text, st.comp_mode(), path, fec_lvl);
        info = plan.info;
        // Uncompressed text is framed as symbols; a compressed container is sized as a file named
        // TEXT_NAME.
        if (!plan.container)
            tones = tonecodec::frame_symbols(plan.text, path,
                                             fec_lvl ? std::optional(tonecodec::ExtParams{0, false, fec_lvl})
                                                     : std::nullopt)
                        .size();
        else
            tones = tonecodec::file_frame_length(squeeze::TEXT_NAME, plan.container->size(),
                                                 {.pathed = path.has_value(), .fec = fec_lvl});
        preview = std::to_string(utf8_length(cleaned.text)) + " characters.";
        // "Will be sent as" appears only when a lossy step really changed the text; it is cut to
        // 160 characters and marked with "...".
        if (plan.info.lossy && !plan.info.lossy->empty() && plan.text != cleaned.text)
            preview += "  Will be sent as: " + utf8_substr(plan.text, 0, 160) +
                       (utf8_length(plan.text) > 160 ? "..." : "");
        if (!cleaned.dropped.empty()) {
            preview += "  Cannot be sent, will be skipped:";
            for (const auto& c : cleaned.dropped) preview += " " + escaped_char(c);
        }
        preview += "\nAllowed: letters, digits, space and " + std::string(tonecodec::SYMBOLS) + " " +
                   std::string(tonecodec::PUNCT2) + "  (capitals and symbols take one extra shift tone, " +
                   std::string(tonecodec::PUNCT2) + " take two)";
    } else {
        const std::string path = file_path.str();
        std::optional<std::uint64_t> size;
        if (!path.empty()) {
            std::error_code ec;
            auto n = fs::file_size(path, ec);
            if (!ec) size = n;
        }
        if (!size) {
            char rate[32];
            // Bytes per second = bits / 8 / sym_s; for example, 4 bits per symbol at 0.1 s each
            // prints "5.0".
            std::snprintf(rate, sizeof rate, "%.1f", p.bits() / 8.0 / p.sym_s());
            preview = std::string("Choose a file. Files go out at about ") + rate + " bytes per second (over " +
                      with_thousands(p.warn_bytes()) + " bytes is more than usual at this speed).";
        } else {
            const std::string base = fs::path(path).filename().string();
            // When _file_plan gives nothing, the raw size is used and info stays empty, so no
            // compression note is added.
            FilePlan plan{base, *size, {}};
            if (auto got = _file_plan(path)) {
                plan = std::move(*got);
                info = plan.info;
            }
            tones = tonecodec::file_frame_length(
                plan.name, plan.bytes, {.pathed = _dm_path(false).has_value(), .bits = p.bits(), .fec = fec_lvl});
            preview = base + ": " + std::to_string(*size) + " bytes." + big_file_note(std::int64_t(plan.bytes), p);
        }
    }
    // Profiles are told apart by address, not by name.
    if (&p == &tonecodec::SLOW || &p == &tonecodec::SUPERSLOW || &p == &tonecodec::SLOWEST) {
        const std::string* name = SPEED_NAMES.find(p.name());
        preview += "\n" + (name ? *name : p.name()) + ": for weak or noisy signals, " +
                   std::to_string(p.sym() / tonecodec::NORMAL.sym()) +
                   "x slower than Normal. The receiver must be this version or newer; older ones do not hear it at "
                   "all.";
    }
    // A non-zero level indexes both FEC_NAMES and FEC_REPAIRS.
    if (fec_lvl)
        preview += "\nError correction " + std::string(tonecodec::FEC_NAMES[std::size_t(fec_lvl)]) + ": repairs about " +
                   std::string(FEC_REPAIRS[std::size_t(fec_lvl)]) +
                   " damaged bytes per block (twice that if the tones were simply not heard). The receiver must be "
                   "this version or newer; older ones report it as lost.";
    if (info) preview += comp_note(info);
    if (dm_on.to_bool())
        preview += strip(dm_to.str()).empty()
                       ? "\nDirect message: type the callsign it is for."
                       : "\nDirect message: not encrypted. Programs of this version hide it unless the callsign is "
                         "theirs; older ones show it, and any radio can hear it.";
    tx_info.set(preview);
    if (!tones) {
        tx_time.set("");
        return;
    }
    std::pair<std::string, bool> shown;
    try {
        tonecodec::TransmitOptions o;
        o.lead_in = st.lead_in_s();
        o.timing = _timing();
        // An InvalidValue from the estimate is shown in the time line and marked bad.
        shown = _time_text(tonecodec::estimate(callsign.str(), *tones, o));
    } catch (const InvalidValue& e) {
        shown = {e.what(), true};
    }
    tx_time.set(shown.first);
    const Palette pal = palette();
    // Air time or a keyed stretch beyond the limits turns the label to the "bad" colour.
    time_label.configure({"-foreground", shown.second ? pal["bad"] : pal["fg"]});
}

void App::on_mode() {
    const bool text = mode.str() == "text";
    // "grid remove" keeps the box's grid options, so a plain "grid" brings it back in the same
    // place.
    root.tcl({"grid", "remove", text ? file_box : text_box});
    root.tcl({"grid", text ? text_box : file_box});
    update_info();
}

void App::browse_file() {
    auto path = dialogs.open_file({.title = "File to send", .parent = root.path()});
    if (!path || path->empty()) return;
    file_path.set(*path);
    update_info();
}

void App::on_show_old() {
    // Turning old modes on needs confirmation; Cancel unticks the box again.
    if (show_old.to_bool() && !dialogs.ask_ok_cancel({.title = "Old modes", .text = OLD_MODES_WARNING,
                                                      .parent = root.path(), .icon = tk::MessageIcon::warning}))
        show_old.set(Value::boolean(false));
    const auto choices = speed_choices(show_old.to_bool());
    if (speed_box.valid()) speed_box.configure({"-values", Value::list(choices)});
    // If the chosen speed is no longer offered, it falls back to DEFAULT_SPEED.
    if (std::find(choices.begin(), choices.end(), speed.str()) == choices.end()) speed.set(DEFAULT_SPEED);
    update_info();
}

}  // namespace zelvo::desk
