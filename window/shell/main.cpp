// The program's start-up and the entry the launcher calls.
#include <cstdio>

#include "stationdesk.hpp"
#ifdef ZELVO_TEST_DRIVER
#include "deskdriver.hpp"
#endif

namespace zelvo::desk {

void main(const MainOptions& options) {
    hide_console();
    set_app_id();
    tk::Interp tk(tk::InterpOptions{.withdrawn = true, .class_name = "ZELVO"});
    set_app_icon(tk);
    tk.root().tcl({"wm", "withdraw", tk.root()});
    const Prefs saved = get_prefs(sitelink::load_state(options.state_path));
    apply_style(tk, saved.theme, saved.look);
    if (options.splash_s > 0) show_splash(tk, options.splash_s);
    bool accepted = options.ask ? sitelink::ensure_consent(options.ask, options.state_path)
                                : ensure_consent(&tk, options.state_path);
    if (!accepted) {
        tk.root().destroy();
        return;
    }
    tk.root().tcl({"wm", "deiconify", tk.root()});
    set_app_icon(tk);
    App app(tk, AppOptions{.online = true, .state_path = options.state_path});
    app.enable_threaded_rx();
    tk.after(700, [&app] { app.maybe_start_tutorial(); });
    if (app.check_updates.to_bool()) tk.after(4000, [&app] { app.start_update_check(); });
    if (options.started) options.started(tk, app);
#ifdef ZELVO_TEST_DRIVER
    std::map<std::string, driver::Binding> vars{
        {"callsign", {app.callsign, {}}}, {"speed", {app.speed, speed_choices()}}, {"vox", {app.vox, {}}},
        {"file_path", {app.file_path, {}}}, {"loc_entry", {app.loc_entry, {}}}, {"dm_to", {app.dm_to, {}}},
        {"morse", {app.morse, {}}}, {"fec", {app.fec, {}}}, {"path", {app.path, {}}},
        {"sfile_path", {app.sfile_path, {}}},
        {"peer", {app.tcp->field_var(streampanel::Field::peer), {}}},
        {"stream_port", {app.tcp->field_var(streampanel::Field::port), {}}}};
    auto drive = driver::Driver::from_env(
        tk, std::move(vars),
        {{"message", app.message}, {"smessage", app.smessage}, {"stream_text", app.tcp->send_widget()}});
#endif
    tk.mainloop();
}

}  // namespace zelvo::desk

extern "C" void zelvo_main() {
    zelvo::desk::main();
}
