#pragma once

#include <QObject>
#include <QStringList>

class QProcess;

namespace vesk {

// Runs the window's outside commands (systemctl, the install and uninstall of the service)
// without waiting for them; a command that cannot be started or ends with a failure is reported
// through Failed with one line, one that worked through Succeeded. Tests replace Run to see the
// argument lists.
class TCommandRunner : public QObject {
    Q_OBJECT
  public:
    explicit TCommandRunner(QObject* parent = nullptr);
    // Gives commands still running a moment to finish, so a stop sent while the window closes
    // reaches systemd.
    ~TCommandRunner() override;

    virtual void Run(const QString& program, const QStringList& arguments);

  signals:
    void Failed(const QString& message);
    // A command ended with exit code 0; line names it as CommandLineText does.
    void Succeeded(const QString& line);

  private:
    void Finished(QProcess* process, const QString& line);
};

// "program arg1 arg2": how a command is named in the window's status line.
QString CommandLineText(const QString& program, const QStringList& arguments);

}  // namespace vesk
