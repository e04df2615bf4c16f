#include "desktop/StatusGrid.hpp"

#include <QHeaderView>
#include <QPainter>

#include "desktop/StatusGridModel.hpp"

namespace vesk {

TStatusGrid::TStatusGrid(QWidget* parent) : QTableView(parent) {}

QString TStatusGrid::HintText() const {
    if (!Status || !Status->Empty()) return {};
    return "No robot is online. Add a provider (Option > Provider) and an account for each robot "
           "(Option > Account), then start the robots (Action > Start).";
}

void TStatusGrid::paintEvent(QPaintEvent* event) {
    QTableView::paintEvent(event);
    const QString hint = HintText();
    if (hint.isEmpty()) return;
    // Below the one empty row, in the grid's own muted text colour.
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    const int top = rowHeight(0) + 12;
    const QRect room = viewport()->rect().adjusted(16, top, -16, -8);
    painter.drawText(room, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, hint);
}

}  // namespace vesk
