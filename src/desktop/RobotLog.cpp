#include "desktop/RobotLog.hpp"

#include <cctype>
#include <deque>
#include <fstream>

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "shell/ProgramDir.hpp"
#include "shell/StartUp.hpp"
#include "storage/DateTime.hpp"
#include "storage/Logger.hpp"

namespace vesk {
namespace {

// A character that can be part of a robot id.
bool IdChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool NamesRobot(const std::string& line, const std::string& robot) {
    for (std::size_t at = line.find(robot); at != std::string::npos;
         at = line.find(robot, at + 1)) {
        const bool startsWord = at == 0 || !IdChar(line[at - 1]);
        const std::size_t end = at + robot.size();
        // A sentence's full stop after the id still ends it.
        const bool endsWord =
            end == line.size() || !IdChar(line[end]) ||
            (line[end] == '.' && (end + 1 == line.size() || line[end + 1] == ' '));
        if (startsWord && endsWord) return true;
    }
    return false;
}

}  // namespace

QStringList RobotLogLines(const std::string& file, const QString& robot, int max) {
    const std::string id = robot.toStdString();
    std::deque<std::string> kept;
    std::ifstream in(file);
    if (id.empty()) return {};
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!NamesRobot(line, id)) continue;
        kept.push_back(std::move(line));
        if (static_cast<int>(kept.size()) > max) kept.pop_front();
    }
    QStringList lines;
    for (const std::string& line : kept) lines << QString::fromStdString(line);
    return lines;
}

std::string TodaysLogFile() {
    if (IMLogger) {
        const std::string open = IMLogger->FileName();
        if (!open.empty()) return open;
    }
    return ProgramDir() + "Logs/" + FormatDateTime("yyyy-mm-dd", DateTimeNow()) + "#Vesk.log";
}

TRobotLogForm::TRobotLogForm(const QString& robot, const std::string& file, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle("Log of " + robot);
    LinesEdit = new QPlainTextEdit(this);
    LinesEdit->setReadOnly(true);
    LinesEdit->setLineWrapMode(QPlainTextEdit::NoWrap);
    LinesEdit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    const QStringList lines = RobotLogLines(file, robot);
    LinesEdit->setPlainText(lines.isEmpty() ? "Today's log (" + QString::fromStdString(file) +
                                                  ") has no line of " + robot + "."
                                            : lines.join('\n'));
    LinesEdit->verticalScrollBar()->setValue(LinesEdit->verticalScrollBar()->maximum());
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(LinesEdit);
    layout->addWidget(buttons);
    resize(760, 420);
}

}  // namespace vesk
