// The program's start-up and the entry the launcher calls.
#include <cstdio>

#include "stationdesk.hpp"

namespace zelvo::desk {

namespace {

// The hook lives in a function-local static, so it is built on first use and set_start_hook works
// even before main runs.
StartHook& start_hook() {
    static StartHook hook;
    return hook;
}

}  // namespace

void set_start_hook(StartHook hook) { start_hook() = std::move(hook); }

void main(const MainOptions& options) {
    hide_console();
    set_app_id();
    tk::Interp tk(tk::InterpOptions{.withdrawn = true, .class_name = "ZELVO"});
    set_app_icon(tk);
    tk.root().tcl({"wm", "withdraw", tk.root()});
    const Prefs saved = get_prefs(sitelink::load_state(options.state_path));
    apply_style(tk, saved.theme, saved.look);
    if (options.splash_s > 0) show_splash(tk, options.splash_s);
    // An ask callback in the options takes consent in place of the dialog on this interpreter;
    // declining destroys the root and returns before any App is built.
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
    // Whatever the hook returns is held in hooked until mainloop returns, so it lives as long as
    // the window runs.
    const std::shared_ptr<void> hooked = start_hook() ? start_hook()(tk, app) : nullptr;
    tk.mainloop();
}

}  // namespace zelvo::desk

extern "C" void zelvo_main() {
    zelvo::desk::main();
}
