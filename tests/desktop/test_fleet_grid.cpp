// The status window on a fleet's PostgreSQL home: beside this machine's robots, every robot of
// the database with the instance that runs it.
#include <QTabWidget>
#include <QTableView>

#include <fstream>

#include "BackendFixture.hpp"
#include "DesktopFixture.hpp"
#include "desktop/FleetGrid.hpp"
#include "desktop/StatusGridModel.hpp"
#include "shell/ProgramDir.hpp"
#include "shell/StartUp.hpp"
#include "storage/f_IMLeases.hpp"

using namespace vesk;
using namespace vesk::test;

namespace {

// Reads the cells through the model the view is attached to, so the rows come in the order and
// selection the grid shows.
std::vector<std::string> FleetRows(TMainForm& form) {
    std::vector<std::string> rows;
    QAbstractItemModel* shown = form.FleetGrid->model();
    for (int r = 0; r < shown->rowCount(); ++r) {
        std::string row;
        for (int c = 0; c < TFleetGridModel::kColumns; ++c)
            row += (c ? "|" : "") + shown->index(r, c).data().toString().toStdString();
        rows.push_back(row);
    }
    return rows;
}

TEST(FleetGrid, APostgreSQLHomeShowsEveryRobotWithItsInstance) {
    TTempHome home;
    const std::string url = SharedPostgres().Url(SharedPostgres().CreateDatabase());
    InitDatabaseSchema(url);
    // The URL has to be in vesk.conf before the process-wide instances are made, as the store
    // below writes through IMDatabase.
    std::ofstream(home.Path + "vesk.conf", std::ios::app) << "\n[Database]\nUrl = " << url << "\n";
    SetProgramDir(home.Path);
    TProcessInstances instances;
    {
        TIMStore store(*IMDatabase, IMGeneralInfo->PassPhrases());
        TProviderRow p;
        p.Name = "lab";
        p.Host = "127.0.0.1";
        p.Port = "5050";
        const std::int64_t lab = store.AddProvider(p);
        for (const char* robot : {"robot1", "robot2", "robot3"}) {
            TAccountRow a;
            a.RobotID = robot;
            a.Password = "pw";
            a.Owner = "boss";
            a.ProviderID = lab;
            // Only robot3 is inactive, and it is the one missing from the expected rows.
            a.Active = std::string(robot) != "robot3";
            store.AddAccount(a);
        }
    }
    // A second connection plays another instance of the fleet, db-a, which reports robot1 in state
    // 5; the grid shows that as "Login".
    TIMDatabase instanceDb(url);
    TIMLeases(instanceDb, "db-a", 30).Heartbeat(1);
    TIMFleetStatus(instanceDb).Publish("db-a", {{1, "robot1", 5}});

    TDM dm(QString::fromStdString(home.Path));
    // The process id keeps test runs at the same time from sharing a status block.
    const std::string block = "vesk-fleet-grid-test-" + std::to_string(::getpid());
    TMainFormOptions options;
    options.StatusBlockName = block;
    options.Runner = std::make_unique<TRecordingRunner>();
    TMainForm form(dm, std::move(options));
    ASSERT_NE(form.FleetGrid, nullptr);
    // QTabWidget keeps its pages in an inner stacked widget, so the tab widget is the grid's
    // grandparent.
    auto* tabs = qobject_cast<QTabWidget*>(form.FleetGrid->parentWidget()->parentWidget());
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->tabText(0), "This machine");
    EXPECT_EQ(tabs->tabText(1), "Fleet");
    // robot2 is active but no instance reports it, hence the dash and "Not running".
    const std::vector<std::string> expected{"robot1|db-a|Login", "robot2|-|Not running"};
    // The wait keeps the event loop turning for up to 10 seconds, so the grid may fill in after
    // the window is made. On a timeout the rows actually shown are printed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return FleetRows(form) == expected; }, 10000))
        << ::testing::PrintToString(FleetRows(form));
    // The machine's own block stays on its tab.
    EXPECT_EQ(form.GridModel->rowCount(), 1);
    // Removes the block by the name made above, so that it does not linger after the test.
    TSharedMemory::Unlink(block);
}

}  // namespace
