// The main window: its tabs, the members it reads from the state file, its defaults.
#include "desk_fixture.hpp"

#include <fstream>

namespace desktest {
namespace {

TEST_F(DeskTest, EightTabsInOrderAndShown) {
    make();
    std::vector<std::string> texts;
    // Tab texts are read back from the notebook in its own order, each padded with two spaces on
    // both sides.
    for (const auto& page : app->nb.call({"tabs"}).to_strings())
        texts.push_back(app->nb.call({"tab", page, "-text"}).str());
    EXPECT_EQ(texts, (std::vector<std::string>{"  Transmit  ", "  Receive  ", "  Server  ", "  Server 2.0  ", "  Map  ",
                                               "  Notifications  ", "  Feedback  ", "  Settings  "}));
    EXPECT_EQ(app->_scrolls.size(), 8u);
    // rfind(..., 0) == 0 checks that the title begins with the program name and version.
    EXPECT_EQ(app->root.tcl({"wm", "title", app->root}).str().rfind("ZELVO Radio Modem " + zelvo::sitelink::APP_VERSION, 0), 0u);
    zelvo::testing::screenshot(tk, "desk-transmit");
    // The tabs are selected by index: 1 is Receive and 7 is Settings.
    app->nb.call({"select", 1});
    zelvo::testing::screenshot(tk, "desk-receive");
    app->nb.call({"select", 7});
    zelvo::testing::screenshot(tk, "desk-settings");
}

// The defaults that a fresh window shows on the Transmit side; the stop button is disabled before
// anything plays.
TEST_F(DeskTest, TransmitDefaultsAndSharedVariables) {
    make();
    EXPECT_EQ(str(app->mode), "text");
    EXPECT_EQ(str(app->fec), "Off");
    EXPECT_EQ(str(app->comp), "None");
    EXPECT_EQ(str(app->speed), "Fast (3x, tones 555-1140 Hz)");
    EXPECT_EQ(str(app->out_dev), "System default");
    EXPECT_DOUBLE_EQ(app->level.get().to_double(), 0.7);
    EXPECT_DOUBLE_EQ(app->tot_s.get().to_double(), 180);
    EXPECT_TRUE(app->vox.to_bool());
    EXPECT_EQ(app->stop_btn.cget("-state").str(), "disabled");
}

TEST_F(DeskTest, SensitivityTextAndSharedSliders) {
    make();
    // The default sensitivity reads "normal" with a 55% start.
    EXPECT_EQ(str(app->sens_text), "normal  (starts at 55% tone)");
    struct {
        double s;
        const char* text;
    } cases[] = {{0.0, "low  (starts at 80% tone)"}, {0.29, "low"}, {0.3, "normal"}, {0.7, "normal"},
                 {0.71, "high"}, {1.0, "high  (starts at 1% tone)"}};
    // Each value is set and the handler run, and only the start of the text is compared: below 0.3
    // is low, 0.3 to 0.7 is normal, above 0.7 is high, and the ends carry their percentages.
    for (const auto& c : cases) {
        app->sensitivity.set(c.s);
        app->on_sensitivity();
        EXPECT_EQ(str(app->sens_text).rfind(c.text, 0), 0u) << c.s;
    }
}

// With nothing in the state file, every setting takes its default.
TEST_F(DeskTest, EmptyStateGivesDefaults) {
    make();
    EXPECT_TRUE(app->check_updates.to_bool());
    EXPECT_EQ(str(app->id_mode), ID_NEW);
    EXPECT_TRUE(app->loc_on.to_bool());
    EXPECT_EQ(app->my_locator, "");
    EXPECT_EQ(str(app->loc_prec), "Neighborhood (8 characters, about 0.5 x 0.7 km)");
    EXPECT_TRUE(app->map_tiles.to_bool());
    EXPECT_TRUE(app->contacts.empty());
    EXPECT_TRUE(app->account.empty());
    EXPECT_TRUE(app->dark_mode.to_bool());
    EXPECT_EQ(str(app->look), "Sleek");
}

TEST_F(DeskTest, ThemeAndLookComeFromTheWindowsStateFile) {
    // "light" turns dark mode off, and the stored "legacy" maps to the shown choice "Legacy".
    make({{"theme", "light"}, {"look", "legacy"}});
    EXPECT_FALSE(app->dark_mode.to_bool());
    EXPECT_EQ(str(app->look), "Legacy");
}

TEST_F(DeskTest, OlderAndOddKeys) {
    struct Case {
        Json state;
        std::string id_mode, prec, locator;
        bool map_tiles;
    } cases[] = {
        {{{"id_mode", "legacy"}, {"loc_chars", 6}}, ID_NEW, "District (6 characters, about 5 x 7 km)", "", true},
        {{{"loc_chars", 5}, {"map_tiles", false}}, ID_NEW, "Neighborhood (8 characters, about 0.5 x 0.7 km)", "", false},
        {{{"loc_chars", 4}, {"location", "io91WM50"}}, ID_NEW, "Region (4 characters, about 100 x 150 km)", "IO91wm50", true},
        {{{"loc_chars", "6"}, {"location", "not a place"}}, ID_NEW, "Neighborhood (8 characters, about 0.5 x 0.7 km)", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.dump());
        // A fresh window is built for each case, so no value carries over.
        app.reset();
        make(c.state);
        EXPECT_EQ(str(app->id_mode), c.id_mode);
        EXPECT_EQ(str(app->loc_prec), c.prec);
        EXPECT_EQ(app->my_locator, c.locator);
        EXPECT_EQ(str(app->loc_entry), c.locator);
        EXPECT_EQ(app->map_tiles.to_bool(), c.map_tiles);
    }
}

TEST_F(DeskTest, ContactsAreRepairedAsTheyLoad) {
    Json hist = Json::array();
    // 25 history items, one with a bad locator at index 22; the last one is then replaced by an
    // item with no time.
    for (int i = 0; i < 25; ++i) hist.push_back({{"loc", i == 22 ? "bad" : "JN48"}, {"t", i}});
    hist[24] = Json{{"loc", "jn48aa"}};  // no time
    Json state = {{"contacts",
                   {{"DL1ABC", {{"loc", "jn48"}, {"t", 5.5}, {"hist", hist}}},
                    {"BAD1", {{"loc", "nowhere"}}},
                    {"NOTOBJ", 7},
                    {"K1XYZ", {{"loc", "FN31pr"}}}}}};
    make(state);
    // A contact that is not an object or has an unreadable locator is dropped; two of the four
    // remain.
    ASSERT_EQ(app->contacts.size(), 2u);
    const auto& [cs, rec] = app->contacts[0];
    EXPECT_EQ(cs, "DL1ABC");
    EXPECT_EQ(rec.loc, "JN48");
    EXPECT_DOUBLE_EQ(rec.t, 5.5);
    // The last 20 items are looked at; the bad one among them is dropped.
    ASSERT_EQ(rec.hist.size(), 19u);
    EXPECT_DOUBLE_EQ(rec.hist.front().t, 5.0);
    EXPECT_EQ(rec.hist.back().loc, "JN48aa");
    // An item without a time gets 0, and its locator is normalised like the others.
    EXPECT_DOUBLE_EQ(rec.hist.back().t, 0.0);
    EXPECT_EQ(app->contacts[1].first, "K1XYZ");
    // A contact with no time also gets 0.
    EXPECT_DOUBLE_EQ(app->contacts[1].second.t, 0.0);
}

TEST_F(DeskTest, LogLinesStampsTagsAndEveryBox) {
    make();
    // The third argument false leaves the first line without a stamp, while the second line begins
    // with a bracketed stamp.
    app->log_line("plain", "", false);
    app->log_line("good", "ok");
    for (const auto& box : app->logs) {
        std::string text = box.call({"get", "1.0", "end"}).str();
        EXPECT_EQ(text.rfind("plain\n[", 0), 0u) << text;
        EXPECT_NE(text.find("] good\n"), std::string::npos);
        // Every box is left disabled after writing, and the stamp carries the "note" tag while the
        // message after it carries "ok".
        EXPECT_EQ(box.cget("-state").str(), "disabled");
        EXPECT_EQ(box.call({"tag", "names", "2.0"}).str(), "note");
        EXPECT_EQ(box.call({"tag", "names", "2.12"}).str(), "ok");
    }
    app->clear_log();
    // Clearing leaves only the newline that a Tk text widget always holds.
    for (const auto& box : app->logs) EXPECT_EQ(box.call({"get", "1.0", "end"}).str(), "\n");
}

}  // namespace
}  // namespace desktest

namespace desktest {
namespace {

// The first widget under `from` of Tk class `cls` whose -text is `text`, or "".
std::string find_widget(zelvo::tk::Interp& tk, const std::string& from, const std::string& cls, const std::string& text) {
    // Depth first, so a match nearer the start of the tree wins over a deeper one later.
    for (const auto& child : tk.call({"winfo", "children", from}).to_strings()) {
        if (tk.call({"winfo", "class", child}).str() == cls && tk.call({child, "cget", "-text"}).str() == text) return child;
        std::string found = find_widget(tk, child, cls, text);
        if (!found.empty()) return found;
    }
    return "";
}

TEST_F(DeskTest, FileModeSharesTheTextBoxCell) {
    make();
    // Text and file boxes share one grid cell; a box counts as shown only while grid manages it.
    auto managed = [&](const zelvo::tk::Widget& w) { return tk.call({"winfo", "manager", w}).str() == "grid"; };
    EXPECT_TRUE(managed(app->text_box));
    EXPECT_FALSE(managed(app->file_box));
    std::string file = find_widget(tk, app->_scrolls[0]->inner().path(), "TRadiobutton", "File");
    ASSERT_NE(file, "");
    // Invoking the File radio button swaps the boxes, and Text swaps them back.
    tk.call({file, "invoke"});
    EXPECT_FALSE(managed(app->text_box));
    EXPECT_TRUE(managed(app->file_box));
    tk.call({find_widget(tk, app->_scrolls[0]->inner().path(), "TRadiobutton", "Text"), "invoke"});
    EXPECT_TRUE(managed(app->text_box));
    // Unticking VOX disables the keying-tone box on the Settings tab.
    tk.call({find_widget(tk, app->cfg_scroll->inner().path(), "TCheckbutton", "VOX keying tone (s)"), "invoke"});
    EXPECT_EQ(app->key_box.cget("-state").str(), "disabled");
}

TEST_F(DeskTest, UpdateResultsOnTheStatusLine) {
    make();
    // A manual check with no newer version and no error reports the current version.
    app->post(OnlineMessage{"update_info", {{"info", nullptr}, {"error", nullptr}, {"manual", true}}});
    tick();
    EXPECT_EQ(str(app->update_status), "You have the newest version (" + zelvo::sitelink::APP_VERSION + ").");
    // A failed automatic check leaves the status line as it was.
    app->post(OnlineMessage{"update_info", {{"info", nullptr}, {"error", "URLError: down"}, {"manual", false}}});
    tick();
    EXPECT_EQ(str(app->update_status), "You have the newest version (" + zelvo::sitelink::APP_VERSION + ").");
    // A failed install asks the "Update failed" box, and a successful one counts the replaced and
    // added files and names the backup folder; both are queued before one tick handles them.
    app->post(OnlineMessage{"update_done", {{"info", {{"version", "9.9"}}}, {"result", nullptr}, {"error", "OSError: full"}}});
    app->post(OnlineMessage{"update_done", {{"info", {{"version", "9.9"}}},
                                            {"result", {{"replaced", {"a", "b"}}, {"added", {"c"}}, {"backup", "bk"}}},
                                            {"error", nullptr}}});
    tick();
    ASSERT_EQ(dialogs.asked().size(), 2u);
    EXPECT_EQ(dialogs.asked()[0].title, "Update failed");
    EXPECT_EQ(dialogs.asked()[1].text, "ZELVO 9.9 is installed (2 files replaced, 1 added).\n\nClose the program and "
                                       "start it again to use it.\n\nThe replaced files are in bk");
    EXPECT_EQ(str(app->update_status), "Version 9.9 installed: restart the program.");
    // After the install the window stays open and only asks for a restart.
    EXPECT_FALSE(app->closed());
}

TEST_F(DeskTest, TransmissionDoneTakesEveryPendingIdentification) {
    make();
    // TxDone carries the id of the transmission under way (2), so it is taken as the end of the
    // current one.
    app->playing = true;
    app->tx_id = 2;
    app->comm_start = t - 5;
    // One identification is due already and two lie in the future; all three go when the
    // transmission ends.
    app->pending_ids = {t - 1, t + 10, t + 40};
    app->_ends_with_id = true;
    app->post(TxDone{2});
    tick();
    EXPECT_FALSE(app->playing);
    EXPECT_TRUE(app->pending_ids.empty());
    EXPECT_EQ(app->comm_start, std::nullopt);
    EXPECT_EQ(str(app->tx_status), "Done.");
}

}  // namespace
}  // namespace desktest

namespace desktest {
namespace {

// The state file's troubles are said once, in a box, when the window next looks.
std::vector<std::string> settings_notices(const zelvo::tk::ScriptedDialogs& dialogs) {
    // Keeps only the texts of boxes titled "Settings".
    std::vector<std::string> out;
    for (const auto& a : dialogs.asked())
        if (a.title == "Settings") out.push_back(a.text);
    return out;
}

TEST_F(DeskTest, AFolderThatCannotBeWrittenIsSaidOnce) {
    // A folder that no one can write into, root included: its name is a plain file.
    std::ofstream(dir / "program") << "not a folder";
    state_file = dir / "program" / "state.json";
    // Consent is still given while the file cannot be written.
    EXPECT_TRUE(zelvo::sitelink::ensure_consent([] { return true; }, state_file));
    reopen();
    const std::vector<std::string> said = settings_notices(dialogs);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "Settings cannot be saved in " + (dir / "program").string() +
                           ": Not a directory. ZELVO works, but what you set (the privacy answer included) is "
                           "forgotten when it closes.");
    // Later saves fail as well, without a word more.
    app->map_tiles.set(zelvo::tk::Value::boolean(false));
    // A later save fails too, but the notice count stays at one.
    app->on_map_tiles();
    tick();
    EXPECT_EQ(settings_notices(dialogs).size(), 1u);
}

TEST_F(DeskTest, ADamagedStateFileKeptAsideIsSaidOnce) {
    // The file is not valid JSON, so the consent step has to set it aside and start again.
    std::ofstream(state_file) << "{\"policy\": 6, damaged";
    EXPECT_TRUE(zelvo::sitelink::ensure_consent([] { return true; }, state_file));
    fs::path aside;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("state.json.unreadable-", 0) == 0) aside = e.path();
    ASSERT_FALSE(aside.empty()) << "the damaged file was not kept";
    reopen();
    tick();
    const std::vector<std::string> said = settings_notices(dialogs);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "The settings file " + state_file.string() +
                           " was damaged and could not be read. The old file was kept as " + aside.string() +
                           " and a new one was started.");
    // The new file records the consent that was just given.
    EXPECT_TRUE(zelvo::sitelink::has_accepted(zelvo::sitelink::load_state(state_file)));
}

TEST_F(DeskTest, BottomBarLayout) {
    make();
    // Geometry is computed first so that winfo y reports real positions.
    tk.call({"update", "idletasks"});
    std::string sep, bar;
    // Among the root's packed children, the separator and the last frame are taken as the bar
    // pieces.
    for (const auto& w : tk.call({"pack", "slaves", "."}).to_strings()) {
        std::string cls = tk.call({"winfo", "class", w}).str();
        if (cls == "TSeparator") sep = w;
        else if (cls == "TFrame") bar = w;
    }
    ASSERT_FALSE(sep.empty());
    ASSERT_FALSE(bar.empty());
    auto y = [&](const std::string& w) { return tk.call({"winfo", "y", w}).to_int(); };
    // The separator divides the notebook from the bar: it sits above the bar.
    EXPECT_LT(y(sep), y(bar));
    EXPECT_LT(y(app->nb.path()), y(sep));
}

// The bottom bar's "Feedback" opens the feedback window, as "Send feedback…" on Settings does.
TEST_F(DeskTest, BottomBarFeedbackOpensTheFeedbackWindow) {
    make();
    std::string button;
    // Walks the root's packed widgets and their descendants with an explicit stack until a button
    // is found.
    std::vector<std::string> todo = tk.call({"pack", "slaves", "."}).to_strings();
    while (!todo.empty() && button.empty()) {
        const std::string w = todo.back();
        todo.pop_back();
        // Skips the whole notebook, since its path is a prefix of every widget in it.
        if (w.rfind(app->nb.path(), 0) == 0) continue;  // the tabs' own buttons do not count
        if (tk.call({"winfo", "class", w}).str() == "TButton" && tk.call({w, "cget", "-text"}).str() == "Feedback")
            button = w;
        for (const auto& child : tk.call({"winfo", "children", w}).to_strings()) todo.push_back(child);
    }
    ASSERT_FALSE(button.empty());
    EXPECT_FALSE(app->_fb_win.valid());
    tk.call({button, "invoke"});
    ASSERT_TRUE(app->_fb_win.valid());
    ASSERT_TRUE(app->_fb_win.exists());
    EXPECT_EQ(tk.call({"wm", "title", app->_fb_win}).str(), "Send feedback");
    const zelvo::tk::Widget first = app->_fb_win;
    // Pressing again must reuse the open window, not make a second one.
    tk.call({button, "invoke"});  // a second press brings the same window to the front
    EXPECT_EQ(app->_fb_win, first);
    zelvo::testing::screenshot(tk, "feedback-from-bottom-bar");
}

}  // namespace
}  // namespace desktest

namespace desktest {
namespace {

// Every widget under `from`, depth first in creation order.
void all_widgets(zelvo::tk::Interp& tk, const std::string& from, std::vector<std::string>& out) {
    // Each child is added before its own children, which gives a preorder list.
    for (const auto& child : tk.call({"winfo", "children", from}).to_strings()) {
        out.push_back(child);
        all_widgets(tk, child, out);
    }
}

TEST_F(DeskTest, SettingsHintsAsListed) {
    make();
    std::vector<std::string> widgets;
    all_widgets(tk, app->cfg_scroll->inner().path(), widgets);
    // Finds a hint label by the start of its text, so a wrong ending is reported by the full
    // comparison below rather than as not found.
    auto label_starting = [&](const std::string& start) {
        for (const auto& w : widgets)
            if (tk.call({"winfo", "class", w}).str() == "TLabel" &&
                tk.call({w, "cget", "-text"}).str().rfind(start, 0) == 0)
                return w;
        return std::string();
    };
    struct {
        const char* text;
        int wraplength;
    } hints[] = {
        // Wrapped beside the time-out box, so the page fits a 1024-pixel screen.
        {"Off: for a radio with no time-out. Long transmissions still pause every 8 minutes so your callsign can go out.", 360},
        {"Sleek is the default; Legacy is the look before version 2.7. Applies at once and is remembered.", 0},
        {"These settings are shared: the Transmit and Server tabs and the time estimates use them as they are here. "
         "The input device and sensitivity are on the Receive and Server tabs.",
         700},
        {"New: your callsign goes out as a short data frame at the start and again at the end of every transmission; "
         "other ZELVO programs show it as \"<callsign> is sending you a message\". If a transmission is so long that "
         "10 minutes would pass between callsigns, it is also spoken (or sent in Morse, if ticked) between bursts. "
         "Legacy: as in version 2.6 and earlier: spoken or Morse, only where the 10-minute rule needs it, with the "
         "timer and the Send callsign button. How the data frame is built is on the website (ZELVO protocol page).",
         700},
    };
    for (const auto& h : hints) {
        SCOPED_TRACE(h.text);
        std::string w = label_starting(h.text);
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(tk.call({w, "cget", "-text"}).str(), h.text);
        EXPECT_EQ(tk.call({w, "cget", "-style"}).str(), "Hint.TLabel");
        // A wraplength of 0 here stands for a label with no wrap length set, which reads back as
        // an empty string.
        EXPECT_EQ(tk.call({w, "cget", "-wraplength"}).str(), h.wraplength ? std::to_string(h.wraplength) : "");
    }
}

}  // namespace
}  // namespace desktest
