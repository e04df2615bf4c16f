// Opens the status window on a home, starts its robots, and saves a picture of the window and of
// each dialog once the robots are logged in.
//
//   vesk-desktop-shots --home HOME --out=DIR [--robots=N]
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include "desktop/StatusGrid.hpp"
#include "desktop/StatusGridModel.hpp"
#include "desktop/f_AboutForm.hpp"
#include "desktop/f_AccountForm.hpp"
#include "desktop/f_DataModule.hpp"
#include "desktop/f_MainForm.hpp"
#include "desktop/f_ProviderForm.hpp"
#include "desktop/f_SettingForm.hpp"
#include "shell/CommandLine.hpp"
#include "shell/ProgramDir.hpp"
#include "shell/StartUp.hpp"
#include "storage/ProgramFiles.hpp"

namespace {

bool WaitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    return true;
}

void Settle() {
    // Long enough for the window manager to frame a new window and for it to draw.
    WaitUntil([] { return false; }, 1200);
}

// The window as the screen shows it, with the window manager's frame and caption when there is
// one (the widget's own picture has neither).
QPixmap ScreenPicture(QWidget& widget) {
    QScreen* screen = widget.screen();
    const QRect frame = widget.frameGeometry();
    if (!screen || frame == widget.geometry()) return widget.grab();
    return screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
}

bool Save(QWidget& widget, const QString& file) {
    Settle();
    // The window manager's frame size reaches Qt a moment after the window is mapped.
    WaitUntil([&] { return widget.frameGeometry() != widget.geometry(); }, 3000);
    const bool saved = ScreenPicture(widget).save(file);
    std::printf("%s %s\n", saved ? "saved" : "cannot save", file.toLocal8Bit().constData());
    return saved;
}

bool SaveDialog(QDialog& dialog, const QString& file) {
    dialog.show();
    const bool saved = Save(dialog, file);
    dialog.reject();
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    const vesk::TCommandLine cmd =
        vesk::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!cmd.Has("home") || !cmd.Has("out")) {
        std::fprintf(stderr, "usage: vesk-desktop-shots --home HOME --out=DIR [--robots=N]\n");
        return 2;
    }
    const int robots = cmd.Has("robots") ? std::stoi(cmd.Value("robots")) : 2;
    const QString out = QString::fromStdString(cmd.Value("out")) + "/";
    try {
        vesk::SetProgramDir(vesk::ResolveProgramDir(cmd.Value("home"), argv[0]));
        vesk::TProcessInstances instances;
        QApplication app(argc, argv);
        vesk::TDM dm(QString::fromStdString(vesk::ProgramDir()));
        vesk::TMainForm form(dm);
        form.show();
        form.Act_Start->trigger();
        auto loggedIn = [&] {
            int in = 0;
            for (int r = 0; r < form.GridModel->rowCount(); ++r)
                in += form.GridModel->index(r, 3).data().toString() == "Login";
            return in >= robots;
        };
        if (!WaitUntil(loggedIn, 60000)) {
            std::fprintf(stderr, "vesk-desktop-shots: the robots did not log in\n");
            return 1;
        }
        // A few seconds online, so the durations are not all zero; sorted by robot, one
        // selected, as an operator looks at it.
        WaitUntil([] { return false; }, 3000);
        form.OnlineStringGrid->sortByColumn(0, Qt::AscendingOrder);
        form.OnlineStringGrid->selectRow(2);
        form.OnlineStringGrid->setFocus();
        bool ok = Save(form, out + "status-window.png");
        {
            vesk::TAccountForm accounts(dm, &form);
            ok &= SaveDialog(accounts, out + "account-editor.png");
        }
        {
            vesk::TProviderForm providers(dm, &form);
            providers.show();
            ok &= Save(providers, out + "provider-editor.png");
            // Deleting the provider the robots use is refused, naming them.
            QTimer::singleShot(0, [&] {
                if (QWidget* box = QApplication::activeModalWidget()) {
                    ok &= Save(*box, out + "provider-in-use.png");
                    box->close();
                }
            });
            providers.Delete();
            providers.reject();
        }
        {
            vesk::TSettingForm settings(&form);
            ok &= SaveDialog(settings, out + "settings.png");
        }
        {
            vesk::TAboutForm about(&form);
            ok &= SaveDialog(about, out + "about.png");
        }
        form.close();
        WaitUntil([&] { return !form.isVisible(); }, 60000);
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk-desktop-shots: %s\n", e.what());
        return 1;
    }
}
