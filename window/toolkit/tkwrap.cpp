// Interpreter, values, handles and the event loop of the Tcl/Tk layer.
#include "tkwrap.hpp"

#include <tcl.h>
#include <tk.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zelvo::tk {

namespace detail {

struct Timer;

// State shared by all handles of one interpreter. Widgets, Vars, Images and Traces hold it by
// shared_ptr, and command records and timers by raw pointer. ~Interp nulls interp, so handles that
// outlive it find alive() false.
struct Core {
    Tcl_Interp* interp = nullptr;
    // The thread that built the interpreter. use() refuses every other thread, and usable() turns
    // tear-down on another thread into a no-op.
    std::thread::id owner;
    bool tk = false;
    std::function<void(const std::string&)> sink;
    // One counter feeds generated command and variable names, image names, widget paths and timer
    // ids, so no two of them repeat within this interpreter.
    std::uint64_t counter = 0;
    // Each pending timer is owned here. Tcl holds only a raw pointer to it, so an entry must
    // outlive its Tcl handler or be cancelled first.
    std::unordered_map<TimerId, std::unique_ptr<Timer>> timers;

    bool alive() const { return interp != nullptr; }
    bool on_owner_thread() const { return std::this_thread::get_id() == owner; }
    // Throws unless the interpreter exists and this is its thread.
    Tcl_Interp* use() const {
        check(interp != nullptr, "the Tcl interpreter is already deleted");
        check(on_owner_thread(), "Tk used from a thread other than its window thread");
        return interp;
    }
    // Tear-down paths (destructors) act only when it is safe and otherwise do nothing.
    Tcl_Interp* usable() const { return alive() && on_owner_thread() ? interp : nullptr; }

    // The sink is tried first. When it is missing or throws, the message goes to stderr, so a
    // report is never lost and never throws back into Tcl.
    void report(const std::string& message) const {
        if (sink) {
            try {
                sink(message);
                return;
            } catch (...) {
            }
        }
        std::fprintf(stderr, "%s\n", message.c_str());
    }

    // For example, hint "v" with counter at 4 gives "zelvo_v5".
    std::string next_name(std::string_view hint) {
        return "zelvo_" + std::string(hint) + std::to_string(++counter);
    }

    Value call(Args args) const;
};

// For an idle timer the token stays null. Idle calls are cancelled by function and pointer
// instead.
struct Timer {
    Core* core;
    TimerId id;
    bool idle;
    Tcl_TimerToken token = nullptr;
    std::function<void()> fn;
};

}  // namespace detail

using detail::Core;

namespace {

std::once_flag tcl_started;

std::string tcl_result(Tcl_Interp* ip) { return Value::from_obj(Tcl_GetObjResult(ip)).str(); }

// Tcl keeps NUL as the two bytes C0 80 and may hand characters beyond U+FFFF back as a
// pair of three-byte surrogates; these two helpers give callers plain UTF-8 both ways.
bool needs_in_fix(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string fix_in(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        if (c == '\0')
            out += "\xC0\x80";
        else
            out += c;
    }
    return out;
}

// A quick scan: any C0 or ED byte starts the full pass. fix_out copies other bytes unchanged, so a
// false alarm only costs a copy.
bool needs_out_fix(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == 0xC0 || c == 0xED) return true;
    }
    return false;
}

std::string fix_out(const char* p, std::size_t n) {
    std::string out;
    out.reserve(n);
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    std::size_t i = 0;
    while (i < n) {
        // A lone C0 not followed by 80 falls through and is copied as it is.
        if (byte(i) == 0xC0 && i + 1 < n && byte(i + 1) == 0x80) {
            out += '\0';
            i += 2;
            continue;
        }
        // ED A0-AF xx  ED B0-BF xx: a high and a low surrogate in three bytes each.
        if (byte(i) == 0xED && i + 5 < n && (byte(i + 1) & 0xF0) == 0xA0 && byte(i + 3) == 0xED &&
            (byte(i + 4) & 0xF0) == 0xB0) {
            // Worked example for U+1F600: ED A0 BD gives 0xD000 | (0x20 << 6) | 0x3D = 0xD83D, and
            // ED B8 80 gives 0xDE00. The result is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            char32_t hi = 0xD000 | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
            char32_t lo = 0xD000 | ((byte(i + 4) & 0x3F) << 6) | (byte(i + 5) & 0x3F);
            utf8_append(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
            i += 6;
            continue;
        }
        out += p[i++];
    }
    return out;
}

// Tcl_NewStringObj takes an int length, hence the size check on the plain path.
Tcl_Obj* new_string(std::string_view s) {
    if (needs_in_fix(s)) {
        std::string fixed = fix_in(s);
        return Tcl_NewStringObj(fixed.data(), static_cast<int>(fixed.size()));
    }
    check(s.size() < 0x7fffffffu, "text too long for Tcl");
    return Tcl_NewStringObj(s.data(), static_cast<int>(s.size()));
}

void fire_timer(ClientData cd);

// Runs one C++ callback body at the Tcl boundary: nothing escapes, errors go to the sink.
template <typename F>
void guarded(const Core* core, F&& body) {
    // Callbacks run inside Tcl's C frames, so exceptions are caught here and reported. A null core
    // means the error is dropped silently.
    try {
        body();
    } catch (const std::exception& e) {
        if (core) core->report(describe_exception(e));
    } catch (...) {
        if (core) core->report("Error: unknown exception in a window callback");
    }
}

}  // namespace

// ---------------------------------------------------------------- Value

Value::Value() : Value(Tcl_NewObj(), true) {}
// A null pointer becomes an empty string.
Value::Value(const char* s) : Value(new_string(s ? std::string_view(s) : std::string_view()), true) {}
Value::Value(std::string_view s) : Value(new_string(s), true) {}
Value::Value(long long v, int) : Value(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v)), true) {}
Value::Value(double v) : Value(Tcl_NewDoubleObj(v), true) {}
// Each Value owns one reference, so the Tcl object lives as long as any Value holding it. The bool
// only selects this raw-pointer overload.
Value::Value(Tcl_Obj* obj, bool) : obj_(obj) { Tcl_IncrRefCount(obj_); }

Value Value::boolean(bool b) { return Value(Tcl_NewBooleanObj(b ? 1 : 0), true); }

Value Value::list(std::initializer_list<Value> items) {
    std::vector<Tcl_Obj*> objs;
    objs.reserve(items.size());
    for (const Value& v : items) objs.push_back(v.obj_);
    return Value(Tcl_NewListObj(static_cast<int>(objs.size()), objs.data()), true);
}

Value Value::list(const std::vector<Value>& items) {
    std::vector<Tcl_Obj*> objs;
    objs.reserve(items.size());
    for (const Value& v : items) objs.push_back(v.obj_);
    return Value(Tcl_NewListObj(static_cast<int>(objs.size()), objs.data()), true);
}

Value Value::list(const std::vector<std::string>& items) {
    std::vector<Value> values(items.begin(), items.end());
    return list(values);
}

Value Value::from_obj(Tcl_Obj* obj) { return Value(obj ? obj : Tcl_NewObj(), true); }

Value::Value(const Value& other) : obj_(other.obj_) { Tcl_IncrRefCount(obj_); }
// The moved-from Value gets a fresh empty object, so it stays usable and its destructor's
// decrement stays balanced.
Value::Value(Value&& other) noexcept : obj_(other.obj_) {
    other.obj_ = Tcl_NewObj();
    Tcl_IncrRefCount(other.obj_);
}
// Taken by value: copy or move into other, then swap. The old object is released when other is
// destroyed.
Value& Value::operator=(Value other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
}
Value::~Value() { Tcl_DecrRefCount(obj_); }

std::string Value::str() const {
    int n = 0;
    const char* p = Tcl_GetStringFromObj(obj_, &n);
    if (needs_out_fix(p, static_cast<std::size_t>(n))) return fix_out(p, static_cast<std::size_t>(n));
    return std::string(p, static_cast<std::size_t>(n));
}

// Checks the length only, without the fix pass. NUL is stored as two bytes, so a string is empty
// in both forms or in neither.
bool Value::empty() const {
    int n = 0;
    Tcl_GetStringFromObj(obj_, &n);
    return n == 0;
}

// The null interpreter leaves no error message behind in Tcl, and the thrown text is built here
// instead.
long long Value::to_int() const {
    Tcl_WideInt w = 0;
    if (Tcl_GetWideIntFromObj(nullptr, obj_, &w) != TCL_OK)
        throw TclError("expected integer but got \"" + str() + "\"");
    return static_cast<long long>(w);
}

double Value::to_double() const {
    double d = 0;
    if (Tcl_GetDoubleFromObj(nullptr, obj_, &d) != TCL_OK)
        throw TclError("expected floating-point number but got \"" + str() + "\"");
    return d;
}

bool Value::to_bool() const {
    int b = 0;
    if (Tcl_GetBooleanFromObj(nullptr, obj_, &b) != TCL_OK)
        throw TclError("expected boolean value but got \"" + str() + "\"");
    return b != 0;
}

// The element pointers belong to the list. from_obj takes a reference on each, so the Values stay
// valid if the list object changes later.
std::vector<Value> Value::to_list() const {
    int n = 0;
    Tcl_Obj** items = nullptr;
    if (Tcl_ListObjGetElements(nullptr, obj_, &n, &items) != TCL_OK)
        throw TclError("not a well-formed list: \"" + str() + "\"");
    std::vector<Value> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(from_obj(items[i]));
    return out;
}

std::vector<std::string> Value::to_strings() const {
    std::vector<std::string> out;
    for (const Value& v : to_list()) out.push_back(v.str());
    return out;
}

// ---------------------------------------------------------------- Core calls

Value Core::call(Args args) const {
    // use() throws before anything touches Tcl when the interpreter is gone or this is the wrong
    // thread.
    Tcl_Interp* ip = use();
    check(!args.empty(), "a Tcl call needs a command name");
    // Up to 16 words fit without a heap allocation. The pointers are borrowed from args, whose
    // Values keep them referenced until the call returns.
    Tcl_Obj* small[16];
    std::vector<Tcl_Obj*> big;
    Tcl_Obj** objv = small;
    if (args.size() > 16) {
        big.resize(args.size());
        objv = big.data();
    }
    for (std::size_t i = 0; i < args.size(); ++i) objv[i] = args[i].obj();
    if (Tcl_EvalObjv(ip, static_cast<int>(args.size()), objv, TCL_EVAL_GLOBAL) != TCL_OK)
        throw TclError(tcl_result(ip));
    return Value::from_obj(Tcl_GetObjResult(ip));
}

// ---------------------------------------------------------------- commands

namespace {

// Owned by Tcl from creation. command_delete frees it when the command is deleted, whether by
// Command::reset or by deleting the interpreter.
struct CommandRecord {
    Core* core;
    std::shared_ptr<std::function<Value(Args)>> fn;
};

int command_proc(ClientData cd, Tcl_Interp* ip, int objc, Tcl_Obj* const objv[]) {
    auto* rec = static_cast<CommandRecord*>(cd);
    // Hold the function: the callback may delete its own command while it runs.
    auto fn = rec->fn;
    Core* core = rec->core;
    std::vector<Value> args;
    args.reserve(static_cast<std::size_t>(objc > 0 ? objc - 1 : 0));
    for (int i = 1; i < objc; ++i) args.push_back(Value::from_obj(objv[i]));
    // The result is reset first, so a callback that throws leaves an empty result. TCL_OK is
    // returned even then, so the calling script goes on and the error goes to the sink.
    Tcl_ResetResult(ip);
    guarded(core, [&] {
        Value result = (*fn)(Args(args));
        Tcl_SetObjResult(ip, result.obj());
    });
    return TCL_OK;
}

void command_delete(ClientData cd) { delete static_cast<CommandRecord*>(cd); }

}  // namespace

// The command this handle owned is deleted before the other's is taken over.
Command& Command::operator=(Command&& other) noexcept {
    if (this != &other) {
        reset();
        core_ = std::move(other.core_);
        name_ = std::move(other.name_);
        other.core_.reset();
    }
    return *this;
}

Command::~Command() { reset(); }

// Deletes the Tcl command only when the interpreter is alive and this is its thread. Otherwise it
// just forgets it, and Tcl frees the record when the interpreter goes.
void Command::reset() {
    if (core_) {
        if (Tcl_Interp* ip = core_->usable()) Tcl_DeleteCommand(ip, name_.c_str());
        core_.reset();
    }
}

// Gives up ownership. The command then lives until the interpreter is deleted, as the bgerror
// handler must.
std::string Command::release() {
    core_.reset();
    return name_;
}

// ---------------------------------------------------------------- traces

struct Trace::Record {
    std::shared_ptr<Core> core;
    std::string var;
    std::shared_ptr<std::function<void()>> fn;
};

namespace {

char* trace_proc(ClientData cd, Tcl_Interp*, const char*, const char*, int flags) {
    auto* rec = static_cast<Trace::Record*>(cd);
    // While the interpreter is being deleted, the callback is not run.
    if (flags & TCL_INTERP_DESTROYED) return nullptr;
    auto fn = rec->fn;
    guarded(rec->core.get(), [&] { (*fn)(); });
    return nullptr;
}

// Only writes fire, and names are looked up as globals, matching the variables Var creates.
constexpr int kTraceFlags = TCL_TRACE_WRITES | TCL_GLOBAL_ONLY;

}  // namespace

Trace& Trace::operator=(Trace&& other) noexcept {
    if (this != &other) {
        reset();
        core_ = std::move(other.core_);
        record_ = other.record_;
        other.record_ = nullptr;
    }
    return *this;
}

Trace::~Trace() { reset(); }

// The trace is removed before the record is freed, so trace_proc can never see a freed record.
// Without a usable interpreter, only the record is freed.
void Trace::reset() {
    if (record_) {
        if (Tcl_Interp* ip = core_ ? core_->usable() : nullptr)
            Tcl_UntraceVar2(ip, record_->var.c_str(), nullptr, kTraceFlags, trace_proc, record_);
        delete record_;
        record_ = nullptr;
    }
    core_.reset();
}

// ---------------------------------------------------------------- Var

Var::State::~State() {
    // Runs when the last Var handle sharing this state is gone.
    if (Tcl_Interp* ip = core->usable()) Tcl_UnsetVar2(ip, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
}

// An unset variable reads as an empty Value rather than an error.
Value Var::get() const {
    Tcl_Obj* obj = Tcl_GetVar2Ex(state_->core->use(), state_->name.c_str(), nullptr, TCL_GLOBAL_ONLY);
    return obj ? Value::from_obj(obj) : Value();
}

void Var::set(const Value& v) const {
    Tcl_Interp* ip = state_->core->use();
    if (!Tcl_SetVar2Ex(ip, state_->name.c_str(), nullptr, v.obj(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
        throw TclError(tcl_result(ip));
}

// Unlike Value::to_bool, a value that is not a boolean reads as false instead of throwing.
bool Var::to_bool() const {
    Value v = get();
    int b = 0;
    return Tcl_GetBooleanFromObj(nullptr, v.obj(), &b) == TCL_OK && b != 0;
}

Trace Var::on_write(std::function<void()> fn) const {
    Tcl_Interp* ip = state_->core->use();
    // The returned Trace owns the record. If registering fails, it is freed here and the error is
    // thrown.
    auto* rec = new Trace::Record{state_->core, state_->name,
                                  std::make_shared<std::function<void()>>(std::move(fn))};
    if (Tcl_TraceVar2(ip, rec->var.c_str(), nullptr, kTraceFlags, trace_proc, rec) != TCL_OK) {
        delete rec;
        throw TclError(tcl_result(ip));
    }
    return Trace(state_->core, rec);
}

// ---------------------------------------------------------------- Image

Image::State::~State() {
    // Built by hand instead of with call() so a destructor never throws. The result, including any
    // error, is discarded.
    if (Tcl_Interp* ip = core->usable()) {
        Tcl_Obj* objv[3] = {Tcl_NewStringObj("image", -1), Tcl_NewStringObj("delete", -1),
                            Tcl_NewStringObj(name.c_str(), -1)};
        for (Tcl_Obj* o : objv) Tcl_IncrRefCount(o);
        Tcl_EvalObjv(ip, 3, objv, TCL_EVAL_GLOBAL);
        for (Tcl_Obj* o : objv) Tcl_DecrRefCount(o);
        Tcl_ResetResult(ip);
    }
}

int Image::width() const {
    return static_cast<int>(state_->core->call(std::vector<Value>{"image", "width", state_->name}).to_int());
}

int Image::height() const {
    return static_cast<int>(state_->core->call(std::vector<Value>{"image", "height", state_->name}).to_int());
}

// ---------------------------------------------------------------- Widget

Value Widget::call(std::initializer_list<Value> args) const {
    std::vector<Value> all;
    all.reserve(args.size() + 1);
    all.emplace_back(path_);
    all.insert(all.end(), args.begin(), args.end());
    return core_->call(all);
}

Value Widget::call(const std::vector<Value>& args) const {
    std::vector<Value> all;
    all.reserve(args.size() + 1);
    all.emplace_back(path_);
    all.insert(all.end(), args.begin(), args.end());
    return core_->call(all);
}

// Runs a command without this widget's path in front.
Value Widget::tcl(std::initializer_list<Value> args) const {
    return core_->call(Args(args.begin(), args.size()));
}

Value Widget::cget(std::string_view option) const { return call({"cget", option}); }

void Widget::configure(std::initializer_list<Value> option_value_pairs) const {
    std::vector<Value> all{"configure"};
    all.insert(all.end(), option_value_pairs.begin(), option_value_pairs.end());
    call(all);
}

bool Widget::exists() const {
    // Answers false instead of throwing when the interpreter is gone or this is another thread.
    if (!core_ || !core_->usable()) return false;
    return core_->call(std::vector<Value>{"winfo", "exists", path_}).to_bool();
}

void Widget::destroy() const { core_->call(std::vector<Value>{"destroy", path_}); }

std::string Widget::widget_class() const {
    return core_->call(std::vector<Value>{"winfo", "class", path_}).str();
}

// The root's parent is an empty string, which gives an invalid Widget.
Widget Widget::parent() const {
    std::string p = core_->call(std::vector<Value>{"winfo", "parent", path_}).str();
    if (p.empty()) return Widget();
    return Widget(core_, std::move(p));
}

Widget Widget::make(std::string_view type, std::initializer_list<Value> options,
                    std::string_view hint) const {
    // From "." with hint "b" and counter 6 this gives ".b7". From ".f3" it gives ".f3.b7".
    std::string name = (path_ == "." ? std::string() : path_) + "." + std::string(hint) +
                       std::to_string(++core_->counter);
    std::vector<Value> all{type, name};
    all.insert(all.end(), options.begin(), options.end());
    core_->call(all);
    return Widget(core_, std::move(name));
}

void Widget::pack(std::initializer_list<Value> options) const {
    std::vector<Value> all{"pack", path_};
    all.insert(all.end(), options.begin(), options.end());
    core_->call(all);
}

void Widget::grid(std::initializer_list<Value> options) const {
    std::vector<Value> all{"grid", path_};
    all.insert(all.end(), options.begin(), options.end());
    core_->call(all);
}

int Widget::winfo_int(std::string_view what) const {
    return static_cast<int>(core_->call(std::vector<Value>{"winfo", what, path_}).to_int());
}

// ---------------------------------------------------------------- Interp

Interp::Interp(const InterpOptions& options) : core_(std::make_shared<Core>()) {
    // Tcl's process-wide setup runs once, however many interpreters are made.
    std::call_once(tcl_started, [] { Tcl_FindExecutable(nullptr); });
    core_->owner = std::this_thread::get_id();
    Tcl_Interp* ip = Tcl_CreateInterp();
    // The interpreter is deleted here because core_->interp is not set yet and ~Interp would not
    // reach it.
    auto fail = [&](const char* what) {
        std::string msg = std::string(what) + ": " + tcl_result(ip);
        Tcl_DeleteInterp(ip);
        throw TclError(msg);
    };
    if (Tcl_Init(ip) != TCL_OK) fail("Tcl could not start");
    if (options.with_tk) {
        std::vector<Value> argv;
        // Tk_Init reads argv, so a class name must be in place before it runs.
        if (!options.class_name.empty()) argv = {"-class", options.class_name};
        Tcl_SetVar2Ex(ip, "argv", nullptr, Value::list(argv).obj(), TCL_GLOBAL_ONLY);
        Tcl_SetVar2Ex(ip, "argc", nullptr, Tcl_NewIntObj(static_cast<int>(argv.size())), TCL_GLOBAL_ONLY);
        if (Tk_Init(ip) != TCL_OK) fail("Tk could not start");
        core_->tk = true;
    }
    core_->interp = ip;

    // Background errors of Tk (a failing binding script and the like) go to the sink.
    Command bg = command(
        [core = core_.get()](Args args) {
            core->report("TclError: " + (args.empty() ? std::string() : args[0].str()));
            return Value();
        },
        "bgerror");
    // The handler command is released so it stays registered for the interpreter's life.
    call({"interp", "bgerror", "", bg.release()});
    if (options.with_tk && options.withdrawn) call({"wm", "withdraw", "."});
}

Interp::~Interp() {
    // Tcl still holds raw pointers to these Timers, so every handler is cancelled before the map
    // frees them.
    for (auto& [id, t] : core_->timers) {
        if (t->idle)
            Tcl_CancelIdleCall(fire_timer, t.get());
        else
            Tcl_DeleteTimerHandler(t->token);
    }
    core_->timers.clear();
    Tcl_Interp* ip = core_->interp;
    // Nulled before deletion so that handles torn down during or after it find alive() false and
    // do nothing.
    core_->interp = nullptr;
    if (ip) Tcl_DeleteInterp(ip);
}

Tcl_Interp* Interp::raw() const { return core_->use(); }
bool Interp::has_tk() const { return core_->tk; }
Widget Interp::root() const { return Widget(core_, "."); }
Widget Interp::widget(std::string path) const { return Widget(core_, std::move(path)); }

Value Interp::call(std::initializer_list<Value> args) const {
    return core_->call(Args(args.begin(), args.size()));
}
Value Interp::call(const std::vector<Value>& args) const { return core_->call(args); }
Value Interp::call(Args args) const { return core_->call(args); }

// Unlike call(), the text is parsed as a script, so substitutions and several commands are
// allowed.
Value Interp::eval_fixed(const char* script) const {
    Tcl_Interp* ip = core_->use();
    if (Tcl_EvalEx(ip, script, -1, TCL_EVAL_GLOBAL) != TCL_OK) throw TclError(tcl_result(ip));
    return Value::from_obj(Tcl_GetObjResult(ip));
}

void Interp::set_error_sink(std::function<void(const std::string&)> sink) {
    core_->sink = std::move(sink);
}

void Interp::report(const std::string& message) const { core_->report(message); }

std::string Interp::unique_name(std::string_view hint) const { return core_->next_name(hint); }

Command Interp::command(std::function<Value(Args)> fn, std::string_view hint) {
    Tcl_Interp* ip = core_->use();
    std::string name = core_->next_name(hint);
    auto* rec = new CommandRecord{core_.get(), std::make_shared<std::function<Value(Args)>>(std::move(fn))};
    Tcl_CreateObjCommand(ip, name.c_str(), command_proc, rec, command_delete);
    return Command(core_, std::move(name));
}

Command Interp::action(std::function<void()> fn, std::string_view hint) {
    return command(
        [fn = std::move(fn)](Args) {
            fn();
            return Value();
        },
        hint);
}

namespace {

int event_int(const Value& v) {
    int i = 0;
    if (Tcl_GetIntFromObj(nullptr, v.obj(), &i) != TCL_OK) return 0;
    return i;
}

}  // namespace

Command Interp::event_command(std::function<void(const Event&)> fn, std::string_view hint) {
    return command(
        [fn = std::move(fn)](Args a) {
            Event e;
            // The 11 words match the % fields that bind() puts after the command name. With fewer,
            // the Event keeps its defaults.
            if (a.size() >= 11) {
                e.widget = a[0].str();
                e.delta = event_int(a[1]);
                e.x = event_int(a[2]);
                e.y = event_int(a[3]);
                e.x_root = event_int(a[4]);
                e.y_root = event_int(a[5]);
                e.width = event_int(a[6]);
                e.height = event_int(a[7]);
                e.state = event_int(a[8]);
                e.keysym = a[9].str();
                e.char_text = a[10].str();
            }
            fn(e);
            return Value();
        },
        hint);
}

void Interp::bind(std::string_view tag, std::string_view sequence, const Command& event_cmd,
                  bool add) const {
    // The script holds only our own command name and Tk's % fields; Tk quotes every
    // substituted field as one list element.
    Value script = Value::list({event_cmd.name(), "%W", "%D", "%x", "%y", "%X", "%Y", "%w", "%h",
                                "%s", "%K", "%A"});
    std::string text = script.str();
    // A leading "+" adds this script to the existing binding instead of replacing it.
    if (add) text = "+" + text;
    call({"bind", tag, sequence, text});
}

Command Interp::bind(std::string_view tag, std::string_view sequence,
                     std::function<void(const Event&)> fn, bool add) {
    Command c = event_command(std::move(fn));
    bind(tag, sequence, c, add);
    return c;
}

void Interp::unbind(std::string_view tag, std::string_view sequence) const {
    call({"bind", tag, sequence, ""});
}

Var Interp::variable(const Value& initial) {
    auto state = std::make_shared<Var::State>();
    state->core = core_;
    state->name = core_->next_name("v");
    Var v(std::move(state));
    v.set(initial);
    return v;
}

// ---------------------------------------------------------------- timers

namespace {

// The entry is looked up by id, so a cancelled timer does nothing. It is removed from the map
// before fn runs: fn may then schedule or cancel timers freely, while owned keeps it alive for the
// call.
void fire_timer(ClientData cd) {
    auto* t = static_cast<detail::Timer*>(cd);
    Core* core = t->core;
    auto it = core->timers.find(t->id);
    if (it == core->timers.end()) return;
    std::unique_ptr<detail::Timer> owned = std::move(it->second);
    core->timers.erase(it);
    guarded(core, [&] { owned->fn(); });
}

}  // namespace

// A negative delay runs as soon as the loop allows, like 0.
TimerId Interp::after(int ms, std::function<void()> fn) {
    core_->use();
    TimerId id = ++core_->counter;
    auto t = std::make_unique<detail::Timer>(detail::Timer{core_.get(), id, false, nullptr, std::move(fn)});
    t->token = Tcl_CreateTimerHandler(ms < 0 ? 0 : ms, fire_timer, t.get());
    core_->timers.emplace(id, std::move(t));
    return id;
}

TimerId Interp::after_idle(std::function<void()> fn) {
    core_->use();
    TimerId id = ++core_->counter;
    auto t = std::make_unique<detail::Timer>(detail::Timer{core_.get(), id, true, nullptr, std::move(fn)});
    Tcl_DoWhenIdle(fire_timer, t.get());
    core_->timers.emplace(id, std::move(t));
    return id;
}

// An unknown id, or one that has already fired, is ignored.
void Interp::cancel(TimerId id) {
    core_->use();
    auto it = core_->timers.find(id);
    if (it == core_->timers.end()) return;
    if (it->second->idle)
        Tcl_CancelIdleCall(fire_timer, it->second.get());
    else
        Tcl_DeleteTimerHandler(it->second->token);
    core_->timers.erase(it);
}

std::size_t Interp::pending_timers() const { return core_->timers.size(); }

// ---------------------------------------------------------------- images

Image Interp::make_image(std::vector<Value> args) {
    auto s = std::make_shared<Image::State>();
    s->core = core_;
    s->name = core_->next_name("img");
    // The name goes after "image create photo", e.g. {image create photo zelvo_img9 -file path}.
    args.insert(args.begin() + 3, Value(s->name));
    core_->call(args);
    return Image(std::move(s));
}

Image Interp::photo_from_file(const std::string& path) {
    return make_image({"image", "create", "photo", "-file", path});
}

Image Interp::photo_blank(int width, int height) {
    return make_image({"image", "create", "photo", "-width", width, "-height", height});
}

Image Interp::photo_zoomed(const Image& src, int factor) {
    Image out = make_image({"image", "create", "photo"});
    call({out.name(), "copy", src.name(), "-zoom", factor, factor});
    return out;
}

// ---------------------------------------------------------------- widgets and loop

Widget Interp::make(std::string_view type, const Widget& parent, std::initializer_list<Value> options,
                    std::string_view hint) {
    // An invalid parent means the root window.
    Widget p = parent.valid() ? parent : root();
    return p.make(type, options, hint);
}

void Interp::update() const { call({"update"}); }
void Interp::update_idletasks() const { call({"update", "idletasks"}); }

// Returns whether an event was handled. Without wait, it returns false at once when nothing is
// pending.
bool Interp::do_one_event(bool wait) const {
    core_->use();
    return Tcl_DoOneEvent(wait ? TCL_ALL_EVENTS : (TCL_ALL_EVENTS | TCL_DONT_WAIT)) != 0;
}

// Runs until Tk's main window is destroyed. Without Tk it returns at once.
void Interp::mainloop() const {
    Tcl_Interp* ip = core_->use();
    while (core_->tk && Tk_MainWindow(ip) != nullptr) Tcl_DoOneEvent(TCL_ALL_EVENTS);
    Tcl_ResetResult(ip);
}

void Interp::wait_window(const Widget& w) const { call({"tkwait", "window", w.path()}); }

}  // namespace zelvo::tk
