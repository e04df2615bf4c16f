#pragma once

#include <QStatusBar>

namespace vesk {

// The window's status line: a message too long for it ends in "..." and shows whole in a
// tooltip, instead of being cut at the edge.
class TElidingStatusBar : public QStatusBar {
    Q_OBJECT
  public:
    explicit TElidingStatusBar(QWidget* parent = nullptr);
    // The message as drawn now.
    QString ShownText() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

  private:
    QRect MessageRect() const;
};

}  // namespace vesk
