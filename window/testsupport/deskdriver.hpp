// deskdriver: drives a running window from a command file, for the end-to-end runs.
// Built only with ZELVO_TEST_DRIVER (test builds), which plugs it into the programs at
// their start hooks (desk_drive.cpp, server_drive.cpp); it runs when the environment
// variable ZELVO_DRIVE names a command file.
//
// The command file holds one command per line; a command's first word is its name and
// the rest of the line its argument(s):
//   set NAME VALUE       writes a named variable or text box
//   choose NAME INDEX    writes choice INDEX (from 0) of a named variable's list
//   press CAPTION        invokes the button, check- or radiobutton with that caption
//   tab CAPTION          shows the notebook page with that caption
//   pick PATH            the next open-file dialog answers PATH
//   saveas NAME          the next save dialog answers NAME inside the save folder
//   sleep SECONDS        waits
//   waitlog SECONDS TEXT waits until a log shows TEXT (or the seconds pass)
// Lines that are empty or start with '#' are skipped. Every step, every message box and
// every file dialog is noted, and the window's logs are mirrored with the notes to the
// file named by ZELVO_DRIVE_LOG (whole, through a temporary file). A save dialog answers
// with its proposed name inside ZELVO_DRIVE_SAVE_DIR; a question is answered yes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tkwrap.hpp"

namespace zelvo::driver {

// A variable the command file may name.
struct Binding {
    tk::Var var;
    std::vector<std::string> choices;  // for "choose"
};

struct DriverSetup {
    std::string command_file;
    std::string log_file;
    std::string save_dir;
    std::map<std::string, Binding> vars;
    std::map<std::string, tk::Widget> texts;  // text boxes the command file may fill
};

class Driver {
public:
    Driver(tk::Interp& tk, DriverSetup setup);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // A driver when ZELVO_DRIVE is set, else nullptr.
    static std::unique_ptr<Driver> from_env(tk::Interp& tk, std::map<std::string, Binding> vars = {},
                                            std::map<std::string, tk::Widget> texts = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::driver
