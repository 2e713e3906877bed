/*
 * Runs the network tests against local HTTPS servers. When ZELVO_TEST_DIR is unset and the tests
 * are not merely being listed, main makes two certificate sets with openssl and spawns two Python
 * servers. It waits for their port files, exports their URLs and a closed port, and runs this
 * binary again as a child that sees the new environment. After the child ends, main stops the
 * servers and deletes the directory. Inside the child, set_routes and requests talk to the "site"
 * server through files in that directory.
 */
#include "fake_site.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using zelvo::sitelink::Json;

namespace fake_site {

namespace {

// An unset variable reads as empty, which main takes to mean that nothing has been set up yet.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void run(const std::string& command) {
    // A failed setup command ends the whole run with status 2 instead of letting every test fail
    // on its own.
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "fake site: command failed: %s\n", command.c_str());
        std::exit(2);
    }
}

// A CA and a certificate for 127.0.0.1 and localhost signed by it, in `dir`.
void make_certificates(const fs::path& dir, const std::string& name) {
    const std::string d = dir.string() + "/" + name;
    const std::string quiet = " >/dev/null 2>&1";
    // -nodes leaves the keys unencrypted, so the server can load them without a passphrase.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
        " test CA' -keyout " + d + "-ca.key -out " + d + "-ca.pem" + quiet);
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " + d +
        "-server.key -out " + d + "-server.csr" + quiet);
    std::ofstream(d + "-ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    run("openssl x509 -req -days 2 -in " + d + "-server.csr -CA " + d + "-ca.pem -CAkey " + d +
        "-ca.key -CAcreateserial -extfile " + d + "-ext.cnf -out " + d + "-server.pem" + quiet);
}

pid_t start_server(const fs::path& dir, const std::string& name) {
    const std::string d = dir.string() + "/" + name;
    std::string script = std::string(ZELVO_SOURCE_DIR) + "/tests/online/fake_site.py";
    // The server gets its certificate, key, routes file, log file and a port file, which it writes
    // once it listens. The "site" prefix gives the file names that set_routes and requests use.
    std::vector<std::string> args = {"python3", script, d + "-server.pem", d + "-server.key",
                                     d + "-routes.json", d + "-log.jsonl", d + "-port"};
    std::vector<char*> argv;
    // The char pointers point into args, so args must outlive the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) std::exit(2);
    return pid;
}

// The ports of the started servers. Python can take seconds to start on a busy machine; a
// server that does not come up within a minute fails the run, and no server is left behind.
std::vector<int> wait_for_ports(const fs::path& dir, const std::vector<std::pair<std::string, pid_t>>& servers) {
    std::vector<int> ports(servers.size(), 0);
    // 2400 rounds of 25 ms make the one-minute limit.
    for (int i = 0; i < 2400; ++i) {
        bool all = true;
        for (std::size_t k = 0; k < servers.size(); ++k) {
            if (ports[k]) continue;
            std::ifstream f(dir.string() + "/" + servers[k].first + "-port");
            // A port file that is missing or not yet complete reads as no number. The slot is set
            // back to 0 and tried again in the next round.
            if (!(f >> ports[k])) {
                ports[k] = 0;
                all = false;
            }
        }
        if (all) return ports;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::fprintf(stderr, "fake site: the server did not start\n");
    for (const auto& [name, pid] : servers) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    std::exit(2);
}

int free_port() {
    // Binding to port 0 lets the kernel pick a free loopback port. The socket is closed right
    // after the port is read, so connections there are refused.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);  // nothing listens there afterwards
    return ntohs(a.sin_port);
}

}  // namespace

void set_routes(const Json& routes) {
    // The routes file is replaced atomically, so the server never reads half of it. Deleting the
    // log then leaves only the requests that come after this call.
    zelvo::write_file_atomic(env("ZELVO_TEST_DIR") + "/site-routes.json", routes.dump());
    std::error_code ec;
    fs::remove(env("ZELVO_TEST_DIR") + "/site-log.jsonl", ec);
}

std::vector<Json> requests() {
    std::vector<Json> out;
    std::ifstream f(env("ZELVO_TEST_DIR") + "/site-log.jsonl");
    // The log holds one JSON object per non-empty line.
    for (std::string line; std::getline(f, line);)
        if (!line.empty()) out.push_back(Json::parse(line));
    return out;
}

std::string other_ca_url() { return env("ZELVO_TEST_OTHER_URL"); }
std::string closed_url() { return env("ZELVO_TEST_CLOSED_URL"); }

}  // namespace fake_site

int main(int argc, char** argv) {
    using namespace fake_site;
    bool listing = false;
    // Listing the tests needs no server, so it skips the whole setup.
    for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    if (!listing && env("ZELVO_TEST_DIR").empty()) {
        std::string tmpl = (fs::temp_directory_path() / "zelvo-site-XXXXXX").string();
        // mkdtemp fills in the XXXXXX with a unique name and creates the directory.
        fs::path dir = ::mkdtemp(tmpl.data());
        make_certificates(dir, "site");
        make_certificates(dir, "other");
        pid_t site = start_server(dir, "site");
        pid_t other = start_server(dir, "other");
        const std::vector<int> ports = wait_for_ports(dir, {{"site", site}, {"other", other}});
        // The ports come back in the order the servers were passed: "site" first, then "other".
        const int port = ports[0], other_port = ports[1];
        ::setenv("ZELVO_TEST_DIR", dir.c_str(), 1);
        ::setenv("ZELVO_SITE_URL", ("https://127.0.0.1:" + std::to_string(port)).c_str(), 1);
        ::setenv("ZELVO_CA_FILE", (dir / "site-ca.pem").c_str(), 1);
        // Calls meant to succeed get a wait no busy machine runs out of; the tests of the
        // time-out itself set a short one (CASE_ENV in CMake).
        ::setenv("ZELVO_TIMEOUT_S", "60", 0);
        ::setenv("ZELVO_TEST_OTHER_URL", ("https://127.0.0.1:" + std::to_string(other_port)).c_str(), 1);
        ::setenv("ZELVO_TEST_CLOSED_URL", ("https://127.0.0.1:" + std::to_string(free_port())).c_str(), 1);
        // The child runs this same binary again with the same arguments. ZELVO_TEST_DIR is now
        // set, so the child goes straight to the tests with the new environment in place from its
        // start.
        pid_t tests = ::fork();
        if (tests == 0) {
            ::execv("/proc/self/exe", argv);
            ::_exit(127);
        }
        // The servers are stopped and reaped, and the directory is removed, whatever the tests
        // returned. A child ended by a signal reports 1.
        int status = 0;
        ::waitpid(tests, &status, 0);
        ::kill(site, SIGTERM);
        ::kill(other, SIGTERM);
        ::waitpid(site, nullptr, 0);
        ::waitpid(other, nullptr, 0);
        std::error_code ec;
        fs::remove_all(dir, ec);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
