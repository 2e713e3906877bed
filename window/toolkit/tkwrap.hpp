// The thin layer over Tcl/Tk 8.6 that every ZELVO window stands on.
//
// Rules it keeps:
// - An Interp is bound to the thread that made it; every call checks that thread.
// - Calls go through Tcl_EvalObjv with one Tcl object per argument, so text from the
//   operator, the air, a peer, a file or the network is never parsed as a script.
// - C++ callbacks become Tcl commands; no C++ exception crosses into Tcl: each one is
//   caught at the boundary and handed to the interpreter's error sink (the window's log).
// - Handles (Widget, Var, Command, Image, Trace) share the interpreter's core, so a handle
//   that outlives its Interp turns into a harmless no-op instead of a dangling pointer.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvocommon.hpp"

struct Tcl_Obj;
struct Tcl_Interp;

namespace zelvo::tk {

using zelvo::Error;

namespace detail {
struct Core;
}

// An error reported by Tcl or Tk; what() is the interpreter's error message.
class TclError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "TclError"; }
};

// ---------------------------------------------------------------- values

// One Tcl value (a reference-counted Tcl_Obj). Text is UTF-8 both ways, NUL bytes and
// characters outside the Basic Multilingual Plane included.
class Value {
public:
    Value();  // the empty string
    Value(const char* s);
    Value(std::string_view s);
    Value(const std::string& s) : Value(std::string_view(s)) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Value(T v) : Value(static_cast<long long>(v), 0) {}
    Value(double v);
    Value(bool) = delete;  // say Value::boolean(b), so a stray bool is not a number
    static Value boolean(bool b);
    static Value list(std::initializer_list<Value> items);
    static Value list(const std::vector<Value>& items);
    static Value list(const std::vector<std::string>& items);
    // Takes a reference of its own to obj.
    static Value from_obj(Tcl_Obj* obj);

    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(Value other) noexcept;
    ~Value();

    std::string str() const;
    bool empty() const;
    // Conversions; each throws TclError when the text is not of that kind.
    long long to_int() const;
    double to_double() const;
    bool to_bool() const;
    std::vector<Value> to_list() const;
    std::vector<std::string> to_strings() const;

    Tcl_Obj* obj() const { return obj_; }

private:
    Value(long long v, int);
    explicit Value(Tcl_Obj* obj, bool);
    Tcl_Obj* obj_;
};

using Args = std::span<const Value>;

// The fields of a bound event; a field that Tk leaves out for the event is "??" or 0.
struct Event {
    std::string widget;  // %W: the window path the event is for
    int delta = 0;       // %D: wheel delta (positive means away from the user)
    int x = 0, y = 0;    // %x %y: pointer position in the widget
    int x_root = 0, y_root = 0;  // %X %Y: pointer position on the screen
    int width = 0, height = 0;   // %w %h: size (Configure events)
    int state = 0;               // %s: modifier mask
    std::string keysym;          // %K
    std::string char_text;       // %A: the character typed, if any
};

// ---------------------------------------------------------------- handles

// A Tcl command made from a C++ function. The command is deleted when the last handle
// goes away (release() keeps it for the life of the interpreter).
class Command {
public:
    Command() = default;
    Command(Command&&) noexcept = default;
    Command& operator=(Command&& other) noexcept;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    ~Command();

    const std::string& name() const { return name_; }
    operator Value() const { return Value(name_); }
    // Keeps the command alive until the interpreter is deleted; returns its name.
    std::string release();

private:
    friend class Interp;
    Command(std::shared_ptr<detail::Core> core, std::string name)
        : core_(std::move(core)), name_(std::move(name)) {}
    void reset();
    std::shared_ptr<detail::Core> core_;
    std::string name_;
};

// A write trace on a global variable; removed when the handle goes away.
class Trace {
public:
    struct Record;  // opaque
    Trace() = default;
    Trace(Trace&& other) noexcept
        : core_(std::move(other.core_)), record_(std::exchange(other.record_, nullptr)) {}
    Trace& operator=(Trace&& other) noexcept;
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    ~Trace();

private:
    friend class Interp;
    friend class Var;
    Trace(std::shared_ptr<detail::Core> core, Record* record)
        : core_(std::move(core)), record_(record) {}
    void reset();
    std::shared_ptr<detail::Core> core_;
    Record* record_ = nullptr;
};

// A global Tcl variable with a unique name, for binding to widgets (-variable,
// -textvariable). It is unset when the handle goes away. Copies share the variable.
class Var {
public:
    Var() = default;
    bool valid() const { return state_ != nullptr; }
    const std::string& name() const { return state_->name; }
    Value get() const;  // the empty string when unset
    void set(const Value& v) const;
    std::string str() const { return get().str(); }
    bool to_bool() const;  // false when unset or not a boolean
    // Calls fn after every write (from a widget or from set()). Keep the handle.
    [[nodiscard]] Trace on_write(std::function<void()> fn) const;

private:
    friend class Interp;
    struct State {
        std::shared_ptr<detail::Core> core;
        std::string name;
        ~State();
    };
    explicit Var(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// A Tk photo image; deleted when the last copy of the handle goes away.
class Image {
public:
    Image() = default;
    const std::string& name() const { return state_->name; }
    operator Value() const { return Value(state_ ? state_->name : std::string()); }
    int width() const;
    int height() const;
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class Interp;
    struct State {
        std::shared_ptr<detail::Core> core;
        std::string name;
        ~State();
    };
    explicit Image(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// A widget path with its interpreter. Copying copies the handle, not the widget; the
// widget lives until destroy() or until its parent is destroyed.
class Widget {
public:
    Widget() = default;
    const std::string& path() const { return path_; }
    operator Value() const { return Value(path_); }
    bool valid() const { return core_ != nullptr; }

    // Calls the widget command: w.call({"configure", "-text", text}).
    Value call(std::initializer_list<Value> args) const;
    Value call(const std::vector<Value>& args) const;
    // Runs any command of the widget's interpreter: w.tcl({"wm", "geometry", w}).
    Value tcl(std::initializer_list<Value> args) const;
    Value cget(std::string_view option) const;
    void configure(std::initializer_list<Value> option_value_pairs) const;
    bool exists() const;  // winfo exists
    void destroy() const;
    std::string widget_class() const;  // winfo class
    Widget parent() const;             // the empty handle for "."
    // A child of this widget: type is the Tk command ("ttk::frame", "text", ...); hint
    // is the start of the child's unique name.
    Widget make(std::string_view type, std::initializer_list<Value> options = {},
                std::string_view hint = "w") const;
    // pack/grid/place with the given options.
    void pack(std::initializer_list<Value> options = {}) const;
    void grid(std::initializer_list<Value> options = {}) const;
    // winfo subcommands that return numbers: winfo_int("reqwidth").
    int winfo_int(std::string_view what) const;

    bool operator==(const Widget& o) const { return core_ == o.core_ && path_ == o.path_; }

private:
    friend class Interp;
    Widget(std::shared_ptr<detail::Core> core, std::string path)
        : core_(std::move(core)), path_(std::move(path)) {}
    std::shared_ptr<detail::Core> core_;
    std::string path_;
};

using TimerId = std::uint64_t;

// ---------------------------------------------------------------- interpreter

struct InterpOptions {
    bool with_tk = true;     // load Tk and make the main window "." (needs a display)
    bool withdrawn = false;  // withdraw "." at once
    std::string class_name;  // the main window's class (empty: Tk's default)
};

class Interp {
public:
    // Makes the interpreter on the calling thread. Throws TclError when Tcl or Tk cannot
    // start (for example without a display).
    explicit Interp(const InterpOptions& options = {});
    ~Interp();
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;

    Tcl_Interp* raw() const;
    bool has_tk() const;
    Widget root() const;  // "."
    Widget widget(std::string path) const;  // a handle for an existing path

    // One Tcl command, one object per argument. Throws TclError.
    Value call(std::initializer_list<Value> args) const;
    Value call(const std::vector<Value>& args) const;
    Value call(Args args) const;
    // Runs fixed program text written in our own sources (never data: data travels as
    // arguments of call()). Throws TclError.
    Value eval_fixed(const char* script) const;

    // Where errors raised inside callbacks, traces, timers and background Tk errors go.
    // The default writes them to standard error.
    void set_error_sink(std::function<void(const std::string&)> sink);
    // Reports one error through the sink (used by loops that catch their own errors).
    void report(const std::string& message) const;

    // A command that runs fn; its arguments are those Tcl passes after the name; its
    // result becomes the command's result.
    [[nodiscard]] Command command(std::function<Value(Args)> fn, std::string_view hint = "cb");
    // A command for -command options and the like; arguments are ignored.
    [[nodiscard]] Command action(std::function<void()> fn, std::string_view hint = "cb");
    // A command that receives the fields of an Event; bind it with bind().
    [[nodiscard]] Command event_command(std::function<void(const Event&)> fn,
                                        std::string_view hint = "ev");
    // Binds an event_command to tag (a widget path, a class or "all") for sequence,
    // replacing the binding or, with add, adding to it.
    void bind(std::string_view tag, std::string_view sequence, const Command& event_cmd,
              bool add = false) const;
    // Convenience: makes the command and binds it; keep the returned handle.
    [[nodiscard]] Command bind(std::string_view tag, std::string_view sequence,
                               std::function<void(const Event&)> fn, bool add = false);
    // Removes every binding of tag for sequence.
    void unbind(std::string_view tag, std::string_view sequence) const;

    // A fresh global variable holding initial.
    Var variable(const Value& initial = Value());

    // Timers run fn once on this thread from the event loop. Cancel is harmless when the
    // timer already ran.
    TimerId after(int ms, std::function<void()> fn);
    TimerId after_idle(std::function<void()> fn);
    void cancel(TimerId id);
    std::size_t pending_timers() const;

    // Images.
    Image photo_from_file(const std::string& path);  // throws TclError
    Image photo_blank(int width, int height);
    Image photo_zoomed(const Image& src, int factor);  // a copy enlarged factor times

    // Widgets: a new widget of type under parent (see Widget::make).
    Widget make(std::string_view type, const Widget& parent,
                std::initializer_list<Value> options = {}, std::string_view hint = "w");

    // Event loop.
    void update() const;            // process pending events and idle tasks
    void update_idletasks() const;  // idle tasks only (geometry, redraw)
    bool do_one_event(bool wait) const;  // one event; false when nothing was pending
    void mainloop() const;          // until the main window is destroyed
    // Runs the event loop until w is destroyed (tkwait window).
    void wait_window(const Widget& w) const;

    // A name that no other command, variable or image of this interpreter uses.
    std::string unique_name(std::string_view hint) const;

private:
    Image make_image(std::vector<Value> args);
    std::shared_ptr<detail::Core> core_;
};

// ---------------------------------------------------------------- dialogs

enum class MessageIcon { none, info, warning, error, question };

// A message box: title bar text, the message, and the window it belongs to (empty: ".").
struct Message {
    std::string title{};
    std::string text{};
    std::string parent{};
    std::optional<MessageIcon> icon{}; // each dialog has its own default
    std::string detail{};              // optional second paragraph
};

struct FileType {
    std::string label{};                 // "WAV files"
    std::vector<std::string> patterns{}; // {"*.wav"}
};

struct FileRequest {
    std::string title{};
    std::string parent{};
    std::string initial_dir{};
    std::string initial_file{};
    std::string default_extension{};
    std::vector<FileType> types{};
};

// Message boxes and file dialogs. The windows talk only to this interface, so tests
// never wait on a modal window.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual bool ask_yes_no(const Message& m) = 0;
    virtual bool ask_ok_cancel(const Message& m) = 0;
    virtual void show_info(const Message& m) = 0;
    virtual void show_error(const Message& m) = 0;
    // The chosen path, or no value when the operator cancelled.
    virtual std::optional<std::string> open_file(const FileRequest& r) = 0;
    virtual std::optional<std::string> save_file(const FileRequest& r) = 0;
};

// The real dialogs: tk_messageBox, tk_getOpenFile and tk_getSaveFile.
class TkDialogs : public Dialogs {
public:
    explicit TkDialogs(Interp& interp) : interp_(interp) {}
    bool ask_yes_no(const Message& m) override;
    bool ask_ok_cancel(const Message& m) override;
    void show_info(const Message& m) override;
    void show_error(const Message& m) override;
    std::optional<std::string> open_file(const FileRequest& r) override;
    std::optional<std::string> save_file(const FileRequest& r) override;

private:
    std::string message_box(const Message& m, const char* type, MessageIcon icon);
    std::optional<std::string> file_dialog(const char* command, const FileRequest& r);
    Interp& interp_;
};

}  // namespace zelvo::tk
