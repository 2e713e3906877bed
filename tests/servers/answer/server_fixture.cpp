#include "server_fixture.hpp"

#include <chrono>
#include <fstream>
#include <thread>

namespace servertest {

namespace fs = std::filesystem;

ServerTest::ServerTest() {
    dir = fs::path(ZELVO_BIN_DIR).parent_path() / "test-tmp" /
          ("answer-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "audio");
    air.connect_to(&listener);
    listening_ = listener.open_input(std::nullopt, 1200, [this](std::span<const float> b) {
        std::lock_guard lock(heard_m_);
        heard_.insert(heard_.end(), b.begin(), b.end());
    });
}

ServerTest::~ServerTest() {
    // The server goes first, before the listener stream and the folder it uses.
    server.reset();
    listening_.reset();
    fs::remove_all(dir);
}

ServerOptions ServerTest::options(bool hand) {
    ServerOptions o;
    o.audio = &air;
    o.clock = [this] { return t; };
    // The lambda holds the shared rx state, so every receiver the server builds reports into the
    // State the test edits.
    if (hand) o.make_receiver = [s = rx] { return std::make_unique<HandReceiver>(s); };
    o.settings_file = dir / "radio_server.json";
    o.document_file = dir / "document.txt";
    o.audio_dir = dir / "audio";
    return o;
}

void ServerTest::write_settings(const Json& settings) const {
    std::ofstream(dir / "radio_server.json") << settings.dump();
}

void ServerTest::write_document(const std::string& text) const {
    std::ofstream(dir / "document.txt", std::ios::binary) << text;
}

void ServerTest::make(bool hand) {
    server = std::make_unique<Server>(options(hand));
    // A fixed stamp keeps log lines independent of the wall clock.
    server->stamp = [] { return std::string("[12:00:00] "); };
    server->start();
}

void ServerTest::make_running(bool hand) {
    make(hand);
    server->start_server();
    ASSERT_TRUE(server->running) << log_text();
}

void ServerTest::tick(double dt) {
    t += dt;
    server->poll();
}

void ServerTest::hear(Events events) {
    rx->next = std::move(events);
    std::vector<float> block(1200, 0.0f);
    air.push(block);
    tick();
}

void ServerTest::feed(std::span<const float> audio, const std::string& until) {
    for (std::size_t at = 0; at < audio.size(); at += 1200) {
        if (!until.empty() && logged(until)) return;
        std::vector<float> block(1200, 0.0f);
        // The last block is padded with zeros: 3000 samples give 1200, 1200, and 600 plus 600
        // zeros.
        std::copy_n(audio.begin() + std::ptrdiff_t(at), std::min<std::size_t>(1200, audio.size() - at), block.begin());
        air.push(block);
        tick();
    }
}

bool ServerTest::tick_until_logged(const std::string& text, double max_s) {
    // Each round moves the clock 0.05 s, so the default 60 s allows 1200 polls.
    for (double waited = 0; waited < max_s; waited += 0.05) {
        if (logged(text)) return true;
        air.push(std::vector<float>(1200, 0.0f));
        tick();
    }
    return logged(text);
}

bool ServerTest::settle(int max_ms) {
    // Real time passes because playback runs on its own thread, while t stays put through
    // tick(0.0).
    for (int i = 0; i < max_ms && server->transmitting; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tick(0.0);
    }
    return !server->transmitting;
}

bool ServerTest::logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }

std::string ServerTest::log_text() const {
    std::string out;
    if (!server) return out;
    for (const LogLine& l : server->log) out += l.text + "\n";
    return out;
}

std::vector<float> ServerTest::heard() {
    std::lock_guard lock(heard_m_);
    return heard_;
}

tonecodec::Audio request(const std::string& text, std::optional<std::string> path, bool end_tone) {
    tonecodec::TransmitOptions o;
    o.lead_in = 0.2;
    o.path = std::move(path);
    // A zero length sends no end tone.
    o.end_tone_s = end_tone ? tonecodec::END_TONE_S : 0.0;
    o.timing.key_s = 0.5;
    o.timing.website = false;
    o.timing.id_data = true;
    return tonecodec::build_transmission("CLNT", text, o).audio;
}

std::vector<std::string> plain_messages(const std::vector<float>& audio) {
    std::vector<std::string> out;
    for (const auto& e : tonecodec::decode_events(audio))
        if (const auto* m = std::get_if<tonecodec::MessageEvent>(&e))
            if (m->crc_ok && !m->path) out.push_back(m->text);
    return out;
}

}  // namespace servertest
