#pragma once

#include <QDialog>

class QComboBox;

namespace vesk {

// The run mode: index 0 "Application", 1 "Service". The status window sets and reads the list.
class TSettingForm : public QDialog {
    Q_OBJECT
  public:
    explicit TSettingForm(QWidget* parent = nullptr);
    QComboBox* ModeComboBox = nullptr;
};

}  // namespace vesk
