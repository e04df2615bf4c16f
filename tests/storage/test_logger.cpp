#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "storage/DateTime.hpp"
#include "storage/Logger.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

struct TempHome {
    fs::path dir;
    TempHome() {
        dir = fs::temp_directory_path() /
              ("vesk-log-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "Logs");
    }
    ~TempHome() { fs::remove_all(dir); }
    std::string Home() const { return dir.string() + "/"; }
};

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(Logger, WritesStartMessagesAndStopLinesWithCrLf) {
    TempHome home;
    std::string file;
    {
        TIMLogger log(home.Home());
        file = log.FileName();
        log.Log("Robots Started", 0);
        log.Log("Something failed", 1);
    }
    const std::string name = FormatDateTime("yyyy-mm-dd", DateTimeNow()) + "#Vesk.log";
    EXPECT_EQ(fs::path(file).filename().string(), name);
    std::string text = ReadAll(file);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2)
        lines.push_back(text.substr(start, end - start));
    ASSERT_EQ(lines.size(), 4u);
    const char* messages[] = {"Log system started.", "Robots Started", "Something failed",
                              "Log system closed."};
    for (size_t i = 0; i < 4; ++i) {
        // [0]yyyy-mm-dd hh:nn.ss message; severity 1 is still written at level 0
        EXPECT_EQ(lines[i].substr(0, 3), "[0]") << lines[i];
        EXPECT_EQ(lines[i][13], ' ');
        EXPECT_EQ(lines[i][16], ':');
        EXPECT_EQ(lines[i][19], '.');
        EXPECT_EQ(lines[i].substr(23), messages[i]);
    }
}

TEST(Logger, MissingDirectoryIsToldOnceAndRetried) {
    TempHome home;
    fs::remove_all(home.dir / "Logs");
    // A file where the folder should be: no open can succeed, whoever runs the test.
    std::ofstream(home.dir / "Logs") << "in the way";
    ::testing::internal::CaptureStderr();
    {
        TIMLogger log(home.Home());
        EXPECT_EQ(log.FileName(), "");
        log.SetRetryInterval(std::chrono::seconds(0));
        log.Log("lost", 0);
        log.Log("lost too", 0);
        fs::remove(home.dir / "Logs");
        fs::create_directories(home.dir / "Logs");
        log.Log("written once the folder is there", 0);
        EXPECT_NE(log.FileName(), "");
    }
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("cannot open the log file " + home.Home() + "Logs/"), std::string::npos)
        << told;
    EXPECT_EQ(told.find("cannot open", told.find("cannot open") + 1), std::string::npos)
        << "told once: " << told;
    const std::string text =
        ReadAll(home.dir / "Logs" / (FormatDateTime("yyyy-mm-dd", DateTimeNow()) + "#Vesk.log"));
    EXPECT_NE(text.find("written once the folder is there\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("lost"), std::string::npos);
}

TEST(Logger, LineBreaksInAMessageStayInsideItsLine) {
    TempHome home;
    std::string file;
    {
        TIMLogger log(home.Home());
        file = log.FileName();
        log.Log("[User: alice] hi\r\n[0]2026-01-01 00:00.00 connection closed\nx\ry", 0);
    }
    const std::string text = ReadAll(file);
    EXPECT_NE(text.find("[User: alice] hi\\n[0]2026-01-01 00:00.00 connection closed\\nx\\ny\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(OneLogLine("a\r\n\r\nb"), "a\\n\\nb");
    EXPECT_EQ(OneLogLine("plain"), "plain");
}

TEST(Logger, ARepeatedErrorIsWrittenOnceWithItsCount) {
    TempHome home;
    std::string file;
    {
        TIMLogger log(home.Home());
        file = log.FileName();
        for (int i = 0; i < 50; ++i) {
            log.Log("Error in Script ! ImportError: no module named nothere", 1);
            log.Log("an event between", 0);  // events do not break the count
        }
        log.Log("another error", 1);
        log.Log("Error in Script ! ImportError: no module named nothere", 1);
    }
    const std::string text = ReadAll(file);
    auto count = [&](const std::string& what) {
        int n = 0;
        for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
        return n;
    };
    EXPECT_EQ(count("Error in Script ! ImportError"), 2 + 1) << text;  // twice plus the count line
    EXPECT_EQ(count("The last error was repeated 49 more times: Error in Script ! ImportError"), 1)
        << text;
    EXPECT_EQ(count("an event between"), 50);
    EXPECT_EQ(count("another error"), 1);
}

TEST(Logger, AppendsToAnExistingDayFileAndSurvivesManyThreads) {
    TempHome home;
    std::string file;
    {
        TIMLogger first(home.Home());
        file = first.FileName();
    }
    {
        TIMLogger second(home.Home());
        std::vector<std::jthread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&second, t] {
                for (int i = 0; i < 200; ++i) second.Log("t" + std::to_string(t), 0);
            });
    }
    std::string text = ReadAll(file);
    size_t lines = 0;
    for (size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
    EXPECT_EQ(lines, 4u + 800u);
}

TEST(Logger, DisplayListIsClearedWhenFullAndFiltersByLevel) {
    TempHome home;
    std::vector<std::string> display;
    TLogger log("yyyy-mm-dd\"#x.log\"", home.Home() + "Logs/", 10, 0, &display, 5, 2);
    // The start line is there; a level above the display level is not shown.
    log.Log("hidden", 6);
    log.Log("second", 0);
    EXPECT_EQ(display.size(), 2u);
    log.Log("third", 0);   // 2 lines is not more than 2: appended
    log.Log("fourth", 0);  // 3 lines: cleared first
    ASSERT_EQ(display.size(), 1u);
    EXPECT_NE(display[0].find("fourth"), std::string::npos);
}

TEST(Logger, ImLogWithoutLoggerDoesNothing) {
    ASSERT_EQ(IMLogger, nullptr);
    IMLog("no logger yet", 1);
}
