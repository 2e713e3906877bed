// The Feedback tab with its website calls and its window replaced: when it may fetch,
// how answers redraw it, the support-reply count and what a reply leaves in the box.
#include "replychat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "window_test_util.hpp"

namespace {

using namespace zelvo;
using replychat::FeedbackTab;
using sitelink::ThreadMessage;
using sitelink::ThreadSummary;
using Json = nlohmann::ordered_json;

// Results posted by the tab wait in `q` under `m`. take() returns them oldest first, and answer()
// polls it.
struct FakeHost : replychat::Host {
    bool is_online = true;
    sitelink::StatePath path;
    int feedback_opened = 0;
    std::mutex m;
    std::deque<replychat::Result> q;
    bool online() const override { return is_online; }
    void post(replychat::Result r) override {
        std::lock_guard lock(m);
        q.push_back(std::move(r));
    }
    void open_feedback() override { ++feedback_opened; }
    sitelink::StatePath state_path() const override { return path; }
    // Returns nothing when no result is waiting yet.
    std::optional<replychat::Result> take() {
        std::lock_guard lock(m);
        if (q.empty()) return std::nullopt;
        auto r = std::move(q.front());
        q.pop_front();
        return r;
    }
};

// Builds a message with its author and a time of 0.
ThreadMessage you(const std::string& t) { return {"you", 0, t}; }
ThreadMessage support(const std::string& t) { return {"support", 0, t}; }

class FeedbackTabTest : public ::testing::Test {
protected:
    // The state file starts with policy 6 and an account, which every test relies on. The stubs
    // read the fixture's `list`, `threads` and `reply` at call time, so a test can change them
    // between requests.
    FeedbackTabTest() {
        // mkdtemp rewrites the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/zelvo-fb-XXXXXX";
        dir = ::mkdtemp(tmpl);
        host.path = dir / "state.json";
        sitelink::save_state(Json{{"policy", 6}, {"account", {{"token", "t"}, {"email", "a@b.c"}, {"callsign", "AB1CD"}}}},
                             host.path);
        calls.list = [this](const sitelink::StatePath&) {
            ++list_calls;
            return list;
        };
        calls.fetch = [this](long long id, const sitelink::StatePath&) {
            fetched.push_back(id);
            auto it = threads.find(id);
            // An id missing from `threads` answers with the reason "gone".
            return it == threads.end() ? sitelink::MessageList{std::nullopt, "gone"}
                                       : sitelink::MessageList{it->second, ""};
        };
        calls.reply = [this](long long id, const std::string& text, const sitelink::StatePath&) {
            replies.emplace_back(id, text);
            return reply;
        };
        frame = tk.root().make("ttk::frame");
        frame.pack({"-fill", "both", "-expand", 1});
    }
    // The tab goes first, then the temporary folder holding its state file.
    ~FeedbackTabTest() override {
        tab.reset();
        std::filesystem::remove_all(dir);
    }
    void build() {
        tab = std::make_unique<FeedbackTab>(tk, host, calls);
        tab->build(frame);
    }
    // Waits for the running request's answer and hands it to the tab.
    void answer() {
        // Polls every 5 ms for up to 60 s. The result is handed to the tab, and the update redraws
        // what it changed.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto r = host.take()) {
                tab->handle(*r);
                tk.update();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "no answer";
    }
    // "end-1c" leaves out the newline the text widget always keeps at its end.
    std::string view_text() { return tab->view.call({"get", "1.0", "end-1c"}).str(); }
    std::string entry_text() { return tab->entry.call({"get", "1.0", "end-1c"}).str(); }

    std::filesystem::path dir;
    tk::Interp tk;
    tk::Widget frame;
    FakeHost host;
    replychat::Calls calls;
    // Thread 7 comes first in the list, so a first refresh opens it. Its count of 3 appears in the
    // picker label.
    sitelink::ThreadList list{std::vector<ThreadSummary>{{7, "bug", 0, "crash on start", 3}, {4, "idea", 0, "maps", 1}}, ""};
    std::map<long long, std::vector<ThreadMessage>> threads{{7, {you("it crashes"), support("fixed")}}, {4, {you("maps?")}}};
    // The default reply succeeds with the reason "sent" and three messages.
    sitelink::MessageList reply{std::vector<ThreadMessage>{you("it crashes"), support("fixed"), you("thanks")}, "sent"};
    int list_calls = 0;
    std::vector<long long> fetched;
    std::vector<std::pair<long long, std::string>> replies;
    std::unique_ptr<FeedbackTab> tab;
};

TEST_F(FeedbackTabTest, BuiltEmptyWithSendDisabled) {
    build();
    EXPECT_EQ(tab->send_btn.call({"cget", "-state"}).str(), "disabled");
    EXPECT_EQ(view_text(), "");
    EXPECT_EQ(tab->status.str(), "");
    EXPECT_FALSE(tab->cur);
}

// If the app is offline, the offline text wins even when the account is valid. If it is online, a
// policy other than 6 or a missing account gives the log-in text. No case may start a request.
TEST_F(FeedbackTabTest, WhenTheTabMayNotFetch) {
    struct Case {
        bool online;
        Json state;
        std::string status;
    } cases[] = {
        {false, Json{{"policy", 6}, {"account", {{"token", "t"}}}}, "Offline mode: nothing is fetched."},
        {true, Json{{"policy", 5}, {"account", {{"token", "t"}}}}, replychat::LOGIN_TEXT},
        {true, Json{{"policy", 6}}, replychat::LOGIN_TEXT},
        {false, Json::object(), "Offline mode: nothing is fetched."},
    };
    build();
    for (const auto& c : cases) {
        host.is_online = c.online;
        sitelink::save_state(c.state, host.path);
        tab->on_show();
        EXPECT_EQ(tab->status.str(), c.status);
        EXPECT_FALSE(tab->_busy);
    }
    EXPECT_EQ(list_calls, 0);
}

// After one answer, the list has been read and thread 7 fetched. Both happened within the single
// request started by on_show, while the refresh made during it did nothing.
TEST_F(FeedbackTabTest, FirstRefreshShowsTheNewestConversation) {
    build();
    tab->on_show();
    EXPECT_EQ(tab->status.str(), "Checking for replies\u2026");
    tab->refresh();  // busy: dropped without a word
    answer();
    EXPECT_EQ(list_calls, 1);
    EXPECT_EQ(fetched, std::vector<long long>{7});
    EXPECT_EQ(tab->cur, 7);
    EXPECT_EQ(tab->status.str(), "Support has replied.");
    EXPECT_EQ(tab->pick.str(), "  bug: crash on start  (3 messages)");
    EXPECT_EQ(view_text(), "You  \nit crashes\n\nSupport  \nfixed\n\n");
    EXPECT_EQ(tab->send_btn.call({"cget", "-state"}).str(), "normal");
    zelvo::testing::screenshot(tk, "feedback_tab");
}

// The cache holds 2 support messages. With 3 on the site that is 1 new and with 5 it is 3 new.
// With 2 or 1, none are new, and the status is "Up to date."
TEST_F(FeedbackTabTest, SupportRepliesAreCountedAgainstTheCache) {
    struct Case {
        int now;
        std::string status;
    } cases[] = {{3, "1 new reply from support."}, {5, "3 new replies from support."}, {2, "Up to date."}, {1, "Up to date."}};
    build();
    for (const auto& c : cases) {
        // The cache is reset in each case, so every count is compared against the same two
        // messages.
        tab->messages[7] = {support("a"), support("b")};
        threads[7].clear();
        for (int i = 0; i < c.now; ++i) threads[7].push_back(support("s"));
        tab->refresh();
        answer();
        EXPECT_EQ(tab->status.str(), c.status) << c.now;
    }
}

// An empty list fetches nothing and leaves the view empty. A failed list maps its reason to a
// text, and any unknown reason gets the generic one.
TEST_F(FeedbackTabTest, EmptyAndFailedLists) {
    build();
    list = {std::vector<ThreadSummary>{}, ""};
    tab->refresh();
    answer();
    EXPECT_EQ(tab->status.str(), "No conversations yet. Press New feedback\u2026 to write to the site owner.");
    EXPECT_TRUE(fetched.empty());
    EXPECT_EQ(view_text(), "");

    for (auto [reason, text] : {std::pair{"limited", "Too many requests just now. Try again later."},
                                {"gone", "The website has no such conversation any more."},
                                {"weird", "Could not reach the website. Try again in a moment."}}) {
        list = {std::nullopt, reason};
        tab->refresh();
        answer();
        EXPECT_EQ(tab->status.str(), text);
    }
}

// Choosing row 1 selects thread 4. _picked is called directly because setting the combo's current
// row fires no event. The placeholder stays until the fetch answers.
TEST_F(FeedbackTabTest, PickingShowsTheCacheAndLoads) {
    build();
    tab->refresh();
    answer();
    tab->combo.call({"current", 1});
    tab->_picked();
    EXPECT_EQ(tab->cur, 4);
    EXPECT_EQ(view_text(), "(Loading\u2026)\n");
    EXPECT_EQ(tab->status.str(), "Loading\u2026");
    answer();
    EXPECT_EQ(view_text(), "You  \nmaps?\n\n");
    EXPECT_EQ(fetched, (std::vector<long long>{7, 4}));
}

// Text that is only white space sends nothing and leaves the status as it was.
TEST_F(FeedbackTabTest, ReplyRules) {
    build();
    tab->refresh();
    answer();
    tab->entry.call({"insert", "1.0", "  \n "});
    tab->send();  // white space only: nothing, not a word
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(tab->status.str(), "Support has replied.");

    tab->entry.call({"delete", "1.0", "end"});
    tab->entry.call({"insert", "1.0", " thanks \n"});
    reply.reason = "limited";
    // A refusal carries no messages, only its reason.
    reply.messages.reset();
    tab->send();
    // The button is disabled while the reply is in flight and enabled again once the answer is
    // handled. The box keeps its text untouched.
    EXPECT_EQ(tab->send_btn.call({"cget", "-state"}).str(), "disabled");
    answer();
    EXPECT_EQ(tab->status.str(), "Too many requests just now. Try again later.");
    EXPECT_EQ(entry_text(), " thanks \n");
    EXPECT_EQ(tab->send_btn.call({"cget", "-state"}).str(), "normal");

    reply.reason = "odd";
    tab->send();
    answer();
    EXPECT_EQ(tab->status.str(), "Could not send it. Your message is still here: try again.");

    // The reply is made to succeed again. The text sent is trimmed to "thanks", and only that text
    // leaves the box, so "and more", typed while the request ran, stays.
    reply = {std::vector<ThreadMessage>{you("it crashes"), support("fixed"), you("thanks")}, "sent"};
    tab->send();
    tab->entry.call({"insert", "end", "and more"});  // typed while the reply is on its way
    answer();
    EXPECT_EQ(tab->status.str(), "Sent.");
    EXPECT_EQ(entry_text(), "and more") << "only what was sent leaves the box";
    EXPECT_EQ(replies.back(), (std::pair<long long, std::string>{7, "thanks"}));
    EXPECT_NE(view_text().find("thanks"), std::string::npos);
}

// Control-Return sends the box's text, and afterwards the box is empty, with no line break left in
// it.
TEST_F(FeedbackTabTest, ControlReturnSendsWithoutALineBreak) {
    build();
    tab->refresh();
    answer();
    tab->entry.call({"insert", "1.0", "hello"});
    tk.call({"focus", "-force", tab->entry});
    tk.update();
    tk.call({"event", "generate", tab->entry, "<Control-Return>"});
    answer();
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(entry_text(), "");
}

// The message count is shown only when it is not zero. "support" gets a capital letter, while any
// other author name is shown unchanged.
TEST(FeedbackLabels, RowsAndNames) {
    EXPECT_EQ(replychat::thread_label({1, "other", 0, "x", 0}), "  other: x");
    EXPECT_EQ(replychat::thread_label({1, "bug", 0, "x", 2}), "  bug: x  (2 messages)");
    EXPECT_EQ(replychat::who_name("support"), "Support");
    EXPECT_EQ(replychat::who_name("admin"), "admin");
}

}  // namespace
