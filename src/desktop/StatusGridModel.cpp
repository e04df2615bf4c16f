#include "desktop/StatusGridModel.hpp"

#include <optional>

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include "core/f_IMAccount.hpp"
#include "shell/Admin.hpp"
#include "storage/StatusLine.hpp"

namespace vesk {
namespace {

const char* const kHeaders[TStatusGridModel::kColumns] = {
    "Robot",         "Owner", "Provider", "Status", "Total Message", "Total Block Message",
    "Total Duration"};

// The counts and the duration: numbers, read at their right edge.
bool NumberColumn(int column) {
    return column >= 4;
}

// A whole number of a cell, or nothing.
std::optional<qlonglong> WholeNumber(const QString& text) {
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok);
    if (!ok || text.isEmpty() || !text[0].isDigit()) return std::nullopt;
    return n;
}

constexpr int kTextMargin = 2;

// A run of digits without its leading zeros (one digit kept): longer is larger.
QStringView Significant(QStringView digits) {
    while (digits.size() > 1 && digits.front() == u'0') digits = digits.sliced(1);
    return digits;
}

// Texts as people order them: without regard to case, and runs of digits by their value
// ("robot2" before "robot10").
int NaturalCompare(QStringView a, QStringView b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            const qsizetype si = i, sj = j;
            while (i < a.size() && a[i].isDigit()) ++i;
            while (j < b.size() && b[j].isDigit()) ++j;
            const QStringView x = Significant(a.sliced(si, i - si));
            const QStringView y = Significant(b.sliced(sj, j - sj));
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (const int c = x.compare(y); c != 0) return c;
            continue;
        }
        const QChar x = a[i].toCaseFolded(), y = b[j].toCaseFolded();
        if (x != y) return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
    return a.compare(b);
}

}  // namespace

// Starts with one empty row, the same shape SetLines leaves when it gets no lines.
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
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(NumberColumn(index.column()) ? Qt::AlignRight : Qt::AlignLeft);
    // A state the grid shows by its code (a refused login, 7) says what it means.
    if (role == Qt::ToolTipRole && index.column() == 3) {
        if (const auto code = WholeNumber(text); code && *code >= 0 && *code < 256) {
            const std::string words = StateWords(static_cast<std::uint8_t>(*code & 0x7F));
            if (QString::fromStdString(words) != data(index, Qt::DisplayRole).toString())
                return QString::fromStdString(words);
        }
    }
    return {};
}

QVariant TStatusGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < kColumns)
        return QString(kHeaders[section]);
    if (orientation == Qt::Horizontal && role == Qt::TextAlignmentRole)
        return QVariant::fromValue((NumberColumn(section) ? Qt::AlignRight : Qt::AlignLeft) |
                                   Qt::AlignVCenter);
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

// Qt needs the begin and end calls around the resize, with inclusive row numbers. Going from 2
// rows to 5 inserts rows 2 to 4; going from 5 to 2 removes the same range. New rows start with
// empty cells.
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
    // A null and an empty QString compare equal, so clearing a cell that is already empty signals
    // nothing.
    if (cell == text) return;
    cell = std::move(text);
    emit dataChanged(index(row, column), index(row, column), {Qt::DisplayRole, Qt::EditRole});
}

bool TStatusGridModel::Empty() const {
    return LastText.empty();
}

bool TStatusSortModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    // Counts and durations by their numbers (the stored seconds), the texts as people sort
    // them ("robot2" before "robot10"); numbers before texts, empty cells last.
    const QString a = left.data(Qt::EditRole).toString();
    const QString b = right.data(Qt::EditRole).toString();
    if (a.isEmpty() || b.isEmpty()) return !a.isEmpty() && b.isEmpty();
    const auto x = WholeNumber(a), y = WholeNumber(b);
    if (x && y && *x != *y) return *x < *y;
    if (x.has_value() != y.has_value()) return x.has_value();
    return NaturalCompare(left.data(Qt::DisplayRole).toString(),
                          right.data(Qt::DisplayRole).toString()) < 0;
}

QString ElidedText(const QFontMetrics& metrics, const QString& text, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    const QString dots = "...";
    // The longest head that fits with the dots, found by halving.
    int low = 0, high = static_cast<int>(text.size());
    while (low < high) {
        const int mid = (low + high + 1) / 2;
        if (metrics.horizontalAdvance(text.left(mid) + dots) <= width)
            low = mid;
        else
            high = mid - 1;
    }
    return text.left(low) + dots;
}

QRect TStatusCellDelegate::TextRect(const QRect& cell) {
    return cell.adjusted(kTextMargin, kTextMargin, -kTextMargin, 0);
}

void TStatusCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    // The classic cell: a plain fill and the text 2 pixels in from its top corner; the selected
    // row in the desktop's selection colours.
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette::ColorGroup group =
        option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
    painter->fillRect(option.rect,
                      selected ? option.palette.color(group, QPalette::Highlight) : Qt::white);
    painter->setPen(
        option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
    const QRect rect = TextRect(option.rect);
    const auto align = index.data(Qt::TextAlignmentRole).value<Qt::Alignment>();
    painter->drawText(
        rect, (align & Qt::AlignHorizontal_Mask) | Qt::AlignTop,
        ElidedText(option.fontMetrics, index.data(Qt::DisplayRole).toString(), rect.width()));
}

bool TStatusCellDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                    const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    // What a state code means, else the whole text of a cell too narrow for it.
    if (const QString words = index.data(Qt::ToolTipRole).toString(); !words.isEmpty()) {
        QToolTip::showText(event->globalPos(), words, view, option.rect);
        return true;
    }
    const QString text = index.data(Qt::DisplayRole).toString();
    if (ElidedText(option.fontMetrics, text, TextRect(option.rect).width()) == text) {
        QToolTip::hideText();
        return true;
    }
    QToolTip::showText(event->globalPos(), text, view, option.rect);
    return true;
}

}  // namespace vesk
