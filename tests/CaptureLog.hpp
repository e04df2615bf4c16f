#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/Logger.hpp"

namespace vesk::test {

// A log that keeps every line it is given, for tests that check what a part logs.
class TCaptureLog : public TLogSink {
  public:
    void Log(const std::string& message, TLogSeverity severity) override {
        if (severity == TLogSeverity::Debug && !Debug) return;
        std::lock_guard guard(Lock);
        Entries.push_back(message);
    }
    bool WantsDebug() const override { return Debug; }

    void Clear() {
        std::lock_guard guard(Lock);
        Entries.clear();
    }
    std::vector<std::string> Lines() const {
        std::lock_guard guard(Lock);
        return Entries;
    }
    // The lines joined, one per line.
    std::string Text() const {
        std::string text;
        for (const auto& line : Lines()) text += line + "\n";
        return text;
    }
    // How many lines hold part.
    int Count(const std::string& part) const {
        int n = 0;
        for (const auto& line : Lines()) n += line.find(part) != std::string::npos;
        return n;
    }
    // Waits (generously) until a line holds part.
    bool Await(const std::string& part,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Count(part) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    bool Debug = false;  // debug lines are kept too

  private:
    mutable std::mutex Lock;
    std::vector<std::string> Entries;
};

}  // namespace vesk::test
