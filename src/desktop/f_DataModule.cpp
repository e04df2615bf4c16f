#include "desktop/f_DataModule.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

#include <QMessageBox>

#include "shell/StartUp.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace vesk {
namespace {

// Compares the text, not the pointers, and case matters. A table missing from the list is a
// programming error, hence logic_error.
const char* ColumnsOf(const char* table) {
    for (const TTableColumns& t : kCopiedTables)
        if (std::string(t.Table) == table) return t.Columns;
    throw std::logic_error(std::string("no columns known for ") + table);
}

// A database null becomes an invalid QVariant, which callers test with isValid. Integers are
// converted to qlonglong because int64_t is long on 64-bit Linux, a type QVariant has no
// constructor for.
QVariant CellValue(const TIMQuery& q, const std::string& column) {
    if (q.FieldIsNull(column)) return {};
    const TVariant value = q.FieldAsVariant(column);
    if (auto* i = std::get_if<std::int64_t>(&value.Value))
        return QVariant::fromValue<qlonglong>(*i);
    if (auto* d = std::get_if<double>(&value.Value)) return *d;
    return QString::fromStdString(std::get<std::string>(value.Value));
}

}  // namespace

TTableRows::TTableRows(TIMDatabase& db, QString table, QString keyColumn, const char* select,
                       const char* columns)
    : Db(db), Table(std::move(table)), Key(std::move(keyColumn)), SelectText(select) {
    for (const QString& c : QString(columns).split(',', Qt::SkipEmptyParts)) Known << c.trimmed();
}

// The query is read completely into local variables before the model is touched, so an exception
// leaves the old rows in place. Column numbers follow the order of Known, not that of the SELECT.
void TTableRows::Select() {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SelectText);
    q->Open();
    QStringList columns;
    // A column the file does not have yet (an older schema) is left out.
    for (const QString& c : Known)
        if (q->HasField(c.toStdString())) columns << c;
    std::vector<std::vector<QVariant>> rows;
    for (; !q->Eof(); q->Next()) {
        std::vector<QVariant>& row = rows.emplace_back();
        for (const QString& c : columns) row.push_back(CellValue(*q, c.toStdString()));
    }
    // Views drop their indexes and current row at a reset, so a caller that wants to keep its
    // place must select the row again.
    beginResetModel();
    Columns = columns;
    Rows = rows;
    Loaded = std::move(rows);
    endResetModel();
}

// Columns stays, so the headers remain and an empty table still has its column count. The database
// is not touched.
void TTableRows::Clear() {
    beginResetModel();
    Rows.clear();
    Loaded.clear();
    endResetModel();
}

// Added rows go first. InsertRow only appends, so they are the ones past the end of Loaded: with 3
// loaded and 4 present, row 3 is removed. After that each row number is valid in both copies.
void TTableRows::RevertAll() {
    if (Rows.size() > Loaded.size()) {
        beginRemoveRows({}, static_cast<int>(Loaded.size()), static_cast<int>(Rows.size()) - 1);
        Rows.resize(Loaded.size());
        endRemoveRows();
    }
    for (std::size_t r = 0; r < Rows.size(); ++r) {
        // Unchanged rows are skipped, so views redraw only what was really put back.
        if (Rows[r] == Loaded[r]) continue;
        Rows[r] = Loaded[r];
        emit dataChanged(index(static_cast<int>(r), 0),
                         index(static_cast<int>(r), columnCount() - 1));
    }
}

// The new row has one invalid value per column and exists only in Rows, so RevertAll drops it.
// Select must have run before, or Columns is empty and the row has no cells.
int TTableRows::InsertRow() {
    const int row = static_cast<int>(Rows.size());
    beginInsertRows({}, row, row);
    Rows.emplace_back(static_cast<std::size_t>(Columns.size()));
    endInsertRows();
    return row;
}

// Case is ignored, as SQL does for plain column names. The result is -1 for a column that Select
// left out.
int TTableRows::FieldIndex(const QString& column) const {
    for (int c = 0; c < Columns.size(); ++c)
        if (Columns[c].compare(column, Qt::CaseInsensitive) == 0) return c;
    return -1;
}

// An unknown column, a row out of range (such as -1 for no current row) and a null cell all give
// the same invalid value.
QVariant TTableRows::Value(int row, const QString& column) const {
    const int c = FieldIndex(column);
    if (row < 0 || row >= rowCount() || c < 0) return {};
    return Rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(c)];
}

int TTableRows::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(Rows.size());
}

int TTableRows::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(Columns.size());
}

QVariant TTableRows::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
    return Rows[static_cast<std::size_t>(index.row())][static_cast<std::size_t>(index.column())];
}

// Changes Rows only; Loaded keeps the value read, which is what RevertAll compares with. The
// signal is sent even when the value is the same.
bool TTableRows::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole) return false;
    Rows[static_cast<std::size_t>(index.row())][static_cast<std::size_t>(index.column())] = value;
    emit dataChanged(index, index);
    return true;
}

QVariant TTableRows::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < Columns.size())
        return Columns[section];
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags TTableRows::flags(const QModelIndex& index) const {
    return QAbstractTableModel::flags(index) | Qt::ItemIsEditable;
}

TDM::TDM(const QString& home) {
    try {
        Db = std::make_unique<TIMDatabase>(HomeDatabase(home.toStdString()));
    } catch (const std::exception& e) {
        // The engine's text names the host, never the URL's password.
        throw std::runtime_error(std::string("Cannot open the database: ") + e.what());
    }
    Rules = std::make_unique<TIMStore>(*Db, IMGeneralInfo->PassPhrases());
    Accounts = std::make_unique<TTableRows>(*Db, "Accounts", "AccountID", SQLSelectAccounts,
                                            ColumnsOf("Accounts"));
    Providers = std::make_unique<TTableRows>(*Db, "Providers", "ProviderID", SQLSelectProviders,
                                             ColumnsOf("Providers"));
}

TDM::~TDM() = default;

// Writes to stderr first, because the message box blocks until it is closed. The box needs an
// existing QApplication. The result is 1 in every case.
int ReportStartFailure(const QString& why) {
    std::fprintf(stderr, "vesk: %s\n", why.toLocal8Bit().constData());
    QMessageBox::critical(nullptr, "Vesk", "Vesk cannot start: " + why);
    return 1;
}

}  // namespace vesk
