#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QElapsedTimer>
#include <QHash>
#include <QMainWindow>

#include "desktop/CommandRunner.hpp"
#include "robots/RobotsConfig.hpp"
#include "storage/f_SharedMemory.hpp"

class QAction;
class QLabel;
class QMenu;
class QTableView;
class QTimer;

namespace vesk {

class TDM;
class TFleetGridModel;
class TFleetReader;
class TRobotHost;
class TStatusGrid;
class TStatusGridModel;
class TStatusSortModel;

struct TMainFormOptions {
    // The status block to read; empty means the home's (tests use their own). The robots of run
    // mode "Application" write the same one.
    std::string StatusBlockName;
    // Changes the robots' configuration once it is read at Start (tests: another login
    // component).
    std::function<void(TRobotsConfig&)> Robots;
    // Runs systemctl and the install commands; null means the real runner.
    std::unique_ptr<TCommandRunner> Runner;
    // The executable that installs and removes the service: "<folder of this program>vesk".
    std::string ServiceProgram;
};

// The status window: which host runs the robots, Start and Stop, the editors, the settings, the
// service's install and removal, and the grid of the robots' status read five times a second.
// In run mode "Application" it owns the robot manager; in "Service" it drives systemd.
class TMainForm : public QMainWindow {
    Q_OBJECT
  public:
    TMainForm(TDM& dm, TMainFormOptions options = {}, QWidget* parent = nullptr);
    ~TMainForm() override;

    QAction* Act_Start = nullptr;
    QAction* Act_Stop = nullptr;
    QAction* Act_Install = nullptr;
    QAction* Act_Uninstall = nullptr;
    QAction* Act_Exit = nullptr;
    QAction* Act_Provider = nullptr;
    QAction* Act_Account = nullptr;
    QAction* Act_Setting = nullptr;
    QAction* Act_About = nullptr;
    QLabel* ActionVarLabel = nullptr;
    QLabel* ModeVarLabel = nullptr;
    // After "Status :" the state of the run mode; after "Online :" the robots logged in.
    QLabel* StateVarLabel = nullptr;
    QLabel* OnlineVarLabel = nullptr;
    TStatusGrid* OnlineStringGrid = nullptr;
    // The rows as the status block has them; the grid shows them through SortModel.
    TStatusGridModel* GridModel = nullptr;
    TStatusSortModel* SortModel = nullptr;
    // On a PostgreSQL home only: the fleet's robots, on a tab beside this machine's.
    QTableView* FleetGrid = nullptr;
    TFleetGridModel* FleetModel = nullptr;
    QTimer* RefreshTimer = nullptr;

    // True while this window's robot manager runs (or is starting or stopping).
    bool RobotsBusy() const { return HasRobots || Starting || Stopping; }

    // The robot of a row of the grid as shown (sorted); empty for the empty row.
    QString RobotAt(int row) const;
    QString SelectedRobot() const;
    // The context menu of the robot at pos (in the grid's viewport), shown; null off a robot.
    QMenu* ShowRobotMenu(const QPoint& pos);
    // The account editor, on the robot's first account when robot is given.
    void OpenAccounts(const QString& robot);

  public slots:
    void RefreshGrid();
    void UpdateMode();
    // A second start of the program asked for the window: shown, not minimised, in front.
    void ShowFromAnotherStart();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void CreateActions();
    void Act_StartExecute();
    void Act_StopExecute();
    void Act_SettingExecute();
    void Act_AccountExecute();
    void Act_ProviderExecute();
    void Act_AboutExecute();
    void Act_ExitExecute();
    void Act_InstallExecute();
    void Act_UninstallExecute();
    void RunServiceProgram(const char* role);
    void SelectRobot(const QString& robot);
    // True while robots run: this window's, or in run mode Service those of the home's service.
    bool RobotsRunning();
    void UpdateStateLabels();
    // The size, place and column widths the window had when it last closed.
    void RestoreLayout();
    void SaveLayout();
    // Fits the window into the screen that holds most of it, its frame and menu reachable.
    void KeepOnScreen();
    void Started(bool started, const std::string& error);
    void Stopped(const std::string& error);

    TDM& Dm;
    TMainFormOptions Options;
    std::unique_ptr<TSharedMemStringList> StatusReader;
    std::unique_ptr<TRobotHost> Host;
    std::unique_ptr<TFleetReader> Fleet;
    bool HasRobots = false;
    bool Starting = false;
    bool Stopping = false;
    bool CloseAfterStop = false;
    // The active accounts that cannot log in, with why, as found at the last Start.
    QString NotRunning;
    // The status line of the last outside command that failed, until robots show up.
    QString CommandFailure;
    // What the status line says when a command (its CommandLineText) works; a plain "Done"
    // for the others.
    QHash<QString, QString> Confirmations;
    QElapsedTimer LockLookedAt;
    bool ServiceRuns = false;
};

}  // namespace vesk
