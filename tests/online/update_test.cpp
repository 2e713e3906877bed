/*
 * Tests the two update paths of the site client. A source update is an archive that plan_update
 * classifies and install_update copies into a folder. A program update is an archive that
 * stage_exe_update unpacks into a staging folder, placing an installer that then replaces the
 * program. Every archive is built in memory by make_zip, with members under a top folder "ZELVO/".
 * Refusals are compared by their exact sentence through refusal(), and the installer tests run the
 * installer as its own process, judging it by exit status and the files it leaves.
 */
#include "sitelink.hpp"
#include "testutil.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

using namespace zelvo::sitelink;
using namespace testutil;

namespace {

// Brackets and quotes sit inside string, character and raw-string literals, a line comment and a
// block comment, next to a digit separator. Every test that uses this text expects plan_update's
// compile check to accept it.
const std::string GOOD = "int main() { return f(\"}\", '{', R\"x()\")x\"); } // )\n/* ] */ int n = 1'000;\n";

// The smallest source update that is accepted: the top folder plus the two .cpp members whose
// absence gives "does not contain the modem and the window".
std::vector<Entry> base_source() {
    return {{"ZELVO/", ""}, {"ZELVO/tonecodec.cpp", GOOD}, {"ZELVO/stationdesk.cpp", GOOD}};
}

// Returns the message of a zelvo::InvalidValue, the message of any other exception prefixed with
// "other: ", or "accepted" when f returns. A test comparing against a sentence therefore also
// fails on a wrong exception type or on no refusal at all.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const zelvo::InvalidValue& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "accepted";
}

}  // namespace

// The expected plan keeps archive order, strips the "ZELVO/" prefix and reads a backslash as a
// separator. notes.md, tools/x.cpp, audio/K.wav, audio/sub/k.wav and a..b.txt get no plan entry,
// and .wav files directly in audio/ and document.txt are marked "if-missing".
TEST(SourcePlan, ClassifiesMembers) {
    auto entries = base_source();
    for (const char* n : {"ZELVO/README.txt", "ZELVO/notes.md", "ZELVO/tools/x.cpp", "ZELVO/audio/k.wav",
                          "ZELVO/audio/website.wav", "ZELVO/audio/K.wav", "ZELVO/audio/sub/k.wav",
                          "ZELVO/document.txt", "ZELVO/a..b.txt", "ZELVO\\LICENSE.txt", "ZELVO/x.hpp"})
        entries.push_back({n, "x"});
    auto plan = plan_update(make_zip(entries));
    std::vector<PlanEntry> want = {{"tonecodec.cpp", "code"}, {"stationdesk.cpp", "code"}, {"README.txt", "code"},
                                   {"audio/k.wav", "if-missing"}, {"audio/website.wav", "if-missing"},
                                   {"document.txt", "if-missing"}, {"LICENSE.txt", "code"}, {"x.hpp", "code"}};
    EXPECT_EQ(plan, want);
}

TEST(SourcePlan, RefusalTable) {
    struct Case { std::vector<Entry> extra; std::string sentence; };
    // 20'971'521 is one byte over 20 × 1024 × 1024; the edge case at the end of this test shows
    // that exactly 20'971'520 is accepted.
    const std::string big(20'971'521, 'a');
    const Case cases[] = {
        {{{"README.txt", "x"}}, "unexpected path in the update: README.txt"},
        {{{"ZELVO//x.txt", "x"}}, "unsafe path in the update: ZELVO//x.txt"},
        {{{"ZELVO/a/../b.txt", "x"}}, "unsafe path in the update: ZELVO/a/../b.txt"},
        {{{"ZELVO/C:x.txt", "x"}}, "unsafe path in the update: ZELVO/C:x.txt"},
        {{{"ZELVO/..", "x"}}, "unsafe path in the update: ZELVO/.."},
        {{{"ZELVO/big.txt", big}}, "ZELVO/big.txt is too large"},
        {{{"ZELVO/README.txt", "target", S_IFLNK | 0777}}, "symbolic link in the update: ZELVO/README.txt"},
        {{{"ZELVO/bad.cpp", "int f() { return (1; }\n"}}, "bad.cpp in the update does not compile: bad.cpp:1: unmatched ';'"},
    };
    // Each case adds its extra members to an otherwise valid source, so the refusal can only come
    // from those members.
    for (const auto& c : cases) {
        auto entries = base_source();
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        std::string got = refusal([&] { plan_update(make_zip(entries)); });
        // For the compile failure, only the sentence up to "bad.cpp:1: " is compared; the wording
        // after the line number in the table is not checked.
        if (c.sentence.find("does not compile") != std::string::npos)
            EXPECT_EQ(got.rfind("bad.cpp in the update does not compile: bad.cpp:1: ", 0), 0u) << got;
        else
            EXPECT_EQ(got, c.sentence);
    }
    // An archive lacking stationdesk.cpp and an empty archive both get the same sentence as a
    // source missing both .cpp files.
    EXPECT_EQ(refusal([] { plan_update(make_zip({{"ZELVO/tonecodec.cpp", GOOD}})); }),
              "the update does not contain the modem and the window");
    EXPECT_EQ(refusal([] { plan_update(make_zip({})); }), "the update does not contain the modem and the window");
    EXPECT_EQ(refusal([] { plan_update("not a zip"); }).rfind("not a zip file: ", 0), 0u);
    auto unclosed = base_source();
    unclosed.push_back({"ZELVO/w.hpp", "struct A {\n  int x;\n"});
    EXPECT_EQ(refusal([&] { plan_update(make_zip(unclosed)); }),
              "w.hpp in the update does not compile: w.hpp:1: '{' is never closed");
    // Exactly the largest member passes.
    auto edge = base_source();
    edge.push_back({"ZELVO/README.txt", std::string(20'971'520, 'a')});
    // Three plan entries: the two .cpp members and README.txt; the "ZELVO/" folder member never
    // appears in a plan.
    EXPECT_EQ(plan_update(make_zip(edge)).size(), 3u);
}

// Called without a target folder, install_update refuses, and the sentence must name the compiled
// build and the site address.
TEST(SourceInstall, CompiledBuildNeedsATarget) {
    auto zip = make_zip(base_source());
    std::string got = refusal([&] { install_update(zip); });
    EXPECT_NE(got.find("compiled build"), std::string::npos);
    EXPECT_NE(got.find(SITE_HOST + "/zelvo"), std::string::npos);
}

// Only files whose content differs are replaced: stationdesk.cpp already equals GOOD, so it stays
// out of replaced. An existing "if-missing" file keeps the user's text, and a new one is added.
TEST(SourceInstall, ReplacesWithBackupAddsAndKeeps) {
    TempDir d;
    put(d / "tonecodec.cpp", "old");
    put(d / "stationdesk.cpp", GOOD);
    put(d / "document.txt", "mine");
    auto entries = base_source();
    entries.push_back({"ZELVO/document.txt", "theirs"});
    entries.push_back({"ZELVO/audio/k.wav", "clip"});
    const std::string zip = make_zip(entries);
    InstallResult r = install_update(zip, d.path);
    EXPECT_EQ(r.replaced, std::vector<std::string>{"tonecodec.cpp"});
    EXPECT_EQ(r.added, std::vector<std::string>{"audio/k.wav"});
    EXPECT_EQ(r.kept, std::vector<std::string>{"document.txt"});
    ASSERT_FALSE(r.backup.empty());
    // Replaced files are first copied into a new folder under update_backup, and the old "old"
    // text is expected there.
    EXPECT_EQ(fs::path(r.backup).parent_path(), d / "update_backup");
    EXPECT_EQ(fs::path(r.backup).filename().string().size(), 15u);
    EXPECT_EQ(slurp(fs::path(r.backup) / "tonecodec.cpp"), "old");
    EXPECT_EQ(slurp(d / "tonecodec.cpp"), GOOD);
    EXPECT_EQ(slurp(d / "document.txt"), "mine");
    EXPECT_EQ(slurp(d / "audio/k.wav"), "clip");

    // Installing the same archive again changes nothing. Both "if-missing" files now exist and are
    // reported as kept in archive order, and with nothing replaced no backup folder is made, so
    // backup is empty.
    InstallResult again = install_update(zip, d.path);
    EXPECT_TRUE(again.replaced.empty());
    EXPECT_TRUE(again.added.empty());
    EXPECT_EQ(again.kept, (std::vector<std::string>{"document.txt", "audio/k.wav"}));
    EXPECT_EQ(again.backup, "");
}

// ---------------------------------------------------------------- program update

namespace {

// The program member is a shell script, mode 0755, that writes "new" to a file named launched
// beside itself, so a relaunch after installing can be seen in the folder.
std::vector<Entry> base_program() {
    return {{"ZELVO/ZELVO", "#!/bin/sh\necho new > \"$(dirname \"$0\")/launched\"\n", 0755},
            {"ZELVO/libstationdesk.so", "new window"}};
}

// Every call writes to the same UPDATE_ZIP path in d, so each case of a table overwrites the
// previous archive.
fs::path write_zip(const TempDir& d, const std::vector<Entry>& entries) {
    fs::path p = d / UPDATE_ZIP;
    put(p, make_zip(entries));
    return p;
}

}  // namespace

// Cases whose sentence says "does not contain" use only their own members. Every other case gets
// the valid program appended, so the refusal comes from the extra member. The third case fails
// because libstationdesk.so lies in a subfolder.
TEST(ProgramPlan, RefusalTable) {
    TempDir d;
    struct Case { std::vector<Entry> entries; std::string sentence; };
    const Case cases[] = {
        {{{"ZELVO/ZELVO", "x"}}, "the update does not contain ZELVO and the window"},
        {{{"ZELVO/libstationdesk.so", "x"}}, "the update does not contain ZELVO and the window"},
        {{{"ZELVO/ZELVO", "x"}, {"ZELVO/sub/libstationdesk.so", "x"}}, "the update does not contain ZELVO and the window"},
        {{{"ZELVO/x/../../etc", "x"}}, "unsafe path in the update: ZELVO/x/../../etc"},
        {{{"other/ZELVO", "x"}}, "unexpected path in the update: other/ZELVO"},
        {{{"ZELVO/zelvo_user.json", "{}"}}, "the update may not replace ZELVO/zelvo_user.json"},
        {{{"ZELVO/update_apply", "x"}}, "the update may not replace ZELVO/update_apply"},
        {{{"ZELVO/update_backup/previous/ZELVO", "x"}}, "the update may not replace ZELVO/update_backup/previous/ZELVO"},
        {{{"ZELVO/lib.so", "/etc/passwd", S_IFLNK | 0777}}, "symbolic link in the update: ZELVO/lib.so"},
    };
    for (const auto& c : cases) {
        auto entries = c.entries;
        if (c.sentence.find("does not contain") == std::string::npos)
        {
            auto program = base_program();
            entries.insert(entries.end(), program.begin(), program.end());
        }
        fs::path zip = write_zip(d, entries);
        // A refusal must leave the downloaded archive in place and no installer, so the update can
        // be retried.
        EXPECT_EQ(refusal([&] { stage_exe_update(zip, d.path); }), c.sentence);
        EXPECT_TRUE(fs::exists(zip));  // the archive stays after a refusal
        EXPECT_FALSE(fs::exists(d / UPDATE_BAT));
    }
    fs::path zip = write_zip(d, base_program());
    // The plan lists the program members without the "ZELVO/" prefix, in archive order.
    EXPECT_EQ(plan_exe_update(zip), (std::vector<std::string>{"ZELVO", "libstationdesk.so"}));
}

// Staging first clears any earlier staging folder, unpacks the whole archive, keeps the execute
// bit of the program, deletes the archive and returns the installer's path.
TEST(ProgramStage, UnpacksRemovesArchiveAndPlacesInstaller) {
    TempDir d;
    auto entries = base_program();
    entries.push_back({"ZELVO/audio/k.wav", "clip"});
    fs::path zip = write_zip(d, entries);
    put(d / UPDATE_STAGING / "stale.txt", "old staging");
    fs::path installer = stage_exe_update(zip, d.path);
    EXPECT_EQ(installer, d / UPDATE_BAT);
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_FALSE(fs::exists(d / UPDATE_STAGING / "stale.txt"));
    EXPECT_EQ(slurp(d / "update_staging/ZELVO/libstationdesk.so"), "new window");
    EXPECT_EQ(slurp(d / "update_staging/ZELVO/audio/k.wav"), "clip");
    EXPECT_EQ(::access((d / "update_staging/ZELVO/ZELVO").c_str(), X_OK), 0);
    EXPECT_EQ(::access(installer.c_str(), X_OK), 0);
}

namespace {

// Runs the staged installer as the program would, for a program that has already ended.
int run_installer(const fs::path& installer, const fs::path& folder) {
    // A child that exits at once and is reaped gives the pid of a process that has already ended.
    // The installer gets it as its second argument, in place of the running program it would
    // otherwise wait for.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    std::string prog = installer.string(), dir = folder.string(), pid = std::to_string(gone);
    char* argv[] = {prog.data(), dir.data(), pid.data(), nullptr};
    pid_t child = 0;
    EXPECT_EQ(::posix_spawn(&child, prog.c_str(), nullptr, nullptr, argv, nullptr), 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A normal exit gives its status; ending by a signal gives -1, which tests read as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls up to 100 times at 50 ms, about 5 seconds in all, because the relaunched program writes
// its file on its own schedule after the installer may have returned.
bool wait_for(const fs::path& p) {
    for (int i = 0; i < 100 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(p);
}

}  // namespace

// The existing document files, at any depth, the existing audio clip and zelvo_user.json keep the
// user's text. New data and a new clip arrive, and the old program files are copied to
// update_backup/previous. On success the staging folder, the installer and the log are all gone.
TEST(ProgramInstaller, InstallsKeepsUserFilesAndRelaunches) {
    TempDir d;
    put(d / "ZELVO", "old program");
    put(d / "libstationdesk.so", "old window");
    put(d / "document.txt", "my replies");
    put(d / "sub/document_25.txt", "my other replies");
    put(d / "audio/k.wav", "my clip");
    put(d / "zelvo_user.json", "{\"policy\": 6}");
    auto entries = base_program();
    entries.push_back({"ZELVO/document.txt", "their replies"});
    entries.push_back({"ZELVO/sub/document_25.txt", "theirs"});
    entries.push_back({"ZELVO/sub/data.txt", "data"});
    entries.push_back({"ZELVO/audio/k.wav", "their clip"});
    entries.push_back({"ZELVO/audio/m.wav", "new clip"});
    fs::path installer = stage_exe_update(write_zip(d, entries), d.path);
    EXPECT_EQ(run_installer(installer, d.path), 0);
    ASSERT_TRUE(wait_for(d / "launched"));
    EXPECT_EQ(slurp(d / "launched"), "new\n");
    EXPECT_EQ(slurp(d / "libstationdesk.so"), "new window");
    EXPECT_EQ(slurp(d / "sub/data.txt"), "data");
    EXPECT_EQ(slurp(d / "document.txt"), "my replies");
    EXPECT_EQ(slurp(d / "sub/document_25.txt"), "my other replies");
    EXPECT_EQ(slurp(d / "audio/k.wav"), "my clip");
    EXPECT_EQ(slurp(d / "audio/m.wav"), "new clip");
    EXPECT_EQ(slurp(d / "zelvo_user.json"), "{\"policy\": 6}");
    EXPECT_EQ(slurp(d / "update_backup/previous/ZELVO"), "old program");
    EXPECT_EQ(slurp(d / "update_backup/previous/libstationdesk.so"), "old window");
    EXPECT_FALSE(fs::exists(d / UPDATE_STAGING));
    EXPECT_FALSE(fs::exists(installer));
    EXPECT_FALSE(fs::exists(d / UPDATE_LOG));
}

// The existing file "data" blocks the folder the update brings, so copying fails partway. The
// installer must exit non-zero, restore the old program files, remove what it had added, leave a
// log containing "failed", delete itself and start nothing.
TEST(ProgramInstaller, FailedCopyRollsBackAndStartsNothing) {
    TempDir d;
    put(d / "ZELVO", "#!/bin/sh\necho old > \"$(dirname \"$0\")/launched\"\n");
    put(d / "libstationdesk.so", "old window");
    put(d / "data", "a file where the update brings a folder");
    auto entries = base_program();
    entries.push_back({"ZELVO/data/x.txt", "x"});
    entries.push_back({"ZELVO/new.txt", "added"});
    fs::path installer = stage_exe_update(write_zip(d, entries), d.path);
    EXPECT_NE(run_installer(installer, d.path), 0);
    // The pause gives a program launched by mistake time to write launched before its absence is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(d / "launched"));
    EXPECT_EQ(slurp(d / "libstationdesk.so"), "old window");
    EXPECT_EQ(slurp(d / "ZELVO").substr(0, 9), "#!/bin/sh");
    EXPECT_NE(slurp(d / "ZELVO").find("old"), std::string::npos);
    EXPECT_EQ(slurp(d / "data"), "a file where the update brings a folder");
    EXPECT_FALSE(fs::exists(d / "new.txt"));
    EXPECT_NE(slurp(d / UPDATE_LOG).find("failed"), std::string::npos);
    EXPECT_FALSE(fs::exists(installer));
}
