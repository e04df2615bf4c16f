#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "storage/StatusLine.hpp"

using namespace vesk;

// The line the robots write is the one the window and `vesk status` read, field for field,
// whatever the texts hold.
TEST(StatusLine, WhatIsWrittenReadsBackFieldForField) {
    struct Case {
        TStatusLine Line;
        const char* Text;
    };
    const Case cases[] = {
        {{"bot1", "owner1", 1, 3, 12, 0, 3725, 0, ""}, "bot1,owner1,1,3,12,0,3725"},
        // An empty owner is an empty field, not a missing one.
        {{"bot2", "", 1, 5, 1, 0, 90061, 0, ""}, "bot2,,1,5,1,0,90061"},
        // Waiting to connect again: an eighth field.
        {{"bot3", "o", 1, 7, 0, 0, 5, 1700000000, ""}, "bot3,o,1,7,0,0,5,1700000000"},
        // Texts that would shift the fields or break the block's lines.
        {{"bot,4", "a,b,c", 1, 1, 2, 3, 4, 0, ""}, "bot%2C4,a%2Cb%2Cc,1,1,2,3,4"},
        {{"100%", "x\r\ny", 1, 1, 0, 0, 0, 0, ""}, "100%25,x%0D%0Ay,1,1,0,0,0"},
        {{"", "", 0, 0, 0, 0, 0, 0, ""}, ",,0,0,0,0,0"},
        // The provider's name is the ninth field, with or without a wait before it.
        {{"bot5", "o", 1, 9, 0, 0, 5, 0, "lab, 2%"}, "bot5,o,1,9,0,0,5,0,lab%2C 2%25"},
        {{"bot6", "o", 1, 0, 0, 0, 0, 1700000000, "lab"}, "bot6,o,1,0,0,0,0,1700000000,lab"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatStatusLine(c.Line), c.Text);
        EXPECT_EQ(ParseStatusLine(c.Text), c.Line) << c.Text;
    }
    const std::optional<TStatusLine> line = ParseStatusLine("bot2,,1,5,1,0,90061");
    ASSERT_TRUE(line);
    EXPECT_EQ(StatusLineCells(*line),
              (std::vector<std::string>{"bot2", "", "1", "5", "1", "0", "90061"}));
}

// A line that is no status line (cut by a torn read, written by something else) is refused
// as a whole rather than shown with its fields in the wrong columns.
TEST(StatusLine, ALineThatIsNoStatusLineIsRefused) {
    for (const char* text :
         {"", "bot1", "bot1,owner1,1,3,12", "bot1,owner1,1,3,12,0,", "bot1,owner1,1,3,12,0,37x",
          "bot1,owner1,,3,12,0,3725", "bot1,owner,1,1,3,12,0,3725,5,6,7",
          "bot1,owner1,1,3,1 2,0,3725", "bot1,o,1,1,0,0,5,lab"})
        EXPECT_FALSE(ParseStatusLine(text)) << text;
    // A stray "%" is text like any other.
    const auto odd = ParseStatusLine("50%,%zz%2,1,1,0,0,0");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->RobotID, "50%");
    EXPECT_EQ(odd->Owner, "%zz%2");
}
