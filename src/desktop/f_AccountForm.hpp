#pragma once

#include <memory>

#include "desktop/DataControls.hpp"
#include "desktop/f_DataModule.hpp"
#include "storage/f_IMCryptography.hpp"

class QLabel;
class QLineEdit;

namespace vesk {

// The robot accounts, edited row by row on table Accounts and posted through the store, which
// keeps the password encrypted and resets the account's totals at every post. The password is
// shown decrypted.
class TAccountForm : public TTableEditor {
    Q_OBJECT
  public:
    TAccountForm(TDM& dm, QWidget* parent = nullptr);
    ~TAccountForm() override;

    // Shows the first account of the robot id (compared without regard to case); false when
    // there is none.
    bool SelectRobot(const QString& robot);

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
    std::int64_t WriteRow(const QVariant& key) override;
    void DeleteRow(std::int64_t key) override;

  private:
    TDM& Dm;
    std::unique_ptr<TCryptoGraphy> Cipher;
};

}  // namespace vesk
