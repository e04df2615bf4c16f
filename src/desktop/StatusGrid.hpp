#pragma once

#include <QTableView>

namespace vesk {

class TStatusGridModel;

// The grid of the robots' status: while no robot is shown it says, in its empty space, how to add
// one and start it.
class TStatusGrid : public QTableView {
    Q_OBJECT
  public:
    explicit TStatusGrid(QWidget* parent = nullptr);
    // The rows the grid shows; the hint shows while it is empty.
    void SetStatusModel(const TStatusGridModel* model) { Status = model; }
    // The hint's text; empty while robots are shown.
    QString HintText() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    const TStatusGridModel* Status = nullptr;
};

}  // namespace vesk
