#pragma once

#include <string>
#include <string_view>

#include "storage/DateTime.hpp"

namespace vesk {

// A calendar date; months and days are not range-checked by the Julian-day arithmetic.
struct TCalendarDate {
    int Year = 0;
    int Month = 0;
    int Day = 0;
    bool operator==(const TCalendarDate&) const = default;
};

// A signed decimal integer (an optional sign and digits, nothing else) that fits an int.
// Throws std::invalid_argument otherwise. The number parser of the date and time commands.
int StrToInt(std::string_view text);

// Conversions between the proleptic Gregorian calendar, the arithmetic Persian (solar hijri)
// calendar with its 2820-year cycle, and Julian day numbers (whole days start at noon, so a
// midnight ends in .5).
bool IsGregorianLeap(int year);
double GregorianToJD(int year, int month, int day);
// Throws std::out_of_range when the day lies too far away to be a calendar date.
TCalendarDate JDToGregorian(double jd);
double PersianToJD(int year, int month, int day);
TCalendarDate JDToPersian(double jd);

// The solar date of the date part of t.
TCalendarDate GregorianToSolar(TDateTime t);
// Midnight of the Gregorian day of a solar date; std::out_of_range when that day is not a
// valid system date.
TDateTime SolarToGregorian(int year, int month, int day);
// "1388/01/01": the year unpadded, month and day with two digits.
std::string SolarDateText(TDateTime t);
// Parses "year/month/day" typed by a user; text shorter than 8 characters means today.
// Throws std::invalid_argument on a part that is not a number, std::out_of_range when the date
// does not exist.
TDateTime SolarTextToDate(std::string_view text);

}  // namespace vesk
