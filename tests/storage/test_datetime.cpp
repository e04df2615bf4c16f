/*
 * Checks the conversions between calendar dates and a day count held in a double, and the text
 * forms built on them. Encoded values serve as input for the decoder and the formatter and as the
 * expected result of the short date parser.
 */
#include <gtest/gtest.h>

#include "storage/DateTime.hpp"

using namespace vesk;

// Day 0 is 1899-12-30 and the time is a fraction of a day, so noon on day 39508 is 39508.5. An
// impossible date gives an empty result from TryEncodeDate, while EncodeDateTime throws for hour
// 24.
TEST(DateTime, EncodesDaysSinceEpoch) {
    EXPECT_DOUBLE_EQ(*TryEncodeDate(1899, 12, 30), 0.0);
    EXPECT_DOUBLE_EQ(*TryEncodeDate(1900, 1, 1), 2.0);
    EXPECT_DOUBLE_EQ(*TryEncodeDate(2000, 1, 1), 36526.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime({2008, 3, 1, 12, 0, 0, 0}), 39508.5);
    EXPECT_FALSE(TryEncodeDate(2009, 2, 29));
    EXPECT_TRUE(TryEncodeDate(2008, 2, 29));
    EXPECT_THROW(EncodeDateTime({2008, 3, 1, 24, 0, 0, 0}), std::out_of_range);
}

TEST(DateTime, DecodeRoundTripsAcrossTheEpoch) {
    // The second date lies before day 0, and the third has its time fields at their highest, so
    // 999 ms must not round up into the next day.
    for (TDateParts p : {TDateParts{2008, 3, 1, 14, 5, 9, 0}, TDateParts{1899, 12, 29, 6, 0, 0, 0},
                         TDateParts{1601, 1, 1, 23, 59, 59, 999}, TDateParts{9999, 12, 31}}) {
        TDateParts back = DecodeDateTime(EncodeDateTime(p));
        EXPECT_EQ(back.Year, p.Year);
        EXPECT_EQ(back.Month, p.Month);
        EXPECT_EQ(back.Day, p.Day);
        EXPECT_EQ(back.Hour, p.Hour);
        EXPECT_EQ(back.Minute, p.Minute);
        EXPECT_EQ(back.Second, p.Second);
        EXPECT_EQ(back.Millisecond, p.Millisecond);
    }
}

struct FormatCase {
    const char* format;
    const char* expected;
};

TEST(DateTime, FormatsTokensAndLiterals) {
    const TDateTime dt = EncodeDateTime({2008, 3, 1, 14, 5, 9, 0});
    // Here mm is the month and nn the minute; a single letter drops the zero padding, and quoted
    // text is copied without its quotes.
    for (auto [format, expected] :
         std::initializer_list<FormatCase>{{"yyyy-mm-dd hh:nn.ss", "2008-03-01 14:05.09"},
                                           {"yyyy-mm-dd\"#Vesk.log\"", "2008-03-01#Vesk.log"},
                                           {"yyyy/mm/dd hh:nn:ss", "2008/03/01 14:05:09"},
                                           {"d/m/yy", "1/3/08"},
                                           {"'at' h:n", "at 14:5"}}) {
        EXPECT_EQ(FormatDateTime(format, dt), expected) << format;
    }
}

TEST(DateTime, CLocaleShortDateIsYearFirst) {
    EXPECT_EQ(ShortDateFormat(), "yyyy/mm/dd");
    EXPECT_EQ(*TryParseShortDate("2009/03/21"), *TryEncodeDate(2009, 3, 21));
    for (const char* bad : {"", "2009/13/01", "2009/02/29", "abc", "2009/03", "1/2/3/4"})
        EXPECT_FALSE(TryParseShortDate(bad)) << bad;
}
