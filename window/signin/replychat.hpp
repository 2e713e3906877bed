// replychat: the Feedback tab of the operator window: the account's conversations with
// the site owner, the messages of the one chosen, and a box for writing a reply.
//
// The tab asks the website only when it is shown, when "Check for replies" is pressed,
// after new feedback was sent, when a conversation is picked and when a reply is sent;
// it has no timer. Each request runs on a worker thread owned by the tab, which hands its
// one result to the window through the host; the window passes it back to handle() on
// the window thread. At most one request runs at a time.
//
// Threads: every member function runs on the window thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sitelink.hpp"
#include "tkwrap.hpp"

namespace zelvo::replychat {

// A fetched conversation list and/or one conversation's messages.
struct ThreadResult {
    std::optional<std::vector<sitelink::ThreadSummary>> threads{};  // none: not asked for, or failed
    std::optional<long long> id{};                               // the conversation the messages belong to
    std::optional<std::vector<sitelink::ThreadMessage>> messages{};  // none: not asked for, or failed
    std::optional<std::string> reason{};                         // the failure's reason word
};
// The outcome of a reply.
struct ReplyResult {
    long long id = 0;
    std::string status;  // "sent" or a reason word
    std::optional<std::vector<sitelink::ThreadMessage>> messages{};
    std::string sent_text{};  // the box's text as it was when the reply left
};
using Result = std::variant<ThreadResult, ReplyResult>;

// The author names of messages; other codes are shown as they are.
std::string who_name(const std::string& who);
// The status text of a reason word, or no value for a word the table lacks.
std::optional<std::string> reason_text(const std::string& reason);
// The combobox label of a conversation.
std::string thread_label(const sitelink::ThreadSummary& t);

inline const std::string LOGIN_TEXT = "Log in to the website (Settings, Account) to use the feedback chat.";

// What the tab needs of the window that holds it.
class Host {
public:
    virtual ~Host() = default;
    virtual bool online() const = 0;
    // Any thread: hands a result to the window thread, which calls FeedbackTab::handle.
    virtual void post(Result result) = 0;
    virtual void open_feedback() = 0;  // the "New feedback…" window
    virtual sitelink::StatePath state_path() const = 0;
};

// The website calls of the tab; tests replace them. Each runs on a worker thread.
struct Calls {
    std::function<sitelink::ThreadList(const sitelink::StatePath&)> list = [](const sitelink::StatePath& s) {
        return sitelink::list_threads(s);
    };
    std::function<sitelink::MessageList(long long, const sitelink::StatePath&)> fetch =
        [](long long id, const sitelink::StatePath& s) { return sitelink::fetch_thread(id, s); };
    std::function<sitelink::MessageList(long long, const std::string&, const sitelink::StatePath&)> reply =
        [](long long id, const std::string& text, const sitelink::StatePath& s) {
            return sitelink::post_reply(id, text, s);
        };
};

class FeedbackTab {
public:
    FeedbackTab(tk::Interp& tk, Host& host, Calls calls = {});
    ~FeedbackTab();
    FeedbackTab(const FeedbackTab&) = delete;
    FeedbackTab& operator=(const FeedbackTab&) = delete;

    // Builds the tab into f (the inner frame of its page).
    void build(const tk::Widget& f);

    bool _can_go();
    void on_show();
    void refresh();
    void load_thread();
    void send();
    void handle(const Result& result);

    void _draw_list(std::optional<long long> select = std::nullopt);
    void _picked();
    void _show();

    std::vector<sitelink::ThreadSummary> threads;
    std::optional<long long> cur;
    std::map<long long, std::vector<sitelink::ThreadMessage>> messages;
    bool _busy = false;
    tk::Var pick, status;
    tk::Widget combo, view, entry, send_btn;

private:
    std::string entry_text() const;  // the reply box without its final line end
    void start(std::function<Result()> work);

    tk::Interp& tk_;
    Host& host_;
    Calls calls_;
    std::vector<tk::Command> cmds_;
    std::string sending_;  // the box's text when the running reply left
    Workers workers_;      // last: joined before the members its jobs use go
};

}  // namespace zelvo::replychat
