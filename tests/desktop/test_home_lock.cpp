// The window and a real service on one home, with the lab server: they never run the home's
// robots at once, whichever starts second says who holds the home, and a run mode chosen in
// the window is the one a service started afterwards runs in.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QStatusBar>

#include "DesktopFixture.hpp"
#include "LabServerProcess.hpp"
#include "desktop/f_SettingForm.hpp"
#include "integration/LabProcess.hpp"
#include "shell/StartUp.hpp"

using namespace vesk;
using namespace vesk::test;

namespace {

namespace fs = std::filesystem;

class HomeLockTest : public TDesktopTest {
  protected:
    HomeLockTest() : Lab({"robot1:robotpass1"}) {
        AddLabRobot(Lab.Port);
        // A service loads the home's own login component, as an installed home has it.
        fs::copy_file(LoginComponent(), Home.Path + "YMSG12ENCRYPT.so");
    }

    TMainForm& Window() {
        return MakeForm([](TRobotsConfig& robots) { robots.LoginComponent = LoginComponent(); });
    }
    // Chooses a run mode in the Setting dialog and confirms it.
    void ChooseRunMode(int index) {
        OnNextModal([index](QWidget* dialog) {
            auto* setting = qobject_cast<TSettingForm*>(dialog);
            setting->ModeComboBox->setCurrentIndex(index);
            setting->accept();
        });
        Form->Act_Setting->trigger();
    }
    std::string StoredRunMode() {
        return Text("select Value as v from Configurations where Name = 'RunMode'");
    }
    std::unique_ptr<TLabProcess> Service(const std::string& output,
                                         std::vector<std::string> env = {}) {
        return std::make_unique<TLabProcess>(
            std::vector<std::string>{Bin + "vesk", "--home", Home.Path, "-service"},
            Home.Path + output, std::string(), std::move(env));
    }
    // Waits until the window's Start or Stop has finished.
    bool Settled() {
        return QTest::qWaitFor([&] { return !Form->RobotsBusy() || Form->Act_Stop->isEnabled(); },
                               60000);
    }
    int Count(const std::string& part) {
        int n = 0;
        for (const auto& line : Lab.Output()) n += line.find(part) != std::string::npos;
        return n;
    }

    const std::string Bin = std::string(VESK_BINARY_DIR) + "/bin/";
    TLabServerProcess Lab;
};

TEST_F(HomeLockTest, StartIsRefusedWhileAServiceRunsTheHomesRobots) {
    IMGeneralInfo->RunMode = 2;
    IMGeneralInfo->SaveSettings();
    auto service = Service("service.out");
    ASSERT_TRUE(Lab.WaitLine("login robot1", std::chrono::seconds(60))) << service->Text();

    // The operator switches the window to Application while the service runs.
    Window();
    ChooseRunMode(0);
    EXPECT_EQ(StoredRunMode(), "1");
    Form->Act_Start->trigger();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Form->statusBar()->currentMessage().startsWith("Cannot start"); }, 60000))
        << Form->statusBar()->currentMessage().toStdString();
    EXPECT_EQ(Form->statusBar()->currentMessage().toStdString(),
              "Cannot start the robots: vesk -service (process " +
                  std::to_string(service->ProcessId()) + ") runs the robots of this home");
    EXPECT_FALSE(Form->RobotsBusy());
    EXPECT_TRUE(Form->Act_Start->isEnabled());
    EXPECT_EQ(Form->ActionVarLabel->text(), "");
    // The service's robot is the only one that ever logged in.
    QTest::qWait(500);
    EXPECT_EQ(Count("login robot1"), 1);
    EXPECT_EQ(Count("Double session"), 0);
}

TEST_F(HomeLockTest, AServiceStartedWhileTheWindowRunsTheRobotsEndsAndNamesTheWindow) {
    Window().Act_Start->trigger();
    ASSERT_TRUE(Settled());
    ASSERT_TRUE(Form->Act_Stop->isEnabled()) << Form->statusBar()->currentMessage().toStdString();
    ASSERT_TRUE(Lab.WaitLine("login robot1", std::chrono::seconds(60)));

    auto refused = Service("refused.out");
    EXPECT_EQ(refused->Wait(), 1);
    EXPECT_EQ(refused->Text(), "vesk: the desktop program (process " + std::to_string(::getpid()) +
                                   ") runs the robots of the home " + Home.Path + "\n");
    EXPECT_EQ(Count("login robot1"), 1);
    EXPECT_EQ(Count("Double session"), 0);

    // Once the window's robots stop, the home is free for a service.
    Form->Act_Stop->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Form->Act_Start->isEnabled(); }, 60000));
    auto service = Service("service.out");
    EXPECT_TRUE(service->WaitFor("RunMode is 1 (Application)")) << service->Text();
}

// Choosing Service and pressing Start runs systemctl, and the service systemd starts from the
// unit finds the run mode stored and runs the robots.
TEST_F(HomeLockTest, ServiceModeStartAfterChoosingServiceRunsTheRobots) {
    Window();
    ASSERT_EQ(IMGeneralInfo->RunMode, 1);
    ChooseRunMode(1);
    EXPECT_EQ(StoredRunMode(), "2");
    Runner->Calls.clear();
    Form->Act_Start->trigger();
    ASSERT_EQ(Runner->Calls,
              (std::vector<QStringList>{QStringList{"systemctl", "start", "VeskService"}}));

    // What systemd does for that start, with the unit -install writes (into a folder of the
    // test's own): its ExecStart with its environment.
    TTempDir units;
    RunProgram({Bin + "vesk", "--home", Home.Path, "-install", "-SILENT"}, units.Path, {},
               {"VESK_SYSTEMD_DIR=" + units.Path});
    const std::string unit = ReadFile(units.Path + "VeskService.service");
    auto quoted = [&](const std::string& key) {
        const auto at = unit.find(key + "=\"");
        if (at == std::string::npos) return std::string();
        const auto start = at + key.size() + 2;
        return unit.substr(start, unit.find('"', start) - start);
    };
    const std::string program = quoted("ExecStart");
    const std::string home = quoted("Environment");
    ASSERT_FALSE(program.empty()) << unit;
    ASSERT_EQ(home, "VESK_HOME=" + Home.Path) << unit;
    TLabProcess service({program, "-service"}, Home.Path + "service.out", {}, {home});
    ASSERT_TRUE(Lab.WaitLine("login robot1", std::chrono::seconds(60))) << service.Text();
    EXPECT_EQ(service.Text().find("RunMode is 1"), std::string::npos) << service.Text();
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Text();
}

}  // namespace
