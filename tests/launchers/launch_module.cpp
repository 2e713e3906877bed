// A program module for the launcher tests; LAUNCH_TEST picks what its entry does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern "C" void zelvo_main() {
    const char* what = std::getenv("LAUNCH_TEST");
    std::string mode = what ? what : "";
    if (mode == "throw") throw std::runtime_error("the module gave up");
    if (mode == "cwd") {
        // Relative names resolve in the program folder.
        std::ofstream("cwd.txt") << std::filesystem::current_path().string();
    }
    std::printf("module ran\n");
}
