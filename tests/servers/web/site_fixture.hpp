// Shared helpers of the site tests: a temporary folder, a settable clock, requests.
#pragma once

#include "minisite.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace minisite_test {

namespace fs = std::filesystem;
using namespace zelvo::minisite;

// 2023-11-14 22:13:20.5 UTC.
inline constexpr double kNow = 1700000000.5;

inline void write_file(const fs::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

inline std::string read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A test with its own temporary folder and a clock it can set.
class SiteFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "minisite-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    Clock test_clock() {
        return [this] { return now; };
    }

    // The answer to one raw request, or to its refusal as the web server gives it.
    static std::string ask(Site& site, std::string_view raw) {
        try {
            std::optional<Request> req = parse_request(raw);
            if (!req) return "(incomplete)";
            return site.handle(*req);
        } catch (const HttpError& e) {
            return site.error(e.status(), e.what());
        }
    }
    static std::string get(Site& site, std::string_view target, std::string_view method = "GET") {
        return ask(site, std::string(method) + " " + std::string(target) + " HTTP/1.0\r\n\r\n");
    }
    static std::string post(Site& site, std::string_view target, std::string_view body) {
        return ask(site, "POST " + std::string(target) + " HTTP/1.0\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
    }
    // The exact answer of an HTML page and of an HTML error page.
    static std::string html(std::string_view title, std::string_view body, int status = 200) {
        return build_response(status, _page(title, body), CTYPE_HTML);
    }
    static std::string html_error(int status, std::string_view message) {
        std::string title = std::to_string(status) + " " + std::string(reason_phrase(status).value_or(""));
        return html(title, "<p>" + html_escape(message) + "</p>", status);
    }

    fs::path dir;
    double now = kNow;
};

}  // namespace minisite_test
