#include "desktop/ElidingStatusBar.hpp"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

#include "desktop/StatusGridModel.hpp"

namespace vesk {

TElidingStatusBar::TElidingStatusBar(QWidget* parent) : QStatusBar(parent) {
    connect(this, &QStatusBar::messageChanged, this, [this] { update(); });
}

QRect TElidingStatusBar::MessageRect() const {
    // Where the status bar draws a message: its width less the size grip's corner.
    const int grip = isSizeGripEnabled() ? style()->pixelMetric(QStyle::PM_SizeGripSize) : 0;
    return rect().adjusted(6, 0, -6 - grip, 0);
}

QString TElidingStatusBar::ShownText() const {
    return ElidedText(fontMetrics(), currentMessage(), MessageRect().width());
}

void TElidingStatusBar::paintEvent(QPaintEvent* event) {
    if (currentMessage().isEmpty()) return QStatusBar::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(MessageRect(), Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine,
                     ShownText());
}

bool TElidingStatusBar::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const QString message = currentMessage();
        if (!message.isEmpty() && ShownText() != message)
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), message, this);
        else
            QToolTip::hideText();
        return true;
    }
    return QStatusBar::event(event);
}

}  // namespace vesk
