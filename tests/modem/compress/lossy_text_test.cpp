#include "squeeze.hpp"

#include <gtest/gtest.h>

using namespace zelvo::squeeze;

TEST(LossyText, WorkedExamples) {
    struct Case { const char* text; int level; const char* want; };
    const Case cases[] = {
        {"Hello   world!!!  How are you??", 1, "Hello world! How are you?"},
        {"Hello   world!!!  How are you??", 2, "hello world! how are you?"},
        {"Hello   world!!!  How are you??", 3, "hll wrld! how are you?"},
        {"Meet me at 5:30 (UTC) -- bring the antenna!!", 1, "Meet me at 5:30 (UTC) - bring the antenna!"},
        {"Meet me at 5:30 (UTC) -- bring the antenna!!", 2, "meet me at 530 utc - bring the antenna!"},
        {"Meet me at 5:30 (UTC) -- bring the antenna!!", 3, "mt me at 530 utc - brng antnn!"},
        {"The radio station is testing a new antenna.", 3, "rd sttn is tstng new antnn."},
        {"don't e-mail 4real you 'hello apple area The. ", 3, "dn't e-ml 4real you 'hll appl ar"},
        {"?!?! --- ooo ...", 1, "?!?! - ooo ."},
        {"a & b", 2, "a  b"},
        {"Caf\u00e9 \u00fcber", 2, "caf ber"},
        // Levels outside 1..3 act as the nearest one.
        {"Hello   world!!", 0, "Hello world!"},
        {"Hello   world!!", 9, "hll wrld!"},
        // Other white space is not collapsed inside a line, only removed at its ends.
        {"\u00a0hi\u2003", 1, "hi"},
        {"a\u00a0\u00a0b", 1, "a\u00a0\u00a0b"},
        // Level 3: short cores, cores with digits and empty cores stay; "an" goes.
        {"it's - an 4real example", 3, "it's - 4real exmpl"},
        {"Stra\u00dfe", 2, "strae"},
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_text(c.text, c.level), c.want) << c.text << " @" << c.level;
}

TEST(LossyText, LinesAndEmptyText) {
    for (int level = 1; level <= 3; ++level) {
        EXPECT_EQ(lossy_text("", level), "");
        EXPECT_EQ(lossy_text("", level, true), "");
    }
    EXPECT_EQ(lossy_text("line one\nline two", 1), "line one line two");
    EXPECT_EQ(lossy_text("line one\r\n\r\nline   two\r\n", 1, true), "line one\n\nline two\n");
    EXPECT_EQ(lossy_text("A!!\n\nB??\n", 2, true), "a!\n\nb?\n");
    // Invalid UTF-8 reads as U+FFFD, which level 1 keeps and level 2 drops.
    EXPECT_EQ(lossy_text("ok\xFF", 1), "ok\xEF\xBF\xBD");
    EXPECT_EQ(lossy_text("ok\xFF", 2), "ok");
}
