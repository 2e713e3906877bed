// A server derived from the base class, as the stream and relay servers are: its hooks
// are reached from the poll, and the base's behaviour stays around them.
#include "server_fixture.hpp"

namespace servertest {
namespace {

// A test server that counts each hook the base class calls. Events and messages it does not claim
// are passed on or refused, so the base's own handling still runs for them.
class Derived : public Server {
public:
    using Server::Server;
    std::string title() const override { return "Derived"; }
    void on_tick() override { ++ticks; }
    void handle_events(const Events& events) override {
        Events rest;
        for (const auto& e : events) {
            // A file event named "t" is consumed here; everything else is collected and handed to
            // the base in one call, and only if any remain.
            if (const auto* f = std::get_if<tonecodec::FileEvent>(&e); f && f->name == "t") ++segments;
            else rest.push_back(e);
        }
        if (!rest.empty()) Server::handle_events(rest);
    }
    bool handle_message(const ServerQueueMessage& m) override {
        // Returning false leaves any other tag unhandled here. The "outside_done" message releases
        // the hold and records its "text", or "" if absent.
        if (m.tag != "outside_done") return false;
        hold = false;
        results.push_back(m.payload.value("text", ""));
        return true;
    }
    bool may_dispatch() const override { return !hold; }
    std::optional<std::string> busy_status() const override {
        if (hold) return std::string("Waiting for outside\u2026");
        return std::nullopt;
    }
    void transmit_reply(const ReplyEntry& entry) override {
        kinds.push_back(entry.kind + ":" + entry.text);
        Server::transmit_reply(entry);
    }
    // The base runs first, so finished counts only transmissions the base has closed.
    void _tx_finished() override {
        Server::_tx_finished();
        ++finished;
    }

    int ticks = 0, segments = 0, finished = 0;
    bool hold = false;
    std::vector<std::string> results, kinds;
};

class DerivedTest : public ServerTest {
protected:
    // Settings are written before construction so that start() loads a zero delay. The returned
    // reference stays valid because server now owns the object.
    Derived& make_derived() {
        write_settings({{"delay", 0.0}, {"vox", false}});
        auto d = std::make_unique<Derived>(options());
        Derived& ref = *d;
        server = std::move(d);
        server->start();
        server->start_server();
        return ref;
    }
};

TEST_F(DerivedTest, HooksAreReachedAndTheBaseKeepsItsWork) {
    Derived& d = make_derived();
    EXPECT_EQ(d.title(), "Derived");
    EXPECT_DOUBLE_EQ(d._delay_s(), 0.0);  // the settings were loaded by start()
    // With hold set, the heard message is queued as pending but may_dispatch keeps it from being
    // sent; busy_status shows the waiting text meanwhile.
    d.hold = true;
    hear({tonecodec::FileEvent{"t", {1}, true, "tcabc123"}, message("ping")});
    EXPECT_EQ(d.segments, 1);
    EXPECT_EQ(d.pending.size(), 1u);
    tick();
    EXPECT_FALSE(d.transmitting);  // held by may_dispatch
    EXPECT_EQ(d.display.status, "Waiting for outside\u2026");
    // The queued message reaches handle_message on the next tick. That clears the hold, and the
    // same tick sends the pending reply through transmit_reply as "text:ping".
    d.ui_q.put({.tag = "outside_done", .payload = {{"text", "found"}}});
    tick();
    EXPECT_EQ(d.results, std::vector<std::string>{"found"});
    EXPECT_EQ(d.kinds, std::vector<std::string>{"text:ping"});
    EXPECT_TRUE(settle());
    EXPECT_EQ(d.finished, 1);
    EXPECT_GT(d.ticks, 0);
    const int ticks = d.ticks;
    // After stop_server, a tick no longer reaches on_tick, so the count stays where it was.
    d.stop_server();
    tick();
    EXPECT_EQ(d.ticks, ticks);  // no tick while stopped
}

}  // namespace
}  // namespace servertest
