#include "desktop/f_AccountForm.hpp"

#include "shell/StartUp.hpp"
#include "storage/f_IMGeneralInfo.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace vesk {

TAccountForm::TAccountForm(TDM& dm, QWidget* parent)
    : TTableEditor(dm.AccountsTable(), "RobotID", "Accounts", "account", parent),
      Dm(dm),
      Cipher(std::make_unique<TCryptoGraphy>(IMGeneralInfo->PassPhrases())) {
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

    Dm.ProviderTable().Select();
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
    FitToScreen();
}

// The provider rows belong to Dm, not to the form, so they are emptied here instead of staying
// loaded after it closes.
TAccountForm::~TAccountForm() {
    Dm.ProviderTable().Clear();
}

bool TAccountForm::SelectRobot(const QString& robot) {
    for (int r = 0; r < Table.rowCount(); ++r) {
        if (Table.Value(r, "RobotID").toString().compare(robot, Qt::CaseInsensitive) != 0) continue;
        SelectRow(r);
        return true;
    }
    return false;
}

// Runs after Insert too, so the box does not go on showing the password of the row left behind.
void TAccountForm::AfterScroll() {
    // A text no configured phrase opens shows empty rather than ending the program.
    PasswordEdit->setText(QString::fromStdString(
        Cipher->TryDecrypt(Value("Password").toString().toStdString()).value_or("")));
}

QString TAccountForm::BeforePost() {
    // The store refuses the other fields' faults, for every caller, with the same words.
    if (!ProviderComboBox->KeyValue().isValid()) return "Choose the provider of the account.";
    return {};
}

std::int64_t TAccountForm::WriteRow(const QVariant& key) {
    // The store gives an empty status its default, starts an edited account's totals again
    // from 0 and encrypts the password.
    TAccountRow a;
    // The undetermined state of a box counts as not ticked, so an account is stored with a plain
    // true or false.
    a.Active = ActiveChk->checkState() == Qt::Checked;
    a.RobotID = UsernameEdit->text().toStdString();
    a.Password = PasswordEdit->text().toStdString();
    a.Owner = OwnerEdit->text().toStdString();
    a.Status = StatusEdit->text().toStdString();
    a.Invisiable = InvisibleChk->checkState() == Qt::Checked;
    a.ProviderID = ProviderComboBox->KeyValue().toLongLong();
    // An invalid key marks a new row, whose key comes from the store; an existing row keeps its
    // own.
    if (!key.isValid()) return Dm.Store().AddAccount(a);
    a.AccountID = key.toLongLong();
    Dm.Store().UpdateAccount(a);
    return a.AccountID;
}

void TAccountForm::DeleteRow(std::int64_t key) {
    Dm.Store().RemoveAccount(key);
}

}  // namespace vesk
