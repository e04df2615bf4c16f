#include "desktop/StatusGridModel.hpp"

#include <QPainter>

#include "shell/Admin.hpp"
#include "storage/StatusLine.hpp"

namespace vesk {
namespace {

const char* const kHeaders[TStatusGridModel::kColumns] = {
    "Robot",         "Owner", "Provider", "Status", "Total Message", "Total Block Message",
    "Total Duration"};

}  // namespace

TStatusGridModel::TStatusGridModel(QObject* parent) : QAbstractTableModel(parent), Cells(1) {}

int TStatusGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(Cells.size());
}

int TStatusGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QVariant TStatusGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const QString& text = Cells[static_cast<std::size_t>(index.row())][index.column()];
    if (role == Qt::EditRole) return text;
    if (role == Qt::DisplayRole)
        return QString::fromStdString(
            StatusCellText(static_cast<std::size_t>(index.column()), text.toStdString()));
    return {};
}

QVariant TStatusGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < kColumns)
        return QString(kHeaders[section]);
    return QAbstractTableModel::headerData(section, orientation, role);
}

void TStatusGridModel::SetLines(const std::vector<std::string>& lines) {
    if (lines.empty()) {
        for (int r = 0; r < rowCount(); ++r)
            for (int c = 0; c < kColumns; ++c) SetCell(r, c, {});
        SetRowCount(1);
        // Forgotten, so the same text shown again after a stop is drawn again.
        LastText.clear();
        return;
    }
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    if (text == LastText) return;
    LastText = std::move(text);
    SetRowCount(static_cast<int>(lines.size()));
    for (std::size_t r = 0; r < lines.size(); ++r) {
        // A line torn by a write under way shows empty until the next read.
        const std::optional<TStatusLine> line = ParseStatusLine(lines[r]);
        const std::vector<std::string> fields =
            line ? StatusLineCells(*line) : std::vector<std::string>(kColumns);
        for (int c = 0; c < kColumns; ++c)
            SetCell(static_cast<int>(r), c,
                    QString::fromStdString(fields[static_cast<std::size_t>(c)]));
    }
}

void TStatusGridModel::SetRowCount(int rows) {
    const int now = rowCount();
    if (rows > now) {
        beginInsertRows({}, now, rows - 1);
        Cells.resize(static_cast<std::size_t>(rows));
        endInsertRows();
    } else if (rows < now) {
        beginRemoveRows({}, rows, now - 1);
        Cells.resize(static_cast<std::size_t>(rows));
        endRemoveRows();
    }
}

void TStatusGridModel::SetCell(int row, int column, QString text) {
    QString& cell = Cells[static_cast<std::size_t>(row)][column];
    if (cell == text) return;
    cell = std::move(text);
    emit dataChanged(index(row, column), index(row, column), {Qt::DisplayRole, Qt::EditRole});
}

void TStatusCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    painter->fillRect(option.rect, Qt::white);
    painter->setPen(option.palette.color(QPalette::Text));
    painter->drawText(option.rect.adjusted(2, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop,
                      index.data(Qt::DisplayRole).toString());
}

}  // namespace vesk
