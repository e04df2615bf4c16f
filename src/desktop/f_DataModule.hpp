#pragma once

#include <memory>
#include <vector>

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMStore.hpp"

namespace vesk {

// The rows of one table as the editors show them: every column as stored (NULL stays an invalid
// value, so an empty check box column can show as undetermined). Rows are read whole by Select;
// edits, and a row added by InsertRow, stay here until RevertAll or the next Select. Writing is
// the store's job, not this model's.
class TTableRows : public QAbstractTableModel {
    Q_OBJECT
  public:
    // select reads the rows in key order; columns (comma separated) are the ones shown, kept
    // when the table has them.
    TTableRows(TIMDatabase& db, QString table, QString keyColumn, const char* select,
               const char* columns);

    const QString& TableName() const { return Table; }
    const QString& KeyColumn() const { return Key; }

    // Reads the rows, and which of the columns the table has now.
    void Select();
    // Releases the rows.
    void Clear();
    // Drops the rows added and the values changed since the last Select.
    void RevertAll();
    // Appends an empty row; its index.
    int InsertRow();

    // The index of a column, without regard to case; -1 when the table lacks it.
    int FieldIndex(const QString& column) const;
    QVariant Value(int row, const QString& column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    TIMDatabase& Db;
    const QString Table;
    const QString Key;
    const char* SelectText;
    QStringList Known;    // the columns shown when the table has them
    QStringList Columns;  // those the table has
    std::vector<std::vector<QVariant>> Rows;
    std::vector<std::vector<QVariant>> Loaded;  // as read by the last Select
};

// The editors' own connection to the home's database (its SQLite file, or the PostgreSQL
// database its URL names), the store every post goes through, and the rows of each edited table.
// A table is read (Select) by the editor that uses it and released (Clear) when it is freed; every
// post is written at once, so the robot manager sees it at its next start.
class TDM {
  public:
    // Opens the database of the home; throws std::runtime_error when it cannot (the text never
    // holds a password of the URL).
    explicit TDM(const QString& home);
    ~TDM();
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    TIMDatabase& Database() { return *Db; }
    TIMStore& Store() { return *Rules; }
    TTableRows& AccountsTable() { return *Accounts; }
    TTableRows& ProviderTable() { return *Providers; }

  private:
    std::unique_ptr<TIMDatabase> Db;
    std::unique_ptr<TIMStore> Rules;
    std::unique_ptr<TTableRows> Accounts;
    std::unique_ptr<TTableRows> Providers;
};

// Tells why the interactive program cannot start: one line on stderr and a message box (someone
// who started it from a desktop menu sees no terminal). Returns the exit code, 1.
int ReportStartFailure(const QString& why);

}  // namespace vesk
