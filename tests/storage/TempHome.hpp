#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "storage/HomeInit.hpp"

namespace vesk::test {

// A directory of its own under /tmp, removed with everything in it at the end.
class TTempDir {
  public:
    TTempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vesk-storage-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        Path = pattern + "/";
    }
    ~TTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(Path, ec);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    std::string Path;  // ends with "/"
};

// A home whose database is built from the project's schema and nothing else.
class TTempHome : public TTempDir {
  public:
    TTempHome() {
        namespace fs = std::filesystem;
        fs::create_directories(Template.Path + "data");
        fs::copy_file(std::string(VESK_SOURCE_DIR) + "/home/data/schema.sql",
                      Template.Path + "data/schema.sql");
        InitHome(Path, Template.Path, {});
    }
    std::string DatabaseFile() const { return Path + "data/VeskDB.db"; }

  private:
    TTempDir Template;
};

}  // namespace vesk::test
