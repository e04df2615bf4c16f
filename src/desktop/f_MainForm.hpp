#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QMainWindow>

#include "desktop/CommandRunner.hpp"
#include "robots/RobotsConfig.hpp"
#include "storage/f_SharedMemory.hpp"

class QAction;
class QLabel;
class QTableView;
class QTimer;

namespace vesk {

class TDM;
class TRobotHost;
class TStatusGridModel;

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
    QTableView* OnlineStringGrid = nullptr;
    TStatusGridModel* GridModel = nullptr;
    QTimer* RefreshTimer = nullptr;

    // True while this window's robot manager runs (or is starting or stopping).
    bool RobotsBusy() const { return HasRobots || Starting || Stopping; }

  public slots:
    void RefreshGrid();
    void UpdateMode();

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
    void Started(bool started, const std::string& error);
    void Stopped(const std::string& error);

    TDM& Dm;
    TMainFormOptions Options;
    std::unique_ptr<TSharedMemStringList> StatusReader;
    std::unique_ptr<TRobotHost> Host;
    bool HasRobots = false;
    bool Starting = false;
    bool Stopping = false;
    bool CloseAfterStop = false;
    // The active accounts that cannot log in, with why, as found at the last Start.
    QString NotRunning;
    // The status line of the last outside command that failed, until robots show up.
    QString CommandFailure;
};

}  // namespace vesk
