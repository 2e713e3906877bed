// The scripted dialogs: see scripted_dialogs.hpp.
#include "scripted_dialogs.hpp"

#include <utility>

namespace zelvo::tk {

// Returns the dialogs themselves so a test can chain queued answers, e.g.
// answer(true).answer(false).
ScriptedDialogs& ScriptedDialogs::answer(bool yes) {
    answers_.push_back(yes);
    return *this;
}

ScriptedDialogs& ScriptedDialogs::answer_file(std::optional<std::string> path) {
    files_.push_back(std::move(path));
    return *this;
}

// Answers are used in order. An empty queue gives false, the same answer as a closed window.
bool ScriptedDialogs::next_answer() {
    if (answers_.empty()) return false;
    bool a = answers_.front();
    answers_.pop_front();
    return a;
}

// An empty queue gives no file, as if the dialog had been cancelled.
std::optional<std::string> ScriptedDialogs::next_file() {
    if (files_.empty()) return std::nullopt;
    auto f = std::move(files_.front());
    files_.pop_front();
    return f;
}

// The request is recorded before the answer is taken, so asked() lists every question, including
// those that found the queue empty.
bool ScriptedDialogs::ask_yes_no(const Message& m) {
    asked_.push_back({Kind::yes_no, m.title, m.text});
    return next_answer();
}

bool ScriptedDialogs::ask_ok_cancel(const Message& m) {
    asked_.push_back({Kind::ok_cancel, m.title, m.text});
    return next_answer();
}

void ScriptedDialogs::show_info(const Message& m) { asked_.push_back({Kind::info, m.title, m.text}); }

void ScriptedDialogs::show_error(const Message& m) { asked_.push_back({Kind::error, m.title, m.text}); }

std::optional<std::string> ScriptedDialogs::open_file(const FileRequest& r) {
    asked_.push_back({Kind::open_file, r.title, r.title});
    return next_file();
}

std::optional<std::string> ScriptedDialogs::save_file(const FileRequest& r) {
    asked_.push_back({Kind::save_file, r.title, r.title});
    return next_file();
}

}  // namespace zelvo::tk
