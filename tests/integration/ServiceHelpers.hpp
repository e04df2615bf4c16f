#pragma once

// Small helpers of the tests that run the real service: counting, waiting, reading the
// database and the day's log of a home.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "LabProcess.hpp"

namespace vesk::test {

// How often what occurs in text.
inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

// Polls condition until it holds; false after limit.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The first column of the first row of sql in the home's database, or -1.
inline std::int64_t QueryNumber(const std::string& home, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((home + "data/VeskDB.db").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

// Today's log of the home.
inline std::string TodaysLog(const std::string& home) {
    char day[32];
    std::time_t t = std::time(nullptr);
    std::strftime(day, sizeof day, "%Y-%m-%d", std::localtime(&t));
    return ReadFile(home + "Logs/" + day + "#Vesk.log");
}

}  // namespace vesk::test
