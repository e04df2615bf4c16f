// The window on a PostgreSQL home is an instance of the fleet: it runs only the robots whose
// leases it holds, beside a service of another home on the same database.
#include <filesystem>
#include <string>

#include <QAction>
#include <QStatusBar>

#include "BackendFixture.hpp"
#include "DesktopFixture.hpp"
#include "LabServerProcess.hpp"
#include "desktop/RobotHost.hpp"
#include "integration/LabProcess.hpp"
#include "shell/StartUp.hpp"

using namespace vesk;
using namespace vesk::test;

namespace {

namespace fs = std::filesystem;

class FleetWindowTest : public TDesktopTest {
  protected:
    FleetWindowTest() : TDesktopTest(NewDatabase()), Lab({"robot1:robotpass1"}) {}

    // A database of its own on the private server, with the tables.
    static std::string NewDatabase() {
        const std::string url = SharedPostgres().Url(SharedPostgres().CreateDatabase());
        InitDatabaseSchema(url);
        return url;
    }

    int Count(const std::string& part) {
        int n = 0;
        for (const auto& line : Lab.Output()) n += line.find(part) != std::string::npos;
        return n;
    }
    // The line of `vesk fleet` that names instance.
    std::string FleetLine(const std::string& instance) {
        const std::string out = RunProgram({Bin + "vesk", "--home", Home.Path, "fleet"}, Home.Path);
        const auto at = out.find(instance + " ");
        return at == std::string::npos ? "(not listed)\n" + out
                                       : out.substr(at, out.find('\n', at) - at);
    }

    const std::string Bin = std::string(VESK_BINARY_DIR) + "/bin/";
    TLabServerProcess Lab;
};

TEST_F(FleetWindowTest, TheWindowTakesOnlyFreeLeasesAndTheRobotsOfAServiceThatLeaves) {
    AddLabRobot(Lab.Port);
    IMGeneralInfo->LeaseTime = 3;
    IMGeneralInfo->LeaseRenewal = 1;
    IMGeneralInfo->RunMode = 2;
    IMGeneralInfo->SaveSettings();

    // A service of another home on the same database (same pass phrase) runs the robot.
    TTempDir other;
    const std::string home2 = other.Path + "home/";
    RunProgram({Bin + "vesk", "--init-home", home2}, other.Path);
    fs::copy_file(Home.Path + "vesk.conf", home2 + "vesk.conf",
                  fs::copy_options::overwrite_existing);
    auto service = std::make_unique<TLabProcess>(
        std::vector<std::string>{Bin + "vesk", "--home", home2, "-service", "--instance", "other"},
        other.Path + "service.out");
    ASSERT_TRUE(Lab.WaitLine("login robot1", std::chrono::seconds(60))) << service->Text();

    // The window, in run mode Application, joins the fleet: the lease is taken, so it runs none.
    IMGeneralInfo->RunMode = 1;
    MakeForm([](TRobotsConfig& robots) { robots.LoginComponent = LoginComponent(); });
    Form->Act_Start->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Form->Act_Stop->isEnabled(); }, 60000))
        << Form->statusBar()->currentMessage().toStdString();
    const std::string window = TRobotHost::InstanceName();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return FleetLine(window).find("Running") != std::string::npos; }, 30000))
        << FleetLine(window);
    QTest::qWait(3000);  // rounds enough to take a lease that were free
    EXPECT_EQ(Count("login robot1"), 1);
    EXPECT_NE(FleetLine(window).find(" 0 "), std::string::npos) << FleetLine(window);

    // The service leaves the fleet; the window takes its robot in a round or two.
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(), 0) << service->Text();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Count("login robot1") == 2; }, 30000));
    EXPECT_EQ(Count("Double session"), 0);

    Form->Act_Stop->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Form->Act_Start->isEnabled(); }, 60000));
    // A clean stop gives the leases back and leaves the fleet.
    EXPECT_EQ(FleetLine(window).rfind("(not listed)", 0), 0u) << FleetLine(window);
}

}  // namespace
