#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "BackendFixture.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMCryptography.hpp"
#include "storage/f_IMStore.hpp"

using namespace vesk;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class StoreTest : public test::BackendTest {
  protected:
    void SetUp() override {
        BackendTest::SetUp();
        if (HasFatalFailure()) return;
        Store = std::make_unique<TIMStore>(*Db, Cipher);
    }

    std::string Raw(const std::string& sql) {
        TIMQueryPtr q = Db->NewQuery();
        Db->PrepareSQL(*q, sql);
        q->Open();
        return q->Eof() ? "<none>" : q->FieldAsString("v");
    }

    std::int64_t AddLab() {
        TProviderRow p;
        p.Name = "lab";
        p.Host = "127.0.0.1";
        p.Port = "5050";
        return Store->AddProvider(p);
    }

    TCryptoGraphy Cipher{"a phrase for the tests"};
    std::unique_ptr<TIMStore> Store;
};

}  // namespace

// The editors' rules hold for every front end because the store applies them.
TEST_P(StoreTest, AccountsFollowTheEditorsRules) {
    const std::int64_t provider = AddLab();
    TAccountRow a;
    a.RobotID = "o'bot";
    a.Owner = "boss";
    a.Password = "s3cret:pass'word";
    a.ProviderID = provider;
    const std::int64_t id = Store->AddAccount(a);
    EXPECT_GT(id, 0);

    TAccountRow loaded = Store->LoadAccount(id);
    EXPECT_EQ(loaded.Status, kDefaultAccountStatus);
    EXPECT_EQ(loaded.Password, a.Password);
    EXPECT_EQ(loaded.ProviderName, "lab");
    EXPECT_TRUE(loaded.Active);
    // Stored encrypted, never in the clear.
    const std::string stored =
        Raw("select Password as v from Accounts where AccountID = " + std::to_string(id));
    EXPECT_NE(stored, a.Password);
    EXPECT_EQ(Cipher.Decrypt(stored), a.Password);

    Store->AddToAccountTotals(id, 3, 40, 600);
    Store->AddToAccountTotals(id, 1, 2, 30);
    EXPECT_EQ(Store->LoadAccount(id).TotalMessageNo, 42);
    EXPECT_EQ(Store->LoadAccount(id).TotalDuration, 630);
    loaded.Status = "busy";
    loaded.Active = false;
    Store->UpdateAccount(loaded);
    const TAccountRow edited = Store->LoadAccount(id);
    EXPECT_EQ(edited.Status, "busy");
    EXPECT_FALSE(edited.Active);
    EXPECT_EQ(edited.TotalMessageNo, 0);
    EXPECT_EQ(edited.TotalBlockMessageNo, 0);
    EXPECT_EQ(edited.TotalDuration, 0);
    EXPECT_EQ(edited.Password, a.Password);

    EXPECT_EQ(Store->FindAccount("o'bot"), id);
    EXPECT_EQ(Store->FindAccount(std::to_string(id)), id);
    EXPECT_THROW(Store->FindAccount("nobody"), EStoreKey);
    Store->RemoveAccount(id);
    EXPECT_TRUE(Store->LoadAccounts().empty());
}

TEST_P(StoreTest, ProvidersKeepEveryFieldAndTheSocksPasswordEncrypted) {
    TProviderRow p;
    p.Name = "proxied";
    p.Host = "example.net";
    p.Port = "5050";
    p.SocksProxy = true;
    p.SocksProxyHost = "127.0.0.1";
    p.SocksProxyPort = "1080";
    p.SocksProxyVer = 1;
    p.SocksProxyAuth = true;
    p.SocksProxyUsername = "u";
    p.SocksProxyPassword = "pw";
    p.ProtocolVersion = 10;
    p.ProviderID = Store->AddProvider(p);
    const std::string socks = Raw("select SocksProxyPassword as v from Providers");
    EXPECT_NE(socks, "pw");
    EXPECT_EQ(Cipher.Decrypt(socks), "pw");

    TProviderRow back = Store->LoadProvider(p.ProviderID);
    EXPECT_EQ(back.Name, p.Name);
    EXPECT_EQ(back.Port, "5050");
    EXPECT_TRUE(back.SocksProxy);
    EXPECT_TRUE(back.SocksProxyAuth);
    EXPECT_FALSE(back.HttpProxy);
    EXPECT_EQ(back.SocksProxyPassword, "pw");
    EXPECT_EQ(back.ProtocolVersion, 10);

    back.Host = "example.org";
    back.SocksProxy = false;
    Store->UpdateProvider(back);
    EXPECT_EQ(Store->LoadProviders().at(0).Host, "example.org");
    EXPECT_FALSE(Store->LoadProviders().at(0).SocksProxy);

    // Two rows of one name (the store refuses the second; an older home may hold them) make the
    // name ambiguous; the id still finds each.
    Db->ExecSQL("insert into Providers (Name, Host, Port) values ('proxied', 'h', '1')");
    const std::int64_t twin = std::stoll(Raw("select max(ProviderID) as v from Providers"));
    EXPECT_THROW(Store->FindProvider("proxied"), EStoreKey);
    EXPECT_EQ(Store->FindProvider(std::to_string(twin)), twin);
    Store->RemoveProvider(twin);
    EXPECT_EQ(Store->FindProvider("proxied"), p.ProviderID);
}

// Active is compared without regard to case, and an account without its provider is left out.
TEST_P(StoreTest, ActiveAccountsComeWithTheirProvider) {
    const std::int64_t provider = AddLab();
    struct Case {
        const char* Robot;
        const char* Active;
        std::int64_t Provider;
        bool Selected;
    };
    const Case cases[] = {{"editor", "True", provider, true}, {"lower", "true", provider, true},
                          {"upper", "TRUE", provider, true},  {"off", "False", provider, false},
                          {"empty", "", provider, false},     {"orphan", "True", 999, false}};
    for (const Case& c : cases)
        Db->ExecSQL(
            "insert into Accounts (Active, RobotID, Password, Owner, Status, ProviderID) values "
            "(:active, :robot, :password, 'o', 's', :provider)",
            {{"active", std::string(c.Active)},
             {"robot", std::string(c.Robot)},
             {"password", Cipher.Encrypt(std::string(c.Robot) + "-pw")},
             {"provider", c.Provider}});
    std::set<std::string> selected;
    for (const TActiveAccount& row : Store->LoadActiveAccounts()) {
        selected.insert(row.Account.RobotID);
        EXPECT_EQ(row.Account.Password, row.Account.RobotID + "-pw");
        EXPECT_EQ(row.Provider.Host, "127.0.0.1");
        EXPECT_EQ(row.Account.ProviderName, "lab");
    }
    EXPECT_EQ(selected, (std::set<std::string>{"editor", "lower", "upper"}));
    EXPECT_TRUE(Store->HasActiveAccount());
}

TEST_P(StoreTest, SettingsAndUsers) {
    EXPECT_FALSE(Store->LoadSetting("RunMode"));
    Store->SaveSetting("RunMode", "2");
    Store->SaveSetting("RunMode", "1");
    Store->SaveSetting("totalmessageno", "5");
    Store->AddToSetting("totalmessageno", 7);
    Store->AddToSetting("totalduration", 4);  // no row yet
    EXPECT_EQ(Store->LoadSetting("RunMode").value_or(""), "1");
    EXPECT_EQ(Store->LoadSetting("totalmessageno").value_or(""), "12");
    EXPECT_EQ(Store->LoadIntegerSetting("totalduration"), 4);
    // The first count of a total meets one another process stored meanwhile: it is added.
    Db->ExecSQL(SQLInsertTotal, {{"name", "totalmessageno"}, {"value", "3"}});
    EXPECT_EQ(Store->LoadSetting("totalmessageno").value_or(""), "15");
    EXPECT_EQ(Store->LoadSettings().size(), 3u);
    // Values read by their kind; a text that is no number of that kind is an error.
    Store->SaveSetting("MIntervalRecMsg", "2.5");
    Store->SaveSetting("LimitMsg", "12.0");
    Store->SaveSetting("DelayMsg", "two");
    EXPECT_EQ(Store->LoadRealSetting("MIntervalRecMsg"), 2.5);
    EXPECT_EQ(Store->LoadIntegerSetting("LimitMsg"), 12);
    EXPECT_FALSE(Store->LoadIntegerSetting("TimeoutIdle"));
    EXPECT_THROW(Store->LoadIntegerSetting("DelayMsg"), EDatabaseError);

    TUserRecord u;
    u.UserName = "O'Brien";
    u.FirstEnter = 46000.123456789012;
    u.AliceInfo = "name=x :rank\n_secret=y";
    u.TotalMessageNo = 3;
    Store->SaveUser(u);
    u.UserName = "o'brien";  // the same user, another case
    u.FirstEnter = 1;        // an update keeps the first one
    u.TotalMessageNo = 4;
    Store->SaveUser(u);
    const auto back = Store->LoadUser("O'BRIEN", 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->UserName, "O'Brien");
    EXPECT_EQ(back->FirstEnter, 46000.123456789012);
    EXPECT_EQ(back->AliceInfo, u.AliceInfo);
    EXPECT_EQ(back->TotalMessageNo, 4);
    EXPECT_FALSE(Store->LoadUser("O'Brien", 2));
    EXPECT_EQ(Store->LoadUsers().size(), 1u);
    Store->RemoveUser("o'brien", 1);
    EXPECT_TRUE(Store->LoadUsers().empty());

    // The watcher's save: a new row takes the gains as its totals, a known one adds them and
    // keeps its FirstEnter, whatever the row's own totals say.
    TUserRecord session;
    session.UserName = "amy";
    session.FirstEnter = 100;
    session.LastMessageNo = 2;
    session.TotalMessageNo = 999;
    Store->AddToUser(session, {.Duration = 30, .BlockMessageNo = 1, .MessageNo = 2});
    session.UserName = "AMY";
    session.FirstEnter = 200;
    session.LastMessageNo = 5;
    Store->AddToUser(session, {.Duration = 10, .BlockMessageNo = 0, .MessageNo = 5});
    const auto amy = Store->LoadUser("amy", 1);
    ASSERT_TRUE(amy);
    EXPECT_EQ(amy->FirstEnter, 100);
    EXPECT_EQ(amy->TotalDuration, 40);
    EXPECT_EQ(amy->TotalBlockMessageNo, 1);
    EXPECT_EQ(amy->TotalMessageNo, 7);
    EXPECT_EQ(amy->LastMessageNo, 5);
    session.UserName = "bob";
    Store->AddToUser(session, {});
    std::vector<std::string> names = Store->LoadUserNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"amy", "bob"}));
}

TEST_P(StoreTest, ATransactionLeavesAllOrNothing) {
    try {
        TIMTransaction transaction(*Db);
        AddLab();
        Db->ExecSQL("insert into NoSuchTable values (1)");
        transaction.Commit();
        FAIL() << "the bad statement ran";
    } catch (const EDatabaseError&) {
    }
    EXPECT_TRUE(Store->LoadProviders().empty());
    {
        TIMTransaction transaction(*Db);
        AddLab();
        transaction.Commit();
    }
    EXPECT_EQ(Store->LoadProviders().size(), 1u);
}

// What only one engine understands runs on that engine or fails there; it never quietly does
// nothing on the other.
TEST_P(StoreTest, EngineStatementsStayWithTheirEngine) {
    const bool sqlite = GetParam() == test::TBackend::SQLite;
    std::unique_ptr<TIMDatabase> batches = Db->OpenForBatches();
    if (sqlite) {
        TIMQueryPtr q = batches->NewQuery();
        batches->PrepareSQL(*q, "PRAGMA journal_mode");
        q->Open();
        EXPECT_EQ(q->FieldAsString("journal_mode"), "wal");
    }
    batches->ExecSQL(SQLInsertConfiguration, {{"name", "RunMode"}, {"value", "2"}});
    EXPECT_EQ(Store->LoadSetting("RunMode").value_or(""), "2");
    if (sqlite) return;
    EXPECT_THROW(Db->ExecSQL("PRAGMA synchronous=NORMAL"), EDatabaseError);
}

// Ports are numbers from 1 to 65535 kept as plain digits: the provider's own always, a proxy's
// when that proxy is on or a port is given; the message names the field.
TEST_P(StoreTest, ProviderPortsAreCheckedAndStoredAsDigits) {
    struct Case {
        const char* Port;
        bool Http;
        const char* HttpPort;
        bool Socks;
        const char* SocksPort;
        const char* Refusal;  // null: stored
        const char* Stored;   // Port, HttpProxyPort, SocksProxyPort
    };
    const Case cases[] = {
        {"5050", false, "", false, "", nullptr, "5050,,"},
        {" 05050 ", false, " ", false, "", nullptr, "5050,,"},
        {"1", true, "65535", true, "0080", nullptr, "1,65535,80"},
        {"", false, "", false, "", "The port", nullptr},
        {"0", false, "", false, "", "The port", nullptr},
        {"65536", false, "", false, "", "The port", nullptr},
        {"1,000", false, "", false, "", "The port", nullptr},
        {"12a", false, "", false, "", "The port", nullptr},
        {"5050", true, "", false, "", "The HTTP proxy port", nullptr},
        {"5050", false, "99999", false, "", "The HTTP proxy port", nullptr},
        {"5050", false, "", true, " ", "The SOCKS proxy port", nullptr},
        {"5050", false, "", false, "-1", "The SOCKS proxy port", nullptr},
    };
    const std::int64_t lab = AddLab();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("port '") + c.Port + "', HTTP '" + c.HttpPort + "', SOCKS '" +
                     c.SocksPort + "'");
        TProviderRow p = Store->LoadProvider(lab);
        p.Port = c.Port;
        p.HttpProxy = c.Http;
        p.HttpProxyPort = c.HttpPort;
        p.SocksProxy = c.Socks;
        p.SocksProxyPort = c.SocksPort;
        const std::string before = Raw("select count(*) as v from Providers");
        for (const bool add : {true, false}) {
            try {
                if (add) {
                    p.Name = "copy";
                    p.ProviderID = Store->AddProvider(p);
                } else {
                    p.Name = "lab";
                    p.ProviderID = lab;
                    Store->UpdateProvider(p);
                }
                ASSERT_EQ(c.Refusal, nullptr) << "stored";
                EXPECT_EQ(Raw("select Port || ',' || HttpProxyPort || ',' || SocksProxyPort as v "
                              "from Providers where ProviderID = " +
                              std::to_string(p.ProviderID)),
                          c.Stored);
                if (add) Store->RemoveProvider(p.ProviderID);
            } catch (const EStoreRule& e) {
                ASSERT_NE(c.Refusal, nullptr) << e.what();
                EXPECT_EQ(e.what(), std::string(c.Refusal) + " must be a number from 1 to 65535.");
            }
        }
        EXPECT_EQ(Raw("select count(*) as v from Providers"), before);
    }
}

// A provider that accounts use stays: they would silently not start without it.
TEST_P(StoreTest, AProviderInUseIsNotRemoved) {
    const std::int64_t lab = AddLab();
    EXPECT_EQ(Store->ProviderRemovalRefusal(lab), "");
    for (const char* robot : {"robot2", "robot1"}) {
        TAccountRow a;
        a.RobotID = robot;
        a.Password = "pw";
        a.Owner = "boss";
        a.ProviderID = lab;
        a.AccountID = Store->AddAccount(a);
    }
    const std::string both =
        "The provider \"lab\" cannot be deleted: the accounts \"robot1\", \"robot2\" use it. "
        "Give them another provider or delete them first.";
    EXPECT_EQ(Store->ProviderRemovalRefusal(lab), both);
    try {
        Store->RemoveProvider(lab);
        ADD_FAILURE() << "removed";
    } catch (const EStoreRule& e) {
        EXPECT_EQ(e.what(), both);
    }
    Store->RemoveAccount(Store->FindAccount("robot2"));
    EXPECT_EQ(Store->ProviderRemovalRefusal(lab),
              "The provider \"lab\" cannot be deleted: the account \"robot1\" uses it. Give it "
              "another provider or delete it first.");
    Store->RemoveAccount(Store->FindAccount("robot1"));
    Store->RemoveProvider(lab);
    EXPECT_EQ(Raw("select count(*) as v from Providers"), "0");
}

VESK_BOTH_BACKENDS(StoreTest);

TEST(DatabaseUrl, PasswordsNeverShow) {
    struct Case {
        const char* Url;
        const char* Shown;
    };
    for (const Case& c : {
             Case{"postgresql://vesk:s3cret@db1/vesk", "postgresql://vesk:***@db1/vesk"},
             Case{"postgresql://vesk@db1:5433/vesk", "postgresql://vesk@db1:5433/vesk"},
             Case{"postgres://db1/vesk?user=v&password=s3cret&sslmode=require",
                  "postgres://db1/vesk?user=v&password=***&sslmode=require"},
             Case{"postgresql:///vesk?password=s3cret", "postgresql:///vesk?password=***"},
         })
        EXPECT_EQ(RedactedDatabaseUrl(c.Url), c.Shown);
}

TEST(DatabaseUrl, EnvironmentOverridesTheFile) {
    test::TTempDir home;
    ::unsetenv("VESK_DATABASE_URL");
    EXPECT_EQ(DatabaseUrl(home.Path), "");
    std::ofstream(home.Path + "vesk.conf")
        << "[Vesk]\nCipherPassPhrase = x\n[Database]\nUrl = postgresql://vesk@db1/vesk\n";
    EXPECT_EQ(DatabaseUrl(home.Path), "postgresql://vesk@db1/vesk");
    ::setenv("VESK_DATABASE_URL", "postgresql://other/vesk", 1);
    EXPECT_EQ(DatabaseUrl(home.Path), "postgresql://other/vesk");
    ::unsetenv("VESK_DATABASE_URL");
}

// One line naming the host and the reason, and never the password.
TEST(DatabaseUrl, AnUnreachableServerIsOneClearLine) {
    try {
        TIMDatabase db("postgresql://vesk:s3cret@127.0.0.1:1/vesk?connect_timeout=5");
        FAIL() << "connected to port 1";
    } catch (const EDatabaseUnreachable& e) {
        const std::string text = e.what();
        EXPECT_THAT(text, HasSubstr("Cannot reach the database on 127.0.0.1"));
        EXPECT_THAT(text, HasSubstr("refused"));
        EXPECT_THAT(text, Not(HasSubstr("s3cret")));
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
}

// An older schema is brought up to date, rows intact; running it again changes nothing.
TEST(PostgresSchema, InitCreatesAndUpgrades) {
    test::TPostgresServer server;
    const std::string db = server.CreateDatabase();
    const std::string url = server.Url(db);
    EXPECT_EQ(InitDatabaseSchema(url), LatestSchemaVersion());
    server.Exec(db, "insert into Providers (Name, Host, Port) values ('lab', 'h', '1')");
    server.Exec(db, "alter table Providers drop column ProtocolVersion");
    server.Exec(db, "update VeskSchema set Version = 0");
    EXPECT_EQ(InitDatabaseSchema(url), LatestSchemaVersion());
    EXPECT_EQ(server.Value(db, "select count(*) from Providers where ProtocolVersion is null"),
              "1");
    EXPECT_EQ(InitDatabaseSchema(url), LatestSchemaVersion());
    EXPECT_EQ(server.Value(db, "select count(*) from VeskSchema"), "1");
    // A database of version 1 gains the fleet's status table, also when a service opens it.
    server.Exec(db, "drop table FleetStatus");
    server.Exec(db, "update VeskSchema set Version = 1");
    { TIMDatabase open(url); }
    EXPECT_EQ(server.Value(db, "select max(Version) from VeskSchema"),
              std::to_string(LatestSchemaVersion()));
    EXPECT_EQ(server.Value(db, "select count(*) from FleetStatus"), "0");

    // A database without the tables says how to make them.
    const std::string empty = server.Url(server.CreateDatabase());
    try {
        TIMDatabase open(empty);
        FAIL() << "opened a database without tables";
    } catch (const EDatabaseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("vesk db init"));
    }
}

// Under a wrong pass phrase the stored passwords come out as noise; under the right one, clean.
TEST(PassPhraseCheck, AWrongPhraseShowsInTheStoredPasswords) {
    test::TTempHome home;
    TIMDatabase db(home.DatabaseFile());
    TCryptoGraphy right("the phrase of the home");
    TIMStore store(db, right);
    TProviderRow p;
    p.Name = "lab";
    p.Host = "127.0.0.1";
    p.Port = "5050";
    p.SocksProxy = p.SocksProxyAuth = true;
    p.SocksProxyPort = "1080";
    p.SocksProxyUsername = "u";
    p.SocksProxyPassword = "sockspass";
    TAccountRow a;
    a.Owner = "boss";
    a.ProviderID = store.AddProvider(p);
    for (const char* password : {"robotpass1", "pässwörd ∑", "x"}) {
        a.RobotID = std::string("r") + password;
        a.Password = password;
        store.AddAccount(a);
    }
    // An older row without a password (the store refuses to write one now).
    db.ExecSQL(
        "insert into Accounts (RobotID, Password, Owner, ProviderID) values ('r', '', "
        "'boss', :id)",
        {{"id", a.ProviderID}});
    const TPassPhraseCheck good = CheckStoredPasswords(db, right);
    EXPECT_EQ(good.Stored, 4);  // an empty password is no stored password
    EXPECT_EQ(good.Failed(), 0);
    EXPECT_FALSE(good.Wrong());
    TCryptoGraphy wrong("another phrase");
    const TPassPhraseCheck bad = CheckStoredPasswords(db, wrong);
    EXPECT_GE(bad.Failed(), 3);
    EXPECT_TRUE(bad.Wrong());
}
