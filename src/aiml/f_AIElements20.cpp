// The template elements of AIML 2.0 bots: map, request, response, explode, normalize,
// denormalize, vocabulary, program, oob and sraix.

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "aiml/f_AIElementFactory.hpp"
#include "aiml/f_AIElementsSupport.hpp"
#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AITemplateProcessor.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "storage/TextCase.hpp"
#include "storage/XmlParser.hpp"
#include "vesk/Version.hpp"

namespace vesk {

using namespace elements;

namespace {

// The element's content evaluated, white space collapsed and trimmed.
std::string Content(TMatch& match, TXmlParser& parser) {
    return std::string(TrimControl(CollapseSpace(ProcessContents(match, parser))));
}

// map: the value of its content in the map "name"; otherwise the bot's "default-map"
// property, else "unknown".
class TAIMapElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override { factory.RegisterElement("map", *this); }
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override {
        if (IsEndTag(parser)) return;
        const std::string name(parser.AttributeValue("name"));
        const std::string key = Content(match, parser);
        TAIEngine& engine = Engine(match);
        if (engine.Maps.Get(name, key, result)) return;
        result = engine.AIMemory->GetBotProperty("default-map");
        if (result.empty()) result = "unknown";
    }
};

// request, response: the index-th last input or reply (1, the default, the latest).
class TAIRequestElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override {
        factory.RegisterElement("request", *this);
        factory.RegisterElement("response", *this);
    }
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override {
        if (IsEndTag(parser)) return;
        const bool request = parser.CurName() == "request";
        auto index = parser.Attribute("index");
        SkipOwn(parser);
        const int n = index ? ParseIndex(*index) : 1;
        if (n < 1) return;
        result = Memory(match).GetIndexedVar(request ? "input" : "that", n - 1);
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
        for (std::size_t i = 0; i < text.size();) {
            std::size_t len = 1;
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0xF0)
                len = 4;
            else if (c >= 0xE0)
                len = 3;
            else if (c >= 0xC0)
                len = 2;
            if (text[i] != ' ') {
                if (!result.empty()) result += ' ';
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
        const TAISimpleSubstituter* substituter = engine.AISubstituter.get();
        if (!normal) {
            auto it = engine.Substitutions.find("denormal");
            substituter = it == engine.Substitutions.end() ? nullptr : it->second.get();
        }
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
        const bool vocabulary = parser.CurName() == "vocabulary";
        SkipOwn(parser);
        if (vocabulary)
            result = std::to_string(Engine(match).PatternMatcher->WordCount());
        else
            result = std::string("Vesk ") + kVersion;
    }
};

// oob: out-of-band commands for a client device; a chat user never sees them.
class TAIOobElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override { factory.RegisterElement("oob", *this); }
    void Process(TMatch&, TXmlParser& parser, std::string&) override { SkipOwn(parser); }
};

// sraix: another bot service's answer. No service is configured, so it gives its "default"
// attribute, else the reply to SRAIXFAILED.
class TAISraixElement : public TAITemplateElement {
  public:
    void Register(TAIElementFactory& factory) override { factory.RegisterElement("sraix", *this); }
    void Process(TMatch& match, TXmlParser& parser, std::string& result) override {
        if (IsEndTag(parser)) return;
        auto fallback = parser.Attribute("default");
        std::string fallbackText = fallback ? std::string(*fallback) : std::string();
        SkipOwn(parser);
        if (fallback) {
            result = fallbackText;
            return;
        }
        result = ReplyTo(match, "SRAIXFAILED");
    }
};

const char* const MonthNames[] = {"January",   "February", "March",    "April",
                                  "May",       "June",     "July",     "August",
                                  "September", "October",  "November", "December"};
const char* const DayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                "Thursday", "Friday", "Saturday"};

std::string Padded(long value, std::size_t width) {
    std::string text = std::to_string(value);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
}

}  // namespace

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
        const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
        switch (c) {
            case 'y':
            case 'Y':
                out += n == 2 ? Padded((t.tm_year + 1900) % 100, 2) : Padded(t.tm_year + 1900, n);
                break;
            case 'M':
            case 'L':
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
                out += Padded(t.tm_yday + 1, n);
                break;
            case 'E':
                out += n >= 4 ? std::string(DayNames[t.tm_wday])
                              : std::string(DayNames[t.tm_wday]).substr(0, 3);
                break;
            case 'u':
                out += Padded(t.tm_wday == 0 ? 7 : t.tm_wday, n);
                break;
            case 'a':
                out += t.tm_hour < 12 ? "AM" : "PM";
                break;
            case 'H':
                out += Padded(t.tm_hour, n);
                break;
            case 'k':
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

void RegisterTemplateElements20(TAIElementFactory& factory) {
    factory.Add(std::make_unique<TAIMapElement>());
    factory.Add(std::make_unique<TAIRequestElement>());
    factory.Add(std::make_unique<TAIExplodeElement>());
    factory.Add(std::make_unique<TAINormalizeElement>());
    factory.Add(std::make_unique<TAIVocabularyElement>());
    factory.Add(std::make_unique<TAIOobElement>());
    factory.Add(std::make_unique<TAISraixElement>());
}

}  // namespace vesk
