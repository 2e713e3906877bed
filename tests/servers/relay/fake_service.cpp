#include "fake_service.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "zelvocommon.hpp"

extern char** environ;

namespace relaytest {

namespace fs = std::filesystem;

namespace {

// Any non-zero status ends the whole test process, since no service can start without its
// certificates.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "fake service: command failed: %s\n", command.c_str());
        std::abort();
    }
}

// The process's scratch folder with the CA and the server certificate.
struct Certs {
    fs::path dir;
    Certs() {
        // mkdtemp replaces the X's in place and creates the folder, which is why tmpl must be a
        // writable buffer.
        std::string tmpl = (fs::temp_directory_path() / "zelvo-relay-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        const std::string d = dir.string() + "/";
        const std::string quiet = " >/dev/null 2>&1";
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=relay test CA' "
            "-keyout " + d + "ca.key -out " + d + "ca.pem" + quiet);
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " + d +
            "server.key -out " + d + "server.csr" + quiet);
        std::ofstream(d + "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        run("openssl x509 -req -days 2 -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
            "ca.key -CAcreateserial -extfile " + d + "ext.cnf -out " + d + "server.pem" + quiet);
    }
    ~Certs() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const Certs& certs() {
    // A function-local static, built on the first call and removed at exit by ~Certs.
    static const Certs c;
    return c;
}

// Numbers the folders service0, service1 and so on, so several fakes in one process do not share
// files.
std::atomic<int> counter{0};

}  // namespace

const fs::path& ca_file() {
    static const fs::path p = certs().dir / "ca.pem";
    return p;
}

FakeService::FakeService(bool tls) : tls_(tls) {
    dir_ = certs().dir / ("service" + std::to_string(counter++));
    fs::create_directories(dir_);
    const std::string script = std::string(ZELVO_SOURCE_DIR) + "/tests/servers/relay/fake_service.py";
    // After the script come the certificate, or "-" for plain HTTP, then the key, then the routes,
    // log and port file paths.
    std::vector<std::string> args = {"python3",
                                     script,
                                     tls ? (certs().dir / "server.pem").string() : "-",
                                     (certs().dir / "server.key").string(),
                                     (dir_ / "routes.json").string(),
                                     (dir_ / "log.jsonl").string(),
                                     (dir_ / "port").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The system interpreter starts quickly; a python3 found on PATH may sit behind a slow shim.
    const char* python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // posix_spawnp searches PATH for the bare name; a failed spawn aborts.
    if (posix_spawnp(&pid_, python, nullptr, nullptr, argv.data(), environ) != 0) std::abort();
    // Polls the port file every 10 ms for up to 400 tries, about 4 s. A file not yet written, or
    // not yet holding a number, leaves port_ at 0.
    for (int i = 0; i < 400 && port_ == 0; ++i) {
        std::ifstream f(dir_ / "port");
        if (!(f >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) {
        std::fprintf(stderr, "fake service: the server did not start\n");
        std::abort();
    }
}

FakeService::~FakeService() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string FakeService::url(const std::string& target) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + target;
}

void FakeService::set_routes(const nlohmann::json& routes) {
    // Written atomically so the child never reads a half-written routes file. Removing the log
    // makes later requests() and connections() count only what follows.
    zelvo::write_file_atomic(dir_ / "routes.json", routes.dump());
    std::error_code ec;
    fs::remove(dir_ / "log.jsonl", ec);
}

std::vector<nlohmann::json> FakeService::events() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(dir_ / "log.jsonl");
    // Each non-empty line is one JSON event; a malformed line throws from parse.
    for (std::string line; std::getline(f, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

std::vector<std::string> FakeService::requests() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
        if (e["event"] != "request") continue;
        const std::string hex = e["raw_hex"];
        std::string raw;
        // raw_hex holds two hex digits per byte, and each pair becomes one byte again. An odd last
        // digit is dropped.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out.push_back(raw);
    }
    return out;
}

int FakeService::connections() const {
    int n = 0;
    // Counts "connect" events, including connections that never sent a request.
    for (const auto& e : events()) n += e["event"] == "connect";
    return n;
}

}  // namespace relaytest
