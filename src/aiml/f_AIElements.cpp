/*
 * Holds the classic template elements and the helpers they share. Each element registers its tag
 * names with the factory, and Process is then called with the parser on such a tag. It reads its
 * arguments through TElementArgs, gets or changes data in the match, the engine or its memory, and
 * writes text to result. How far it moves the parser decides what becomes of the content: SkipOwn
 * drops it, ProcessContents evaluates it, and leaving the parser in place lets the caller go on
 * into it.
 */
#include "aiml/f_AIElements.hpp"

#include <charconv>
#include <ctime>
#include <stdexcept>

#include "aiml/f_AIElementArgs.hpp"
#include "aiml/f_AIElementsSupport.hpp"
#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_AITemplateProcessor.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "storage/DateTime.hpp"
#include "storage/TextCase.hpp"

namespace vesk {

// The factory keeps the first element registered for a name, so an element added lower down cannot
// take over a name claimed above it.
void RegisterTemplateElements(TAIElementFactory& factory) {
    factory.Add(std::make_unique<TAIBotElement>());
    factory.Add(std::make_unique<TAIDefaultElement>());
    factory.Add(std::make_unique<TAIGetElement>());
    factory.Add(std::make_unique<TAIxStarElement>());
    factory.Add(std::make_unique<TAILearnElement>());
    factory.Add(std::make_unique<TAISetElement>());
    factory.Add(std::make_unique<TAISrElement>());
    factory.Add(std::make_unique<TAIThinkElement>());
    factory.Add(std::make_unique<TAISraiElement>());
    factory.Add(std::make_unique<TAIRandomElement>());
    factory.Add(std::make_unique<TAIConditionElement>());
    factory.Add(std::make_unique<TAIBrElement>());
    factory.Add(std::make_unique<TAICaseElement>());
    factory.Add(std::make_unique<TAIThatElement>());
    factory.Add(std::make_unique<TAIVersionElement>());
    factory.Add(std::make_unique<TAIidElement>());
    factory.Add(std::make_unique<TAISizeElement>());
    factory.Add(std::make_unique<TAIDateElement>());
    factory.Add(std::make_unique<TAIGossipElement>());
    factory.Add(std::make_unique<TAIInputElement>());
    factory.Add(std::make_unique<TAISubstElement>());
    factory.Add(std::make_unique<TAIJScriptElement>());
    factory.Add(std::make_unique<TAISystemElement>());
    factory.Add(std::make_unique<TAIForgetElement>());
}

namespace elements {

// Does nothing on an empty-element tag, which has no content to pass, so callers can use it for
// both forms.
void SkipOwn(TXmlParser& parser) {
    if (parser.CurPartType() == TXmlPartType::StartTag) SkipElement(parser);
}

// The whole trimmed text must be one integer: " 2 " and "+2" give 2, while "2x", blank text and
// values too large for int throw. Negative numbers are accepted, so range checks are up to the
// caller.
int ParseIndex(std::string_view text) {
    std::string_view t = TrimControl(text);
    int value = 0;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    if (!t.empty() && *first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, value);
    if (t.empty() || ec != std::errc() || end != last)
        throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
    return value;
}

// Turns a match without an engine into an exception, so callers can use the reference without a
// check of their own.
TAIEngine& Engine(const TMatch& match) {
    if (!match.Engine) throw std::runtime_error("no AIML engine");
    return *match.Engine;
}

TAIMemory& Memory(const TMatch& match) {
    return *Engine(match).AIMemory;
}

// Answers text as if it were new input. The call is counted before the nested match starts, and
// the nested reply runs on a TMatch of its own, built from the text alone.
std::string ReplyTo(const TMatch& match, std::string_view text) {
    TAIEngine& engine = Engine(match);
    engine.CountSrai(match);
    TMatch next = engine.MatchInput(text);
    return engine.Process(next);
}

std::string UnsetValue(const TMatch& match, std::string_view name, bool local) {
    TAIEngine& engine = Engine(match);
    if (!local) {
        std::string value = TAIMemory::ListValue(engine.PredicateDefaults, name);
        if (!value.empty()) return value;
    }
    return engine.AIMemory->GetBotProperty("default-get");
}

// An empty value counts as unset, so a variable set to empty text reads as its default.
std::string PredicateValue(const TMatch& match, std::string_view name, bool local) {
    std::string value =
        local ? TAIMemory::ListValue(match.Locals, name) : Memory(match).GetVar(name);
    return value.empty() ? UnsetValue(match, name, local) : value;
}

// Strips just these four characters from the ends. For text made of nothing else, b reaches e and
// the result is empty.
std::string TrimXmlSpace(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t b = 0, e = text.size();
    while (b < e && space(text[b])) ++b;
    while (e > b && space(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

}  // namespace elements

using namespace elements;

// ---- bot ----

void TAIBotElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("bot", *this);
}

void TAIBotElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    // A stray end tag adds no text. Most elements here begin with the same test.
    if (IsEndTag(parser)) return;
    const TElementArgs args(match, parser, {"name"});
    result = Memory(match).GetBotProperty(args.Value("name"));
    // With an attribute the content is not skipped; a <name> child is the element's content.
    if (args.HasChildForms()) SkipOwn(parser);
}

// ---- default ----

void TAIDefaultElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("default", *this);
    // Makes this element the fallback that GetElement returns for names nobody registered.
    factory.SetDefaultElement(*this);
}

void TAIDefaultElement::Process(TMatch&, TXmlParser& parser, std::string& result) {
    std::string_view buffer = parser.DocBuffer();
    // Copies the tag exactly as written in the document, so unknown tags pass through to the
    // reply. The final position is inclusive, hence the + 1: start 10 and final 13 copy four
    // characters. The parser is not moved, which leaves the element's content to the caller.
    std::size_t start = parser.CurStart(), final = parser.CurFinal();
    if (start < buffer.size() && final >= start)
        result.assign(buffer.substr(start, final - start + 1));
}

// ---- get ----

void TAIGetElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("get", *this);
}

void TAIGetElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    if (IsEndTag(parser)) return;
    const TElementArgs args(match, parser, {"name", "var"});
    // When both are given, "name" wins and "var" is ignored; TAISetElement follows the same rule,
    // so a matching pair reaches the same variable.
    const bool local = args.Has("var") && !args.Has("name");
    const std::string& name = args.Value(local ? "var" : "name");
    // Read directly and not through PredicateValue, because the element's content has to be tried
    // before the defaults.
    std::string value =
        local ? TAIMemory::ListValue(match.Locals, name) : Memory(match).GetVar(name);
    if (parser.CurPartType() == TXmlPartType::EmptyTag) {
        result = value.empty() ? UnsetValue(match, name, local) : std::move(value);
        return;
    }
    if (value.empty()) {
        // The content is the classic default; an empty one reads the bot's defaults.
        result = ProcessContents(match, parser, &args);
        // Content that yields only blanks counts as no default. If UnsetValue has nothing either,
        // the blank text stays as the result.
        if (TrimControl(result).empty()) {
            std::string fallback = UnsetValue(match, name, local);
            if (!fallback.empty()) result = std::move(fallback);
        }
        return;
    }
    // With a value at hand the content is passed over without evaluation, so a default holding
    // other elements has no side effects.
    result = std::move(value);
    if (args.HasChildForms()) {
        SkipOwn(parser);
        return;
    }
    while (parser.Scan())
        if (parser.CurPartType() == TXmlPartType::EndTag && parser.CurName() == "get") break;
}

// ---- star, thatstar, topicstar ----

void TAIxStarElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("star", *this);
    factory.RegisterElement("thatstar", *this);
    factory.RegisterElement("topicstar", *this);
}

void TAIxStarElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    if (IsEndTag(parser)) return;
    std::string_view name = parser.CurName();
    // These numbers select the star list in GetStar: 0 for the input, 1 for thatstar, 2 for
    // topicstar. The name is used before TElementArgs is built, since that may scan ahead.
    int context = name == "thatstar" ? 1 : name == "topicstar" ? 2 : 0;
    const TElementArgs args(match, parser, {"index"});
    const auto& index = args.Get("index");
    // Counting starts at 1, so a tag without an index means the first star. An index that is not a
    // number throws from ParseIndex.
    int n = index ? ParseIndex(*index) : 1;
    result = TrimXmlSpace(match.GetStar(context, n));
    if (args.HasChildForms()) SkipOwn(parser);
}

// ---- set ----

void TAISetElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("set", *this);
}

void TAISetElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    if (IsEndTag(parser)) return;
    const TElementArgs args(match, parser, {"name", "var"});
    const bool local = args.Has("var") && !args.Has("name");
    // Passing args keeps name or var children out of the stored text. The content is evaluated
    // before the store, so it can still read the old value of the same variable.
    std::string text(TrimControl(CollapseSpace(ProcessContents(match, parser, &args))));
    if (local)
        TAIMemory::SetListValue(match.Locals, args.Value("var"), text);
    else
        Memory(match).SetVar(args.Value("name"), text);
    // The stored text is also the output; wrap the element in think to set a value silently.
    result = std::move(text);
}

// ---- think ----

void TAIThinkElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("think", *this);
}

// Evaluates the content for its effects, such as set elements, and drops the text. The result
// parameter is left unnamed because nothing is written to it.
void TAIThinkElement::Process(TMatch& match, TXmlParser& parser, std::string&) {
    ProcessContents(match, parser);
}

// ---- br ----

void TAIBrElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("br", *this);
}

void TAIBrElement::Process(TMatch&, TXmlParser&, std::string& result) {
    result = " ";
}

// ---- uppercase, lowercase, formal, sentence ----

namespace {

// Upper-cases the first character and, when afterSpace is set, every character after a space.
std::string UpperInitials(std::string_view text, bool afterSpace) {
    std::string out;
    out.reserve(text.size());
    bool upper = true;
    for (std::size_t i = 0; i < text.size();) {
        // Steps by whole UTF-8 characters so that a multi-byte letter reaches Utf8Upper in one
        // piece. "new york" gives "New York" with afterSpace and "New york" without; other letters
        // keep their case.
        std::size_t n = Utf8CharLength(text, i);
        std::string_view ch = text.substr(i, n);
        if (upper)
            out += Utf8Upper(ch);
        else
            out += ch;
        upper = afterSpace && ch == " ";
        i += n;
    }
    return out;
}

}  // namespace

void TAICaseElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("uppercase", *this);
    factory.RegisterElement("lowercase", *this);
    factory.RegisterElement("formal", *this);
    factory.RegisterElement("sentence", *this);
}

void TAICaseElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    if (IsEndTag(parser)) return;
    // Copied because ProcessContents moves the parser, after which CurName belongs to another
    // part.
    std::string name(parser.CurName());
    std::string text = CollapseSpace(ProcessContents(match, parser));
    if (text.empty()) return;
    if (name == "uppercase")
        result = Utf8Upper(text);
    else if (name == "lowercase")
        result = Utf8Lower(text);
    else if (name == "formal")
        result = UpperInitials(text, true);
    else if (name == "sentence")
        result = UpperInitials(text, false);
    else
        result = std::move(text);
}

// ---- that, justbeforethat, botsaid ----

void TAIThatElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("that", *this);
    factory.RegisterElement("justbeforethat", *this);
    factory.RegisterElement("botsaid", *this);
}

void TAIThatElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    if (IsEndTag(parser)) return;
    // index="n" or "n,m": the n-th last reply; only its last sentence is kept, so m must be 1.
    int n = parser.CurName() == "justbeforethat" ? 2 : 1;
    const TElementArgs args(match, parser, {"index"});
    if (const auto& index = args.Get("index")) {
        std::string_view text = *index;
        const std::size_t comma = text.find(',');
        if (comma != std::string_view::npos) {
            // Zero marks a sentence that is not kept. "2,1" gives n = 2, while "2,2" gives n = 0
            // and the result is left as it was.
            if (ParseIndex(text.substr(comma + 1)) != 1) n = 0;
            text = text.substr(0, comma);
        }
        if (n != 0) n = ParseIndex(text);
    }
    SkipOwn(parser);
    // The index counts from 1 but Recent counts from 0, so n = 2 asks for entry 1. An index
    // outside the history adds no text and raises no error.
    if (n >= 1 && n <= kHistoryDepth) result = Memory(match).Recent("that", n - 1);
}

// ---- version, id, size, date ----

void TAIVersionElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("version", *this);
    factory.RegisterElement("getversion", *this);
}

void TAIVersionElement::Process(TMatch&, TXmlParser& parser, std::string& result) {
    SkipOwn(parser);
    result = AIVersionText;
}

void TAIidElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("id", *this);
    factory.RegisterElement("get_ip", *this);
}

void TAIidElement::Process(TMatch&, TXmlParser& parser, std::string& result) {
    // The content is dropped and the answer is a fixed text for both names.
    SkipOwn(parser);
    result = "0";
}

void TAISizeElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("size", *this);
    factory.RegisterElement("getsize", *this);
}

void TAISizeElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    SkipOwn(parser);
    // Unlike the elements that go through Engine, this one tolerates a match without an engine and
    // reports 0.
    result = std::to_string(match.Engine ? match.Engine->PatternMatcher->Count() : 0);
}

void TAIDateElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("date", *this);
}

void TAIDateElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    const TElementArgs args(match, parser, {"jformat", "format"});
    // TElementArgs has put the parser back on the start tag, so the content, including any format
    // children, still has to be skipped.
    SkipOwn(parser);
    if (args.Has("jformat") || args.Has("format")) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        // The reentrant form writes into our own struct and not into a buffer shared by the
        // process.
        localtime_r(&now, &local);
        if (args.Has("jformat")) {  // the 2.0 form: Java's date letters
            result = FormatJavaDate(args.Value("jformat"), local);
        } else {  // the C library's letters ("%B %d, %Y")
            char text[256];
            // strftime returns 0 when the text does not fit and leaves the buffer unspecified.
            // Taking exactly n characters makes that case an empty result.
            const std::size_t n =
                std::strftime(text, sizeof text, args.Value("format").c_str(), &local);
            result.assign(text, n);
        }
        return;
    }
    // Reached when neither format is given; uses the short date format.
    result = FormatDateTime(ShortDateFormat(), DateTimeNow());
}

// ---- gossip ----

void TAIGossipElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("gossip", *this);
}

void TAIGossipElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    if (IsEndTag(parser)) return;
    // The file gets a trimmed, single-line copy, while the reply keeps the text as evaluated.
    std::string text = ProcessContents(match, parser);
    // One line per gossip, whatever line breaks the content held.
    AppendLineToFile(Engine(match).GossipFile, TrimControl(CollapseSpace(text)));
    result = std::move(text);
}

// ---- input, justthat, beforethat ----

void TAIInputElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("input", *this);
    factory.RegisterElement("justthat", *this);
    factory.RegisterElement("beforethat", *this);
}

void TAIInputElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    if (IsEndTag(parser)) return;
    // Copied before the arguments are read and the content is skipped, since both can move the
    // parser.
    std::string name(parser.CurName());
    const TElementArgs args(match, parser, {"index"});
    const auto& index = args.Get("index");
    SkipOwn(parser);
    // Counts back from 0, the position Recent starts at. A plain input tag gives 0 and index "3"
    // gives 2; the other two names have fixed positions and ignore an index.
    int n = 0;
    if (name == "justthat")
        n = 1;
    else if (name == "beforethat")
        n = 2;
    else if (index)
        n = ParseIndex(*index) - 1;
    result = Memory(match).Recent("input", n);
}

// ---- person, person2, gender ----

void TAISubstElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("person", *this);
    factory.RegisterElement("person2", *this);
    factory.RegisterElement("gender", *this);
}

// The empty form is shorthand for the first star of the input. On a start tag neither result nor
// the parser is touched, so the caller goes on to evaluate the content as ordinary template text.
void TAISubstElement::Process(TMatch& match, TXmlParser& parser, std::string& result) {
    // No pronoun substitution: the start-tag form leaves its content to the caller.
    if (parser.CurPartType() == TXmlPartType::EmptyTag) result = match.GetStar(0, 1);
}

// ---- javascript, system ----

void TAIJScriptElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("javascript", *this);
}

void TAIJScriptElement::Process(TMatch&, TXmlParser& parser, std::string& result) {
    if (IsEndTag(parser)) return;
    // No script is run: the "alt" text stands in for it, and the content is dropped even when
    // there is no such text.
    result = parser.AttributeValue("alt");
    SkipOwn(parser);
}

void TAISystemElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("system", *this);
}

void TAISystemElement::Process(TMatch&, TXmlParser& parser, std::string& result) {
    if (IsEndTag(parser)) return;
    // Never runs a command: with an alt text the content is dropped, without one it is shown.
    result = parser.AttributeValue("alt");
    // Without an alt text the parser stays on the start tag, which is how the caller comes to read
    // the content.
    if (!result.empty()) SkipOwn(parser);
}

// ---- forget ----

void TAIForgetElement::Register(TAIElementFactory& factory) {
    factory.RegisterElement("forget", *this);
}

// Clears the variables held in memory and adds no text. Values in match.Locals are not touched
// here.
void TAIForgetElement::Process(TMatch& match, TXmlParser& parser, std::string&) {
    if (IsEndTag(parser)) return;
    SkipOwn(parser);
    Memory(match).ClearVars();
}

}  // namespace vesk
