/*
 * Tests the settings a process runs with, from two sources. GeneralInfoTest covers TIMGeneralInfo,
 * which loads the Configurations table when constructed and writes back on SaveSettings and on
 * destruction; inner scopes end an instance so that its save is done before the table is read.
 * OutsideSettingsTest covers ReadOutsideSettings, which lays vesk.conf and then environment
 * variables over built-in defaults, with its errors and warnings. The last test joins the two: an
 * instance built on a home carries that home's vesk.conf values.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>

#include "storage/TempHome.hpp"
#include "storage/f_IMGeneralInfo.hpp"

using namespace vesk;
using ::testing::HasSubstr;

namespace {

class GeneralInfoTest : public ::testing::Test {
  protected:
    // Must stay declared before Db: members are built in this order and Db's initializer calls
    // Home.DatabaseFile(). Destruction runs in reverse, so Db goes while Home still exists.
    test::TTempHome Home;
    TIMDatabase Db{Home.DatabaseFile()};

    // Queries the table anew on each call, so a check sees what was saved and not what an instance
    // holds in memory. Values come back as text, whatever type the setting's field has.
    std::map<std::string, std::string> Stored() {
        std::map<std::string, std::string> rows;
        TIMQueryPtr q = Db.NewQuery();
        Db.PrepareSQL(*q, "select Name, Value from Configurations");
        for (q->Open(); !q->Eof(); q->Next())
            rows[q->FieldAsString("Name")] = q->FieldAsString("Value");
        return rows;
    }
    void Store(const std::string& key, const std::string& value) {
        Db.ExecSQL("insert into Configurations (Name, Value) values (:n, :v)",
                   {{"n", key}, {"v", value}});
    }
    // Pretends the instance was loaded `seconds` ago.
    static void RunFor(TIMGeneralInfo& info, int seconds) {
        // Dates count in days, so 60 seconds are 60 / 86400.0, about 0.00069 of a day. The divisor
        // has to be floating point: an integer division would give 0 for anything under a day.
        info.LoadedAt = DateTimeNow() - seconds / 86400.0;
    }
};

}  // namespace

TEST_F(GeneralInfoTest, EmptyTableGivesDefaultsAndASaveWritesOnlyWhatChanged) {
    {
        TIMGeneralInfo info(Db, Home.Path);
        EXPECT_EQ(info.TimeoutIdle, 1);
        EXPECT_EQ(info.TimeoutConnection, 0);
        EXPECT_EQ(info.TimeoutFlush, 2);
        EXPECT_EQ(info.DelayMsg, 2);
        EXPECT_EQ(info.DelayCpu, 2);
        EXPECT_EQ(info.LimitCPU, 100);
        EXPECT_EQ(info.LimitMsg, 10);
        EXPECT_EQ(info.RestrictionMsg, 1);
        EXPECT_EQ(info.AIntervalRecMsg, 0.0);
        EXPECT_EQ(info.MIntervalRecMsg, 0.0);
        EXPECT_EQ(info.UserTimerInterval, 1000);
        EXPECT_EQ(info.TotalBlockMessageNo, 0u);
        EXPECT_EQ(info.TotalMessageNo, 0u);
        EXPECT_EQ(info.TotalDuration, 0u);
        EXPECT_EQ(info.RunMode, 1);
        EXPECT_TRUE(Stored().empty());  // loading writes nothing
        // A fraction, a mode and a counter change, and the destructor saves them. Comparing the
        // whole map below also shows that the untouched defaults, and the duration of a run this
        // short, leave no row.
        info.MIntervalRecMsg = 0.1;
        info.RunMode = 2;
        info.TotalMessageNo++;
    }  // saved here
    const std::map<std::string, std::string> expected = {
        {"totalmessageno", "1"},
        {"MIntervalRecMsg", "0.1"},
        {"RunMode", "2"},
    };
    EXPECT_EQ(Stored(), expected);

    TIMGeneralInfo again(Db, Home.Path);
    EXPECT_EQ(again.MIntervalRecMsg, 0.1);
    EXPECT_EQ(again.RunMode, 2);
    EXPECT_EQ(again.TotalMessageNo, 1u);
}

// Numbers too big for their field keep only the low bits: 70000 - 65536 = 4464 in 16 bits, 300 -
// 256 = 44 and 258 - 256 = 2 in 8 bits, 4294967297 - 4294967296 = 1 in 32 bits.
TEST_F(GeneralInfoTest, StoredValuesAreCutToTheFieldWidth) {
    Store("UserTimerInterval", "70000");
    Store("LimitCPU", "300");
    Store("RunMode", "258");
    Store("totalmessageno", "4294967297");
    Store("AIntervalRecMsg", "0.3333333333333333");
    TIMGeneralInfo info(Db, Home.Path);
    EXPECT_EQ(info.UserTimerInterval, 4464);
    EXPECT_EQ(info.LimitCPU, 44);
    EXPECT_EQ(info.RunMode, 2);
    EXPECT_EQ(info.TotalMessageNo, 1u);
    // Sixteen digits are enough to get the very same double back, hence the exact comparison.
    EXPECT_EQ(info.AIntervalRecMsg, 1.0 / 3.0);
    // Only this field moves away from its loaded value, 44. The save must therefore leave the
    // stored 70000 alone instead of replacing it with the cut 4464.
    info.LimitCPU = 45;
    info.SaveSettings();
    EXPECT_EQ(Stored()["LimitCPU"], "45");              // an update, not a second row
    EXPECT_EQ(Stored()["UserTimerInterval"], "70000");  // not changed here: not written
    EXPECT_EQ(Stored().size(), 5u);
}

TEST_F(GeneralInfoTest, ProcessesOnOneHomeKeepEachOthersChanges) {
    Store("LimitMsg", "10");
    Store("totalmessageno", "100");
    // Has to load before the two scopes below change the table: the test is about an instance
    // whose loaded values, 10 and 100, are out of date by the time it saves.
    TIMGeneralInfo service(Db, Home.Path);  // runs for a while and counts messages
    {
        TIMGeneralInfo admin(Db, Home.Path);  // a settings change while the service runs
        admin.LimitMsg = 20;
    }
    {
        TIMGeneralInfo other(Db, Home.Path);  // another process that counted too
        other.TotalMessageNo += 5;
    }
    // Counters are saved as what was added, not as totals: 100 in the table, 5 from the other
    // process and 7 from here make 112, and the second save adds 1 for 113. Writing this
    // instance's own total would lose the other's 5.
    service.TotalMessageNo += 7;
    service.TotalBlockMessageNo += 2;
    RunFor(service, 60);
    service.SaveSettings();
    service.TotalMessageNo += 1;
    service.SaveSettings();  // only the one counted since the first save
    auto stored = Stored();
    EXPECT_EQ(stored["LimitMsg"], "20");
    EXPECT_EQ(stored["totalmessageno"], "113");
    EXPECT_EQ(stored["totalblockmessageno"], "2");
    // A lower bound only, because the real time the test takes is added to the 60 pretended
    // seconds.
    EXPECT_GE(std::stoul(stored["totalduration"]), 60u);
}

TEST_F(GeneralInfoTest, ValueOfTheWrongKindFailsTheLoad) {
    Store("TimeoutIdle", "ten");
    try {
        // The constructor itself throws, so no half-loaded instance exists and no destructor saves
        // one. The message has to quote the value that could not be read.
        TIMGeneralInfo info(Db, Home.Path);
        FAIL() << "loaded";
    } catch (const EDatabaseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("'ten'"));
    }
}

TEST_F(GeneralInfoTest, FailingSaveWritesNoKeyAndCountsTheRunOnce) {
    // The trigger lets other keys through and aborts just the insert of RunMode. LimitMsg changes
    // too, so a save that is not all or nothing would leave its row behind.
    Db.ExecSQL(
        "create trigger refuse before insert on Configurations when new.Name = 'RunMode' "
        "begin select raise(abort, 'refused RunMode'); end");
    TIMGeneralInfo info(Db, Home.Path);
    info.RunMode = 2;
    info.LimitMsg = 30;
    RunFor(info, 60);
    try {
        info.SaveSettings();
        FAIL() << "saved";
    } catch (const EDatabaseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("refused RunMode"));
    }
    EXPECT_TRUE(Stored().empty());
    // A failed save must leave the total in memory as it was; otherwise the 60 seconds would be
    // added again by the next save.
    EXPECT_EQ(info.TotalDuration, 0u);

    Db.ExecSQL("drop trigger refuse");
    info.SaveSettings();
    auto stored = Stored();
    // RunMode, LimitMsg and totalduration: the changes were still pending after the failure, and
    // the second save writes them all. Counting the run twice would bring the duration to 120, the
    // bound below.
    EXPECT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored["LimitMsg"], "30");
    EXPECT_GE(std::stoul(stored["totalduration"]), 60u);
    EXPECT_LT(std::stoul(stored["totalduration"]), 120u);
}

TEST_F(GeneralInfoTest, EachRunAddsItsTimeOnce) {
    // The destructor saves at the end of each pass, and the next pass adds to that: 60 + 120 + 30
    // = 210. The upper bound allows for real time spent, yet counting even the shortest run twice
    // would reach 240.
    for (int seconds : {60, 120, 30}) {
        TIMGeneralInfo info(Db, Home.Path);
        RunFor(info, seconds);
    }
    unsigned long total = std::stoul(Stored()["totalduration"]);
    EXPECT_GE(total, 210u);
    EXPECT_LT(total, 240u);

    // An explicit save followed by the destructor's does not count the run twice.
    {
        TIMGeneralInfo info(Db, Home.Path);
        RunFor(info, 1000);
        info.SaveSettings();
    }
    unsigned long after = std::stoul(Stored()["totalduration"]);
    EXPECT_GE(after, total + 1000);
    // Thirty seconds of leeway for the test's own running time; a second count of the run would
    // add 2000 instead of 1000.
    EXPECT_LT(after, total + 1030);
}

// Fixture for tests of vesk.conf and the environment, which need a folder but no database.
// Environment variables belong to the whole process, so TearDown removes them even after a failed
// assertion; otherwise they would reach the tests that run next.
class OutsideSettingsTest : public ::testing::Test {
  protected:
    test::TTempDir Home;
    void TearDown() override {
        unsetenv("VESK_CIPHER_PASSPHRASE");
        unsetenv("VESK_WEATHER_WSDL_URL");
        unsetenv("VESK_WEATHER_NAMESPACE");
        unsetenv("VESK_AIML_LEARN_LIMIT");
    }
    // The temporary stream truncates the old file and closes at the end of the statement, so the
    // text is complete on disk before the next read.
    void WriteConf(const std::string& text) { std::ofstream(Home.Path + "vesk.conf") << text; }
};

TEST_F(OutsideSettingsTest, DefaultsWithoutFile) {
    TOutsideSettings s = ReadOutsideSettings(Home.Path);
    // Compared with a literal and not with the constant, so that a change of the built-in default
    // fails here.
    EXPECT_EQ(s.CipherPassPhrase, "3F1A7C62-0D4E-4B9A-9E51-6C2D8A0B47E3");
    EXPECT_EQ(s.WeatherWsdlUrl, kDefaultWeatherWsdlUrl);
    EXPECT_EQ(s.WeatherNamespace, kDefaultWeatherNamespace);
}

TEST_F(OutsideSettingsTest, FileThenEnvironment) {
    // Keys match in any case, blanks around the equals sign are dropped, and a key under [Other]
    // does not count as one of [Vesk].
    WriteConf(
        "; comment\n[Vesk]\ncipherpassphrase = from file\nWeatherWsdlUrl = "
        "http://127.0.0.1:8080/globalweather.asmx?WSDL\n[Other]\nWeatherNamespace = not ours\n");
    TOutsideSettings s = ReadOutsideSettings(Home.Path);
    EXPECT_EQ(s.CipherPassPhrase, "from file");
    EXPECT_EQ(s.WeatherWsdlUrl, "http://127.0.0.1:8080/globalweather.asmx?WSDL");
    EXPECT_EQ(s.WeatherNamespace, kDefaultWeatherNamespace);

    // One variable overrides a value from the file, the other a default. The environment is looked
    // up on each read, so the same file now gives different settings.
    setenv("VESK_CIPHER_PASSPHRASE", "from env", 1);
    setenv("VESK_WEATHER_NAMESPACE", "urn:env", 1);
    s = ReadOutsideSettings(Home.Path);
    EXPECT_EQ(s.CipherPassPhrase, "from env");
    EXPECT_EQ(s.WeatherNamespace, "urn:env");
}

TEST_F(OutsideSettingsTest, ChatEngineSettings) {
    TOutsideSettings s = ReadOutsideSettings(Home.Path);
    EXPECT_EQ(s.AimlSraixUrl, "");
    EXPECT_EQ(s.AimlSraixTimeout, 5u);
    EXPECT_EQ(s.AimlLearnLimit, 1000u);
    EXPECT_FALSE(s.LogDebug);
    WriteConf(
        "[Vesk]\nAimlSraixUrl = http://127.0.0.1:1/bot\naimlsraixtimeout = 2\n"
        "AimlLearnLimit = 0\nLogDebug = 1\n");
    s = ReadOutsideSettings(Home.Path);
    EXPECT_EQ(s.AimlSraixUrl, "http://127.0.0.1:1/bot");
    EXPECT_EQ(s.AimlSraixTimeout, 2u);
    // Zero is a value in its own right and does not fall back to the default of 1000.
    EXPECT_EQ(s.AimlLearnLimit, 0u);
    EXPECT_TRUE(s.LogDebug);
    setenv("VESK_AIML_LEARN_LIMIT", "7", 1);
    EXPECT_EQ(ReadOutsideSettings(Home.Path).AimlLearnLimit, 7u);
    setenv("VESK_AIML_LEARN_LIMIT", "many", 1);
    EXPECT_THROW(ReadOutsideSettings(Home.Path), std::runtime_error);
    // Must go before the loop below: left at "many", it would make those reads fail too, whatever
    // the file says.
    unsetenv("VESK_AIML_LEARN_LIMIT");
    // A value its key does not take names the line, the key and what it takes.
    struct Bad {
        const char *Line, *Says;
    };
    // The message uses the key's proper spelling even when the file has it in lower case.
    // 1234567890 would fit 32 bits and is refused all the same, so the upper limit lies below it.
    for (const Bad bad : {
             Bad{"AimlSraixTimeout = -1", "AimlSraixTimeout must be a whole number from 0 to "},
             Bad{"aimllearnlimit = 10x", "AimlLearnLimit must be a whole number from 0 to "},
             Bad{"AimlLearnLimit = 1234567890", "AimlLearnLimit must be a whole number"},
             Bad{"LogDebug = 2", "LogDebug must be 0 or 1"},
         }) {
        WriteConf(std::string("[Vesk]\n\n") + bad.Line + "\nLogDebug = yes\n");
        try {
            ReadOutsideSettings(Home.Path);
            ADD_FAILURE() << bad.Line;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("vesk.conf line 3: " + std::string(bad.Says)))
                << bad.Line;
        }
    }
    setenv("VESK_LOG_DEBUG", "on", 1);
    // Empties the file, whose last content was itself invalid, so that the variable is the only
    // thing left to complain about. Its message names the variable and no line.
    WriteConf("");
    try {
        ReadOutsideSettings(Home.Path);
        ADD_FAILURE() << "VESK_LOG_DEBUG=on taken";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "VESK_LOG_DEBUG must be 0 or 1");
    }
    unsetenv("VESK_LOG_DEBUG");
}

// What nothing reads is told, once, with its line: a misspelt key would otherwise change
// nothing without a word.
TEST_F(OutsideSettingsTest, UnknownSectionsAndKeysAreWarnedWithTheirLine) {
    WriteConf(
        "; a note\n"                        // 1
        "CipherPassPhrase = p\n"            // 2: before any section: [Vesk]
        "[Vesk]\n"                          // 3
        "MetricsAdress = 127.0.0.1:9464\n"  // 4
        "weathernamespace = urn:x\n"        // 5
        "[Databse]\n"                       // 6
        "Url = postgresql://x\n"            // 7
        "[Database] ; the fleet's\n"        // 8
        "url = postgresql://y\n"            // 9
        "WeatherWsdlUrl = http://x\n"       // 10
        "[vesk]\n"                          // 11
        "MetricsAdress = again\n"           // 12
        "Colour = blue\n");                 // 13
    const TOutsideSettings s = ReadOutsideSettings(Home.Path);
    const std::string file = Home.Path + "vesk.conf";
    // Warnings come in file order. A near miss gets a suggestion, a key known elsewhere is sent to
    // its section, and Colour, which resembles no key, gets neither.
    EXPECT_EQ(s.Warnings,
              (std::vector<std::string>{
                  file + " line 4: unknown key MetricsAdress in section [Vesk]; it is ignored; "
                         "did you mean MetricsAddress?",
                  file + " line 6: unknown section [Databse]; its keys are ignored; did you mean "
                         "[Database]?",
                  file + " line 10: unknown key WeatherWsdlUrl in section [Database]; it is "
                         "ignored; it belongs in section [Vesk]",
                  file + " line 13: unknown key Colour in section [vesk]; it is ignored"}));
    EXPECT_EQ(s.CipherPassPhrase, "p");
    EXPECT_EQ(s.WeatherNamespace, "urn:x");
    EXPECT_EQ(s.WeatherWsdlUrl, kDefaultWeatherWsdlUrl);
    // The suggestion is only told, not acted on: the misspelt key's value does not reach
    // MetricsAddress.
    EXPECT_EQ(s.MetricsAddress, "");
    EXPECT_EQ(DatabaseUrl(Home.Path), "postgresql://y");
}

TEST_F(OutsideSettingsTest, MalformedFileNamesTheLine) {
    WriteConf("[Vesk]\nCipherPassPhrase = x\nthis line has no equals sign\n");
    try {
        ReadOutsideSettings(Home.Path);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("line 3"));
    }
}

TEST_F(OutsideSettingsTest, TheShippedFileKeepsTheDefaults) {
    // Copies the real file into the empty folder; copy_file throws if the target is already there,
    // so do not call WriteConf first.
    std::filesystem::copy_file(std::string(VESK_SOURCE_DIR) + "/home/vesk.conf",
                               Home.Path + "vesk.conf");
    TOutsideSettings s = ReadOutsideSettings(Home.Path);
    EXPECT_EQ(s.CipherPassPhrase, kDefaultCipherPassPhrase);
    EXPECT_EQ(s.WeatherWsdlUrl, kDefaultWeatherWsdlUrl);
}

TEST(OutsideSettingsText, SetsTheKeyInItsSection) {
    struct Case {
        const char *Before, *After;
    };
    // With no [Vesk] section, a blank line, the header and the key are appended. Empty text
    // follows the same rule, which is why its result begins with a line break.
    for (auto c : {
             // the shipped file's commented sample line becomes the setting
             Case{"; note\n[Vesk]\n;CipherPassPhrase = old\nWeatherNamespace = n\n",
                  "; note\n[Vesk]\nCipherPassPhrase = new\nWeatherNamespace = n\n"},
             // an active line wins over a commented one, in any case
             Case{"[Vesk]\n;CipherPassPhrase = a\n cipherpassphrase=b\n",
                  "[Vesk]\n;CipherPassPhrase = a\nCipherPassPhrase = new\n"},
             // a key of another section is not ours
             Case{"[Other]\nCipherPassPhrase = x\n",
                  "[Other]\nCipherPassPhrase = x\n\n[Vesk]\nCipherPassPhrase = new\n"},
             Case{"", "\n[Vesk]\nCipherPassPhrase = new\n"},
         })
        EXPECT_EQ(WithOutsideSetting(c.Before, "CipherPassPhrase", "new"), c.After) << c.Before;
}

TEST_F(OutsideSettingsTest, GeneralInfoTakesThem) {
    // The fixture's Home has no part here: the database and vesk.conf both come from this local
    // home. The file must be written before the instance is constructed, since that is when it is
    // read.
    test::TTempHome home;
    std::ofstream(home.Path + "vesk.conf") << "[Vesk]\nCipherPassPhrase = secret\n";
    TIMDatabase db(home.DatabaseFile());
    TIMGeneralInfo info(db, home.Path);
    EXPECT_EQ(info.CipherPassPhrase, "secret");
    EXPECT_EQ(info.WeatherWsdlUrl, kDefaultWeatherWsdlUrl);
}
