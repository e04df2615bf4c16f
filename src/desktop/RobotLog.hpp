#pragma once

#include <string>

#include <QDialog>
#include <QStringList>

class QPlainTextEdit;

namespace vesk {

// The lines of a log file that name the robot (as a whole id, so "robot1" is not "robot10"), the
// last max of them, oldest first.
QStringList RobotLogLines(const std::string& file, const QString& robot, int max = 1000);

// The day file of this home's log: "<home>Logs/yyyy-mm-dd#Vesk.log".
std::string TodaysLogFile();

// Today's log lines of one robot, read-only, the newest at the bottom.
class TRobotLogForm : public QDialog {
    Q_OBJECT
  public:
    TRobotLogForm(const QString& robot, const std::string& file, QWidget* parent = nullptr);
    QPlainTextEdit* LinesEdit = nullptr;
};

}  // namespace vesk
