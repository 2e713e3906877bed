// The relay engine under test: answerbox's server fixture (a clock the test moves, the
// stand-in sound library, a receiver the test drives) with the relay's files in the test
// folder, a fixed calendar day, outside calls the test answers, and a record of every
// reply text handed to the transmitter.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relayhouse.hpp"
#include "server_fixture.hpp"

namespace relaytest {

namespace relay = zelvo::relayhouse;

// The relay with a record of what it transmits: (kind, reply text as the route made it).
class RecordingRelay : public relay::Server {
public:
    using relay::Server::Server;
    void _transmit_text(const std::string& kind, const std::string& reply_text) override {
        sent.emplace_back(kind, reply_text);
        relay::Server::_transmit_text(kind, reply_text);
    }
    std::vector<std::pair<std::string, std::string>> sent;
};

// What the fake outside calls were asked and what they answer.
struct Outside {
    std::mutex m;
    std::vector<std::string> asked, searched, fetched;
    std::optional<std::string> ask_error, search_error, fetch_error;
    std::string reply = "fine thanks";
    std::vector<relay::SearchResult> results;
    std::string page = "page text";
};

class RelayTest : public servertest::ServerTest {
protected:
    RelayTest();
    relay::RelayOptions relay_options(bool hand = true);
    // Builds the relay and runs its second phase; make_relay_running also starts it.
    void make_relay(bool hand = true);
    void make_relay_running(bool hand = true);
    // Polls in real time until no outside request is in flight; false after max_ms.
    bool finish_outside(int max_ms = 5000);
    // Lets the transmission that is playing end (see ServerTest::settle).
    void end_tx() { ASSERT_TRUE(settle()); }
    // The reply texts transmitted so far, and forgets them.
    std::vector<std::pair<std::string, std::string>> take_sent();
    void write_usage(const std::string& file, const std::string& date, int count);
    int usage_count(const std::string& file) const;

    static constexpr const char* TODAY = "2026-01-05";
    std::time_t wall = 0;  // noon of TODAY, local time
    bool key = true;
    Outside outside;
    RecordingRelay* relay = nullptr;
};

}  // namespace relaytest
