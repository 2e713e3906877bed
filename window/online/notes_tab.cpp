// The Notifications tab: the website's notices, newest first, with "NEW" marks, the
// fetch on a worker thread and the unseen count in the tab's title.
#include <ctime>

#include "stationdesk.hpp"

namespace zelvo::desk {

using tk::Value;
using tk::Widget;
using Json = nlohmann::ordered_json;

namespace {

// Local hour and minute, e.g. "14:05", for the status line; localtime_r fills a local tm rather
// than shared storage.
std::string clock_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

}  // namespace

void App::_build_notes(const Widget& f) {
    // Column 0 and row 1 take the spare room, so the notices box grows with the tab while the top
    // bar and scrollbar keep their size.
    f.tcl({"grid", "columnconfigure", f, 0, "-weight", 1});
    f.tcl({"grid", "rowconfigure", f, 1, "-weight", 1});
    Widget top = f.make("ttk::frame", {}, "top");
    top.grid({"-row", 0, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady", Value::list({0, 8})});
    top.make("ttk::button", {"-text", "Refresh", "-command", cmd([this] { start_notes_fetch(true); })}, "refresh")
        .pack({"-side", "left"});
    top.make("ttk::label", {"-textvariable", notes_status.name(), "-style", "Hint.TLabel"}, "status")
        .pack({"-side", "left", "-padx", 10});
    notes_box = f.make("text", {"-width", 60, "-height", 14, "-wrap", "word", "-state", "disabled"}, "notes");
    notes_box.grid({"-row", 1, "-column", 0, "-sticky", "nsew"});
    if (ScrollFrame* page = ScrollFrame::page_of(f)) page->give_way(notes_box, ScrollFrame::text_height(notes_box, 3));
    // The scrollbar drives the box's yview and the box reports its view back through
    // -yscrollcommand; both links are needed for the bar to scroll the box and to follow it.
    Widget bar = f.make("ttk::scrollbar", {"-orient", "vertical", "-command", Value::list({notes_box.path(), "yview"})});
    bar.grid({"-row", 1, "-column", 1, "-sticky", "ns"});
    notes_box.configure({"-yscrollcommand", Value::list({bar.path(), "set"})});
    style_log(notes_box);
    // Tags are configured before the first render, so inserted text takes its fonts at once.
    _style_notes();
    _render_notes();
}

void App::_style_notes() {
    // Does nothing until _build_notes has made the box.
    if (!notes_box.valid()) return;
    const Palette colours = palette();
    const std::string family = font_family(notes_box, "Segoe UI");
    notes_box.call({"tag", "configure", "ntitle", "-font", Value::list({family, 11, "bold"}), "-foreground",
                    colours["fg"], "-spacing1", 8});
    notes_box.call({"tag", "configure", "nnew", "-font", Value::list({family, 9, "bold"}), "-foreground",
                    colours["accent"]});
    notes_box.call({"tag", "configure", "nbody", "-font", Value::list({family, 10}), "-foreground", colours["fg"],
                    "-spacing3", 6});
}

void App::start_notes_fetch(bool manual) {
    // One fetch at a time. _notes_next is pushed on at the start, so the periodic step waits
    // NOTES_EVERY_S from here unless a failed fetch shortens it to NOTES_RETRY_S.
    if (_notes_busy) return;
    _notes_busy = true;
    _notes_next = now() + NOTES_EVERY_S;
    if (manual) notes_status.set("Checking\u2026");
    // The worker only fetches and posts; the result reaches _notes_arrived on the window's side.
    _online_workers.start([this, manual] { post(OnlineMessage{"notes", notes_payload(sitelink::fetch_notifications(), manual)}); });
}

void App::_notes_arrived(const Json& payload) {
    std::optional<NotesResult> r = read_notes_payload(payload);
    if (!r) {
        // Not the shape the fetch thread promises: ignored like a failed fetch.
        log_line("A notification list in an unknown form was ignored.", "bad");
        _notes_busy = false;
        _notes_next = now() + NOTES_RETRY_S;
        return;
    }
    _notes_arrived(std::move(r->notes), r->error, r->manual);
}

void App::_notes_arrived(std::optional<std::vector<sitelink::SiteNotification>> notes,
                         const std::optional<std::string>& err, bool manual) {
    _notes_busy = false;
    if (!notes) {
        _notes_next = now() + NOTES_RETRY_S;
        const std::string error = err.value_or("");
        if (unreadable_notes_error(error)) {
            // The website answered with a list that is not what it promises: say so once.
            if (!_notes_unreadable_logged)
                log_line("The website's notification list could not be read and was ignored (" + error + ").", "note");
            // The flag is cleared only by a successful fetch, so a run of unreadable lists is
            // logged once.
            _notes_unreadable_logged = true;
        }
        // A failed background check leaves alone the status of a list already shown; a Refresh
        // press, or having no notes, shows the error.
        if (manual || _notes.empty()) notes_status.set("Could not reach the website (" + error + ").");
        return;
    }
    _notes_unreadable_logged = false;
    _notes = std::move(*notes);
    // NEW marks are recomputed on every arrival as the ids not in _notes_seen, and they stay until
    // the next fetch even after the notes are marked seen.
    _notes_new.clear();
    for (const auto& n : _notes)
        if (!_notes_seen.contains(n.id)) _notes_new.insert(n.id);
    notes_status.set(notes_status_text(_notes.size(), clock_stamp()));
    const bool visible = _notes_tab_visible();
    // The log line is only for an automatic fetch that found new notes while the tab is hidden.
    if (!_notes_new.empty() && !visible && !manual) log_line(new_notes_log_text(_notes_new.size()), "note");
    _render_notes();
    if (visible) _notes_looked_at();
    else _tab_badge();
}

bool App::_notes_tab_visible() const {
    try {
        // The notebook's selected tab is compared by widget path; a missing tab or any Tcl error
        // counts as not visible.
        return notes_tab && nb.call({"select"}).str() == notes_tab->frame().path();
    } catch (const tk::TclError&) {
        return false;
    }
}

void App::_notes_looked_at() {
    std::vector<long long> ids;
    bool unseen = false;
    for (const auto& n : _notes) {
        ids.push_back(n.id);
        unseen = unseen || !_notes_seen.contains(n.id);
    }
    // The seen store is written only when something was unseen, so looking at the tab again costs
    // no write.
    if (unseen) {
        sitelink::mark_notes_seen(ids, opts_.state_path);
        _notes_seen.insert(ids.begin(), ids.end());
    }
    _tab_badge(0);
}

void App::_tab_badge(std::optional<std::size_t> unread) {
    if (!unread) {
        std::size_t n = 0;
        // With no count given, unread is the number of notes whose id is not in _notes_seen.
        for (const auto& note : _notes) n += _notes_seen.contains(note.id) ? 0 : 1;
        unread = n;
    }
    if (notes_tab) nb.call({"tab", notes_tab->frame(), "-text", notes_tab_title(*unread)});
}

void App::_render_notes() {
    if (!notes_box.valid()) return;
    // A disabled text widget refuses inserts, so the box is opened, emptied and refilled, then
    // locked again so the operator cannot edit it.
    notes_box.configure({"-state", "normal"});
    notes_box.call({"delete", "1.0", "end"});
    if (_notes.empty()) notes_box.call({"insert", "end", notes_empty_text(), "note"});
    // Titles and bodies are website text: each goes in as one argument, never as script.
    for (const auto& n : _notes) {
        if (_notes_new.contains(n.id)) notes_box.call({"insert", "end", "NEW  ", "nnew"});
        notes_box.call({"insert", "end", n.title + "\n", "ntitle"});
        // A time of 0 means the note gets no date line.
        if (n.time != 0) notes_box.call({"insert", "end", notes_date(n.time) + "\n", "note"});
        notes_box.call({"insert", "end", n.body + "\n\n", "nbody"});
    }
    notes_box.configure({"-state", "disabled"});
}

}  // namespace zelvo::desk
