/*
 * Runs the administration commands through ParseCommandLine and RunAdmin on both database engines
 * and checks exit code, output and stored rows. RunAdmin is given only the parsed line and three
 * streams, so the fixture first puts its database into the process-wide IMDatabase and builds
 * IMGeneralInfo on it. One test plays a sequence of commands in which later ones depend on the
 * rows made by earlier ones. The other turns the shared refusal cases into command lines and
 * compares the tables before and after each run.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BackendFixture.hpp"
#include "StoreRefusalCases.hpp"
#include "shell/Admin.hpp"
#include "shell/CommandLine.hpp"
#include "shell/ProgramDir.hpp"
#include "shell/StartUp.hpp"
#include "storage/f_IMGeneralInfo.hpp"
#include "storage/f_IMStore.hpp"

using namespace vesk;

namespace {

// The administration commands on the process-wide database of either engine.
class AdminBackendTest : public test::BackendTest {
  protected:
    void SetUp() override {
        BackendTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function. Without this check
        // the code below would go on with a database that may not be there.
        if (HasFatalFailure()) return;
        // Ownership moves from the fixture to the global, so TearDown releases the database there.
        IMDatabase = std::move(Db);
        // A home whose vesk.conf names its pass phrase, as a made home has.
        std::ofstream(Home.Path + "vesk.conf") << "[Vesk]\nCipherPassPhrase = admin test\n";
        SetProgramDir(Home.Path);
        IMGeneralInfo = std::make_unique<TIMGeneralInfo>(*IMDatabase, Home.Path);
    }
    void TearDown() override {
        // TearDown also runs after a SetUp that returned early, when IMGeneralInfo was not built.
        // Otherwise settings are saved and the object released while the database it was built on
        // still exists.
        if (IMGeneralInfo) IMGeneralInfo->SaveSettings();
        IMGeneralInfo.reset();
        IMDatabase.reset();
    }
};

// One command with its expected result. In this table code 2 stands for a command that is refused
// for its arguments.
struct TAdminCase {
    std::vector<std::string> Args;
    std::string Input;  // standard input: the passwords asked for
    int Code;
    std::vector<std::string> Says;  // each on standard output (code 0) or standard error
};

}  // namespace

TEST_P(AdminBackendTest, EveryCommandWorksTheSame) {
    // The order matters: the ids 1 and 2 are expected from the first two additions, and the lists
    // show what earlier commands changed. The quote in o'bot would break SQL put together by
    // pasting text. Setting names are accepted in any case and answered in their own spelling; "
    // 2.5" passes with its leading blank, while "1,5" is refused.
    const std::vector<TAdminCase> cases = {
        {{"provider", "add", "--name", "lab", "--host", "127.0.0.1", "--port", "5050"},
         "",
         0,
         {"Provider 1 added.\n"}},
        {{"provider", "add", "--name", "px", "--host", "h", "--port", "1", "--socks-host",
          "127.0.0.1", "--socks-port", "1080", "--socks-user", "u"},
         "socks-pw\n",
         0,
         {"Provider 2 added.\n"}},
        {{"provider", "set", "lab", "--protocol", "10"}, "", 0, {"Provider 1 saved.\n"}},
        {{"provider", "list"},
         "",
         0,
         {"127.0.0.1:5050  10", "SOCKS 5 127.0.0.1:1080 user u", "Yahoo"}},
        {{"provider", "set", "px", "--socks-version", "4"},
         "",
         2,
         {"SOCKS user names need --socks-version 5"}},
        {{"account", "add", "--provider", "lab", "--robot", "o'bot", "--owner", "boss"},
         "robot-pw\n",
         0,
         {"Account 1 added.\n"}},
        {{"account", "add", "--provider", "nosuch", "--robot", "r", "--owner", "boss"},
         "x\n",
         2,
         {"no Providers row \"nosuch\""}},
        {{"account", "list"}, "", 0, {"o'bot", "This is a Vesk !", "lab", "0:0:0"}},
        {{"account", "set", "o'bot", "--status", "hi there", "--active", "false"},
         "",
         0,
         {"Account 1 saved; its totals start again from 0.\n"}},
        {{"account", "list"}, "", 0, {"False", "hi there"}},
        {{"account", "set", "1", "--bogus"}, "", 2, {"unknown option --bogus"}},
        {{"settings", "LimitMsg", "20"}, "", 0, {"LimitMsg = 20\n"}},
        {{"settings"}, "", 0, {"LimitMsg = 20\n", "RunMode = "}},
        {{"settings", "totalmessageno", "3"}, "", 2, {"is a total kept by the robots"}},
        {{"settings", "RunMode", "3"}, "", 2, {"RunMode must be a whole number from 1 to 2 (1 "}},
        {{"settings", "limitmsg", "256"}, "", 2, {"LimitMsg must be a whole number from 0 to 255"}},
        {{"settings", "MIntervalRecMsg", "1,5"}, "", 2, {"MIntervalRecMsg must be a number"}},
        {{"settings", "mintervalrecmsg", " 2.5"}, "", 0, {"MIntervalRecMsg = 2.5\n"}},
        {{"settings", "LimitMsgs", "2"}, "", 2, {"no setting \"LimitMsgs\""}},
        {{"account", "remove", "o'bot"}, "", 0, {"Accounts row 1 removed.\n"}},
        {{"provider", "remove", "px"}, "", 0, {"Providers row 2 removed.\n"}},
        {{"provider", "list"}, "", 0, {"lab"}},
    };
    for (const TAdminCase& c : cases) {
        std::string line;
        for (const auto& a : c.Args) line += a + " ";
        SCOPED_TRACE(line);
        std::istringstream in(c.Input);
        std::ostringstream out, err;
        const int code = RunAdmin(ParseCommandLine(c.Args), in, out, err);
        EXPECT_EQ(code, c.Code) << out.str() << err.str();
        // Texts are looked for only in the stream that fits the expected code, so a message on the
        // wrong one counts as missing.
        const std::string said = c.Code == 0 ? out.str() : err.str();
        for (const auto& text : c.Says)
            EXPECT_NE(said.find(text), std::string::npos) << "missing \"" << text << "\" in\n"
                                                          << said;
    }
    // What is left: the first provider, as it was set.
    TIMQueryPtr q = IMDatabase->NewQuery();
    // px was removed above, so one row must remain, with the port from its creation and protocol
    // 10 from the later change.
    IMDatabase->PrepareSQL(*q, "select Port, ProtocolVersion from Providers");
    q->Open();
    ASSERT_FALSE(q->Eof());
    EXPECT_EQ(q->FieldAsString("Port"), "5050");
    EXPECT_EQ(q->FieldAsInteger("ProtocolVersion"), 10);
    q->Next();
    EXPECT_TRUE(q->Eof());
}

namespace {

// Accounts and providers as stored, one line per row.
std::string StoredRows() {
    std::string rows;
    // The rows are sorted because SQL promises no order otherwise, and two snapshots could differ
    // without any change. The password column is included so that a case changing nothing else
    // still shows.
    for (const char* sql :
         {"select AccountID || '|' || RobotID || '|' || Password || '|' || Owner || '|' || "
          "ProviderID as v from Accounts order by AccountID",
          "select ProviderID || '|' || Name || '|' || Host as v from Providers order by "
          "ProviderID"}) {
        TIMQueryPtr q = IMDatabase->NewQuery();
        IMDatabase->PrepareSQL(*q, sql);
        for (q->Open(); !q->Eof(); q->Next()) rows += q->FieldAsString("v") + "\n";
    }
    return rows;
}

}  // namespace

// The commands meet the store's refusals with the editors' words, and store nothing then.
TEST_P(AdminBackendTest, RefusedRowsNameTheirField) {
    // Built on the same database and pass phrases as the commands, so that both work on the same
    // rows.
    TIMStore store(*IMDatabase, IMGeneralInfo->PassPhrases());
    test::AddRefusalRows(store);
    using C = test::TRefusalCase;
    for (const C& c : test::RefusalCases()) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args;
        std::string input;
        switch (c.Kind) {
            case C::AddAccount:
                // Password must not be null in this kind of case, since a string is built from it
                // unchecked.
                args = {"account", "add",  "--provider", c.Row,
                        "--robot", c.Text, "--owner",    "boss"};
                input = std::string(c.Password) + "\n";
                break;
            case C::SetAccount:
                args = {"account", "set", c.Row};
                // A null Text or Password means that the option is left out and the stored value
                // is not to be touched. The password itself goes to standard input; only the bare
                // --password stands on the command line.
                if (c.Text) args.insert(args.end(), {"--robot", c.Text});
                if (c.Password) {
                    args.push_back("--password");
                    input = std::string(c.Password) + "\n";
                }
                break;
            case C::AddProvider:
                args = {"provider", "add",       "--name", c.Text,
                        "--host",   "127.0.0.1", "--port", "5050"};
                break;
            case C::SetProvider:
                args = {"provider", "set", c.Row, "--name", c.Text};
                break;
        }
        // Taken anew for each case, because accepted cases change the rows that later ones start
        // from.
        const std::string before = StoredRows();
        std::istringstream in(input);
        std::ostringstream out, err;
        const int code = RunAdmin(ParseCommandLine(args), in, out, err);
        // An empty Refusal marks a case the store accepts, and that must leave a visible change.
        if (c.Refusal.empty()) {
            EXPECT_EQ(code, 0) << err.str();
            EXPECT_NE(StoredRows(), before);
        } else {
            // Code 1 is the store's refusal, as opposed to code 2 for bad arguments in the test
            // above. The error text is compared whole, so nothing else may be printed with it.
            EXPECT_EQ(code, 1);
            EXPECT_EQ(err.str(), "vesk: " + c.Refusal + "\n");
            EXPECT_EQ(StoredRows(), before);
        }
    }
}

// Parameterised tests run only once they are instantiated; without this line neither test above
// would be executed.
VESK_BOTH_BACKENDS(AdminBackendTest);
