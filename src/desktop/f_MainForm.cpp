#include "desktop/f_MainForm.hpp"

#include <unistd.h>

#include <algorithm>

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>

#include "core/f_IMAccount.hpp"
#include "desktop/AccountCheck.hpp"
#include "desktop/ElidingStatusBar.hpp"
#include "desktop/FleetGrid.hpp"
#include "desktop/RobotHost.hpp"
#include "desktop/RobotLog.hpp"
#include "desktop/StatusGrid.hpp"
#include "desktop/StatusGridModel.hpp"
#include "desktop/f_AboutForm.hpp"
#include "desktop/f_AccountForm.hpp"
#include "desktop/f_ProviderForm.hpp"
#include "desktop/f_SettingForm.hpp"
#include "shell/Admin.hpp"
#include "shell/ProgramDir.hpp"
#include "shell/RobotsSettings.hpp"
#include "shell/ServiceUnit.hpp"
#include "shell/StartUp.hpp"
#include "shell/f_MainSrv.hpp"
#include "storage/ProgramFiles.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace vesk {
namespace {

constexpr int kColumnWidths[TStatusGridModel::kColumns] = {94, 113, 76, 88, 93, 107, 93};
constexpr int kRowHeight = 24;
constexpr int kVisibleRows = 8;
constexpr int kRefreshMs = 200;
// Where the window's size, place and column widths are kept: "~/.config/Vesk/vesk-desktop.conf".
constexpr const char* kLayoutOrganization = "Vesk";
constexpr const char* kLayoutFile = "vesk-desktop";

}  // namespace

TMainForm::TMainForm(TDM& dm, TMainFormOptions options, QWidget* parent)
    : QMainWindow(parent), Dm(dm), Options(std::move(options)) {
    // FormCreate
    setWindowTitle("Vesk");
    setWindowIcon(VeskPicture(64));
    // Resizable, so the grid can show long ids and many robots.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setStatusBar(new TElidingStatusBar(this));
    if (!Options.Runner) Options.Runner = std::make_unique<TCommandRunner>();
    connect(Options.Runner.get(), &TCommandRunner::Succeeded, this, [this](const QString& line) {
        // Said also when it worked: Install otherwise wrote the unit without a word.
        const QString done = Confirmations.take(line);
        statusBar()->showMessage(done.isEmpty() ? "Done: " + line + "." : done);
        CommandFailure.clear();
    });
    connect(Options.Runner.get(), &TCommandRunner::Failed, this, [this](const QString& message) {
        statusBar()->showMessage(message);
        CommandFailure = message;
    });
    if (Options.StatusBlockName.empty()) Options.StatusBlockName = StatusBlockName(ProgramDir());
    StatusReader =
        std::make_unique<TSharedMemStringList>(Options.StatusBlockName, kStatusBlockSize);

    auto* central = new QWidget(this);
    auto* layout = new QGridLayout(central);
    QFont bold = font();
    bold.setBold(true);
    ActionVarLabel = new QLabel(central);
    ActionVarLabel->setFont(bold);
    ModeVarLabel = new QLabel(central);
    ModeVarLabel->setFont(bold);
    ModeVarLabel->setStyleSheet("color: red");
    StateVarLabel = new QLabel(central);
    OnlineVarLabel = new QLabel(central);
    auto* status = new QHBoxLayout;
    status->addWidget(ActionVarLabel);
    status->addWidget(StateVarLabel, 1);
    layout->addWidget(new QLabel("Status :", central), 0, 0);
    layout->addLayout(status, 0, 1);
    layout->addWidget(new QLabel("Mode :", central), 1, 0);
    layout->addWidget(ModeVarLabel, 1, 1);
    layout->addWidget(new QLabel("Online :", central), 2, 0);
    layout->addWidget(OnlineVarLabel, 2, 1);
    layout->setColumnStretch(1, 1);

    GridModel = new TStatusGridModel(this);
    SortModel = new TStatusSortModel(this);
    SortModel->setSourceModel(GridModel);
    auto* grid = new TStatusGrid(central);
    grid->SetStatusModel(GridModel);
    OnlineStringGrid = grid;
    OnlineStringGrid->setModel(SortModel);
    OnlineStringGrid->setItemDelegate(new TStatusCellDelegate(OnlineStringGrid));
    OnlineStringGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    OnlineStringGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    OnlineStringGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    OnlineStringGrid->setWordWrap(false);
    OnlineStringGrid->verticalHeader()->hide();
    OnlineStringGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    OnlineStringGrid->verticalHeader()->setDefaultSectionSize(kRowHeight);
    auto* header = OnlineStringGrid->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setHighlightSections(false);
    header->setFixedHeight(kRowHeight);
    header->setMinimumSectionSize(24);
    // The block's own order until a heading is clicked; a third click goes back to it.
    header->setSortIndicatorClearable(true);
    header->setSortIndicator(-1, Qt::AscendingOrder);
    OnlineStringGrid->setSortingEnabled(true);
    // The room kept for a vertical scroll bar goes to the last column while there is none.
    header->setStretchLastSection(true);
    int width = 0;
    for (int c = 0; c < TStatusGridModel::kColumns; ++c) {
        // The classic widths, or wider where this desktop's font needs it for the heading.
        const QString heading =
            GridModel->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        const int w =
            std::max(kColumnWidths[c], header->fontMetrics().horizontalAdvance(heading) + 10);
        OnlineStringGrid->setColumnWidth(c, w);
        width += w;
    }
    const int frame = 2 * OnlineStringGrid->frameWidth();
    const QSize classic(width + frame + OnlineStringGrid->verticalScrollBar()->sizeHint().width(),
                        kRowHeight * (kVisibleRows + 1) + frame);
    OnlineStringGrid->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(OnlineStringGrid, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { ShowRobotMenu(pos); });
    connect(OnlineStringGrid, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& at) {
                const QString robot = RobotAt(at.row());
                if (!robot.isEmpty()) OpenAccounts(robot);
            });
    if (Dm.Database().Kind() == TDatabaseKind::PostgreSQL) {
        // A fleet: beside this machine's robots, every robot of the database with the instance
        // that runs it.
        auto* tabs = new QTabWidget(central);
        tabs->addTab(OnlineStringGrid, "This machine");
        FleetModel = new TFleetGridModel(this);
        auto* fleetSort = new TStatusSortModel(this);
        fleetSort->setSourceModel(FleetModel);
        FleetGrid = new QTableView(tabs);
        FleetGrid->setModel(fleetSort);
        FleetGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
        FleetGrid->setSelectionMode(QAbstractItemView::SingleSelection);
        FleetGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
        FleetGrid->verticalHeader()->hide();
        FleetGrid->verticalHeader()->setDefaultSectionSize(kRowHeight);
        FleetGrid->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        FleetGrid->horizontalHeader()->setStretchLastSection(true);
        FleetGrid->setSortingEnabled(true);
        FleetGrid->sortByColumn(0, Qt::AscendingOrder);
        FleetGrid->setColumnWidth(0, kColumnWidths[0] * 2);
        FleetGrid->setColumnWidth(1, kColumnWidths[1]);
        tabs->addTab(FleetGrid, "Fleet");
        connect(FleetModel, &TFleetGridModel::FailureChanged, this, [this](const QString& why) {
            if (!why.isEmpty()) statusBar()->showMessage(why);
        });
        Fleet = std::make_unique<TFleetReader>(DatabaseUrl(ProgramDir()), *FleetModel);
        layout->addWidget(tabs, 3, 0, 1, 2);
    } else {
        layout->addWidget(OnlineStringGrid, 3, 0, 1, 2);
    }
    layout->setRowStretch(3, 1);
    setCentralWidget(central);

    CreateActions();

    RefreshTimer = new QTimer(this);
    RefreshTimer->setInterval(kRefreshMs);
    connect(RefreshTimer, &QTimer::timeout, this, &TMainForm::RefreshGrid);
    RefreshTimer->start();
    ActionVarLabel->clear();
    UpdateMode();

    // Opens at the classic size, then as the operator left it; always on a screen.
    OnlineStringGrid->setMinimumSize(kRowHeight * 10, kRowHeight * 3);
    // Everything around the grid, and the grid at its classic size.
    resize(sizeHint() - OnlineStringGrid->sizeHint() + classic);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    RestoreLayout();
    KeepOnScreen();
}

TMainForm::~TMainForm() {
    Fleet.reset();
    // The host thread ends first: its last callbacks are posted to this window, still whole.
    Host.reset();
}

void TMainForm::CreateActions() {
    auto action = [this](const char* caption, QKeySequence keys, void (TMainForm::*handler)()) {
        auto* a = new QAction(caption, this);
        a->setShortcut(keys);
        // A disabled action ignores its trigger, also when another handler triggers it.
        connect(a, &QAction::triggered, this, handler);
        return a;
    };
    // The captions with their mnemonics (Alt+A opens Action, then S starts).
    Act_Start = action("&Start", QKeySequence("Ctrl+S"), &TMainForm::Act_StartExecute);
    Act_Stop = action("S&top", QKeySequence("Ctrl+T"), &TMainForm::Act_StopExecute);
    Act_Install = action("&Install", {}, &TMainForm::Act_InstallExecute);
    Act_Uninstall = action("&Uninstall", {}, &TMainForm::Act_UninstallExecute);
    Act_Exit = action("E&xit", QKeySequence("Ctrl+X"), &TMainForm::Act_ExitExecute);
    Act_Provider = action("&Provider", QKeySequence("Ctrl+P"), &TMainForm::Act_ProviderExecute);
    Act_Account = action("&Account", QKeySequence("Ctrl+A"), &TMainForm::Act_AccountExecute);
    Act_Setting = action("S&etting", QKeySequence("Ctrl+C"), &TMainForm::Act_SettingExecute);
    Act_About = action("&About", QKeySequence(Qt::Key_F1), &TMainForm::Act_AboutExecute);

    QMenu* menu = menuBar()->addMenu("&Action");
    menu->addActions({Act_Start, Act_Stop, Act_Install, Act_Uninstall});
    menu->addSeparator();
    menu->addAction(Act_Exit);
    menu = menuBar()->addMenu("&Option");
    menu->addActions({Act_Provider, Act_Account});
    menu->addSeparator();
    menu->addAction(Act_Setting);
    menuBar()->addMenu("&Help")->addAction(Act_About);
    Act_Stop->setEnabled(false);
}

// Sets the actions for the current run mode. In application mode it takes for granted that no
// robots run, without looking at HasRobots; that holds because Setting stays disabled from Start
// until Stopped or a failed start. In service mode Start and Stop both stay enabled, as the window
// does not track the unit's state. An unknown mode changes nothing.
void TMainForm::UpdateMode() {
    const int mode = IMGeneralInfo->RunMode;
    if (mode == rmApplication) {
        Act_Stop->setEnabled(false);
        Act_Start->setEnabled(true);
        Act_Install->setVisible(false);
        Act_Uninstall->setVisible(false);
        ModeVarLabel->setText("Application");
    } else if (mode == rmService) {
        Act_Stop->setEnabled(true);
        Act_Start->setEnabled(true);
        Act_Install->setVisible(true);
        Act_Uninstall->setVisible(true);
        ModeVarLabel->setText("Service");
    }
}

QString TMainForm::RobotAt(int row) const {
    return SortModel->index(row, 0).data(Qt::EditRole).toString();
}

QString TMainForm::SelectedRobot() const {
    const QModelIndexList rows = OnlineStringGrid->selectionModel()->selectedRows();
    return rows.isEmpty() ? QString() : RobotAt(rows.first().row());
}

void TMainForm::SelectRobot(const QString& robot) {
    for (int r = 0; r < SortModel->rowCount(); ++r) {
        if (RobotAt(r) != robot) continue;
        OnlineStringGrid->selectRow(r);
        return;
    }
    OnlineStringGrid->clearSelection();
}

void TMainForm::RefreshGrid() {
    StatusReader->ReadLines(kStatusBlockOffset);
    // The selection stays with its robot when the rows move (a robot gone from the block).
    const QString selected = SelectedRobot();
    GridModel->SetLines(StatusReader->Lines);
    if (!selected.isEmpty() && SelectedRobot() != selected) SelectRobot(selected);
    UpdateStateLabels();
    // Robots on the grid show that a command which failed (a start that systemd refused at
    // first, a unit started by other means) no longer tells the state.
    if (!CommandFailure.isEmpty() && !StatusReader->Lines.empty()) {
        if (statusBar()->currentMessage() == CommandFailure) statusBar()->clearMessage();
        CommandFailure.clear();
    }
}

void TMainForm::Act_StartExecute() {
    if (IMGeneralInfo->RunMode == rmService) {
        Options.Runner->Run("systemctl",
                            {"start", QString::fromStdString(ServiceUnitFor(ProgramDir()))});
        return;
    }
    if (IMGeneralInfo->RunMode != rmApplication || RobotsBusy()) return;
    // The robot manager starts every active account it finds; say here which ones cannot run,
    // and why, rather than a bare "no account".
    std::vector<TAccountCheck> checks;
    try {
        checks = CheckAccounts(Dm.Database());
    } catch (const std::exception& e) {
        statusBar()->showMessage(QString("Cannot read the accounts: ") + e.what());
        return;
    }
    if (!AnyRunnable(checks)) {
        statusBar()->showMessage(checks.empty() ? QString("No robot started: there is no account.")
                                                : "No robot started. " + ProblemText(checks) + ".");
        return;
    }
    NotRunning = ProblemText(checks, true);
    Starting = true;
    Act_Start->setEnabled(false);
    Act_Setting->setEnabled(false);
    statusBar()->showMessage("Starting the robots ...");
    // Read as the service reads it, and run through the same host.
    TRobotsConfig config;
    try {
        config = ProcessRobotsConfig();
    } catch (const std::exception& e) {
        Started(false, e.what());
        return;
    }
    config.StatusBlockName = Options.StatusBlockName;
    if (Options.Robots) Options.Robots(config);
    if (!Host) Host = std::make_unique<TRobotHost>();
    Host->Start(std::move(config), [this](bool started, std::string error) {
        QMetaObject::invokeMethod(
            this, [this, started, error] { Started(started, error); }, Qt::QueuedConnection);
    });
}

// Ends a start. False with an empty error means that no account was active, false with a text that
// the start failed; both give Start and Setting back. Starting is cleared first, or the close at
// the end would still find the window busy.
void TMainForm::Started(bool started, const std::string& error) {
    Starting = false;
    HasRobots = started;
    if (started) {
        ActionVarLabel->setText("Start");
        Act_Stop->setEnabled(true);
        Act_Start->setEnabled(false);
        Act_Setting->setEnabled(false);
        if (NotRunning.isEmpty())
            statusBar()->clearMessage();
        else
            statusBar()->showMessage("Started; these will not log in: " + NotRunning + ".");
    } else {
        Act_Start->setEnabled(true);
        Act_Setting->setEnabled(true);
        statusBar()->showMessage(error.empty()
                                     ? QString("No robot started: no account is active.")
                                     : "Cannot start the robots: " + QString::fromStdString(error));
    }
    // The window was asked to close while the start ran. With robots up they are stopped first and
    // Stopped closes the window; without them it closes now.
    if (!CloseAfterStop) return;
    if (HasRobots)
        Act_Stop->trigger();
    else
        close();
}

void TMainForm::Act_StopExecute() {
    if (IMGeneralInfo->RunMode == rmService) {
        Options.Runner->Run("systemctl",
                            {"stop", QString::fromStdString(ServiceUnitFor(ProgramDir()))});
        return;
    }
    if (IMGeneralInfo->RunMode != rmApplication || !HasRobots || Stopping) return;
    Stopping = true;
    Act_Stop->setEnabled(false);
    statusBar()->showMessage("Stopping the robots ...");
    Host->Stop([this](std::string error) {
        QMetaObject::invokeMethod(
            this, [this, error] { Stopped(error); }, Qt::QueuedConnection);
    });
}

// An error is only reported: the window goes to the stopped state either way. The flags must be
// cleared before the close at the end, or closeEvent would refuse it again.
void TMainForm::Stopped(const std::string& error) {
    Stopping = false;
    HasRobots = false;
    ActionVarLabel->setText("Stop");
    StatusReader->Lines.clear();
    Act_Stop->setEnabled(false);
    Act_Start->setEnabled(true);
    Act_Setting->setEnabled(true);
    if (error.empty())
        statusBar()->clearMessage();
    else
        statusBar()->showMessage("Error while stopping the robots: " +
                                 QString::fromStdString(error));
    if (CloseAfterStop) close();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // FormClose runs Act_Stop; the robots of this window stop before it closes.
    if (RobotsBusy()) {
        CloseAfterStop = true;
        event->ignore();
        if (HasRobots && !Stopping) Act_Stop->trigger();
        return;
    }
    Act_Stop->trigger();
    SaveLayout();
    event->accept();
}

void TMainForm::Act_SettingExecute() {
    TSettingForm form(this);
    form.ModeComboBox->setCurrentIndex(IMGeneralInfo->RunMode - 1);
    if (form.exec() != QDialog::Accepted) return;
    Act_Stop->trigger();
    IMGeneralInfo->RunMode = static_cast<std::uint8_t>(form.ModeComboBox->currentIndex() + 1);
    // Stored at once: a service started from now on (Start in run mode "Service") reads it.
    try {
        IMGeneralInfo->SaveSettings();
    } catch (const std::exception& e) {
        statusBar()->showMessage(QString("The run mode is not stored: ") + e.what());
    }
    UpdateMode();
}

void TMainForm::Act_AccountExecute() {
    OpenAccounts({});
}

void TMainForm::OpenAccounts(const QString& robot) {
    try {
        TAccountForm form(Dm, this);
        if (!robot.isEmpty()) form.SelectRobot(robot);
        form.exec();
    } catch (const std::exception& e) {
        // The database could not be read (a server gone away, a damaged file).
        QMessageBox::critical(this, "Accounts", QString::fromStdString(e.what()));
    }
}

void TMainForm::Act_ProviderExecute() {
    try {
        // The constructor already opens the table, so it has to stand inside the try along with
        // exec.
        TProviderForm form(Dm, this);
        form.exec();
    } catch (const std::exception& e) {
        QMessageBox::critical(this, "Providers", QString::fromStdString(e.what()));
    }
}

void TMainForm::Act_AboutExecute() {
    TAboutForm form(this);
    form.exec();
}

QMenu* TMainForm::ShowRobotMenu(const QPoint& pos) {
    const QModelIndex at = OnlineStringGrid->indexAt(pos);
    const QString robot = at.isValid() ? RobotAt(at.row()) : QString();
    if (robot.isEmpty()) return nullptr;
    OnlineStringGrid->selectRow(at.row());
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction("&Copy robot id", this,
                    [robot] { QGuiApplication::clipboard()->setText(robot); });
    menu->addAction("Open its &account", this, [this, robot] { OpenAccounts(robot); });
    menu->addAction("Show its &log lines", this, [this, robot] {
        TRobotLogForm log(robot, TodaysLogFile(), this);
        log.exec();
    });
    menu->popup(OnlineStringGrid->viewport()->mapToGlobal(pos));
    return menu;
}

void TMainForm::RestoreLayout() {
    QSettings settings(kLayoutOrganization, kLayoutFile);
    if (const QSize size = settings.value("MainWindow/Size").toSize(); size.isValid()) resize(size);
    if (const QVariant at = settings.value("MainWindow/Position"); at.isValid()) move(at.toPoint());
    if (settings.value("MainWindow/Maximized").toBool()) setWindowState(Qt::WindowMaximized);
    OnlineStringGrid->horizontalHeader()->restoreState(
        settings.value("MainWindow/Grid").toByteArray());
}

void TMainForm::SaveLayout() {
    QSettings settings(kLayoutOrganization, kLayoutFile);
    // The normal size and place, also of a maximised window.
    const QRect normal = isMaximized() ? normalGeometry() : geometry();
    settings.setValue("MainWindow/Size", normal.size());
    settings.setValue("MainWindow/Position", isMaximized() ? normal.topLeft() : pos());
    settings.setValue("MainWindow/Maximized", isMaximized());
    settings.setValue("MainWindow/Grid", OnlineStringGrid->horizontalHeader()->saveState());
}

void TMainForm::KeepOnScreen() {
    QScreen* screen = QGuiApplication::screenAt(geometry().center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    // The window manager's frame, or room for a usual one while the window is not yet framed.
    const QRect outer = frameGeometry();
    const QMargins frame =
        outer != geometry()
            ? QMargins(geometry().left() - outer.left(), geometry().top() - outer.top(),
                       outer.right() - geometry().right(), outer.bottom() - geometry().bottom())
            : QMargins(4, 32, 4, 4);
    resize(size().boundedTo(room.size().shrunkBy(frame)).expandedTo(minimumSizeHint()));
    const QSize whole = size().grownBy(frame);
    const int x =
        std::clamp(pos().x(), room.left(), std::max(room.left(), room.right() + 1 - whole.width()));
    const int y =
        std::clamp(pos().y(), room.top(), std::max(room.top(), room.bottom() + 1 - whole.height()));
    move(x, y);
}

bool TMainForm::RobotsRunning() {
    if (IMGeneralInfo->RunMode == rmService) {
        // The status lock of the home, looked at once a second.
        if (!LockLookedAt.isValid() || LockLookedAt.elapsed() >= 1000) {
            ServiceRuns = RobotsPublishing(ProgramDir());
            LockLookedAt.start();
        }
        return ServiceRuns;
    }
    return RobotsBusy();
}

void TMainForm::UpdateStateLabels() {
    const bool service = IMGeneralInfo->RunMode == rmService;
    const bool running = RobotsRunning();
    QString state;
    if (service)
        state = running ? "the service runs the robots" : "the service runs no robots";
    else if (Starting)
        state = "starting the robots ...";
    else if (Stopping)
        state = "stopping the robots ...";
    else
        state = running ? "the robots run here" : "no robot runs";
    if (!ActionVarLabel->text().isEmpty()) state = "- " + state;
    StateVarLabel->setText(state);
    int online = 0;
    const int robots = GridModel->Empty() ? 0 : GridModel->rowCount();
    for (int r = 0; r < robots; ++r) {
        const int code = GridModel->index(r, 3).data(Qt::EditRole).toString().toInt() & 0x7F;
        online += code == asLogin || code == asSuspend;
    }
    OnlineVarLabel->setText(robots == 0
                                ? QString("no robot")
                                : QString("%1 of %2 robots logged in").arg(online).arg(robots));
}

void TMainForm::ShowFromAnotherStart() {
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void TMainForm::Act_ExitExecute() {
    // Closing stops the robots (in run mode Service the service): asked first, No the default.
    if (RobotsRunning()) {
        const QString question = IMGeneralInfo->RunMode == rmService
                                     ? "The service runs the robots. Exit and stop the service?"
                                     : "The robots are running. Exit and stop them?";
        if (QMessageBox::question(this, "Vesk", question, QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::No) != QMessageBox::Yes)
            return;
    }
    close();
}

void TMainForm::Act_InstallExecute() {
    RunServiceProgram("-install");
}

void TMainForm::Act_UninstallExecute() {
    RunServiceProgram("-uninstall");
}

void TMainForm::RunServiceProgram(const char* role) {
    const QString program = QString::fromStdString(
        Options.ServiceProgram.empty() ? ProgramFiles().ServiceProgram : Options.ServiceProgram);
    QStringList args{"--home", QString::fromStdString(ProgramDir()), role, "-SILENT"};
    const QString done = std::string_view(role) == "-install"
                             ? QString("The service is installed: %1.service, enabled at boot.")
                             : QString("The service is uninstalled: %1.service removed.");
    // Writing the unit needs root; pkexec asks the operator for the right.
    QString runs = program;
    const QString pkexec = QStandardPaths::findExecutable("pkexec");
    if (::geteuid() != 0 && !pkexec.isEmpty()) {
        args.prepend(program);
        runs = pkexec;
    }
    Confirmations.insert(CommandLineText(runs, args), done.arg(kServiceName));
    Options.Runner->Run(runs, args);
}

}  // namespace vesk
