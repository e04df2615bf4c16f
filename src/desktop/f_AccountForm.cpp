#include "desktop/f_AccountForm.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>

namespace vesk {

TAccountForm::TAccountForm(TDM& dm, QWidget* parent)
    : TTableEditor(dm.AccountsTable(), "RobotID", "Accounts", "account", parent),
      Dm(dm),
      Cipher(std::make_unique<TCryptoGraphy>()) {
    ProviderComboBox = new TLookupComboBox(this);
    UsernameEdit = new QLineEdit(this);
    PasswordEdit = new QLineEdit(this);
    MaskWithStars(*PasswordEdit);
    OwnerEdit = new QLineEdit(this);
    StatusEdit = new QLineEdit(this);
    ActiveChk = new TBoolCheckBox("Active", this);
    InvisibleChk = new TBoolCheckBox("Login under Invisible Mode", this);

    AddField("* Provider", ProviderComboBox);
    AddField("* Username", UsernameEdit);
    AddField("*Password", PasswordEdit);
    AddField("* Owner", OwnerEdit);
    AddField("Status", StatusEdit);
    AddField(nullptr, ActiveChk);
    AddField(nullptr, InvisibleChk);

    Dm.ProviderTable().select();
    ProviderComboBox->Fill(Dm.ProviderTable(), "ProviderID", "Name");
    Bind(ProviderComboBox, "ProviderID");
    Bind(UsernameEdit, "RobotID");
    Guard(PasswordEdit);
    Bind(OwnerEdit, "Owner");
    Bind(StatusEdit, "Status");
    Bind(ActiveChk, "Active");
    Bind(InvisibleChk, "Invisiable");
    // What a post of an untouched new row stores.
    SetNewRowValue("Active", "False");
    SetNewRowValue("Invisiable", "False");
    connect(CloseButton, &QPushButton::clicked, this, &QDialog::reject);
    OpenTable();
    setFixedSize(sizeHint());
}

TAccountForm::~TAccountForm() {
    CloseTable(Dm.ProviderTable());
}

void TAccountForm::AfterScroll() {
    // A text no configured phrase opens shows empty rather than ending the program.
    PasswordEdit->setText(QString::fromStdString(
        Cipher->TryDecrypt(Value("Password").toString().toStdString()).value_or("")));
}

QString TAccountForm::BeforeUpdate(const QVariant& key) {
    // Editing resets the totals even when the copy shown had zeros that the robots have since
    // counted up: the model would see no change and write nothing.
    QSqlQuery reset(Table.database());
    reset.prepare(
        "update Accounts set TotalBlockMessageNo = 0, TotalMessageNo = 0, "
        "TotalDuration = 0 where AccountID = :id");
    reset.bindValue(":id", key);
    return reset.exec() ? QString() : reset.lastError().text();
}

QString TAccountForm::BeforePost() {
    if (!ProviderComboBox->KeyValue().isValid()) return "Choose the provider of the account.";
    if (UsernameEdit->text().trimmed().isEmpty()) return "The username is required.";
    if (OwnerEdit->text().trimmed().isEmpty()) return "The owner is required.";
    SetValue("Active", ActiveChk->checkState() == Qt::Checked ? "True" : "False");
    if (StatusEdit->text().isEmpty()) SetValue("Status", "This is a Vesk !");
    if (InvisibleChk->checkState() == Qt::PartiallyChecked) SetValue("Invisiable", "False");
    SetValue("TotalBlockMessageNo", 0);
    SetValue("TotalMessageNo", 0);
    SetValue("TotalDuration", 0);
    SetValue("Password",
             QString::fromStdString(Cipher->Encrypt(PasswordEdit->text().toStdString())));
    return {};
}

}  // namespace vesk
