#include "desktop/f_AboutForm.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "vesk/Version.hpp"

namespace vesk {

std::string VersionText(const std::string& version) {
    // The version exactly as `vesk --version` prints it.
    return "Version: " + version;
}

QPixmap VeskPicture(int size) {
    QPixmap picture(size, size);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    // Coordinates are fractions of the size, so the drawing scales as a whole; at size 96 the
    // outline is 3 pixels wide. Later shapes cover earlier ones, so the face must come before the
    // eyes and mouth.
    const qreal s = size;
    // A robot's head: a rounded face, two eyes, an antenna.
    p.setPen(QPen(QColor(40, 40, 60), s / 32));
    p.setBrush(QColor(200, 30, 30));
    p.drawRoundedRect(QRectF(s * 0.15, s * 0.28, s * 0.7, s * 0.6), s * 0.12, s * 0.12);
    p.drawLine(QPointF(s * 0.5, s * 0.28), QPointF(s * 0.5, s * 0.12));
    p.setBrush(QColor(255, 210, 60));
    p.drawEllipse(QPointF(s * 0.5, s * 0.1), s * 0.06, s * 0.06);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(s * 0.36, s * 0.52), s * 0.09, s * 0.09);
    p.drawEllipse(QPointF(s * 0.64, s * 0.52), s * 0.09, s * 0.09);
    p.drawRoundedRect(QRectF(s * 0.32, s * 0.7, s * 0.36, s * 0.07), s * 0.03, s * 0.03);
    return picture;
}

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent) {
    setWindowTitle("About");
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    auto* picture = new QLabel(this);
    picture->setPixmap(VeskPicture(96));
    auto* name = new QLabel("Vesk", this);
    QFont big = name->font();
    big.setPointSize(28);
    big.setBold(true);
    name->setFont(big);
    name->setStyleSheet("color: red");
    VersionLabel = new QLabel(QString::fromStdString(VersionText(kVersion)), this);
    auto* ok = new QPushButton("OK", this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* layout = new QGridLayout(this);
    layout->addWidget(picture, 0, 0, 2, 1);
    layout->addWidget(name, 0, 1);
    layout->addWidget(VersionLabel, 1, 1);
    layout->addWidget(ok, 2, 0, 1, 2, Qt::AlignRight);
    layout->setHorizontalSpacing(20);
    // Must follow the layout calls, since sizeHint comes from the filled layout. The width is at
    // least 300.
    setFixedSize(sizeHint().expandedTo(QSize(300, 0)));
}

// Esc and the window's close button both arrive here in QDialog, so callers see Accepted either
// way.
void TAboutForm::reject() {
    accept();
}

}  // namespace vesk
