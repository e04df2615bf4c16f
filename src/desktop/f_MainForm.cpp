#include "desktop/f_MainForm.hpp"

#include <unistd.h>

#include <algorithm>

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>

#include "desktop/AccountCheck.hpp"
#include "desktop/RobotHost.hpp"
#include "desktop/StatusGridModel.hpp"
#include "desktop/f_AboutForm.hpp"
#include "desktop/f_AccountForm.hpp"
#include "desktop/f_ProviderForm.hpp"
#include "desktop/f_SettingForm.hpp"
#include "shell/ServiceUnit.hpp"
#include "shell/f_MainSrv.hpp"
#include "storage/ProgramDir.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace vesk {
namespace {

constexpr int kColumnWidths[TStatusGridModel::kColumns] = {94, 113, 76, 88, 93, 107, 93};
constexpr int kRowHeight = 24;
constexpr int kVisibleRows = 8;
constexpr int kRefreshMs = 200;

}  // namespace

TMainForm::TMainForm(TDM& dm, TMainFormOptions options, QWidget* parent)
    : QMainWindow(parent), Dm(dm), Options(std::move(options)) {
    // FormCreate
    setWindowTitle("Vesk");
    setWindowIcon(VeskPicture(64));
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    if (!Options.Runner) Options.Runner = std::make_unique<TCommandRunner>();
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
    layout->addWidget(new QLabel("Status :", central), 0, 0);
    layout->addWidget(ActionVarLabel, 0, 1);
    layout->addWidget(new QLabel("Mode :", central), 1, 0);
    layout->addWidget(ModeVarLabel, 1, 1);
    layout->addWidget(new QLabel("Online :", central), 2, 0);
    layout->setColumnStretch(1, 1);

    GridModel = new TStatusGridModel(this);
    OnlineStringGrid = new QTableView(central);
    OnlineStringGrid->setModel(GridModel);
    OnlineStringGrid->setItemDelegate(new TStatusCellDelegate(OnlineStringGrid));
    OnlineStringGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    OnlineStringGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    OnlineStringGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    OnlineStringGrid->setWordWrap(false);
    OnlineStringGrid->verticalHeader()->hide();
    OnlineStringGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    OnlineStringGrid->verticalHeader()->setDefaultSectionSize(kRowHeight);
    auto* header = OnlineStringGrid->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setHighlightSections(false);
    header->setFixedHeight(kRowHeight);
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
    OnlineStringGrid->setFixedSize(
        width + frame + OnlineStringGrid->verticalScrollBar()->sizeHint().width(),
        kRowHeight * (kVisibleRows + 1) + frame);
    layout->addWidget(OnlineStringGrid, 3, 0, 1, 2);
    setCentralWidget(central);

    CreateActions();
    statusBar()->setSizeGripEnabled(false);

    RefreshTimer = new QTimer(this);
    RefreshTimer->setInterval(kRefreshMs);
    connect(RefreshTimer, &QTimer::timeout, this, &TMainForm::RefreshGrid);
    RefreshTimer->start();
    ActionVarLabel->clear();
    UpdateMode();

    setFixedSize(sizeHint());
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

TMainForm::~TMainForm() {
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
    Act_Start = action("Start", QKeySequence("Ctrl+S"), &TMainForm::Act_StartExecute);
    Act_Stop = action("Stop", QKeySequence("Ctrl+T"), &TMainForm::Act_StopExecute);
    Act_Install = action("Install", {}, &TMainForm::Act_InstallExecute);
    Act_Uninstall = action("Uninstall", {}, &TMainForm::Act_UninstallExecute);
    Act_Exit = action("Exit", QKeySequence("Ctrl+X"), &TMainForm::Act_ExitExecute);
    Act_Provider = action("Provider", QKeySequence("Ctrl+P"), &TMainForm::Act_ProviderExecute);
    Act_Account = action("Account", QKeySequence("Ctrl+A"), &TMainForm::Act_AccountExecute);
    Act_Setting = action("Setting", QKeySequence("Ctrl+C"), &TMainForm::Act_SettingExecute);
    Act_About = action("About", {}, &TMainForm::Act_AboutExecute);

    QMenu* menu = menuBar()->addMenu("Action");
    menu->addActions({Act_Start, Act_Stop, Act_Install, Act_Uninstall});
    menu->addSeparator();
    menu->addAction(Act_Exit);
    menu = menuBar()->addMenu("Option");
    menu->addActions({Act_Provider, Act_Account});
    menu->addSeparator();
    menu->addAction(Act_Setting);
    menuBar()->addMenu("Help")->addAction(Act_About);
    Act_Stop->setEnabled(false);
}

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

void TMainForm::RefreshGrid() {
    StatusReader->ReadLines(kStatusBlockOffset);
    GridModel->SetLines(StatusReader->Lines);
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
    if (!Host) Host = std::make_unique<TRobotHost>();
    TIMRobotsOptions robots = Options.Robots;
    robots.StatusBlockName = Options.StatusBlockName;
    Host->Start(std::move(robots), [this](bool started, std::string error) {
        QMetaObject::invokeMethod(
            this, [this, started, error] { Started(started, error); }, Qt::QueuedConnection);
    });
}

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
    event->accept();
}

void TMainForm::Act_SettingExecute() {
    TSettingForm form(this);
    form.ModeComboBox->setCurrentIndex(IMGeneralInfo->RunMode - 1);
    if (form.exec() != QDialog::Accepted) return;
    Act_Stop->trigger();
    // Stored with the other settings when the program ends.
    IMGeneralInfo->RunMode = static_cast<std::uint8_t>(form.ModeComboBox->currentIndex() + 1);
    UpdateMode();
}

void TMainForm::Act_AccountExecute() {
    try {
        TAccountForm form(Dm, this);
        form.exec();
    } catch (const std::exception& e) {
        // The database could not be read (a server gone away, a damaged file).
        QMessageBox::critical(this, "Accounts", QString::fromStdString(e.what()));
    }
}

void TMainForm::Act_ProviderExecute() {
    try {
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

void TMainForm::Act_ExitExecute() {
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
    // Writing the unit needs root; pkexec asks the operator for the right.
    const QString pkexec = QStandardPaths::findExecutable("pkexec");
    if (::geteuid() != 0 && !pkexec.isEmpty()) {
        args.prepend(program);
        Options.Runner->Run(pkexec, args);
    } else {
        Options.Runner->Run(program, args);
    }
}

}  // namespace vesk
