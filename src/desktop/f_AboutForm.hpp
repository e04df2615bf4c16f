#pragma once

#include <string>

#include <QDialog>
#include <QPixmap>

class QLabel;

namespace vesk {

// "Version: " and the four numbers major.minor.release.build of a version text ("1.5.0" gives
// "Version: 1.5.0.0"); "Version: " alone when the text holds no number.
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
