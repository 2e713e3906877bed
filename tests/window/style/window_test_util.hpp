// Helpers of the window tests: screenshots into the test output folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "sitelink.hpp"
#include "tkwrap.hpp"
#include "zelvocommon.hpp"

namespace zelvo::testing {

inline std::filesystem::path test_output_dir() {
    std::filesystem::path dir = std::filesystem::path(ZELVO_BIN_DIR).parent_path() / "test-output" / "window";
    std::filesystem::create_directories(dir);
    return dir;
}

// Draws everything pending and saves the whole X screen as <name>.png.
inline void screenshot(tk::Interp& tk, const std::string& name) {
    tk.update();
    std::string file = (test_output_dir() / (name + ".png")).string();
    std::string command = "import -window root '" + file + "' 2>/dev/null";
    (void)std::system(command.c_str());
}

// Sets the program folder's state file aside for one test and puts it back afterwards,
// so tests can use the functions that read and write that file.
class StateFileGuard {
public:
    StateFileGuard() : saved_(read_file(sitelink::STATE_FILE, std::size_t(1) << 24)) { clear(); }
    ~StateFileGuard() {
        clear();
        if (saved_) write_file_atomic(sitelink::STATE_FILE, *saved_, 0600);
    }
    StateFileGuard(const StateFileGuard&) = delete;
    StateFileGuard& operator=(const StateFileGuard&) = delete;
    // No state file at all.
    static void clear() {
        std::error_code ec;
        std::filesystem::remove_all(sitelink::STATE_FILE, ec);
    }
    static void write(std::string_view text) { write_file_atomic(sitelink::STATE_FILE, text, 0600); }

private:
    std::optional<std::string> saved_;
};

}  // namespace zelvo::testing
