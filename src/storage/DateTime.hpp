#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// A date-time is a count of days since 30 December 1899 00:00, the fraction being the time
// of day. This is also how date-times are stored in the database.
using TDateTime = double;

struct TDateParts {
    int Year = 1899, Month = 12, Day = 30;
    int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

TDateTime DateTimeNow();     // local time
TDateTime DateTimeNowUtc();  // UTC
// When the process started, in local time.
TDateTime ProcessStartTime();

// Throws std::out_of_range for a date or time that does not exist.
TDateTime EncodeDateTime(const TDateParts& parts);
std::optional<TDateTime> TryEncodeDate(int year, int month, int day);
TDateParts DecodeDateTime(TDateTime dt);

// Formats with the tokens yyyy, yy, mm, m, dd, d, hh, h, nn, n, ss, s and text in double or
// single quotes copied as it is; "/" prints the date separator and ":" the time separator of
// the locale; every other character is copied. The one formatter for the log, the commands and
// the chat engine.
std::string FormatDateTime(std::string_view format, TDateTime dt);

// The short date format of the process's LC_TIME locale in the same letter notation, for
// example "yyyy/mm/dd" (the C locale) or "dd.mm.yyyy".
std::string ShortDateFormat();
char DateSeparator();
char TimeSeparator();

// Parses a date written in ShortDateFormat(); a two-digit year means 19xx/20xx within 50 years.
std::optional<TDateTime> TryParseShortDate(std::string_view text);

// Days in the month of a Gregorian year.
int DaysInMonth(int year, int month);
bool IsLeapYear(int year);

}  // namespace vesk
