// The relay in the server window under Xvfb: it listens by itself, names its routes in the
// log, and shows an outside request's wait on the status line.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "relay_fixture.hpp"

namespace relaytest {
namespace {

namespace fs = std::filesystem;
using zelvo::answerbox::ServerWindow;

class RelayWindow : public RelayTest {
protected:
    ~RelayWindow() override { window.reset(); }
    void open() {
        auto r = std::make_unique<RecordingRelay>(relay_options());
        relay = r.get();
        window = std::make_unique<ServerWindow>(tk, std::move(r));
        window->server().stamp = [] { return std::string("[12:00:00] "); };
        window->start();
    }
    template <class Pred>
    bool loop_until(Pred pred, int max_ms = 3000) {
        for (int i = 0; i < max_ms / 5 && !pred(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            tk.update();
        }
        return pred();
    }
    std::string log_box() const { return window->log.call({"get", "1.0", "end"}).str(); }

    zelvo::tk::Interp tk;
    std::unique_ptr<ServerWindow> window;
};

TEST_F(RelayWindow, ListensByItselfAndNamesItsRoutes) {
    key = false;
    open();
    EXPECT_EQ(tk.call({"wm", "title", "."}).str(), "ZELVO Radio Server");
    ASSERT_TRUE(loop_until([&] { return window->status.str() == "Listening\u2026"; })) << window->status.str();
    const std::string log = log_box();
    EXPECT_NE(log.find("[12:00:00] Also answers path 'document' with the text in document_25.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("OPENAI_API_KEY is not set"), std::string::npos) << log;

    // A chat request that waits for its answer shows on the status line.
    relay->_start_chatgpt_fetch("hello");
    window->server().update_status();
    window->refresh();
    EXPECT_EQ(window->status.str(), "Waiting for chatgpt\u2026");
    fs::path out = fs::path(ZELVO_BIN_DIR).parent_path() / "test-output" / "servers";
    fs::create_directories(out);
    tk.update();
    (void)std::system(("import -window root '" + (out / "relay-window.png").string() + "' 2>/dev/null").c_str());
    ASSERT_TRUE(loop_until([&] { return relay->sent.size() == 1; })) << log_box();
    EXPECT_EQ(relay->sent[0], (std::pair<std::string, std::string>{"chatgpt", "fine thanks"}));
}

}  // namespace
}  // namespace relaytest
