// The real `vesk -service` against the lab server: a sender's answers keep the order of its
// messages whichever way each one takes (a built-in command answered at once, or the script),
// every log entry is one whole line, old day files go at the day roll, SIGHUP reopens a moved
// log file, and conversations stay out of the journal unless asked for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceHelpers.hpp"

using namespace vesk::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// "nap..." takes a while in the script; the answer names the message. (Runs of two senders may
// overlap, and the script's globals are shared: the message is read from the variable.)
const char* const kNapScript =
    "import time\n"
    "import Vesk\n"
    "if UserID.Value:\n"
    "    if RAWInstantMessage.Value.startswith('nap'):\n"
    "        time.sleep(0.3)\n"
    "    Vesk.InstantMessage('said ' + RAWInstantMessage.Value)\n";

class ConversationLogTest : public TLabHomeTest {
  protected:
    void PrepareHome() override { std::ofstream(Home + "Scripts/Script.py") << kNapScript; }

    // The day files of the log, by name.
    std::vector<std::string> DayFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Home + "Logs"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // A day file last written days ago.
    void OldDayFile(const std::string& name, int days) {
        const std::string path = Home + "Logs/" + name;
        std::ofstream(path) << "[0]2000-01-01 00:00.00 old\r\n";
        const std::time_t then = std::time(nullptr) - days * 24 * 3600;
        const struct utimbuf times { then, then };
        ASSERT_EQ(::utime(path.c_str(), &times), 0);
    }
};

// "[0]yyyy-mm-dd hh:nn.ss " and the entry, ending with CR LF; nothing else in the file.
void ExpectWholeLines(const std::string& text) {
    static const std::regex line(R"(\[0\]\d{4}-\d\d-\d\d \d\d:\d\d\.\d\d [^\r\n]*)");
    std::size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos)
            << "an entry without its line end: " << text.substr(start);
        const std::string entry = text.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(entry, line)) << entry;
        start = end + 2;
        ++lines;
    }
    EXPECT_GT(lines, 0);
}

}  // namespace

TEST_F(ConversationLogTest, ASendersAnswersKeepTheOrderOfItsMessagesAndEachEntryIsOneLine) {
    StartService();
    const std::vector<std::string> messages = {"nap1", "/date", "hi",   "/time",
                                               "nap2", "/date", "/time"};
    const std::vector<std::string> expected = {
        "robot1: said nap1",      "robot1: Gregorian : ", "robot1: said hi",
        "robot1: Server Time : ", "robot1: said nap2",    "robot1: Gregorian : ",
        "robot1: Server Time : "};
    // Two senders at once, each keeping its own order.
    std::vector<std::string> other;
    std::thread second([&] { other = Chat("boss", "robot1", messages, 7, 30); });
    const std::vector<std::string> got = Chat("alice", "robot1", messages, 7, 30);
    second.join();
    const std::vector<std::string>* both[] = {&got, &other};
    for (const std::vector<std::string>* answers : both) {
        ASSERT_EQ(answers->size(), expected.size()) << ::testing::PrintToString(*answers);
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ((*answers)[i].rfind(expected[i], 0), 0u)
                << ::testing::PrintToString(*answers);
    }
    EXPECT_EQ(StopService(), 0) << Service->Text();
    const std::string log = Log();
    ExpectWholeLines(log);
    EXPECT_EQ(Count(log, "[User: alice] [Receive: "), 7) << log;
    // The owner also has each robot's greeting at its login.
    EXPECT_EQ(Count(log, "[User: boss] [Receive: ") - Count(log, "[Receive: ] [Send:Vesk Started"),
              7)
        << log;
    EXPECT_EQ(Count(log, "[Receive: nap2] [Send:said nap2\\n"), 2) << log;
}

// The service's clock is put just before local midnight (a time zone a few seconds short of
// it): the files written more than LogKeepDays days ago go at the roll, the others stay.
TEST_F(ConversationLogTest, DayFilesOlderThanTheLimitGoAtTheDayRoll) {
    Vesk({"settings", "LogKeepDays", "30"});
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    const int secondOfDay = utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
    // Local time 23:59:52 now: east of UTC by this much.
    const int east = ((86400 - 8 - secondOfDay) % 86400 + 86400) % 86400;
    char tz[64];
    std::snprintf(tz, sizeof tz, "TZ=VTZ-%02d:%02d:%02d", east / 3600, east / 60 % 60, east % 60);
    StartService({}, {tz});
    ASSERT_FALSE(Chat("alice", "robot1", {"/date"}, 1).empty());
    // Written after the start's own purge, so only the roll can remove them.
    OldDayFile("2000-01-01#Vesk.log", 40);
    OldDayFile("2000-01-02#Vesk.log", 10);
    const std::vector<std::string> before = DayFiles();
    ASSERT_EQ(before.size(), 3u) << ::testing::PrintToString(before);
    std::this_thread::sleep_for(10s);  // past midnight in the service's time zone
    ASSERT_FALSE(Chat("alice", "robot1", {"/date"}, 1).empty());
    ASSERT_TRUE(
        WaitUntil([&] { return DayFiles().size() == 3 && DayFiles()[0] != before[0]; }, 10s))
        << ::testing::PrintToString(DayFiles());
    const std::vector<std::string> after = DayFiles();
    EXPECT_EQ(after[0], "2000-01-02#Vesk.log");
    EXPECT_EQ(after[1], before[2]);  // yesterday's file stays
    EXPECT_NE(after[2], before[2]);  // the new day's file
    EXPECT_NE(ReadFile(Home + "Logs/" + after[2]).find("[Receive: /date]"), std::string::npos);
    EXPECT_EQ(StopService(), 0);
}

TEST_F(ConversationLogTest, HangUpReopensALogFileMovedAway) {
    StartService();
    ASSERT_FALSE(Chat("alice", "robot1", {"/date"}, 1).empty());
    const std::vector<std::string> files = DayFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string day = Home + "Logs/" + files[0];
    fs::rename(day, Dir.Path + "moved.log");
    Service->Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(day); }, 10s)) << "no new file after SIGHUP";
    ASSERT_FALSE(Chat("alice", "robot1", {"/time"}, 1).empty());
    EXPECT_EQ(StopService(), 0);
    EXPECT_NE(ReadFile(day).find("[Receive: /time]"), std::string::npos) << ReadFile(day);
    const std::string moved = ReadFile(Dir.Path + "moved.log");
    EXPECT_NE(moved.find("[Receive: /date]"), std::string::npos);
    EXPECT_EQ(moved.find("[Receive: /time]"), std::string::npos);
}

// With the log copied to stderr (the journal), users' messages and answers stay out of it
// unless JournalConversations says otherwise; the day file has them either way.
TEST_F(ConversationLogTest, ConversationsStayOutOfTheJournalUnlessAsked) {
    for (const char* setting : {"0", "1"}) {
        SCOPED_TRACE(setting);
        Vesk({"settings", "JournalConversations", setting});
        StartService({"--log-stderr"});
        ASSERT_FALSE(Chat("alice", "robot1", {"/date"}, 1).empty());
        EXPECT_EQ(StopService(), 0);
        const std::string journal = Service->Text();
        EXPECT_NE(journal.find("<6>Robots Started"), std::string::npos) << journal;
        const bool copied = journal.find("<6>[Robot: robot1] [User: alice]") != std::string::npos;
        EXPECT_EQ(copied, std::string(setting) == "1") << journal;
        EXPECT_NE(Log().find("[Robot: robot1] [User: alice]"), std::string::npos);
    }
}
