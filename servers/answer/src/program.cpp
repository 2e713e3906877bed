// The program entry of a server module and of ZELVO-Answer.
#include "answerbox.hpp"

namespace zelvo::answerbox {

namespace {

// The hook lives in a function-local static, so it exists on first use whatever the order of
// static initialisation; set_start_hook replaces it wholesale.
StartHook& start_hook() {
    static StartHook hook;
    return hook;
}

}  // namespace

void set_start_hook(StartHook hook) { start_hook() = std::move(hook); }

void run(const ServerFactory& make, const MainOptions& options) {
    desk::set_app_id();
    tk::Interp tk(tk::InterpOptions{.withdrawn = true, .class_name = "ZELVO"});
    desk::set_app_icon(tk);
    tk.root().tcl({"wm", "withdraw", tk.root()});
    const sitelink::StatePath& state = options.server.state_path;
    // A consent function in the options takes the sitelink route; otherwise the desk dialog asks
    // through this interpreter. On refusal the root is destroyed before any server is made.
    const bool accepted = options.ask ? sitelink::ensure_consent(options.ask, state) : desk::ensure_consent(&tk, state);
    if (!accepted) {
        tk.root().destroy();
        return;
    }
    tk.root().tcl({"wm", "deiconify", tk.root()});
    desk::set_app_icon(tk);
    ServerOptions server_options = options.server;
    server_options.online = true;
    ServerWindow window(tk, make(std::move(server_options)));
    window.start();
    if (options.started) options.started(tk, window);
    // Whatever the hook returns is held here until the main loop ends, then released as run
    // returns.
    const std::shared_ptr<void> hooked = start_hook() ? start_hook()(tk, window) : nullptr;
    tk.mainloop();
}

void main(const MainOptions& options) {
    run([](ServerOptions o) { return std::make_unique<Server>(std::move(o)); }, options);
}

}  // namespace zelvo::answerbox

extern "C" void zelvo_main() {
    zelvo::answerbox::main();
}
