// The window running the robots itself (run mode "Application") against the lab server, and the
// interactive program as a process.
#include <QAction>
#include <QLabel>
#include <QStatusBar>

#include "DesktopFixture.hpp"
#include "LabServerProcess.hpp"
#include "desktop/SingleInstance.hpp"
#include "desktop/StatusGridModel.hpp"
#include "integration/LabProcess.hpp"
#include "shell/StartUp.hpp"
#include "storage/f_IMCryptography.hpp"

using namespace vesk;
using namespace vesk::test;

namespace {

// Reads the text a cell displays. A row or column the model has no index for gives an empty string
// rather than a failure, so the waits below can poll it before the grid is filled.
QString Cell(TMainForm& form, int row, int column) {
    return form.GridModel->index(row, column).data().toString();
}

TEST_F(TDesktopTest, StartLogsARobotInAndStopEmptiesTheGrid) {
    TLabServerProcess lab({"robot1:robotpass1"});
    AddLabRobot(lab.Port);
    // Mode 1 makes the window run the robots in its own process, which is why the recording runner
    // must have no calls after a full start and stop.
    IMGeneralInfo->RunMode = 1;
    TMainForm& form =
        MakeForm([](TRobotsConfig& robots) { robots.LoginComponent = LoginComponent(); });
    form.show();

    form.Act_Start->trigger();
    // qWaitFor keeps the event loop turning between checks, so the window goes on working while
    // the test waits. It returns as soon as the state column reads Login; the 60 seconds are only
    // the limit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell(form, 0, 3) == "Login"; }, 60000))
        << "state: " << Cell(form, 0, 3).toStdString();
    EXPECT_EQ(Cell(form, 0, 0), "robot1");
    EXPECT_EQ(Cell(form, 0, 2), "Yahoo");
    EXPECT_EQ(form.ActionVarLabel->text(), "Start");
    EXPECT_FALSE(form.Act_Start->isEnabled());
    EXPECT_FALSE(form.Act_Setting->isEnabled());
    EXPECT_TRUE(form.Act_Stop->isEnabled());

    form.Act_Stop->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Act_Start->isEnabled(); }, 60000));
    // Start being enabled again and the grid being emptied are waited for separately, because one
    // need not have happened when the other has.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell(form, 0, 0).isEmpty(); }, 10000));
    // An emptied grid still has one row, whose cells are blank, so a row count of 0 would be the
    // wrong sign of a stopped state.
    EXPECT_EQ(form.GridModel->rowCount(), 1);
    EXPECT_EQ(form.ActionVarLabel->text(), "Stop");
    EXPECT_FALSE(form.Act_Stop->isEnabled());
    EXPECT_TRUE(form.Act_Setting->isEnabled());
    EXPECT_TRUE(Runner->Calls.empty());

    // Closing while the robots run stops them first.
    form.Act_Start->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell(form, 0, 3) == "Login"; }, 60000));
    // close() may return while the window is still shown, as the robots have to stop first. The
    // window disappearing is the event to wait for, and by then no robot may be busy.
    form.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }, 60000));
    EXPECT_FALSE(form.RobotsBusy());
}

TEST_F(TDesktopTest, StartWithoutAnActiveAccountSaysSoAndStaysIdle) {
    IMGeneralInfo->RunMode = 1;
    TMainForm& form = MakeForm();
    form.Act_Start->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Act_Start->isEnabled(); }, 30000));
    EXPECT_FALSE(form.Act_Stop->isEnabled());
    EXPECT_EQ(form.ActionVarLabel->text(), "");
}

// When no robot can start, Start names each account's reason and starts nothing.
TEST_F(TDesktopTest, StartNamesWhyEachAccountCannotRun) {
    // The provider ids are written out because the cases refer to them: 1 is usable, 2 has the
    // type 0, and 7 belongs to no row.
    Sql("insert into Providers (ProviderID, Name, ProviderType, Host, Port) values "
        "(1, 'lab', 1, '127.0.0.1', '5050'), (2, 'typeless', 0, '127.0.0.1', '5050')");
    IMGeneralInfo->RunMode = 1;
    TMainForm& form = MakeForm();
    const std::string good = Encrypt("robotpass1");
    // Encrypted properly, but under a phrase the home does not have. It must be reported just like
    // a text that was never encrypted.
    const std::string otherPhrase = [] {
        TCryptoGraphy other("another pass phrase");
        return other.Encrypt("robotpass1");
    }();
    struct TCase {
        const char* Active;
        std::string Password;
        int Provider;
        const char* Shown;
    };
    const TCase cases[] = {
        {"False", good, 1, "robot1: inactive"},
        {"True", good, 7, "robot1: no provider"},
        {"True", good, 2, "robot1: provider type 0 is not supported"},
        {"True", "", 1, "robot1: no password stored"},
        {"True", "robotpass1 in clear", 1, "robot1: wrong password stored"},
        {"True", otherPhrase, 1, "robot1: wrong password stored"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Shown);
        // Each case needs to be the only account, since the message lists a reason for every
        // account there is.
        Sql("delete from Accounts");
        Sql("insert into Accounts (Active, RobotID, Password, Owner, ProviderID) values "
            "(:a, 'robot1', :p, 'boss', :id)",
            {{"a", std::string(c.Active)}, {"p", c.Password}, {"id", std::int64_t{c.Provider}}});
        form.Act_Start->trigger();
        // Nothing is waited for here: the refusal has to be complete when trigger() returns.
        EXPECT_EQ(form.statusBar()->currentMessage(),
                  QString("No robot started. ") + c.Shown + ".");
        EXPECT_TRUE(form.Act_Start->isEnabled());
        EXPECT_FALSE(form.RobotsBusy());
    }
    // Several accounts: each with its own reason, in robot id order.
    Sql("insert into Accounts (Active, RobotID, Password, Owner, ProviderID) values "
        "('True', 'robot0', :p, 'boss', 2), ('false', 'robot2', :p, 'boss', 1)",
        {{"p", good}});
    // The robot1 row of the last case is still there, and robot0 and robot2 were added after it,
    // so the order 0, 1, 2 in the message cannot come from insertion. The lower-case 'false'
    // counts as inactive too.
    form.Act_Start->trigger();
    EXPECT_EQ(form.statusBar()->currentMessage(),
              "No robot started. robot0: provider type 0 is not supported; robot1: wrong "
              "password stored; robot2: inactive.");
    Sql("delete from Accounts");
    form.Act_Start->trigger();
    EXPECT_EQ(form.statusBar()->currentMessage(), "No robot started: there is no account.");
    EXPECT_EQ(form.ActionVarLabel->text(), "");
}

// The interactive program as the operator starts it.
class DesktopProgram : public ::testing::Test {
  protected:
    TTempHome Home;
    std::string Bin = std::string(VESK_BINARY_DIR) + "/bin/";
    TTempDir Runtime;
    // Built after Runtime, because members are initialised in the order they are declared. The
    // runtime folder must stay the first entry, as tests take it by Env[0].
    std::vector<std::string> Env{
        "XDG_RUNTIME_DIR=" + Runtime.Path.substr(0, Runtime.Path.size() - 1),
        "QT_QPA_PLATFORM=offscreen"};
};

// A second start asks the first to show its window, then ends at once and silently.
TEST_F(DesktopProgram, ASecondInstanceShowsTheFirstAndEndsSilently) {
    ::setenv("XDG_RUNTIME_DIR", Env[0].substr(16).c_str(), 1);
    // The test process plays the first instance itself. It shares the child's runtime folder (16
    // is the length of "XDG_RUNTIME_DIR=") and holds the lock for as long as first lives.
    auto first = TakeSingleInstanceLock();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(TakeSingleInstanceLock(), nullptr);
    TInstanceServer server;
    ASSERT_TRUE(server.Listening());
    int asked = 0;
    QObject::connect(&server, &TInstanceServer::ShowRequested, [&] { ++asked; });
    int code = -1;
    const std::string out =
        RunProgram({Bin + "vesk", "--home", Home.Path}, Home.Path, {}, Env, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(QTest::qWaitFor([&] { return asked == 1; }, 10000));
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(DesktopProgram, ASignalClosesTheWindowTheOrdinaryWay) {
    TLabProcess desktop({Bin + "vesk-desktop", "--home", Home.Path}, Home.Path + "desktop.out", {},
                        Env);
    // The log's name carries the local day, in the form Logs/YYYY-MM-DD#Vesk.log.
    const std::string log = Home.Path + "Logs/" + [] {
        char day[32];
        std::time_t t = std::time(nullptr);
        std::strftime(day, sizeof day, "%Y-%m-%d", std::localtime(&t));
        return std::string(day);
    }() + "#Vesk.log";
    // A signal from the moment the log opens on waits for the window and closes it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return ReadFile(log).find("Log system started.") != std::string::npos; }, 30000));
    desktop.Signal(SIGTERM);
    // Code 0 together with the closing log line shows that the program ended by its own shutdown
    // and was not killed by the signal.
    EXPECT_EQ(desktop.Wait(), 0) << desktop.Text();
    EXPECT_NE(ReadFile(log).find("Log system closed."), std::string::npos);
}

TEST_F(DesktopProgram, WithoutADisplayItPointsToTheServiceAndFails) {
    int code = 0;
    const std::string out =
        RunProgram({Bin + "vesk", "--home", Home.Path}, Home.Path, {},
                   {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY=", Env[0]}, &code);
    EXPECT_NE(code, 0);
    EXPECT_NE(out.find("vesk -service"), std::string::npos) << out;
    EXPECT_NE(out.find("vesk status"), std::string::npos) << out;
    EXPECT_NE(out.find("vesk --help"), std::string::npos) << out;
    // Exactly one newline: the whole hint is a single line, with no other output around it.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

    // A display that cannot be opened says the same, instead of Qt's abort.
    code = 0;
    const std::string bad =
        RunProgram({Bin + "vesk-desktop", "--home", Home.Path}, Home.Path, {},
                   {"QT_QPA_PLATFORM=", "DISPLAY=:97", "WAYLAND_DISPLAY=", Env[0]}, &code);
    EXPECT_EQ(code, 1);
    // Both programs must print the identical text, so a change of wording in one has to reach the
    // other.
    EXPECT_EQ(bad, out) << bad;
}

}  // namespace
