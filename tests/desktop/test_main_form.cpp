// The status window on the offscreen platform: the grid, the run modes and their commands.
#include <fstream>

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableView>

#include "DesktopFixture.hpp"
#include "desktop/StatusGridModel.hpp"
#include "desktop/f_AboutForm.hpp"
#include "desktop/f_SettingForm.hpp"
#include "vesk/Version.hpp"

using namespace vesk;
using namespace vesk::test;

namespace {

class MainFormTest : public TDesktopTest {
  protected:
    // Publishes lines as the robot manager does and lets the window read them.
    void Show(const std::vector<std::string>& lines) {
        Writer->Lines = lines;
        Writer->WriteLines(kStatusBlockOffset);
        Form->RefreshGrid();
    }
    std::vector<QString> Row(int row, int role = Qt::DisplayRole) {
        std::vector<QString> cells;
        for (int c = 0; c < TStatusGridModel::kColumns; ++c)
            cells.push_back(Form->GridModel->index(row, c).data(role).toString());
        return cells;
    }
    void SetUp() override {
        MakeForm();
        Writer = std::make_unique<TSharedMemStringList>(BlockName, kStatusBlockSize);
    }
    std::unique_ptr<TSharedMemStringList> Writer;
};

using Cells = std::vector<QString>;

TEST_F(MainFormTest, HeaderTextsAndOneEmptyRowWithoutRobots) {
    Form->RefreshGrid();
    ASSERT_EQ(Form->GridModel->rowCount(), 1);
    EXPECT_EQ(Row(0), Cells(7, ""));
    const char* heads[] = {"Robot",         "Owner",         "Provider",
                           "Status",        "Total Message", "Total Block Message",
                           "Total Duration"};
    for (int c = 0; c < 7; ++c)
        EXPECT_EQ(Form->GridModel->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(),
                  heads[c]);
    EXPECT_EQ(Form->windowTitle(), "Vesk");
    EXPECT_EQ(Form->ActionVarLabel->text(), "");
}

TEST_F(MainFormTest, ShowsEachFieldWithItsText) {
    Show({"bot1,owner1,1,3,12,0,3725", "bot2,owner2,1,131,0,0,90061", "bot3,o3,2,7,4,1,59",
          "bot4,o4,1,0,1,1,59"});
    ASSERT_EQ(Form->GridModel->rowCount(), 4);
    EXPECT_EQ(Row(0), (Cells{"bot1", "owner1", "Yahoo", "Verifed", "12", "0", "1:2:5"}));
    // The state by its low seven bits; a duration of a day and more.
    EXPECT_EQ(Row(1), (Cells{"bot2", "owner2", "Yahoo", "Verifed", "0", "0", "1 day - 1:1:1"}));
    // Unknown codes stay as they are.
    EXPECT_EQ(Row(2), (Cells{"bot3", "o3", "2", "7", "4", "1", "0:0:59"}));
    EXPECT_EQ(Row(3), (Cells{"bot4", "o4", "Yahoo", "", "1", "1", "0:0:59"}));
    // The stored texts stay the fields.
    EXPECT_EQ(Row(0, Qt::EditRole)[3], "3");
}

TEST_F(MainFormTest, EveryFieldKeepsItsColumnAndACutLineShowsEmpty) {
    Show({"bot1,owner1,1,5,12,0,3725"});
    Show({"bot1,,1,5,13,0,3726"});
    EXPECT_EQ(Row(0), (Cells{"bot1", "", "Yahoo", "Login", "13", "0", "1:2:6"}));
    Show({"bot1,o%2Cp,1,5,13,0,3726", "bot2,owner2,1,5"});
    EXPECT_EQ(Row(0)[1], "o,p");
    EXPECT_EQ(Row(1), Cells(7, ""));
}

TEST_F(MainFormTest, UnchangedTextRedrawsNothingAndNoLinesEmptyTheGrid) {
    Show({"bot1,owner1,1,5,12,0,3725", "bot2,owner2,1,5,1,0,5"});
    QSignalSpy changes(Form->GridModel, &QAbstractItemModel::dataChanged);
    QSignalSpy removed(Form->GridModel, &QAbstractItemModel::rowsRemoved);
    Show({"bot1,owner1,1,5,12,0,3725", "bot2,owner2,1,5,1,0,5"});
    EXPECT_EQ(changes.count(), 0);
    Show({"bot1,owner1,1,5,13,0,3726", "bot2,owner2,1,5,1,0,5"});
    EXPECT_EQ(changes.count(), 2);  // the two cells that changed

    Writer->Clear();
    Form->RefreshGrid();
    EXPECT_EQ(Form->GridModel->rowCount(), 1);
    EXPECT_EQ(Row(0), Cells(7, ""));
    // The same text again after the grid emptied is shown again.
    Show({"bot1,owner1,1,5,13,0,3726"});
    EXPECT_EQ(Row(0)[0], "bot1");
}

TEST_F(MainFormTest, ChoosingServiceShowsInstallAndUninstallAndRunsNothing) {
    IMGeneralInfo->RunMode = 1;
    Form->UpdateMode();
    EXPECT_FALSE(Form->Act_Install->isVisible());
    EXPECT_TRUE(Form->Act_Start->isEnabled());
    EXPECT_FALSE(Form->Act_Stop->isEnabled());
    EXPECT_EQ(Form->ModeVarLabel->text(), "Application");
    OnNextModal([](QWidget* dialog) {
        auto* form = qobject_cast<TSettingForm*>(dialog);
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(form->ModeComboBox->currentIndex(), 0);
        form->ModeComboBox->setCurrentIndex(1);
        form->accept();
    });
    Form->Act_Setting->trigger();
    EXPECT_EQ(IMGeneralInfo->RunMode, 2);
    EXPECT_EQ(Form->ModeVarLabel->text(), "Service");
    EXPECT_TRUE(Form->Act_Install->isVisible());
    EXPECT_TRUE(Form->Act_Uninstall->isVisible());
    EXPECT_TRUE(Form->Act_Stop->isEnabled());
    EXPECT_TRUE(Runner->Calls.empty());
}

TEST_F(MainFormTest, ServiceModeRunsSystemctlForStartStopCloseAndConfirmedSettings) {
    IMGeneralInfo->RunMode = 2;
    Form->UpdateMode();
    const QStringList start{"systemctl", "start", "VeskService"};
    const QStringList stop{"systemctl", "stop", "VeskService"};
    Form->Act_Start->trigger();
    Form->Act_Stop->trigger();
    EXPECT_EQ(Runner->Calls, (std::vector<QStringList>{start, stop}));

    // Confirming the settings stops the service whichever mode is chosen.
    Runner->Calls.clear();
    OnNextModal([](QWidget* dialog) { qobject_cast<QDialog*>(dialog)->accept(); });
    Form->Act_Setting->trigger();
    EXPECT_EQ(Runner->Calls, std::vector<QStringList>{stop});
    Runner->Calls.clear();
    OnNextModal([](QWidget* dialog) { qobject_cast<QDialog*>(dialog)->reject(); });
    Form->Act_Setting->trigger();
    EXPECT_TRUE(Runner->Calls.empty());

    Form->show();
    EXPECT_TRUE(Form->close());
    EXPECT_EQ(Runner->Calls, std::vector<QStringList>{stop});
}

TEST_F(MainFormTest, ClosingInApplicationModeWithoutRobotsRunsNothing) {
    IMGeneralInfo->RunMode = 1;
    Form->UpdateMode();
    Form->show();
    EXPECT_TRUE(Form->close());
    EXPECT_TRUE(Runner->Calls.empty());
}

TEST_F(MainFormTest, InstallAndUninstallRunThisProgramOnThisHomeSilently) {
    IMGeneralInfo->RunMode = 2;
    Form->UpdateMode();
    Form->Act_Install->trigger();
    Form->Act_Uninstall->trigger();
    ASSERT_EQ(Runner->Calls.size(), 2u);
    for (const auto& [call, role] :
         {std::pair{Runner->Calls[0], "-install"}, std::pair{Runner->Calls[1], "-uninstall"}}) {
        const QStringList tail = call.mid(call.size() - 4);
        EXPECT_EQ(tail,
                  (QStringList{"--home", QString::fromStdString(Home.Path), role, "-SILENT"}));
        EXPECT_TRUE(call.contains(QString::fromStdString(ExecutableDir() + "vesk")));
    }
}

TEST(CommandRunner, ReportsACommandThatCannotStartOrFails) {
    TCommandRunner runner;
    QStringList failures;
    QObject::connect(&runner, &TCommandRunner::Failed,
                     [&](const QString& message) { failures << message; });
    runner.Run("/nonexistent/vesk", {"-install", "-SILENT"});
    runner.Run("/bin/sh", {"-c", "echo first; echo 'Unit VeskService.service not found.'; exit 5"});
    runner.Run("/bin/true", {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return failures.size() >= 2; }, 20000));
    QTest::qWait(200);
    failures.sort();
    ASSERT_EQ(failures.size(), 2);
    EXPECT_TRUE(failures[0].startsWith("/bin/sh -c")) << failures[0].toStdString();
    EXPECT_TRUE(failures[0].endsWith("failed (exit 5): Unit VeskService.service not found."))
        << failures[0].toStdString();
    EXPECT_TRUE(failures[1].startsWith("Cannot run /nonexistent/vesk -install -SILENT"))
        << failures[1].toStdString();
}

TEST_F(MainFormTest, AFailedCommandShowsInTheStatusLine) {
    TMainFormOptions options;
    options.StatusBlockName = BlockName;
    options.ServiceProgram = "/nonexistent/vesk";
    Form = std::make_unique<TMainForm>(*Dm, std::move(options));
    IMGeneralInfo->RunMode = 2;
    Form->UpdateMode();
    Form->Act_Install->trigger();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Form->statusBar()->currentMessage().startsWith("Cannot run "); }, 20000))
        << Form->statusBar()->currentMessage().toStdString();
}

TEST(AboutForm, ShowsTheFourNumbersOfTheVersion) {
    EXPECT_EQ(VersionText("1.5.0"), "Version: 1.5.0.0");
    EXPECT_EQ(VersionText("2.1.3.7"), "Version: 2.1.3.7");
    EXPECT_EQ(VersionText("3"), "Version: 3.0.0.0");
    EXPECT_EQ(VersionText(""), "Version: ");
    TAboutForm about;
    EXPECT_EQ(about.windowTitle(), "About");
    EXPECT_EQ(about.VersionLabel->text().toStdString(), VersionText(kVersion));
    about.show();
    QTest::keyClick(&about, Qt::Key_Escape);
    EXPECT_EQ(about.result(), QDialog::Accepted);
}

// A failed systemctl line stays while nothing runs and leaves once the service's robots show.
TEST_F(MainFormTest, AFailedCommandLineLeavesOnceRobotsAppear) {
    IMGeneralInfo->RunMode = 2;
    Form->UpdateMode();
    const QString failure = "systemctl start VeskService failed (exit 5): Unit not found.";
    emit Runner->Failed(failure);
    Form->RefreshGrid();
    EXPECT_EQ(Form->statusBar()->currentMessage(), failure);
    Show({"bot1,owner1,1,5,12,0,3725"});
    EXPECT_EQ(Form->statusBar()->currentMessage(), "");
    // Another message that took its place later is not the window's to clear.
    Writer->Clear();
    Form->RefreshGrid();
    emit Runner->Failed(failure);
    Form->statusBar()->showMessage("something else");
    Show({"bot1,owner1,1,5,12,0,3726"});
    EXPECT_EQ(Form->statusBar()->currentMessage(), "something else");
}

TEST_F(MainFormTest, TheLastColumnFillsTheGridsWidth) {
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    Show({"bot1,owner1,1,5,12,0,3725"});
    auto* header = Form->OnlineStringGrid->horizontalHeader();
    EXPECT_EQ(header->length(), Form->OnlineStringGrid->viewport()->width());
    EXPECT_GE(header->sectionSize(6), 93);
}

// A database that cannot be opened at start is told in a box, not only on stderr.
TEST(StartFailure, ADatabaseThatCannotBeOpenedIsShownInAMessageBox) {
    TTempHome home;
    {
        std::ofstream bad(home.Path + "data/VeskDB.db", std::ios::trunc);
        bad << "this is not a database file, it is long enough to have a header of sixteen";
    }
    SetProgramDir(home.Path);
    QString why;
    try {
        TProcessInstances instances;
        FAIL() << "the home opened";
    } catch (const std::exception& e) {
        why = e.what();
    }
    QString shown;
    CloseNextMessageBox(shown);
    EXPECT_EQ(ReportStartFailure(why), 1);
    EXPECT_EQ(shown, "Vesk cannot start: " + why);
    EXPECT_FALSE(why.isEmpty());
}

}  // namespace
