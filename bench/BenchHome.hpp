// A home in a temporary folder with a database built from the shipped schema, removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "storage/HomeInit.hpp"
#include "storage/f_IMDatabase.hpp"

namespace vesk::bench {

struct TBenchHome {
    std::string Dir;
    std::unique_ptr<TIMDatabase> Db;

    TBenchHome() {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "vesk-bench-XXXXXX").string();
        Dir = mkdtemp(pattern.data());
        fs::create_directories(Dir + "/template/data");
        fs::copy_file(std::string(VESK_SOURCE_DIR) + "/home/data/schema.sql",
                      Dir + "/template/data/schema.sql");
        InitHome(Dir + "/home", Dir + "/template", {});
        Db = std::make_unique<TIMDatabase>(Dir + "/home/data/VeskDB.db");
    }
    ~TBenchHome() {
        Db.reset();
        std::filesystem::remove_all(Dir);
    }
    TBenchHome(const TBenchHome&) = delete;
    TBenchHome& operator=(const TBenchHome&) = delete;
};

}  // namespace vesk::bench
