/*
 * Builds the Feedback tab's widgets and runs its website requests. refresh, load_thread and send
 * each pass _can_go, then hand a job to start, which runs it on the tab's workers and posts the
 * one Result through the host. handle takes that result back on the window thread, clears _busy,
 * caches messages by conversation id and redraws through _draw_list, which settles cur and then
 * calls _show. While _busy is set no other request starts, and every drawing step reads the shared
 * threads, cur and messages.
 */
#include "replychat.hpp"

#include <algorithm>
#include <ctime>

#include "deskstyle.hpp"

namespace zelvo::replychat {

using sitelink::ThreadMessage;
using sitelink::ThreadSummary;
using tk::Value;
using tk::Widget;

namespace {

// An empty string comes back when localtime_r fails, and also when strftime's output does not fit
// the 64 bytes, since it then returns a count of 0.
std::string local_time(long long t, const char* format) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (!::localtime_r(&tt, &tm)) return "";
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// Each message written by "support" adds 1. A null list counts 0, so a conversation that was never
// fetched counts as having no replies.
int support_count(const std::vector<ThreadMessage>* list) {
    int n = 0;
    if (list)
        for (const auto& m : *list) n += m.who == "support";
    return n;
}

// Shown when a reply's status word has no entry in reason_text.
const std::string SEND_FAILED = "Could not send it. Your message is still here: try again.";

}  // namespace

std::string who_name(const std::string& who) {
    if (who == "you") return "You";
    if (who == "support") return "Support";
    return who;
}

// When this returns nothing, handle falls back on the "failed" text for thread results and on
// SEND_FAILED for replies.
std::optional<std::string> reason_text(const std::string& reason) {
    if (reason == "gone") return "The website has no such conversation any more.";
    if (reason == "limited") return "Too many requests just now. Try again later.";
    if (reason == "declined") return "The privacy policy has not been accepted.";
    if (reason == "noaccount") return "You are no longer logged in to the website: log in again (Settings, Account).";
    if (reason == "failed") return "Could not reach the website. Try again in a moment.";
    return std::nullopt;
}

// A time of 0 gives no date, so the label starts with two spaces. For kind "bug", text "Crash" and
// count 3, the rest reads "  bug: Crash  (3 messages)". A count of 1 adds nothing.
std::string thread_label(const ThreadSummary& t) {
    std::string label = t.time != 0 ? local_time(t.time, "%b %d") : "";
    label += "  " + t.kind + ": " + t.text;
    if (t.count > 1) label += "  (" + std::to_string(t.count) + " messages)";
    return label;
}

FeedbackTab::FeedbackTab(tk::Interp& tk, Host& host, Calls calls) : tk_(tk), host_(host), calls_(std::move(calls)) {}

FeedbackTab::~FeedbackTab() = default;

// Lays out four rows: the picker with its buttons, the message view, the reply box with Send, then
// the status and hint labels. Column 0 and row 1 take the spare room. The final _draw_list runs on
// the still-empty threads, so Send starts disabled.
void FeedbackTab::build(const Widget& f) {
    pick = tk_.variable("");
    status = tk_.variable("");
    f.tcl({"grid", "columnconfigure", f, 0, "-weight", 1});
    f.tcl({"grid", "rowconfigure", f, 1, "-weight", 1});

    Widget top = f.make("ttk::frame");
    top.grid({"-row", 0, "-column", 0, "-sticky", "ew"});
    top.tcl({"grid", "columnconfigure", top, 0, "-weight", 1});
    combo = top.make("ttk::combobox", {"-state", "readonly", "-textvariable", pick.name()});
    combo.grid({"-row", 0, "-column", 0, "-sticky", "ew"});
    // Each button's -command is the action pushed just before it, read back with cmds_.back().
    cmds_.push_back(tk_.bind(combo.path(), "<<ComboboxSelected>>", [this](const tk::Event&) { _picked(); }));
    cmds_.push_back(tk_.action([this] { refresh(); }));
    top.make("ttk::button", {"-text", "Check for replies", "-command", cmds_.back()})
        .grid({"-row", 0, "-column", 1, "-padx", Value::list({8, 0})});
    cmds_.push_back(tk_.action([this] { host_.open_feedback(); }));
    top.make("ttk::button", {"-text", "New feedback\u2026", "-command", cmds_.back()})
        .grid({"-row", 0, "-column", 2, "-padx", Value::list({8, 0})});

    view = f.make("text", {"-width", 70, "-height", 14, "-wrap", "word", "-state", "disabled"});
    desk::style_log(view);
    view.call({"tag", "configure", "name", "-font", Value::list({desk::font_family(f, "Segoe UI"), 9, "bold"})});
    view.grid({"-row", 1, "-column", 0, "-sticky", "nsew", "-pady", Value::list({8, 0})});
    if (desk::ScrollFrame* page = desk::ScrollFrame::page_of(f)) page->give_way(view, desk::ScrollFrame::text_height(view, 3));

    Widget row = f.make("ttk::frame");
    row.grid({"-row", 2, "-column", 0, "-sticky", "ew", "-pady", Value::list({8, 0})});
    row.tcl({"grid", "columnconfigure", row, 0, "-weight", 1});
    entry = row.make("text", {"-width", 60, "-height", 3, "-wrap", "word"});
    desk::style_log(entry);
    entry.grid({"-row", 0, "-column", 0, "-sticky", "ew"});
    // Ctrl+Enter sends; the break keeps the line end out of the box.
    cmds_.push_back(tk_.action([this] { send(); }, "fbsend"));
    entry.tcl({"bind", entry, "<Control-Return>", cmds_.back().name() + "; break"});
    // A second action, unnamed, for the Send button; the named one above is the target of the key
    // binding.
    cmds_.push_back(tk_.action([this] { send(); }));
    send_btn = row.make("ttk::button", {"-text", "Send reply", "-style", "Accent.TButton", "-command", cmds_.back()});
    send_btn.grid({"-row", 0, "-column", 1, "-padx", Value::list({8, 0}), "-sticky", "n"});

    f.make("ttk::label", {"-textvariable", status.name(), "-style", "Status.TLabel", "-wraplength", 700,
                          "-justify", "left", "-anchor", "w"})
        .grid({"-row", 3, "-column", 0, "-sticky", "w", "-pady", Value::list({6, 0})});
    f.make("ttk::label",
           {"-text", "Your conversations with the site owner, tied to your " + sitelink::SITE_HOST +
                         " account: nobody else can see them. They are fetched only when this tab opens or you "
                         "press Check for replies, never in the background. See the privacy policy.",
            "-style", "Hint.TLabel", "-wraplength", 700, "-justify", "left", "-anchor", "w"})
        .grid({"-row", 4, "-column", 0, "-sticky", "w", "-pady", Value::list({4, 0})});
    _draw_list();
}

// Offline is checked first. Otherwise the state file is read on every call, and both an accepted
// policy and a non-empty account are required. Each refusal sets the status text, so callers only
// need to return.
bool FeedbackTab::_can_go() {
    if (!host_.online()) {
        status.set("Offline mode: nothing is fetched.");
        return false;
    }
    const auto state = sitelink::load_state(host_.state_path());
    if (!sitelink::has_accepted(state) || sitelink::get_account(state).empty()) {
        status.set(LOGIN_TEXT);
        return false;
    }
    return true;
}

void FeedbackTab::on_show() { refresh(); }

// _busy is set here and cleared only by handle, so every job must post exactly one Result. The
// catch turns any std::exception into a "failed" ThreadResult. A reply that throws therefore comes
// back as a thread result, and _draw_list then sets the Send button from cur.
void FeedbackTab::start(std::function<Result()> work) {
    _busy = true;
    workers_.run([this, work = std::move(work)] {
        Result r;
        try {
            r = work();
        } catch (const std::exception&) {
            // The website client answers with reason words; anything else is a failed call.
            r = ThreadResult{.reason = std::string("failed")};
        }
        // Called on the worker thread; by the Host contract, post hands the result to the window
        // thread.
        host_.post(std::move(r));
    });
}

void FeedbackTab::refresh() {
    if (_busy || !_can_go()) return;
    status.set("Checking for replies\u2026");
    // calls_, cur and the state path are copied into the job, so the worker reads no tab member.
    start([calls = calls_, wanted = cur, path = host_.state_path()]() -> Result {
        ThreadResult r;
        auto list = calls.list(path);
        r.threads = list.threads;
        r.id = wanted;
        if (!list.threads) r.reason = list.reason;
        // If the wanted conversation is no longer listed, or none was wanted, the first listed one
        // is fetched instead: with wanted 7 and listed ids {9, 4}, id 9 is fetched. An empty or
        // failed list fetches nothing.
        if (list.threads && !list.threads->empty()) {
            bool listed = false;
            for (const auto& t : *list.threads) listed |= wanted && t.id == *wanted;
            if (!listed) r.id = list.threads->front().id;
            auto got = calls.fetch(*r.id, path);
            r.messages = got.messages;
            if (!got.messages) r.reason = got.reason;
        }
        return r;
    });
}

void FeedbackTab::load_thread() {
    if (!cur || _busy || !_can_go()) return;
    status.set("Loading\u2026");
    // Leaves threads unset, so handle keeps the list it already has.
    start([calls = calls_, id = *cur, path = host_.state_path()]() -> Result {
        auto got = calls.fetch(id, path);
        ThreadResult r{.id = id, .messages = got.messages};
        if (!got.messages) r.reason = got.reason;
        return r;
    });
}

std::string FeedbackTab::entry_text() const { return entry.call({"get", "1.0", "end-1c"}).str(); }

// The stripped text is what goes to the website. The raw text travels back as sent_text so that
// handle can take exactly that out of the box. Send stays disabled until handle runs.
void FeedbackTab::send() {
    const std::string raw = entry_text();
    const std::string text = strip(raw);
    if (!cur || text.empty() || _busy || !_can_go()) return;
    send_btn.configure({"-state", "disabled"});
    status.set("Sending\u2026");
    sending_ = raw;
    start([calls = calls_, id = *cur, text, raw, path = host_.state_path()]() -> Result {
        auto got = calls.reply(id, text, path);
        return ReplyResult{.id = id, .status = got.reason, .messages = got.messages, .sent_text = raw};
    });
}

void FeedbackTab::handle(const Result& result) {
    _busy = false;
    if (const auto* t = std::get_if<ThreadResult>(&result)) {
        // The list is replaced only when one was fetched.
        if (t->threads) threads = *t->threads;
        // A missing messages list without a reason, as after an empty conversation list, goes on
        // to the counting below.
        if (!t->messages && t->reason) {
            status.set(reason_text(*t->reason).value_or(*reason_text("failed")));
            _draw_list(t->id);
            return;
        }
        // before must be counted from the cache before the fetched messages replace it. With 2
        // cached support messages and 3 fetched, the status reads "1 new reply from support.";
        // with 0 cached and 1 fetched it reads "Support has replied.". No messages in the result
        // gives now 0, so the status is "Up to date.".
        int before = 0;
        if (t->id) {
            auto it = messages.find(*t->id);
            before = support_count(it == messages.end() ? nullptr : &it->second);
            if (t->messages) messages[*t->id] = *t->messages;
        }
        const int now = support_count(t->messages ? &*t->messages : nullptr);
        _draw_list(t->id);
        if (threads.empty()) {
            status.set("No conversations yet. Press New feedback\u2026 to write to the site owner.");
        } else if (now > before && before > 0) {
            const int n = now - before;
            status.set(std::to_string(n) + " new repl" + (n == 1 ? "y" : "ies") + " from support.");
        } else if (now > 0 && before == 0) {
            status.set("Support has replied.");
        } else {
            status.set("Up to date.");
        }
        return;
    }
    const auto& r = std::get<ReplyResult>(result);
    // Send is enabled again only if a conversation is still chosen.
    send_btn.configure({"-state", cur ? "normal" : "disabled"});
    if (r.status != "sent") {
        status.set(reason_text(r.status).value_or(SEND_FAILED));
        return;
    }
    // Only what was sent leaves the box: text typed while the reply was on its way stays.
    std::string now = entry_text();
    // With "hi\n" sent and "hi\nmore" now in the box, the prefix goes and "more" stays. If the
    // start was edited, the first occurrence of the stripped sent text is removed instead.
    if (now.compare(0, r.sent_text.size(), r.sent_text) == 0) now.erase(0, r.sent_text.size());
    else if (auto at = now.find(strip(r.sent_text)); at != std::string::npos && !strip(r.sent_text).empty())
        now.erase(at, strip(r.sent_text).size());
    entry.call({"delete", "1.0", "end"});
    // A remainder of only whitespace leaves the box empty.
    const std::string rest = strip(now).empty() ? std::string() : now;
    if (!rest.empty()) entry.call({"insert", "1.0", rest});
    // A sent reply that came back without messages caches an empty list, so _show prints
    // "(Loading…)" for it.
    messages[r.id] = r.messages.value_or(std::vector<ThreadMessage>{});
    _draw_list(r.id);
    status.set("Sent.");
}

// cur becomes select if it is listed, else stays if still listed, else becomes the first id, else
// none. With ids {9, 4}, select 5 and cur 4, cur stays 4. The combobox is then pointed at cur's
// index, or cleared when there is none.
void FeedbackTab::_draw_list(std::optional<long long> select) {
    std::vector<std::string> labels;
    std::vector<long long> ids;
    for (const auto& t : threads) {
        labels.push_back(thread_label(t));
        ids.push_back(t.id);
    }
    combo.configure({"-values", Value::list(labels)});
    auto listed = [&](std::optional<long long> id) {
        return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
    };
    if (listed(select)) cur = select;
    else if (!listed(cur)) cur = ids.empty() ? std::nullopt : std::optional<long long>(ids.front());
    if (cur) {
        combo.call({"current", static_cast<long long>(std::find(ids.begin(), ids.end(), *cur) - ids.begin())});
    } else {
        pick.set("");
    }
    send_btn.configure({"-state", cur ? "normal" : "disabled"});
    _show();
}

void FeedbackTab::_picked() {
    // The index is -1 when nothing is chosen; it is ignored, as is any index past the list.
    const long long i = combo.call({"current"}).to_int();
    if (i < 0 || i >= static_cast<long long>(threads.size())) return;
    cur = threads[static_cast<std::size_t>(i)].id;
    // Cached messages show at once. load_thread then fetches, unless a request is still running.
    _show();
    load_thread();
}

// Rewrites the whole view. The text widget is disabled except while it is filled here, because a
// disabled text widget ignores inserts. Support messages carry the "ok" tag on both the name and
// the text.
void FeedbackTab::_show() {
    view.configure({"-state", "normal"});
    view.call({"delete", "1.0", "end"});
    // A static empty list keeps list pointing at a valid vector when nothing is cached.
    static const std::vector<ThreadMessage> none;
    const std::vector<ThreadMessage>* list = &none;
    if (cur) {
        auto it = messages.find(*cur);
        if (it != messages.end()) list = &it->second;
    }
    if (cur && list->empty()) view.call({"insert", "end", "(Loading\u2026)\n", "note"});
    for (const auto& m : *list) {
        const bool support = m.who == "support";
        view.call({"insert", "end", who_name(m.who), support ? Value::list({"name", "ok"}) : Value("name")});
        view.call({"insert", "end", "  " + (m.time != 0 ? local_time(m.time, "%b %d %H:%M") : "") + "\n", "note"});
        view.call({"insert", "end", m.text + "\n\n", support ? Value("ok") : Value()});
    }
    view.call({"see", "end"});
    view.configure({"-state", "disabled"});
}

}  // namespace zelvo::replychat
