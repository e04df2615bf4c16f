// The interactive program: the status window with its editors, one per login session.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include "desktop/SingleInstance.hpp"
#include "desktop/f_DataModule.hpp"
#include "desktop/f_MainForm.hpp"
#include "shell/CommandLine.hpp"
#include "shell/Desktop.hpp"
#include "shell/ProgramDir.hpp"
#include "shell/StartUp.hpp"
#include "storage/ProgramFiles.hpp"

namespace {

// While the application connects to the display: Qt ends the process with a fatal message when
// no display can be opened; say what to do instead, in one line, and nothing else.
void NoDisplayHandler(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type != QtFatalMsg) return;
    std::fprintf(stderr, "%s\n", vesk::kNoDisplayText);
    std::_Exit(1);
}

// SIGTERM, SIGINT and SIGHUP (a logout, a kill) close the window the ordinary way, so robots it
// runs stop cleanly and the settings are saved. The handler only wakes the main loop.
int signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char wake = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &wake, 1);
}

bool CloseOnSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
    return true;
}

// Back to the default dispositions: once no window can close, a signal ends the process.
// True when one arrived already.
bool DefaultSignals() {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    char drained = 0;
    return signalPipe[0] >= 0 && ::read(signalPipe[0], &drained, 1) > 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_TIME, "");
    const vesk::TCommandLine cmd =
        vesk::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!vesk::DisplayAvailable()) {
        std::fprintf(stderr, "%s\n", vesk::kNoDisplayText);
        return 1;
    }
    // A second instance shows the first one's window and ends at once, silently.
    std::unique_ptr<vesk::TFileLock> instance;
    try {
        instance = vesk::TakeSingleInstanceLock();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk: %s\n", e.what());
        return 1;
    }
    if (!instance) {
        QCoreApplication asking(argc, argv);
        vesk::AskRunningInstanceToShow();
        return 0;
    }

    // From here on a signal waits in the pipe until the window can close.
    CloseOnSignals();
    qInstallMessageHandler(NoDisplayHandler);
    QApplication app(argc, argv);
    qInstallMessageHandler(nullptr);
    QApplication::setApplicationName("Vesk");
    // Lets the desktop match the window to vesk.desktop and its icon.
    QGuiApplication::setDesktopFileName("vesk");
    try {
        vesk::SetProgramDir(vesk::ResolveProgramDir(cmd.Value("home"), argv[0]));
        vesk::RaiseOpenFileLimit();
        vesk::TProcessInstances instances;
        vesk::TDM dm(QString::fromStdString(vesk::ProgramDir()));
        vesk::TMainForm form(dm);
        vesk::TInstanceServer server;
        QObject::connect(&server, &vesk::TInstanceServer::ShowRequested, &form,
                         &vesk::TMainForm::ShowFromAnotherStart);
        std::unique_ptr<QSocketNotifier> wakeUp;
        if (signalPipe[0] >= 0) {
            wakeUp = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
            QObject::connect(wakeUp.get(), &QSocketNotifier::activated, &form, [&form] {
                char drained[16];
                while (::read(signalPipe[0], drained, sizeof drained) > 0) {
                }
                form.close();
            });
        }
        form.show();
        return app.exec();
    } catch (const std::exception& e) {
        // Started from a desktop menu nobody reads stderr: the reason is shown in a box too.
        if (DefaultSignals()) {
            std::fprintf(stderr, "vesk: %s\n", e.what());
            return 1;
        }
        return vesk::ReportStartFailure(e.what());
    }
}
