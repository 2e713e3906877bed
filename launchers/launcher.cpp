// The launcher of a ZELVO program. Every program is this file built with another
// ZELVO_MODULE: it works in its own folder, loads lib<module>.so from there (or from the
// library folder beside it), calls the module's entry `zelvo_main` on this thread, and
// ends the process with 0 after a normal return, 1 when start-up fails or an error
// escapes the module, 2 when the final flush of the output fails.
#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#ifndef ZELVO_MODULE
#error "ZELVO_MODULE names the program module"
#endif

namespace fs = std::filesystem;

namespace {

constexpr const char* MODULE = ZELVO_MODULE;
const std::string UNIT = std::string("main_") + ZELVO_MODULE;
constexpr const char* ENTRY = "zelvo_main";
constexpr const char* LIB_FOLDER = "Lib/zelvo";  // second folder of the module search

// A start-up step that failed: its kind and message for the report.
struct StepFailure {
    std::string kind;
    std::string message;
    std::string step;
};

[[noreturn]] void finish(int status) {
    bool flushed = std::fflush(stdout) == 0 && std::fflush(stderr) == 0;
    std::quick_exit(status == 0 && !flushed ? 2 : status);
}

[[noreturn]] void fail(const StepFailure& f) {
    std::fprintf(stderr, "%s failed (%s):\n  in %s\n%s: %s\n", UNIT.c_str(), f.step.c_str(),
                 UNIT.c_str(), f.kind.c_str(), f.message.c_str());
    finish(1);
}

fs::path program_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw StepFailure{"OSError", ec.message(), "finding the program folder"};
    return exe.parent_path();
}

// The dynamic type of an error, as its kind in the report.
std::string type_name(const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : typeid(e).name();
    std::free(name);
    return out;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

int main() {
    try {
        const fs::path folder = program_folder();
        std::error_code ec;
        fs::current_path(folder, ec);
        if (ec) throw StepFailure{"OSError", ec.message() + ": " + folder.string(), "changing to the program folder"};

        // The module search list: the program folder, then the library folder.
        const std::vector<fs::path> search = {folder, folder / LIB_FOLDER};

        // The toolkit's script libraries shipped beside the program win over the user's.
        for (auto [var, sub] : {std::pair{"TCL_LIBRARY", "tcl8.6"}, std::pair{"TK_LIBRARY", "tk8.6"}}) {
            fs::path p = folder / "tcl" / sub;
            if (is_dir(p)) ::setenv(var, p.c_str(), 1);
        }

        const std::string file = std::string("lib") + MODULE + ".so";
        void* handle = nullptr;
        std::string last_error = "not found in the program folder or " + std::string(LIB_FOLDER);
        for (const fs::path& dir : search) {
            fs::path candidate = dir / file;
            if (!fs::exists(candidate, ec)) continue;
            handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_GLOBAL);
            if (handle) break;
            const char* why = ::dlerror();
            last_error = why ? why : "cannot be loaded";
        }
        if (!handle) throw StepFailure{"ImportError", "No module named '" + std::string(MODULE) + "' (" + last_error + ")", "loading " + file};
        ::dlerror();
        auto entry = reinterpret_cast<void (*)()>(::dlsym(handle, ENTRY));
        if (!entry) throw StepFailure{"AttributeError", "module '" + std::string(MODULE) + "' has no attribute 'main'", "looking up the entry"};

        try {
            entry();
        } catch (const std::exception& e) {
            fail(StepFailure{type_name(e), e.what(), "running " + std::string(MODULE) + ".main"});
        } catch (...) {
            fail(StepFailure{"Error", "unknown error", "running " + std::string(MODULE) + ".main"});
        }
    } catch (const StepFailure& f) {
        fail(f);
    }
    finish(0);
}
