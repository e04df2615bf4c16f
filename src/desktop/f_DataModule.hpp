#pragma once

#include <memory>

#include <QSqlDatabase>
#include <QSqlTableModel>
#include <QString>

namespace vesk {

// The editors' own connection to "<home>data/VeskDB.db" and one table model per edited table.
// A table is opened (select) by the editor that uses it and closed (clear) when it is freed;
// every post is written at once, so the robot manager sees it at its next start.
class TDM {
  public:
    // Opens the database of the home; throws std::runtime_error when it cannot.
    explicit TDM(const QString& home);
    ~TDM();
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    QSqlDatabase DBConnection() const;
    QSqlTableModel& AccountsTable() { return *Accounts; }
    QSqlTableModel& ProviderTable() { return *Providers; }

  private:
    QString ConnectionName;
    std::unique_ptr<QSqlTableModel> Accounts;
    std::unique_ptr<QSqlTableModel> Providers;
};

// Tells why the interactive program cannot start: one line on stderr and a message box (someone
// who started it from a desktop menu sees no terminal). Returns the exit code, 1.
int ReportStartFailure(const QString& why);

}  // namespace vesk
