// The status window on the offscreen platform: the grid, the run modes and their commands.
#include <fstream>

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableView>
#include <QToolTip>

#include "DesktopFixture.hpp"
#include "desktop/ElidingStatusBar.hpp"
#include "desktop/RobotLog.hpp"
#include "desktop/StatusGrid.hpp"
#include "desktop/StatusGridModel.hpp"
#include "desktop/f_AboutForm.hpp"
#include "desktop/f_AccountForm.hpp"
#include "desktop/f_SettingForm.hpp"
#include "integration/LabProcess.hpp"
#include "shell/ProgramDir.hpp"
#include "shell/StartUp.hpp"
#include "storage/FileLock.hpp"
#include "storage/Logger.hpp"
#include "storage/ProgramFiles.hpp"
#include "vesk/Version.hpp"

using namespace vesk;
using namespace vesk::test;

namespace {

// Status lines go from Writer into the shared block named by BlockName, RefreshGrid takes them
// into GridModel, and the tests read the cells back from there. The tests call RefreshGrid and
// UpdateMode themselves, so a check can follow at once without waiting.
class MainFormTest : public TDesktopTest {
  protected:
    // Publishes lines as the robot manager does and lets the window read them.
    void Show(const std::vector<std::string>& lines) {
        // Replaces the whole list, so a robot that a call leaves out is no longer published.
        Writer->Lines = lines;
        Writer->WriteLines(kStatusBlockOffset);
        Form->RefreshGrid();
    }
    // The default role gives the text on screen, Qt::EditRole the stored field. A cell without
    // data reads as an empty string here, just like a cell with empty text.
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
    // A grid without robots still has one blank row, so a row count of 1 does not tell whether a
    // robot is shown; the cell texts do.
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
    // A refused login keeps its code in the grid, with its words as the tooltip; a state shown
    // in words needs none.
    Show({"bot1,o,1,9,0,0,5,0,lab", "bot2,o,1,7,0,0,5", "bot3,o,1,5,0,0,5"});
    EXPECT_EQ(Row(0)[3], "9");
    EXPECT_EQ(Row(0, Qt::ToolTipRole)[3], "Wrong password");
    EXPECT_EQ(Row(0)[2], "Yahoo");
    EXPECT_EQ(Row(1, Qt::ToolTipRole)[3], "Closed");
    EXPECT_EQ(Row(2, Qt::ToolTipRole)[3], "");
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
    // Attached after the first Show, so the signals of the initial fill are not counted.
    QSignalSpy changes(Form->GridModel, &QAbstractItemModel::dataChanged);
    QSignalSpy removed(Form->GridModel, &QAbstractItemModel::rowsRemoved);
    Show({"bot1,owner1,1,5,12,0,3725", "bot2,owner2,1,5,1,0,5"});
    EXPECT_EQ(changes.count(), 0);
    Show({"bot1,owner1,1,5,13,0,3726", "bot2,owner2,1,5,1,0,5"});
    // Only 12 to 13 and 3725 to 3726 differ, and each cell sends its own signal; one signal for a
    // whole row or range would break this count.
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
    // Run mode 1 is the application and 2 the service, one more than the index in ModeComboBox.
    // UpdateMode brings the actions and the label in line with the value, so it has to follow a
    // direct change like this one.
    IMGeneralInfo->RunMode = 1;
    Form->UpdateMode();
    EXPECT_FALSE(Form->Act_Install->isVisible());
    EXPECT_TRUE(Form->Act_Start->isEnabled());
    EXPECT_FALSE(Form->Act_Stop->isEnabled());
    EXPECT_EQ(Form->ModeVarLabel->text(), "Application");
    // Registered before the trigger, because the dialog has opened and closed again by the time
    // trigger returns.
    OnNextModal([](QWidget* dialog) {
        auto* form = qobject_cast<TSettingForm*>(dialog);
        // A failed ASSERT inside the lambda leaves only the lambda; the test itself goes on after
        // the trigger.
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
    // In service mode Stop is enabled even though no robot is shown, while application mode had it
    // disabled above.
    EXPECT_TRUE(Form->Act_Stop->isEnabled());
    // The mode before the dialog decides: leaving application mode runs no command, while
    // confirming the same dialog in service mode runs systemctl stop.
    EXPECT_TRUE(Runner->Calls.empty());
}

TEST_F(MainFormTest, ServiceModeRunsSystemctlForStartStopCloseAndConfirmedSettings) {
    IMGeneralInfo->RunMode = 2;
    Form->UpdateMode();
    const QStringList start{"systemctl", "start", "VeskService"};
    const QStringList stop{"systemctl", "stop", "VeskService"};
    Form->Act_Start->trigger();
    Form->Act_Stop->trigger();
    // Each recorded call is one list, the program first and then its arguments, in the order the
    // commands were run.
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

    // Calls is still empty from the rejected dialog, so the stop found below comes from closing
    // the window alone.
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
        // Only the last four arguments are compared in order, and the program may stand anywhere
        // before them, so the test leaves open what precedes it.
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
    QStringList worked;
    QObject::connect(&runner, &TCommandRunner::Succeeded,
                     [&](const QString& line) { worked << line; });
    runner.Run("/bin/true", {"x"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return failures.size() >= 2; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return worked.size() >= 1; }, 20000));
    EXPECT_EQ(worked, QStringList{"/bin/true x"});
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
    // Replaces the fixture's form with one whose service program does not exist, so Install fails
    // to start it and the message comes later, through the event loop.
    Form = std::make_unique<TMainForm>(*Dm, std::move(options));
    IMGeneralInfo->RunMode = 2;
    Form->UpdateMode();
    Form->Act_Install->trigger();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Form->statusBar()->currentMessage().startsWith("Cannot run "); }, 20000))
        << Form->statusBar()->currentMessage().toStdString();
}

// The version reads as `vesk --version` prints it.
TEST(AboutForm, ShowsTheVersionAsTheCommandLineDoes) {
    EXPECT_EQ(VersionText("1.5.0"), "Version: 1.5.0");
    EXPECT_EQ(VersionText(""), "Version: ");
    int code = -1;
    const std::string cli = RunProgram({std::string(VESK_BINARY_DIR) + "/bin/vesk", "--version"},
                                       "/tmp", {}, {}, &code);
    EXPECT_EQ(cli, "vesk " + std::string(kVersion) + "\n");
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
    // The signal is emitted by hand, so the failure text is exact and no systemctl is needed.
    emit Runner->Failed(failure);
    Form->RefreshGrid();
    EXPECT_EQ(Form->statusBar()->currentMessage(), failure);
    Show({"bot1,owner1,1,5,12,0,3725"});
    EXPECT_EQ(Form->statusBar()->currentMessage(), "");
    // Another message that took its place later is not the window's to clear.
    Writer->Clear();
    // The second half starts again from an empty grid, so that robots appear anew after the
    // failure.
    Form->RefreshGrid();
    emit Runner->Failed(failure);
    Form->statusBar()->showMessage("something else");
    Show({"bot1,owner1,1,5,12,0,3726"});
    EXPECT_EQ(Form->statusBar()->currentMessage(), "something else");
}

TEST_F(MainFormTest, TheLastColumnFillsTheGridsWidth) {
    Form->show();
    // The widths are compared only once the window is exposed, when the layout has given the view
    // its real size.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    Show({"bot1,owner1,1,5,12,0,3725"});
    auto* header = Form->OnlineStringGrid->horizontalHeader();
    EXPECT_EQ(header->length(), Form->OnlineStringGrid->viewport()->width());
    // Section 6 is Total Duration. The equal widths above could also be reached by squeezing it,
    // so its least width is checked separately.
    EXPECT_GE(header->sectionSize(6), 93);
}

// A database that cannot be opened at start is told in a box, not only on stderr.
TEST(StartFailure, ADatabaseThatCannotBeOpenedIsShownInAMessageBox) {
    TTempHome home;
    {
        // The inner block closes the stream, so the bytes are in the file before the database is
        // opened.
        std::ofstream bad(home.Path + "data/VeskDB.db", std::ios::trunc);
        bad << "this is not a database file, it is long enough to have a header of sixteen";
    }
    SetProgramDir(home.Path);
    QString why;
    try {
        TProcessInstances instances;
        // Reached only when the constructor does not throw; FAIL then leaves the test.
        FAIL() << "the home opened";
    } catch (const std::exception& e) {
        why = e.what();
    }
    QString shown;
    // Set up before the call, because the box has been closed and its text stored in shown when
    // ReportStartFailure returns.
    CloseNextMessageBox(shown);
    EXPECT_EQ(ReportStartFailure(why), 1);
    EXPECT_EQ(shown, "Vesk cannot start: " + why);
    // Without this, an empty reason would pass the comparison above.
    EXPECT_FALSE(why.isEmpty());
}

// The robots in the order the grid shows them.
std::vector<QString> Shown(TMainForm& form) {
    std::vector<QString> robots;
    for (int r = 0; r < form.SortModel->rowCount(); ++r) robots.push_back(form.RobotAt(r));
    return robots;
}

void ClickHeading(TMainForm& form, int column) {
    QHeaderView* header = form.OnlineStringGrid->horizontalHeader();
    const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
}

// A click on a heading sorts by it: counts and durations by their numbers, robot ids as people
// read them; again the other way; a third click brings back the block's order.
TEST_F(MainFormTest, ClickingAHeadingSortsNumbersAsNumbersAndDurationsAsDurations) {
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    Show({"robot10,boss,1,5,100,0,59", "robot2,boss,1,5,9,3,90061", "Robot1,boss,1,5,20,0,3725"});
    const std::vector<QString> block{"robot10", "robot2", "Robot1"};
    EXPECT_EQ(Shown(*Form), block);
    struct TCase {
        int Column;
        std::vector<QString> Ascending;
    };
    for (const TCase& c :
         {TCase{0, {"Robot1", "robot2", "robot10"}}, TCase{4, {"robot2", "Robot1", "robot10"}},
          TCase{6, {"robot10", "Robot1", "robot2"}}}) {
        SCOPED_TRACE(c.Column);
        ClickHeading(*Form, c.Column);
        EXPECT_EQ(Shown(*Form), c.Ascending);
        ClickHeading(*Form, c.Column);
        EXPECT_EQ(Shown(*Form), std::vector<QString>(c.Ascending.rbegin(), c.Ascending.rend()));
        ClickHeading(*Form, c.Column);
        EXPECT_EQ(Shown(*Form), block);
    }
    // Sorted, the rows follow their numbers as they change.
    ClickHeading(*Form, 4);
    Show({"robot10,boss,1,5,1,0,59", "robot2,boss,1,5,9,3,90061", "Robot1,boss,1,5,20,0,3725"});
    EXPECT_EQ(Shown(*Form), (std::vector<QString>{"robot10", "robot2", "Robot1"}));
    EXPECT_EQ(Form->GridModel->index(0, 4).data(Qt::TextAlignmentRole).value<Qt::Alignment>(),
              Qt::AlignRight);
}

// The selected row is drawn in the selection colour and stays with its robot when the block's
// rows move.
TEST_F(MainFormTest, TheSelectedRowIsHighlightedAndFollowsItsRobot) {
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    Show({"robot1,boss,1,5,1,0,1", "robot2,boss,1,5,2,0,2", "robot3,boss,1,5,3,0,3"});
    Form->OnlineStringGrid->selectRow(1);
    ASSERT_EQ(Form->SelectedRobot(), "robot2");
    auto colourAt = [&](int row) {
        const QRect cell = Form->OnlineStringGrid->visualRect(Form->SortModel->index(row, 1));
        const QImage picture = Form->OnlineStringGrid->viewport()->grab().toImage();
        return picture.pixelColor(cell.right() - 3, cell.bottom() - 3);
    };
    const QColor highlight = Form->OnlineStringGrid->palette().color(QPalette::Highlight);
    EXPECT_EQ(colourAt(1), highlight);
    EXPECT_EQ(colourAt(0), QColor(Qt::white));
    Show({"robot2,boss,1,5,2,0,2", "robot3,boss,1,5,3,0,3"});
    EXPECT_EQ(Form->SelectedRobot(), "robot2");
    EXPECT_EQ(colourAt(0), highlight);
}

// A text too long for its cell is cut with "..." and shown whole in a tooltip; one that fits
// has none.
TEST_F(MainFormTest, ALongTextIsElidedAndShownWholeInATooltip) {
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    const QString longId = "a.robot.with.a.very.long.id_0123456789";
    Show({longId.toStdString() + ",boss,1,5,1,0,1"});
    Form->OnlineStringGrid->setColumnWidth(0, 80);
    const QFontMetrics metrics(Form->OnlineStringGrid->font());
    const QString cut = ElidedText(metrics, longId, 76);
    EXPECT_TRUE(cut.endsWith("...")) << cut.toStdString();
    EXPECT_TRUE(longId.startsWith(cut.chopped(3)));
    EXPECT_LE(metrics.horizontalAdvance(cut), 76);
    EXPECT_EQ(ElidedText(metrics, "boss", 76), "boss");

    auto tipAt = [&](int column) {
        QToolTip::hideText();
        EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000));
        QWidget* viewport = Form->OnlineStringGrid->viewport();
        const QPoint at =
            Form->OnlineStringGrid->visualRect(Form->SortModel->index(0, column)).center();
        QHelpEvent help(QEvent::ToolTip, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    EXPECT_EQ(tipAt(0), longId);
    EXPECT_EQ(tipAt(1), "");
}

// Without robots the grid says how to add one.
TEST_F(MainFormTest, AnEmptyGridSaysHowToAddARobot) {
    Form->RefreshGrid();
    EXPECT_TRUE(Form->OnlineStringGrid->HintText().contains("Option > Account"));
    Show({"robot1,boss,1,5,1,0,1"});
    EXPECT_EQ(Form->OnlineStringGrid->HintText(), "");
}

// Column widths, the sort and the window's size and place come back at the next opening, and
// a place off the screen is brought back onto it.
TEST_F(MainFormTest, TheLayoutIsRememberedAndKeptOnTheScreen) {
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    Form->OnlineStringGrid->setColumnWidth(1, 211);
    ClickHeading(*Form, 4);
    Form->resize(700, 420);
    Form->move(-400, -300);
    ASSERT_TRUE(Form->close());
    MakeForm();
    auto* header = Form->OnlineStringGrid->horizontalHeader();
    EXPECT_EQ(header->sectionSize(1), 211);
    EXPECT_EQ(header->sortIndicatorSection(), 4);
    EXPECT_EQ(Form->size(), QSize(700, 420));
    const QRect room = Form->screen()->availableGeometry();
    EXPECT_GE(Form->pos().x(), room.left());
    EXPECT_GE(Form->pos().y(), room.top());

    // Bigger than the screen (a large scale factor on a small one): it is made to fit.
    Form->resize(room.width() * 2, room.height() * 2);
    ASSERT_TRUE(Form->close());
    MakeForm();
    EXPECT_LE(Form->frameGeometry().width(), room.width());
    EXPECT_LE(Form->frameGeometry().height(), room.height());
    EXPECT_TRUE(room.contains(Form->frameGeometry().topLeft()));
}

// The context menu of a robot: its id to the clipboard, its account in the editor, its lines
// of today's log.
TEST_F(MainFormTest, ARobotsContextMenuCopiesItsIdOpensItsAccountAndShowsItsLog) {
    Dm->Store().AddProvider([] {
        TProviderRow p;
        p.Name = "lab";
        p.Host = "127.0.0.1";
        p.Port = "5050";
        return p;
    }());
    for (const char* robot : {"robot1", "robot2"}) {
        TAccountRow a;
        a.RobotID = robot;
        a.Password = "pw";
        a.Owner = "boss";
        a.ProviderID = 1;
        Dm->Store().AddAccount(a);
    }
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    Show({"robot1,boss,1,5,1,0,1", "robot2,boss,1,5,2,0,2"});
    const QPoint second = Form->OnlineStringGrid->visualRect(Form->SortModel->index(1, 0)).center();
    auto menuAction = [&](const char* text) {
        QMenu* menu = Form->ShowRobotMenu(second);
        EXPECT_NE(menu, nullptr);
        QAction* found = nullptr;
        for (QAction* a : menu->actions())
            if (a->text().remove('&') == text) found = a;
        EXPECT_NE(found, nullptr) << text;
        menu->close();
        return found;
    };
    EXPECT_EQ(Form->ShowRobotMenu(QPoint(5, 1000)), nullptr);

    menuAction("Copy robot id")->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "robot2");
    EXPECT_EQ(Form->SelectedRobot(), "robot2");

    QString username;
    OnNextModal([&](QWidget* dialog) {
        if (auto* accounts = qobject_cast<TAccountForm*>(dialog))
            username = accounts->UsernameEdit->text();
        qobject_cast<QDialog*>(dialog)->reject();
    });
    menuAction("Open its account")->trigger();
    EXPECT_EQ(username, "robot2");

    IMLog("Robot robot2: verify timed out after 30 s");
    IMLog("Robot robot20: another robot");
    IMLog("User : robot1 block message !");
    QString shown;
    OnNextModal([&](QWidget* dialog) {
        if (auto* log = qobject_cast<TRobotLogForm*>(dialog))
            shown = log->LinesEdit->toPlainText();
        else
            shown = dialog->metaObject()->className();
        qobject_cast<QDialog*>(dialog)->reject();
    });
    menuAction("Show its log lines")->trigger();
    EXPECT_TRUE(shown.endsWith("Robot robot2: verify timed out after 30 s")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("robot20"));
    EXPECT_FALSE(shown.contains("robot1"));
}

// A long message ends in "..." inside the status line and shows whole in its tooltip.
TEST_F(MainFormTest, ALongStatusMessageIsElidedWithItsWholeTextInATooltip) {
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    auto* line = qobject_cast<TElidingStatusBar*>(Form->statusBar());
    ASSERT_NE(line, nullptr);
    const QString message = "No robot started. " + QString("robot: inactive; ").repeated(40);
    line->showMessage(message);
    EXPECT_TRUE(line->ShownText().endsWith("...")) << line->ShownText().toStdString();
    EXPECT_LE(line->fontMetrics().horizontalAdvance(line->ShownText()), line->width());
    QHelpEvent help(QEvent::ToolTip, QPoint(20, line->height() / 2),
                    line->mapToGlobal(QPoint(20, line->height() / 2)));
    QApplication::sendEvent(line, &help);
    EXPECT_EQ(QToolTip::text(), message);
    line->showMessage("Short.");
    EXPECT_EQ(line->ShownText(), "Short.");
}

// A command that worked says so: Install and Uninstall in their own words, others plainly.
TEST_F(MainFormTest, ACommandThatWorkedIsConfirmed) {
    IMGeneralInfo->RunMode = 2;
    Form->UpdateMode();
    Form->Act_Install->trigger();
    Form->Act_Uninstall->trigger();
    ASSERT_EQ(Runner->Calls.size(), 2u);
    const auto line = [](const QStringList& call) { return CommandLineText(call[0], call.mid(1)); };
    emit Runner->Succeeded(line(Runner->Calls[0]));
    EXPECT_EQ(Form->statusBar()->currentMessage(),
              "The service is installed: VeskService.service, enabled at boot.");
    emit Runner->Succeeded(line(Runner->Calls[1]));
    EXPECT_EQ(Form->statusBar()->currentMessage(),
              "The service is uninstalled: VeskService.service removed.");
    emit Runner->Succeeded("systemctl start VeskService");
    EXPECT_EQ(Form->statusBar()->currentMessage(), "Done: systemctl start VeskService.");
}

// "Online :" counts the robots logged in; "Status :" tells the run mode's state, in run mode
// Service from the home's status lock, which the service holds while its robots run.
TEST_F(MainFormTest, StatusAndOnlineShowTheStateAndTheRobotsLoggedIn) {
    IMGeneralInfo->RunMode = 1;
    Form->UpdateMode();
    Form->RefreshGrid();
    EXPECT_EQ(Form->OnlineVarLabel->text(), "no robot");
    EXPECT_EQ(Form->StateVarLabel->text(), "no robot runs");
    Show({"robot1,boss,1,5,1,0,1", "robot2,boss,1,6,2,0,2", "robot3,boss,1,2,0,0,0"});
    EXPECT_EQ(Form->OnlineVarLabel->text(), "2 of 3 robots logged in");

    IMGeneralInfo->RunMode = 2;
    Form->UpdateMode();
    Form->RefreshGrid();
    EXPECT_EQ(Form->StateVarLabel->text(), "the service runs no robots");
    TFileLock service(StatusLockFile(Home.Path));
    ASSERT_TRUE(service.TryLock());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return Form->StateVarLabel->text() == "the service runs the robots"; }, 5000))
        << Form->StateVarLabel->text().toStdString();
}

// Alt and a letter open the menus, F1 the About box.
TEST_F(MainFormTest, MnemonicsOpenTheMenusAndF1OpensAbout) {
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    QStringList menus;
    for (QAction* menu : Form->menuBar()->actions()) menus << menu->text();
    EXPECT_EQ(menus, (QStringList{"&Action", "&Option", "&Help"}));
    QTest::keyClick(Form.get(), Qt::Key_A, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return Form->Act_Start->associatedObjects().size() > 0 &&
                   QApplication::activePopupWidget();
        },
        3000));
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();

    bool about = false;
    OnNextModal([&](QWidget* dialog) {
        about = qobject_cast<TAboutForm*>(dialog) != nullptr;
        qobject_cast<QDialog*>(dialog)->accept();
    });
    QTest::keyClick(Form.get(), Qt::Key_F1);
    EXPECT_TRUE(about);
}

// Exit while robots run asks first, No by default; without robots it just closes.
TEST_F(MainFormTest, ExitWhileRobotsRunAsksFirst) {
    IMGeneralInfo->RunMode = 2;
    Form->UpdateMode();
    Form->show();
    const QStringList stop{"systemctl", "stop", "VeskService"};
    {
        TFileLock service(StatusLockFile(Home.Path));
        ASSERT_TRUE(service.TryLock());
        QString shown;
        bool defaultNo = false;
        OnNextModal([&](QWidget* box) {
            auto* question = qobject_cast<QMessageBox*>(box);
            shown = question->text();
            defaultNo = question->defaultButton() ==
                        static_cast<QPushButton*>(question->button(QMessageBox::No));
            QTest::keyClick(question, Qt::Key_Return);
        });
        Form->Act_Exit->trigger();
        EXPECT_EQ(shown, "The service runs the robots. Exit and stop the service?");
        EXPECT_TRUE(defaultNo);
        EXPECT_TRUE(Form->isVisible());
        EXPECT_TRUE(Runner->Calls.empty());
        OnNextModal([&](QWidget* box) {
            qobject_cast<QMessageBox*>(box)->button(QMessageBox::Yes)->click();
        });
        Form->Act_Exit->trigger();
        EXPECT_FALSE(Form->isVisible());
        EXPECT_EQ(Runner->Calls, std::vector<QStringList>{stop});
    }
    MakeForm();
    IMGeneralInfo->RunMode = 1;
    Form->UpdateMode();
    Form->show();
    Form->Act_Exit->trigger();
    EXPECT_FALSE(Form->isVisible());
}

// A second start of the program brings the window back from the task bar.
TEST_F(MainFormTest, ASecondStartShowsTheWindowAgain) {
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    Form->showMinimized();
    ASSERT_TRUE(Form->isMinimized());
    Form->ShowFromAnotherStart();
    EXPECT_FALSE(Form->isMinimized());
    EXPECT_TRUE(Form->isVisible());
}

}  // namespace
