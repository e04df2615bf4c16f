#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aiml/f_AITemplate.hpp"
#include "storage/Logger.hpp"

namespace vesk {

class TPatternMatcher;
class TAIMemory;

// Reads AIML files and stores their categories in the pattern matcher.
class TAIMLLoader {
  public:
    // baseDir is put in front of every mask (normally the home, ending with "/"); categories
    // go to the matcher, bot properties in patterns are read from the memory.
    // Warnings and refused files are told to log.
    TAIMLLoader(std::string baseDir, TPatternMatcher& matcher, TAIMemory& memory,
                TLogSink& log = NullLog());

    // Loads every file matching the mask ("\" taken as "/", glob wildcards, relative to the
    // base directory, files in name order). A mask that is absolute or climbs out with ".."
    // is refused with a log line. Returns the number of categories stored.
    //
    // Loading is tolerant: text is prepared first (PrepareAimlSource: encodings, HTML
    // entities); a file that is still not well-formed is read category by category, so an
    // error inside one category skips only that category. Every skipped category and every
    // file that gives no category is a warning (logged, and kept in Warnings()).
    std::size_t Load(std::string_view fileMask);

    // Loads one AIML document from text (name is used in log lines). Returns categories stored.
    std::size_t LoadText(std::string_view text, const std::string& name);

    // Where the loader's lines go (the bot loader tells its own there too).
    TLogSink& Log() const { return LogTo; }

    // What the loads so far did: files read, and the warnings in order.
    std::size_t FilesRead() const { return FilesReadCount; }
    const std::vector<std::string>& Warnings() const { return WarningList; }
    // The file a template was loaded from (empty for text loaded by LoadText with no name).
    const std::string& FileOf(const TAITemplate& tmpl) const;

    // True once a template read so far reads older inputs or replies (request, response,
    // input or that with an index, justthat, beforethat, justbeforethat): only then does the
    // responder keep each user's history, which other bots need not pay for.
    bool ReadsHistory() const { return History; }

    const std::string& BaseDir() const { return Base; }

    // While set, a file whose categories repeat paths loaded before is told once, with the
    // count (the first loaded stays). A bot folder's load sets it.
    void SetWarnDuplicates(bool warn) { WarnDuplicates = warn; }
    // The sets patterns named and the maps templates named (by their name attribute), each
    // with the first file that named it, in the order met.
    const std::vector<std::pair<std::string, std::string>>& SetsNamed() const { return SetNames; }
    const std::vector<std::pair<std::string, std::string>>& MapsNamed() const { return MapNames; }
    // Logs a warning and keeps it with the load's warnings.
    void Warn(std::string warning);
    // True when a mask stays inside the base directory (not absolute, no ".." component).
    static bool MaskIsSafe(std::string_view fileMask);

    struct TPendingCategory {
        std::string Path;
        TAITemplatePtr Template;
    };
    // Reads the categories of an AIML document without storing them (the learned ones go
    // where the engine says); its warnings are logged and kept as a load's are.
    std::vector<TPendingCategory> ReadCategories(std::string_view text, const std::string& name);

  private:
    // What reading one file gave: its categories and its warnings, in order.
    struct TFileRead {
        bool Read = false;  // false: the file could not be read at all
        std::vector<TPendingCategory> Categories;
        std::vector<std::string> Warnings;
        bool ReadsHistory = false;            // a template reads older inputs or replies
        std::string Name;                     // the file
        std::vector<std::string> Sets, Maps;  // names its patterns and templates use
    };
    // Reads one file's text; touches nothing shared, so several files can be read at once.
    class TFileReader;
    TFileRead ReadText(std::string source, const std::string& name, std::uint16_t file) const;
    // The index templates of a file take (FileOf), its name kept from now on.
    std::uint16_t AddFileName(const std::string& name);
    // Logs and keeps the warnings, then adds the categories to the matcher, in order; returns
    // how many were added.
    std::size_t Store(TFileRead& read);

    std::string Base;
    TPatternMatcher& Matcher;
    TAIMemory& Memory;
    TLogSink& LogTo;
    std::vector<std::string> FileNames;  // index = TAITemplate::File - 1
    std::size_t FilesReadCount = 0;
    bool History = false;
    bool WarnDuplicates = false;
    std::vector<std::string> WarningList;
    std::vector<std::pair<std::string, std::string>> SetNames, MapNames;
    void NoteNames(const TFileRead& read);
};

}  // namespace vesk
