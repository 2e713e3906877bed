/*
 * Builds the relay under test with file paths inside the test folder, a wall clock fixed to TODAY,
 * and outside calls that record each request and then throw the error the test set or return the
 * canned answer. make_relay replaces the server owned by the base fixture and keeps a typed
 * pointer to the same object, so tests can use both the base server and the recording relay.
 * finish_outside waits in real time for worker threads, ticking without moving the test clock so
 * their results are handled on the test thread.
 */
#include "relay_fixture.hpp"

#include <chrono>
#include <fstream>
#include <thread>

namespace relaytest {

namespace fs = std::filesystem;

RelayTest::RelayTest() {
    // tm_year counts from 1900 and tm_mon from 0; tm_isdst set to -1 lets mktime decide daylight
    // saving, so wall is noon of TODAY in local time in any zone.
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    wall = std::mktime(&tm);
}

relay::RelayOptions RelayTest::relay_options(bool hand) {
    relay::RelayOptions o;
    o.server = options(hand);
    o.server.document_file = dir / "document_25.txt";
    o.usage_file = dir / "chatgpt_usage.json";
    o.google_usage_file = dir / "google_usage.json";
    o.posts_file = dir / "sm_posts.json";
    // The clock and key lambdas read the fixture's fields each time they are called, so a test can
    // change wall or key after the relay is built.
    o.wall_clock = [this] { return wall; };
    o.key_present = [this] { return key; };
    // Each fake captures only this pointer and does all its work under the Outside mutex, because
    // a test may read the recorded lists while a call is still running.
    Outside* out = &outside;
    o.outside.ask = [out](const std::string& text, const std::atomic<bool>&) {
        std::lock_guard lock(out->m);
        out->asked.push_back(text);
        if (out->ask_error) throw relay::OutsideError(*out->ask_error);
        return out->reply;
    };
    o.outside.search = [out](const std::string& query, const std::atomic<bool>&) {
        std::lock_guard lock(out->m);
        out->searched.push_back(query);
        if (out->search_error) throw relay::OutsideError(*out->search_error);
        return out->results;
    };
    o.outside.fetch = [out](const std::string& url, const std::atomic<bool>&) {
        std::lock_guard lock(out->m);
        out->fetched.push_back(url);
        if (out->fetch_error) throw relay::OutsideError(*out->fetch_error);
        return out->page;
    };
    return o;
}

void RelayTest::make_relay(bool hand) {
    auto r = std::make_unique<RecordingRelay>(relay_options(hand));
    relay = r.get();
    server = std::move(r);
    // A fixed stamp keeps the log lines exactly comparable.
    server->stamp = [] { return std::string("[12:00:00] "); };
    server->start();
}

void RelayTest::make_relay_running(bool hand) {
    make_relay(hand);
    server->start_server();
    ASSERT_TRUE(server->running) << log_text();
}

bool RelayTest::finish_outside(int max_ms) {
    // Each pass sleeps 1 ms and runs a tick of zero length, so max_ms roughly bounds the real-time
    // wait, and results posted meanwhile get handled.
    for (int i = 0; i < max_ms && (relay->awaiting_chatgpt || relay->awaiting_google); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tick(0.0);
    }
    return !relay->awaiting_chatgpt && !relay->awaiting_google;
}

// std::exchange returns the recorded list and leaves an empty one, so each call sees only what was
// sent since the previous call.
std::vector<std::pair<std::string, std::string>> RelayTest::take_sent() { return std::exchange(relay->sent, {}); }

void RelayTest::write_usage(const std::string& file, const std::string& date, int count) {
    std::ofstream(dir / file) << "{\"date\": \"" << date << "\", \"count\": " << count << "}";
}

int RelayTest::usage_count(const std::string& file) const {
    // Reads the count through the relay's own loader with TODAY as the day, just as the relay
    // does.
    return relay::load_usage(dir / file, TODAY)["count"].get<int>();
}

}  // namespace relaytest
