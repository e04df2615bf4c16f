/*
 * Lays out a small fixed-size dialog with a mode list and OK and Cancel buttons. It stores and
 * applies nothing: closing it yields just the accepted or rejected result, and the choice stays in
 * the public list for the caller to read.
 */
#include "desktop/f_SettingForm.hpp"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vesk {

TSettingForm::TSettingForm(QWidget* parent) : QDialog(parent) {
    setWindowTitle("SettingForm");
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    ModeComboBox = new QComboBox(this);
    ModeComboBox->addItems({"Application", "Service"});
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("Mode : ", this));
    row->addWidget(ModeComboBox, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText("OK");
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
    // Taken after the layout is filled, since the hint depends on it. A hint of 180 x 90 gives 260
    // x 90.
    setFixedSize(sizeHint().expandedTo(QSize(260, 0)));
}

}  // namespace vesk
