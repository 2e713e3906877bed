// The scrollable tab page.
#include "deskstyle.hpp"

#include <map>
#include <mutex>

namespace zelvo::desk {

using tk::Value;

namespace {

// Pages by id; the inner frame carries its page's id in the Tcl array below, which is
// how a widget finds the page that holds it.
constexpr const char* kPageArray = "zelvo_scrollframe";
std::mutex pages_mutex;
std::map<std::uint64_t, ScrollFrame*> pages;
std::uint64_t next_page_id = 0;

std::string page_key(const std::string& inner_path) {
    return std::string(kPageArray) + "(" + inner_path + ")";
}

// Removes the lines that call `command` from an application-wide binding.
void drop_from_binding(const tk::Widget& any, const char* sequence, const std::string& command) {
    std::string script = any.tcl({"bind", "all", sequence}).str();
    std::string kept;
    std::size_t start = 0;
    while (start <= script.size()) {
        std::size_t end = script.find('\n', start);
        if (end == std::string::npos) end = script.size();
        std::string line = script.substr(start, end - start);
        if (!line.empty() && line.rfind(command + " ", 0) != 0 && line != command) {
            if (!kept.empty()) kept += '\n';
            kept += line;
        }
        start = end + 1;
    }
    any.tcl({"bind", "all", sequence, kept});
}

}  // namespace

ScrollFrame::ScrollFrame(tk::Interp& tk, const tk::Widget& parent, int padding) : tk_(tk), padding_(padding) {
    frame_ = parent.make("ttk::frame", {}, "page");
    canvas_ = frame_.make("canvas", {"-highlightthickness", 0, "-borderwidth", 0}, "canvas");
    vbar_ = frame_.make("ttk::scrollbar",
                        {"-orient", "vertical", "-command", Value::list({canvas_, "yview"})}, "vbar");
    hbar_ = frame_.make("ttk::scrollbar",
                        {"-orient", "horizontal", "-command", Value::list({canvas_, "xview"})}, "hbar");
    canvas_.configure({"-yscrollcommand", Value::list({vbar_, "set"}), "-xscrollcommand",
                       Value::list({hbar_, "set"})});
    canvas_.pack({"-side", "top", "-fill", "both", "-expand", 1});
    inner_ = canvas_.make("ttk::frame", {"-padding", padding}, "inner");
    {
        std::lock_guard lock(pages_mutex);
        std::uint64_t id = ++next_page_id;
        pages[id] = this;
        tk.call({"set", page_key(inner_.path()), static_cast<long long>(id)});
    }
    win_ = canvas_.call({"create", "window", 0, 0, "-anchor", "nw", "-window", inner_}).str();

    fit_cmd_ = tk.action([this] { fit(); }, "fit");
    tk.call({"bind", inner_, "<Configure>", fit_cmd_.name()});
    tk.call({"bind", canvas_, "<Configure>", fit_cmd_.name()});

    auto with_delta = [this](void (ScrollFrame::*handler)(const tk::Event&), int delta) {
        return [this, handler, delta](const tk::Event& e) {
            tk::Event moved = e;
            moved.delta = delta;
            (this->*handler)(moved);
        };
    };
    wheel_cmd_ = tk.event_command([this](const tk::Event& e) { wheel(e); }, "wheel");
    up_cmd_ = tk.event_command(with_delta(&ScrollFrame::wheel, 120), "wheel");
    down_cmd_ = tk.event_command(with_delta(&ScrollFrame::wheel, -120), "wheel");
    wheel_x_cmd_ = tk.event_command([this](const tk::Event& e) { wheel_x(e); }, "wheelx");
    left_cmd_ = tk.event_command(with_delta(&ScrollFrame::wheel_x, 120), "wheelx");
    right_cmd_ = tk.event_command(with_delta(&ScrollFrame::wheel_x, -120), "wheelx");

    // While the pointer is over this page, the page owns the application's wheel.
    enter_cmd_ = tk.action(
        [this] {
            tk_.bind("all", "<MouseWheel>", wheel_cmd_);
            tk_.bind("all", "<Button-4>", up_cmd_);
            tk_.bind("all", "<Button-5>", down_cmd_);
        },
        "enter");
    leave_cmd_ = tk.action(
        [this] {
            for (const char* seq : {"<MouseWheel>", "<Button-4>", "<Button-5>"}) tk_.unbind("all", seq);
        },
        "leave");
    tk.call({"bind", frame_, "<Enter>", enter_cmd_.name()});
    tk.call({"bind", frame_, "<Leave>", leave_cmd_.name()});
    // A closed drop-down list does not take the wheel: the page goes on scrolling and the
    // list keeps its value (its open list scrolls by itself).
    for (const char* seq : {"<MouseWheel>", "<ButtonPress-4>", "<ButtonPress-5>"}) tk.call({"bind", "TCombobox", seq, ""});
    tk.bind("all", "<Shift-MouseWheel>", wheel_x_cmd_, true);
    tk.bind("all", "<Shift-Button-4>", left_cmd_, true);
    tk.bind("all", "<Shift-Button-5>", right_cmd_, true);
}

ScrollFrame::~ScrollFrame() {
    {
        std::lock_guard lock(pages_mutex);
        for (auto it = pages.begin(); it != pages.end(); ++it) {
            if (it->second == this) {
                pages.erase(it);
                break;
            }
        }
    }
    try {
        tk_.call({"unset", "-nocomplain", page_key(inner_.path())});
        drop_from_binding(frame_, "<Shift-MouseWheel>", wheel_x_cmd_.name());
        drop_from_binding(frame_, "<Shift-Button-4>", left_cmd_.name());
        drop_from_binding(frame_, "<Shift-Button-5>", right_cmd_.name());
        for (const char* seq : {"<MouseWheel>", "<Button-4>", "<Button-5>"}) {
            std::string script = tk_.call({"bind", "all", seq}).str();
            for (const tk::Command* c : {&wheel_cmd_, &up_cmd_, &down_cmd_})
                if (script.rfind(c->name() + " ", 0) == 0) tk_.unbind("all", seq);
        }
        if (frame_.exists()) frame_.destroy();
    } catch (...) {
        // The interpreter is gone or on another thread: nothing left to tidy.
    }
}

ScrollFrame* ScrollFrame::page_of(const tk::Widget& w) {
    tk::Widget at = w;
    while (at.valid()) {
        try {
            Value id = at.tcl({"set", page_key(at.path())});
            std::lock_guard lock(pages_mutex);
            auto it = pages.find(static_cast<std::uint64_t>(id.to_int()));
            return it == pages.end() ? nullptr : it->second;
        } catch (const tk::TclError&) {
            // Not an inner frame: look at its parent.
        }
        if (at.path() == ".") break;
        at = at.parent();
    }
    return nullptr;
}

void ScrollFrame::show_bar(const tk::Widget& bar, bool show, const char* side, const char* fill,
                           const tk::Widget& canvas) {
    const bool managed = !bar.tcl({"winfo", "manager", bar}).empty();
    if (show && !managed)
        bar.pack({"-side", side, "-fill", fill, "-before", canvas});
    else if (!show && managed)
        bar.tcl({"pack", "forget", bar});
}

const tk::Widget& ScrollFrame::footer(bool takes_spare_height) {
    if (!footer_.valid()) {
        footer_ = frame_.make("ttk::frame", {"-padding", Value::list({padding_, 0, padding_, padding_})}, "footer");
        // Packed ahead of the canvas, the strip gets its height first; the canvas (and the
        // vertical bar beside it) shrink to what is left.
        footer_.pack({"-side", "bottom", "-fill", "both", "-expand", takes_spare_height ? 1 : 0, "-before", canvas_});
        if (takes_spare_height) canvas_.pack({"-side", "top", "-fill", "both", "-expand", 0});
    }
    return footer_;
}

tk::Widget ScrollFrame::footer_of(const tk::Widget& inner, bool takes_spare_height) {
    ScrollFrame* page = page_of(inner);
    return page ? page->footer(takes_spare_height) : tk::Widget();
}

void ScrollFrame::give_way(const tk::Widget& w, int keep_px) {
    give_way_.emplace_back(w, keep_px);
    fit();
}

int ScrollFrame::text_height(const tk::Widget& text, int lines) {
    const int shown = int(text.cget("-height").to_int());
    const int line = int(text.tcl({"font", "metrics", text.cget("-font"), "-linespace"}).to_int());
    return text.winfo_int("reqheight") - std::max(shown - lines, 0) * line;
}

void ScrollFrame::fit() {
    try {
        const int cw = canvas_.winfo_int("width"), ch = canvas_.winfo_int("height");
        const int rw = inner_.winfo_int("reqwidth"), rh = inner_.winfo_int("reqheight");
        // What the content can shrink to: the boxes that give way at their least.
        int least = rh;
        for (const auto& [w, keep] : give_way_)
            if (w.exists()) least -= std::max(w.winfo_int("reqheight") - keep, 0);
        const int w = std::max(rw, cw), h = std::max(least, ch);
        canvas_.call({"itemconfigure", win_, "-width", w, "-height", h});
        // The page asks for room for its vertical bar too, so a bar that appears never
        // covers the content nor makes the page scroll sideways.
        canvas_.configure({"-scrollregion", Value::list({0, 0, w, h}), "-width", rw + vbar_.winfo_int("reqwidth"),
                           "-height", rh});
        show_bar(vbar_, least > ch && ch > 1, "right", "y", canvas_);
        show_bar(hbar_, rw > cw && cw > 1, "bottom", "x", canvas_);
    } catch (const tk::TclError&) {
        // The widgets are going away; the earlier sizes and bars stay.
    }
}

bool ScrollFrame::own_wheel(const tk::Event& e) const {
    std::string cls;
    try {
        cls = tk_.call({"winfo", "class", e.widget}).str();
    } catch (const tk::TclError&) {
        return false;
    }
    if (cls == "Text" || cls == "Listbox" || cls == "Treeview") return true;
    return cls == "Canvas" && e.widget != canvas_.path();
}

void ScrollFrame::scroll(const char* view, const tk::Event& e) {
    if (own_wheel(e)) return;
    std::vector<Value> fractions = canvas_.call({view}).to_list();
    if (fractions.size() < 2) return;
    if (fractions[0].to_double() > 0.0 || fractions[1].to_double() < 1.0)
        canvas_.call({view, "scroll", e.delta > 0 ? -1 : 1, "units"});
}

void ScrollFrame::wheel(const tk::Event& e) { scroll("yview", e); }

void ScrollFrame::wheel_x(const tk::Event& e) { scroll("xview", e); }

}  // namespace zelvo::desk
