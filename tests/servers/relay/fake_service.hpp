// Fake outside services for the relay tests: fake_service.py on 127.0.0.1 behind TLS with
// a certificate from a CA the test makes with openssl (or plain HTTP), answering from a
// routes object and logging every connection and the exact bytes of every request.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace relaytest {

// The test CA's certificate (made once per process).
const std::filesystem::path& ca_file();

class FakeService {
public:
    explicit FakeService(bool tls = true);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>" + target (http:// for a plain service).
    std::string url(const std::string& target = "/") const;
    // Replaces the answers (see fake_service.py) and forgets the log.
    void set_routes(const nlohmann::json& routes);
    std::vector<std::string> requests() const;  // raw bytes of each request, oldest first
    int connections() const;

private:
    std::vector<nlohmann::json> events() const;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool tls_ = true;
};

}  // namespace relaytest
