// Feeds arbitrary bytes to parse_request and answers them through a Site whose
// published folder sits beside a file that must never be served. Checks that every
// answer is well formed, that Content-Length equals the body, and that nothing from
// outside the folder comes back.
#include "minisite.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zelvo::minisite;

namespace {

// Longer than anything an answer can reflect from the request (the target, an echoed
// body), so finding it in an answer means a file from outside the folder was served.
const std::string& secret() {
    static const std::string s = [] {
        std::string out;
        for (int i = 0; i < 3000; ++i) out.push_back(static_cast<char>('a' + (i * 7919) % 26));
        return out;
    }();
    return s;
}

void write(const fs::path& p, std::string_view data) {
    std::ofstream(p, std::ios::binary) << data;
}

Site& site() {
    static std::unique_ptr<Site> s = [] {
        fs::path root = fs::temp_directory_path() / ("minisite-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(root / "www" / "sub");
        fs::create_directories(root / "www2");
        write(root / "secret.txt", secret());
        write(root / "www2" / "x.txt", secret());
        write(root / "www" / "a.txt", "hello");
        write(root / "www" / "sub" / "b.html", "<p>b</p>");
        write(root / "www" / "song.mp3", "mp3");
        write(root / "www" / "big.txt", std::string(STATIC_MAX_BYTES + 1, 'x'));
        fs::create_symlink(root / "secret.txt", root / "www" / "out.txt");
        fs::create_symlink("../www2", root / "www" / "sib");
        fs::create_symlink("a.txt", root / "www" / "in.txt");
        return std::make_unique<Site>("N0CALL", root / "www", std::nullopt, [] { return 1700000000.5; });
    }();
    return *s;
}

void check_response(const std::string& resp, bool head_only) {
    std::size_t end = resp.find("\r\n\r\n");
    if (resp.rfind("HTTP/1.0 ", 0) != 0 || end == std::string::npos) std::abort();
    std::size_t cl = resp.find("\r\nContent-Length: ");
    if (cl == std::string::npos || cl > end) std::abort();
    std::size_t length = std::strtoull(resp.c_str() + cl + 18, nullptr, 10);
    std::size_t body = resp.size() - end - 4;
    if (head_only ? body != 0 : body != length) std::abort();
    if (resp.find(secret()) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view buf(reinterpret_cast<const char*>(data), size);
    Site& s = site();
    try {
        std::optional<Request> req = parse_request(buf);
        if (!req) return 0;
        check_response(s.handle(*req), req->method == "HEAD");
        (void)req->form();
    } catch (const HttpError& e) {
        check_response(s.error(e.status(), e.what()), false);
    }
    return 0;
}
