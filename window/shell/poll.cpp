// The operator window's poll loop, which hands the workers' messages on and gives every
// part its turn, and closing, which waits for a clear channel to send the callsign.
#include <algorithm>

#include "stationdesk.hpp"

namespace zelvo::desk {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------- poll loop

void App::poll() {
    if (poll_timer_) tk.cancel(poll_timer_);  // a direct call replaces the pending tick
    poll_timer_ = 0;
    ++polls;
    // again starts true so that a tick that throws still reschedules; only a false result from
    // poll_tick or a closed window ends the loop.
    bool again = true;
    try {
        again = poll_tick();
    } catch (const std::exception& e) {
        // One failed tick must not stop the window: report it and keep polling.
        try {
            log_line("Internal error in the poll loop: " + describe_exception(e), "bad");
        } catch (const std::exception&) {
        }
    }
    // The next tick is scheduled only after this one has finished, so ticks never overlap;
    // _really_close sets closed_, so a tick that closed the window schedules nothing.
    if (again && !closed_) poll_timer_ = tk.after(POLL_MS, [this] { poll(); });
}

bool App::poll_tick() {
    // Worker messages are drained first; one that closes the window sets ended, and the tick
    // returns false at once so poll stops rescheduling.
    while (auto m = ui_q.try_get()) {
        bool ended = false;
        handle_message(*m, ended);
        if (ended) return false;
    }
    // Each notice from the settings file gets its own warning dialog on the tick it is found.
    for (const std::string& notice : sitelink::take_state_notices(opts_.state_path))
        dialogs.show_info({.title = "Settings", .text = notice, .parent = root.path(), .icon = tk::MessageIcon::warning});
    _build_tick();
    if (stream) pump_audio();
    else if (rx_threaded) _rx_collect();  // what was heard before listening stopped
    _decode_collect();
    tcp->tick();
    tick_id();
    auto_id_tick();
    if (online) _online_tick();
    // A found update waits in _pending_update, across as many ticks as needed, until nothing is
    // playing and the window is not closing.
    if (_pending_update && !playing && !closing) {
        Json info = std::move(*_pending_update);
        _pending_update.reset();
        _offer_update(info);
    }
    if (closing && !playing) {
        double t = now();
        // Quiet time counts from the later of when closing began and the last busy moment.
        // Example: close at t=100, channel last busy at t=103, now t=105: quiet is 2 s, compared
        // against CLEAR_S.
        double quiet = t - std::max(close_wait_from, last_busy);
        if (quiet >= CLEAR_S) {
            id_status.set("Channel clear: sending your callsign, then closing.");
            // If send_callsign returns false the window closes here; when it returns true, closing
            // stays set and the TxDone or TxError for that transmission finishes the close.
            if (!send_callsign()) {
                _really_close();
                return false;
            }
        } else if (t - last_busy < 0.5) {
            id_status.set("Closing: the channel is busy, waiting for it to clear to send your callsign. "
                          "Close again to quit without it.");
        }
    }
    return true;
}

// ended is set to true when a message closes the window, which tells poll_tick to stop draining
// the queue and end the loop.
void App::handle_message(const UiMessage& m, bool& ended) {
    if (auto* done = std::get_if<TxDone>(&m)) {
        // A completion for an earlier transmission id, or one arriving when nothing is playing, is
        // dropped.
        if (done->tx_id != tx_id || !playing) return;
        bool was_server = server_tx;
        // Pending callsign times are pulled back to no later than now, so none is left in the
        // future once the sound has stopped.
        for (double& t : pending_ids) t = std::min(t, now());
        tick_id();
        _tx_finished("Done.");
        // A callsign-only send made while closing completes the close.
        if (closing && id_only_tx) {
            _really_close();
            ended = true;
            return;
        }
        if (was_server) _after_server_send();
    } else if (auto* err = std::get_if<TxError>(&m)) {
        if (err->tx_id != tx_id) return;
        server_tx = false;
        deaf_until = 0.0;
        tcp->aborted();
        pending_ids.clear();
        // When no sound went out, the callsign counters saved in _id_before are restored.
        if (err->nothing_sent) {
            // No sound went out: the callsign clock counts on from where it was.
            last_id_t = _id_before.last_id_t;
            comm_start = _id_before.comm_start;
            tx_count = _id_before.tx_count;
            tick_id();
        }
        _tx_finished("");
        dialogs.show_error({.title = "Playback failed", .text = err->text});
        // A failed transmission during closing ends the window instead of waiting to send the
        // callsign again.
        if (closing) {
            _really_close();
            ended = true;
        }
    } else if (auto* reg = std::get_if<RegisterDone>(&m)) {
        _register_busy = false;
        // A failed registration sets a retry time REGISTER_RETRY_S ahead; any other status records
        // the callsign in _tried.
        if (reg->status == "failed") _retry_at = now() + REGISTER_RETRY_S;
        else _tried.insert(reg->callsign);
        if (reg->status == "sent")
            log_line("Your callsign " + reg->callsign +
                         " was added to the public ZELVO users list (once; see the privacy policy).",
                     "note");
    } else if (auto* loc = std::get_if<Located>(&m)) {
        _located(loc->where);
    } else if (auto* fb = std::get_if<FeedbackMessage>(&m)) {
        fbtab->handle(fb->result);
    } else if (auto* on = std::get_if<OnlineMessage>(&m)) {
        const Json& p = on->payload;
        if (on->kind == "notes") _notes_arrived(p);
        else if (on->kind == "feedback_done") _feedback_done(p);
        else if (on->kind == "update_info") {
            _update_busy = false;
            const Json info = p.value("info", Json());
            // An info object is held for poll_tick to offer. With no info, only a manual check
            // sets a status: the error text if it is a non-empty string, otherwise the up-to-date
            // message.
            if (info.is_object()) {
                _pending_update = info;
            } else if (p.value("manual", false)) {
                const Json error = p.value("error", Json());
                update_status.set(error.is_string() && !error.get<std::string>().empty()
                                      ? "Could not check: " + error.get<std::string>()
                                      : "You have the newest version (" + sitelink::APP_VERSION + ").");
            }
        } else if (on->kind == "update_done") {
            _download_busy = false;
            const Json info = p.value("info", Json::object());
            const Json result = p.value("result", Json());
            const Json error = p.value("error", Json());
            const std::string version = info.is_object() ? info.value("version", "") : "";
            if (error.is_string()) {
                update_status.set("Update failed.");
                dialogs.show_error({.title = "Update failed",
                                    .text = "The update was not installed:\n" + error.get<std::string>() +
                                            "\n\nNothing was changed, or the files replaced are in update_backup."});
            } else if (result.is_object() && result.contains("exe_bat")) {
                update_status.set("Version " + version + " downloaded: restarting.");
                dialogs.show_info({.title = "Update downloaded",
                                   .text = "ZELVO " + version +
                                           " is downloaded and checked. The program closes now, installs it and "
                                           "starts again by itself (a few seconds)."});
                try {
                    sitelink::launch_exe_update(result["exe_bat"].get<std::string>());
                } catch (const std::exception& e) {
                    dialogs.show_error({.title = "Update failed", .text = std::string("The installer could not be started:\n") + e.what()});
                    return;
                }
                _really_close();
                ended = true;
            } else if (result.is_object()) {
                const Json replaced = result.value("replaced", Json::array());
                const Json added = result.value("added", Json::array());
                // Empty replaced and added lists mean the files on disk already matched that
                // version.
                if (replaced.empty() && added.empty()) {
                    update_status.set("Version " + version + " is already on disk: restart the program.");
                    dialogs.show_info({.title = "Already up to date on disk",
                                       .text = "The files in this folder already match ZELVO " + version +
                                               ", so nothing was replaced. This window is still running " +
                                               sitelink::APP_VERSION +
                                               ": close the program and start it again to use the new version."});
                } else {
                    update_status.set("Version " + version + " installed: restart the program.");
                    std::string text = "ZELVO " + version + " is installed (" + std::to_string(replaced.size()) +
                                       " files replaced, " + std::to_string(added.size()) +
                                       " added).\n\nClose the program and start it again to use it.";
                    const std::string backup = result.value("backup", "");
                    if (!backup.empty()) text += "\n\nThe replaced files are in " + backup;
                    dialogs.show_info({.title = "Update installed", .text = text});
                }
            }
        }
    }
}

// ---------------------------------------------------------------- closing

void App::close() {
    // A second close while waiting for a clear channel asks whether to quit without the callsign;
    // answering no keeps waiting.
    if (closing) {
        if (dialogs.ask_yes_no({.title = "Close now?", .text = "Close without sending your callsign?",
                                .icon = tk::MessageIcon::warning}))
            _really_close();
        return;
    }
    // The window closes at once when no communication has started, the callsign is blank, there is
    // no audio, or _location_missing() is true.
    if (!comm_start || strip(callsign.str()).empty() || !audio.available() || _location_missing()) {
        _really_close();
        return;
    }
    if (playing) {
        if (!dialogs.ask_yes_no({.title = "Transmitting",
                                 .text = "A transmission is still going. Stop it, send your callsign once the channel "
                                         "is clear, then close?"}))
            return;
        stop_tx();
    }
    // Listening starts the wait; poll_tick then sends the callsign once the channel has been quiet
    // for CLEAR_S.
    if (audio.available() && start_listening(true)) {
        closing = true;
        close_wait_from = now();
        id_status.set("Closing: listening for a clear channel to send your callsign. Close again to quit without it.");
        return;
    }
    // Without an input device the user chooses whether to send blind. If send_callsign returns
    // true, the close waits for that transmission to end; otherwise the window closes now.
    if (dialogs.ask_yes_no({.title = "Send callsign and close?",
                            .text = "The input device can't be opened, so there is no way to hear whether the channel "
                                    "is clear.\n\nSend your callsign now anyway, then close?"})) {
        closing = true;
        if (send_callsign()) return;
    }
    _really_close();
}

// Everything is stopped and closed_ is set before root is destroyed, so a poll already on the
// stack does not schedule another tick.
void App::_really_close() {
    tcp->bridge.stop();
    closing = false;
    stop_listening();
    if (audio.available()) audio.stop_all();
    if (poll_timer_) {
        tk.cancel(poll_timer_);
        poll_timer_ = 0;
    }
    closed_ = true;
    root.destroy();
}

}  // namespace zelvo::desk
