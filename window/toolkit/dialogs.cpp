// Message boxes and file dialogs: Tk's own.
#include "tkwrap.hpp"

namespace zelvo::tk {

namespace {

const char* icon_name(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::none: return "";
        case MessageIcon::info: return "info";
        case MessageIcon::warning: return "warning";
        case MessageIcon::error: return "error";
        case MessageIcon::question: return "question";
    }
    return "info";
}

// Runs one of Tk's dialogs (its top-level window of class `cls`) for `parent` and keeps it
// above the parent's window. Tk makes a dialog transient for its parent only when the
// parent is viewable at that moment, and a main window that was just brought back from
// the task bar is not viewable yet: such a dialog can open behind the main window. So
// once the dialog is on the screen it is made transient for the parent's window and
// raised above it.
Value run_above(Interp& interp, const char* cls, const std::string& parent, const std::vector<Value>& args) {
    std::string top = ".";
    try {
        top = interp.call({"winfo", "toplevel", parent}).str();
    } catch (const TclError&) {
    }
    const std::string before = interp.call({"bind", cls, "<Map>"}).str();
    Command on_map = interp.bind(cls, "<Map>", [&interp, top](const Event& e) {
        try {
            if (interp.call({"winfo", "toplevel", e.widget}).str() != e.widget || e.widget == top) return;
            interp.call({"wm", "transient", e.widget, top});
            interp.call({"raise", e.widget, top});
        } catch (const TclError&) {
            // The dialog or the parent is gone: nothing to keep in order.
        }
    });
    struct Restore {
        Interp& interp;
        const char* cls;
        const std::string& before;
        ~Restore() {
            try {
                interp.call({"bind", cls, "<Map>", before});
            } catch (const TclError&) {
            }
        }
    } restore{interp, cls, before};
    return interp.call(args);
}

}  // namespace

// ---------------------------------------------------------------- Tk dialogs

std::string TkDialogs::message_box(const Message& m, const char* type, MessageIcon icon) {
    std::vector<Value> args{"tk_messageBox", "-type", type, "-title", m.title, "-message", m.text,
                            "-parent", m.parent.empty() ? std::string(".") : m.parent};
    MessageIcon chosen = m.icon.value_or(icon);
    if (chosen != MessageIcon::none) {
        args.emplace_back("-icon");
        args.emplace_back(icon_name(chosen));
    }
    if (!m.detail.empty()) {
        args.emplace_back("-detail");
        args.emplace_back(m.detail);
    }
    return run_above(interp_, "Dialog", m.parent.empty() ? std::string(".") : m.parent, args).str();
}

bool TkDialogs::ask_yes_no(const Message& m) {
    return message_box(m, "yesno", MessageIcon::question) == "yes";
}

bool TkDialogs::ask_ok_cancel(const Message& m) {
    return message_box(m, "okcancel", MessageIcon::question) == "ok";
}

void TkDialogs::show_info(const Message& m) { message_box(m, "ok", MessageIcon::info); }

void TkDialogs::show_error(const Message& m) { message_box(m, "ok", MessageIcon::error); }

std::optional<std::string> TkDialogs::file_dialog(const char* command, const FileRequest& r) {
    std::vector<Value> args{command, "-parent", r.parent.empty() ? std::string(".") : r.parent};
    auto option = [&](const char* name, const std::string& value) {
        if (value.empty()) return;
        args.emplace_back(name);
        args.emplace_back(value);
    };
    option("-title", r.title);
    option("-initialdir", r.initial_dir);
    option("-initialfile", r.initial_file);
    option("-defaultextension", r.default_extension);
    if (!r.types.empty()) {
        std::vector<Value> types;
        for (const FileType& t : r.types) types.push_back(Value::list({t.label, Value::list(t.patterns)}));
        args.emplace_back("-filetypes");
        args.push_back(Value::list(types));
    }
    std::string chosen = run_above(interp_, "TkFDialog", r.parent.empty() ? std::string(".") : r.parent, args).str();
    if (chosen.empty()) return std::nullopt;
    return chosen;
}

std::optional<std::string> TkDialogs::open_file(const FileRequest& r) {
    return file_dialog("tk_getOpenFile", r);
}

std::optional<std::string> TkDialogs::save_file(const FileRequest& r) {
    return file_dialog("tk_getSaveFile", r);
}

}  // namespace zelvo::tk
