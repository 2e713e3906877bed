// The launcher's exit statuses and working folder, run as real processes.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Holds the launcher's exit status, or -1 when it did not exit normally, plus everything it wrote
// to standard error.
struct Outcome {
    int status;
    std::string err;
};

// Runs a launcher of LAUNCH_DIR from another working folder.
Outcome run(const std::string& program, const std::string& mode) {
    // The error file is named by process id so concurrent test processes do not collide.
    fs::path err = fs::temp_directory_path() / ("launch_err_" + std::to_string(::getpid()));
    // The shell starts in /, so the test shows whether the launcher moves to its own folder.
    // LAUNCH_TEST reaches the module through the environment, and standard output is discarded.
    std::string cmd = "cd / && LAUNCH_TEST=" + mode + " '" + std::string(LAUNCH_DIR) + "/" + program + "' >/dev/null 2>'" +
                      err.string() + "'";
    int raw = std::system(cmd.c_str());
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    fs::remove(err);
    // WIFEXITED is false when the process died from a signal, and that case is reported as -1.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str()};
}

TEST(Launcher, ExitStatuses) {
    struct Case {
        const char* program;
        const char* mode;
        int status;
        const char* report;  // part of the error report, or "" for none
    } cases[] = {
        {"launch_launchtest", "normal", 0, ""},
        {"launch_launchtest", "throw", 1, "std::runtime_error: the module gave up"},
        {"launch_missing", "normal", 1, "No module named 'missing'"},
        {"launch_noentry", "normal", 1, "has no attribute 'main'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.mode);
        Outcome r = run(c.program, c.mode);
        EXPECT_EQ(r.status, c.status);
        // A non-empty report must appear in standard error together with the launcher unit's name;
        // an empty one means nothing may be printed there.
        if (*c.report) {
            EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
            // The report names the launcher unit.
            EXPECT_NE(r.err.find("main_"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(Launcher, WorksInItsOwnFolder) {
    // In "cwd" mode the module writes its working folder to a relative cwd.txt, so the file lands
    // wherever the launcher switched to. Stale output from an earlier run is removed first.
    fs::path out = fs::path(LAUNCH_DIR) / "cwd.txt";
    fs::remove(out);
    ASSERT_EQ(run("launch_launchtest", "cwd").status, 0);
    std::ifstream in(out);
    std::string cwd;
    std::getline(in, cwd);
    // Both sides are canonicalised so that links in LAUNCH_DIR do not make the same folder compare
    // unequal.
    EXPECT_EQ(fs::canonical(cwd), fs::canonical(LAUNCH_DIR));
    fs::remove(out);
}

}  // namespace
