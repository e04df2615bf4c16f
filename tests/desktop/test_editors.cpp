// The account and provider editors on a real database file.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>

#include <fstream>
#include <functional>

#include "DesktopFixture.hpp"
#include "StoreRefusalCases.hpp"
#include "desktop/f_AccountForm.hpp"
#include "desktop/f_ProviderForm.hpp"
#include "shell/StartUp.hpp"
#include "storage/f_IMCryptography.hpp"

using namespace vesk;
using namespace vesk::test;

namespace {

using TState = TTableEditor::TState;

// The base constructor has already opened the home's database, so the row can be inserted here,
// before a test makes its form. Each test starts with the provider "lab", which gets the id 1, and
// with no accounts.
class EditorTest : public TDesktopTest {
  protected:
    void SetUp() override {
        Sql("insert into Providers (Name, ProviderType, Host, Port, SocksProxyVer) "
            "values ('lab', 1, '127.0.0.1', '5050', 1)");
    }
};

// Follows a row from Insert through the widgets to Post and back to Browse. The status and the
// invisible box are left alone, so the values found for them in the table are the editor's
// defaults.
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
    // In SQL, joining with || gives NULL as soon as one part is NULL, so "0,0,0" also proves that
    // all three totals were written.
    EXPECT_EQ(Text("select TotalBlockMessageNo || ',' || TotalMessageNo || ',' || TotalDuration "
                   "as v from Accounts"),
              "0,0,0");
    EXPECT_EQ(Text("select Active || Invisiable as v from Accounts"), "TrueFalse");
    EXPECT_EQ(Text("select ProviderID as v from Accounts"), "1");
    const std::string stored = Text("select Password as v from Accounts");
    EXPECT_NE(stored, "s3cret");
    // The encrypted text is not compared with a fixed value; what counts is that it differs from
    // the clear one and decrypts back to it with the home's pass phrases.
    EXPECT_EQ(Decrypt(stored), "s3cret");
    EXPECT_EQ(form.PasswordEdit->text(), "s3cret");  // shown again decrypted
}

TEST_F(EditorTest, EditingResetsTotalsAndKeepsThePasswordShown) {
    Sql("insert into Accounts (Active, RobotID, Password, Owner, Status, TotalBlockMessageNo, "
        "TotalMessageNo, TotalDuration, Invisiable, ProviderID) values ('True', 'robot1', :p, "
        "'boss', 'hi', 3, 40, 500, 'False', 1)",
        {{"p", Encrypt("old")}});
    // The form shows the first row as soon as it is made, with the password already decrypted. The
    // row therefore has to be in the table before this line.
    TAccountForm form(*Dm);
    EXPECT_EQ(form.PasswordEdit->text(), "old");
    EXPECT_TRUE(form.OwnerEdit->isReadOnly());  // browsing: typing changes nothing
    form.Edit();
    EXPECT_FALSE(form.OwnerEdit->isReadOnly());
    form.OwnerEdit->setText("boss2");
    ASSERT_TRUE(form.Post());
    // The status stays 'hi', as the default status is for new rows only, while the totals go from
    // 3, 40 and 500 to zero.
    EXPECT_EQ(Text("select Owner || ',' || Status || ',' || TotalBlockMessageNo || ',' || "
                   "TotalMessageNo || ',' || TotalDuration as v from Accounts"),
              "boss2,hi,0,0,0");
    // The field held the clear text during the edit, so Post has to encrypt it again even though
    // nobody touched it. Stored as shown, it would no longer decrypt to "old".
    EXPECT_EQ(Decrypt(Text("select Password as v from Accounts")), "old");
}

TEST_F(EditorTest, ARejectedPostIsShownAndLeavesTheRowInEditState) {
    // The trigger lets the database itself refuse the row, after the editor's own checks have
    // passed. It looks only at the id 'bad', so the corrected row can go through the same form.
    Sql("create trigger refuse before insert on Accounts when new.RobotID = 'bad' "
        "begin select raise(abort, 'robot refused'); end");
    TAccountForm form(*Dm);
    form.Insert();
    form.ProviderComboBox->setCurrentIndex(0);
    form.UsernameEdit->setText("bad");
    form.PasswordEdit->setText("pw");
    form.OwnerEdit->setText("boss");
    QString shown;
    // This has to come before Post(): the message box blocks inside Post until the timer set up
    // here closes it. By the time Post returns, shown holds the text.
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
    // The password and the owner are missing as well, yet only the provider is named: it is
    // checked ahead of them.
    EXPECT_EQ(shown, "Choose the provider of the account.");
    EXPECT_EQ(form.State(), TState::Insert);
    form.Cancel();
    EXPECT_EQ(form.State(), TState::Browse);
    EXPECT_EQ(Text("select count(*) as v from Accounts"), "0");
}

TEST_F(EditorTest, ProviderWithVer4StoresZeroAndIsShownWithoutVer5AlsoAsTheFirstRow) {
    // With "lab" gone, the new provider becomes the first row, the one a form stands on when it
    // opens.
    Sql("delete from Providers");
    {
        TProviderForm form(*Dm);
        EXPECT_EQ(form.windowTitle(), "Providers");
        form.Insert();
        // A new row has the supported type and SOCKS 5.
        EXPECT_EQ(form.ProviderTypeCombo->currentText(), "Yahoo");
        EXPECT_TRUE(form.Ver5Radio->isChecked());
        form.NameEdit->setText("p4");
        form.HostCombo->setCurrentText("127.0.0.1");
        form.PortEdit->setText("5050");
        form.SocksChk->setChecked(true);
        form.SocksHostEdit->setText("127.0.0.1");
        form.SocksPortEdit->setText("1080");
        form.Ver4Radio->setChecked(true);
        form.AuthPasswordEdit->setText("socks-secret");
        ASSERT_TRUE(form.Post());
    }
    // SOCKS 4 is stored as 0 and SOCKS 5 as 1. The type "Yahoo", at index 0 of the list, is stored
    // as 1. The boxes nobody ticked become False, not NULL.
    EXPECT_EQ(Text("select SocksProxyVer || ',' || ProviderType || ',' || SocksProxy || ',' || "
                   "HttpProxy || ',' || SocksProxyAuth as v from Providers"),
              "0,1,True,False,False");
    const std::string stored = Text("select SocksProxyPassword as v from Providers");
    EXPECT_NE(stored, "socks-secret");
    EXPECT_EQ(Decrypt(stored), "socks-secret");

    // The first form is already destroyed, so this one can show only what was stored. No row is
    // selected by hand: the version must be right from the initial load, where the current row
    // does not change.
    TProviderForm again(*Dm);
    EXPECT_EQ(again.CurrentRow(), 0);
    EXPECT_FALSE(again.Ver5Radio->isChecked());
    EXPECT_TRUE(again.Ver4Radio->isChecked());
    EXPECT_EQ(again.AuthPasswordEdit->text(), "socks-secret");
}

TEST_F(EditorTest, YahooAndVer5AreStoredAndShown) {
    {
        TProviderForm form(*Dm);
        // The type list counts from 0 and the column from 1, so the stored type 1 of "lab" appears
        // as index 0.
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

// The authentication fields depend on two switches, the SOCKS box and the version. The test moves
// one at a time and never posts, so the widgets must react at once to each change.
TEST_F(EditorTest, SocksWithVer4DisablesTheAuthentication) {
    TProviderForm form(*Dm);
    form.Edit();
    form.SocksChk->setChecked(true);
    form.AuthChk->setChecked(true);
    form.Ver5Radio->setChecked(true);
    EXPECT_TRUE(form.AuthChk->isEnabled());
    EXPECT_TRUE(form.AuthUsernameEdit->isEnabled());
    EXPECT_TRUE(form.AuthPasswordEdit->isEnabled());
    // Choosing version 4 only disables the authentication; the host stays usable because SOCKS
    // itself is still on.
    form.Ver4Radio->setChecked(true);
    EXPECT_TRUE(form.SocksHostEdit->isEnabled());
    EXPECT_FALSE(form.AuthChk->isEnabled());
    EXPECT_FALSE(form.AuthGroup->isEnabled());
    EXPECT_FALSE(form.AuthUsernameEdit->isEnabled());
    EXPECT_FALSE(form.AuthPasswordEdit->isEnabled());
    form.SocksChk->setChecked(false);
    EXPECT_FALSE(form.SocksHostEdit->isEnabled());
    EXPECT_FALSE(form.Ver5Radio->isEnabled());
    // The HTTP proxy has a switch of its own and is not affected by the SOCKS box.
    EXPECT_FALSE(form.HttpProxyHostEdit->isEnabled());
    form.HttpProxyChk->setChecked(true);
    EXPECT_TRUE(form.HttpProxyHostEdit->isEnabled());
}

TEST_F(EditorTest, AnEmptyBooleanColumnIsUndeterminedAndStoredFalse) {
    Sql("update Providers set HttpProxy = NULL, SocksProxy = ''");
    TProviderForm form(*Dm);
    // NULL is shown as the third state, neither ticked nor clear. Post then turns it into False
    // without any click, and the empty string in SocksProxy likewise.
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
        // The field exists only when the table has the column at the time the form is made. Code
        // using ProtocolSpin has to allow for a null pointer.
        EXPECT_EQ(form.ProtocolSpin, nullptr);
    }
    Sql("alter table Providers add column ProtocolVersion INTEGER");
    TProviderForm form(*Dm);
    ASSERT_NE(form.ProtocolSpin, nullptr);
    // The 15 is only displayed here; the column itself is still NULL until a post writes it.
    EXPECT_EQ(form.ProtocolSpin->text(), "15");  // NULL: the usual version
    form.Edit();
    form.ProtocolSpin->setValue(10);
    ASSERT_TRUE(form.Post());
    EXPECT_EQ(Text("select ProtocolVersion as v from Providers"), "10");
}

// Esc in a text field closes the dialog (with the Cancel result) and drops what was typed; the
// column mapper must not keep it to undo the field alone.
TEST_F(EditorTest, EscFromATextFieldClosesTheEditorAndCancelsAnEditInProgress) {
    Sql("insert into Accounts (Active, RobotID, Password, Owner, Status, Invisiable, ProviderID) "
        "values ('True', 'robot1', '', 'boss', 'hi', 'False', 1)");
    using TField = std::function<QWidget*(TTableEditor&)>;
    // The table holds functions, not widgets, because each pass makes a new form and the pointers
    // of an earlier one would be dead. Make and Field of a case must belong to the same editor,
    // since Field casts to it without a check.
    struct TCase {
        const char* Name;
        std::function<std::unique_ptr<TTableEditor>()> Make;
        TField Field;
    };
    auto account = [this] { return std::make_unique<TAccountForm>(*Dm); };
    auto provider = [this] { return std::make_unique<TProviderForm>(*Dm); };
    // Turns a pointer to a member into a function that finds that field in whichever account form
    // it is given; p does the same for providers.
    auto a = [](QLineEdit* TAccountForm::*edit) {
        return [edit](TTableEditor& f) -> QWidget* { return static_cast<TAccountForm&>(f).*edit; };
    };
    auto p = [](QLineEdit* TProviderForm::*edit) {
        return [edit](TTableEditor& f) -> QWidget* { return static_cast<TProviderForm&>(f).*edit; };
    };
    const TCase cases[] = {
        {"username", account, a(&TAccountForm::UsernameEdit)},
        {"password", account, a(&TAccountForm::PasswordEdit)},
        {"owner", account, a(&TAccountForm::OwnerEdit)},
        {"status", account, a(&TAccountForm::StatusEdit)},
        {"provider name", provider, p(&TProviderForm::NameEdit)},
        {"host", provider,
         [](TTableEditor& f) -> QWidget* {
             return static_cast<TProviderForm&>(f).HostCombo->lineEdit();
         }},
        {"port", provider, p(&TProviderForm::PortEdit)},
    };
    for (const TCase& c : cases) {
        for (const bool editing : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (editing ? ", editing" : ", browsing"));
            auto form = c.Make();
            form->show();
            // The window has to be on screen before it can take the focus and the key.
            ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
            QWidget* field = c.Field(*form);
            if (editing) {
                form->Edit();
                ASSERT_EQ(form->State(), TState::Edit);
                // A single digit suits every field, the port included, so the same text serves all
                // cases.
                qobject_cast<QLineEdit*>(field)->setText("7");
            }
            field->setFocus();
            QTest::keyClick(field, Qt::Key_Escape);
            EXPECT_FALSE(form->isVisible());
            EXPECT_EQ(form->result(), QDialog::Rejected);
            // Browse is expected after both passes: an edit in progress is cancelled, not left
            // open behind the hidden window.
            EXPECT_EQ(form->State(), TState::Browse);
        }
    }
    // Checked once, after all 14 passes (seven fields, browsing and editing). A "7" saved by one
    // of them would still be in the row.
    EXPECT_EQ(Text("select RobotID || ',' || Owner || ',' || Status as v from Accounts"),
              "robot1,boss,hi");
    EXPECT_EQ(Text("select Name || ',' || Host || ',' || Port as v from Providers"),
              "lab,127.0.0.1,5050");
}

// Enter in a field posts the row being edited, in both editors (the provider editor's default
// button is Close, which would drop the edit); while browsing it changes nothing.
TEST_F(EditorTest, EnterInAFieldPostsTheEditAndDoesNothingWhileBrowsing) {
    Sql("insert into Accounts (Active, RobotID, Password, Owner, Status, Invisiable, ProviderID) "
        "values ('True', 'robot1', :p, 'boss', 'hi', 'False', 1)",
        {{"p", Encrypt("pw")}});
    struct TCase {
        const char* Name;
        bool Account;
        std::function<QWidget*(TTableEditor&)> Field;
        const char* Typed;  // null: a field that takes no text
        const char* Stored;
    };
    // The parameter is auto because the cases use line edits, a check box and combo boxes, whose
    // member pointers have different types.
    auto a = [](auto member) {
        return
            [member](TTableEditor& f) -> QWidget* { return static_cast<TAccountForm&>(f).*member; };
    };
    auto p = [](auto member) {
        return [member](TTableEditor& f) -> QWidget* {
            return static_cast<TProviderForm&>(f).*member;
        };
    };
    const std::string account =
        "select RobotID || ',' || Owner || ',' || Status || ',' || Active as v from Accounts";
    const std::string provider = "select Name || ',' || Host || ',' || Port as v from Providers";
    // The cases build on one another, as each edit really is stored. The username case, for
    // example, expects the "boss2" and "busy" of the two before it, so moving a line means
    // changing the expected rows after it.
    const TCase cases[] = {
        {"owner", true, a(&TAccountForm::OwnerEdit), "boss2", "robot1,boss2,hi,True"},
        {"status", true, a(&TAccountForm::StatusEdit), "busy", "robot1,boss2,busy,True"},
        {"username", true, a(&TAccountForm::UsernameEdit), "robot9", "robot9,boss2,busy,True"},
        {"active box", true, a(&TAccountForm::ActiveChk), nullptr, "robot9,boss2,busy,True"},
        {"provider list", true, a(&TAccountForm::ProviderComboBox), nullptr,
         "robot9,boss2,busy,True"},
        {"port", false, p(&TProviderForm::PortEdit), "6060", "lab,127.0.0.1,6060"},
        {"name", false, p(&TProviderForm::NameEdit), "lab2", "lab2,127.0.0.1,6060"},
        {"host", false,
         [](TTableEditor& f) -> QWidget* { return static_cast<TProviderForm&>(f).HostCombo; },
         "localhost", "lab2,localhost,6060"},
    };
    for (const TCase& c : cases) {
        for (const bool editing : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (editing ? ", editing" : ", browsing"));
            std::unique_ptr<TTableEditor> form;
            if (c.Account)
                form = std::make_unique<TAccountForm>(*Dm);
            else
                form = std::make_unique<TProviderForm>(*Dm);
            form->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
            // Read before any key is sent, as the browsing pass must leave exactly this row
            // behind.
            const std::string before = Text(c.Account ? account : provider);
            if (editing) form->Edit();
            QWidget* field = c.Field(*form);
            field->setFocus();
            // Keys are sent to the widget that really has the focus, which need not be the one
            // setFocus() was called on, for instance when a focus proxy is involved.
            QWidget* typedInto = QApplication::focusWidget();
            ASSERT_NE(typedInto, nullptr);
            if (c.Typed) {
                // Selecting everything first makes the typed text replace the old one; otherwise
                // "boss2" would be added to "boss".
                QTest::keySequence(typedInto, QKeySequence::SelectAll);
                QTest::keyClicks(typedInto, c.Typed);
            }
            QTest::keyClick(typedInto, Qt::Key_Return);
            EXPECT_TRUE(form->isVisible());
            // The window stays open in both passes. After an edit, Browse means that Enter posted
            // the row.
            EXPECT_EQ(form->State(), TState::Browse);
            EXPECT_EQ(Text(c.Account ? account : provider), editing ? c.Stored : before);
        }
    }
}

// A click on the box itself (a check box takes clicks on its square and caption only).
void ClickBox(QCheckBox* box) {
    // Without a position, mouseClick aims at the middle of the widget, which in a wide box can lie
    // beyond the caption. Six pixels from the left at half height hits the square.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

// A new row's boxes show what will be stored; one click (or Space) turns each over, also from
// the undetermined state of an empty column.
TEST_F(EditorTest, OneClickOnANewRowsCheckBoxStoresTrue) {
    {
        TAccountForm form(*Dm);
        form.show();
        form.Insert();
        // The casts give both entries of the braced list the same type, which the loop needs to
        // deduce what it runs over.
        for (QCheckBox* box :
             {static_cast<QCheckBox*>(form.ActiveChk), static_cast<QCheckBox*>(form.InvisibleChk)})
            EXPECT_EQ(box->checkState(), Qt::Unchecked) << box->text().toStdString();
        // A plain three-state box in Qt goes from clear to undetermined on its first click, so a
        // single click leading to True is not a matter of course. One box is turned by mouse and
        // the other by Space to cover both ways.
        ClickBox(form.ActiveChk);
        form.InvisibleChk->setFocus();
        QTest::keyClick(form.InvisibleChk, Qt::Key_Space);
        form.ProviderComboBox->setCurrentIndex(0);
        form.UsernameEdit->setText("robot1");
        form.PasswordEdit->setText("pw");
        form.OwnerEdit->setText("boss");
        ASSERT_TRUE(form.Post());
    }
    EXPECT_EQ(Text("select Active || ',' || Invisiable as v from Accounts"), "True,True");

    TProviderForm form(*Dm);
    form.show();
    form.Insert();
    for (QCheckBox* box : {form.HttpProxyChk, form.SocksChk, form.AuthChk})
        EXPECT_EQ(box->checkState(), Qt::Unchecked) << box->text().toStdString();
    ClickBox(form.SocksChk);
    // The click also has to switch on the fields that depend on the box, before anything is
    // posted.
    EXPECT_TRUE(form.SocksHostEdit->isEnabled());
    form.NameEdit->setText("proxied");
    form.HostCombo->setCurrentText("127.0.0.1");
    form.PortEdit->setText("5050");
    form.SocksHostEdit->setText("127.0.0.1");
    form.SocksPortEdit->setText("1080");
    ASSERT_TRUE(form.Post());
    EXPECT_EQ(Text("select HttpProxy || ',' || SocksProxy || ',' || SocksProxyAuth as v from "
                   "Providers where Name = 'proxied'"),
              "False,True,False");

    // An empty column: undetermined, and one click ticks it.
    Sql("update Providers set HttpProxy = NULL where Name = 'lab'");
    // Made after the update above, so that it loads the NULL.
    TProviderForm again(*Dm);
    again.show();
    again.SelectRow(0);
    ASSERT_EQ(again.NameEdit->text(), "lab");
    ASSERT_EQ(again.HttpProxyChk->checkState(), Qt::PartiallyChecked);
    again.Edit();
    ClickBox(again.HttpProxyChk);
    EXPECT_EQ(again.HttpProxyChk->checkState(), Qt::Checked);
    again.HttpProxyHostEdit->setText("127.0.0.1");
    again.HttpProxyPortEdit->setText("3128");
    ASSERT_TRUE(again.Post());
    EXPECT_EQ(Text("select HttpProxy as v from Providers where Name = 'lab'"), "True");
}

// Ports are plain digits from 1 to 65535, checked at Post with the field named; the provider's
// port and the SOCKS port alike.
TEST_F(EditorTest, PortsOutsideOneTo65535AreRefusedNamingTheField) {
    // Runs each port field through values just outside the range (0 and 65536), texts that are no
    // plain number, and then the two ends, 1 and 65535, which must be stored.
    TProviderForm form(*Dm);
    form.show();
    form.SelectRow(0);
    struct TField {
        QLineEdit* Edit;
        const char* Column;
        const char* Named;
    };
    for (const TField& f : {TField{form.PortEdit, "Port", "The port"},
                            TField{form.SocksPortEdit, "SocksProxyPort", "The SOCKS proxy port"}}) {
        for (const char* bad : {"0", "65536", "99999", "1,000", "12a", " "}) {
            SCOPED_TRACE(std::string(f.Column) + " = '" + bad + "'");
            // Every pass fills the SOCKS fields again, because the Cancel at the end of the pass
            // before dropped them.
            form.Edit();
            form.SocksChk->setChecked(true);
            form.SocksHostEdit->setText("127.0.0.1");
            form.SocksPortEdit->setText("1080");
            // Must follow the line that sets 1080, or the SOCKS case would lose its bad value. The
            // other port stays valid, so the message can only be about this one. setText also goes
            // past the field's input filter, leaving the check to Post.
            f.Edit->setText(bad);
            QString shown;
            CloseNextMessageBox(shown);
            EXPECT_FALSE(form.Post());
            EXPECT_EQ(shown, QString(f.Named) + " must be a number from 1 to 65535.");
            EXPECT_EQ(form.State(), TState::Edit);
            form.Cancel();
        }
        for (const char* good : {"1", "65535"}) {
            form.Edit();
            form.SocksChk->setChecked(true);
            form.SocksHostEdit->setText("127.0.0.1");
            form.SocksPortEdit->setText("1080");
            f.Edit->setText(good);
            ASSERT_TRUE(form.Post()) << good;
            EXPECT_EQ(Text(std::string("select ") + f.Column + " as v from Providers"), good);
        }
    }
    // Each field keeps the last good value it was given, so the SOCKS round has not disturbed the
    // port stored before it.
    EXPECT_EQ(Text("select Port || ',' || SocksProxyPort as v from Providers"), "65535,65535");

    // The box takes digits only, and shows them as typed.
    form.Edit();
    form.PortEdit->clear();
    // Typed keys do meet the filter: the comma and the x are dropped, which leaves 1000.
    QTest::keyClicks(form.PortEdit, "1,000x");
    EXPECT_EQ(form.PortEdit->text(), "1000");
    form.PortEdit->clear();
    QTest::keyClicks(form.PortEdit, "99999");
    form.NameEdit->setFocus();
    // Too large a number is not corrected when the focus leaves the field. The filter judges
    // characters only, and the range is left to Post.
    EXPECT_EQ(form.PortEdit->text(), "99999");
    form.Cancel();
}

// Answers the next question box with button and keeps its text in shown.
void AnswerNextQuestion(QString& shown, QMessageBox::StandardButton button) {
    // Clicks the real button, so the caller gets that button as the answer. The lambda keeps a
    // reference to shown, which must live until the question has come up.
    OnNextModal([&shown, button](QWidget* box) {
        auto* question = qobject_cast<QMessageBox*>(box);
        shown = question->text();
        question->button(button)->click();
    });
}

// A provider that accounts use is not deleted (its accounts would silently stop starting); the
// question before any delete names the row.
TEST_F(EditorTest, DeletingAProviderInUseIsRefusedNamingItsAccounts) {
    Sql("insert into Providers (Name, ProviderType, Host, Port) values ('spare', 1, 'h', '1')");
    // robot2 goes in first on purpose for the checks below: the refusal lists the accounts by id,
    // robot1 before robot2, while the account editor's first row is robot2.
    for (const char* robot : {"robot2", "robot1"})
        Sql("insert into Accounts (Active, RobotID, Owner, ProviderID) values ('True', :r, "
            "'boss', 1)",
            {{"r", std::string(robot)}});
    {
        TProviderForm form(*Dm);
        form.SelectRow(0);
        ASSERT_EQ(form.NameEdit->text(), "lab");
        QString shown;
        CloseNextMessageBox(shown);
        // The provider is in use, so the first box to appear is the refusal and no question is
        // asked.
        form.Delete();
        EXPECT_EQ(shown,
                  "The provider \"lab\" cannot be deleted: the accounts \"robot1\", "
                  "\"robot2\" use it. Give them another provider or delete them first.");
        EXPECT_EQ(Text("select count(*) as v from Providers"), "2");

        form.SelectRow(1);
        ASSERT_EQ(form.NameEdit->text(), "spare");
        AnswerNextQuestion(shown, QMessageBox::No);
        form.Delete();
        EXPECT_EQ(shown, "Delete the provider \"spare\"?");
        EXPECT_EQ(Text("select count(*) as v from Providers"), "2");
        // Each call answers one dialog only, so the second Delete() needs its own.
        AnswerNextQuestion(shown, QMessageBox::Yes);
        form.Delete();
        EXPECT_EQ(Text("select group_concat(Name) as v from Providers"), "lab");
    }
    TAccountForm accounts(*Dm);
    accounts.SelectRow(0);
    QString shown;
    AnswerNextQuestion(shown, QMessageBox::Yes);
    accounts.Delete();
    EXPECT_EQ(shown, "Delete the account \"robot2\"?");
    EXPECT_EQ(Text("select group_concat(RobotID) as v from Accounts"), "robot1");

    // With one account left the message says so in the singular.
    TProviderForm form(*Dm);
    // The form opens on "lab", the only provider left, so no row has to be selected.
    CloseNextMessageBox(shown);
    form.Delete();
    EXPECT_EQ(shown,
              "The provider \"lab\" cannot be deleted: the account \"robot1\" uses it. "
              "Give it another provider or delete it first.");
}

// The delete question answers No to a stray Enter, and a long id wraps inside the screen.
TEST_F(EditorTest, TheDeleteQuestionDefaultsToNoAndWrapsALongId) {
    // 200 letters without a space give ordinary word wrapping no place to break the line.
    const std::string longId(200, 'x');
    Sql("insert into Accounts (Active, RobotID, Owner, ProviderID) values ('True', :r, 'boss', 1)",
        {{"r", longId}});
    TAccountForm form(*Dm);
    form.show();
    bool defaultNo = false;
    int width = 0;
    QString shown;
    // Everything about the box is read in here, while it is open; after Delete() returns only the
    // copied values remain.
    OnNextModal([&](QWidget* box) {
        auto* question = qobject_cast<QMessageBox*>(box);
        shown = question->text();
        defaultNo = question->defaultButton() == question->button(QMessageBox::No);
        width = question->width();
        QTest::keyClick(question, Qt::Key_Return);
    });
    form.Delete();
    EXPECT_TRUE(defaultNo);
    EXPECT_LE(width, form.screen()->availableGeometry().width());
    // The text carries zero-width spaces (U+200B) as places to break the long id. They are taken
    // out before comparing, since they are not part of the id.
    EXPECT_EQ(shown.remove(QChar(0x200B)),
              QString("Delete the account \"%1\"?").arg(longId.c_str()));
    EXPECT_EQ(Text("select count(*) as v from Accounts"), "1");
}

// A provider without a type is refused: its robots would never log in.
TEST_F(EditorTest, AProviderWithoutATypeIsRefused) {
    Sql("update Providers set ProviderType = NULL");
    TProviderForm form(*Dm);
    // A NULL type selects nothing in the list. Post has to catch this index of -1 instead of
    // storing a type derived from it.
    EXPECT_EQ(form.ProviderTypeCombo->currentIndex(), -1);
    form.Edit();
    QString shown;
    CloseNextMessageBox(shown);
    EXPECT_FALSE(form.Post());
    EXPECT_EQ(shown, "Choose the type of the provider.");
    // The refused row is still being edited, so choosing a type and posting again is enough.
    form.ProviderTypeCombo->setCurrentIndex(0);
    ASSERT_TRUE(form.Post());
    EXPECT_EQ(Text("select ProviderType as v from Providers"), "1");
}

// Totals counted while the dialog was open (its copy still shows zeros) are reset by an edit
// too, also when nothing else in the row changed.
TEST_F(EditorTest, AnEditedPostWritesZeroTotalsOverStaleOnes) {
    Sql("insert into Accounts (Active, RobotID, Password, Owner, Status, TotalBlockMessageNo, "
        "TotalMessageNo, TotalDuration, Invisiable, ProviderID) values ('True', 'robot1', :p, "
        "'boss', 'hi', 0, 0, 0, 'False', 1)",
        {{"p", Encrypt("pw")}});
    TAccountForm form(*Dm);
    const std::string totals =
        "select TotalBlockMessageNo || ',' || TotalMessageNo || ',' || TotalDuration as v from "
        "Accounts";
    // The same owner twice is intended: the first pass changes the row, the second changes nothing
    // in it, and the totals must be reset both times.
    for (const char* owner : {"boss2", "boss2"}) {
        SCOPED_TRACE(owner);
        // Written past the form, whose own copy still has zeros. An update made only of columns
        // that differ from that copy would leave 2, 30 and 400 in place.
        Sql("update Accounts set TotalBlockMessageNo = 2, TotalMessageNo = 30, TotalDuration = "
            "400");
        form.Edit();
        form.OwnerEdit->setText(owner);
        ASSERT_TRUE(form.Post());
        EXPECT_EQ(Text(totals), "0,0,0");
        EXPECT_EQ(Text("select Owner as v from Accounts"), "boss2");
    }
    // A post the database refuses leaves the totals as they were.
    Sql("update Accounts set TotalMessageNo = 30");
    // Fires only for an update that sets Owner to 'bad', so the totals can still be changed by
    // other statements.
    Sql("create trigger refuse before update of Owner on Accounts when new.Owner = 'bad' "
        "begin select raise(abort, 'owner refused'); end");
    form.Edit();
    form.OwnerEdit->setText("bad");
    QString shown;
    CloseNextMessageBox(shown);
    EXPECT_FALSE(form.Post());
    EXPECT_TRUE(shown.contains("owner refused")) << shown.toStdString();
    // The 30 survives, so resetting the totals and saving the row succeed or fail together.
    EXPECT_EQ(Text(totals), "0,30,0");
    form.Cancel();
}

// The host list comes from the ProviderHosts setting (vesk.conf), the lab address and the
// classic servers by default.
TEST_F(EditorTest, TheHostListIsTheProviderHostsSetting) {
    auto hosts = [](const TProviderForm& form) {
        QStringList items;
        for (int i = 0; i < form.HostCombo->count(); ++i) items << form.HostCombo->itemText(i);
        return items;
    };
    {
        TProviderForm form(*Dm);
        EXPECT_EQ(hosts(form),
                  (QStringList{"127.0.0.1", "localhost", "scs.msg.yahoo.com", "scsa.msg.yahoo.com",
                               "scsb.msg.yahoo.com", "scsc.msg.yahoo.com"}));
    }
    {
        // The inner block closes the file, and so writes it out, before the settings are read
        // again.
        std::ofstream conf(Home.Path + "vesk.conf", std::ios::app);
        conf << "\n[Vesk]\nProviderHosts = ymsg.example.org, 127.0.0.1 ,, relay.example.org\n";
    }
    IMGeneralInfo = std::make_unique<TIMGeneralInfo>(*IMDatabase, Home.Path);
    TProviderForm form(*Dm);
    EXPECT_EQ(hosts(form), (QStringList{"ymsg.example.org", "127.0.0.1", "relay.example.org"}));
    // The row's own host is shown whether or not the list has it.
    EXPECT_EQ(form.HostCombo->currentText(), "127.0.0.1");
}

// The rows the store refuses are refused in the dialogs with the store's words, the row left in
// edit with what was typed; the commands meet the same table of cases.
TEST_F(TDesktopTest, TheEditorsShowTheStoresRefusalsAndKeepTheEdit) {
    // This test uses the plain fixture, so there is no "lab" row; the accounts and providers the
    // cases refer to come from this call.
    AddRefusalRows(Dm->Store());
    // Puts the identifying columns of both tables into one string, so a single comparison shows
    // whether a post changed any of them.
    const std::string stored =
        "select group_concat(AccountID || '|' || RobotID || '|' || Password || '|' || Owner || "
        "'|' || ProviderID, ';') || '/' || (select group_concat(ProviderID || '|' || Name, ';') "
        "from Providers) as v from Accounts";
    // The row of the list whose shown column is text.
    auto rowOf = [](TTableRows& table, const char* column, const char* text) {
        for (int r = 0; r < table.rowCount(); ++r)
            if (table.Value(r, column).toString() == text) return r;
        // The ASSERT macros need a function returning void, so a missing row is recorded as a
        // failure here and the test goes on with row 0.
        ADD_FAILURE() << "no row " << text;
        return 0;
    };
    using C = TRefusalCase;
    for (const C& c : RefusalCases()) {
        SCOPED_TRACE(c.Name);
        // Taken anew for every case, because the accepted ones change the tables for those that
        // follow.
        const std::string before = Text(stored);
        std::unique_ptr<TTableEditor> form;
        QLineEdit* typed = nullptr;
        if (c.Kind == C::AddAccount || c.Kind == C::SetAccount) {
            auto accounts = std::make_unique<TAccountForm>(*Dm);
            if (c.Kind == C::AddAccount) {
                accounts->Insert();
                // For a new account, Row names the provider to choose; for the other kinds that
                // use it, it names the row to edit.
                accounts->ProviderComboBox->setCurrentIndex(
                    accounts->ProviderComboBox->findText(c.Row));
                accounts->OwnerEdit->setText("boss");
            } else {
                accounts->SelectRow(rowOf(Dm->AccountsTable(), "RobotID", c.Row));
                accounts->Edit();
            }
            if (c.Text) accounts->UsernameEdit->setText(c.Text);
            if (c.Password) accounts->PasswordEdit->setText(c.Password);
            // Remembers the field whose text is checked after a refusal: the username if the case
            // gives one, otherwise the password. The pointer stays valid after the move below, as
            // only the ownership of the form changes hands.
            typed = c.Text ? accounts->UsernameEdit : accounts->PasswordEdit;
            form = std::move(accounts);
        } else {
            auto providers = std::make_unique<TProviderForm>(*Dm);
            if (c.Kind == C::AddProvider) {
                providers->Insert();
                providers->HostCombo->setCurrentText("127.0.0.1");
                providers->PortEdit->setText("5050");
            } else {
                providers->SelectRow(rowOf(Dm->ProviderTable(), "Name", c.Row));
                providers->Edit();
            }
            providers->NameEdit->setText(c.Text);
            typed = providers->NameEdit;
            form = std::move(providers);
        }
        // Insert or Edit, depending on the case. A refused post must leave the form in the same
        // state, so it is noted before Post.
        const TState editing = form->State();
        // A case without a refusal text is one the store accepts. It must change the tables, and
        // no message box is expected.
        if (c.Refusal.empty()) {
            EXPECT_TRUE(form->Post());
            EXPECT_NE(Text(stored), before);
            continue;
        }
        QString shown;
        CloseNextMessageBox(shown);
        EXPECT_FALSE(form->Post());
        EXPECT_EQ(shown.toStdString(), c.Refusal);
        EXPECT_EQ(form->State(), editing);
        EXPECT_EQ(typed->text().toStdString(), c.Text ? c.Text : c.Password);
        EXPECT_EQ(Text(stored), before);
    }
}

}  // namespace
