// The operator window's background contact with the website: the periodic step (notices
// and the callsign listing), the automatic-checks box, log-out, and the update check,
// offer and download.
#include "stationdesk.hpp"

namespace zelvo::desk {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------- periodic step

void App::_online_tick() {
    const double t = now();
    if (notes_fetch_due(check_updates.to_bool(), _notes_busy, _notes_next, t)) start_notes_fetch(false);
    if (auto cs = listing_due(account, _tried, _register_busy, _retry_at, t)) {
        _register_busy = true;
        // The callsign in the answer is the one sent, whatever `account` holds by then.
        _online_workers.start([this, cs = *cs, path = opts_.state_path] {
            post(RegisterDone{cs, sitelink::register_callsign(cs, path)});
        });
    }
}

void App::on_check_updates() {
    const bool on = check_updates.to_bool();
    sitelink::update_state([on](Json& s) { s["check_updates"] = on; }, opts_.state_path);
}

void App::on_logout() {
    if (!dialogs.ask_yes_no({.title = "Log out", .text = logout_question()})) return;
    // The window waits here: the website client bounds the whole call by its time-out,
    // and the stored account goes whatever the website does.
    sitelink::account_logout(opts_.state_path);
    account = Json::object();
    _show_account();
    if (_logout_timer) tk.cancel(_logout_timer);
    _logout_timer = tk.after(100, [this] {
        _logout_timer = 0;
        close();
    });
}

// ---------------------------------------------------------------- updates

void App::start_update_check(bool manual) {
    if (_update_busy) return;
    _update_busy = true;
    if (manual) update_status.set("Checking\u2026");
    _online_workers.start([this, manual] {
        sitelink::UpdateCheck r = sitelink::check_for_update();
        post(OnlineMessage{"update_info",
                           {{"info", r.info ? update_info_json(*r.info) : Json(nullptr)},
                            {"error", r.error ? Json(*r.error) : Json(nullptr)},
                            {"manual", manual}}});
    });
}

void App::_offer_update(const Json& info_json) {
    // One download at a time: an offer found while one runs is not made.
    if (_download_busy) return;
    std::optional<sitelink::UpdateInfo> info = read_update_info(info_json);
    if (!info) {
        log_line("Update information in an unknown form was ignored.", "bad");
        return;
    }
    if (!info->exe_url) {
        dialogs.show_info({.title = "Update available", .text = update_no_exe_text(*info)});
        update_status.set("Version " + info->version + " is available.");
        return;
    }
    if (!dialogs.ask_yes_no({.title = "Update available", .text = update_question(*info, true)})) {
        update_status.set("Version " + info->version + " is available.");
        return;
    }
    update_status.set("Downloading\u2026");
    _download_busy = true;
    _online_workers.start([this, info = *info, dir = opts_.update_dir] {
        Json result;
        try {
            const std::filesystem::path folder = dir.value_or(sitelink::APP_DIR);
            const std::filesystem::path dest = folder / sitelink::UPDATE_ZIP;
            sitelink::download_exe_update(info, dest);
            result = {{"exe_bat", sitelink::stage_exe_update(dest, folder).string()}};
        } catch (const std::exception& e) {
            post(OnlineMessage{"update_done", {{"info", update_info_json(info)}, {"result", nullptr},
                                               {"error", describe_exception(e)}}});
            return;
        }
        post(OnlineMessage{"update_done", {{"info", update_info_json(info)}, {"result", result}, {"error", nullptr}}});
    });
}

// ---------------------------------------------------------------- closing

void App::_stop_online() {
    _online_workers.stop();
    if (_logout_timer) tk.cancel(_logout_timer);
    _logout_timer = 0;
}

}  // namespace zelvo::desk
