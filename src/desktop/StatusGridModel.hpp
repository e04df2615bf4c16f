#pragma once

#include <array>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QStyledItemDelegate>

namespace vesk {

// The rows of the status grid: each cell keeps the text of its status field; the grid shows the
// provider, state and duration texts in its place (Qt::DisplayRole), the stored text is
// Qt::EditRole. A cell changes, and is redrawn, only when its text changes.
class TStatusGridModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    static constexpr int kColumns = 7;

    explicit TStatusGridModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Shows the status lines: none gives one empty row; the same text as last time changes
    // nothing; otherwise one row per line, its seven fields in their columns (ParseStatusLine),
    // and empty cells for a line that is no status line.
    void SetLines(const std::vector<std::string>& lines);

  private:
    void SetRowCount(int rows);
    void SetCell(int row, int column, QString text);

    std::vector<std::array<QString, kColumns>> Cells;
    std::string LastText;
};

// Draws a cell as the window always did: white, the text 2 pixels in from its top-left corner.
class TStatusCellDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

}  // namespace vesk
