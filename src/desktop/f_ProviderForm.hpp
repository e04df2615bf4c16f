#pragma once

#include <memory>

#include "desktop/DataControls.hpp"
#include "desktop/f_DataModule.hpp"
#include "storage/f_IMCryptography.hpp"

#include <QStringList>

class QComboBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace vesk {

// The host names the host list offers: the ProviderHosts setting, split at commas.
QStringList ProviderHostList();

// The providers (server and proxy settings), edited row by row on table Providers and posted
// through the store, which checks the ports and keeps the SOCKS password encrypted, like account
// passwords. The SOCKS password is shown decrypted.
class TProviderForm : public TTableEditor {
    Q_OBJECT
  public:
    TProviderForm(TDM& dm, QWidget* parent = nullptr);

    // Enables the proxy controls that the check boxes and the SOCKS version allow.
    void ChkHTTPCenter();

    QLineEdit* NameEdit = nullptr;
    QComboBox* ProviderTypeCombo = nullptr;
    QComboBox* HostCombo = nullptr;
    QLineEdit* PortEdit = nullptr;
    // Only when the table has a ProtocolVersion column; 0 (shown as "15") is the usual version.
    QSpinBox* ProtocolSpin = nullptr;
    QGroupBox* ProxyGroup = nullptr;
    TBoolCheckBox* HttpProxyChk = nullptr;
    QLineEdit* HttpProxyHostEdit = nullptr;
    QLineEdit* HttpProxyPortEdit = nullptr;
    QGroupBox* SocksGroup = nullptr;
    TBoolCheckBox* SocksChk = nullptr;
    QLineEdit* SocksHostEdit = nullptr;
    QLineEdit* SocksPortEdit = nullptr;
    QRadioButton* Ver4Radio = nullptr;
    QRadioButton* Ver5Radio = nullptr;
    TBoolCheckBox* AuthChk = nullptr;
    QGroupBox* AuthGroup = nullptr;
    QLineEdit* AuthUsernameEdit = nullptr;
    QLineEdit* AuthPasswordEdit = nullptr;

  protected:
    QString BeforePost() override;  // PrepareProvider
    void AfterScroll() override;    // ShowProvider
    QString DeleteRefusal() override;
    std::int64_t WriteRow(const QVariant& key) override;
    void DeleteRow(std::int64_t key) override;

  private:
    // A proxy's group: its check box, host and port with their labels (returned).
    QList<QWidget*> ProxyBox(const char* caption, QGroupBox*& group, TBoolCheckBox*& check,
                             QLineEdit*& host, QLineEdit*& port, QGridLayout** layout = nullptr);
    void SetVersion(bool ver5, bool ver4);

    TDM& Dm;
    TCryptoGraphy Cipher;
    QList<QWidget*> HttpControls, SocksControls, AuthControls;
};

}  // namespace vesk
