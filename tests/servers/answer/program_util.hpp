// A server program started as the operator starts it, from a program folder of its own (a
// copy of the build's program folder), for the program tests of every server.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "x11_screen.hpp"

namespace servertest {

// A copy of the program folder (hard links where possible) without the files named in
// skip and without any file a server writes for itself.
std::filesystem::path program_folder(const std::string& name, const std::vector<std::string>& skip = {});

struct Child {
    pid_t pid = -1;
    std::filesystem::path err;  // its standard error
};

// Starts `program` of dir from another working folder.
Child start(const std::filesystem::path& dir, const std::string& program);
// Waits for a window named `name`; 0 when the program ended or it did not come.
unsigned long wait_for(Screen& screen, const Child& c, const std::string& name);
// The exit status (-1 for a signal, -2 when it did not end within 10 s and was killed).
int exit_status(const Child& c);
// The whole screen into build/test-output/servers/<name>.png.
void screenshot(const std::string& name);

}  // namespace servertest
