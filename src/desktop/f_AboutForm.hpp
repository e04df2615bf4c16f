#pragma once

#include <string>

#include <QDialog>
#include <QPixmap>

class QLabel;

namespace vesk {

// "Version: " and the program's version as the command line shows it ("1.5.0" gives
// "Version: 1.5.0"); "Version: " alone without a version.
std::string VersionText(const std::string& version);

// The program's picture, drawn rather than shipped as a file.
QPixmap VeskPicture(int size);

class TAboutForm : public QDialog {
    Q_OBJECT
  public:
    explicit TAboutForm(QWidget* parent = nullptr);
    QLabel* VersionLabel = nullptr;

  protected:
    void reject() override;  // Esc closes with the OK result
};

}  // namespace vesk
