/*
 * Checks the conversion between Gregorian and solar dates against known days, then by walking
 * through two centuries day by day, and tests the reading and writing of solar date texts. A
 * TDateTime is a count of days whose fraction is the time of day, so whole dates can be compared
 * exactly and stepped by adding 1. Texts fail in two ways that callers can tell apart:
 * invalid_argument for what is not a number or lacks its slashes, out_of_range for numbers that
 * lead outside the supported dates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "conversation/PersianDate.hpp"

using namespace vesk;

namespace {

TDateTime Date(int y, int m, int d) {
    // The result is used unchecked, so the arguments must name a day that exists.
    return *TryEncodeDate(y, m, d);
}

struct KnownDay {
    TCalendarDate Solar;
    int Year, Month, Day;
};

}  // namespace

TEST(PersianDate, KnownDaysConvertBothWays) {
    // The first two rows are neighbouring days across a new year. 1387 is a leap year, so it runs
    // 366 days, from 2008-03-20 to 2009-03-20, and the next year begins on 21 March.
    const KnownDay cases[] = {
        {{1388, 1, 1}, 2009, 3, 21},    // new year
        {{1387, 12, 30}, 2009, 3, 20},  // last day of a leap year
        {{1378, 10, 11}, 2000, 1, 1},  {{1387, 1, 1}, 2008, 3, 20},
        {{1399, 12, 30}, 2021, 3, 20},  // 1399 is a leap year of the cycle
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Year) + "-" + std::to_string(c.Month) + "-" +
                     std::to_string(c.Day));
        EXPECT_EQ(GregorianToSolar(Date(c.Year, c.Month, c.Day)), c.Solar);
        EXPECT_EQ(SolarToGregorian(c.Solar.Year, c.Solar.Month, c.Solar.Day),
                  Date(c.Year, c.Month, c.Day));
    }
}

TEST(PersianDate, JulianDaysOfTheGregorianSide) {
    // Julian days begin at noon, so a date at midnight ends in .5.
    EXPECT_EQ(GregorianToJD(2000, 1, 1), 2451544.5);
    EXPECT_EQ(GregorianToJD(1, 1, 1), 1721425.5);
    EXPECT_EQ(JDToGregorian(2451544.5), (TCalendarDate{2000, 1, 1}));
    // 0.4 of a day later it is still the same date; the fraction must not round up to the next
    // one.
    EXPECT_EQ(JDToGregorian(2451544.9), (TCalendarDate{2000, 1, 1}));
    EXPECT_EQ(JDToGregorian(GregorianToJD(2000, 2, 29)), (TCalendarDate{2000, 2, 29}));
    // 1900 is divisible by 100 but not by 400, so 1 March follows 28 February.
    EXPECT_EQ(JDToGregorian(GregorianToJD(1900, 3, 1)), (TCalendarDate{1900, 3, 1}));
    EXPECT_TRUE(IsGregorianLeap(2000));
    EXPECT_FALSE(IsGregorianLeap(1900));
    EXPECT_TRUE(IsGregorianLeap(2024));
    EXPECT_FALSE(IsGregorianLeap(2023));
}

// Every day of two centuries maps to a solar day one after the other and back to itself.
TEST(PersianDate, ConsecutiveDaysRoundTrip) {
    // The day before the loop starts, so that the first step has something to follow.
    TCalendarDate previous = GregorianToSolar(Date(1899, 12, 31));
    for (TDateTime t = Date(1900, 1, 1); t <= Date(2100, 12, 31); t += 1) {
        const TCalendarDate s = GregorianToSolar(t);
        ASSERT_EQ(SolarToGregorian(s.Year, s.Month, s.Day), t) << s.Year << "/" << s.Month;
        // A day may follow the last one in just three ways: within the month, into the next month,
        // or into the next year. A skipped or repeated solar day fits none of them.
        const bool nextDay =
            s.Year == previous.Year && s.Month == previous.Month && s.Day == previous.Day + 1;
        const bool nextMonth = s.Year == previous.Year && s.Month == previous.Month + 1 &&
                               s.Day == 1 && previous.Day >= 29;
        // The last month ends on day 29, or on 30 in a leap year.
        const bool nextYear = s.Year == previous.Year + 1 && s.Month == 1 && s.Day == 1 &&
                              previous.Month == 12 && previous.Day >= 29;
        ASSERT_TRUE(nextDay || nextMonth || nextYear) << s.Year << "/" << s.Month << "/" << s.Day;
        ASSERT_LE(s.Day, s.Month <= 6 ? 31 : 30);
        previous = s;
    }
}

TEST(PersianDate, SolarTextPadsMonthAndDay) {
    EXPECT_EQ(SolarDateText(Date(2009, 3, 21)), "1388/01/01");
    EXPECT_EQ(SolarDateText(Date(2000, 1, 1)), "1378/10/11");
    // 0.75 is 18:00, and the date must not round up to the new year.
    EXPECT_EQ(SolarDateText(Date(2009, 3, 20) + 0.75), "1387/12/30");  // the time is ignored
}

TEST(PersianDate, ParsesTypedSolarDates) {
    struct Case {
        const char* Text;
        TDateTime Expected;
    };
    // For "1388/13/40", twelve months count 6 * 31 + 6 * 30 = 366 days, and 40 more make day 406.
    // The year has 365, so day 41 of 1389 is left: 31 days of month 1 and then 2/10.
    const Case cases[] = {
        {"1388/01/01", Date(2009, 3, 21)},
        {"1388/1/15", Date(2009, 4, 4)},     // eight characters are enough
        {"1388/01/015", Date(2009, 3, 21)},  // only two day characters count
        {"1387/12/30", Date(2009, 3, 20)},
        {"1388/13/40", SolarToGregorian(1389, 2, 10)},  // not range-checked: day 406
        {"+1388/01/01", Date(2009, 3, 21)},
    };
    for (const auto& c : cases) EXPECT_EQ(SolarTextToDate(c.Text), c.Expected) << c.Text;
}

TEST(PersianDate, ShortTextMeansToday) {
    const TDateTime before = std::trunc(DateTimeNow());
    // Seven characters are one too few for a date, so the text is ignored and today is returned at
    // midnight, which is why both bounds are truncated.
    const TDateTime got = SolarTextToDate("1388/1/");
    const TDateTime after = std::trunc(DateTimeNow());
    EXPECT_TRUE(got == before || got == after);
    EXPECT_TRUE(SolarTextToDate("") == before || SolarTextToDate("") == after);
}

TEST(PersianDate, BadNumbersRaise) {
    // "13880101" is long enough but has no slashes, "1388/0101" has only one, and "1388//01/01"
    // leaves the month empty. The last year does not fit an int.
    for (const char* text : {"abcd/01/01", "1388/ab/01", "1388/01/x1", "13880101", "1388/0101",
                             "1388//01/01", "99999999999/01/01"})
        EXPECT_THROW(SolarTextToDate(text), std::invalid_argument) << text;
    // Numbers that land outside the system's dates are a conversion failure too.
    EXPECT_THROW(SolarTextToDate("99999/01/01"), std::out_of_range);
    // The largest int is still a readable year, so the range check has to catch it without the day
    // arithmetic wrapping round.
    EXPECT_THROW(SolarTextToDate("2147483647/01/01"), std::out_of_range);
    EXPECT_THROW(SolarTextToDate("-1000000/01/01"), std::out_of_range);
}

TEST(PersianDate, StrToIntAcceptsOnlySignedDecimals) {
    struct Case {
        const char* Text;
        int Value;
    };
    // The smallest int is written as a subtraction because 2147483648 without its sign does not
    // fit an int.
    for (const Case& c : {Case{"+03", 3}, Case{"-03", -3}, Case{"0", 0},
                          Case{"2147483647", 2147483647}, Case{"-2147483648", -2147483647 - 1}})
        EXPECT_EQ(StrToInt(c.Text), c.Value) << c.Text;
    // The whole text must be the number: blanks on either side are refused, as are a second sign,
    // a hexadecimal prefix and values one past either end of the int range.
    for (const char* text : {"", "+", "-", "+-3", "--3", "3a", " 3", "3 ", "2147483648",
                             "-2147483649", "99999999999", "0x10"})
        EXPECT_THROW(StrToInt(text), std::invalid_argument) << text;
}
