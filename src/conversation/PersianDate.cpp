/*
 * Converts dates between the Gregorian and Persian calendars by way of a Julian day number, and
 * reads and prints Persian dates as text. Each calendar has one function to the day number and one
 * back. The one back finds the year first, then calls its forward partner to measure the day
 * within that year, so a change to either must keep the two in step.
 */
#include "conversation/PersianDate.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vesk {
namespace {

constexpr double kGregorianEpoch = 1721425.5;
constexpr double kPersianEpochBefore = 1948319.5;
constexpr double kCycleDays = 1029983;
constexpr double kCycleYears = 2820;
constexpr double kBaseYear = 474;

// x mod n on the truncated value, as the published formulas expect.
double Mod(double x, double n) {
    return std::fmod(std::trunc(x), n);
}

// Whole values far outside any calendar would not fit an int; refuse them instead.
int ToInt(double v) {
    // Negated so that NaN, which fails any comparison, is refused too.
    if (!(std::fabs(v) < 1e9)) throw std::out_of_range("Date out of range");
    return static_cast<int>(v);
}

}  // namespace

int StrToInt(std::string_view s) {
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars accepts a minus of its own, so without the test for a second sign "--5" would
    // pass as 5. Comparing end refuses trailing characters, as in "5x".
    if (digits.empty() || digits[0] == '-' || ec != std::errc() ||
        end != digits.data() + digits.size())
        throw std::invalid_argument("'" + std::string(s) + "' is not a valid integer value");
    if (negative) value = -value;
    // Tested after the sign is applied, since 2147483648 fits an int only as a negative.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw std::invalid_argument("'" + std::string(s) + "' is not a valid integer value");
    return static_cast<int>(value);
}

bool IsGregorianLeap(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

double GregorianToJD(int year, int month, int day) {
    const double y = static_cast<double>(year) - 1;
    // The month term below counts February as 30 days; c takes the surplus back from March on. 1
    // March of a common year gives floor(61.58 - 2 + 1) = 60, its day of the year.
    const double c = month <= 2 ? 0 : (IsGregorianLeap(year) ? -1 : -2);
    return kGregorianEpoch - 1 + 365 * y + std::floor(y / 4) - std::floor(y / 100) +
           std::floor(y / 400) + std::floor((367.0 * month - 362) / 12 + c + day);
}

TCalendarDate JDToGregorian(double jd) {
    const double wjd = std::floor(jd - 0.5) + 0.5;
    const double depoch = wjd - kGregorianEpoch;
    const double quadricent = std::floor(depoch / 146097);
    const double dqc = Mod(depoch, 146097);
    const double cent = std::floor(dqc / 36524);
    const double dcent = Mod(dqc, 36524);
    const double quad = std::floor(dcent / 1461);
    const double dquad = Mod(dcent, 1461);
    const double yindex = std::floor(dquad / 365);
    double year = 400 * quadricent + 100 * cent + 4 * quad + yindex;
    // A quotient of 4 marks the last day of a leap cycle, which still belongs to the year just
    // counted: day 146096 gives cent 4 and year 400, not 401.
    if (cent != 4 && yindex != 4) year += 1;
    TCalendarDate out;
    out.Year = ToInt(year);
    const double yearday = wjd - GregorianToJD(out.Year, 1, 1);
    const double leapadj =
        wjd < GregorianToJD(out.Year, 3, 1) ? 0 : (IsGregorianLeap(out.Year) ? 1 : 2);
    out.Month = ToInt(std::floor(((yearday + leapadj) * 12 + 373) / 367));
    out.Day = ToInt(std::trunc(wjd - GregorianToJD(out.Year, out.Month, 1)) + 1);
    return out;
}

double PersianToJD(int year, int month, int day) {
    const double epbase = static_cast<double>(year) - kBaseYear;
    const double epyear = kBaseYear + Mod(epbase, kCycleYears);
    // Six months of 31 days come first, then months of 30; month 7 starts after 186 days by either
    // branch.
    const double monthDays = month <= 7 ? (month - 1.0) * 31 : (month - 1.0) * 30 + 6;
    // The 2816 term counts the leap days before the year. For 1388/1/1 the sum is 1 + 0 + 336 +
    // 1387 * 365 + 0 + 1948319.5 = 2454911.5, which is 21 March 2009.
    return day + monthDays + std::floor((epyear * 682 - 110) / 2816) + (epyear - 1) * 365 +
           std::floor(epbase / kCycleYears) * kCycleDays + kPersianEpochBefore;
}

TCalendarDate JDToPersian(double jd) {
    jd = std::floor(jd) + 0.5;
    const double depoch = jd - PersianToJD(475, 1, 1);
    const double cycle = std::floor(depoch / kCycleDays);
    const double cyear = Mod(depoch, kCycleDays);
    double ycycle;
    // The last day of the cycle needs its own case: the formula below would give 2821, one year
    // too many.
    if (cyear == kCycleDays - 1) {
        ycycle = kCycleYears;
    } else {
        // 1388/1/1 lies 333466 days after 475/1/1: aux1 is 911, aux2 is 40 and the quotient 2, so
        // ycycle is 914 and the year 914 + 474 = 1388.
        const double aux1 = std::floor(cyear / 366);
        const double aux2 = Mod(cyear, 366);
        ycycle = std::floor((2134 * aux1 + 2816 * aux2 + 2815) / 1028522) + aux1 + 1;
    }
    double year = ycycle + kCycleYears * cycle + kBaseYear;
    if (year <= 0) year -= 1;
    TCalendarDate out;
    out.Year = ToInt(year);
    const double yday = jd - PersianToJD(out.Year, 1, 1) + 1;
    out.Month = ToInt(yday <= 186 ? std::ceil(yday / 31) : std::ceil((yday - 6) / 30));
    out.Day = ToInt(std::trunc(jd - PersianToJD(out.Year, out.Month, 1)) + 1);
    return out;
}

TCalendarDate GregorianToSolar(TDateTime t) {
    const TDateParts p = DecodeDateTime(t);
    return JDToPersian(GregorianToJD(p.Year, p.Month, p.Day));
}

TDateTime SolarToGregorian(int year, int month, int day) {
    const TCalendarDate g = JDToGregorian(PersianToJD(year, month, day));
    auto date = TryEncodeDate(g.Year, g.Month, g.Day);
    if (!date) throw std::out_of_range("Invalid date");
    return *date;
}

std::string SolarDateText(TDateTime t) {
    const TCalendarDate s = GregorianToSolar(t);
    auto two = [](int v) { return (v >= 0 && v < 10 ? "0" : "") + std::to_string(v); };
    return std::to_string(s.Year) + "/" + two(s.Month) + "/" + two(s.Day);
}

TDateTime SolarTextToDate(std::string_view text) {
    // The shortest full date, "1388/1/1", has exactly 8 characters.
    if (text.size() < 8) return std::trunc(DateTimeNow());
    // A missing "/" leaves an empty part, which is not a number.
    auto before = [](std::string_view s) {
        const size_t slash = s.find('/');
        return slash == std::string_view::npos ? std::string_view() : s.substr(0, slash);
    };
    auto after = [](std::string_view s) {
        const size_t slash = s.find('/');
        return slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1, 10);
    };
    const int year = StrToInt(before(text));
    std::string_view rest = after(text);
    const int month = StrToInt(before(rest));
    rest = after(rest);
    // Reads two characters at most, so text after a two-digit day is ignored, while a one-digit
    // day followed by a blank throws.
    const int day = StrToInt(rest.substr(0, 2));
    return SolarToGregorian(year, month, day);
}

}  // namespace vesk
