// The end-to-end driver plugged into the server programs of a test build (their windows
// name no variables: the command file presses buttons and reads the log).
#include <memory>

#include "answerbox.hpp"
#include "deskdriver.hpp"

namespace zelvo::driver {

namespace {

const bool plugged = [] {
    answerbox::set_start_hook(
        [](tk::Interp& tk, answerbox::ServerWindow&) -> std::shared_ptr<void> { return Driver::from_env(tk); });
    return true;
}();

}  // namespace

}  // namespace zelvo::driver
