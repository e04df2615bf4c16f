#include "aiml/f_AIAIMLLoader.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>

#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "storage/Logger.hpp"
#include "storage/TextCase.hpp"

namespace vesk {

std::unique_ptr<TAIMLLoader> AIMLLoader;

namespace {

// Escapes the characters glob(3) would read as wildcards in a literal directory name.
std::string GlobEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// True when a relative path has no "." or ".." component.
bool StaysInside(std::string_view path) {
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (part == "..") return false;
        pos = end + 1;
    }
    return true;
}

bool IsTag(const TXmlParser& p, TXmlPartType type, std::string_view name) {
    return p.CurPartType() == type && p.CurName() == name;
}

}  // namespace

TAIMLLoader::TAIMLLoader(std::string baseDir, TPatternMatcher* matcher, TAIMemory* memory)
    : Base(std::move(baseDir)), Matcher(matcher), Memory(memory) {
    if (!Base.empty() && Base.back() != '/') Base += '/';
    Parser.Normalize = true;
}

TPatternMatcher* TAIMLLoader::TheMatcher() const {
    return Matcher ? Matcher : PatternMatcher.get();
}

TAIMemory* TAIMLLoader::TheMemory() const {
    return Memory ? Memory : AIMemory.get();
}

bool TAIMLLoader::MaskIsSafe(std::string_view fileMask) {
    std::string mask(fileMask);
    std::replace(mask.begin(), mask.end(), '\\', '/');
    if (mask.empty() || mask.front() == '/' || mask.front() == '~') return false;
    return StaysInside(mask);
}

std::size_t TAIMLLoader::Load(std::string_view fileMask) {
    std::string mask(fileMask);
    std::replace(mask.begin(), mask.end(), '\\', '/');
    if (!MaskIsSafe(mask)) {
        IMLog("AIML file mask refused, it leaves the home: " + mask, 1);
        return 0;
    }
    glob_t found{};
    std::string pattern = GlobEscape(Base) + mask;
    std::size_t stored = 0;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
            std::string name = found.gl_pathv[i];
            // A wildcard such as ".*" can match "..": every match must stay below the base.
            if (!StaysInside(std::string_view(name).substr(std::min(Base.size(), name.size())))) {
                IMLog("AIML file refused, it leaves the home: " + name, 1);
                continue;
            }
            struct stat st {};
            if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            TXmlParser reader;
            if (!reader.LoadFromFile(name)) continue;
            stored += LoadDocument(reader.SharedDocument(), name);
        }
    }
    globfree(&found);
    return stored;
}

std::size_t TAIMLLoader::LoadText(std::string_view text, const std::string& name) {
    return LoadDocument(std::make_shared<const TXmlDocument>(ParseXmlDocument(std::string(text))),
                        name);
}

std::size_t TAIMLLoader::LoadDocument(const TXmlDocumentPtr& doc, const std::string& name) {
    Stored = 0;
    Parser.Normalize = true;
    Parser.Attach(doc);
    while (Parser.Scan())
        if (IsTag(Parser, TXmlPartType::StartTag, "aiml")) ParseAiml();
    Parser.Clear();
    if (doc->Failed)
        IMLog("AIML file " + name + " is not well-formed (" + doc->ErrorText + ") at line " +
                  std::to_string(doc->ErrorLine) + ", column " + std::to_string(doc->ErrorColumn) +
                  "; categories before it were loaded",
              1);
    return Stored;
}

void TAIMLLoader::ParseAiml() {
    Topic = "*";
    while (Parser.Scan()) {
        if (IsTag(Parser, TXmlPartType::StartTag, "category")) {
            ParseCategory();
        } else if (IsTag(Parser, TXmlPartType::StartTag, "topic")) {
            Topic = std::string(Parser.AttributeValue("name"));
        } else if (IsTag(Parser, TXmlPartType::EndTag, "topic")) {
            Topic = "*";
        } else if (IsTag(Parser, TXmlPartType::EndTag, "aiml")) {
            return;
        }
    }
}

bool TAIMLLoader::ParseCategory() {
    That = "*";
    Pattern.clear();
    Template.reset();
    HasPattern = HasTemplate = false;
    bool ok = true;
    bool closed = false;
    while (ok && Parser.Scan()) {
        if (IsTag(Parser, TXmlPartType::StartTag, "template")) {
            ok = ReadTemplate();
        } else if (IsTag(Parser, TXmlPartType::EmptyTag, "template")) {
            Template = MakeTemplate(std::string());
            HasTemplate = true;
        } else if (IsTag(Parser, TXmlPartType::StartTag, "pattern")) {
            ok = ReadPattern();
        } else if (IsTag(Parser, TXmlPartType::StartTag, "that")) {
            ok = ReadThat();
        } else if (IsTag(Parser, TXmlPartType::EndTag, "category")) {
            closed = true;
            break;
        }
    }
    // A category needs its own pattern and template; it never borrows the previous one's.
    if (ok && HasPattern && HasTemplate) {
        if (That.empty()) That = "*";
        if (TPatternMatcher* m = TheMatcher()) {
            m->Add(Pattern + " <that> " + That + " <topic> " + Topic, std::move(Template));
            ++Stored;
        }
        return true;
    }
    if (!closed && !IsTag(Parser, TXmlPartType::EndTag, "category"))
        while (Parser.Scan())
            if (IsTag(Parser, TXmlPartType::EndTag, "category")) break;
    return false;
}

bool TAIMLLoader::ReadPattern() {
    Pattern.clear();
    HasPattern = true;
    while (Parser.Scan()) {
        switch (Parser.CurPartType()) {
            case TXmlPartType::Comment:
                break;
            case TXmlPartType::Content:
                Pattern += ' ';
                Pattern += Parser.CurContent();
                break;
            case TXmlPartType::EmptyTag:
                if (Parser.CurName() != "bot" || !ReadBotProperty()) return false;
                break;
            case TXmlPartType::EndTag:
                return Parser.CurName() == "pattern";
            default:
                return false;
        }
    }
    return true;
}

bool TAIMLLoader::ReadThat() {
    That.clear();
    while (Parser.Scan()) {
        switch (Parser.CurPartType()) {
            case TXmlPartType::Comment:
                break;
            case TXmlPartType::Content:
                That += ' ';
                That += Parser.CurContent();
                break;
            case TXmlPartType::EndTag:
                if (Parser.CurName() != "that") return false;
                if (TrimControl(That).empty()) That = "*";
                return true;
            default:
                return false;
        }
    }
    if (TrimControl(That).empty()) That = "*";
    return true;
}

bool TAIMLLoader::ReadBotProperty() {
    TAIMemory* memory = TheMemory();
    if (!memory) return false;
    std::string value = memory->GetBotProperty(Parser.AttributeValue("name"));
    if (value.empty()) return false;
    Pattern += ' ';
    Pattern += value;
    return true;
}

bool TAIMLLoader::ReadTemplate() {
    const std::size_t first = Parser.Position() + 1;
    const auto begin = static_cast<std::uint32_t>(Parser.CurFinal() + 1);
    while (Parser.Scan()) {
        if (IsTag(Parser, TXmlPartType::EndTag, "template")) {
            Template = TemplateFromParts(*Parser.Document(), first, Parser.Position(), begin,
                                         static_cast<std::uint32_t>(Parser.CurStart()));
            HasTemplate = true;
            return true;
        }
    }
    return false;
}

}  // namespace vesk
