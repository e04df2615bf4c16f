/*
 * Turns AIML documents into pairs of a matcher path and a template. Load expands a mask below the
 * base directory, reads the matching files ahead through futures and takes the results back in
 * name order, while LoadText and ReadCategories run the same reader on text already in memory. The
 * reader walks the parsed document, or cuts the categories out of the text one by one when the
 * document as a whole does not parse. What it finds travels back in a result object, which the
 * calling thread merges into the loader's lists and, except for ReadCategories, into the matcher.
 * A file's index is given out before its reading starts, because each reader passes it on to the
 * templates it makes.
 */
#include "aiml/f_AIAIMLLoader.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include "aiml/f_AIMLSource.hpp"
#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_AISets.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "storage/Logger.hpp"
#include "storage/TextCase.hpp"
#include "storage/XmlParser.hpp"

namespace vesk {

namespace {

// Whether a template's text names an element that reads older inputs or replies.
bool TemplateReadsHistory(std::string_view text) {
    // These are plain substring searches: "beforethat" also finds "justbeforethat", and the same
    // words in ordinary reply text count too. Such a hit only makes the answer true more often.
    for (std::string_view token : {"<request", "<response", "beforethat", "justthat"})
        if (text.find(token) != std::string_view::npos) return true;
    // "index" also numbers stars: only that of input and that counts.
    for (std::size_t at = text.find("index"); at != std::string_view::npos;
         at = text.find("index", at + 5)) {
        // The nearest "<" to the left is taken as the tag that owns the index. For <that
        // index="2"/> the piece between is "that ", which counts; for <star index="2"/> it is
        // "star ", which does not. A thatstar tag counts as well, since only the beginning is
        // compared.
        const std::size_t open = text.rfind('<', at);
        if (open == std::string_view::npos) continue;
        const std::string_view tag = text.substr(open + 1, at - open - 1);
        if (tag.starts_with("input") || tag.starts_with("that")) return true;
    }
    return false;
}

// Escapes the characters glob(3) would read as wildcards in a literal directory name.
std::string GlobEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        // glob takes a backslash as quoting the next character, so a base of "a[1]/" becomes
        // "a\[1\]/" and matches only that directory.
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// True when a relative path has no "." or ".." component.
bool StaysInside(std::string_view path) {
    std::size_t pos = 0;
    // The "<=" lets the empty piece after a final slash be looked at too; the next pos is then
    // size + 1, which ends the loop. Only a component that is exactly ".." fails: "a/../b" is
    // refused, "a..b" passes.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (part == "..") return false;
        pos = end + 1;
    }
    return true;
}

// An empty-element tag is a part type of its own, so asking for StartTag does not match
// <template/>; callers test for that separately.
bool IsTag(const TXmlParser& p, TXmlPartType type, std::string_view name) {
    return p.CurPartType() == type && p.CurName() == name;
}

// Succeeds only when as many bytes arrive as the end position promised, so a file that shrinks
// while being read counts as unreadable. An empty file succeeds with empty text.
bool ReadWholeFile(const std::string& name, std::string& out) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 on failure; this must be caught before the cast below, which would turn it
    // into a huge size.
    if (size < 0) return false;
    in.seekg(0);
    out.resize(static_cast<std::size_t>(size));
    in.read(out.data(), size);
    return !in.bad() && in.gcount() == size;
}

}  // namespace

// The matcher, memory and log are held by reference and must outlive the loader.
TAIMLLoader::TAIMLLoader(std::string baseDir, TPatternMatcher& matcher, TAIMemory& memory,
                         TLogSink& log)
    : Base(std::move(baseDir)), Matcher(matcher), Memory(memory), LogTo(log) {
    // Masks are appended directly to the base, so "bot" has to become "bot/". An empty base stays
    // empty, which leaves masks relative to the working directory.
    if (!Base.empty() && Base.back() != '/') Base += '/';
}

bool TAIMLLoader::MaskIsSafe(std::string_view fileMask) {
    std::string mask(fileMask);
    // Backslashes are turned first, so that "..\x" is split into components and refused like
    // "../x". Wildcards are not expanded here, which is why Load tests every match again.
    std::replace(mask.begin(), mask.end(), '\\', '/');
    if (mask.empty() || mask.front() == '/' || mask.front() == '~') return false;
    return StaysInside(mask);
}

// The state of reading one file. Each file gets its own reader, so files can be read side by
// side; what a reader finds (categories, warnings) goes back in a TFileRead.
class TAIMLLoader::TFileReader {
  public:
    TFileReader(std::string name, std::uint16_t file, bool keep, TAIMemory* memory)
        : Name(std::move(name)), FileIndex(file), Keep(keep), Memory(memory) {}

    // Meant for one call per reader: the result is moved out at the end, and FileText points into
    // a document that lives only as long as the call.
    TFileRead Run(std::string source);

  private:
    void LoadByCategory(const std::string& text);
    void ParseAiml();
    // Starts with the parser on the category's start tag and returns false when the category was
    // skipped, after adding the warning.
    bool ParseCategory();
    // Keeps "NAME line L, column C: WHAT" for a byte offset in the file.
    void Warn(std::size_t offset, const std::string& what);
    // The Read functions return false when the category must be dropped. They usually leave the
    // reason in Why; where they do not, the caller fills in a general one.
    bool ReadPattern();
    bool ReadThat();
    bool ReadTemplate();
    bool ReadBotProperty();
    bool ReadSetWord(std::string& path);

    const std::string Name;
    const std::uint16_t FileIndex;
    const bool Keep;  // false: nothing takes the categories (no matcher), they are only counted
    TAIMemory* const Memory;
    TFileRead Result;
    // Categories kept so far; zero at the end of Run brings the warning that the file gave none.
    std::size_t Stored = 0;

    TXmlParser Parser;
    std::string Pattern, That, Topic;
    TAITemplatePtr Template;
    bool HasPattern = false, HasTemplate = false;
    std::string Why;  // why the category being read fails

    // The file's text, where the parser's document starts in it, and the last line counted
    // (warnings come in file order, so counting goes on from there).
    std::string_view FileText;
    // Added to the parser's offsets to get offsets in the file: zero while the whole document is
    // parsed, the category's start while a cut-out piece is.
    std::size_t ChunkBase = 0;
    // CountedLine is the line, from 1, that holds offset CountedTo, and CountedLineStart is the
    // offset of that line's first byte. The three must change together.
    std::size_t CountedTo = 0, CountedLine = 1, CountedLineStart = 0;
};

std::size_t TAIMLLoader::Load(std::string_view fileMask) {
    std::string mask(fileMask);
    std::replace(mask.begin(), mask.end(), '\\', '/');
    if (!MaskIsSafe(mask)) {
        LogTo.Log("AIML file mask refused, it leaves the home: " + mask, TLogSeverity::Error);
        WarningList.push_back("file mask refused, it leaves the home: " + mask);
        return 0;
    }
    glob_t found{};
    // Only the base is escaped; the wildcards of the mask keep their meaning.
    std::string pattern = GlobEscape(Base) + mask;
    std::size_t stored = 0;
    // glob sorts its matches unless told otherwise, which gives the name order the
    // first-loaded-stays rule depends on. No match is a nonzero result too, so such a mask returns
    // 0 without a warning.
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        std::vector<std::string> names;
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
            std::string name = found.gl_pathv[i];
            // A wildcard such as ".*" can match "..": every match must stay below the base.
            if (!StaysInside(std::string_view(name).substr(std::min(Base.size(), name.size())))) {
                LogTo.Log("AIML file refused, it leaves the home: " + name, TLogSeverity::Error);
                WarningList.push_back("file refused, it leaves the home: " + name);
                continue;
            }
            struct stat st {};
            // stat follows symbolic links, so a link to a regular file is loaded; directories and
            // files that have vanished are passed over without a warning.
            if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            bytes += static_cast<std::size_t>(st.st_size);
            names.push_back(std::move(name));
        }
        // A category of the public sets takes about 110 bytes of XML.
        Matcher.Reserve(bytes / 110);
        // Files are read and parsed ahead on other threads (one per processor, at most four)
        // while the categories of the earliest one go into the matcher, in file order: the
        // matcher and the warning list are touched by this thread only. Without a thread to
        // spare the reads run here (deferred).
        constexpr auto policy = std::launch::async | std::launch::deferred;
        const bool keep = true;
        // May run on another thread, so it takes the name by value and uses the loader only to
        // reach the memory, which several readers may then read at once. The bot properties must
        // not change while a load runs.
        auto read = [this, keep](std::string name, std::uint16_t file) {
            std::string bytes;
            if (!ReadWholeFile(name, bytes)) {
                TFileRead failed;
                failed.Warnings.push_back(name + ": cannot be read");
                return failed;
            }
            return TFileReader(std::move(name), file, keep, &Memory).Run(std::move(bytes));
        };
        // hardware_concurrency may return 0 when the number is unknown, which the clamp raises to
        // 1; 2 processors give 2 reads in flight, 16 give 4.
        const std::size_t inFlight =
            std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
        std::deque<std::future<TFileRead>> ahead;
        std::size_t next = 0;
        auto launch = [&] {
            const std::string& name = names[next++];
            // AddFileName is evaluated here, before the task starts, so FileNames is changed by
            // the loading thread alone and the indexes follow name order.
            ahead.push_back(std::async(policy, read, name, AddFileName(name)));
        };
        while (next < names.size() && ahead.size() < inFlight) launch();
        while (!ahead.empty()) {
            // Waits for the oldest read even if a later one is done, which keeps storing in file
            // order. A deferred read does its work inside this call.
            TFileRead batch = ahead.front().get();
            ahead.pop_front();
            // The next read starts before this batch is stored, so parsing goes on while the
            // matcher is being filled.
            if (next < names.size()) launch();
            stored += Store(batch);
        }
    }
    globfree(&found);
    return stored;
}

// Reads on the calling thread. The text counts as a file read, and each call registers the name
// again, even one used before.
std::size_t TAIMLLoader::LoadText(std::string_view text, const std::string& name) {
    TFileRead read = TFileReader(name, AddFileName(name), true, &Memory).Run(std::string(text));
    return Store(read);
}

// Unlike Store, this leaves the count of files read and the lists of named sets and maps as they
// are.
std::vector<TAIMLLoader::TPendingCategory> TAIMLLoader::ReadCategories(std::string_view text,
                                                                       const std::string& name) {
    // Learned text comes again and again under one name: it takes one file index.
    auto known = std::find(FileNames.begin(), FileNames.end(), name);
    // Indexes count from 1, because 0 stands for no file: a name found at position 2 of the list
    // gives 3.
    const std::uint16_t file = known == FileNames.end()
                                   ? AddFileName(name)
                                   : static_cast<std::uint16_t>(std::min<std::size_t>(
                                         known - FileNames.begin() + 1, UINT16_MAX - 1));
    TFileRead read = TFileReader(name, file, true, &Memory).Run(std::string(text));
    History = History || read.ReadsHistory;
    for (std::string& warning : read.Warnings) Warn(std::move(warning));
    // The explicit move is needed: a member of a local object would otherwise be copied on return.
    return std::move(read.Categories);
}

// The first name gets 1. From the 65535th name on the result is 0, so FileOf gives an empty name
// for those templates instead of a wrong one.
std::uint16_t TAIMLLoader::AddFileName(const std::string& name) {
    FileNames.push_back(name);
    return FileNames.size() < UINT16_MAX ? static_cast<std::uint16_t>(FileNames.size()) : 0;
}

void TAIMLLoader::Warn(std::string warning) {
    LogTo.Log("AIML file " + warning, TLogSeverity::Error);
    WarningList.push_back(std::move(warning));
}

void TAIMLLoader::NoteNames(const TFileRead& read) {
    auto note = [&](const std::vector<std::string>& names, auto& known) {
        for (const std::string& name : names) {
            // Names are compared in folded form, so "Color" and "color" make one entry, which
            // keeps the spelling and the file met first.
            const std::string folded = Utf8Fold(name);
            if (std::none_of(known.begin(), known.end(),
                             [&](const auto& k) { return Utf8Fold(k.first) == folded; }))
                known.emplace_back(name, read.Name);
        }
    };
    note(read.Sets, SetNames);
    note(read.Maps, MapNames);
}

// The return value counts the categories read, including those whose path the matcher already had.
// The warnings and templates are moved out of read, so it can be stored only once.
std::size_t TAIMLLoader::Store(TFileRead& read) {
    if (read.Read) ++FilesReadCount;
    History = History || read.ReadsHistory;
    for (std::string& warning : read.Warnings) Warn(std::move(warning));
    NoteNames(read);
    std::size_t repeated = 0;
    // Add answering false is counted as a repeated path. Files come here in name order, so the
    // earlier file's template is the one that stays.
    for (auto& c : read.Categories)
        if (!Matcher.Add(c.Path, std::move(c.Template))) ++repeated;
    if (WarnDuplicates && repeated > 0)
        Warn(read.Name + ": " + std::to_string(repeated) +
             (repeated == 1 ? " category repeats a path" : " categories repeat paths") +
             " loaded before; the first loaded stays");
    return read.Categories.size();
}

const std::string& TAIMLLoader::FileOf(const TAITemplate& tmpl) const {
    // A static string gives the no-file case something lasting to refer to. A reference to a real
    // name holds only until another name is added, since the list may then move.
    static const std::string none;
    return tmpl.File() != 0 && tmpl.File() <= FileNames.size() ? FileNames[tmpl.File() - 1] : none;
}

// In the text "ab\ncd", offset 4 passes the newline at 2, so the line is 2, its start is 3 and the
// column is 4 - 3 + 1 = 2. Columns count bytes, and offsets belong to the prepared text, not to
// the raw file.
void TAIMLLoader::TFileReader::Warn(std::size_t offset, const std::string& what) {
    offset = std::min(offset, FileText.size());
    // An offset before the counted place, as in the final warning at 0, starts the count over.
    if (offset < CountedTo) CountedTo = 0, CountedLine = 1, CountedLineStart = 0;
    for (; CountedTo < offset; ++CountedTo) {
        if (FileText[CountedTo] == '\n') {
            ++CountedLine;
            CountedLineStart = CountedTo + 1;
        }
    }
    Result.Warnings.push_back(Name + " line " + std::to_string(CountedLine) + ", column " +
                              std::to_string(offset - CountedLineStart + 1) + ": " + what);
}

TAIMLLoader::TFileRead TAIMLLoader::TFileReader::Run(std::string source) {
    Result.Read = true;
    Result.Name = Name;
    auto doc = std::make_shared<const TXmlDocument>(
        ParseXmlDocument(PrepareAimlSource(std::move(source))));
    // Only a view: doc must stay alive until the last Warn of this run.
    FileText = doc->Source;
    if (!doc->Failed) {
        Parser.Normalize = true;
        Parser.Attach(doc);
        // On this path categories are read only inside an aiml element; the fallback below takes
        // them wherever they stand in the text.
        while (Parser.Scan())
            if (IsTag(Parser, TXmlPartType::StartTag, "aiml")) ParseAiml();
        Parser.Clear();
    } else {
        // If reading by category adds a warning, that one already tells where the trouble is, and
        // the general one is left out.
        const std::size_t warnings = Result.Warnings.size();
        LoadByCategory(doc->Source);
        // The error lies outside every category: say where, once.
        if (Result.Warnings.size() == warnings)
            Warn(doc->ErrorOffset,
                 "not well-formed (" + doc->ErrorText + "); its categories were read one by one");
    }
    if (Stored == 0) Warn(0, "no category loaded from this file");
    return std::move(Result);
}

namespace {

// The next start tag named name (followed by white space, ">" or "/") at or after pos.
std::size_t FindStartTag(std::string_view text, std::string_view name, std::size_t pos) {
    // The name includes its "<". The character after it must end the tag name, so a search for
    // "<topic" steps over "<topics>". A name at the very end of the text is not a tag.
    for (;;) {
        pos = text.find(name, pos);
        if (pos == std::string_view::npos || pos + name.size() >= text.size())
            return std::string_view::npos;
        const char next = text[pos + name.size()];
        if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\n' ||
            next == '\r')
            return pos;
        pos += name.size();
    }
}

}  // namespace

void TAIMLLoader::TFileReader::LoadByCategory(const std::string& text) {
    const std::string_view all = text;
    std::string topic = "*";
    // Follows the topic tags between categories, in order.
    auto topics = [&](std::size_t from, std::size_t to) {
        for (;;) {
            // Cutting the text at its end only, not its start, keeps the found positions valid as
            // offsets in the whole text.
            std::size_t open = FindStartTag(all.substr(0, to), "<topic", from);
            std::size_t close = all.substr(0, to).find("</topic", from);
            if (open == std::string_view::npos && close == std::string_view::npos) return;
            if (open != std::string_view::npos &&
                (close == std::string_view::npos || open < close)) {
                std::size_t gt = all.find('>', open);
                if (gt == std::string_view::npos || gt >= to) return;
                TXmlParser tag;
                // A start tag alone is not well-formed, so an end tag is added to let the parser
                // read the name attribute.
                tag.LoadFromFragment(std::string(all.substr(open, gt + 1 - open)) + "</topic>");
                tag.Scan();
                topic = std::string(tag.AttributeValue("name"));
                from = gt + 1;
            } else {
                topic = "*";
                from = close + 7;
            }
        }
    };
    std::size_t pos = 0;
    for (;;) {
        const std::size_t start = FindStartTag(all, "<category", pos);
        // Topic tags in the gap before this category are applied first, so the category gets the
        // topic in force where it starts. Tags inside a category are not looked at.
        topics(pos, start == std::string_view::npos ? all.size() : start);
        if (start == std::string_view::npos) return;
        std::size_t end = all.find("</category>", start);
        const std::size_t next = FindStartTag(all, "<category", start + 9);
        // Taking the first end tag regardless would join a broken category to the one after it.
        // Going on from the next start tag loses only the broken one.
        if (end == std::string_view::npos || (next != std::string_view::npos && next < end)) {
            Warn(start, "category skipped: no </category> before the next category");
            if (next == std::string_view::npos) return;
            pos = next;
            continue;
        }
        end += 11;
        auto chunk = std::make_shared<const TXmlDocument>(
            ParseXmlFragment(std::string(all.substr(start, end - start))));
        if (chunk->Failed) {
            // The piece was parsed on its own, so its error offset counts from the category's
            // start.
            Warn(start + chunk->ErrorOffset, "category skipped: " + chunk->ErrorText);
        } else {
            ChunkBase = start;
            Topic = topic;
            Parser.Normalize = true;
            Parser.Attach(chunk);
            if (Parser.Scan() && IsTag(Parser, TXmlPartType::StartTag, "category")) ParseCategory();
            Parser.Clear();
            ChunkBase = 0;
        }
        pos = end;
    }
}

// Entered on the aiml start tag; returns at its end tag, so that Run can go on to a further aiml
// element. Topics do not nest: any topic end tag goes back to "*".
void TAIMLLoader::TFileReader::ParseAiml() {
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

bool TAIMLLoader::TFileReader::ParseCategory() {
    // Noted before scanning on, so that the warning points at the category's start and not at
    // where reading stopped.
    const std::size_t at = ChunkBase + Parser.CurStart();
    That = "*";
    Pattern.clear();
    Template.reset();
    HasPattern = HasTemplate = false;
    Why.clear();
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
        if (Keep) {
            std::string path;
            path.reserve(Pattern.size() + That.size() + Topic.size() + 16);
            // Pattern text is collected with a leading space, so the pattern HELLO with no that
            // and no topic gives " HELLO <that> * <topic> *".
            path.append(Pattern).append(" <that> ").append(That).append(" <topic> ").append(Topic);
            Result.Categories.push_back({std::move(path), std::move(Template)});
            ++Stored;
        }
        return true;
    }
    if (ok && Why.empty()) Why = HasPattern ? "it has no template" : "it has no pattern";
    Warn(at, "category skipped: " + Why);
    // Skips the rest of a dropped category so the caller resumes at the next one. If reading
    // already stopped on the end tag, scanning further would swallow the category that follows.
    if (!closed && !IsTag(Parser, TXmlPartType::EndTag, "category"))
        while (Parser.Scan())
            if (IsTag(Parser, TXmlPartType::EndTag, "category")) break;
    return false;
}

bool TAIMLLoader::TFileReader::ReadPattern() {
    Pattern.clear();
    HasPattern = true;
    while (Parser.Scan()) {
        switch (Parser.CurPartType()) {
            case TXmlPartType::Comment:
                break;
            case TXmlPartType::Content:
                // The space keeps the words on either side of a bot property, set or comment from
                // running together.
                Pattern += ' ';
                Pattern += Parser.CurContent();
                break;
            case TXmlPartType::EmptyTag:
                if (Parser.CurName() == "bot" && ReadBotProperty()) break;
                // ReadBotProperty may have given a more exact reason, which must not be
                // overwritten.
                if (Why.empty())
                    Why = "markup <" + std::string(Parser.CurName()) + "/> in its pattern";
                return false;
            case TXmlPartType::EndTag:
                if (Parser.CurName() == "pattern") return true;
                Why = "markup in its pattern";
                return false;
            case TXmlPartType::StartTag:
                if (Parser.CurName() == "set" && ReadSetWord(Pattern)) break;
                if (Why.empty()) Why = "markup in its pattern";
                return false;
            default:
                Why = "markup in its pattern";
                return false;
        }
    }
    return true;
}

bool TAIMLLoader::TFileReader::ReadThat() {
    That.clear();
    while (Parser.Scan()) {
        switch (Parser.CurPartType()) {
            case TXmlPartType::Comment:
                break;
            case TXmlPartType::Content:
                That += ' ';
                That += Parser.CurContent();
                break;
            case TXmlPartType::StartTag:
                // A set is accepted here as in a pattern, but a bot property is an empty tag and
                // falls to the default case, which drops the category.
                if (Parser.CurName() == "set" && ReadSetWord(That)) break;
                Why = "markup in its that";
                return false;
            case TXmlPartType::EndTag:
                if (Parser.CurName() != "that") {
                    Why = "markup in its that";
                    return false;
                }
                // A that of nothing but blanks means the same as none: any previous reply matches.
                if (TrimControl(That).empty()) That = "*";
                return true;
            default:
                Why = "markup in its that";
                return false;
        }
    }
    if (TrimControl(That).empty()) That = "*";
    return true;
}

// Entered on the set's start tag; on success its end tag has been consumed, so the caller's loop
// never meets it. The path is extended only on success.
bool TAIMLLoader::TFileReader::ReadSetWord(std::string& path) {
    // "<set>NAME</set>" becomes the one path word "<set>name</set>"; the template's
    // <set name="..."> has no place in a pattern.
    if (Parser.Attribute("name")) {
        Why = "markup in its pattern";
        return false;
    }
    std::string name;
    while (Parser.Scan()) {
        if (Parser.CurPartType() == TXmlPartType::Content) {
            name += Parser.CurContent();
        } else if (Parser.CurPartType() == TXmlPartType::EndTag && Parser.CurName() == "set") {
            name = std::string(TrimControl(name));
            // A space inside the name would split the path word in two.
            if (name.empty() || name.find(' ') != std::string::npos) break;
            // The path gets the folded name while Result.Sets keeps the written one for warnings:
            // " Color " adds "<set>color</set>" to the path and "Color" to the list.
            path += " <set>" + Utf8Fold(name) + "</set>";
            if (std::find(Result.Sets.begin(), Result.Sets.end(), name) == Result.Sets.end())
                Result.Sets.push_back(name);
            return true;
        } else if (Parser.CurPartType() != TXmlPartType::Comment) {
            break;
        }
    }
    Why = "a set in its pattern without a one-word name";
    return false;
}

bool TAIMLLoader::TFileReader::ReadBotProperty() {
    if (!Memory) return false;
    // The value becomes part of the stored path, so properties must be set before the AIML is
    // loaded; a later change does not reach patterns already read.
    std::string value = Memory->GetBotProperty(Parser.AttributeValue("name"));
    if (value.empty()) {
        Why = "its pattern names the undefined bot property \"" +
              std::string(Parser.AttributeValue("name")) + "\"";
        return false;
    }
    Pattern += ' ';
    Pattern += value;
    return true;
}

bool TAIMLLoader::TFileReader::ReadTemplate() {
    const std::size_t begin = Parser.CurFinal() + 1;
    // The template is kept as text: its parts are stepped over without reading their content.
    const TXmlDocument& doc = *Parser.Document();
    // A template may hold categories of its own (2.0 learn and learnf): their templates nest.
    int depth = 0;
    for (std::size_t i = Parser.Position() + 1; i < doc.Parts.size(); ++i) {
        const TXmlPart& part = doc.Parts[i];
        if ((part.Type == TXmlPartType::StartTag || part.Type == TXmlPartType::EmptyTag) &&
            doc.Name(part) == "map") {
            // The maps it names, for the load's check that each exists.
            Parser.SetPosition(i);
            if (const auto name = Parser.Attribute("name")) {
                std::string map(TrimControl(*name));
                if (!map.empty() &&
                    std::find(Result.Maps.begin(), Result.Maps.end(), map) == Result.Maps.end())
                    Result.Maps.push_back(std::move(map));
            }
        }
        if (part.Type == TXmlPartType::StartTag && doc.Name(part) == "template") ++depth;
        // With one nested template, its start makes depth 1 and its end finds 1 and lowers it to
        // 0; the outer end then finds 0 and closes. The decrement runs only for template end tags,
        // because the tests before it fail for other parts.
        if (part.Type == TXmlPartType::EndTag && doc.Name(part) == "template" && depth-- == 0) {
            // Leaves the parser on the end tag, so the caller's next Scan goes on behind the
            // template.
            Parser.SetPosition(i);
            const std::string_view text =
                std::string_view(doc.Source).substr(begin, part.Start - begin);
            if (!Result.ReadsHistory) Result.ReadsHistory = TemplateReadsHistory(text);
            Template = MakeTemplate(std::string(text), FileIndex);
            HasTemplate = true;
            return true;
        }
    }
    // Nothing after an unclosed template can be told apart from its content, so the rest of the
    // document is given up.
    Parser.SetPosition(doc.Parts.size());
    Why = "its template has no end tag";
    return false;
}

}  // namespace vesk
