// The template elements of AIML 2.0 bots: map, request, response, explode, normalize,
// denormalize, vocabulary, program, oob, sraix and interval.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <tuple>

#include "aiml/f_AIElementArgs.hpp"
#include "aiml/f_AIElementFactory.hpp"
#include "aiml/f_AIElementsSupport.hpp"
#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AITemplateProcessor.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "storage/HttpClient.hpp"
#include "storage/Logger.hpp"
#include "storage/TextCase.hpp"
#include "storage/XmlParser.hpp"
#include "vesk/Version.hpp"

namespace vesk {

using namespace elements;

namespace {

// The element's content evaluated (without the children that stood for its attributes), white
// space collapsed and trimmed.
std::string Content(TMatch& match, TXmlParser& parser, const TElementArgs* args = nullptr) {
    // Collapsing runs before trimming, so a run of white space at either end is already short when
    // it is cut off. With args left null, the whole content is evaluated.
    return std::string(TrimControl(CollapseSpace(ProcessContents(match, parser, args))));
}

// map: the value of its content in the map "name"; otherwise the bot's "default-map"
// property, else "unknown".
class TAIMapElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override { factory.RegisterElement("map", *this); }
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override {
        if (IsEndTag(parser)) return;
        // The arguments are read before the content, because Content needs them to know which
        // children to leave out of the key.
        const TElementArgs args(match, parser, {"name"});
        const std::string key = Content(match, parser, &args);
        TAIEngine& engine = Engine(match);
        // A hit writes the value straight into result. On a miss, the two fallbacks below are
        // tried in order, so an unknown key still yields some text.
        if (engine.Maps.Get(args.Value("name"), key, result)) return;
        result = engine.AIMemory->GetBotProperty("default-map");
        if (result.empty()) result = "unknown";
    }
};

// request, response: the index-th last input or whole reply (1, the default, the latest); the
// responder keeps kHistoryDepth of each.
class TAIRequestElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override {
        factory.RegisterElement("request", *this);
        factory.RegisterElement("response", *this);
    }
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override {
        if (IsEndTag(parser)) return;
        // The name is taken before SkipOwn, which moves the parser on from this tag.
        const bool request = parser.CurName() == "request";
        const TElementArgs args(match, parser, {"index"});
        const auto& index = args.Get("index");
        SkipOwn(parser);
        // Index 1 is entry 0 in the memory, so index 3 asks for entry 2. An index below 1 or above
        // kHistoryDepth leaves result as it was passed in.
        const int n = index ? ParseIndex(*index) : 1;
        if (n < 1) return;
        if (n > kHistoryDepth) return;
        TAIMemory& memory = Memory(match);
        // The two names read different stores: inputs come from Recent, replies from HistoryEntry.
        result = request ? memory.Recent("input", n - 1) : memory.HistoryEntry("response", n - 1);
    }
};

// explode: the content's characters one blank apart.
class TAIExplodeElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override {
        factory.RegisterElement("explode", *this);
    }
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override {
        if (IsEndTag(parser)) return;
        const std::string text = Content(match, parser);
        // Steps through the text one UTF-8 character at a time, taking the length from the lead
        // byte, so a multi-byte character is never split. "hi yo" becomes "h i y o": the blank of
        // the text is dropped and each character written brings its own separator.
        for (std::size_t i = 0; i < text.size();) {
            std::size_t len = 1;
            // The cast is needed because plain char may be signed; a byte such as 0xC3 would then
            // be negative and fail every comparison below.
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0xF0)
                len = 4;
            else if (c >= 0xE0)
                len = 3;
            else if (c >= 0xC0)
                len = 2;
            if (text[i] != ' ') {
                // The separator goes in front of each character but the first, which relies on
                // result being empty on entry.
                if (!result.empty()) result += ' ';
                // append stops at the end of the text, so a sequence cut short there copies only
                // the bytes that exist; i then passes the size and the loop ends.
                result.append(text, i, len);
            }
            i += len;
        }
    }
};

// normalize, denormalize: the content through the bot's normal (input) or denormal
// substitutions.
class TAINormalizeElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override {
        factory.RegisterElement("normalize", *this);
        factory.RegisterElement("denormalize", *this);
    }
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override {
        if (IsEndTag(parser)) return;
        const bool normal = parser.CurName() == "normalize";
        const std::string text = Content(match, parser);
        TAIEngine& engine = Engine(match);
        // Either set of substitutions may be absent. The pointer is then null and the collapsed
        // content is returned unchanged.
        const TAISimpleSubstituter* substituter = engine.AISubstituter.get();
        if (!normal) {
            // Looked up with find, so asking for a missing set does not add an empty entry to
            // Substitutions.
            auto it = engine.Substitutions.find("denormal");
            substituter = it == engine.Substitutions.end() ? nullptr : it->second.get();
        }
        // A blank is put at each end first, so the first and last words are surrounded by blanks
        // just like the inner ones while substituting. Collapsing and trimming take the added
        // blanks away again.
        result =
            substituter
                ? std::string(TrimControl(CollapseSpace(substituter->Substitute(" " + text + " "))))
                : text;
    }
};

// vocabulary: the number of distinct words the patterns hold; program: this program.
class TAIVocabularyElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override {
        factory.RegisterElement("vocabulary", *this);
        factory.RegisterElement("program", *this);
    }
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override {
        if (IsEndTag(parser)) return;
        // Must be read before SkipOwn moves the parser. The content of either tag is skipped
        // without being evaluated.
        const bool vocabulary = parser.CurName() == "vocabulary";
        SkipOwn(parser);
        if (vocabulary)
            result = std::to_string(Engine(match).PatternMatcher->WordCount());
        else
            result = std::string("Vesk ") + kVersion;
    }
};

// oob: out-of-band commands for a client device; a chat user never sees them. Their markup
// goes to the log as a debug line.
class TAIOobElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override { factory.RegisterElement("oob", *this); }
    void Process(TMatch& match, TXmlParser& parser, std::string&) override {
        // Only the start-tag form has content to skip and log. The result parameter is unnamed
        // because nothing is ever written to it.
        if (parser.CurPartType() != TXmlPartType::StartTag) return;
        // Offset of the first character after the start tag. It has to be noted now, since after
        // SkipOwn the parser's position marks the end of the content instead.
        const std::size_t begin = parser.CurFinal() + 1;
        // Skipping comes before the debug check: the content must be passed over whether or not it
        // is logged, or it would be evaluated as part of the reply.
        SkipOwn(parser);
        TLogSink& log = Engine(match).Log;
        if (!log.WantsDebug()) return;
        const std::string_view source = parser.DocBuffer();
        // The end is held within the buffer, and the test below drops an empty range, so the
        // subtraction of the unsigned offsets cannot wrap.
        const std::size_t end = std::min(parser.CurStart(), source.size());
        if (begin < end)
            log.Log("AIML oob: " +
                        std::string(TrimControl(CollapseSpace(source.substr(begin, end - begin)))),
                    TLogSeverity::Debug);
    }
};

// sraix: another bot service's answer. With a service configured (Settings.SraixUrl) its
// content is asked as an HTTP GET of URL?input=TEXT&user=USER (and &botid=ID when the element
// names a bot), and a 200 answer's body, one line, is the reply. No service, a failure or an
// empty answer give its "default" attribute, else the reply to SRAIXFAILED.
class TAISraixElement : public TAITemplateElement {
  public:
    // An answer larger than this is no chat reply.
    static constexpr std::size_t MaxReplyBytes = 64 * 1024;

    void Register(TAIElementFactory& factory) override { factory.RegisterElement("sraix", *this); }
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override {
        if (IsEndTag(parser)) return;
        const TElementArgs args(match, parser, {"default", "botid", "bot"});
        // When both are given, "botid" wins over "bot".
        const std::string botId = args.Has("botid") ? args.Value("botid") : args.Value("bot");
        TAIEngine& engine = Engine(match);
        // Without a service the content is skipped, not evaluated, so anything its inner tags
        // would have done does not happen. With a service it is evaluated once, and an empty text
        // sends no request. Both ways go on to the fallbacks below.
        if (engine.Settings.SraixUrl.empty()) {
            SkipOwn(parser);
        } else if (const std::string text = Content(match, parser, &args); !text.empty()) {
            result = Ask(engine, text, botId);
            if (!result.empty()) return;
        }
        if (const auto& fallback = args.Get("default")) {
            result = *fallback;
            return;
        }
        // SRAIXFAILED is asked as an input of its own, so the bot's categories decide what the
        // user reads when the service gave nothing.
        result = ReplyTo(match, "SRAIXFAILED");
    }

  private:
    // The service's reply; empty when it failed (logged without the address, which may hold
    // a key). The question is asked outside the engine, so other replies go on meanwhile.
    static std::string Ask(TAIEngine& engine, const std::string& text, const std::string& botId) {
        const std::string& base = engine.Settings.SraixUrl;
        // The configured address may already carry a query: "/ask" is continued with "?input=",
        // while "/ask?k=1" is continued with "&input=".
        std::string url = base + (base.find('?') == std::string::npos ? "?" : "&");
        // Text and user are encoded because a raw "&" or "=" in them would be read as part of the
        // query's structure. The url is complete before RunOutside, so the transfer itself works
        // from local data.
        url += "input=" + UrlEncode(text) + "&user=" + UrlEncode(engine.CurrentUser());
        if (!botId.empty()) url += "&botid=" + UrlEncode(botId);
        // A fixed point in time rather than a duration: whatever passes between here and the start
        // of the transfer counts against the timeout.
        const auto deadline = std::chrono::steady_clock::now() + engine.Settings.SraixTimeout;
        THttpAnswer answer;
        std::string failure;
        // The lambda fills answer and failure by reference, and both are read right after the
        // call. It catches the HTTP error itself and only keeps its text, so logging waits until
        // RunOutside has returned.
        const bool asked = engine.RunOutside([&](std::stop_token stop) {
            try {
                answer = HttpTransfer(url, nullptr, {}, deadline, stop, MaxReplyBytes);
            } catch (const EHttpError& e) {
                failure = e.what();
            }
        });
        // When RunOutside reports false there is no answer to judge. The reply is empty and,
        // unlike the failures below, nothing is logged.
        if (!asked) return {};
        if (!failure.empty()) {
            engine.Log.Log("AIML sraix failed: " + failure, TLogSeverity::Error);
            return {};
        }
        if (answer.Status != 200) {
            engine.Log.Log("AIML sraix failed: HTTP status " + std::to_string(answer.Status),
                           TLogSeverity::Error);
            return {};
        }
        // Collapsing is what turns a body of several lines into a single one. A body of nothing
        // but white space ends up empty and so leads to the caller's fallbacks.
        return std::string(TrimControl(CollapseSpace(answer.Body)));
    }
};

// Indexed by tm_mon, which counts from 0. ReadMonthName relies on the same order and on the first
// three letters being different for each month.
const char* const MonthNames[] = {"January",   "February", "March",    "April",
                                  "May",       "June",     "July",     "August",
                                  "September", "October",  "November", "December"};
// Indexed by tm_wday, where Sunday is 0.
const char* const DayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                "Thursday", "Friday", "Saturday"};

// The width is a minimum and never cuts: 7 at width 2 gives "07", while 2024 at width 1 stays
// "2024".
std::string Padded(long value, std::size_t width) {
    std::string text = std::to_string(value);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
}

}  // namespace

// Walks the pattern from left to right: quoted text and other non-letters are copied, and a run of
// one letter becomes a field whose length sets its width. For 5 March 2024, "yyyy-MM-dd" gives
// "2024-03-05". The weekday and day of the year are taken from t as they stand, so the caller must
// have them filled in; tm_mon and tm_wday index the name tables and must be in range.
std::string elements::FormatJavaDate(std::string_view pattern, const std::tm& t) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        if (c == '\'') {  // quoted text; '' is a quote
            std::size_t end = pattern.find('\'', i + 1);
            if (end == i + 1) {
                out += '\'';
                i += 2;
                continue;
            }
            // A quote that is never closed runs to the end of the pattern; i then lies past the
            // end and the loop stops.
            if (end == std::string_view::npos) end = pattern.size();
            out.append(pattern.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            out += c;
            ++i;
            continue;
        }
        std::size_t n = 1;
        while (i + n < pattern.size() && pattern[i + n] == c) ++n;
        i += n;
        // Noon and midnight both show as 12: hour 0 gives 12, hour 12 gives 12, hour 13 gives 1.
        const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
        switch (c) {
            case 'y':
            case 'Y':
                // Exactly two letters give the last two digits, so 2024 becomes "24". Any other
                // count is a minimum width for the full year. tm_year counts from 1900.
                out += n == 2 ? Padded((t.tm_year + 1900) % 100, 2) : Padded(t.tm_year + 1900, n);
                break;
            case 'M':
            case 'L':
                // Four or more letters give the whole name, three the short one, fewer the number:
                // March is "March", "Mar", "03" or "3".
                if (n >= 4)
                    out += MonthNames[t.tm_mon];
                else if (n == 3)
                    out += std::string(MonthNames[t.tm_mon]).substr(0, 3);
                else
                    out += Padded(t.tm_mon + 1, n);
                break;
            case 'd':
                out += Padded(t.tm_mday, n);
                break;
            case 'D':
                // tm_yday starts at 0, so 1 January is printed as day 1.
                out += Padded(t.tm_yday + 1, n);
                break;
            case 'E':
                out += n >= 4 ? std::string(DayNames[t.tm_wday])
                              : std::string(DayNames[t.tm_wday]).substr(0, 3);
                break;
            case 'u':
                // Numbers the week from Monday as 1 to Sunday as 7, whereas tm_wday has Sunday as
                // 0.
                out += Padded(t.tm_wday == 0 ? 7 : t.tm_wday, n);
                break;
            case 'a':
                out += t.tm_hour < 12 ? "AM" : "PM";
                break;
            case 'H':
                out += Padded(t.tm_hour, n);
                break;
            case 'k':
                // The four hour letters differ at the edges: H runs 0 to 23, k 1 to 24, h 1 to 12
                // and K 0 to 11. Midnight is therefore 0, 24, 12 and 0.
                out += Padded(t.tm_hour == 0 ? 24 : t.tm_hour, n);
                break;
            case 'h':
                out += Padded(hour12, n);
                break;
            case 'K':
                out += Padded(t.tm_hour % 12, n);
                break;
            case 'm':
                out += Padded(t.tm_min, n);
                break;
            case 's':
                out += Padded(t.tm_sec, n);
                break;
            case 'S':
                // std::tm holds no fraction of a second, so the field is filled with zeros.
                out += Padded(0, n);
                break;
            case 'w': {
                char week[8];
                std::strftime(week, sizeof week, "%U", &t);
                out += Padded(std::atol(week) + 1, n);
                break;
            }
            case 'z':
            case 'Z':
            case 'X': {
                char zone[16];
                std::strftime(zone, sizeof zone, c == 'z' ? "%Z" : "%z", &t);
                out += zone;
                break;
            }
            default:
                out.append(n, c);  // a letter Java does not know is kept
        }
    }
    return out;
}

namespace {

// Reads the digits of a number field: exactly width when another field follows at once, else
// as many as come.
bool ReadDigits(std::string_view text, std::size_t& at, std::size_t width, int& value) {
    // A width of 0 stands for no fixed width. The scan uses its own position, so a failed read
    // leaves both at and value as they were.
    std::size_t end = at;
    while (end < text.size() && end - at < (width ? width : 10) && text[end] >= '0' &&
           text[end] <= '9')
        ++end;
    // No digit at all is a failure, and so is a fixed-width field with too few: width 2 on "5."
    // does not match.
    if (end == at || (width && end - at != width)) return false;
    value = 0;
    for (std::size_t i = at; i < end; ++i) value = value * 10 + (text[i] - '0');
    at = end;
    return true;
}

// ASCII letters only, so the bytes of a multi-byte character are treated as literal text in a
// pattern and end a month name in the input.
bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A month name (whole or its first three letters, any case); its number from 0.
bool ReadMonthName(std::string_view text, std::size_t& at, int& month) {
    // Takes the whole run of letters as the word, so a longer word that merely begins like a month
    // is not accepted: "Mar" and "MARCH" both give 2, while "Marc" gives no match.
    std::size_t end = at;
    while (end < text.size() && IsLetter(text[end])) ++end;
    const std::string word = Utf8Lower(text.substr(at, end - at));
    for (int m = 0; m < 12; ++m) {
        const std::string name = Utf8Lower(MonthNames[m]);
        if (word == name || (word.size() == 3 && name.compare(0, 3, word) == 0)) {
            month = m;
            at = end;
            return true;
        }
    }
    return false;
}

}  // namespace

// Moves through pattern and text together and stops with false at the first mismatch, when t may
// be partly filled. For "yyyyMMdd" and "20240305", the year must take 4 digits and the month 2
// because a letter follows each; the day comes last and reads what is left. Text remaining after
// the end of the pattern is ignored.
bool elements::ParseJavaDate(std::string_view pattern, std::string_view text, std::tm& t) {
    // Fields the pattern does not mention keep these defaults, midnight on 1 January 1970. The day
    // must start at 1, because timegm would take day 0 as the last day of the month before. Two
    // dates read with one pattern share the defaults, so these cancel out in a difference.
    t = std::tm{};
    t.tm_mday = 1;
    t.tm_year = 70;
    bool pm = false, hour12 = false;
    // Never passes the end of text, which the substr(at, ...) calls below need: they accept a
    // position equal to the size but throw beyond it.
    std::size_t at = 0;
    auto skipBlanks = [&] {
        while (at < text.size() && text[at] == ' ') ++at;
    };
    for (std::size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        if (c == '\'') {  // quoted text must be there as written
            std::size_t end = pattern.find('\'', i + 1);
            if (end == std::string_view::npos) end = pattern.size();
            // An empty pair of quotes stands for one quote character, which the text must then
            // hold.
            const std::string_view quoted =
                end == i + 1 ? std::string_view("'") : pattern.substr(i + 1, end - i - 1);
            if (text.substr(at, quoted.size()) != quoted) return false;
            at += quoted.size();
            i = end + 1;
            continue;
        }
        if (!IsLetter(c)) {
            // A blank in the pattern matches any number of blanks, including none. Any other
            // literal must be there exactly once.
            if (c == ' ')
                skipBlanks();
            else if (at < text.size() && text[at] == c)
                ++at;
            else
                return false;
            ++i;
            continue;
        }
        std::size_t n = 1;
        while (i + n < pattern.size() && pattern[i + n] == c) ++n;
        i += n;
        // A field right before another takes exactly its width.
        const std::size_t width = i < pattern.size() && IsLetter(pattern[i]) ? n : 0;
        int value = 0;
        switch (c) {
            case 'y':
            case 'Y':
                if (!ReadDigits(text, at, width, value)) return false;
                // Two-digit years are split at 50: 49 becomes 2049 and 50 becomes 1950. A year
                // written in full under "yy", such as 2024, is not below 100 and stays as it is.
                if (n == 2 && value < 100) value += value < 50 ? 2000 : 1900;
                t.tm_year = value - 1900;
                break;
            case 'M':
            case 'L':
                // Three or more letters call for a name, whole or short whatever their count; one
                // or two call for a number.
                if (n >= 3) {
                    if (!ReadMonthName(text, at, t.tm_mon)) return false;
                } else {
                    if (!ReadDigits(text, at, width, value) || value < 1 || value > 12)
                        return false;
                    t.tm_mon = value - 1;
                }
                break;
            case 'd':
                if (!ReadDigits(text, at, width, value) || value < 1 || value > 31) return false;
                t.tm_mday = value;
                break;
            case 'H':
            case 'k':
                if (!ReadDigits(text, at, width, value) || value > 24) return false;
                // Hour 24, the way k writes midnight, becomes 0.
                t.tm_hour = value % 24;
                break;
            case 'h':
            case 'K':
                if (!ReadDigits(text, at, width, value) || value > 12) return false;
                // Turns 12 into 0 so that the later shift by 12 hours comes out right: 12 am ends
                // as 0, 12 pm as 12 and 3 pm as 15.
                t.tm_hour = value % 12;
                hour12 = true;
                break;
            case 'm':
                if (!ReadDigits(text, at, width, value) || value > 59) return false;
                t.tm_min = value;
                break;
            case 's':
                // Allows 60, the number of a leap second.
                if (!ReadDigits(text, at, width, value) || value > 60) return false;
                t.tm_sec = value;
                break;
            case 'a': {
                const std::string mark = Utf8Lower(text.substr(at, 2));
                if (mark != "am" && mark != "pm") return false;
                pm = mark == "pm";
                at += 2;
                break;
            }
            // Nothing is checked or stored here. With "EEEE, MMM d" and "Monday, Mar 4" the day
            // name is passed over up to the comma, which the pattern's own comma then matches.
            default:  // names of days, zones and the like are read over
                while (at < text.size() && text[at] != ' ' && text[at] != ',') ++at;
        }
    }
    // Applied only after the loop, since the am/pm mark may stand before or after the hour.
    // Without an h or K field the mark has no effect.
    if (hour12 && pm) t.tm_hour += 12;
    return true;
}

namespace {

// interval: the whole years, months, days, hours, minutes or seconds (<style>) from <from>
// to <to>, both read in the Java date letters of <jformat> (default "MMMMMMMMM dd, yyyy").
// A date that cannot be read gives "unknown".
class TAIIntervalElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override {
        factory.RegisterElement("interval", *this);
    }
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override {
        if (IsEndTag(parser)) return;
        const TElementArgs args(match, parser, {"jformat", "style", "from", "to"});
        SkipOwn(parser);
        // The long run of M in the default simply asks for a month name, so "January 05, 2024" and
        // "Jan 5, 2024" are both read.
        const std::string format =
            args.Has("jformat") ? args.Value("jformat") : "MMMMMMMMM dd, yyyy";
        const std::string style = args.Has("style") ? Utf8Lower(args.Value("style")) : "days";
        const std::string& from = args.Value("from");
        const std::string& to = args.Value("to");
        std::tm a{}, b{};
        if (!ParseJavaDate(format, from, a) || !ParseJavaDate(format, to, b)) {
            result = "unknown";
            return;
        }
        // Read as UTC: a day is 86,400 seconds whatever the clock did that night.
        const long long seconds =
            static_cast<long long>(timegm(&b)) - static_cast<long long>(timegm(&a));
        long long value = 0;
        if (style == "years" || style == "months") {
            // Counts calendar months first, ignoring the day: 31 January to 1 March starts as 2.
            // The part below the month is then compared to correct it.
            long long months = (b.tm_year - a.tm_year) * 12LL + (b.tm_mon - a.tm_mon);
            // A month not yet complete does not count.
            const auto restA = std::make_tuple(a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec);
            // Tuples compare day first, then hour, minute and second. From 31 January to 1 March,
            // day 1 is before day 31, so 2 months become 1. Backwards, from 15 March to 20
            // January, -2 becomes -1 because day 20 is after day 15.
            const auto restB = std::make_tuple(b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec);
            if (months > 0 && restB < restA) --months;
            if (months < 0 && restB > restA) ++months;
            // Years come from the corrected months, so 23 months are 1 year. The division drops
            // the remainder towards zero, which treats both directions alike.
            value = style == "years" ? months / 12 : months;
        } else if (style == "hours") {
            // Integer division keeps whole units only, towards zero: 5,400 seconds are 1 hour and
            // -5,400 are -1.
            value = seconds / 3600;
        } else if (style == "minutes") {
            value = seconds / 60;
        } else if (style == "seconds") {
            value = seconds;
        } else {
            // Also reached for a style that is not one of the names above, which is thus counted
            // in days.
            value = seconds / 86400;
        }
        result = std::to_string(value);
    }
};

}  // namespace

// The factory receives ownership of one object per class. These objects register themselves by
// reference, and moving a unique_ptr leaves the object at the same address. One object serves
// every occurrence of its tags, so Process keeps its working data in locals; a data member would
// be shared between nested evaluations.
void RegisterTemplateElements20(TAIElementFactory& factory) {
    factory.Add(std::make_unique<TAIIntervalElement>());
    factory.Add(std::make_unique<TAIMapElement>());
    factory.Add(std::make_unique<TAIRequestElement>());
    factory.Add(std::make_unique<TAIExplodeElement>());
    factory.Add(std::make_unique<TAINormalizeElement>());
    factory.Add(std::make_unique<TAIVocabularyElement>());
    factory.Add(std::make_unique<TAIOobElement>());
    factory.Add(std::make_unique<TAISraixElement>());
}

}  // namespace vesk
