/*
 * Fills the engine from one XML start-up file. Load parses the file and hands over to Run, which
 * walks the shared Parser and sends each section it knows to its own routine. Those routines move
 * the same Parser forward to their closing tag, so Run carries on just behind the section. Results
 * go straight into the memory, substituter, loader and splitter string given to the constructor. A
 * learn entry or an accepted folder sets LoadedFlag, which turns later Load calls into no-ops.
 */
#include "aiml/f_AIBotLoader.hpp"

#include "aiml/f_AIAIMLLoader.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "storage/Logger.hpp"
#include "storage/TextCase.hpp"

namespace vesk {

namespace {

bool IsTag(const TXmlParser& p, std::string_view name) {
    return (p.CurPartType() == TXmlPartType::StartTag ||
            p.CurPartType() == TXmlPartType::EmptyTag) &&
           p.CurName() == name;
}

bool IsEnd(const TXmlParser& p, std::string_view name) {
    return p.CurPartType() == TXmlPartType::EndTag && p.CurName() == name;
}

}  // namespace

TBotLoader::TBotLoader(TAIMemory& memory, TAISimpleSubstituter& substituter, TAIMLLoader& loader,
                       std::string& splitters)
    : Memory(memory), Substituter(substituter), Loader(loader), Splitters(splitters) {}

void TBotLoader::Load(const std::string& fileName) {
    if (LoadedFlag) return;
    Parser.Normalize = true;
    bool read = Parser.LoadFromFile(fileName);
    Problem = read ? "" : "cannot read " + fileName;
    Parser.StartScan();
    Run();
    // Checked after Run, so entries applied before the error stay in effect; this step just
    // records and logs the problem.
    if (read && Parser.Document() && Parser.Document()->Failed) {
        const TXmlDocument& doc = *Parser.Document();
        Problem = "Start-up file " + fileName + " is not well-formed (" + doc.ErrorText +
                  ") at line " + std::to_string(doc.ErrorLine) + ", column " +
                  std::to_string(doc.ErrorColumn);
        Loader.Log().Log(Problem, TLogSeverity::Error);
    }
    Parser.Clear();
}

void TBotLoader::Run() {
    while (Parser.Scan()) {
        // Empty elements are passed over too, so a section routine starts on an element that can
        // hold children.
        if (Parser.CurPartType() != TXmlPartType::StartTag) continue;
        std::string_view name = Parser.CurName();
        if (name == "bot")
            ParseBot();
        else if (name == "sentence-splitters")
            ParseSplitters();
        else if (name == "input")
            ParseSubstitutions();
    }
}

bool TBotLoader::ParseBot() {
    // Just the exact text "false" disables a bot; a bot without the attribute is read.
    if (Parser.AttributeValue("enabled") == "false") {
        SkipElement(Parser);
        return true;
    }
    if (Parser.CurPartType() == TXmlPartType::EmptyTag) return true;
    while (Parser.Scan()) {
        if (IsTag(Parser, "property"))
            ParseProperty();
        else if (IsTag(Parser, "learn"))
            ParseLearn();
        else if (IsTag(Parser, "folder"))
            ParseFolder();
        else if (IsEnd(Parser, "bot"))
            break;
    }
    return true;
}

bool TBotLoader::ParseProperty() {
    std::string_view name = Parser.AttributeValue("name");
    std::string_view value = Parser.AttributeValue("value");
    // Both parts are needed: a property with an empty value is not stored.
    if (!name.empty() && !value.empty()) Memory.SetBotProperty(name, value);
    SkipElement(Parser);
    return true;
}

bool TBotLoader::ParseLearn() {
    // The mask is the element's own text; an empty-element learn names nothing.
    if (Parser.CurPartType() == TXmlPartType::EmptyTag) return false;
    std::string mask;
    while (Parser.Scan()) {
        // Each text part replaces the one before it, so the mask is the last one ahead of the end
        // tag.
        if (Parser.CurPartType() == TXmlPartType::Content)
            mask = Parser.CurContent();
        else if (IsEnd(Parser, "learn"))
            break;
    }
    if (mask.empty()) return false;
    Loader.Load(mask);
    LoadedFlag = true;
    return true;
}

bool TBotLoader::ParseFolder() {
    if (Parser.CurPartType() == TXmlPartType::EmptyTag) return false;
    std::string folder;
    while (Parser.Scan()) {
        // Trimming makes a folder of blanks count as empty, which is refused below.
        if (Parser.CurPartType() == TXmlPartType::Content)
            folder = std::string(TrimControl(Parser.CurContent()));
        else if (IsEnd(Parser, "folder"))
            break;
    }
    // Like a learn mask, a folder stays inside the home.
    if (folder.empty()) return false;
    // A refused folder is logged but sets neither LoadedFlag nor Problem, so LoadError does not
    // report it.
    if (!TAIMLLoader::MaskIsSafe(folder)) {
        Loader.Log().Log("Bot folder refused, it leaves the home: " + folder, TLogSeverity::Error);
        return false;
    }
    FolderList.push_back(folder);
    LoadedFlag = true;
    return true;
}

bool TBotLoader::ParseSplitters() {
    // Values are appended, so splitters already in the caller's string stay. Without an end tag
    // the loop stops when Scan runs out.
    while (Parser.Scan()) {
        if (IsTag(Parser, "splitter"))
            Splitters += Parser.AttributeValue("value");
        else if (IsEnd(Parser, "sentence-splitters"))
            break;
    }
    return true;
}

bool TBotLoader::ParseSubstitutions() {
    while (Parser.Scan()) {
        if (IsTag(Parser, "substitute")) {
            Substituter.AddSubstitution(std::string(Parser.AttributeValue("find")),
                                        std::string(Parser.AttributeValue("replace")));
        } else if (IsEnd(Parser, "input")) {
            break;
        }
    }
    return true;
}

}  // namespace vesk
