// The real `vesk -service` against the lab YMSG server, driven through the lab chat client.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <iostream>

#include <sys/stat.h>

#include "ServiceHelpers.hpp"
#include "storage/TempHome.hpp"
#include "storage/f_IMCryptography.hpp"
#include "storage/f_IMGeneralInfo.hpp"

using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

const std::string kBin = std::string(VESK_BINARY_DIR) + "/bin/";

// Looks for text anywhere within a line. An empty list gives false, so a chat that got no answer
// fails its check instead of passing unnoticed.
bool Has(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Extends the lab home with what the answer routes need besides the robots: a weather server of
// its own and the sample plug-in. PrepareHome puts both in place, and the tests then go through
// StartService, Chat and StopService, usually reading the database after the stop.
class ServiceTest : public TLabHomeTest {
  protected:
    std::unique_ptr<TLabProcess> Weather;

    // The weather service the robots ask and the sample plug-in.
    void PrepareHome() override {
        // Port 0 lets the system pick a free port. The process has to run before vesk.conf is
        // extended, because the URL written there contains the port it got.
        Weather = std::make_unique<TLabProcess>(
            std::vector<std::string>{kBin + "vesk-lab-weather", "--port", "0"},
            Dir.Path + "weather.out");
        std::ofstream(Home + "vesk.conf", std::ios::app)
            << "WeatherWsdlUrl = http://127.0.0.1:" << Weather->Port()
            << "/globalweather.asmx?WSDL\nWeatherNamespace = http://www.webserviceX.NET\n";
        // Called without options, copy_file throws when the source is missing or the target
        // already exists, so a home without the plug-in does not go on into the test.
        std::filesystem::copy_file(std::string(VESK_BINARY_DIR) + "/lib/plugin.so",
                                   Home + "plugin/plugin.so");
    }

    std::int64_t Number(const std::string& sql) { return QueryNumber(Home, sql); }

    // Replaces the operator's script before the service starts.
    void WriteScript(const std::string& text) { std::ofstream(Home + "Scripts/Script.py") << text; }
};

}  // namespace

// Asks one question for each way to an answer: a built-in command, the script, AIML, the plug-in
// and the weather service. The last number given to Chat is how many answers to wait for.
TEST_F(ServiceTest, AnswersThroughEveryRoute) {
    StartService();
    EXPECT_TRUE(Has(Chat("alice", "robot1", {"/time"}, 1), "robot1: Server Time : "));
    auto help = Chat("alice", "robot1", {"help"}, 2);  // the script's keyword
    EXPECT_TRUE(Has(help, "Just talk to me and I will answer.")) << ::testing::PrintToString(help);
    auto aiml = Chat("alice", "robot1", {"what is your name"}, 1);
    EXPECT_TRUE(Has(aiml, "<b>Alice :</b>")) << ::testing::PrintToString(aiml);
    auto plugin = Chat("alice", "robot2", {"!ping"}, 2);
    EXPECT_TRUE(Has(plugin, "robot2: pong")) << ::testing::PrintToString(plugin);
    auto weather = Chat("alice", "robot2", {"/service weather France Paris"}, 1);
    EXPECT_TRUE(Has(weather, "<b>")) << ::testing::PrintToString(weather);
    // Capitals and a missing city in one request: the command has to be recognised in either case,
    // and the incomplete one has to bring its syntax line.
    EXPECT_TRUE(Has(Chat("alice", "robot2", {"/SERVICE WEATHER France"}, 1),
                    "Syntax : /Service Weather country city"));
    EXPECT_EQ(StopService(), 0);
}

// A user met for the first time is looked up off the connections' thread: while another program
// holds the database locked past its busy time-out, a user already in memory is answered at once
// and the new user's message waits, to be answered once the database is free.
TEST_F(ServiceTest, ALockedDatabaseHoldsOnlyTheNewUsersAnswer) {
    StartService();
    // Brings alice into the service's memory before the lock; the later checks depend on her being
    // known already.
    EXPECT_TRUE(Has(Chat("alice", "robot1", {"/date"}, 1), "robot1: Gregorian"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((Home + "data/VeskDB.db").c_str(), &db), SQLITE_OK);
    // The home's file is in WAL mode, where only the exclusive locking mode keeps readers out.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    // Taken once the lock is held, so the 12 s further down count from there.
    const auto locked = std::chrono::steady_clock::now();
    // boss has not written yet: not in memory.
    auto boss =
        std::async(std::launch::async, [&] { return Chat("boss", "robot1", {"/date"}, 1, 60); });
    // Gives boss's message time to arrive first, so that alice's answers below are given while his
    // lookup is pending.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(Has(Chat("alice", "robot1", {"/date"}, 1), "robot1: Gregorian"));
    EXPECT_TRUE(Has(Chat("alice", "robot2", {"/time"}, 1), "robot2: Server Time"));
    // A wait of 0 s only polls: timeout means that boss's chat is still running without its
    // answer.
    EXPECT_EQ(boss.wait_for(0s), std::future_status::timeout);
    // Past the database's busy time-out (10 s): the lookup failed once and is tried again.
    std::this_thread::sleep_until(locked + 12s);
    EXPECT_EQ(boss.wait_for(0s), std::future_status::timeout);
    // In exclusive locking mode SQLite keeps the file lock beyond the end of the transaction, so
    // COMMIT alone does not let the service in; closing the connection does. Both have to come
    // before boss.get(), which blocks until his chat ends.
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_TRUE(Has(boss.get(), "robot1: Gregorian")) << Log();
    EXPECT_NE(Log().find("Users are not looked up; their messages wait"), std::string::npos);
    EXPECT_EQ(Log().find("received packet dropped"), std::string::npos) << Log();
    EXPECT_EQ(StopService(), 0);
    // The lookup was tried more than once, yet the message counts once.
    EXPECT_EQ(Number("select TotalMessageNo from Users where username = 'boss'"), 1);
}

// The suspension given through robot1 has to silence robot2 as well, and the resume given through
// robot2 has to lift it.
TEST_F(ServiceTest, SuspendPausesEveryRobotUntilAnyOwnerResumes) {
    StartService();
    EXPECT_TRUE(Has(Chat("boss", "robot1", {"/suspend"}, 1), "robot1: Vesk is suspended"));
    // No answer is the expected result and the full time is spent waiting for it, hence only 3 s.
    EXPECT_TRUE(Chat("alice", "robot2", {"/date"}, 1, 3).empty());
    EXPECT_TRUE(Has(Chat("boss", "robot2", {"/resume"}, 1), "robot2: Vesk is resume"));
    EXPECT_TRUE(Has(Chat("alice", "robot2", {"/date"}, 1), "robot2: Gregorian : "));
    EXPECT_EQ(StopService(), 0);
}

TEST_F(ServiceTest, FixedFloodIntervalBlocksButNeverTheOwner) {
    // Both settings are stored before StartService, so the service has them from its start.
    Vesk({"settings", "RestrictionMsg", "2"});
    Vesk({"settings", "MIntervalRecMsg", "60"});
    StartService();
    // The two messages follow each other directly, well within the interval of 60: the first is
    // answered and the second blocked. The chat asks for two answers and gives up after 4 s with
    // one.
    auto lines = Chat("alice", "robot1", {"/date", "/date gs"}, 2, 4);
    EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    auto owner = Chat("boss", "robot1", {"/date", "/date gs"}, 2);
    EXPECT_EQ(owner.size(), 2u) << ::testing::PrintToString(owner);
    EXPECT_EQ(StopService(), 0);
    // The blocked message is counted twice over, for the user and for the robot. The robot's total
    // of 1 is alice's alone, so the owner's two quick messages added nothing to it.
    EXPECT_EQ(Number("select TotalBlockMessageNo from Users where username='alice'"), 1);
    EXPECT_EQ(Number("select TotalBlockMessageNo from Accounts where RobotID='robot1'"), 1);
}

// The lab server runs on through the restart of the service, so its output holds the logins from
// both runs.
TEST_F(ServiceTest, UsersAndTotalsSurviveARestartAndReceiveBroadcasts) {
    StartService();
    ASSERT_FALSE(Chat("alice", "robot1", {"/date"}, 1).empty());
    EXPECT_EQ(StopService(), 0);
    EXPECT_EQ(Number("select TotalMessageNo from Users where username='alice'"), 1);
    EXPECT_GE(Number("select TotalMessageNo from Accounts where RobotID='robot1'"), 1);
    EXPECT_GE(Number("select Value from Configurations where Name='totalmessageno'"), 1);

    StartService();
    // The greeting shows that the second run knows alice from the database, as her first chat was
    // with a process that has ended.
    auto back = Chat("alice", "robot1", {"hello"}, 2);
    EXPECT_TRUE(Has(back, "Welcome back, alice!")) << ::testing::PrintToString(back);

    // alice listens while the owner broadcasts to every stored user.
    TLabProcess listener({kBin + "vesk-lab-chat", "--port", Port, "--user", "alice", "--to",
                          "robot1", "--expect", "1", "--timeout", "20"},
                         Dir.Path + "listener.out", {}, {"VESK_LAB_PASSWORD=alicepass"});
    // The third login of alice is the listener's.
    ASSERT_TRUE(WaitUntil([&] { return Count(Server->Text(), "login alice\n") >= 3; }));
    // The doubled spaces are deliberate: the listener has to receive "hi all", with each run of
    // spaces reduced to one. The chat waits for no answer of its own.
    Chat("boss", "robot1", {"/broadcast  hi   all"}, 0, 5);
    // Longer than the listener's own time-out of 20 s, so the listener ends by itself before this
    // wait runs out.
    EXPECT_EQ(listener.Wait(30s), 0);
    EXPECT_NE(listener.Text().find("robot1: FA: hi all"), std::string::npos) << listener.Text();
    EXPECT_EQ(StopService(), 0);
}

TEST_F(ServiceTest, AnotherHostsRunModeStartsNothingAndStillStopsCleanly) {
    Vesk({"settings", "RunMode", "1"});
    StartService({}, {}, 0);
    // There is no event to wait for when nothing may happen, so the test allows 2 s in which a
    // wrong login would show up.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(Server->Text().find("login robot"), std::string::npos);
    EXPECT_EQ(StopService(), 0);
    // Read after the stop, because the closing line of the log is among the checks.
    const std::string log = TodaysLog(Home);
    EXPECT_EQ(log.find("Robots Started"), std::string::npos);
    EXPECT_NE(log.find("the desktop program runs the robots in this mode"), std::string::npos);
    EXPECT_NE(log.find("Log system closed."), std::string::npos);
}

TEST_F(ServiceTest, InstallAndUninstallWriteAndRemoveTheUnit) {
    const std::string units = Dir.Path + "units/";
    std::filesystem::create_directories(units);
    // Points the unit folder into the test's own directory, which keeps the real systemd folder of
    // the machine out of it.
    const std::vector<std::string> env{"VESK_SYSTEMD_DIR=" + units};
    int code = 0;
    // The options are written in two styles on purpose: a slash with capitals here, a dash with
    // small letters further down. Both have to be understood.
    std::string out = RunProgram({kBin + "vesk", "--home", Home, "/INSTALL", "-silent"}, Dir.Path,
                                 {}, env, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "") << "-SILENT prints nothing";
    const std::string unit = ReadFile(units + "VeskService.service");
    // The quotes around the path and the line break right after -service are part of the check:
    // the path stays one word even if it contains spaces, and no further argument follows.
    EXPECT_NE(unit.find("ExecStart=\"" + kBin + "vesk\" -service\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("VESK_HOME=" + Home), std::string::npos);
    out = RunProgram({kBin + "vesk", "--home", Home, "-uninstall"}, Dir.Path, {}, env, &code);
    EXPECT_NE(out.find("uninstalled"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(units + "VeskService.service"));
}

// Hangs on "loop" (interruptible), "sleep" (a blocking call) and "nap" (a shorter one).
const char* const kStuckScript =
    "import time\n"
    "text = RAWInstantMessage.Value\n"
    "if text == 'loop':\n"
    "    while True:\n"
    "        pass\n"
    "elif text == 'sleep':\n"
    "    time.sleep(600)\n"
    "elif text == 'nap':\n"
    "    time.sleep(15)\n";

TEST_F(ServiceTest, EndlessScriptIsInterruptedAndTheOtherRobotsAnswerAgain) {
    // The script and the settings have to be in place before StartService, which starts the
    // process that reads them.
    WriteScript(kStuckScript);
    // Given in seconds: the log reports this limit as 2000 ms.
    Vesk({"settings", "ScriptTimeout", "2"});
    StartService();
    Chat("alice", "robot1", {"loop"}, 0, 5);
    // Somebody else's command does not wait for the script (alice herself is blocked for a
    // while once her message has run to the limit).
    const auto started = std::chrono::steady_clock::now();
    auto date = Chat("boss", "robot2", {"/date"}, 1, 20);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(Has(date, "robot2: Gregorian : ")) << ::testing::PrintToString(date);
    std::cout << "answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
    // The second run into the limit. This time the sender is the owner, who gets the script error
    // as his answer.
    auto owner = Chat("boss", "robot1", {"loop"}, 1, 20);
    EXPECT_TRUE(Has(owner, "robot1: *** An error has occurred in the python script"))
        << ::testing::PrintToString(owner);
    EXPECT_EQ(StopService(), 0);
    const std::string log = Log();
    // At least two entries, one for alice's loop and one for boss's.
    EXPECT_GE(Count(log, "Error in Script ! timed out after 2000 ms"), 2) << log;
    EXPECT_NE(log.find("TimeoutError"), std::string::npos);
}

TEST_F(ServiceTest, StopEndsInTimeWithUsersSavedWhileTheDispatcherIsStuck) {
    WriteScript(kStuckScript);
    StartService();
    ASSERT_FALSE(Chat("alice", "robot1", {"/date"}, 1).empty());
    // time.sleep(600) outlasts the whole test, so the dispatcher is still inside the script when
    // the stop comes.
    Chat("boss", "robot1", {"sleep"}, 0, 5);
    // Shows that the message has passed through the lab server; stopping earlier could find the
    // dispatcher idle.
    ASSERT_TRUE(WaitUntil(
        [&] { return Server->Text().find("boss -> robot1: sleep") != std::string::npos; }));
    std::this_thread::sleep_for(500ms);  // the dispatcher takes it up
    // Signals directly instead of calling StopService, so that the test can set its own limit of
    // 15 s. The service spends 5 s of that waiting for the dispatcher.
    Service->Signal(SIGTERM);
    // Without a bound the stop waited for the script for ever.
    EXPECT_EQ(Service->Wait(15s), 0) << "the stop did not end in time";
    const std::string log = Log();
    EXPECT_NE(log.find("The dispatcher did not stop within 5 s"), std::string::npos) << log;
    EXPECT_NE(log.find("Log system closed."), std::string::npos);
    EXPECT_EQ(Number("select TotalMessageNo from Users where username='alice'"), 1);
    // boss's only message is the one whose script never returned, so it has to be counted before
    // the script ends. Together with alice's /date that gives robot1 at least 2.
    EXPECT_GE(Number("select TotalMessageNo from Users where username='boss'"), 1);
    EXPECT_GE(Number("select TotalMessageNo from Accounts where RobotID='robot1'"), 2);
}

TEST_F(ServiceTest, FloodWhileTheDispatcherIsBusyStaysBoundedAndTheOwnerIsAnswered) {
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's shadow memory and quarantine, and its slower runs, make both the memory
    // bound and the time to work off the backlog meaningless here.
    GTEST_SKIP() << "memory and time bounds are measured without AddressSanitizer";
#endif
    WriteScript(kStuckScript);
    Vesk({"settings", "RestrictionMsg", "0"});
    StartService();
    // Keeps the dispatcher in the script for 15 s, during which the flood piles up in its queue.
    Chat("alice", "robot1", {"nap"}, 0, 5);
    // 3,000 messages of 60 KB while the script naps.
    TLabProcess flood(
        {kBin + "vesk-lab-chat", "--port", Port, "--user", "alice", "--to", "robot1", "--load",
         "3000", "--window", "3000", "--timeout", "25", "--say", std::string(60000, 'x')},
        Dir.Path + "flood.out", {}, {"VESK_LAB_PASSWORD=alicepass"});
    // The owner writes only after the queue has overflowed at least once, so his command meets a
    // full or nearly full backlog.
    ASSERT_TRUE(WaitUntil(
        [&] { return Log().find("Queue full: the dispatch queue") != std::string::npos; }, 30s))
        << "no drop while the dispatcher sleeps";
    // The 40 s cover the rest of the nap and the backlog ahead of his message.
    auto owner = Chat("boss", "robot1", {"/date"}, 1, 40);
    EXPECT_TRUE(Has(owner, "robot1: Gregorian : ")) << ::testing::PrintToString(owner);
    // Taken while the service still runs.
    const long peakKb = PeakMemoryKb();
    std::cout << "peak resident memory of the service: " << peakKb / 1024 << " MB\n";
    // A reading of 0 would pass the upper bound below without having measured anything.
    EXPECT_GT(peakKb, 0);
    // The flood amounts to 3,000 times 60,000 bytes, about 172 MB, so a service that kept all of
    // it would exceed this limit of 100 MB.
    EXPECT_LT(peakKb, 100 * 1024);
    // One line per burst of drops, not one per message dropped.
    EXPECT_LT(Count(Log(), "Queue full: the dispatch queue"), 100);
    EXPECT_EQ(StopService(), 0);
}

TEST_F(ServiceTest, OwnerCannotMakeTheRobotSendToItself) {
    StartService();
    // The name is written in capitals to show that the robot recognises itself regardless of case.
    auto lines = Chat("boss", "robot1", {"/send ROBOT1 hello me"}, 1);
    EXPECT_TRUE(Has(lines, "robot1: A robot cannot send to itself."))
        << ::testing::PrintToString(lines);
    // The refusal has to come before sending: the lab server must not have seen such a message at
    // all.
    EXPECT_EQ(Server->Text().find("robot1 -> robot1"), std::string::npos);
    EXPECT_EQ(StopService(), 0);
}

TEST_F(ServiceTest, SecondServiceOnTheSameHomeEndsAtOnce) {
    StartService();
    TLabProcess second({kBin + "vesk", "--home", Home, "-service"}, Dir.Path + "second.out");
    // The second process has to end on its own; nothing signals it.
    EXPECT_EQ(second.Wait(30s), 1);
    EXPECT_NE(second.Text().find("another vesk -service already runs on the home"),
              std::string::npos)
        << second.Text();
    EXPECT_EQ(Count(Server->Text(), "login robot"), 2) << "the second one logged nothing in";
    EXPECT_EQ(StopService(), 0);
}

namespace {

// The mask covers the set-id and sticky bits besides the nine permission bits, so a comparison
// with 0700 or 0600 also fails when one of those is set.
int Mode(const std::string& path) {
    return static_cast<int>(std::filesystem::status(path).permissions() &
                            std::filesystem::perms::mask);
}

// The value of a key of vesk.conf's active lines.
std::string ConfValue(const std::string& conf, const std::string& key) {
    std::istringstream in(conf);
    // The key has to stand at the start of the line, so a commented-out line does not match, and
    // PendingCipherPassPhrase is not taken for CipherPassPhrase. The 3 skips " = ":
    // "CipherPassPhrase = abc" gives "abc". The first match wins, and a missing key gives an empty
    // text, just like a key without a value.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
    return {};
}

// Adds to ServiceTest what the tests of files, pass phrases and settings share. StoredPasswords
// reads the encrypted texts straight from the database, so that they can be compared before and
// after a change or decrypted with a phrase of the test's choice.
class HomeSafetyTest : public ServiceTest {
  protected:
    std::string Log() const { return TodaysLog(Home); }
    // Polls instead of looking once, because the service writes its log some time after the signal
    // or message that causes the entry. A text that does not appear gives false when the wait runs
    // out.
    bool LogHas(const std::string& text) const {
        return WaitUntil([&] { return Log().find(text) != std::string::npos; });
    }
    // Callers rely on the order: the accounts first, with robot1 at index 0, then the proxy
    // passwords.
    std::vector<std::string> StoredPasswords() {
        std::vector<std::string> texts;
        sqlite3* db = nullptr;
        sqlite3_open((Home + "data/VeskDB.db").c_str(), &db);
        sqlite3_stmt* st = nullptr;
        // "union all" keeps the rows as they come; a plain "union" would merge equal texts.
        // Providers without a proxy password are left out, so the size of the result is the number
        // of passwords stored.
        sqlite3_prepare_v2(db,
                           "select Password from Accounts union all select SocksProxyPassword "
                           "from Providers where SocksProxyPassword <> ''",
                           -1, &st, nullptr);
        // The pointer from sqlite3_column_text lasts only until the next step, so each text is
        // copied into the vector at once.
        while (sqlite3_step(st) == SQLITE_ROW)
            texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return texts;
    }
};

}  // namespace

TEST_F(HomeSafetyTest, FilesStayPrivateUnderAnOpenUmaskAndTheHomeHasItsOwnPassPhrase) {
    // The service inherits this umask, under which a file created without care for its mode comes
    // out as 0644. The old value is put back after the stop, before anything else is checked.
    const mode_t saved = ::umask(022);
    StartService();
    ASSERT_FALSE(Chat("alice", "robot1", {"what is your name"}, 1).empty());
    const std::string conf = ReadFile(Home + "vesk.conf");
    EXPECT_EQ(StopService(), 0);
    ::umask(saved);
    // The empty name stands for the home folder itself.
    for (const std::string dir : {"", "data", "Logs", "Scripts"})
        EXPECT_EQ(Mode(Home + dir), 0700) << dir;
    for (const char* file : {"vesk.conf", "data/VeskDB.db", "Scripts/Script.py"})
        EXPECT_EQ(Mode(Home + file), 0600) << file;
    for (const auto& log : std::filesystem::directory_iterator(Home + "Logs"))
        EXPECT_EQ(Mode(log.path().string()), 0600) << log.path();
    EXPECT_EQ(Service->Text().find("other users can read"), std::string::npos) << Service->Text();
    EXPECT_EQ(Service->Text().find("built-in pass phrase"), std::string::npos);

    const std::string phrase = ConfValue(conf, "CipherPassPhrase");
    EXPECT_EQ(phrase.size(), 64u);
    EXPECT_NE(phrase, vesk::kDefaultCipherPassPhrase);
    // The stored password decrypts under the home's phrase only.
    const std::string stored = StoredPasswords().at(0);
    EXPECT_EQ(vesk::TCryptoGraphy(phrase).Decrypt(stored), "robotpass1");
    EXPECT_FALSE(vesk::TCryptoGraphy(vesk::kDefaultCipherPassPhrase).TryDecrypt(stored));

    // A file open to everybody is told about at start.
    std::filesystem::permissions(Home + "vesk.conf", std::filesystem::perms(0644));
    StartService({}, {}, 0);
    EXPECT_TRUE(LogHas("other users can read " + Home + "vesk.conf (mode 0644)"));
    EXPECT_EQ(StopService(), 0);
}

TEST_F(HomeSafetyTest, PassPhraseChangeReEncryptsEveryPasswordOrNone) {
    // Adds a third password in another table: two accounts and one proxy login. The change has to
    // cover both tables.
    Vesk({"provider", "add", "--name", "px", "--host", "127.0.0.1", "--port", "1", "--socks-host",
          "127.0.0.1", "--socks-port", "1080", "--socks-user", "u"},
         "sockspass\n");
    const std::string oldPhrase = ConfValue(ReadFile(Home + "vesk.conf"), "CipherPassPhrase");
    const std::vector<std::string> before = StoredPasswords();
    ASSERT_EQ(before.size(), 3u);

    // Interrupted half-way (the provider update fails after the accounts were done): nothing
    // changes, neither the database nor vesk.conf.
    sqlite3* db = nullptr;
    // This connection stays open across the failed change, since it also has to drop the trigger
    // again afterwards.
    sqlite3_open((Home + "data/VeskDB.db").c_str(), &db);
    sqlite3_exec(db,
                 "create trigger stop_it before update on Providers begin select "
                 "raise(abort, 'interrupted'); end",
                 nullptr, nullptr, nullptr);
    int code = 0;
    std::string out = RunProgram({kBin + "vesk", "--home", Home, "passphrase", "change"}, Dir.Path,
                                 {}, {}, &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("interrupted"), std::string::npos) << out;
    // The accounts had already been updated when the trigger struck, so equal texts mean that
    // their update was rolled back too.
    EXPECT_EQ(StoredPasswords(), before);
    EXPECT_EQ(ConfValue(ReadFile(Home + "vesk.conf"), "CipherPassPhrase"), oldPhrase);
    // Without this the change below would be aborted in the same way.
    sqlite3_exec(db, "drop trigger stop_it", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    out = Vesk({"passphrase", "change"});
    EXPECT_NE(out.find("3 stored passwords re-encrypted"), std::string::npos) << out;
    const std::string newPhrase = ConfValue(ReadFile(Home + "vesk.conf"), "CipherPassPhrase");
    EXPECT_EQ(newPhrase.size(), 64u);
    EXPECT_NE(newPhrase, oldPhrase);
    // The change rewrites vesk.conf, and the file has to stay private after that.
    EXPECT_EQ(Mode(Home + "vesk.conf"), 0600);
    const std::vector<std::string> after = StoredPasswords();
    // In the order of StoredPasswords: the two accounts, then the proxy password.
    const char* clear[] = {"robotpass1", "robotpass2", "sockspass"};
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(vesk::TCryptoGraphy(newPhrase).Decrypt(after[i]), clear[i]);
        // Each text has to be closed to the old phrase, which shows that none was left out.
        EXPECT_FALSE(vesk::TCryptoGraphy(oldPhrase).TryDecrypt(after[i]));
    }
    // A phrase typed in works the same way.
    Vesk({"passphrase", "change", "--ask"}, "my own phrase\n");
    EXPECT_EQ(ConfValue(ReadFile(Home + "vesk.conf"), "CipherPassPhrase"), "my own phrase");
    EXPECT_EQ(vesk::TCryptoGraphy("my own phrase").Decrypt(StoredPasswords()[2]), "sockspass");
    StartService();  // the robots log in with what they decrypt
    EXPECT_EQ(StopService(), 0);
}

// Killed after each step, the change leaves every password readable (the robots log in), and
// the next run finishes it.
TEST_F(HomeSafetyTest, APassPhraseChangeKilledBetweenItsStepsLosesNoPassword) {
    const char* clear[] = {"robotpass1", "robotpass2"};
    for (const std::string step : {"pending", "updated", "committed"}) {
        SCOPED_TRACE(step);
        // Read anew in each round, because the round before ended with a new phrase in force.
        const std::string oldPhrase = ConfValue(ReadFile(Home + "vesk.conf"), "CipherPassPhrase");
        int code = 0;
        // The variable names the step at which the change is to be killed. RunProgram reports a
        // process ended by a signal as -1, which the next line asks for.
        RunProgram({kBin + "vesk", "--home", Home, "passphrase", "change"}, Dir.Path, {},
                   {"VESK_PASSPHRASE_FAULT=" + step}, &code);
        ASSERT_EQ(code, -1) << "not killed";
        const std::string conf = ReadFile(Home + "vesk.conf");
        EXPECT_EQ(ConfValue(conf, "CipherPassPhrase"), oldPhrase);
        // The new phrase has to be in vesk.conf before the database commits. Otherwise a kill
        // right after the commit would leave passwords under a phrase written down nowhere.
        const std::string pending = ConfValue(conf, "PendingCipherPassPhrase");
        ASSERT_EQ(pending.size(), 64u) << conf;
        const std::vector<std::string> stored = StoredPasswords();
        // At "updated" the rows were changed but not committed, so the database still shows the
        // old texts; only "committed" leaves the new ones.
        for (std::size_t i = 0; i < stored.size(); ++i) {
            // Committed texts are under the new phrase only, the others under the old one.
            const std::string& phrase = step == "committed" ? pending : oldPhrase;
            EXPECT_EQ(vesk::TCryptoGraphy(phrase).Decrypt(stored[i]), clear[i]);
        }
        StartService();  // the robots read both phrases
        EXPECT_EQ(StopService(), 0);

        const std::string out = Vesk({"passphrase", "change"});
        EXPECT_NE(out.find("An interrupted pass phrase change was finished"), std::string::npos)
            << out;
        EXPECT_NE(out.find("2 stored passwords re-encrypted"), std::string::npos) << out;
        // The interrupted phrase is the one that takes over; the finishing run does not make up
        // another. The pending entry has to be gone or empty, which ConfValue does not tell apart.
        EXPECT_EQ(ConfValue(ReadFile(Home + "vesk.conf"), "CipherPassPhrase"), pending);
        EXPECT_EQ(ConfValue(ReadFile(Home + "vesk.conf"), "PendingCipherPassPhrase"), "");
        for (std::size_t i = 0; i < stored.size(); ++i)
            EXPECT_EQ(vesk::TCryptoGraphy(pending).Decrypt(StoredPasswords()[i]), clear[i]);
    }
}

// Killed while it waits for the database (another process writes), as happens when the service
// holds the lock: nothing is lost either.
TEST_F(HomeSafetyTest, APassPhraseChangeKilledWhileWaitingForTheDatabase) {
    const std::string oldPhrase = ConfValue(ReadFile(Home + "vesk.conf"), "CipherPassPhrase");
    sqlite3* db = nullptr;
    sqlite3_open((Home + "data/VeskDB.db").c_str(), &db);
    // Takes the write lock but still lets others read, so the change gets as far as its first
    // write to the database and waits there.
    ASSERT_EQ(sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr), SQLITE_OK);
    {
        TLabProcess change({kBin + "vesk", "--home", Home, "passphrase", "change"},
                           Dir.Path + "change.out");
        // The pending phrase in vesk.conf shows that the change is past that step. It cannot have
        // stored anything, because this test holds the lock.
        ASSERT_TRUE(WaitUntil([&] {
            return !ConfValue(ReadFile(Home + "vesk.conf"), "PendingCipherPassPhrase").empty();
        }));
        // SIGKILL cannot be caught, so the process has no chance to tidy up after itself.
        change.Signal(SIGKILL);
        EXPECT_EQ(change.Wait(), -1);
    }
    // Nothing was written under the lock, so the rollback only releases it.
    sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(ConfValue(ReadFile(Home + "vesk.conf"), "CipherPassPhrase"), oldPhrase);
    EXPECT_EQ(vesk::TCryptoGraphy(oldPhrase).Decrypt(StoredPasswords()[0]), "robotpass1");
    StartService();
    EXPECT_EQ(StopService(), 0);
    // The leftover pending phrase makes the next run finish the interrupted change.
    EXPECT_NE(Vesk({"passphrase", "change"}).find("was finished"), std::string::npos);
}

// The change checks before it writes: no vesk.conf, an empty one, a folder in its place or a
// phrase that cannot read the stored passwords stop it, and nothing changes.
TEST_F(HomeSafetyTest, APassPhraseChangeRefusesWhatItCannotRead) {
    // Each case damages vesk.conf, so its text is kept here and written back at the end of every
    // pass.
    const std::string conf = ReadFile(Home + "vesk.conf");
    const std::vector<std::string> before = StoredPasswords();
    const struct {
        const char* Name;
        // Run at the start of the case to bring vesk.conf into the state to be refused.
        std::function<void()> Break;
        const char* Said;
        bool NoPhrase;  // a password stored now would get the built-in phrase
    } cases[] = {
        {"missing", [&] { std::filesystem::remove(Home + "vesk.conf"); }, "vesk.conf is missing",
         true},
        {"empty", [&] { std::ofstream(Home + "vesk.conf").flush(); },
         "vesk.conf names no CipherPassPhrase", true},
        {"folder",
         [&] {
             std::filesystem::remove(Home + "vesk.conf");
             std::filesystem::create_directory(Home + "vesk.conf");
         },
         "vesk.conf is not a file", true},
        {"replaced", [&] { std::ofstream(Home + "vesk.conf") << "CipherPassPhrase = guess\n"; },
         "cannot decrypt the Password of Accounts row 1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Break();
        int code = 0;
        const std::string out = RunProgram({kBin + "vesk", "--home", Home, "passphrase", "change"},
                                           Dir.Path, {}, {}, &code);
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find(c.Said), std::string::npos) << out;
        EXPECT_EQ(out.find("re-encrypted"), std::string::npos) << out;
        EXPECT_EQ(StoredPasswords(), before);
        // Storing a password refuses the same way, before it asks for one.
        for (const std::vector<std::string>& store :
             {std::vector<std::string>{"account", "add", "--provider", "lab", "--robot", "robot9",
                                       "--owner", "boss"},
              std::vector<std::string>{"account", "set", "robot1", "--password"}}) {
            // With a wrong phrase in the file there is still one to encrypt with, so "replaced"
            // skips the storing commands; the other three cases run both of them.
            if (!c.NoPhrase) break;
            std::vector<std::string> argv{kBin + "vesk", "--home", Home};
            argv.insert(argv.end(), store.begin(), store.end());
            const std::string said = RunProgram(argv, Dir.Path, "secret\n", {}, &code);
            EXPECT_EQ(code, 1) << said;
            EXPECT_NE(said.find(c.Said), std::string::npos) << said;
            // Standard input holds a password, so a prompt would have been answered. Its absence
            // shows that the refusal came first.
            EXPECT_EQ(said.find("Password for"), std::string::npos) << said;
            EXPECT_EQ(StoredPasswords(), before);
        }
        // In the "folder" case a directory stands in the file's place and has to go before the
        // file can be written; where nothing is there, remove_all does nothing.
        std::filesystem::remove_all(Home + "vesk.conf");
        std::ofstream(Home + "vesk.conf") << conf;
    }
}

// Changes of the pass phrase started together run one after the other: after each round every
// stored password opens with the phrase vesk.conf names, and the robots log in with them.
TEST_F(HomeSafetyTest, PassPhraseChangesAtOnceLoseNoPassword) {
    for (int round = 1; round <= 4; ++round) {
        std::vector<std::unique_ptr<TLabProcess>> changes;
        // All four are started before the first is waited for, so that they really overlap.
        for (int i = 0; i < 4; ++i)
            changes.push_back(std::make_unique<TLabProcess>(
                std::vector<std::string>{kBin + "vesk", "--home", Home, "passphrase", "change"},
                Dir.Path + "change" + std::to_string(i) + ".out"));
        int changed = 0;
        for (auto& change : changes) {
            const int code = change->Wait();
            // Two endings are allowed: the change was made, or it was refused because another one
            // was running. Any other failure counts against the test.
            EXPECT_TRUE(code == 0 ||
                        change->Text().find("another pass phrase change runs") != std::string::npos)
                << change->Text();
            changed += code == 0;
        }
        // The refusals must not go round in a circle: at least one of the four has to get through.
        EXPECT_GE(changed, 1) << "round " << round;
        // A change checks that the phrase in force opens every stored password first.
        int code = 0;
        const std::string check = RunProgram(
            {kBin + "vesk", "--home", Home, "passphrase", "change"}, Dir.Path, {}, {}, &code);
        ASSERT_EQ(code, 0) << "round " << round << ": " << check;
    }
    StartService();
    EXPECT_EQ(StopService(), 0);
}

// Administration commands run at once wait for each other instead of failing; a command that
// says it failed did not store its change, and one that succeeded did.
TEST_F(HomeSafetyTest, TwelveSettingsCommandsAtOnce) {
    const char* keys[] = {"UserTimerInterval", "TimeoutIdle",   "TimeoutConnection",
                          "TimeoutFlush",      "DelayMsg",      "DelayCpu",
                          "LimitCPU",          "LimitMsg",      "RestrictionMsg",
                          "NetworkTimeout",    "ScriptTimeout", "SaveInterval"};
    int failed = 0;
    for (int round = 1; round <= 5; ++round) {
        std::vector<std::unique_ptr<TLabProcess>> commands;
        // The value is made of the round and the position: TimeoutIdle, at index 1, gets 11 in
        // round 1 and 21 in round 2. As a key's value differs from round to round, one left over
        // from before cannot pass for a stored one.
        for (std::size_t i = 0; i < std::size(keys); ++i)
            commands.push_back(std::make_unique<TLabProcess>(
                std::vector<std::string>{kBin + "vesk", "--home", Home, "settings", keys[i],
                                         std::to_string(10 * round + i)},
                Dir.Path + "settings" + std::to_string(round) + "-" + std::to_string(i) + ".out"));
        std::vector<int> codes;
        // Waits for the whole round before the first value is read, so the checks do not compete
        // with the commands for the database.
        for (auto& command : commands) codes.push_back(command->Wait(120s));
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const int code = codes[i];
            const std::int64_t stored = Number(
                std::string("select Value from Configurations where Name='") + keys[i] + "'");
            const bool kept = stored == static_cast<std::int64_t>(10 * round + i);
            // Compares both ways: success without the value stored is as wrong as a failure that
            // stored it.
            EXPECT_EQ(code == 0, kept) << keys[i] << " exit " << code << ", stored " << stored
                                       << ": " << commands[i]->Text();
            if (code != 0) ++failed;
        }
    }
    EXPECT_EQ(failed, 0);
}

TEST_F(HomeSafetyTest, ASettingChangedDuringARunSurvivesItsStopAndTotalsAdd) {
    StartService();
    ASSERT_FALSE(Chat("alice", "robot1", {"/date"}, 1).empty());
    // Changed behind the running service's back. At its stop the service stores its totals, and it
    // must not write back the LimitMsg it had read at the start.
    Vesk({"settings", "LimitMsg", "20"});
    EXPECT_EQ(StopService(), 0);
    const std::string settings = Vesk({"settings"});
    EXPECT_NE(settings.find("LimitMsg = 20\n"), std::string::npos) << settings;
    EXPECT_EQ(Number("select Value from Configurations where Name='totalmessageno'"), 1);
    StartService();
    ASSERT_FALSE(Chat("alice", "robot1", {"/date"}, 1).empty());
    EXPECT_EQ(StopService(), 0);
    // Each run saw one message, so the second stop has to add 1 to the stored 1 instead of
    // replacing it.
    EXPECT_EQ(Number("select Value from Configurations where Name='totalmessageno'"), 2);
    EXPECT_EQ(Number("select Value from Configurations where Name='LimitMsg'"), 20);
}

TEST_F(HomeSafetyTest, AFailedSaveFailsTheRun) {
    StartService();
    ASSERT_FALSE(Chat("alice", "robot1", {"/date"}, 1).empty());  // a total to add at the end
    sqlite3* db = nullptr;
    sqlite3_open((Home + "data/VeskDB.db").c_str(), &db);
    // The settings may be saved by an insert or by an update, so both are refused. The triggers
    // are part of the database file and stay in force after this connection closes.
    for (const char* when : {"insert", "update"})
        sqlite3_exec(db,
                     (std::string("create trigger refuse_") + when + " before " + when +
                      " on Configurations begin select raise(abort, 'refused'); end")
                         .c_str(),
                     nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // The exit code has to carry the failed save, as the stop itself went through.
    EXPECT_EQ(StopService(), 1);
    EXPECT_NE(Service->Text().find("cannot save the settings"), std::string::npos)
        << Service->Text();
    int code = 0;
    const std::string out = RunProgram(
        {kBin + "vesk", "--home", Home, "settings", "LimitMsg", "20"}, Dir.Path, {}, {}, &code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
    // The command must not report the new value when it was not stored.
    EXPECT_EQ(out.find("LimitMsg = 20"), std::string::npos) << out;
}

// A misspelt key of vesk.conf changes nothing, so it is told with its line: by a command on
// the terminal, by the service in its log and on stderr. A value its key does not take stops
// both, naming the key and what it takes.
TEST_F(HomeSafetyTest, VeskConfTellsAnUnknownKeyByItsLineAndRefusesABadValueByName) {
    const int line = Count(ReadFile(Home + "vesk.conf"), "\n") + 1;
    std::ofstream(Home + "vesk.conf", std::ios::app) << "MetricsAdress = 127.0.0.1:9464\n";
    const std::string warning = Home + "vesk.conf line " + std::to_string(line) +
                                ": unknown key MetricsAdress in section [Vesk]; it is ignored; "
                                "did you mean MetricsAddress?";
    int code = 0;
    std::string out =
        RunProgram({kBin + "vesk", "--home", Home, "settings"}, Dir.Path, {}, {}, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("vesk: warning: " + warning + "\n"), std::string::npos) << out;
    StartService();
    EXPECT_TRUE(LogHas("Warning: " + warning)) << Log();
    EXPECT_EQ(StopService(), 0);
    // Told once on stderr, although the service reports it in its log as well.
    EXPECT_EQ(Count(Service->Text(), warning), 1) << Service->Text();
    EXPECT_EQ(Count(Log(), warning), 1) << "the command wrote nothing into the service's log";

    // Lands one line below the unknown key, hence line + 1 in the message expected below.
    std::ofstream(Home + "vesk.conf", std::ios::app) << "AimlSraixTimeout = soon\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"settings"}, std::vector<std::string>{"-service"}}) {
        std::vector<std::string> argv{kBin + "vesk", "--home", Home};
        argv.insert(argv.end(), args.begin(), args.end());
        // Neither process needs a signal: -service also ends by itself when it refuses the file.
        out = RunProgram(argv, Dir.Path, {}, {}, &code);
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find("vesk.conf line " + std::to_string(line + 1) +
                           ": AimlSraixTimeout must be a whole number from 0 to 999999999"),
                  std::string::npos)
            << out;
    }
}

TEST_F(HomeSafetyTest, StatusShowsThisHomesRobotsOrSaysTheServiceIsNotRunning) {
    int code = 0;
    // Stores the exit code in the shared variable, so code belongs to the latest call.
    auto status = [&](const std::string& home) {
        return RunProgram({kBin + "vesk", "--home", home, "status"}, Dir.Path, {}, {}, &code);
    };
    std::string out = status(Home);
    EXPECT_EQ(code, 3);
    EXPECT_NE(out.find("is not running"), std::string::npos) << out;

    const std::string other = Dir.Path + "other/";
    // A second home without a service of its own: its status has to say so even while the first
    // home's robots are running.
    RunProgram({kBin + "vesk", "--init-home", other}, Dir.Path);
    StartService();
    EXPECT_TRUE(WaitUntil([&] { return status(Home).find("robot1") != std::string::npos; }));
    // WaitUntil stopped at the call that showed robot1, so this is the exit code of that one.
    EXPECT_EQ(code, 0);
    out = status(other);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(out.find("robot1"), std::string::npos) << out;
    EXPECT_EQ(StopService(), 0);
    out = status(Home);
    EXPECT_EQ(code, 3) << out;
}

TEST_F(HomeSafetyTest, HangUpReloadsTheScriptAndKeepsTheOldOneWhenTheNewOneBreaks) {
    StartService();
    auto writeScript = [&](const std::string& text) {
        std::ofstream(Home + "Scripts/Script.py", std::ios::trunc) << text;
    };
    writeScript(
        "import Vesk\n"
        "if UserID.Value:\n"
        "    Vesk.InstantMessage('v2 ' + RAWInstantMessage.Value)\n");
    // The service is not restarted: the new script has to take effect through the signal alone.
    Service->Signal(SIGHUP);
    ASSERT_TRUE(LogHas("Script reloaded"));
    EXPECT_TRUE(Has(Chat("alice", "robot1", {"ping"}, 1), "robot1: v2 ping"));

    // User text with line breaks cannot forge a log line.
    Chat("alice", "robot1", {"pong\r\n[0]2026-01-01 00:00.00 [User: boss] fake"}, 1);
    ASSERT_TRUE(LogHas("[User: boss] fake"));
    EXPECT_EQ(Log().find("\r\n[0]2026-01-01"), std::string::npos);
    // The carriage return and line feed end up as a single written-out \n, which keeps the whole
    // text on one line of the log.
    EXPECT_NE(Log().find("pong\\n[0]2026-01-01 00:00.00 [User: boss] fake"), std::string::npos)
        << Log();

    // The open bracket makes this a syntax error, and the AIML start file is broken along with it,
    // so one signal has to show that each of the two keeps its old version.
    writeScript("this is not python (\n");
    std::ofstream(Home + "startup.xml", std::ios::trunc) << "<bot><unclosed>";
    Service->Signal(SIGHUP);
    ASSERT_TRUE(LogHas("Script not reloaded, the old one stays"));
    ASSERT_TRUE(LogHas("AIML bot not reloaded, the old one stays"));
    // The prefix v2 comes from the script loaded by the first signal, so that is the one still at
    // work.
    EXPECT_TRUE(Has(Chat("alice", "robot1", {"pong"}, 1), "robot1: v2 pong"));
    // Reloading kept every connection.
    EXPECT_EQ(Count(Server->Text(), "login robot"), 2);
    EXPECT_EQ(StopService(), 0);
}
