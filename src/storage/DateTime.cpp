#include "storage/DateTime.hpp"

#include <langinfo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace vesk {
namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian), after the well-known
// era-based algorithm.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    // The year is counted from March, so a leap day falls at its end and needs no special case:
    // January and February belong to the year before.
    y -= m <= 2;
    // Division in C++ rounds towards zero; taking off 399 first makes negative years round down.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The 153 term gives the days before a month counted from March: 0 for March, 31 for April, 61
    // for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 1 March of year 0 and 1 January
    // 1970. For 1899-12-30 the era is 4 and doe 109511, so the result is -25569.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of DaysFromCivil. Day 0 becomes 719468, which is era 4 and doe 135080; that gives
// year 369 of the era, day 306 and month index 10, so 1 January 1970.
void CivilFromDays(long long z, int& y, int& m, int& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The divisions take out the leap days before dividing by 365, so the last day of a leap year
    // is not counted into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (m <= 2));
}

// 1899-12-30 is day 0.
const long long kEpochShift = DaysFromCivil(1899, 12, 30);

TDateTime Now(bool utc) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    int millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    // The calendar (and the time zone's rules) is worked out once a second on each thread; within
    // the second only the milliseconds move on, added as EncodeDateTime adds them.
    struct TSecond {
        std::time_t At = -1;
        TDateTime Date = 0;
        double Millis = 0;  // of the day, at the start of the second
    };
    thread_local TSecond local, universal;
    TSecond& second = utc ? universal : local;
    if (second.At != t) {
        std::tm tm{};
        if (utc)
            gmtime_r(&t, &tm);
        else
            localtime_r(&t, &tm);
        second.Date = TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday).value();
        second.Millis = ((tm.tm_hour * 60.0 + tm.tm_min) * 60.0 + std::min(tm.tm_sec, 59)) * 1000.0;
        second.At = t;
    }
    return second.Date + (second.Millis + (millis < 0 ? 0 : millis)) / 86400000.0;
}

// The sign stands before the zeros: Pad(-5, 2) gives "-05". A number wider than the width is kept
// whole.
std::string Pad(int value, int width) {
    std::string s = std::to_string(value < 0 ? -value : value);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
    return value < 0 ? "-" + s : s;
}

// Recognised by its date pattern, not by its name, so another locale with the same pattern is
// treated alike.
bool IsCLocale() {
    const char* fmt = nl_langinfo(D_FMT);
    return !fmt || std::string_view(fmt) == "%m/%d/%y";
}

}  // namespace

bool IsLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Gives 0 for a month outside 1 to 12, so no day can be valid in it.
int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

TDateTime DateTimeNow() {
    return Now(false);
}
TDateTime DateTimeNowUtc() {
    return Now(true);
}

namespace {
// Taken while the program's statics are made, before main.
const TDateTime kProcessStart = DateTimeNow();
}  // namespace

TDateTime ProcessStartTime() {
    return kProcessStart;
}

// Accepts years 1 to 9999 and returns a whole number: 0 for 1899-12-30, 25569 for 1970-01-01,
// negative for earlier days.
std::optional<TDateTime> TryEncodeDate(int year, int month, int day) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month))
        return std::nullopt;
    return static_cast<TDateTime>(
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
        kEpochShift);
}

TDateTime EncodeDateTime(const TDateParts& p) {
    auto date = TryEncodeDate(p.Year, p.Month, p.Day);
    if (!date || p.Hour < 0 || p.Hour > 23 || p.Minute < 0 || p.Minute > 59 || p.Second < 0 ||
        p.Second > 59 || p.Millisecond < 0 || p.Millisecond > 999)
        throw std::out_of_range("Invalid date or time");
    // The time as a part of the day: 06:00 is 21600000 ms, or 0.25, so 1900-01-01 06:00 is 2.25
    // and 1899-12-29 06:00 is -1.25.
    double time =
        (((p.Hour * 60.0 + p.Minute) * 60.0 + p.Second) * 1000.0 + p.Millisecond) / 86400000.0;
    // Days before the epoch keep the time as a positive fraction counted away from zero.
    return *date >= 0 ? *date + time : *date - time;
}

TDateParts DecodeDateTime(TDateTime dt) {
    TDateParts p;
    double whole = std::trunc(dt);
    // The fraction counts away from zero on both sides, hence the absolute value. Rounding makes
    // up for times that a double cannot hold exactly.
    long long ms = std::llround(std::fabs(dt - whole) * 86400000.0);
    if (ms >= 86400000) {
        ms -= 86400000;
        whole += dt >= 0 ? 1 : -1;
    }
    CivilFromDays(static_cast<long long>(whole) + kEpochShift, p.Year, p.Month, p.Day);
    p.Hour = static_cast<int>(ms / 3600000);
    p.Minute = static_cast<int>(ms / 60000 % 60);
    p.Second = static_cast<int>(ms / 1000 % 60);
    p.Millisecond = static_cast<int>(ms % 1000);
    return p;
}

char DateSeparator() {
    if (IsCLocale()) return '/';
    // Finds the first character that is not part of a "%" pair: "%d.%m.%Y" gives ".".
    for (const char* f = nl_langinfo(D_FMT); f && *f; ++f)
        if (*f == '%' && f[1]) {
            ++f;
        } else {
            return *f;
        }
    return '/';
}

char TimeSeparator() {
    const char* f = nl_langinfo(T_FMT);
    for (; f && *f; ++f)
        if (*f == '%' && f[1]) {
            ++f;
        } else {
            return *f;
        }
    // Patterns such as "%T" have no plain character to find.
    return ':';
}

// The locale's separator is written as "/", which FormatDateTime turns back: "%d.%m.%Y" becomes
// "dd/mm/yyyy" and prints as 05.03.2024.
std::string ShortDateFormat() {
    if (IsCLocale()) return "yyyy/mm/dd";
    std::string out;
    for (const char* f = nl_langinfo(D_FMT); *f; ++f) {
        if (*f != '%' || !f[1]) {
            out += *f == DateSeparator() ? '/' : *f;
            continue;
        }
        switch (*++f) {
            case 'Y':
                out += "yyyy";
                break;
            case 'y':
                out += "yy";
                break;
            case 'm':
                out += "mm";
                break;
            case 'd':
                out += "dd";
                break;
            case 'e':
                out += "d";
                break;
            case 'D':
                out += "mm/dd/yy";
                break;
            case 'F':
                out += "yyyy-mm-dd";
                break;
            // Conversions without a matching token are dropped.
            default:
                break;
        }
    }
    return out.empty() ? "yyyy/mm/dd" : out;
}

std::string FormatDateTime(std::string_view format, TDateTime dt) {
    const TDateParts p = DecodeDateTime(dt);
    std::string out;
    size_t i = 0;
    // Length of the run of one letter at i, in either case; it chooses between the short and the
    // padded form.
    auto run = [&](char c) {
        size_t n = 0;
        while (i + n < format.size() && (format[i + n] | 0x20) == c) ++n;
        return n;
    };
    while (i < format.size()) {
        char c = format[i];
        char lower = static_cast<char>(c | 0x20);
        if (c == '"' || c == '\'') {
            size_t end = format.find(c, i + 1);
            // A quote that is never closed takes the rest of the pattern.
            if (end == std::string_view::npos) end = format.size();
            out.append(format.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        if (c == '/') {
            out += DateSeparator();
            ++i;
            continue;
        }
        if (c == ':') {
            out += TimeSeparator();
            ++i;
            continue;
        }
        size_t n = (lower >= 'a' && lower <= 'z') ? run(lower) : 0;
        // In these patterns "m" is always the month and "n" the minute. A character with no token
        // goes to default, which copies it and moves on by one.
        switch (n ? lower : 0) {
            case 'y':
                out += n >= 3 ? Pad(p.Year, 4) : Pad(p.Year % 100, 2);
                break;
            case 'm':
                out += Pad(p.Month, n >= 2 ? 2 : 1);
                break;
            case 'd':
                out += Pad(p.Day, n >= 2 ? 2 : 1);
                break;
            case 'h':
                out += Pad(p.Hour, n >= 2 ? 2 : 1);
                break;
            case 'n':
                out += Pad(p.Minute, n >= 2 ? 2 : 1);
                break;
            case 's':
                out += Pad(p.Second, n >= 2 ? 2 : 1);
                break;
            case 'z':
                out += Pad(p.Millisecond, 3);
                break;
            default:
                out += c;
                i += 1;
                continue;
        }
        i += n;
    }
    return out;
}

// Returns nothing for text that is not three numbers or not a real date.
std::optional<TDateTime> TryParseShortDate(std::string_view text) {
    std::string order;  // the order of y, m, d in the format
    for (char c : ShortDateFormat()) {
        char l = static_cast<char>(c | 0x20);
        if ((l == 'y' || l == 'm' || l == 'd') && order.find(l) == std::string::npos) order += l;
    }
    if (order.size() != 3) order = "ymd";
    std::vector<std::string> numbers(1);
    const char sep = DateSeparator();
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            numbers.back() += c;
        } else if (c == sep || c == '/' || c == '-' || c == '.') {
            // Any of these separators will do, whatever the locale. Spaces may stand before a
            // number but not after its digits.
            numbers.emplace_back();
        } else if (c == ' ' && numbers.back().empty()) {
            continue;
        } else {
            return std::nullopt;
        }
    }
    if (numbers.size() != 3) return std::nullopt;
    int y = 0, m = 0, d = 0;
    for (size_t k = 0; k < 3; ++k) {
        // The limit of four digits also keeps stoi within range.
        if (numbers[k].empty() || numbers[k].size() > 4) return std::nullopt;
        int v = std::stoi(numbers[k]);
        if (order[k] == 'y') {
            y = v;
            if (numbers[k].size() <= 2) {
                int century = DecodeDateTime(DateTimeNow()).Year / 100 * 100;
                y = century + v;
                // In 2024, 74 stays 2074, but 75 would be 2075, beyond 2074, and becomes 1975.
                if (y > DecodeDateTime(DateTimeNow()).Year + 50) y -= 100;
            }
        } else if (order[k] == 'm') {
            m = v;
        } else {
            d = v;
        }
    }
    return TryEncodeDate(y, m, d);
}

}  // namespace vesk
