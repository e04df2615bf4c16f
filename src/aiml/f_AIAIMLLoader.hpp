#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "aiml/f_AITemplate.hpp"
#include "storage/XmlParser.hpp"

namespace vesk {

class TPatternMatcher;
class TAIMemory;

// Reads AIML files and stores their categories in the pattern matcher.
class TAIMLLoader {
  public:
    // baseDir is put in front of every mask (normally the home, ending with "/"). A null
    // matcher or memory means the engine's globals (PatternMatcher, AIMemory) at load time.
    explicit TAIMLLoader(std::string baseDir = {}, TPatternMatcher* matcher = nullptr,
                         TAIMemory* memory = nullptr);

    // Loads every file matching the mask ("\" taken as "/", glob wildcards, relative to the
    // base directory, files in name order). A mask that is absolute or climbs out with ".."
    // is refused with a log line. Returns the number of categories stored.
    std::size_t Load(std::string_view fileMask);

    // Loads one AIML document from text (name is used in log lines). Returns categories stored.
    std::size_t LoadText(std::string_view text, const std::string& name);

    const std::string& BaseDir() const { return Base; }
    // True when a mask stays inside the base directory (not absolute, no ".." component).
    static bool MaskIsSafe(std::string_view fileMask);

  private:
    std::size_t LoadDocument(const TXmlDocumentPtr& doc, const std::string& name);
    void ParseAiml();
    bool ParseCategory();
    bool ReadPattern();
    bool ReadThat();
    bool ReadTemplate();
    bool ReadBotProperty();
    TPatternMatcher* TheMatcher() const;
    TAIMemory* TheMemory() const;

    std::string Base;
    TPatternMatcher* Matcher;
    TAIMemory* Memory;
    TXmlParser Parser;
    std::string Pattern, That, Topic;
    TAITemplatePtr Template;
    bool HasPattern = false, HasTemplate = false;
    std::size_t Stored = 0;
};

// The loader of the running engine (created and freed by the responder).
extern std::unique_ptr<TAIMLLoader> AIMLLoader;

}  // namespace vesk
