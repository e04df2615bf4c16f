#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/XmlParser.hpp"

namespace vesk {

class TAIMemory;
class TAISimpleSubstituter;
class TAIMLLoader;

// Reads the bot's start-up file: bot properties, learn entries, sentence splitters and input
// substitutions, in document order.
class TBotLoader {
  public:
    // The parts of the engine the start-up file fills.
    TBotLoader(TAIMemory& memory, TAISimpleSubstituter& substituter, TAIMLLoader& loader,
               std::string& splitters);

    // Reads the file; does nothing once a learn entry has been carried out. A missing file
    // loads nothing.
    void Load(const std::string& fileName);
    bool Loaded() const { return LoadedFlag; }
    // The bot folders the file names ("<folder>" inside "<bot>", relative to the home).
    const std::vector<std::string>& Folders() const { return FolderList; }
    // Why the last Load could not read its whole file (missing, not well-formed); empty when
    // it could.
    const std::string& LoadError() const { return Problem; }

  private:
    void Run();
    bool ParseBot();
    bool ParseProperty();
    bool ParseLearn();
    bool ParseFolder();
    bool ParseSplitters();
    bool ParseSubstitutions();

    TAIMemory& Memory;
    TAISimpleSubstituter& Substituter;
    TAIMLLoader& Loader;
    std::string& Splitters;
    bool LoadedFlag = false;
    std::vector<std::string> FolderList;
    std::string Problem;
    TXmlParser Parser;
};

}  // namespace vesk
