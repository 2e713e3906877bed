// The main window: its tabs, the members it reads from the state file, its defaults.
#include "desk_fixture.hpp"

namespace desktest {
namespace {

TEST_F(DeskTest, EightTabsInOrderAndShown) {
    make();
    std::vector<std::string> texts;
    for (const auto& page : app->nb.call({"tabs"}).to_strings())
        texts.push_back(app->nb.call({"tab", page, "-text"}).str());
    EXPECT_EQ(texts, (std::vector<std::string>{"  Transmit  ", "  Receive  ", "  Server  ", "  Server 2.0  ", "  Map  ",
                                               "  Notifications  ", "  Feedback  ", "  Settings  "}));
    EXPECT_EQ(app->_scrolls.size(), 8u);
    EXPECT_EQ(app->root.tcl({"wm", "title", app->root}).str().rfind("ZELVO Radio Modem " + zelvo::sitelink::APP_VERSION, 0), 0u);
    zelvo::testing::screenshot(tk, "desk-transmit");
    app->nb.call({"select", 1});
    zelvo::testing::screenshot(tk, "desk-receive");
    app->nb.call({"select", 7});
    zelvo::testing::screenshot(tk, "desk-settings");
}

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
    EXPECT_EQ(str(app->sens_text), "normal  (starts at 55% tone)");
    struct {
        double s;
        const char* text;
    } cases[] = {{0.0, "low  (starts at 80% tone)"}, {0.29, "low"}, {0.3, "normal"}, {0.7, "normal"},
                 {0.71, "high"}, {1.0, "high  (starts at 1% tone)"}};
    for (const auto& c : cases) {
        app->sensitivity.set(c.s);
        app->on_sensitivity();
        EXPECT_EQ(str(app->sens_text).rfind(c.text, 0), 0u) << c.s;
    }
}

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
    for (int i = 0; i < 25; ++i) hist.push_back({{"loc", i == 22 ? "bad" : "JN48"}, {"t", i}});
    hist[24] = Json{{"loc", "jn48aa"}};  // no time
    Json state = {{"contacts",
                   {{"DL1ABC", {{"loc", "jn48"}, {"t", 5.5}, {"hist", hist}}},
                    {"BAD1", {{"loc", "nowhere"}}},
                    {"NOTOBJ", 7},
                    {"K1XYZ", {{"loc", "FN31pr"}}}}}};
    make(state);
    ASSERT_EQ(app->contacts.size(), 2u);
    const auto& [cs, rec] = app->contacts[0];
    EXPECT_EQ(cs, "DL1ABC");
    EXPECT_EQ(rec.loc, "JN48");
    EXPECT_DOUBLE_EQ(rec.t, 5.5);
    // The last 20 items are looked at; the bad one among them is dropped.
    ASSERT_EQ(rec.hist.size(), 19u);
    EXPECT_DOUBLE_EQ(rec.hist.front().t, 5.0);
    EXPECT_EQ(rec.hist.back().loc, "JN48aa");
    EXPECT_DOUBLE_EQ(rec.hist.back().t, 0.0);
    EXPECT_EQ(app->contacts[1].first, "K1XYZ");
    EXPECT_DOUBLE_EQ(app->contacts[1].second.t, 0.0);
}

TEST_F(DeskTest, LogLinesStampsTagsAndEveryBox) {
    make();
    app->log_line("plain", "", false);
    app->log_line("good", "ok");
    for (const auto& box : app->logs) {
        std::string text = box.call({"get", "1.0", "end"}).str();
        EXPECT_EQ(text.rfind("plain\n[", 0), 0u) << text;
        EXPECT_NE(text.find("] good\n"), std::string::npos);
        EXPECT_EQ(box.cget("-state").str(), "disabled");
        EXPECT_EQ(box.call({"tag", "names", "2.0"}).str(), "note");
        EXPECT_EQ(box.call({"tag", "names", "2.12"}).str(), "ok");
    }
    app->clear_log();
    for (const auto& box : app->logs) EXPECT_EQ(box.call({"get", "1.0", "end"}).str(), "\n");
}

}  // namespace
}  // namespace desktest

namespace desktest {
namespace {

// The first widget under `from` of Tk class `cls` whose -text is `text`, or "".
std::string find_widget(zelvo::tk::Interp& tk, const std::string& from, const std::string& cls, const std::string& text) {
    for (const auto& child : tk.call({"winfo", "children", from}).to_strings()) {
        if (tk.call({"winfo", "class", child}).str() == cls && tk.call({child, "cget", "-text"}).str() == text) return child;
        std::string found = find_widget(tk, child, cls, text);
        if (!found.empty()) return found;
    }
    return "";
}

TEST_F(DeskTest, FileModeSharesTheTextBoxCell) {
    make();
    auto managed = [&](const zelvo::tk::Widget& w) { return tk.call({"winfo", "manager", w}).str() == "grid"; };
    EXPECT_TRUE(managed(app->text_box));
    EXPECT_FALSE(managed(app->file_box));
    std::string file = find_widget(tk, app->_scrolls[0]->inner().path(), "TRadiobutton", "File");
    ASSERT_NE(file, "");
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
    app->post(OnlineMessage{"update_info", {{"info", nullptr}, {"error", nullptr}, {"manual", true}}});
    tick();
    EXPECT_EQ(str(app->update_status), "You have the newest version (" + zelvo::sitelink::APP_VERSION + ").");
    app->post(OnlineMessage{"update_info", {{"info", nullptr}, {"error", "URLError: down"}, {"manual", false}}});
    tick();
    EXPECT_EQ(str(app->update_status), "You have the newest version (" + zelvo::sitelink::APP_VERSION + ").");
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
    EXPECT_FALSE(app->closed());
}

TEST_F(DeskTest, TransmissionDoneTakesEveryPendingIdentification) {
    make();
    app->playing = true;
    app->tx_id = 2;
    app->comm_start = t - 5;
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
