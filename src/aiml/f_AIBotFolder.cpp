// Reading a bot folder in the layout the hosted platforms use: JSON arrays for sets, maps,
// substitutions, properties and default predicates, then the AIML files.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "aiml/f_AISets.hpp"

#include "aiml/f_AIAIMLLoader.hpp"
#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "storage/TextCase.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A problem with a file, told with its line.
struct TFileProblem : std::runtime_error {
    // The line goes in front of the text because LoadFolder logs what() right after the file name.
    TFileProblem(std::size_t line, const std::string& what)
        : std::runtime_error("line " + std::to_string(line) + ": " + what) {}
};

std::size_t LineAt(const std::string& text, std::size_t offset) {
    offset = std::min(offset, text.size());
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// The files of a folder with an extension, in name order.
std::vector<fs::path> FilesOf(const fs::path& dir, const std::string& extension) {
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code overloads keep a missing folder from throwing: it simply gives no files, so
    // each subfolder of a bot is optional.
    if (!fs::is_directory(dir, ec)) return files;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_regular_file(ec) && entry.path().extension() == extension)
            files.push_back(entry.path());
    // directory_iterator gives no fixed order; sorting makes it repeatable which file is applied
    // last.
    std::sort(files.begin(), files.end());
    return files;
}

// A JSON array of entries, each an array of strings (a bare string is an entry of one).
std::vector<std::vector<std::string>> ReadEntries(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw TFileProblem(1, "cannot be read");
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // The library counts bytes from 1, so 1 is taken off to get an offset; 0 is kept as it is.
        const std::size_t at = e.byte > 0 ? e.byte - 1 : 0;
        std::string why = e.what();
        // Cuts the library's own prefix, which has a position of its own, so that the log line
        // names the place once.
        if (auto pos = why.find("syntax error"); pos != std::string::npos) why.erase(0, pos);
        throw TFileProblem(LineAt(text, at), why);
    }
    if (!doc.is_array()) throw TFileProblem(1, "not a JSON array");
    std::vector<std::vector<std::string>> entries;
    std::size_t index = 0;
    for (const auto& item : doc) {
        ++index;
        std::vector<std::string> entry;
        if (item.is_string()) {
            entry.push_back(item.get<std::string>());
        } else if (item.is_array()) {
            for (const auto& part : item) {
                if (!part.is_string())
                    throw TFileProblem(1, "entry " + std::to_string(index) + " holds a non-text");
                entry.push_back(part.get<std::string>());
            }
        } else {
            throw TFileProblem(1, "entry " + std::to_string(index) + " is not an array");
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::pair<std::string, std::string>> ReadPairs(const fs::path& file) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t index = 0;
    for (auto& entry : ReadEntries(file)) {
        ++index;
        // One wrong entry, a bare string included, refuses the whole file, not just that entry.
        if (entry.size() != 2)
            throw TFileProblem(1, "entry " + std::to_string(index) + " is not a pair");
        pairs.emplace_back(std::move(entry[0]), std::move(entry[1]));
    }
    return pairs;
}

}  // namespace

std::size_t TAIEngine::LoadFolder(const std::string& folder) {
    const fs::path dir = fs::path(HomeDir) / folder;
    if (!LearnFolder) LearnFolder = folder;
    // Reads one kind of file; a broken one is told and skipped.
    auto each = [&](const std::string& sub, const std::string& extension, auto&& take) {
        for (const fs::path& file : FilesOf(dir / sub, extension)) {
            try {
                take(file);
            } catch (const std::exception& e) {
                Log.Log("Bot file " + file.string() + " " + e.what() + ": skipped",
                        TLogSeverity::Error);
            }
        }
    };
    each("system", ".properties", [&](const fs::path& file) {
        for (const auto& [name, value] : ReadPairs(file)) AIMemory->SetBotProperty(name, value);
    });
    each("system", ".pdefaults", [&](const fs::path& file) {
        for (const auto& [name, value] : ReadPairs(file))
            TAIMemory::SetListValue(PredicateDefaults, name, value);
    });
    each("sets", ".set",
         [&](const fs::path& file) { Sets.Add(file.stem().string(), ReadEntries(file)); });
    each("maps", ".map",
         [&](const fs::path& file) { Maps.Add(file.stem().string(), ReadPairs(file)); });
    each("substitutions", ".substitution", [&](const fs::path& file) {
        auto pairs = ReadPairs(file);
        const std::string kind = file.stem().string();
        auto& slot = Substitutions[kind];
        if (!slot) slot = std::make_unique<TAISimpleSubstituter>();
        // The normal ones are the input substitutions: they replace the start-up file's.
        TAISimpleSubstituter& substituter = kind == "normal" ? *AISubstituter : *slot;
        substituter.Clear();
        for (auto& [find, replace] : pairs)
            substituter.AddSubstitution(std::move(find), std::move(replace));
    });
    // A folder's sentence splitters are its "sentence-splitters" property, else those of the
    // start-up file that named it, else the usual ones.
    if (const std::string own = AIMemory->GetBotProperty("sentence-splitters"); !own.empty())
        SentenceSplitters = own;
    else if (SentenceSplitters.empty())
        SentenceSplitters = ".!?";
    Folder = true;
    std::string mask = folder;
    if (!mask.empty() && mask.back() != '/') mask += '/';
    AIMLLoader->SetWarnDuplicates(true);
    const std::size_t loaded = AIMLLoader->Load(mask + "aiml/*.aiml");
    AIMLLoader->SetWarnDuplicates(false);
    WarnUndefined();
    return loaded;
}

void TAIEngine::WarnUndefined() {
    // One warning for each set or map named and never defined, however often it is named.
    for (const auto& [name, file] : AIMLLoader->SetsNamed())
        if (!Sets.Has(name) && Warned.insert("set " + Utf8Fold(name)).second)
            AIMLLoader->Warn(file + ": the set \"" + name + "\" is not defined");
    for (const auto& [name, file] : AIMLLoader->MapsNamed())
        if (!Maps.Has(name) && Warned.insert("map " + Utf8Fold(name)).second)
            AIMLLoader->Warn(file + ": the map \"" + name + "\" is not defined");
}

}  // namespace vesk
