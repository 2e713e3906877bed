// The command-file driver of the end-to-end runs: see deskdriver.hpp.
#include "deskdriver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <utility>

#include "zelvocommon.hpp"

namespace zelvo::driver {

namespace {

// Each tick runs at most one command line, so a file of n commands takes at least n × 100 ms.
constexpr int STEP_MS = 100;    // command pace
constexpr int MIRROR_MS = 250;  // how often the logs are mirrored
// The size limit passed to read_file for the command file.
constexpr std::size_t MAX_COMMAND_FILE = 1 << 20;

// Replaces three standard Tk dialogs with procs that forward to dialog() through the
// ::zelvo_drive_dialog alias. These dialogs then never open a modal window that would stall the
// run.
const char* const DIALOG_PROCS = R"(
proc ::tk_messageBox {args} { return [::zelvo_drive_dialog message {*}$args] }
proc ::tk_getSaveFile {args} { return [::zelvo_drive_dialog save {*}$args] }
proc ::tk_getOpenFile {args} { return [::zelvo_drive_dialog open {*}$args] }
)";

// The classic and ttk button classes that "press" may invoke.
bool is_pressable(const std::string& cls) {
    return cls == "TButton" || cls == "Button" || cls == "TRadiobutton" || cls == "Radiobutton" ||
           cls == "TCheckbutton" || cls == "Checkbutton";
}

// Scans the option/value pairs after the dialog kind in args[0]. Returns empty when the option is
// absent or has no value after it.
std::string option_of(tk::Args args, std::string_view name) {
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i].str() == name) return args[i + 1].str();
    return {};
}

// Strips spaces only, not tabs. Used to compare tab captions padded with spaces.
std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(' ');
    return first == std::string::npos ? "" : s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Uses the steady clock, so sleeps and waits are not affected by wall-clock changes.
double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Driver state. step() and mirror() re-arm their own Tk timers and run on the Tk event loop, so no
// locking is needed.
struct Driver::Impl {
    tk::Interp& tk;
    DriverSetup setup;
    std::vector<std::string> lines;
    // Index into lines of the next command to run.
    std::size_t next = 0;
    bool loaded = false;
    double resume_at = 0.0;     // sleep and waitlog: when the wait ends
    std::string waiting_for;    // waitlog: the text looked for
    // The driver's own stamped log, written ahead of the text boxes in the mirror file.
    std::string notes;
    std::string mirrored;       // the last text written
    std::string open_answer;  // the next open dialog's answer ("pick")
    std::string save_name;    // the next save dialog's file name ("saveas")
    tk::Command dialog_cmd;
    tk::TimerId step_timer = 0, mirror_timer = 0;

    Impl(tk::Interp& t, DriverSetup s) : tk(t), setup(std::move(s)) {}

    void note(const std::string& text) {
        std::time_t t = std::time(nullptr);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "[%H:%M:%S] ", std::localtime(&t));
        notes += stamp + text + "\n";
    }

    // A depth-first walk from "." over `winfo children`. It is rebuilt on each call, so widgets
    // created since the last call are found.
    std::vector<tk::Widget> all_widgets() const {
        std::vector<tk::Widget> out;
        std::vector<std::string> todo{"."};
        while (!todo.empty()) {
            std::string path = todo.back();
            todo.pop_back();
            out.push_back(tk.widget(path));
            for (const tk::Value& child : tk.call({"winfo", "children", path}).to_list()) todo.push_back(child.str());
        }
        return out;
    }

    // The notebook pages that are not selected.
    std::vector<std::string> hidden_pages() const {
        std::vector<std::string> out;
        for (const tk::Widget& w : all_widgets()) {
            if (w.widget_class() != "TNotebook") continue;
            const std::string selected = w.call({"select"}).str();
            for (const tk::Value& t : w.call({"tabs"}).to_list())
                if (t.str() != selected) out.push_back(t.str());
        }
        return out;
    }

    std::string logs_text() const {
        std::string out;
        for (const tk::Widget& w : all_widgets()) {
            // Only disabled Text widgets count as logs, the state append_log leaves them in.
            if (w.widget_class() != "Text" || w.cget("-state").str() != "disabled") continue;
            out += "== " + w.path() + " ==\n" + w.call({"get", "1.0", "end-1c"}).str() + "\n";
        }
        return out;
    }

    // Re-arms first, so an early return still keeps the mirror going. The file is written only
    // when the text has changed and a log file is set.
    void mirror() {
        mirror_timer = tk.after(MIRROR_MS, [this] { mirror(); });
        std::string text;
        try {
            text = "== driver ==\n" + notes + logs_text();
        } catch (const std::exception& e) {
            return;  // the window is going away
        }
        if (text == mirrored || setup.log_file.empty()) return;
        try {
            // A failed write leaves mirrored unchanged, so the next tick tries again.
            write_file_atomic(setup.log_file, text);
            mirrored = std::move(text);
        } catch (const std::exception&) {
        }
    }

    // A message box answers "yes" when its -type contains "yes", else "ok". An open dialog returns
    // the path queued by "pick", once. A save dialog returns a name inside save_dir. Anything else
    // returns an empty string, as a cancelled Tk dialog does.
    tk::Value dialog(tk::Args args) {
        const std::string kind = args.empty() ? "" : args[0].str();
        if (kind == "message") {
            const std::string type = option_of(args, "-type");
            note("message box: " + option_of(args, "-title") + ": " + option_of(args, "-message"));
            return tk::Value(type.find("yes") != std::string::npos ? "yes" : "ok");
        }
        if (kind == "open" && !open_answer.empty()) {
            std::string path = std::exchange(open_answer, {});
            note("open dialog: " + path);
            return tk::Value(path);
        }
        if (kind == "save" && !setup.save_dir.empty()) {
            std::string name = std::exchange(save_name, {});
            // Without "saveas" the -initialfile name is used with its directories stripped, so
            // "a/b.txt" becomes save_dir/b.txt.
            if (name.empty()) name = std::filesystem::path(option_of(args, "-initialfile")).filename().string();
            if (name.empty()) name = "received";
            std::string path = (std::filesystem::path(setup.save_dir) / name).string();
            note("save dialog: " + path);
            return tk::Value(path);
        }
        note(kind + " dialog: cancelled");
        return tk::Value("");
    }

    void run_line(const std::string& line) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        std::string rest;
        // The first word is the command. rest is the remainder with its leading whitespace
        // skipped.
        std::getline(in >> std::ws, rest);
        note("> " + line);
        if (name == "set" || name == "choose") {
            std::istringstream r(rest);
            std::string key;
            r >> key;
            std::string value;
            // Exactly one separating space is dropped, so "set callsign  X" sets " X".
            std::getline(r.peek() == ' ' ? r.ignore() : r, value);
            // "set" on a named text box replaces its whole content, then sends <KeyRelease> so
            // bindings that react to typing run.
            if (name == "set" && setup.texts.count(key)) {
                const tk::Widget& box = setup.texts.at(key);
                box.call({"delete", "1.0", "end"});
                box.call({"insert", "1.0", value});
                tk.call({"event", "generate", box, "<KeyRelease>"});
                return;
            }
            auto it = setup.vars.find(key);
            if (it == setup.vars.end()) return note("no variable " + key);
            if (name == "choose") {
                // "choose" takes a zero-based index into the binding's choices. Non-numeric text
                // parses as 0.
                std::size_t i = std::strtoul(value.c_str(), nullptr, 10);
                if (i >= it->second.choices.size()) return note("no choice " + value);
                value = it->second.choices[i];
            }
            it->second.var.set(value);
        } else if (name == "press") {
            // A caption may stand on several pages: the one on the screen goes first.
            std::vector<tk::Widget> found;
            for (const tk::Widget& w : all_widgets())
                if (is_pressable(w.widget_class()) && w.cget("-text").str() == rest) found.push_back(w);
            if (found.empty()) return note("no button " + rest);
            const std::vector<std::string> hidden = hidden_pages();
            auto shown = std::find_if(found.begin(), found.end(), [&](const tk::Widget& w) {
                return std::none_of(hidden.begin(), hidden.end(),
                                    [&](const std::string& page) { return w.path().starts_with(page + "."); });
            });
            // Falls back on the first match when every match sits on an unselected page.
            const tk::Widget& w = shown != found.end() ? *shown : found.front();
            // A disabled button is noted and still invoked.
            if (w.cget("-state").str() == "disabled") note("disabled: " + rest);
            w.call({"invoke"});
        } else if (name == "tab") {
            for (const tk::Widget& w : all_widgets()) {
                if (w.widget_class() != "TNotebook") continue;
                for (const tk::Value& t : w.call({"tabs"}).to_list())
                    if (trim(w.call({"tab", t, "-text"}).str()) == rest) {
                        w.call({"select", t});
                        return;
                    }
            }
            note("no tab " + rest);
        } else if (name == "pick") {
            open_answer = rest;
        } else if (name == "saveas") {
            // Only the file name is kept, so the save lands in save_dir.
            save_name = std::filesystem::path(rest).filename().string();
        } else if (name == "sleep") {
            // Text that is not a number parses as 0, so there is no wait.
            resume_at = now_s() + std::strtod(rest.c_str(), nullptr);
        } else if (name == "waitlog") {
            std::istringstream r(rest);
            double s = 0;
            r >> s;
            // The wait ends when this text appears in the logs or after s seconds, whichever comes
            // first. step() checks it on every tick.
            std::getline(r >> std::ws, waiting_for);
            resume_at = now_s() + s;
        } else {
            note("unknown command " + name);
        }
    }

    // Re-arms first. The command file is retried on every tick until it can be read. Blank lines
    // and lines starting with '#' are skipped.
    void step() {
        step_timer = tk.after(STEP_MS, [this] { step(); });
        if (!loaded) {
            auto text = read_file(setup.command_file, MAX_COMMAND_FILE);
            if (!text) return;
            std::istringstream in(*text);
            for (std::string line; std::getline(in, line);)
                if (!line.empty() && line[0] != '#') lines.push_back(line);
            loaded = true;
        }
        if (!waiting_for.empty()) {
            if (logs_text().find(waiting_for) != std::string::npos) {
                note("seen: " + waiting_for);
            } else if (now_s() < resume_at) {
                return;
            } else {
                note("timed out waiting for: " + waiting_for);
            }
            waiting_for.clear();
            resume_at = 0.0;
        }
        if (now_s() < resume_at) return;
        if (next >= lines.size()) return;
        try {
            // next advances before the line runs, so a line that throws is noted and skipped, not
            // retried.
            run_line(lines[next++]);
        } catch (const std::exception& e) {
            note(std::string("failed: ") + e.what());
        }
        // Noted once, on the tick that runs the last line.
        if (next == lines.size()) note("done");
    }
};

Driver::Driver(tk::Interp& tk, DriverSetup setup) : impl_(std::make_unique<Impl>(tk, std::move(setup))) {
    Impl& d = *impl_;
    // The callback captures the Impl by reference. impl_ owns it on the heap, so its address stays
    // fixed for the Driver's life.
    d.dialog_cmd = tk.command([&d](tk::Args a) { return d.dialog(a); }, "drive_dialog");
    // Aliases the generated command name to a fixed global name that DIALOG_PROCS can call.
    tk.call({"interp", "alias", "", "::zelvo_drive_dialog", "", d.dialog_cmd.name()});
    tk.eval_fixed(DIALOG_PROCS);
    d.note("driving from " + d.setup.command_file);
    d.step_timer = tk.after(STEP_MS, [&d] { d.step(); });
    d.mirror_timer = tk.after(MIRROR_MS, [&d] { d.mirror(); });
}

// Cancels both pending timers, so no callback runs after impl_ is freed.
Driver::~Driver() {
    impl_->tk.cancel(impl_->step_timer);
    impl_->tk.cancel(impl_->mirror_timer);
}

// Returns null unless ZELVO_DRIVE names a command file. An unset ZELVO_DRIVE_LOG turns off
// mirroring, and an unset ZELVO_DRIVE_SAVE_DIR makes save dialogs cancel.
std::unique_ptr<Driver> Driver::from_env(tk::Interp& tk, std::map<std::string, Binding> vars,
                                         std::map<std::string, tk::Widget> texts) {
    const char* file = std::getenv("ZELVO_DRIVE");
    if (!file || !*file) return nullptr;
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    return std::make_unique<Driver>(
        tk, DriverSetup{file, env("ZELVO_DRIVE_LOG"), env("ZELVO_DRIVE_SAVE_DIR"), std::move(vars), std::move(texts)});
}

}  // namespace zelvo::driver
