#pragma once

#include <memory>

#include "desktop/DataControls.hpp"
#include "desktop/f_DataModule.hpp"
#include "storage/f_IMCryptography.hpp"

class QLabel;
class QLineEdit;

namespace vesk {

// The robot accounts, edited row by row on table Accounts. The password is shown decrypted and
// stored encrypted; every post resets the account's totals.
class TAccountForm : public TTableEditor {
    Q_OBJECT
  public:
    TAccountForm(TDM& dm, QWidget* parent = nullptr);
    ~TAccountForm() override;

    TLookupComboBox* ProviderComboBox = nullptr;
    QLineEdit* UsernameEdit = nullptr;
    QLineEdit* PasswordEdit = nullptr;
    QLineEdit* OwnerEdit = nullptr;
    QLineEdit* StatusEdit = nullptr;
    TBoolCheckBox* ActiveChk = nullptr;
    TBoolCheckBox* InvisibleChk = nullptr;

  protected:
    QString BeforePost() override;  // PrepareAccount
    void AfterScroll() override;    // ShowPassword
    QString BeforeUpdate(const QVariant& key) override;

  private:
    TDM& Dm;
    std::unique_ptr<TCryptoGraphy> Cipher;
};

}  // namespace vesk
