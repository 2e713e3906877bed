// Helpers of the window tests: screenshots into the test output folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tkwrap.hpp"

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

}  // namespace zelvo::testing
