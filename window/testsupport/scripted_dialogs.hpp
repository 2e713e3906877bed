// scripteddialogs: the dialogs of the tests, in place of Tk's. It is no part of the programs.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tkwrap.hpp"

namespace zelvo::tk {

// The stand-in for tests: answers come from a script, and every request is recorded.
// With the script empty, a question is answered as if the window had been closed
// (no, cancel, no file).
class ScriptedDialogs : public Dialogs {
public:
    enum class Kind { yes_no, ok_cancel, info, error, open_file, save_file };
    struct Asked {
        Kind kind;
        std::string title;
        std::string text;  // the message, or the file dialog's title
    };

    // Queue answers, used in order by the questions that need them.
    ScriptedDialogs& answer(bool yes);
    ScriptedDialogs& answer_file(std::optional<std::string> path);

    bool ask_yes_no(const Message& m) override;
    bool ask_ok_cancel(const Message& m) override;
    void show_info(const Message& m) override;
    void show_error(const Message& m) override;
    std::optional<std::string> open_file(const FileRequest& r) override;
    std::optional<std::string> save_file(const FileRequest& r) override;

    const std::vector<Asked>& asked() const { return asked_; }
    std::size_t unused_answers() const { return answers_.size() + files_.size(); }
    void clear() { asked_.clear(); }

private:
    bool next_answer();
    std::optional<std::string> next_file();
    std::vector<Asked> asked_;
    std::deque<bool> answers_;
    std::deque<std::optional<std::string>> files_;
};

}  // namespace zelvo::tk
