#pragma once

#include <array>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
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
    // True while no status line is shown (the one empty row).
    bool Empty() const;

  private:
    void SetRowCount(int rows);
    void SetCell(int row, int column, QString text);

    std::vector<std::array<QString, kColumns>> Cells;
    std::string LastText;
};

// The grid's order when a heading is clicked: counts and durations as numbers, texts in the
// order people expect.
class TStatusSortModel : public QSortFilterProxyModel {
    Q_OBJECT
  public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

  protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

// text cut to width with "..." at its end; text itself when it fits.
QString ElidedText(const QFontMetrics& metrics, const QString& text, int width);

// Draws a cell as the window always did: white, the text 2 pixels in from its top corner (from
// the right one for numbers); the selected row highlighted; a text too long for its cell cut
// with "..." and shown whole in a tooltip.
class TStatusCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    // Where a cell's text goes.
    static QRect TextRect(const QRect& cell);
};

}  // namespace vesk
