/*
 * Tests the log from its entry format to its behaviour when the disk fails. A test usually opens a
 * TIMLogger on a temporary home inside an inner scope, logs, and reads the day file after the
 * scope ends, because construction writes the start line and destruction the stop line, and both
 * are part of the expected counts. Failure tests put an obstacle in the way, take it away while
 * the logger lives, and check that the loss is told once and counted. Tests that turn on the
 * process-wide stderr or debug switches turn them off again.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "storage/DateTime.hpp"
#include "storage/Logger.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

struct TempHome {
    fs::path dir;
    // The process id and the test's name keep runs side by side apart, and leftovers of an earlier
    // run are removed first. It has to be created inside a running test, as current_test_info() is
    // null elsewhere.
    TempHome() {
        dir = fs::temp_directory_path() /
              ("vesk-log-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "Logs");
    }
    ~TempHome() { fs::remove_all(dir); }
    // Ends in a slash because paths are made by plain appending, as in Home() + "Logs/".
    std::string Home() const { return dir.string() + "/"; }
};

// Binary mode keeps the CR LF pairs as they are. A file that cannot be opened reads as empty text,
// so a missing log shows up as missing lines.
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
        log.Log("Robots Started", TLogSeverity::Event);
        log.Log("Something failed", TLogSeverity::Error);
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
    // The prefix has a fixed width: the level takes 0 to 2, the date 3 to 12, a space 13, the time
    // 14 to 21 and a space 22, so the message begins at 23. Other tests here cut at the same
    // place.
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
        // The start line is already the first entry that fails, and it counts among the lost ones
        // below.
        TIMLogger log(home.Home());
        EXPECT_EQ(log.FileName(), "");
        // With no wait between attempts, each entry tries to open the file again. With a longer
        // interval, the entry logged right after the folder is back might not be written.
        log.SetRetryInterval(std::chrono::seconds(0));
        log.Log("lost", TLogSeverity::Event);
        log.Log("lost too", TLogSeverity::Event);
        fs::remove(home.dir / "Logs");
        fs::create_directories(home.dir / "Logs");
        log.Log("written once the folder is there", TLogSeverity::Event);
        EXPECT_NE(log.FileName(), "");
    }
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("cannot open the log file " + home.Home() + "Logs/"), std::string::npos)
        << told;
    // Looks for a second occurrence, starting one character after the first: three entries failed,
    // yet the message may appear just once.
    EXPECT_EQ(told.find("cannot open", told.find("cannot open") + 1), std::string::npos)
        << "told once: " << told;
    const std::string text =
        ReadAll(home.dir / "Logs" / (FormatDateTime("yyyy-mm-dd", DateTimeNow()) + "#Vesk.log"));
    EXPECT_NE(text.find("written once the folder is there\r\n"), std::string::npos) << text;
    // The entries themselves are gone; how many were lost is told once the file is there.
    EXPECT_EQ(text.find("] lost"), std::string::npos) << text;
    // The three are the start line, "lost" and "lost too".
    EXPECT_NE(text.find("3 log entries were lost (the log file could not be opened)"),
              std::string::npos)
        << text;
}

TEST(Logger, LineBreaksInAMessageStayInsideItsLine) {
    TempHome home;
    std::string file;
    {
        TIMLogger log(home.Home());
        file = log.FileName();
        // The text carries what looks like the start of another entry. Were its line breaks
        // written as they are, a reader could not tell it from a real one; a CR LF pair, a lone LF
        // and a lone CR each become one visible \n.
        log.Log("[User: alice] hi\r\n[0]2026-01-01 00:00.00 connection closed\nx\ry",
                TLogSeverity::Event);
    }
    const std::string text = ReadAll(file);
    EXPECT_NE(text.find("[User: alice] hi\\n[0]2026-01-01 00:00.00 connection closed\\nx\\ny\r\n"),
              std::string::npos)
        << text;
    // Pairs are replaced one by one and not merged, so an empty line inside a message remains
    // visible.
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
            log.Log("Error in Script ! ImportError: no module named nothere", TLogSeverity::Error);
            log.Log("an event between", TLogSeverity::Event);  // events do not break the count
        }
        // A different error ends the run: the first of the 50 was written at once, and the other
        // 49 now become a count line. The same text logged after that starts anew and is written
        // in full.
        log.Log("another error", TLogSeverity::Error);
        log.Log("Error in Script ! ImportError: no module named nothere", TLogSeverity::Error);
    }
    const std::string text = ReadAll(file);
    auto count = [&](const std::string& what) {
        int n = 0;
        for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
        return n;
    };
    // The count line quotes the error, so the text is found three times for two full entries.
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
        // Declared after the logger, so the threads are joined by their destructors before the
        // logger is destroyed; swapping the two would let them log into a dead object.
        std::vector<std::jthread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&second, t] {
                for (int i = 0; i < 200; ++i)
                    second.Log("t" + std::to_string(t), TLogSeverity::Event);
            });
    }
    std::string text = ReadAll(file);
    size_t lines = 0;
    for (size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
    // Two loggers, one after the other, write a start and a stop line each, which makes 4; four
    // threads with 200 entries each add 800. Fewer would mean that the second one overwrote the
    // file or that entries ran together.
    EXPECT_EQ(lines, 4u + 800u);
}

TEST(Logger, DisplayListIsClearedWhenFullAndFiltersByLevel) {
    TempHome home;
    std::vector<std::string> display;
    // The last two arguments are the display level, 5, and the number of lines above which the
    // list is cleared, 2. The list belongs to the test and must outlive the logger, which keeps
    // adding to it.
    TLogger log("yyyy-mm-dd\"#x.log\"", home.Home() + "Logs/", 10, 0, &display, 5, 2);
    // The start line is there; a level above the display level is not shown.
    log.Log("hidden", 6);
    log.Log("second", 0);
    EXPECT_EQ(display.size(), 2u);
    log.Log("third", 0);   // 2 lines is not more than 2: appended
    log.Log("fourth", 0);  // 3 lines: cleared first
    // The list held the start line, "second" and "third", so it was emptied before "fourth" went
    // in.
    ASSERT_EQ(display.size(), 1u);
    EXPECT_NE(display[0].find("fourth"), std::string::npos);
}

namespace {

// Splits at CR LF and marks whatever follows the last one as TORN, so an unfinished entry breaks
// both the line count and the check for "[0]" instead of passing unnoticed.
std::vector<std::string> CrLfLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    if (start != text.size()) lines.push_back("TORN:" + text.substr(start));
    return lines;
}

// Gives the day file's path without a logger, so that a test can put something in its place before
// the log is opened.
std::string DayFile(const TempHome& home) {
    return (home.dir / "Logs" / (FormatDateTime("yyyy-mm-dd", DateTimeNow()) + "#Vesk.log"))
        .string();
}

}  // namespace

TEST(LoggerJournal, EveryEntryGoesToStderrWithItsPriorityOnOneLine) {
    TempHome home;
    // Switched on before the logger exists and off only after it is gone, so that the start and
    // stop lines are captured as well.
    SetLogToStderr(true);
    ::testing::internal::CaptureStderr();
    std::string file;
    {
        TIMLogger log(home.Home());
        file = log.FileName();
        log.Log("Robots Started", TLogSeverity::Event);
        log.Log("Robot r1: connect failed", TLogSeverity::Error);
        log.Log("Warning: other users can read x", TLogSeverity::Warning);
        log.Log("two\nlines", TLogSeverity::Event);
    }
    const std::string told = ::testing::internal::GetCapturedStderr();
    SetLogToStderr(false);
    // The number in angle brackets is the syslog priority that the journal reads from the start of
    // a line: 3 error, 4 warning, 6 information, 7 debug. A line break inside a message must be
    // escaped here too, or its second half would become an entry without a priority.
    EXPECT_EQ(told,
              "<6>Log system started.\n<6>Robots Started\n<3>Robot r1: connect failed\n"
              "<4>Warning: other users can read x\n<6>two\\nlines\n<6>Log system closed.\n");
    // The day file is as it always was.
    const auto lines = CrLfLines(ReadAll(file));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2].substr(0, 3), "[0]");
    EXPECT_EQ(lines[2].substr(23), "Robot r1: connect failed");
}

TEST(LoggerJournal, DebugLinesOnlyWhileTheyAreOn) {
    TempHome home;
    SetLogToStderr(true);
    ::testing::internal::CaptureStderr();
    {
        TIMLogger log(home.Home());
        log.Log("hidden", TLogSeverity::Debug);
        // The switch takes effect on a logger that is already open, as it is looked at for each
        // entry. It is process-wide, so it has to be off again before the next test.
        SetLogDebug(true);
        log.Log("shown", TLogSeverity::Debug);
        // Debug lines are never counted as repeats of an error.
        log.Log("shown", TLogSeverity::Debug);
        SetLogDebug(false);
        log.Log("hidden again", TLogSeverity::Debug);
    }
    const std::string told = ::testing::internal::GetCapturedStderr();
    SetLogToStderr(false);
    EXPECT_EQ(told, "<6>Log system started.\n<7>shown\n<7>shown\n<6>Log system closed.\n");
}

TEST(LoggerJournal, StderrIsTheJournalOnlyWhenJournalStreamNamesIt) {
    struct stat st {};
    ASSERT_EQ(::fstat(2, &st), 0);
    // JOURNAL_STREAM holds the device and inode of the stream that systemd connected, as
    // "device:inode". Comparing them with descriptor 2 tells whether stderr still goes there or
    // was redirected since.
    const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    // The second value differs by one in the inode alone, so both halves have to match. Text that
    // is no such pair, and an empty value, mean no journal and are not errors.
    for (const auto& [value, expected] : std::vector<std::pair<std::string, bool>>{
             {mine, true}, {other, false}, {"garbage", false}, {"", false}}) {
        ::setenv("JOURNAL_STREAM", value.c_str(), 1);
        EXPECT_EQ(StderrIsJournal(), expected) << value;
    }
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(StderrIsJournal());
}

TEST(Logger, WaitsAreShownInPeoplesUnits) {
    using std::chrono::milliseconds;
    // A wait that is not a whole number of seconds stays in milliseconds, hence 1500 ms. Otherwise
    // the larger units come first and zero parts are left out: 7500000 ms is 2 x 3600000 + 5 x
    // 60000, so 2 h 5 min.
    const std::pair<long long, const char*> cases[] = {
        {500, "500 ms"},    {1000, "1 s"},    {1500, "1500 ms"},
        {30000, "30 s"},    {60000, "1 min"}, {90000, "1 min 30 s"},
        {600000, "10 min"}, {3600000, "1 h"}, {7500000, "2 h 5 min"}};
    for (const auto& [ms, text] : cases) EXPECT_EQ(WaitText(milliseconds(ms)), text) << ms;
}

// The day file on a device that is always full: each failed entry is counted, the failure is
// told once, and once the file can be written the count comes first.
TEST(LoggerFullDisk, FailedWritesAreToldOnceCountedAndReportedWhenWritingWorksAgain) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempHome home;
    const std::string file = DayFile(home);
    // Opening /dev/full succeeds and each write fails with "No space left on device", so this
    // reaches the write failure and not the open failure tested above.
    fs::create_symlink("/dev/full", file);
    ::testing::internal::CaptureStderr();
    {
        TIMLogger log(home.Home());
        log.Log("lost one", TLogSeverity::Event);
        log.Log("lost two", TLogSeverity::Error);
        // The logger may still hold the device open, so it has to go back to the path to get the
        // real file; writing on to the old descriptor would go on failing.
        fs::remove(file);  // space again: the link goes, the next entry makes a real file
        log.Log("written again", TLogSeverity::Event);
    }
    const std::string told = ::testing::internal::GetCapturedStderr();
    const std::string what = "cannot write to the log file " + file + ": No space left on device";
    EXPECT_NE(told.find(what), std::string::npos) << told;
    EXPECT_EQ(told.find("cannot write", told.find("cannot write") + 1), std::string::npos)
        << "told once: " << told;
    const auto lines = CrLfLines(ReadAll(file));
    // The file holds the note, the entry and the stop line. The start line is missing because it
    // was the first of the three lost entries.
    ASSERT_EQ(lines.size(), 3u) << ReadAll(file);
    EXPECT_EQ(lines[0].substr(23),
              "Log writing works again; 3 log entries were lost (No space left on device)");
    EXPECT_EQ(lines[1].substr(23), "written again");
    EXPECT_EQ(lines[2].substr(23), "Log system closed.");
}

// A disk that fills up in the middle of a line (here a file size limit, which any user may set):
// the part that landed is taken back, so the file never holds a torn entry.
TEST(LoggerFullDisk, AnEntryCutShortIsTakenBackWhole) {
    TempHome home;
    const std::string file = DayFile(home);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignored,
    // it lets the write fail with "File too large", which the logger can handle.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::testing::internal::CaptureStderr();
    {
        TIMLogger log(home.Home());
        log.Log("before", TLogSeverity::Event);
        rlimit tight = saved;
        // Leaves room for 20 more bytes, so the long entry lands only in part. "short too" needs
        // 23 + 9 + 2 = 34 bytes and does not fit either, even after that part has been taken back.
        tight.rlim_cur = fs::file_size(file) + 20;
        // Only the soft limit is lowered, so it may be raised again without special rights. It
        // holds for the whole process, so other files written meanwhile are bound by it too.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
        log.Log(std::string(200, 'x'), TLogSeverity::Event);
        log.Log("short too", TLogSeverity::Event);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        log.Log("after", TLogSeverity::Event);
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("cannot write to the log file"), std::string::npos) << told;
    const auto lines = CrLfLines(ReadAll(file));
    // The start line, "before", the note, "after" and the stop line. Had the 20 bytes stayed, the
    // note would follow them on the same line.
    ASSERT_EQ(lines.size(), 5u) << ReadAll(file);
    for (const auto& line : lines) EXPECT_EQ(line.substr(0, 3), "[0]") << line;
    EXPECT_EQ(lines[1].substr(23), "before");
    EXPECT_EQ(lines[2].substr(23),
              "Log writing works again; 2 log entries were lost (File too large)");
    EXPECT_EQ(lines[3].substr(23), "after");
}

// The log's own troubles reach the journal as errors, and the note that writing works again as
// a warning.
TEST(LoggerJournal, TheLogsOwnFailuresCarryTheirPriority) {
    TempHome home;
    fs::remove_all(home.dir / "Logs");
    std::ofstream(home.dir / "Logs") << "in the way";
    SetLogToStderr(true);
    ::testing::internal::CaptureStderr();
    {
        TIMLogger log(home.Home());
        // Lets the entry after the repair open the file at once; the start line and "lost" are the
        // two entries counted below.
        log.SetRetryInterval(std::chrono::seconds(0));
        log.Log("lost", TLogSeverity::Event);
        fs::remove(home.dir / "Logs");
        fs::create_directories(home.dir / "Logs");
        log.Log("written", TLogSeverity::Event);
    }
    const std::string told = ::testing::internal::GetCapturedStderr();
    SetLogToStderr(false);
    EXPECT_NE(told.find("<3>vesk: cannot open the log file "), std::string::npos) << told;
    EXPECT_NE(told.find("<4>Log writing works again; 2 log entries were lost"), std::string::npos)
        << told;
}

// Entries gathered in batches by several threads, between single entries of others, each reach
// the file whole, in the order each thread logged them.
TEST(Logger, BatchesOfManyThreadsLeaveEveryEntryWhole) {
    TempHome home;
    std::string file;
    constexpr int kThreads = 8, kRounds = 200;
    {
        TIMLogger log(home.Home());
        file = log.FileName();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&log, t] {
                for (int round = 0; round < kRounds; ++round) {
                    // Threads with even numbers gather three long entries per round in a batch,
                    // which ends with this block; odd ones log single entries in between. The 200
                    // filler characters make a batch large, so a write that is not kept whole is
                    // likelier to show.
                    if (t % 2 == 0) {
                        TLogBatch batch(log);
                        for (int i = 0; i < 3; ++i)
                            log.Log("t" + std::to_string(t) + " r" + std::to_string(round) + " e" +
                                        std::to_string(i) + " " + std::string(200, 'x'),
                                    TLogSeverity::Conversation);
                    } else {
                        log.Log("t" + std::to_string(t) + " r" + std::to_string(round) +
                                " line\r\nbreak");
                    }
                }
            });
        for (auto& thread : threads) thread.join();
    }
    const auto lines = CrLfLines(ReadAll(file));
    // 2 + 4 x 200 x 3 + 4 x 200 = 3202: the start and stop lines, the batched entries and the
    // single ones. An escaped line break must not add to it.
    ASSERT_EQ(lines.size(), 2u + kThreads / 2 * kRounds * 3 + kThreads / 2 * kRounds);
    std::map<int, int> next;  // each thread's next round
    for (const auto& line : lines) {
        ASSERT_EQ(line.substr(0, 3), "[0]") << line;
        ASSERT_EQ(line[22], ' ') << line;
        const std::string entry = line.substr(23);
        if (entry[0] != 't') continue;  // the start and stop lines
        // stoi stops at the first character that is no digit, so "t3 r17 line" gives thread 3 here
        // and round 17 below.
        const int t = std::stoi(entry.substr(1));
        const int round = std::stoi(entry.substr(entry.find(" r") + 2));
        if (t % 2 == 0) {
            // After the position of " e" come 3 characters for the space, the letter and the
            // digit, then a space and 200 fillers, 201 together. A shorter or longer entry was cut
            // or mixed with another.
            EXPECT_EQ(entry.size(), entry.find(" e") + 3 + 201) << entry;
        } else {
            EXPECT_EQ(entry.substr(entry.find(" line")), " line\\nbreak");
        }
        // Equal rounds are allowed because a batch logs three entries in the same one. A smaller
        // round would mean that a thread's later entry overtook an earlier one; order between
        // different threads is not checked.
        EXPECT_GE(round, next[t]) << entry;
        next[t] = round;
    }
}
