// The account and provider editors on a real database file.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "DesktopFixture.hpp"
#include "desktop/f_AccountForm.hpp"
#include "desktop/f_ProviderForm.hpp"
#include "storage/f_IMCryptography.hpp"

using namespace vesk;
using namespace vesk::test;

namespace {

using TState = TTableEditor::TState;

class EditorTest : public TDesktopTest {
  protected:
    void SetUp() override {
        Sql("insert into Providers (Name, ProviderType, Host, Port, SocksProxyVer) "
            "values ('lab', 1, '127.0.0.1', '5050', 1)");
    }
};

TEST_F(EditorTest, NewAccountGetsTheDefaultStatusZeroTotalsAndAnEncryptedPassword) {
    TAccountForm form(*Dm);
    EXPECT_EQ(form.windowTitle(), "Accounts");
    form.Insert();
    ASSERT_EQ(form.State(), TState::Insert);
    form.ProviderComboBox->setCurrentIndex(0);
    form.UsernameEdit->setText("robot1");
    form.PasswordEdit->setText("s3cret");
    form.OwnerEdit->setText("boss");
    form.ActiveChk->setChecked(true);
    ASSERT_TRUE(form.Post());
    EXPECT_EQ(form.State(), TState::Browse);
    EXPECT_EQ(Text("select Status as v from Accounts where RobotID='robot1'"), "This is a Vesk !");
    EXPECT_EQ(Text("select TotalBlockMessageNo || ',' || TotalMessageNo || ',' || TotalDuration "
                   "as v from Accounts"),
              "0,0,0");
    EXPECT_EQ(Text("select Active || Invisiable as v from Accounts"), "TrueFalse");
    EXPECT_EQ(Text("select ProviderID as v from Accounts"), "1");
    const std::string stored = Text("select Password as v from Accounts");
    EXPECT_NE(stored, "s3cret");
    EXPECT_EQ(DecryptPassword(stored), "s3cret");
    EXPECT_EQ(form.PasswordEdit->text(), "s3cret");  // shown again decrypted
}

TEST_F(EditorTest, EditingResetsTotalsAndAnEmptyPasswordStoresEmpty) {
    Sql("insert into Accounts (Active, RobotID, Password, Owner, Status, TotalBlockMessageNo, "
        "TotalMessageNo, TotalDuration, Invisiable, ProviderID) values ('True', 'robot1', :p, "
        "'boss', 'hi', 3, 40, 500, 'False', 1)",
        {{"p", EncryptPassword("old")}});
    TAccountForm form(*Dm);
    EXPECT_EQ(form.PasswordEdit->text(), "old");
    EXPECT_TRUE(form.OwnerEdit->isReadOnly());  // browsing: typing changes nothing
    form.Edit();
    EXPECT_FALSE(form.OwnerEdit->isReadOnly());
    form.OwnerEdit->setText("boss2");
    form.PasswordEdit->clear();
    ASSERT_TRUE(form.Post());
    EXPECT_EQ(Text("select Owner || ',' || Status || ',' || TotalBlockMessageNo || ',' || "
                   "TotalMessageNo || ',' || TotalDuration as v from Accounts"),
              "boss2,hi,0,0,0");
    EXPECT_EQ(Text("select Password as v from Accounts"), "");
}

TEST_F(EditorTest, ARejectedPostIsShownAndLeavesTheRowInEditState) {
    Sql("create trigger refuse before insert on Accounts when new.RobotID = 'bad' "
        "begin select raise(abort, 'robot refused'); end");
    TAccountForm form(*Dm);
    form.Insert();
    form.ProviderComboBox->setCurrentIndex(0);
    form.UsernameEdit->setText("bad");
    form.OwnerEdit->setText("boss");
    QString shown;
    CloseNextMessageBox(shown);
    EXPECT_FALSE(form.Post());
    EXPECT_TRUE(shown.contains("robot refused")) << shown.toStdString();
    EXPECT_EQ(form.State(), TState::Insert);
    EXPECT_EQ(form.UsernameEdit->text(), "bad");
    EXPECT_EQ(Text("select count(*) as v from Accounts"), "0");
    // Fixed, the same row posts.
    form.UsernameEdit->setText("good");
    EXPECT_TRUE(form.Post());
    EXPECT_EQ(Text("select RobotID as v from Accounts"), "good");
}

TEST_F(EditorTest, AnAccountWithoutItsRequiredFieldsIsRefused) {
    TAccountForm form(*Dm);
    form.Insert();
    form.UsernameEdit->setText("robot1");
    QString shown;
    CloseNextMessageBox(shown);
    EXPECT_FALSE(form.Post());
    EXPECT_EQ(shown, "Choose the provider of the account.");
    EXPECT_EQ(form.State(), TState::Insert);
    form.Cancel();
    EXPECT_EQ(form.State(), TState::Browse);
    EXPECT_EQ(Text("select count(*) as v from Accounts"), "0");
}

TEST_F(EditorTest, ProviderWithVer4StoresZeroAndIsShownWithoutVer5AlsoAsTheFirstRow) {
    Sql("delete from Providers");
    {
        TProviderForm form(*Dm);
        EXPECT_EQ(form.windowTitle(), "Providers");
        form.Insert();
        // A new row has no type and no version.
        EXPECT_EQ(form.ProviderTypeCombo->currentIndex(), -1);
        EXPECT_FALSE(form.Ver5Radio->isChecked());
        form.NameEdit->setText("p4");
        form.HostCombo->setCurrentText("127.0.0.1");
        form.PortEdit->setText("5050");
        form.SocksChk->setChecked(true);
        form.Ver4Radio->setChecked(true);
        form.AuthPasswordEdit->setText("socks-secret");
        ASSERT_TRUE(form.Post());
    }
    EXPECT_EQ(Text("select SocksProxyVer || ',' || ProviderType || ',' || SocksProxy || ',' || "
                   "HttpProxy || ',' || SocksProxyAuth as v from Providers"),
              "0,0,True,False,False");
    const std::string stored = Text("select SocksProxyPassword as v from Providers");
    EXPECT_NE(stored, "socks-secret");
    EXPECT_EQ(DecryptPassword(stored), "socks-secret");

    TProviderForm again(*Dm);
    EXPECT_EQ(again.CurrentRow(), 0);
    EXPECT_FALSE(again.Ver5Radio->isChecked());
    EXPECT_TRUE(again.Ver4Radio->isChecked());
    EXPECT_EQ(again.AuthPasswordEdit->text(), "socks-secret");
}

TEST_F(EditorTest, YahooAndVer5AreStoredAndShown) {
    {
        TProviderForm form(*Dm);
        EXPECT_EQ(form.ProviderTypeCombo->currentIndex(), 0);
        EXPECT_TRUE(form.Ver5Radio->isChecked());
        form.Insert();
        form.NameEdit->setText("second");
        form.ProviderTypeCombo->setCurrentIndex(0);
        form.HostCombo->setCurrentText("localhost");
        form.PortEdit->setText("5051");
        form.Ver5Radio->setChecked(true);
        ASSERT_TRUE(form.Post());
        EXPECT_EQ(form.NameEdit->text(), "second");  // the posted row stays current
    }
    EXPECT_EQ(Text("select ProviderType || ',' || SocksProxyVer || ',' || Host as v from "
                   "Providers where Name='second'"),
              "1,1,localhost");
}

TEST_F(EditorTest, SocksWithVer4DisablesTheAuthentication) {
    TProviderForm form(*Dm);
    form.Edit();
    form.SocksChk->setChecked(true);
    form.AuthChk->setChecked(true);
    form.Ver5Radio->setChecked(true);
    EXPECT_TRUE(form.AuthChk->isEnabled());
    EXPECT_TRUE(form.AuthUsernameEdit->isEnabled());
    EXPECT_TRUE(form.AuthPasswordEdit->isEnabled());
    form.Ver4Radio->setChecked(true);
    EXPECT_TRUE(form.SocksHostEdit->isEnabled());
    EXPECT_FALSE(form.AuthChk->isEnabled());
    EXPECT_FALSE(form.AuthGroup->isEnabled());
    EXPECT_FALSE(form.AuthUsernameEdit->isEnabled());
    EXPECT_FALSE(form.AuthPasswordEdit->isEnabled());
    form.SocksChk->setChecked(false);
    EXPECT_FALSE(form.SocksHostEdit->isEnabled());
    EXPECT_FALSE(form.Ver5Radio->isEnabled());
    EXPECT_FALSE(form.HttpProxyHostEdit->isEnabled());
    form.HttpProxyChk->setChecked(true);
    EXPECT_TRUE(form.HttpProxyHostEdit->isEnabled());
}

TEST_F(EditorTest, AnEmptyBooleanColumnIsUndeterminedAndStoredFalse) {
    Sql("update Providers set HttpProxy = NULL, SocksProxy = ''");
    TProviderForm form(*Dm);
    EXPECT_EQ(form.HttpProxyChk->checkState(), Qt::PartiallyChecked);
    form.Edit();
    ASSERT_TRUE(form.Post());
    EXPECT_EQ(Text("select HttpProxy || ',' || SocksProxy as v from Providers"), "False,False");
}

TEST_F(EditorTest, AProtocolVersionColumnGetsItsField) {
    {
        // A file of the schema before the column (the service adds it when it opens the file).
        Sql("alter table Providers drop column ProtocolVersion");
        TProviderForm form(*Dm);
        EXPECT_EQ(form.ProtocolSpin, nullptr);
    }
    Sql("alter table Providers add column ProtocolVersion INTEGER");
    TProviderForm form(*Dm);
    ASSERT_NE(form.ProtocolSpin, nullptr);
    EXPECT_EQ(form.ProtocolSpin->text(), "15");  // NULL: the usual version
    form.Edit();
    form.ProtocolSpin->setValue(10);
    ASSERT_TRUE(form.Post());
    EXPECT_EQ(Text("select ProtocolVersion as v from Providers"), "10");
}

}  // namespace
