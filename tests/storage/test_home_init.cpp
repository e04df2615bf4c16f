/*
 * Runs InitHome on small templates in temporary directories and checks the home it builds: copied
 * files, the database made from the schema, access modes and refusals. The fixture fills a
 * template, a test passes it to InitHome, and the result is examined through the file system or by
 * opening the new database. Home does not exist until InitHome or a Write creates it. InitHome
 * refuses a home that has a database, so a failed attempt must not leave one behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <sys/stat.h>

#include "storage/FileModes.hpp"
#include "storage/HomeInit.hpp"
#include "storage/TempHome.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMGeneralInfo.hpp"

using namespace vesk;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

void Write(const std::string& file, const std::string& text) {
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << text;
}

// A missing file reads as empty text, just like an empty one, so a check for presence has to
// expect text that is not empty.
std::string Read(const std::string& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A template like the project's home, with files in nested folders.
class HomeInitTest : public ::testing::Test {
  protected:
    test::TTempDir Template;
    test::TTempDir Target;
    test::TTempDir Extras;
    std::string Home = Target.Path + "home";

    void SetUp() override {
        fs::create_directories(Template.Path + "data");
        // Overwriting is needed because BadInputLeavesNoDatabase calls SetUp again to restore the
        // schema it broke.
        fs::copy_file(std::string(VESK_SOURCE_DIR) + "/home/data/schema.sql",
                      Template.Path + "data/schema.sql", fs::copy_options::overwrite_existing);
        Write(Template.Path + "vesk.conf", "[Vesk]\n");
        Write(Template.Path + "startup.xml", "<bots/>");
        Write(Template.Path + "aiml/std/hello.aiml", "<aiml/>");
        Write(Template.Path + "Scripts/Script.py", "# script\n");
        // This file and the next two are decoys: a placeholder, a database and an old log, none of
        // which InitHome may copy, though the plugin and Logs directories must still appear.
        Write(Template.Path + "plugin/.gitkeep", "");
        Write(Template.Path + "data/VeskDB.db", "not a template file");
        Write(Template.Path + "Logs/2026-01-01#Vesk.log", "old log");
        Write(Extras.Path + "YMSG12ENCRYPT.so", "library");
    }
};

}  // namespace

TEST_F(HomeInitTest, CreatesAUsableHome) {
    InitHome(Home, Template.Path, {Extras.Path + "YMSG12ENCRYPT.so"});
    for (const char* dir : {"data", "Logs", "Scripts", "plugin", "aiml/std"})
        EXPECT_TRUE(fs::is_directory(Home + "/" + dir)) << dir;
    EXPECT_EQ(Read(Home + "/aiml/std/hello.aiml"), "<aiml/>");
    EXPECT_EQ(Read(Home + "/Scripts/Script.py"), "# script\n");
    EXPECT_EQ(Read(Home + "/startup.xml"), "<bots/>");
    EXPECT_EQ(Read(Home + "/YMSG12ENCRYPT.so"), "library");
    EXPECT_FALSE(fs::exists(Home + "/data/schema.sql"));
    EXPECT_FALSE(fs::exists(Home + "/Logs/2026-01-01#Vesk.log"));
    EXPECT_FALSE(fs::exists(Home + "/plugin/.gitkeep"));
    // The schema is run to create the database and is not copied, so data holds one entry. The
    // count comes before the database is opened, since SQLite may put journal files beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(Home + "/data"), fs::directory_iterator()), 1);

    TIMDatabase db(Home + "/data/VeskDB.db");
    {
        TIMGeneralInfo info(db, Home + "/");
        EXPECT_EQ(info.UserTimerInterval, 1000);
    }
    db.ExecSQL("insert into Providers (Name, ProviderType, Host, Port) values ('Y', 1, 'h', '1')");
    db.ExecSQL("insert into Accounts (Active, RobotID, ProviderID) values ('True', 'bot', 1)");
    TIMQueryPtr q = db.NewQuery();
    db.PrepareSQL(*q, SQLActiveAccounts);
    q->Open();
    ASSERT_FALSE(q->IsEmpty());
    EXPECT_EQ(q->FieldAsInteger("AccountID"), 1);  // keys assigned by the engine
    EXPECT_EQ(q->FieldAsString("RobotID"), "bot");
}

TEST_F(HomeInitTest, KeepsFilesThatAreThere) {
    Write(Home + "/vesk.conf", "[Vesk]\nCipherPassPhrase = mine\n");
    Write(Home + "/YMSG12ENCRYPT.so", "my build");
    // The vesk.conf that is there keeps its own pass phrase, and the missing startup.xml is still
    // added: a partly filled home without a database is completed, not refused.
    InitHome(Home, Template.Path, {Extras.Path + "YMSG12ENCRYPT.so"});
    EXPECT_EQ(Read(Home + "/vesk.conf"), "[Vesk]\nCipherPassPhrase = mine\n");
    EXPECT_EQ(Read(Home + "/YMSG12ENCRYPT.so"), "my build");
    EXPECT_EQ(Read(Home + "/startup.xml"), "<bots/>");
}

TEST_F(HomeInitTest, RefusesAnExistingDatabase) {
    InitHome(Home, Template.Path, {});
    {
        TIMDatabase db(Home + "/data/VeskDB.db");
        // A marker row: finding it after the refusal shows that the old database was not replaced.
        // The block closes the database before InitHome is called again.
        db.ExecSQL("insert into Configurations (Name, Value) values ('RunMode', '2')");
    }
    try {
        InitHome(Home, Template.Path, {});
        FAIL() << "overwrote";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("already has a database"));
    }
    TIMDatabase db(Home + "/data/VeskDB.db");
    TIMQueryPtr q = db.NewQuery();
    db.PrepareSQL(*q, SQLSelectConfiguration, {{"name", std::string("RunMode")}});
    q->Open();
    EXPECT_EQ(q->FieldAsString("Value"), "2");
}

TEST_F(HomeInitTest, BadInputLeavesNoDatabase) {
    // Prepare breaks the fresh template, and Message is a part of the expected error. The cases
    // share one Home, so a database left by one would make the next fail with the wrong message.
    const struct {
        const char* What;
        std::function<void()> Prepare;
        std::vector<std::string> ExtraFiles;
        const char* Message;
    } cases[] = {
        {"no schema", [&] { fs::remove(Template.Path + "data/schema.sql"); }, {}, "schema"},
        {"bad schema",
         [&] { Write(Template.Path + "data/schema.sql", "create tabel x;"); },
         {},
         "syntax error"},
        {"missing extra file", [] {}, {Extras.Path + "nothere.so"}, "nothere.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        SetUp();  // a fresh template each time
        c.Prepare();
        try {
            InitHome(Home, Template.Path, c.ExtraFiles);
            ADD_FAILURE() << "created";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.Message));
        }
        EXPECT_FALSE(fs::exists(Home + "/data/VeskDB.db"));
    }
}

// The project's own template makes a home the server can start from, with a pass phrase of
// its own.
TEST(HomeInit, TheShippedTemplate) {
    // Two homes are made to show that the pass phrase is generated for each one: 64 lowercase hex
    // digits, unlike the default and unlike each other.
    test::TTempDir first, second;
    std::string phrases[2];
    int i = 0;
    for (auto* target : {&first, &second}) {
        InitHome(target->Path, std::string(VESK_SOURCE_DIR) + "/home", {});
        TIMDatabase db(target->Path + "data/VeskDB.db");
        TIMGeneralInfo info(db, target->Path);
        phrases[i++] = info.CipherPassPhrase;
    }
    EXPECT_NE(phrases[0], kDefaultCipherPassPhrase);
    EXPECT_EQ(phrases[0].size(), 64u);
    EXPECT_EQ(phrases[0].find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(phrases[0], phrases[1]);
    // The rest of the shipped file (comments, weather keys) is still there.
    EXPECT_THAT(Read(first.Path + "vesk.conf"), HasSubstr(";WeatherWsdlUrl = "));
}

TEST_F(HomeInitTest, EverythingIsTheOwnersAloneWhateverTheUmask) {
    Write(Template.Path + "tool.sh", "#!/bin/sh\n");
    fs::permissions(Template.Path + "tool.sh", fs::perms(0755));
    // A umask of 022 alone would give 0755 directories and 0644 files, so the 0700 and 0600
    // expected below must come from InitHome. The umask holds for the whole process and is
    // therefore put back right after.
    const mode_t saved = ::umask(022);
    InitHome(Home, Template.Path, {Extras.Path + "YMSG12ENCRYPT.so"});
    ::umask(saved);
    auto mode = [](const std::string& path) {
        return static_cast<int>(fs::status(path).permissions() & fs::perms::mask);
    };
    for (const char* dir : {"", "/data", "/Logs", "/Scripts", "/plugin", "/aiml", "/aiml/std"})
        EXPECT_EQ(mode(Home + dir), 0700) << dir;
    for (const char* file : {"/vesk.conf", "/data/VeskDB.db", "/startup.xml", "/Scripts/Script.py",
                             "/aiml/std/hello.aiml", "/YMSG12ENCRYPT.so"})
        EXPECT_EQ(mode(Home + file), 0600) << file;
    // The group and other bits go, but the owner's execute bit stays: 0755 becomes 0700, not 0600.
    EXPECT_EQ(mode(Home + "/tool.sh"), 0700);
    EXPECT_TRUE(OpenToOthers(Home + "/").empty());
    fs::permissions(Home + "/vesk.conf", fs::perms(0644));
    EXPECT_THAT(OpenToOthers(Home + "/"), ::testing::ElementsAre(Home + "/vesk.conf (mode 0644)"));
}

TEST_F(HomeInitTest, HomeInsideTheTemplate) {
    const std::string inner = Template.Path + "one";
    // The home is filled inside the tree it is copied from. The copy has to skip it, or it would
    // meet its own output and build one/one.
    InitHome(inner, Template.Path, {});
    EXPECT_TRUE(fs::exists(inner + "/data/VeskDB.db"));
    EXPECT_TRUE(fs::exists(inner + "/aiml/std/hello.aiml"));
    EXPECT_FALSE(fs::exists(inner + "/one"));
}
