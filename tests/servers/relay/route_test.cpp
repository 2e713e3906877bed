// The relay engine's routes: what each transmits, the daily caps, the search ids, the
// busy flags around outside requests, stopping, and the start lines.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "relay_fixture.hpp"

namespace relaytest {
namespace {

using servertest::message;
using Sent = std::vector<std::pair<std::string, std::string>>;
namespace tonecodec = zelvo::tonecodec;

// Holds the fake chat call until released.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(m);
        // The predicate covers spurious wakeups and a release that came before wait was called.
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        std::lock_guard lock(m);
        // open is set under the lock so that a waiter cannot check it and then miss the notify.
        open = true;
        cv.notify_all();
    }
};

class RelayRoutes : public RelayTest {
protected:
    void SetUp() override {
        // The settings must be written before the relay is built, because the relay reads them
        // when it starts.
        write_settings({{"callsign", "SRV1"}, {"vox", false}, {"lead_in", 0.1}});
        make_relay_running();
    }
    // A request on a path as the Server tab sends it: the message, then its end tone; the
    // reply becomes due 1 s later and is dispatched (or its outside request started).
    void request(const std::string& text, const std::string& path) {
        while (t < server->deaf_until) tick(0.1);
        // The loop above first moves the clock past deaf_until, so each request arrives while the
        // server can hear.
        hear({message(text, true, path)});
        hear({tonecodec::EndToneEvent{}});
        // One second is the reply delay logged as "in 1.0 s", so after this tick the reply has
        // been dispatched or its outside request started.
        tick(1.0);
    }
    // request() for an outside route, then its result handled and its reply played out.
    void outside_request(const std::string& text, const std::string& path) {
        request(text, path);
        // The worker runs in real time, so it is awaited first; settle then plays the resulting
        // reply out.
        ASSERT_TRUE(finish_outside()) << log_text();
        ASSERT_TRUE(settle()) << log_text();
    }
    std::string posts_file() const { return zelvo::read_file(dir / "sm_posts.json").value_or("(none)"); }
    // A new running relay whose chat call waits for the gate, then answers prefix + text
    // (or fails with outside.ask_error).
    void gate_chat(std::shared_ptr<Gate> gate, const std::string& prefix) {
        // The relay from SetUp is destroyed before the replacement is built.
        server.reset();
        auto o = relay_options();
        Outside* out = &outside;
        // The gate is held by shared_ptr, so it stays alive while a worker is still blocked in
        // wait.
        o.outside.ask = [gate, out, prefix](const std::string& text, const std::atomic<bool>&) {
            gate->wait();
            std::lock_guard lock(out->m);
            if (out->ask_error) throw zelvo::relayhouse::OutsideError(*out->ask_error);
            return prefix + text;
        };
        auto r = std::make_unique<RecordingRelay>(std::move(o));
        relay = r.get();
        server = std::move(r);
        server->start();
        server->start_server();
    }
};

TEST_F(RelayRoutes, LocalRoutesTransmitTheirTexts) {
    // The é cannot be sent, which lets the test check the drop report.
    std::ofstream(dir / "document_25.txt") << "Relay routes\nchatgpt, smpost, smget, google \u00e9";
    request("anything", "document");
    EXPECT_TRUE(logged("Received: anything   [path 'document']   -> waiting for the client's end tone, will send the "
                       "text in document_25.txt (or 30 s)"))
        << log_text();
    EXPECT_TRUE(logged("End tone heard -> sending the text in document_25.txt in 1.0 s"));
    // The recorded text is the file content unchanged, é included; the drop happens after the
    // route, as the log line below shows.
    EXPECT_EQ(take_sent(), (Sent{{"document", "Relay routes\nchatgpt, smpost, smget, google \u00e9"}}));
    // The logged preview puts a space in place of the newline and is cut short with "...".
    EXPECT_TRUE(logged("Transmitting document: 'Relay routes chatgpt, smpost, smget, ...' ("));
    EXPECT_TRUE(logged("1 character(s) in document_25.txt could not be sent and were dropped: \u00e9"));
    ASSERT_TRUE(settle());

    // smget before any post has been kept answers "no posts yet".
    request("no posts", "smget");
    ASSERT_TRUE(settle());
    for (const char* text : {"a", " b ", "c"}) {
        request(text, "smpost");
        ASSERT_TRUE(settle());
    }
    request("x", "smget");
    // Posts are numbered from 1 and joined with single spaces, and " b " keeps its own spaces,
    // which gives "2  b  3".
    EXPECT_EQ(take_sent(), (Sent{{"smget", "no posts yet"},
                                 {"smpost", "200"},
                                 {"smpost", "200"},
                                 {"smpost", "200"},
                                 {"smget", "1 a 2  b  3 c"}}));
    EXPECT_TRUE(logged("Received: a   [path 'smpost']   -> waiting for the client's end tone, will send a post "
                       "confirmation (or 30 s)"));
    EXPECT_TRUE(logged("End tone heard -> sending the recent posts in 1.0 s"));
    EXPECT_TRUE(logged("Transmitting smget: '1 a 2  b  3 c' ("));
    ASSERT_TRUE(settle());

    // The trigger on a path without a route waits for the end tone; without a path it
    // waits for the fallback time.
    request("PING ", "nothing");
    // "PING " on a path with no route still gets the default "pong" at the end tone.
    EXPECT_EQ(take_sent(), (Sent{{"text", "pong"}}));
    EXPECT_TRUE(logged("Transmitting 'pong' ("));
    ASSERT_TRUE(settle());
    // Without a path there is no end tone, so nothing goes out after 29 s and "pong" goes out once
    // 30 s have passed.
    tick(2.0);
    hear({message("ping")});
    tick(29.0);
    EXPECT_TRUE(take_sent().empty());
    tick(1.0);
    EXPECT_EQ(take_sent(), (Sent{{"text", "pong"}}));
}

TEST_F(RelayRoutes, PostLogKeepsTheLastFivePosts) {
    relay::Json posts = relay::Json::array();
    // Five posts already fill the log.
    for (int i = 1; i <= 5; ++i) posts.push_back({{"time", "2026-01-04 10:00:0" + std::to_string(i)}, {"text", "p" + std::to_string(i)}});
    relay::save_posts(dir / "sm_posts.json", posts);
    request("new one", "smpost");
    EXPECT_EQ(take_sent(), (Sent{{"smpost", "200"}}));
    const relay::Json kept = relay::load_posts(dir / "sm_posts.json");
    // The sixth post pushes out the oldest, so p2 comes first, and the new post is stamped with
    // the fixed wall clock.
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept[0]["text"], "p2");
    EXPECT_EQ(kept[4], (relay::Json{{"time", "2026-01-05 12:00:00"}, {"text", "new one"}}));

    // A post log that cannot be read is replaced by the new post; one without text fails.
    ASSERT_TRUE(settle());
    // The damaged log is kept aside first (60,000 levels of nesting used to crash the copy).
    const std::string damaged = "[" + std::string(60000, '[') + std::string(60000, ']') + "]";
    // Nested this deeply, the file is one the loader reports as unreadable.
    std::ofstream(dir / "sm_posts.json") << damaged;
    request("only", "smpost");
    ASSERT_TRUE(settle());
    EXPECT_EQ(relay::load_posts(dir / "sm_posts.json").size(), 1u);
    std::vector<std::filesystem::path> aside;
    // The kept copy is named after the log plus ".unreadable-"; exactly one copy must exist,
    // holding the damaged bytes unchanged.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with("sm_posts.json.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(zelvo::read_file(aside[0]), damaged);
    EXPECT_TRUE(logged("sm_posts.json could not be read (it is nested too deeply); kept it as " +
                       aside[0].filename().string() + " and started a new one."))
        << log_text();
    take_sent();
    request("x", "smget");
    EXPECT_EQ(take_sent(), (Sent{{"smget", "1 only"}}));
    // A post without text can still be loaded, but smget then fails and nothing is transmitted.
    std::ofstream(dir / "sm_posts.json") << R"([{"time": "x"}])";
    take_sent();
    request("x", "smget");
    EXPECT_TRUE(take_sent().empty());
    EXPECT_TRUE(logged("Cannot build the reply: Post 1 of sm_posts.json has no text.")) << log_text();
}

TEST_F(RelayRoutes, AMissingDocumentLogsAndTheNextReplyGoesOut) {
    // No document_25.txt exists in this test, so reading it fails.
    request("doc please", "document");
    EXPECT_TRUE(logged("Cannot build the reply: ")) << log_text();
    EXPECT_TRUE(logged("document_25.txt: No such file or directory"));
    EXPECT_FALSE(server->transmitting);
    // The failed reply does not block the next one.
    request("p", "smpost");
    EXPECT_EQ(take_sent(), (Sent{{"smpost", "200"}}));
}

// Replies made from stored or outside text are refused before their audio is made when
// they would run past ten minutes on air, and a post longer than its limit is not kept.
TEST_F(RelayRoutes, LongPostsAndRepliesAreRefused) {
    // words(n) repeats a phrase and cuts it to exactly n characters.
    const auto words = [](std::size_t n) {
        std::string s;
        while (s.size() < n) s += "the quick brown fox ";
        return s.substr(0, n);
    };
    // A post of exactly SM_MAX_POST_CHARS characters is kept; one character more is refused and
    // the log keeps its single post.
    request(words(relay::SM_MAX_POST_CHARS), "smpost");
    EXPECT_EQ(take_sent(), (Sent{{"smpost", "200"}}));
    ASSERT_TRUE(settle());
    request(words(relay::SM_MAX_POST_CHARS + 1), "smpost");
    EXPECT_TRUE(take_sent().empty());
    EXPECT_TRUE(logged("Cannot build the reply: The post is too long to keep: it has 301 characters, and a post "
                       "may hold at most 300."))
        << log_text();
    EXPECT_FALSE(server->transmitting);
    EXPECT_EQ(relay::load_posts(dir / "sm_posts.json").size(), 1u);

    // At the slowest speed five posts of 100 characters take more than ten minutes.
    server.reset();
    // The last speed choice is the slowest one, which pushes the stored texts past the ten-minute
    // limit.
    write_settings(
        {{"callsign", "SRV1"}, {"vox", false}, {"lead_in", 0.1}, {"speed", zelvo::desk::speed_choices().back()}});
    make_relay_running();
    relay::Json posts = relay::Json::array();
    for (int i = 0; i < 5; ++i) posts.push_back({{"time", "2026-01-04 10:00:00"}, {"text", words(100)}});
    relay::save_posts(dir / "sm_posts.json", posts);
    std::ofstream(dir / "document_25.txt") << words(3000);
    outside.reply = words(1000);
    // The sample count is saved so the test can show that no refused reply produced audio.
    const std::size_t played = air.played_samples;
    const std::pair<const char*, const char*> cases[] = {
        {"smget", "The smget reply"}, {"document", "document_25.txt"}, {"chatgpt", "The chatgpt reply"}};
    for (const auto& [path, what] : cases) {
        request("x", path);
        // For the local routes nothing is in flight and this returns at once; for chatgpt it waits
        // for the fake reply.
        ASSERT_TRUE(finish_outside());
        tick();
        // The route still hands its text to _transmit_text once; the length check then refuses it,
        // and nothing goes on air.
        EXPECT_EQ(take_sent().size(), 1u) << path;
        EXPECT_TRUE(logged(std::string("Cannot build the reply: ") + what + " is too long to send: it would take "))
            << path << "\n" << log_text();
        ASSERT_FALSE(server->transmitting) << path;
    }
    EXPECT_TRUE(logged(" on air, and a reply may take at most 10 min 0 s."));
    EXPECT_FALSE(logged("Transmitting"));
    // The unchanged sample count shows that every refusal came before any audio was made.
    EXPECT_EQ(air.played_samples, played);

    // A short reply still goes out.
    posts = relay::Json::array();
    posts.push_back({{"time", "2026-01-04 10:00:00"}, {"text", "short"}});
    relay::save_posts(dir / "sm_posts.json", posts);
    request("x", "smget");
    EXPECT_EQ(take_sent(), (Sent{{"smget", "1 short"}}));
    EXPECT_TRUE(server->transmitting);
    ASSERT_TRUE(settle());
}

TEST_F(RelayRoutes, ChatCapCountsBeforeEachCallAndAnswersOverItWithAFixedText) {
    // A count of 99 used today leaves one call.
    write_usage("chatgpt_usage.json", TODAY, 99);
    outside_request("what is up", "chatgpt");
    // The prompt is the text heard before the end tone.
    EXPECT_EQ(outside.asked, std::vector<std::string>{"what is up"});  // the prompt after the end tone
    // The count is raised before the call, so the log already shows 0 left and the file holds 100.
    EXPECT_TRUE(logged("chatgpt: asking 'what is up' (0 call(s) left today)")) << log_text();
    EXPECT_EQ(usage_count("chatgpt_usage.json"), 100);
    EXPECT_TRUE(logged("Transmitting chatgpt: 'fine thanks' ("));

    outside_request("again", "chatgpt");
    // At 100 no call is made, the count stays put, and the fixed text is sent in its place.
    EXPECT_EQ(outside.asked.size(), 1u);
    EXPECT_EQ(usage_count("chatgpt_usage.json"), 100);
    EXPECT_TRUE(logged("chatgpt: today's 100-call limit is used up; sending a fixed reply instead."));
    EXPECT_EQ(take_sent(), (Sent{{"chatgpt", "fine thanks"}, {"chatgpt", "chatgpt limit reached for today try again tomorrow"}}));

    // A record from an earlier day counts as a fresh day, so this call brings the count to 1.
    write_usage("chatgpt_usage.json", "2026-01-04", 100);
    outside_request("new day", "chatgpt");
    EXPECT_EQ(outside.asked.size(), 2u);
    EXPECT_EQ(usage_count("chatgpt_usage.json"), 1);
}

TEST_F(RelayRoutes, AFailedCallIsLoggedStaysCountedAndSendsNothing) {
    outside.ask_error = "HTTP Error 401: Unauthorized";
    outside_request("hello", "chatgpt");
    EXPECT_TRUE(logged("chatgpt: request failed, no reply sent: HTTP Error 401: Unauthorized")) << log_text();
    EXPECT_TRUE(take_sent().empty());
    // The call was counted before it failed, so the count stays at 1.
    EXPECT_EQ(usage_count("chatgpt_usage.json"), 1);
}

TEST_F(RelayRoutes, AUsageCountThatCannotBeStoredMakesNoCall) {
    // With a folder in place of the file, storing the count fails.
    std::filesystem::create_directories(dir / "chatgpt_usage.json");  // a folder: the rename fails
    request("hello", "chatgpt");
    EXPECT_TRUE(logged("chatgpt: the usage count cannot be stored, so no request is sent: ")) << log_text();
    EXPECT_FALSE(relay->awaiting_chatgpt);
    EXPECT_TRUE(take_sent().empty());
    // A short real-time wait gives any wrongly started worker time to record a call.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(outside.asked.empty());
}

TEST_F(RelayRoutes, AnUnreadableUsageCountMakesNoCallForTheDay) {
    // 100.5 is not a whole count, so the record cannot be read.
    std::ofstream(dir / "chatgpt_usage.json") << R"({"date": ")" << TODAY << R"(", "count": 100.5})";
    request("hello", "chatgpt");
    EXPECT_TRUE(logged("chatgpt: the usage count cannot be read, so no request is sent today: chatgpt_usage.json "
                       "cannot be read (it holds no usage record with a whole count of 0 or more); it was kept as "))
        << log_text();
    EXPECT_FALSE(relay->awaiting_chatgpt);
    EXPECT_TRUE(take_sent().empty());
    // The rest of the day the cap reads as used up.
    request("again", "chatgpt");
    EXPECT_TRUE(logged("chatgpt: today's 100-call limit is used up; sending a fixed reply instead.")) << log_text();
    // The rest of the day is treated like a used-up cap: the fixed reply is sent and no call is
    // made.
    EXPECT_EQ(take_sent(), (Sent{{"chatgpt", "chatgpt limit reached for today try again tomorrow"}}));
    EXPECT_TRUE(outside.asked.empty());
}

TEST_F(RelayRoutes, SearchResultsBecomeIdsThatFetchTheirPages) {
    // The title is 75 characters long, so the reply cuts it to 67 and adds "...".
    const std::string long_title(75, 't');
    outside.results = {{"Alpha", "https://a.example/"}, {long_title, "https://b.example/"}, {"Gamma", "https://c.example/"}};
    outside_request("radio  ", "google");
    // The query is sent as it was received, trailing spaces included.
    EXPECT_EQ(outside.searched, std::vector<std::string>{"radio  "});
    // Each search counts against the cap, so 99 calls are left after the first.
    EXPECT_TRUE(logged("google: searching 'radio  ' (99 call(s) left today)")) << log_text();
    EXPECT_EQ(take_sent(), (Sent{{"google", "1 Alpha 2 " + std::string(67, 't') + "... 3 Gamma"}}));

    outside.page = "Page\u00e9 " + std::string(3000, 'w') + " " + std::string(2000, 'x');
    // Spaces around the number are ignored, so " 2 " picks the second result's address.
    outside_request(" 2 ", "google");
    EXPECT_EQ(outside.fetched, std::vector<std::string>{"https://b.example/"});
    EXPECT_TRUE(logged("google: fetching id 2 -> https://b.example/ (98 call(s) left today)")) << log_text();
    Sent sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second, "Page");  // é is dropped, the words after it are too long
    // Only the words that fit are kept, so the 900-character word is dropped and "one two" is
    // left.
    outside.page = "one two " + std::string(900, 'z');
    outside_request("1", "google");
    EXPECT_EQ(take_sent(), (Sent{{"google", "one two"}}));

    // Not an id of the last search: a new search for the text as received.
    for (const char* text : {"6", "01", "2a"}) outside_request(text, "google");
    // "6" names no result, and "01" and "2a" are not exact ids, so each of them becomes a search.
    EXPECT_EQ(outside.searched, (std::vector<std::string>{"radio  ", "6", "01", "2a"}));
    // Four searches and two fetches have been made, and every one of them counted, which gives 6.
    EXPECT_EQ(usage_count("google_usage.json"), 6);

    // A failed search keeps the ids; an empty one clears them.
    outside.search_error = "timed out";
    // A failed search leaves the earlier ids in place, so "3" below still fetches the third
    // address.
    outside_request("fails", "google");
    EXPECT_TRUE(logged("google: search failed, no reply sent: timed out"));
    outside.search_error.reset();
    outside_request("3", "google");
    EXPECT_EQ(outside.fetched.back(), "https://c.example/");
    outside.results.clear();
    // An empty result list sends "no results" and clears the ids, so the "1" that follows is
    // searched as text.
    outside_request("nothing", "google");
    EXPECT_EQ(take_sent().back(), (std::pair<std::string, std::string>{"google", "no results"}));
    outside_request("1", "google");
    EXPECT_EQ(outside.searched.back(), "1");

    outside.fetch_error = "not a text page (Content-Type: application/pdf)";
    // The ids are set directly so this fetch can be made to fail.
    relay->google_results = {{"1", "https://pdf.example/x.pdf"}};
    outside_request("1", "google");
    EXPECT_TRUE(logged("google: fetch failed, no reply sent: not a text page (Content-Type: application/pdf)"));
}

TEST_F(RelayRoutes, TheSearchCapCoversIdsToo) {
    // With the cap used up, even an id fetch is refused, and the count stays at 100.
    relay->google_results = {{"1", "https://a.example/"}};
    write_usage("google_usage.json", TODAY, 100);
    outside_request("1", "google");
    EXPECT_TRUE(outside.fetched.empty());
    EXPECT_EQ(take_sent(), (Sent{{"google", "google limit reached for today try again tomorrow"}}));
    EXPECT_TRUE(logged("google: today's 100-call limit is used up; sending a fixed reply instead."));
    EXPECT_EQ(usage_count("google_usage.json"), 100);
}

TEST_F(RelayRoutes, LongTextsAreShortenedInTheLog) {
    // Previews keep up to 40 characters: 41 become 37 plus "...", and the 61-character address
    // becomes 57 plus "...".
    const std::string forty(40, 'q'), forty_one = std::string(41, 'r');
    outside_request(forty, "google");
    EXPECT_TRUE(logged("google: searching '" + forty + "'"));
    outside_request(forty_one, "google");
    EXPECT_TRUE(logged("google: searching '" + std::string(37, 'r') + "...'"));
    const std::string address = "https://example.com/" + std::string(41, 'p');  // 61 characters
    relay->google_results = {{"4", address}};
    outside_request("4", "google");
    EXPECT_TRUE(logged("google: fetching id 4 -> " + address.substr(0, 57) + "... (")) << log_text();
}

TEST_F(RelayRoutes, QueuedRepliesWaitForTheOutsideRequest) {
    auto gate = std::make_shared<Gate>();
    gate_chat(gate, "answer to ");

    // The gate blocks the chat call, so the relay keeps waiting for it.
    request("q", "chatgpt");
    ASSERT_TRUE(relay->awaiting_chatgpt);
    request("p", "smpost");  // due one second later, but it waits
    // Five seconds is well past the smpost reply's due time, yet it stays pending.
    tick(5.0);
    EXPECT_EQ(server->display.status, "Waiting for chatgpt\u2026");
    EXPECT_EQ(server->pending.size(), 1u);
    EXPECT_TRUE(take_sent().empty());
    gate->release();
    ASSERT_TRUE(finish_outside());
    // The chat reply goes out first; the queued smpost reply follows once the first has played
    // out.
    EXPECT_EQ(take_sent(), (Sent{{"chatgpt", "answer to q"}}));
    EXPECT_TRUE(server->transmitting);
    ASSERT_TRUE(settle());
    tick();
    EXPECT_EQ(take_sent(), (Sent{{"smpost", "200"}}));
}

TEST_F(RelayRoutes, AfterAFailedRequestTheWaitingReplyGoesInTheSameRun) {
    auto gate = std::make_shared<Gate>();
    gate_chat(gate, "");
    outside.ask_error = "boom";
    request("q", "chatgpt");
    request("p", "smpost");
    ASSERT_TRUE(relay->awaiting_chatgpt);
    gate->release();
    // Waits in real time for the worker to post its failure to ui_q, so that a single tick handles
    // both steps.
    for (int i = 0; i < 5000 && server->ui_q.size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tick(0.0);  // one run handles the failure and sends the waiting reply
    EXPECT_TRUE(logged("chatgpt: request failed, no reply sent: boom")) << log_text();
    EXPECT_EQ(take_sent(), (Sent{{"smpost", "200"}}));
}

TEST_F(RelayRoutes, StoppingClearsTheFlagsAndDropsLateResults) {
    auto gate = std::make_shared<Gate>();
    gate_chat(gate, "late ");
    relay->google_results = {{"1", "https://a.example/"}};
    request("q", "chatgpt");
    request("r", "smpost");
    ASSERT_TRUE(relay->awaiting_chatgpt);
    // Stopping clears the flag and cancels the pending smpost reply, while the chat call stays
    // blocked in the gate.
    server->stop_server();
    EXPECT_FALSE(relay->awaiting_chatgpt);
    EXPECT_TRUE(logged("Server stopped; 1 pending reply cancelled.")) << log_text();
    // The result comes while stopped: dropped without a line.
    gate->release();
    // Waits for the late result to reach ui_q before the tick that must drop it.
    for (int i = 0; i < 2000 && server->ui_q.size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tick();
    EXPECT_TRUE(take_sent().empty());
    EXPECT_FALSE(logged("chatgpt: request failed"));
    // The ids survive the restart.
    server->start_server();
    outside_request("1", "google");
    EXPECT_EQ(outside.fetched, std::vector<std::string>{"https://a.example/"});
}

TEST_F(RelayRoutes, AnOutsideResultWaitsForThePlayingReply) {
    auto gate = std::make_shared<Gate>();
    gate_chat(gate, "late ");

    request("q", "chatgpt");
    // Restarting while the call is in flight lets its result arrive while a new reply is playing.
    server->stop_server();  // the request stays in flight
    server->start_server();
    request("p", "smpost");
    ASSERT_TRUE(server->transmitting);
    const std::int64_t playing = server->tx_id;
    gate->release();
    for (int i = 0; i < 5000 && server->ui_q.size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Hold the playback report back: the result is taken while the reply still plays.
    std::vector<zelvo::answerbox::ServerQueueMessage> reports;
    // Only the chat result is handled now; the other messages are held back so the playing reply
    // is not yet reported as finished.
    while (auto m = server->ui_q.try_get()) {
        if (m->tag == "chatgpt_done") relay->handle_message(*m);
        else reports.push_back(*m);
    }
    // The result is held instead of played, and tx_id still names the reply that is playing.
    EXPECT_EQ(relay->held_replies(), 1u);
    EXPECT_EQ(server->tx_id, playing);
    // Putting the held reports back lets settle end the playback, after which the held chat reply
    // goes out.
    for (auto& m : reports) server->ui_q.put(m);
    ASSERT_TRUE(settle());
    tick();
    EXPECT_EQ(take_sent(), (Sent{{"smpost", "200"}, {"chatgpt", "late q"}}));
    EXPECT_EQ(relay->held_replies(), 0u);
}

TEST_F(RelayRoutes, StoppingDuringAReplyHearsAgainAfterTheGuardTime) {
    request("p", "smpost");
    ASSERT_TRUE(server->transmitting);
    server->stop_server();
    EXPECT_FALSE(server->transmitting);
    // The deaf time is counted from the moment of stopping plus GUARD_S.
    EXPECT_DOUBLE_EQ(server->deaf_until, t + zelvo::answerbox::GUARD_S);
}

TEST_F(RelayRoutes, StatusLineShowsWhatIsAwaited) {
    request("q", "google");  // the fake answers at once
    // The result has not been handled yet, because only a tick takes it from the queue.
    EXPECT_TRUE(relay->awaiting_google);
    EXPECT_EQ(server->display.status, "Waiting for google\u2026");
    ASSERT_TRUE(finish_outside());
    ASSERT_TRUE(settle());
    tick();
    EXPECT_EQ(server->display.status, "Listening\u2026");
    // Once the reply has been sent the status returns to listening, and the counter shows one
    // reply.
    EXPECT_EQ(server->display.counts, "Replies sent: 1");
}

class RelayStart : public RelayTest {};

TEST_F(RelayStart, StartLinesNameTheRoutesAndWhatIsMissing) {
    // With no key, no document and no callsign written, all three warnings must appear.
    key = false;
    make_relay_running();
    EXPECT_TRUE(logged(
        "Also answers path 'document' with the text in document_25.txt, 'chatgpt' by asking OpenAI (capped at "
        "100/day), 'smpost' by logging the message (replies '200'), 'smget' with the last 5 logged messages, and "
        "'google' by DuckDuckGo search (a number instead fetches that result), capped at 100/day -- all sent as "
        "text, not files (same timing)."))
        << log_text();
    EXPECT_TRUE(logged("document_25.txt is missing, so a 'document' request will fail until it exists next to this script."));
    EXPECT_TRUE(logged("OPENAI_API_KEY is not set, so a 'chatgpt' request will fail until it is set in the "
                       "environment this was started from."));
    EXPECT_TRUE(logged("No callsign is entered, so replies will not identify the station."));
}

TEST_F(RelayStart, NoWarningsWhenEverythingIsThere) {
    std::ofstream(dir / "document_25.txt") << "doc";
    write_settings({{"callsign", "SRV1"}});
    make_relay_running();
    EXPECT_FALSE(logged("is missing"));
    EXPECT_FALSE(logged("OPENAI_API_KEY"));
    EXPECT_FALSE(logged("No callsign"));
}

TEST_F(RelayStart, TheKeyIsAskedOfTheEnvironmentWhenNotReplaced) {
    ::setenv("OPENAI_API_KEY", "", 1);
    auto o = relay_options();
    // Without the replacement the environment is read, and an empty variable counts as not set.
    o.key_present = nullptr;
    auto r = std::make_unique<RecordingRelay>(std::move(o));
    relay = r.get();
    server = std::move(r);
    server->start();
    server->start_server();
    EXPECT_TRUE(logged("OPENAI_API_KEY is not set")) << log_text();
    ::unsetenv("OPENAI_API_KEY");
}

TEST_F(RelayStart, AReplyThatCannotBeSentPreventsTheStart) {
    // A reply made only of characters that cannot be sent fails the check, so start_server leaves
    // the server stopped and the status asks for a valid reply.
    write_settings({{"reply", "\u00e9\u00e9"}});
    make_relay();
    server->start_server();
    EXPECT_FALSE(server->running);
    EXPECT_EQ(server->display.status, "Enter a reply using letters, digits, space or !@#$%^&*().");
}

}  // namespace
}  // namespace relaytest
