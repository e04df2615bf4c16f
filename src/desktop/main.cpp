// The interactive program: the status window with its editors, one per login session.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QMessageBox>

#include "desktop/SingleInstance.hpp"
#include "desktop/f_DataModule.hpp"
#include "desktop/f_MainForm.hpp"
#include "shell/CommandLine.hpp"
#include "shell/Desktop.hpp"
#include "shell/StartUp.hpp"
#include "storage/ProgramDir.hpp"

namespace {

// While the application connects to the display: Qt ends the process with a fatal message when
// no display can be opened; say what to do instead, in one line, and nothing else.
void NoDisplayHandler(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type != QtFatalMsg) return;
    std::fprintf(stderr, "%s\n", vesk::kNoDisplayText);
    std::_Exit(1);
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
    try {
        // A second instance ends at once and says nothing.
        const auto instance = vesk::TakeSingleInstanceLock();
        if (!instance) return 0;

        vesk::SetProgramDir(vesk::ResolveProgramDir(cmd.Value("home"), argv[0]));
        vesk::RaiseOpenFileLimit();
        vesk::TProcessInstances instances;

        qInstallMessageHandler(NoDisplayHandler);
        QApplication app(argc, argv);
        qInstallMessageHandler(nullptr);
        QApplication::setApplicationName("Vesk");
        try {
            vesk::TDM dm(QString::fromStdString(vesk::ProgramDir()));
            vesk::TMainForm form(dm);
            form.show();
            return app.exec();
        } catch (const std::exception& e) {
            QMessageBox::critical(nullptr, "Vesk", e.what());
            throw;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk: %s\n", e.what());
        return 1;
    }
}
