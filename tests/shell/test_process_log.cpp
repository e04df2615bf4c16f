// The process's log: IMLog and the sink the roles hand out follow IMLogger, which the process
// instances make and end, and drop what comes while there is none.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/StartUp.hpp"
#include "storage/TempHome.hpp"

namespace vesk {
namespace {

std::string ReadAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ProcessLog, FollowsTheProcessLoggerWhileItExists) {
    ASSERT_EQ(IMLogger, nullptr);
    IMLog("no logger yet", TLogSeverity::Error);
    ProcessLog().Log("nor here", TLogSeverity::Error);
    EXPECT_EQ(ProcessLog().FileName(), "");

    test::TTempDir home;
    std::filesystem::create_directories(home.Path + "Logs");
    IMLogger = std::make_unique<TIMLogger>(home.Path, false);
    IMLog("through IMLog");
    ProcessLog().Log("through the sink", TLogSeverity::Warning);
    IMLog("a debug line", TLogSeverity::Debug);  // debug lines are off
    const std::string file = ProcessLog().FileName();
    EXPECT_EQ(file, IMLogger->FileName());
    IMLogger.reset();
    ProcessLog().Log("after the end", TLogSeverity::Error);

    const std::string text = ReadAll(file);
    EXPECT_NE(text.find("through IMLog"), std::string::npos) << text;
    EXPECT_NE(text.find("through the sink"), std::string::npos) << text;
    for (const char* absent : {"no logger yet", "nor here", "a debug line", "after the end"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in " << text;
}

}  // namespace
}  // namespace vesk
