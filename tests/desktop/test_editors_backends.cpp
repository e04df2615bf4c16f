// The account and provider editors post through the store on either engine: the rows they leave
// in a PostgreSQL home are those they leave in a SQLite home.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BackendFixture.hpp"
#include "DesktopFixture.hpp"
#include "desktop/AccountCheck.hpp"
#include "desktop/f_AccountForm.hpp"
#include "desktop/f_ProviderForm.hpp"
#include "shell/ProgramDir.hpp"
#include "shell/StartUp.hpp"
#include "storage/f_IMCryptography.hpp"

using namespace vesk;
using namespace vesk::test;

namespace {

// A home on one engine with the process-wide instances and the editors' data module.
struct THome {
    // The database is created, its schema laid and its URL written to vesk.conf before
    // SetProgramDir, the process-wide instances and the data module, in that order. A SQLite home
    // skips the first part and keeps vesk.conf as TTempHome left it.
    explicit THome(TBackend backend) {
        if (backend == TBackend::PostgreSQL) {
            const std::string url = SharedPostgres().Url(SharedPostgres().CreateDatabase());
            InitDatabaseSchema(url);
            // Opened for appending, so the settings already in vesk.conf stay and the [Database]
            // section follows them.
            std::ofstream(Home.Path + "vesk.conf", std::ios::app)
                << "\n[Database]\nUrl = " << url << "\n";
        }
        SetProgramDir(Home.Path);
        Instances = std::make_unique<TProcessInstances>();
        Dm = std::make_unique<TDM>(QString::fromStdString(Home.Path));
    }
    // The data module goes first, then the instances it was built after. Home is declared before
    // both, so its destructor runs last and the directory outlives whatever still uses its files.
    ~THome() {
        Dm.reset();
        Instances.reset();
    }

    TTempHome Home;
    std::unique_ptr<TProcessInstances> Instances;
    std::unique_ptr<TDM> Dm;
};

// A stored password as the test compares it: "enc:" and the clear text when it is encrypted,
// "PLAIN:" and the text when it is stored as typed.
std::string Password(const std::string& stored, const std::string& clear) {
    // A row without a password yields an empty field, with neither prefix.
    if (stored.empty()) return "";
    // Compared before any decryption, so text stored as typed never reaches Decrypt. A stored
    // "socks-pw" becomes "PLAIN:socks-pw", which cannot equal the expected "enc:socks-pw".
    if (stored == clear) return "PLAIN:" + stored;
    // Decrypts with the process-wide pass phrases, so a match also shows that the editor encrypted
    // with phrases this home can read back.
    return "enc:" + TCryptoGraphy(IMGeneralInfo->PassPhrases()).Decrypt(stored);
}

// Every row of a table read through the process-wide connection (not the editors'), one line per
// row with the columns joined by "|".
std::vector<std::string> Rows(const char* sql, const char* passwordColumn,
                              const std::string& clear) {
    std::vector<std::string> rows;
    TIMQueryPtr q = IMDatabase->NewQuery();
    IMDatabase->PrepareSQL(*q, sql);
    for (q->Open(); !q->Eof(); q->Next()) {
        std::string line;
        for (int c = 0; c < q->FieldCount(); ++c) {
            // Fields are looked up by name, so the column names within one select must be
            // distinct.
            const std::string name = q->FieldName(c);
            std::string value = q->FieldAsString(name);
            // Both selects alias their password column as "pw". PostgreSQL folds unquoted names to
            // lower case, so a lower-case alias reads the same on either engine.
            if (name == passwordColumn) value = Password(value, clear);
            // The bar goes before each column but the first, so empty fields show as adjacent
            // bars: False, two empty columns and True give "False|||True".
            line += (c ? "|" : "") + value;
        }
        rows.push_back(line);
    }
    return rows;
}

// Ordering by ProviderID matters because the rows are compared as a vector. The default clear text
// is the one SOCKS password the steps type.
std::vector<std::string> Providers(const std::string& clear = "socks-pw") {
    return Rows(
        "select ProviderID, Name, ProviderType, Host, Port, HttpProxy, HttpProxyHost, "
        "HttpProxyPort, SocksProxy, SocksProxyHost, SocksProxyPort, SocksProxyVer, "
        "SocksProxyAuth, SocksProxyUsername, SocksProxyPassword as pw, ProtocolVersion from "
        "Providers order by ProviderID",
        "pw", clear);
}

// The caller passes the account password typed last; with an older one, a password stored as typed
// would not be recognised as plain.
std::vector<std::string> Accounts(const std::string& clear) {
    return Rows(
        "select AccountID, Active, RobotID, Password as pw, Owner, Status, TotalBlockMessageNo, "
        "TotalMessageNo, TotalDuration, Invisiable, ProviderID from Accounts order by AccountID",
        "pw", clear);
}

// Answers the next question box with button.
void Answer(QMessageBox::StandardButton button, QString& shown) {
    // Must be called before the action that opens the box, since a modal box holds up the caller
    // until it closes. The lambda keeps a reference to shown, which therefore has to live until
    // then.
    OnNextModal([button, &shown](QWidget* box) {
        auto* question = qobject_cast<QMessageBox*>(box);
        shown = question->text();
        question->button(button)->click();
    });
}

// The steps share one home and run in order, each building on the rows the earlier ones left.
// Moving or removing one changes what the later ones should find.
struct TStep {
    const char* Name;
    std::function<void(TDM&)> Edit;
    // The whole content of each table after the step, not just what the step changed.
    std::vector<std::string> Providers, Accounts;
    std::string Clear;       // the account password typed last
    std::string Problems{};  // what Start would say of the accounts that cannot run
};

// The row the first step leaves, in the column order of Providers(). The HTTP proxy is off with
// its host and port empty, and the trailing 10 is the protocol version set in the spin box. It
// stays the expected row until the last step deletes it.
const std::string kLab =
    "1|lab|1|127.0.0.1|5050|False|||True|127.0.0.1|1080|1|True|u|enc:socks-pw|10";

// Built once and used for both engines, so each home gets the same edits and the same
// expectations.
const std::vector<TStep>& Steps() {
    static const std::vector<TStep> steps = {
        {"a provider with a SOCKS 5 proxy: its password encrypted, its ports as plain digits",
         [](TDM& dm) {
             TProviderForm form(dm);
             form.Insert();
             form.NameEdit->setText("lab");
             form.HostCombo->setCurrentText("127.0.0.1");
             // The leading zero is deliberate: "05050" must be stored, and shown after the post,
             // as "5050".
             form.PortEdit->setText("05050");
             ASSERT_NE(form.ProtocolSpin, nullptr);
             form.ProtocolSpin->setValue(10);
             form.SocksChk->setChecked(true);
             form.SocksHostEdit->setText("127.0.0.1");
             form.SocksPortEdit->setText("1080");
             form.AuthChk->setChecked(true);
             form.AuthUsernameEdit->setText("u");
             form.AuthPasswordEdit->setText("socks-pw");
             // A fatal assertion returns from this lambda only; the test still goes on to compare
             // the tables for the step.
             ASSERT_TRUE(form.Post());
             EXPECT_EQ(form.PortEdit->text(), "5050");  // shown as stored
         },
         {kLab},
         {},
         ""},
        {"a port out of range is refused naming the field, and nothing is stored",
         [](TDM& dm) {
             TProviderForm form(dm);
             form.Insert();
             form.NameEdit->setText("bad");
             form.HostCombo->setCurrentText("127.0.0.1");
             form.PortEdit->setText("5050");
             form.HttpProxyChk->setChecked(true);
             form.HttpProxyHostEdit->setText("127.0.0.1");
             // 70000 lies above the limit of 65535. The other fields are filled in validly, so the
             // refusal can only concern this port.
             form.HttpProxyPortEdit->setText("70000");
             QString shown;
             CloseNextMessageBox(shown);
             EXPECT_FALSE(form.Post());
             EXPECT_EQ(shown, "The HTTP proxy port must be a number from 1 to 65535.");
             // A refused post leaves the editor inserting with its input in place; Cancel then
             // drops the record, and the table still holds only lab.
             EXPECT_EQ(form.State(), TTableEditor::TState::Insert);
             form.Cancel();
         },
         {kLab},
         {},
         ""},
        {"a new account: the default status, zero totals, an encrypted password",
         [](TDM& dm) {
             TAccountForm form(dm);
             form.Insert();
             // Index 0 is lab, the only provider, which gives the 1 at the end of the expected
             // row.
             form.ProviderComboBox->setCurrentIndex(0);
             form.UsernameEdit->setText("robot1");
             form.PasswordEdit->setText("s3cret");
             form.OwnerEdit->setText("boss");
             form.ActiveChk->setChecked(true);
             ASSERT_TRUE(form.Post());
             EXPECT_EQ(form.PasswordEdit->text(), "s3cret");
         },
         {kLab},
         {"1|True|robot1|enc:s3cret|boss|This is a Vesk !|0|0|0|False|1"},
         "s3cret"},
        {"the robots counted; an edit starts the totals again from 0",
         [](TDM& dm) {
             // Raises the totals above zero first. Without this, the 0|0|0 expected after the edit
             // would prove nothing, as a new account starts with zeros anyway.
             dm.Store().AddToAccountTotals(1, 2, 30, 400);
             TAccountForm form(dm);
             form.Edit();
             form.OwnerEdit->setText("boss2");
             form.StatusEdit->setText("busy");
             form.PasswordEdit->setText("n3w");
             ASSERT_TRUE(form.Post());
         },
         {kLab},
         {"1|True|robot1|enc:n3w|boss2|busy|0|0|0|False|1"},
         "n3w"},
        {"an emptied status gets the default again, an emptied password is refused",
         [](TDM& dm) {
             dm.Store().AddToAccountTotals(1, 1, 1, 1);
             TAccountForm form(dm);
             form.Edit();
             form.StatusEdit->clear();
             form.InvisibleChk->setChecked(true);
             form.PasswordEdit->clear();
             QString shown;
             CloseNextMessageBox(shown);
             // The refusal leaves the edit open, so the second Post on the same form, once a
             // password is typed, also saves the cleared status and the Invisible tick.
             EXPECT_FALSE(form.Post());
             EXPECT_EQ(shown, "The password is required.");
             form.PasswordEdit->setText("n3w");
             ASSERT_TRUE(form.Post());
         },
         {kLab},
         {"1|True|robot1|enc:n3w|boss2|This is a Vesk !|0|0|0|True|1"},
         "n3w"},
        {"a provider that an account uses is not deleted",
         [](TDM& dm) {
             TProviderForm form(dm);
             QString shown;
             CloseNextMessageBox(shown);
             form.Delete();
             EXPECT_EQ(shown,
                       "The provider \"lab\" cannot be deleted: the account \"robot1\" uses it. "
                       "Give it another provider or delete it first.");
         },
         {kLab},
         {"1|True|robot1|enc:n3w|boss2|This is a Vesk !|0|0|0|True|1"},
         "n3w"},
        {"the account deleted, then its provider",
         [](TDM& dm) {
             QString shown;
             {
                 // The account has to go first: as the previous step shows, a provider in use is
                 // not deleted. The block ends this form before the provider form is made.
                 TAccountForm form(dm);
                 Answer(QMessageBox::Yes, shown);
                 form.Delete();
                 EXPECT_EQ(shown, "Delete the account \"robot1\"?");
             }
             TProviderForm form(dm);
             Answer(QMessageBox::Yes, shown);
             form.Delete();
             EXPECT_EQ(shown, "Delete the provider \"lab\"?");
             // With the last provider gone there is no current row, which the editor reports as
             // -1.
             EXPECT_EQ(form.CurrentRow(), -1);
         },
         {},
         {},
         ""},
    };
    return steps;
}

TEST(EditorBackends, TheEditorsStoreTheSameRowsOnBothEngines) {
    // Each step adds three entries per engine: providers, accounts and problems. Seven steps make
    // 21 for each.
    std::map<TBackend, std::vector<std::vector<std::string>>> stored;
    for (const TBackend backend : {TBackend::SQLite, TBackend::PostgreSQL}) {
        SCOPED_TRACE(backend == TBackend::SQLite ? "SQLite" : "PostgreSQL");
        std::unique_ptr<THome> home;
        try {
            // A constructor that throws, for instance when no PostgreSQL server can be reached,
            // becomes a test failure with its reason. Each home is destroyed at the end of its
            // round, before the next one sets up the process-wide instances.
            home = std::make_unique<THome>(backend);
        } catch (const std::exception& e) {
            FAIL() << "the home cannot be made: " << e.what();
        }
        // Proves that the configuration really chose the engine; otherwise the final comparison
        // could set SQLite against itself.
        ASSERT_EQ(home->Dm->Database().Kind(),
                  backend == TBackend::SQLite ? TDatabaseKind::SQLite : TDatabaseKind::PostgreSQL);
        for (const TStep& step : Steps()) {
            SCOPED_TRACE(step.Name);
            step.Edit(*home->Dm);
            const std::vector<std::string> providers = Providers();
            const std::vector<std::string> accounts = Accounts(step.Clear);
            EXPECT_EQ(providers, step.Providers);
            EXPECT_EQ(accounts, step.Accounts);
            const std::string problems =
                ProblemText(CheckAccounts(home->Dm->Database())).toStdString();
            EXPECT_EQ(problems, step.Problems);
            stored[backend].push_back(providers);
            stored[backend].push_back(accounts);
            stored[backend].push_back({problems});
        }
    }
    EXPECT_EQ(stored[TBackend::SQLite], stored[TBackend::PostgreSQL]);
}

}  // namespace
