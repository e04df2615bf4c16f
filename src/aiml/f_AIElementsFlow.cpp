// The elements that steer evaluation: learn, sr, srai, random and condition.

#include <chrono>
#include <random>
#include <thread>

#include "aiml/f_AIAIMLLoader.hpp"
#include "aiml/f_AIElementArgs.hpp"
#include "aiml/f_AIElements.hpp"
#include "aiml/f_AIElementsSupport.hpp"
#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AINormalizer.hpp"
#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_AITemplateProcessor.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "storage/TextCase.hpp"
#include "storage/XmlParser.hpp"

namespace vesk {

using namespace elements;

// ---- learn ----

void TAILearnElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("learn", *this);
    factory.RegisterElement("learnf", *this);
}

namespace {

// True when the element the parser stands on holds a category (the 2.0 form); the parser
// does not move.
bool HoldsCategory(const TXmlParser& parser) {
    const TXmlDocument& doc = *parser.Document();
    const std::string_view name = parser.CurName();
    int depth = 0;
    for (std::size_t i = parser.Position() + 1; i < doc.Parts.size(); ++i) {
        const TXmlPart& part = doc.Parts[i];
        if (part.Type == TXmlPartType::StartTag && doc.Name(part) == "category") return true;
        if (part.Type == TXmlPartType::StartTag && doc.Name(part) == name) ++depth;
        if (part.Type == TXmlPartType::EndTag && doc.Name(part) == name && depth-- == 0) break;
    }
    return false;
}

// The element's content as written, each <eval> in it replaced by its value now (escaped, so
// what a user said stays text); the parser ends on the element's end tag. In a pattern, that
// or topic the value gives literal words: punctuation, and with it the wildcards "_ # ^ * $"
// and any markup, is taken out, as it is from an input.
std::string EvaluatedCategories(TMatch& match, TXmlParser& parser) {
    const std::string name(parser.CurName());
    const std::string_view source = parser.DocBuffer();
    std::size_t copied = parser.CurFinal() + 1;
    std::string out;
    int depth = 0, templates = 0, patterns = 0;
    while (parser.Scan()) {
        const TXmlPartType type = parser.CurPartType();
        const std::string_view tag = parser.CurName();
        if (type == TXmlPartType::StartTag && tag == name) ++depth;
        if (type == TXmlPartType::EndTag && tag == name && depth-- == 0) {
            out.append(source.substr(copied, parser.CurStart() - copied));
            break;
        }
        const bool patternSide = tag == "pattern" || tag == "that" || tag == "topic";
        if (tag == "template")
            templates += type == TXmlPartType::StartTag ? 1 : type == TXmlPartType::EndTag ? -1 : 0;
        if (patternSide && templates == 0)
            patterns += type == TXmlPartType::StartTag ? 1 : type == TXmlPartType::EndTag ? -1 : 0;
        if (tag == "eval" && (type == TXmlPartType::StartTag || type == TXmlPartType::EmptyTag)) {
            out.append(source.substr(copied, parser.CurStart() - copied));
            const std::string value = ProcessContents(match, parser);
            out += XmlEscape(patterns > 0 ? StripPunctuation(value)
                                          : std::string(TrimControl(CollapseSpace(value))));
            copied = parser.CurFinal() + 1;
        }
    }
    return out;
}

}  // namespace

void TAILearnElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    if (parser.CurPartType() != TXmlPartType::StartTag) return;
    const bool everyone = parser.CurName() == "learnf";
    if (HoldsCategory(parser)) {
        Engine(match).Learn(EvaluatedCategories(match, parser), everyone);
        return;
    }
    if (everyone) {  // learnf names no files
        SkipOwn(parser);
        Engine(match).Log.Log("AIML learnf without a category: nothing learned",
                              TLogSeverity::Error);
        return;
    }
    std::string mask(TrimControl(CollapseSpace(ProcessContents(match, parser))));
    // The loader refuses masks that are absolute or climb out of the home.
    if (!mask.empty()) Engine(match).AIMLLoader->Load(mask);
    result = std::move(mask);
}

// ---- sr, srai ----

void TAISrElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("sr", *this);
}

void TAISrElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    if (IsEndTag(parser)) return;
    bool startTag = parser.CurPartType() == TXmlPartType::StartTag;
    result = ReplyTo(match, match.GetStar(0, 1));
    if (startTag) {
        while (parser.Scan())
            if (parser.CurPartType() == TXmlPartType::EndTag || parser.CurName() == "sr") break;
    }
}

void TAISraiElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("srai", *this);
}

void TAISraiElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    if (IsEndTag(parser)) return;
    // Line breaks inside the content separate words just as blanks do.
    std::string text(TrimControl(CollapseSpace(ProcessContents(match, parser))));
    result = ReplyTo(match, text.empty() ? match.GetStar(0, 1) : text);
}

// ---- random ----

namespace {

std::mt19937& RandomGenerator() {
    // One generator per thread, seeded from the clock, so no draw needs a lock.
    thread_local std::mt19937 generator(static_cast<std::mt19937::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^
        std::hash<std::thread::id>()(std::this_thread::get_id())));
    return generator;
}

}  // namespace

void TAIRandomElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("random", *this);
    RandomGenerator();
}

void TAIRandomElement::Seed(std::uint32_t seed) {
    RandomGenerator().seed(seed);
}

void TAIRandomElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    if (IsEndTag(parser)) return;
    // The items of a template's random were found when it was tokenised; another document
    // (a test's own parser) is scanned here.
    const TAIRandomItems* items = nullptr;
    TAIRandomItems found;
    if (parser.CurPartType() == TXmlPartType::StartTag) {
        if (match.Template && match.Template->Holds(parser.Document()))
            items = match.Template->RandomItems(parser.Position());
        if (!items) {
            found.End = FindRandomItems(*parser.Document(), parser.Position(), found.Items);
            items = &found;
        }
    }
    if (!items) throw std::runtime_error("random element without li choices");
    const std::size_t end = items->End;
    if (items->Items.empty()) {
        parser.SetPosition(end);  // the failure goes on after the element
        throw std::runtime_error("random element without li choices");
    }
    std::uniform_int_distribution<std::size_t> pick(0, items->Items.size() - 1);
    parser.SetPosition(items->Items[pick(RandomGenerator())]);
    result = ProcessContents(match, parser);
    parser.SetPosition(end);
}

// ---- condition ----

namespace {

// Evaluates the li the parser stands on and moves past the condition's end tag.
std::string TakeItem(TMatch& match, TXmlParser& parser, const TElementArgs& item) {
    std::string text = ProcessContents(match, parser, &item);
    SkipToEndTag("condition", parser);
    return text;
}

// The predicate a condition or an item names, by name or as a local variable (var).
struct TNamed {
    std::string Name;
    bool Local = false;
    explicit TNamed(const TElementArgs& args)
        : Name(args.Has("name") ? args.Value("name") : args.Value("var")),
          Local(!args.Has("name") && args.Has("var")) {}
    bool Given() const { return !Name.empty(); }
};

}  // namespace

thread_local bool TAIConditionElement::LoopAsked = false;

void TAIConditionElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("condition", *this);
    factory.RegisterElement("loop", *this);
}

void TAIConditionElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    if (IsEndTag(parser)) return;
    if (parser.CurName() == "loop") {  // asks the condition around it to run again
        SkipOwn(parser);
        LoopAsked = true;
        return;
    }
    const TElementArgs args(match, parser, {"name", "var", "value"});
    const TNamed named(args);
    const auto& valueArg = args.Get("value");
    const bool emptyTag = parser.CurPartType() == TXmlPartType::EmptyTag;

    if (named.Given() && valueArg) {  // block form
        if (PredicateValue(match, named.Name, named.Local) == *valueArg)
            result = ProcessContents(match, parser, &args);
        else
            SkipOwn(parser);
        return;
    }
    if (valueArg && !valueArg->empty()) return;  // a value without a name: plain content
    if (emptyTag) return;

    // List form: the first li that applies; an li holding <loop/> runs the list again.
    const std::size_t start = parser.Position();
    int rounds = 0;
    while (parser.Scan()) {
        TXmlPartType type = parser.CurPartType();
        std::string_view tag = parser.CurName();
        if (type == TXmlPartType::EndTag && tag == "condition") return;
        if ((type != TXmlPartType::StartTag && type != TXmlPartType::EmptyTag) || tag != "li")
            continue;
        const TElementArgs item(match, parser, {"name", "var", "value"});
        const TNamed itemNamed(item);
        bool chosen = false;
        if (parser.AttributeCount() == 0 && !item.HasChildForms()) {
            chosen = true;  // the default item
        } else if (itemNamed.Given() && item.Has("value")) {
            chosen = PredicateValue(match, itemNamed.Name, itemNamed.Local) == item.Value("value");
        } else if (named.Given()) {
            chosen = PredicateValue(match, named.Name, named.Local) == item.Value("value");
        }
        if (chosen) {
            LoopAsked = false;
            result += TakeItem(match, parser, item);
            if (!LoopAsked) return;
            LoopAsked = false;
            if (++rounds >= MaxLoops) {
                Engine(match).Log.Log(
                    "AIML condition loop stopped after " + std::to_string(MaxLoops) + " rounds",
                    TLogSeverity::Error);
                return;
            }
            parser.SetPosition(start);
            continue;
        }
        SkipToEndTag("li", parser);
    }
}

}  // namespace vesk
