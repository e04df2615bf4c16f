#pragma once

// Shared by the script host tests: a temporary home with a live log, and record builders.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/f_IMTransmitPacket.hpp"
#include "core/f_VeskDefines.hpp"
#include "storage/Logger.hpp"

namespace vesk::test {

// A packet for an ordinary message from "alice" to "robot1" (owner "boss"): "hello world".
inline TIMTransmitPacket MessagePacket(const std::function<void(TIMContactInfo&)>& adjust = {}) {
    auto record = std::make_unique<TIMContactInfo>();
    record->Kind = mkMessage;
    record->UserID = "alice";
    record->RobotID = "robot1";
    record->Owner = "boss";
    record->Provider = ptYahoo;
    record->Introduce = TIntroduce::Seen;
    record->HWNDApp = 77;
    record->RAWInstantMessage = "hello world";
    record->MessageText = "hello world";
    record->ListParam = {"hello", "world"};
    if (adjust) adjust(*record);
    return TIMTransmitPacket{nullptr, std::move(record)};
}

inline void MakeOwner(TIMContactInfo& record) {
    record.UserID = record.Owner;
    record.Flags |= cfOwner;
}

// A temporary home with the system log open in it.
class PythonHostTest : public ::testing::Test {
  protected:
    // Made before the fixture's members, so they may hold hosts that log.
    PythonHostTest() {
        Home = std::filesystem::temp_directory_path() /
               ("vesk-python-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(Home);
        std::filesystem::create_directories(Home / "Logs");
        std::filesystem::create_directories(Home / "Scripts");
        Logger = std::make_unique<TIMLogger>(Home.string() + "/");
    }

    ~PythonHostTest() override {
        Logger.reset();
        std::filesystem::remove_all(Home);
    }

    // The log lines (CR LF separated) that contain the text.
    std::vector<std::string> LogLines(const std::string& containing) const {
        std::ifstream in(Logger->FileName(), std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find("\r\n", start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (line.find(containing) != std::string::npos) lines.push_back(line);
            start = end + 2;
        }
        return lines;
    }

    void WriteHomeScript(const std::string& text) const {
        std::ofstream(Home / "Scripts" / "Script.py", std::ios::binary) << text;
    }

    std::filesystem::path Home;
    std::unique_ptr<TIMLogger> Logger;
};

}  // namespace vesk::test
