#include "desktop/CommandRunner.hpp"

#include <QProcess>

namespace vesk {
namespace {
constexpr int kGraceMs = 15000;
}

QString CommandLineText(const QString& program, const QStringList& arguments) {
    return QStringList(program).join(' ') + (arguments.isEmpty() ? "" : " " + arguments.join(' '));
}

TCommandRunner::TCommandRunner(QObject* parent) : QObject(parent) {}

TCommandRunner::~TCommandRunner() {
    // The handlers are cut off first, so that no process calls into a runner being destroyed. The
    // wait applies to each process in turn: two hanging commands can take 30 seconds.
    for (QProcess* process : findChildren<QProcess*>()) {
        process->disconnect(this);
        process->waitForFinished(kGraceMs);
    }
}

void TCommandRunner::Run(const QString& program, const QStringList& arguments) {
    // Owned by this runner; removed when it ends.
    auto* process = new QProcess(this);
    const QString line = CommandLineText(program, arguments);
    process->setProcessChannelMode(QProcess::MergedChannels);
    // A command that tries to read input gets end of file instead of waiting for it.
    process->setStandardInputFile(QProcess::nullDevice());
    connect(process, &QProcess::errorOccurred, this,
            [this, process, line](QProcess::ProcessError e) {
                // A crash raises errorOccurred too, but finished follows it, so handling it here
                // would report it twice.
                if (e != QProcess::FailedToStart) return;
                emit Failed("Cannot run " + line + ": " + process->errorString());
                process->deleteLater();
            });
    connect(process, &QProcess::finished, this,
            [this, process, line](int, QProcess::ExitStatus) { Finished(process, line); });
    process->start(program, arguments);
}

void TCommandRunner::Finished(QProcess* process, const QString& line) {
    if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
        // The command's own last words say why (systemctl and vesk write one line).
        QString why;
        const QStringList out =
            QString::fromLocal8Bit(process->readAll()).split('\n', Qt::SkipEmptyParts);
        if (!out.isEmpty()) why = ": " + out.last().trimmed();
        const QString how = process->exitStatus() == QProcess::NormalExit
                                ? QString("failed (exit %1)").arg(process->exitCode())
                                : QString("ended abnormally");
        emit Failed(line + " " + how + why);
    } else {
        emit Succeeded(line);
    }
    process->deleteLater();
}

}  // namespace vesk
