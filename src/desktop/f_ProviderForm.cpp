#include "desktop/f_ProviderForm.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include "shell/StartUp.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace vesk {
namespace {

// Takes an empty text or up to five digits. A number such as 70000 passes here, so the range is
// left to the store's check when the row is posted.
QLineEdit* PortBox(QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    // Digits only: a number validator would reformat the text with the locale's group
    // separator ("99,999"), which then is stored as the port.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), edit));
    edit->setMaximumWidth(80);
    return edit;
}

}  // namespace

// Trims the names and drops blanks and repeats, keeping the first of each in order: "a, b,,a"
// gives a and b. The comparison minds case, so "A" and "a" both stay. The defaults serve only
// while there is no IMGeneralInfo; an empty setting gives an empty list.
QStringList ProviderHostList() {
    const std::string setting =
        IMGeneralInfo ? IMGeneralInfo->ProviderHosts : std::string(kDefaultProviderHosts);
    QStringList hosts;
    for (const QString& host : QString::fromStdString(setting).split(',', Qt::SkipEmptyParts))
        if (!host.trimmed().isEmpty() && !hosts.contains(host.trimmed())) hosts << host.trimmed();
    return hosts;
}

// Builds one proxy's group and returns the widgets through the reference parameters, so each call
// fills its own members. The check box is left out of the returned list: disabled with the others,
// it could never switch the proxy on again. A caller that passes layout gets the grid and may add
// rows from 3 on.
QList<QWidget*> TProviderForm::ProxyBox(const char* caption, QGroupBox*& group,
                                        TBoolCheckBox*& check, QLineEdit*& host, QLineEdit*& port,
                                        QGridLayout** layout) {
    group = new QGroupBox(this);
    auto* grid = new QGridLayout(group);
    check = new TBoolCheckBox(caption, group);
    host = new QLineEdit(group);
    port = PortBox(group);
    auto* hostLabel = new QLabel("Sarver Name", group);
    auto* portLabel = new QLabel("Server Port", group);
    grid->addWidget(check, 0, 0, 1, 2);
    grid->addWidget(hostLabel, 1, 0);
    grid->addWidget(host, 1, 1);
    grid->addWidget(portLabel, 2, 0);
    grid->addWidget(port, 2, 1);
    if (layout) *layout = grid;
    return {hostLabel, host, portLabel, port};
}

TProviderForm::TProviderForm(TDM& dm, QWidget* parent)
    : TTableEditor(dm.ProviderTable(), "Name", "Providers", "provider", parent),
      Dm(dm),
      Cipher(IMGeneralInfo->PassPhrases()) {
    NameEdit = new QLineEdit(this);
    ProviderTypeCombo = new QComboBox(this);
    ProviderTypeCombo->addItem("Yahoo");
    HostCombo = new QComboBox(this);
    HostCombo->setEditable(true);
    HostCombo->setInsertPolicy(QComboBox::NoInsert);
    HostCombo->addItems(ProviderHostList());
    PortEdit = PortBox(this);

    AddField("Name", NameEdit);
    AddField("Type", ProviderTypeCombo);
    AddField("*Host", HostCombo);
    AddField("*Port", PortEdit);
    if (Table.FieldIndex("ProtocolVersion") >= 0) {
        ProtocolSpin = new QSpinBox(this);
        ProtocolSpin->setRange(0, 255);
        ProtocolSpin->setSpecialValueText("15");
        ProtocolSpin->setMaximumWidth(80);
        AddField("Protocol", ProtocolSpin);
    }

    QGridLayout* socks = nullptr;
    HttpControls = ProxyBox("Enable HTTP Proxy", ProxyGroup, HttpProxyChk, HttpProxyHostEdit,
                            HttpProxyPortEdit);
    SocksControls =
        ProxyBox("Enable SOCKS Proxy", SocksGroup, SocksChk, SocksHostEdit, SocksPortEdit, &socks);
    Ver4Radio = new QRadioButton("Ver 4", SocksGroup);
    Ver5Radio = new QRadioButton("Ver 5", SocksGroup);
    Ver5Radio->setChecked(true);
    auto* versions = new QHBoxLayout;
    versions->addWidget(Ver4Radio);
    versions->addWidget(Ver5Radio);
    versions->addStretch(1);
    AuthChk = new TBoolCheckBox("Authentication", SocksGroup);
    AuthGroup = new QGroupBox(SocksGroup);
    auto* auth = new QGridLayout(AuthGroup);
    AuthUsernameEdit = new QLineEdit(AuthGroup);
    AuthPasswordEdit = new QLineEdit(AuthGroup);
    MaskWithStars(*AuthPasswordEdit);
    auto* userLabel = new QLabel("Username", AuthGroup);
    auto* passwordLabel = new QLabel("Password", AuthGroup);
    auth->addWidget(userLabel, 0, 0);
    auth->addWidget(AuthUsernameEdit, 0, 1);
    auth->addWidget(passwordLabel, 1, 0);
    auth->addWidget(AuthPasswordEdit, 1, 1);
    socks->addLayout(versions, 3, 1);
    socks->addWidget(AuthChk, 4, 0, 1, 2);
    socks->addWidget(AuthGroup, 5, 0, 1, 2);
    SocksControls << Ver4Radio << Ver5Radio;
    AuthControls = {AuthGroup, userLabel, AuthUsernameEdit, passwordLabel, AuthPasswordEdit};
    AddBox(ProxyGroup);
    AddBox(SocksGroup);

    Bind(NameEdit, "Name");
    Guard(ProviderTypeCombo);
    Bind(HostCombo, "Host");
    Bind(PortEdit, "Port");
    if (ProtocolSpin) Bind(ProtocolSpin, "ProtocolVersion");
    Bind(HttpProxyChk, "HttpProxy");
    Bind(HttpProxyHostEdit, "HttpProxyHost");
    Bind(HttpProxyPortEdit, "HttpProxyPort");
    Bind(SocksChk, "SocksProxy");
    Bind(SocksHostEdit, "SocksProxyHost");
    Bind(SocksPortEdit, "SocksProxyPort");
    Guard(Ver4Radio);
    Guard(Ver5Radio);
    Bind(AuthChk, "SocksProxyAuth");
    Bind(AuthUsernameEdit, "SocksProxyUsername");
    Guard(AuthPasswordEdit);

    for (TBoolCheckBox* box : {HttpProxyChk, SocksChk, AuthChk})
        connect(box, &QCheckBox::stateChanged, this, &TProviderForm::ChkHTTPCenter);
    for (QRadioButton* radio : {Ver4Radio, Ver5Radio})
        connect(radio, &QRadioButton::toggled, this, &TProviderForm::ChkHTTPCenter);
    // What a post of an untouched new row stores.
    for (const char* column : {"HttpProxy", "SocksProxy", "SocksProxyAuth"})
        SetNewRowValue(column, "False");
    // The one supported type and SOCKS 5, as the dialog shows them when it opens.
    SetNewRowValue("ProviderType", 1);
    SetNewRowValue("SocksProxyVer", 1);
    CloseButton->setDefault(true);
    CloseButton->setAutoDefault(true);
    connect(CloseButton, &QPushButton::clicked, this, &QDialog::accept);
    OpenTable();
    ChkHTTPCenter();
    FitToScreen();
}

// An undetermined box counts as off, as it does in WriteRow. With SOCKS and authentication checked
// but version 4 chosen, host and port are enabled while the authentication box and its fields are
// not; the box keeps its check, so choosing version 5 brings the fields back.
void TProviderForm::ChkHTTPCenter() {
    const bool http = HttpProxyChk->checkState() == Qt::Checked;
    const bool socks = SocksChk->checkState() == Qt::Checked;
    const bool ver5 = Ver5Radio->isChecked();
    const bool auth = AuthChk->checkState() == Qt::Checked;
    for (QWidget* w : HttpControls) w->setEnabled(http);
    for (QWidget* w : SocksControls) w->setEnabled(socks);
    AuthChk->setEnabled(socks && ver5);
    for (QWidget* w : AuthControls) w->setEnabled(socks && auth && ver5);
}

// Qt does not let the checked button of an exclusive group be unchecked, so without lifting this a
// row with no version would keep showing the previous row's choice.
void TProviderForm::SetVersion(bool ver5, bool ver4) {
    // Neither may be checked (a row without a version), so exclusivity is lifted meanwhile.
    Ver4Radio->setAutoExclusive(false);
    Ver5Radio->setAutoExclusive(false);
    Ver5Radio->setChecked(ver5);
    Ver4Radio->setChecked(ver4);
    Ver4Radio->setAutoExclusive(true);
    Ver5Radio->setAutoExclusive(true);
}

void TProviderForm::AfterScroll() {
    const QVariant type = Value("ProviderType");
    // Stored type 1 selects index 0. NULL selects nothing, and BeforePost then refuses the row
    // until a type is chosen.
    ProviderTypeCombo->setCurrentIndex(type.isNull() ? -1 : type.toInt() - 1);
    const QVariant ver = Value("SocksProxyVer");
    // 1 checks Ver 5, any other number Ver 4, and NULL neither.
    SetVersion(!ver.isNull() && ver.toInt() == 1, !ver.isNull() && ver.toInt() != 1);
    // A stored password that cannot be decrypted shows as an empty field instead of raising an
    // error.
    AuthPasswordEdit->setText(QString::fromStdString(
        Cipher.TryDecrypt(Value("SocksProxyPassword").toString().toStdString()).value_or("")));
    ChkHTTPCenter();
}

// A text refuses the delete and gives the reason. When the check itself fails, its error is
// returned as the reason, so the row is kept.
QString TProviderForm::DeleteRefusal() {
    try {
        return QString::fromStdString(
            Dm.Store().ProviderRemovalRefusal(Value("ProviderID").toLongLong()));
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    }
}

QString TProviderForm::BeforePost() {
    // Robots of a provider without a type never log in.
    if (ProviderTypeCombo->currentIndex() < 0) return "Choose the type of the provider.";
    return {};
}

// Writes the whole row from what the controls show now, not just the fields that changed, and
// returns the row's key.
std::int64_t TProviderForm::WriteRow(const QVariant& key) {
    // The store checks the ports (naming the field) and encrypts the SOCKS password; an
    // undetermined check box is stored off.
    auto on = [](const TBoolCheckBox* box) { return box->checkState() == Qt::Checked; };
    auto text = [](const QLineEdit* edit) { return edit->text().toStdString(); };
    TProviderRow p;
    p.Name = text(NameEdit);
    // The reverse of AfterScroll: index 0 is stored as 1. No choice would give 0, which BeforePost
    // rules out.
    p.ProviderType = ProviderTypeCombo->currentIndex() + 1;
    p.Host = HostCombo->currentText().toStdString();
    p.Port = text(PortEdit);
    p.HttpProxy = on(HttpProxyChk);
    p.HttpProxyHost = text(HttpProxyHostEdit);
    p.HttpProxyPort = text(HttpProxyPortEdit);
    p.SocksProxy = on(SocksChk);
    p.SocksProxyHost = text(SocksHostEdit);
    p.SocksProxyPort = text(SocksPortEdit);
    // With neither radio checked this stores 0, so posting a row that had no version makes it
    // version 4.
    p.SocksProxyVer = Ver5Radio->isChecked() ? 1 : 0;
    p.SocksProxyAuth = on(AuthChk);
    p.SocksProxyUsername = text(AuthUsernameEdit);
    p.SocksProxyPassword = text(AuthPasswordEdit);
    p.ProtocolVersion = ProtocolSpin ? ProtocolSpin->value() : 0;
    // An invalid key marks a new row, whose key comes from the store; otherwise the key picks the
    // row to update.
    if (!key.isValid()) return Dm.Store().AddProvider(p);
    p.ProviderID = key.toLongLong();
    Dm.Store().UpdateProvider(p);
    return p.ProviderID;
}

void TProviderForm::DeleteRow(std::int64_t key) {
    Dm.Store().RemoveProvider(key);
}

}  // namespace vesk
