#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "PostgresServer.hpp"
#include "storage/Schema.hpp"
#include "storage/TempHome.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMDatabase.hpp"

using namespace vesk;
using ::testing::HasSubstr;

namespace {

// Defaults for a plausible user, so that a test names just the fields it is about. Designated
// initializers must keep the order in which the fields are declared.
struct TUserRow {
    std::string Name;
    std::int64_t Level = 1;
    std::int64_t Provider = 1;
    // Times are days with a fraction, so .25 is six hours. Quarters and halves are exact in
    // binary, which lets tests compare them with EXPECT_EQ.
    double FirstEnter = 45000.25;
    double FirstSession = 45001.5;
    double LastSession = 45001.75;
    std::string AliceInfo = "";
    std::string VeskInfo = "";
    double Rank = 0.5;
};

class DatabaseTest : public ::testing::Test {
  protected:
    // Declared before Db because members are built in this order: the file must exist when Db
    // opens it. Destruction runs the other way, so the connection closes before the directory is
    // removed.
    test::TTempHome Home;
    TIMDatabase Db{Home.DatabaseFile()};

    void InsertUser(const TUserRow& u) {
        TIMQueryPtr q = Db.NewQuery();
        // Names and values are two parallel lists matched by position, so an entry added to one
        // needs its partner at the same place in the other. The counters are fixed numbers that
        // the tests do not look at.
        Db.PrepareSQL(*q, SQLInsertUser,
                      {"username", "level", "provider", "firstenter", "firstsession", "lastsession",
                       "totalduration", "lastduration", "totalblockmessageno", "totalmessageno",
                       "lastmessageno", "aliceinfo", "veskinfo", "rank"},
                      {u.Name, u.Level, u.Provider, u.FirstEnter, u.FirstSession, u.LastSession,
                       std::int64_t{10}, std::int64_t{5}, std::int64_t{0}, std::int64_t{7},
                       std::int64_t{3}, u.AliceInfo, u.VeskInfo, u.Rank});
        q->Execute();
        EXPECT_EQ(q->RowsAffected(), 1);
        Db.FreeQuery(q);
    }

    // Runs the watcher's lookup; returns whether a row came back and leaves q on it.
    bool LookUp(TIMQuery& q, const std::string& name, std::int64_t provider) {
        // Preparing again replaces the statement q held before, so one query object can serve
        // several lookups in a row.
        Db.PrepareSQL(q, SQLSelectUser, {{"username", name}, {"provider", provider}});
        q.Open();
        return !q.IsEmpty();
    }

    // The result is read by column name, so the statement passed in has to call its count n.
    std::int64_t Count(const std::string& sql) {
        TIMQueryPtr q = Db.NewQuery();
        Db.PrepareSQL(*q, sql);
        q->Open();
        return q->FieldAsInteger("n");
    }
};

}  // namespace

// "*" stands for the columns the table has when the statement runs, also when another
// connection added or dropped one after this connection last read the schema; an empty table
// included.
TEST_F(DatabaseTest, StarColumnsFollowASchemaChangedByAnotherConnection) {
    {
        // Makes this connection read the schema while the column is still there; otherwise it
        // would have nothing outdated to hold on to. The block ends the query before the other
        // connection alters the table.
        TIMQueryPtr q = Db.NewQuery();
        Db.PrepareSQL(*q, SQLSelectProviders);
        q->Open();
        ASSERT_TRUE(q->HasField("ProtocolVersion"));
    }
    TIMDatabase other(Home.DatabaseFile());
    // The column is dropped and added back in each round, so the second round, now with a row,
    // starts from the same schema as the first.
    for (const bool rows : {false, true}) {
        SCOPED_TRACE(rows ? "a row" : "no rows");
        if (rows) other.ExecSQL("insert into Providers (Name, Port) values ('lab', '5050')");
        for (const char* change : {"alter table Providers drop column ProtocolVersion",
                                   "alter table Providers add column ProtocolVersion INTEGER"}) {
            SCOPED_TRACE(change);
            other.ExecSQL(change);
            const bool has = std::string(change).starts_with("alter table Providers add");
            TIMQueryPtr q = Db.NewQuery();
            Db.PrepareSQL(*q, SQLSelectProviders);
            q->Open();
            EXPECT_EQ(q->HasField("ProtocolVersion"), has);
            // The column list is known even when there is no row to read it from.
            EXPECT_EQ(q->Eof(), !rows);
        }
    }
}

// Values reach the statements bound, so quotes and parameter-like words are stored as given.
TEST_F(DatabaseTest, ValuesWithQuotesAndParameterWordsStayExact) {
    // The texts hold what would break a statement built by pasting: single and doubled quotes,
    // names of real parameters, a closing bracket with a second statement, non-ASCII letters, line
    // breaks and nothing at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"o'brien", "name=o'brien"},
        {"x:rank", ":rank :veskinfo :username"},
        {"'); drop table Users; --", "a'b''c"},
        {"pässwörd", "π=3.14\r\nlove[0]=you"},
        {"", ""},
    };
    for (const auto& [name, alice] : cases) {
        SCOPED_TRACE(name);
        // VeskInfo gets one quote more than AliceInfo, so a mix-up of the two columns would show.
        InsertUser({.Name = name, .AliceInfo = alice, .VeskInfo = alice + "'"});
        TIMQueryPtr q = Db.NewQuery();
        ASSERT_TRUE(LookUp(*q, name, 1));
        EXPECT_EQ(q->FieldAsString("username"), name);
        EXPECT_EQ(q->FieldAsString("AliceInfo"), alice);
        EXPECT_EQ(q->FieldAsString("VeskInfo"), alice + "'");

        // The new texts end in or consist of parameter names of this same statement; they must be
        // stored as text and not filled in again.
        Db.PrepareSQL(*q, SQLUpdateUser,
                      {"username", "level", "provider", "firstsession", "lastsession",
                       "totalduration", "lastduration", "totalblockmessageno", "totalmessageno",
                       "lastmessageno", "aliceinfo", "veskinfo", "rank"},
                      {name, std::int64_t{2}, std::int64_t{1}, 45002.0, 45003.0, std::int64_t{20},
                       std::int64_t{6}, std::int64_t{1}, std::int64_t{9}, std::int64_t{4},
                       alice + ":aliceinfo", std::string(":provider"), 1.25});
        q->Execute();
        // From the second case on the table holds other users too, so one affected row shows that
        // the update reaches this user alone.
        EXPECT_EQ(q->RowsAffected(), 1);
        ASSERT_TRUE(LookUp(*q, name, 1));
        EXPECT_EQ(q->FieldAsString("AliceInfo"), alice + ":aliceinfo");
        EXPECT_EQ(q->FieldAsString("VeskInfo"), ":provider");
        EXPECT_EQ(q->FieldAsInteger("Level"), 2);
        EXPECT_EQ(q->FieldAsFloat("FirstEnter"), 45000.25);  // the update leaves it alone
        EXPECT_EQ(q->FieldAsFloat("Rank"), 1.25);
    }
    // One row for each case also shows that the name containing "drop table" was stored and not
    // run.
    EXPECT_EQ(Count("select count(*) as n from Users"), static_cast<std::int64_t>(cases.size()));
}

TEST_F(DatabaseTest, DateTimeKeepsFullPrecision) {
    // The second value is the next double above 45678.5, about 7e-12 away. Written as text with 15
    // digits it would come back as 45678.5, so the exact comparisons below catch any such detour.
    const double stamps[] = {46000.123456789012, std::nextafter(45678.5, 1e9), 1.0 / 3.0,
                             -693593.999999999};
    int i = 0;
    for (double t : stamps) {
        // A user can exist once per provider, so each stamp needs a name of its own.
        std::string name = "u" + std::to_string(i++);
        InsertUser({.Name = name, .FirstEnter = t, .LastSession = t, .Rank = t});
        TIMQueryPtr q = Db.NewQuery();
        ASSERT_TRUE(LookUp(*q, name, 1));
        EXPECT_EQ(q->FieldAsDateTime("FirstEnter"), t);
        // The three reads spell the column names in different cases on purpose, since field lookup
        // ignores case.
        EXPECT_EQ(q->FieldAsFloat("lastsession"), t);
        EXPECT_EQ(q->FieldAsFloat("RANK"), t);
    }
}

TEST_F(DatabaseTest, LookupIsPerProviderAndIgnoresCase) {
    InsertUser({.Name = "Alice", .Provider = 1});
    TIMQueryPtr q = Db.NewQuery();
    EXPECT_TRUE(LookUp(*q, "alice", 1));
    EXPECT_EQ(q->FieldAsString("username"), "Alice");
    EXPECT_FALSE(LookUp(*q, "alice", 2));
    // A lookup that finds nothing is at its end straight after Open.
    EXPECT_TRUE(q->Eof());
    EXPECT_FALSE(LookUp(*q, "bob", 1));

    // The same name under another provider is a different user, so this insert must succeed.
    InsertUser({.Name = "Alice", .Provider = 2});
    try {
        // Differs from the stored "Alice" in case alone. The unique rule has to ignore case as the
        // lookup does, or one lookup could match two rows.
        InsertUser({.Name = "ALICE", .Provider = 1});
        FAIL() << "a second row for one user and provider";
    } catch (const EDatabaseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("UNIQUE constraint failed"));
    }
}

// Active is stored as text, and "true" counts in any case. NULL, an empty text and "False" do not,
// and neither does an account whose provider, 99 here, has no row.
TEST_F(DatabaseTest, ActiveAccountsNeedActiveAndAProvider) {
    Db.ExecSQL(
        "insert into Providers (ProviderID, Name, ProviderType, Host, Port) values "
        "(1, 'Yahoo', 1, 'scs.msg.yahoo.com', '5050')");
    struct {
        const char* Robot;
        const char* Active;  // null: NULL
        std::int64_t Provider;
        bool Selected;
    } const accounts[] = {
        {"editor", "True", 1, true},   {"lower", "true", 1, true},  {"upper", "TRUE", 1, true},
        {"off", "False", 1, false},    {"null", nullptr, 1, false}, {"empty", "", 1, false},
        {"orphan", "True", 99, false},
    };
    std::set<std::string> expected;
    for (const auto& a : accounts) {
        TIMQueryPtr q = Db.NewQuery();
        Db.PrepareSQL(*q,
                      "insert into Accounts (Active, RobotID, Password, Owner, ProviderID) "
                      "values (:active, :robot, 'W6cX', 'owner', :provider)",
                      {{"robot", std::string(a.Robot)}, {"provider", a.Provider}});
        // For the "null" account nothing is bound, and a parameter without a value is stored as
        // NULL.
        if (a.Active) q->Bind("active", std::string(a.Active));
        q->Execute();
        if (a.Selected) expected.insert(a.Robot);
    }
    std::set<std::string> selected;
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLActiveAccounts);
    for (q->Open(); !q->Eof(); q->Next()) {
        selected.insert(q->FieldAsString("RobotID"));
        EXPECT_TRUE(q->FieldAsBoolean("Active"));
        // A joined column can be read by its table-qualified name or, as with port below, by its
        // plain name in any case.
        EXPECT_EQ(q->FieldAsString("Providers.Host"), "scs.msg.yahoo.com");
        EXPECT_EQ(q->FieldAsString("port"), "5050");
        EXPECT_FALSE(q->FieldAsBoolean("SocksProxy"));  // the column default
    }
    // Comparing whole sets catches both a missing account and one selected by mistake: editor,
    // lower and upper are expected.
    EXPECT_EQ(selected, expected);
}

TEST_F(DatabaseTest, UpdateAccountTotals) {
    Db.ExecSQL("insert into Accounts (Active, RobotID, ProviderID) values ('True', 'bot', 1)");
    TIMQueryPtr q = Db.NewQuery();
    // Added to what is stored, so two writers never overwrite each other's counts.
    for (int write = 0; write < 2; ++write) {
        // Account 1 is the row just inserted, the first in a new table.
        Db.PrepareSQL(
            *q, SQLAddToAccountTotals,
            {"accountid", "totalblockmessageno", "totalmessageno", "totalduration"},
            {std::int64_t{1}, std::int64_t{3}, std::int64_t{2147483647}, std::int64_t{60}});
        q->Execute();
        EXPECT_EQ(q->RowsAffected(), 1);
    }
    Db.PrepareSQL(*q, "select * from Accounts");
    q->Open();
    // 2 * 2147483647 is 4294967294, which does not fit in 32 bits, so the sum and the read must
    // both be 64 bits wide.
    EXPECT_EQ(q->FieldAsInteger("TotalMessageNo"), 2 * std::int64_t{2147483647});
    EXPECT_EQ(q->FieldAsInteger("totalduration"), 120);
    EXPECT_EQ(q->FieldAsInteger("TotalBlockMessageNo"), 6);
}

TEST_F(DatabaseTest, NamedParameters) {
    TIMQueryPtr q = Db.NewQuery();
    // Every occurrence of a name takes the value; names are lower-cased; unknown names are
    // ignored; a parameter without a value is NULL.
    Db.PrepareSQL(*q, "select :a as x, :a as y, :b as z, :c as w", {"A", "b", "nothere"},
                  {std::int64_t{7}, std::string("t"), 1.5});
    // :a appears twice and gives 7 both times although the list says "A"; :b gives "t"; the 1.5
    // for "nothere" is dropped; :c was given nothing.
    q->Open();
    EXPECT_EQ(q->FieldAsInteger("x"), 7);
    EXPECT_EQ(q->FieldAsInteger("Y"), 7);
    EXPECT_EQ(q->FieldAsString("z"), "t");
    EXPECT_TRUE(q->FieldIsNull("w"));
    // NULL reads as an empty text, so FieldIsNull is needed to tell the two apart.
    EXPECT_EQ(q->FieldAsString("w"), "");

    // A variant is bound as its text.
    Db.PrepareSQL(*q, "select typeof(:v) as k, :v as v", {{"v", TVariant{0.1}}});
    q->Open();
    EXPECT_EQ(q->FieldAsString("k"), "text");
    EXPECT_EQ(q->FieldAsString("v"), "0.1");
    Db.PrepareSQL(*q, "select :v as v", {{"v", TVariant{std::int64_t{-42}}}});
    q->Open();
    EXPECT_EQ(q->FieldAsString("v"), "-42");

    // Two names with one value cannot be paired, so PrepareSQL itself throws.
    EXPECT_THROW(Db.PrepareSQL(*q, "select 1", {"a", "b"}, {std::int64_t{1}}), EDatabaseError);
}

TEST_F(DatabaseTest, ReadingColumns) {
    TIMQueryPtr q = Db.NewQuery();
    // One row with a column for each kind of conversion. As a boolean, "True" and 1 are true while
    // "false", an empty text and NULL are false; as an integer, "12" converts, NULL gives 0 and
    // "abc" throws.
    Db.PrepareSQL(*q,
                  "select 'True' as t, 'false' as f, '' as e, null as n, 1 as one, "
                  "'12' as digits, 'abc' as letters, 2.5 as half");
    q->Open();
    EXPECT_TRUE(q->FieldAsBoolean("T"));
    EXPECT_FALSE(q->FieldAsBoolean("f"));
    EXPECT_FALSE(q->FieldAsBoolean("e"));
    EXPECT_FALSE(q->FieldAsBoolean("n"));
    EXPECT_TRUE(q->FieldAsBoolean("one"));
    EXPECT_EQ(q->FieldAsInteger("digits"), 12);
    EXPECT_EQ(q->FieldAsFloat("half"), 2.5);
    EXPECT_EQ(q->FieldAsString("half"), "2.5");
    EXPECT_EQ(q->FieldAsInteger("n"), 0);
    try {
        q->FieldAsInteger("letters");
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("'abc' is not a valid integer"));
    }
    EXPECT_THROW(q->FieldAsString("nosuch"), EDatabaseError);
    q->Next();
    EXPECT_TRUE(q->Eof());
    // The column t does exist; the read fails because Next has moved past the single row.
    EXPECT_THROW(q->FieldAsString("t"), EDatabaseError);  // no current row
}

TEST_F(DatabaseTest, ErrorsCarryTheEngineMessage) {
    TIMQueryPtr q = Db.NewQuery();
    const std::pair<const char*, const char*> cases[] = {
        {"selec * from Users", "syntax error"},
        {"select nosuch from Users", "no such column: nosuch"},
        {"select * from Nowhere", "no such table: Nowhere"},
    };
    for (const auto& [sql, message] : cases) {
        try {
            // Preparing and opening are both inside the try, so the test does not depend on which
            // of them reports the error. The same query object is used again after each failure.
            Db.PrepareSQL(*q, sql);
            q->Open();
            ADD_FAILURE() << sql;
        } catch (const EDatabaseError& e) {
            EXPECT_THAT(e.what(), HasSubstr(message));
        }
    }
}

TEST_F(DatabaseTest, TransactionCommitsOrRollsBack) {
    {
        TIMTransaction t(Db);
        Db.ExecSQL("insert into Configurations (Name, Value) values ('kept', '1')");
        t.Commit();
    }
    // 'dropped' goes in, then the second 'kept' breaks the unique name and throws. Commit is not
    // reached, so t rolls back as it is destroyed and takes 'dropped' with it.
    try {
        TIMTransaction t(Db);
        Db.ExecSQL("insert into Configurations (Name, Value) values ('dropped', '1')");
        Db.ExecSQL("insert into Configurations (Name, Value) values ('kept', '2')");
        t.Commit();
        FAIL();
    } catch (const EDatabaseError&) {
    }
    EXPECT_EQ(Count("select count(*) as n from Configurations"), 1);
    // The connection is out of the failed transaction: a new statement commits on its own.
    Db.ExecSQL("insert into Configurations (Name, Value) values ('after', '1')");
    // Another connection sees committed rows alone: 'kept' and 'after' make 2. Had the first
    // connection stayed in its transaction, 'after' would not be visible here.
    TIMDatabase other(Home.DatabaseFile());
    TIMQueryPtr q = other.NewQuery();
    other.PrepareSQL(*q, "select count(*) as n from Configurations");
    q->Open();
    EXPECT_EQ(q->FieldAsInteger("n"), 2);
}

// Statements of other threads never land inside a transaction: a rolled-back transaction
// takes only its own rows with it.
TEST_F(DatabaseTest, SharedConnectionAcrossThreads) {
    constexpr int kWriters = 3, kRows = 60, kRollbacks = 25;
    std::atomic<int> failures{0};
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // Each writer inserts a row and looks it up at once through the shared Db, while the
        // thread below opens transactions on the same connection and rolls them back.
        threads.emplace_back([&, w] {
            try {
                for (int i = 0; i < kRows; ++i) {
                    std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                    InsertUser({.Name = name});
                    TIMQueryPtr q = Db.NewQuery();
                    if (!LookUp(*q, name, 1)) ++failures;
                }
            } catch (...) {
                // An exception that leaves a thread's function ends the whole program, so it is
                // turned into a counted failure.
                ++failures;
            }
        });
    }
    threads.emplace_back([&] {
        try {
            for (int i = 0; i < kRollbacks; ++i) {
                TIMTransaction t(Db);
                InsertUser({.Name = "rolled-" + std::to_string(i)});
                // Declared after t and therefore destroyed first, so the query is gone before the
                // transaction rolls back.
                TIMQueryPtr q = Db.NewQuery();
                Db.PrepareSQL(*q, SQLSelectUsers);
                for (q->Open(); !q->Eof(); q->Next()) q->FieldAsString("username");
                // The writers keep going while the transaction is open.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // leaves without Commit
            }
        } catch (...) {
            ++failures;
        }
    });
    // Destroying a jthread joins it, so the checks below run when all threads have finished.
    threads.clear();
    EXPECT_EQ(failures, 0);
    // 3 * 60 = 180. A writer's row caught in a rolled-back transaction would make the count
    // smaller, and a row that escaped the rollback would make it larger.
    EXPECT_EQ(Count("select count(*) as n from Users"), kWriters * kRows);
    EXPECT_EQ(Count("select count(*) as n from Users where username like 'rolled-%'"), 0);
}

// A connection the server dropped while it sat idle (the server restarted) is opened again
// before a statement is sent: writes and reads go through, and an increment counts once.
TEST(DatabasePostgres, AStatementAfterARestartRunsOnceOnANewConnection) {
    test::TPostgresServer server;
    const std::string url = server.Url(server.CreateDatabase());
    InitDatabaseSchema(url);
    TIMDatabase db(url);
    db.ExecSQL("insert into Accounts (Active, RobotID, ProviderID) values ('True', 'bot', 1)");
    TIMQueryPtr q = db.NewQuery();
    const auto add = [&] {
        db.PrepareSQL(*q, SQLAddToAccountTotals,
                      {"accountid", "totalblockmessageno", "totalmessageno", "totalduration"},
                      {std::int64_t{1}, std::int64_t{1}, std::int64_t{1}, std::int64_t{1}});
        q->Execute();
        EXPECT_EQ(q->RowsAffected(), 1);
    };
    add();
    for (int restart = 0; restart < 2; ++restart) {
        server.Pause();
        server.Resume();
        SCOPED_TRACE(restart);
        if (restart == 0) {
            EXPECT_NO_THROW(add());
        } else {
            db.PrepareSQL(*q, "select TotalMessageNo from Accounts");
            EXPECT_NO_THROW(q->Open());
            EXPECT_EQ(q->FieldAsInteger("TotalMessageNo"), 2);
        }
        // The new connection keeps the server's notices out of the output as the first did.
        db.PrepareSQL(*q, "show client_min_messages");
        q->Open();
        EXPECT_EQ(q->FieldAsString("client_min_messages"), "warning");
    }
}

// A home that was never made gets the hint; nothing is created by trying.
TEST(DatabaseOpen, MissingSchemaGivesInitHomeHint) {
    test::TTempDir dir;
    std::filesystem::create_directories(dir.Path + "data");
    // SQLite takes a file of zero bytes as a valid empty database, so this case has to be
    // recognised by its missing tables and not by a failed open.
    std::ofstream(dir.Path + "data/empty.db").close();
    const std::string cases[] = {
        dir.Path + "data/missing.db",
        dir.Path + "nodata/VeskDB.db",
        dir.Path + "data/empty.db",
    };
    for (const auto& file : cases) {
        SCOPED_TRACE(file);
        try {
            TIMDatabase db(file);
            // Records the failure without leaving the test, so the remaining files are still
            // tried.
            ADD_FAILURE() << "opened";
        } catch (const EDatabaseError& e) {
            EXPECT_THAT(e.what(), HasSubstr("vesk --init-home DIR"));
            EXPECT_THAT(e.what(), HasSubstr(file));
        }
    }
    // SQLite by default creates a file that is not there, so opening must avoid that, and must not
    // make the folder either.
    EXPECT_FALSE(std::filesystem::exists(dir.Path + "data/missing.db"));
    EXPECT_FALSE(std::filesystem::exists(dir.Path + "nodata"));
}

TEST(DatabaseOpen, AHomesDatabaseIsItsUrlOrElseItsDataFile) {
    test::TTempHome home;
    TIMDatabase db(HomeDatabase(home.Path));
    EXPECT_EQ(db.FileName(), home.Path + "data/VeskDB.db");
    std::ofstream(home.Path + "vesk.conf", std::ios::app)
        << "\n[Database]\nUrl = postgresql://vesk@db1/vesk\n";
    EXPECT_EQ(HomeDatabase(home.Path), "postgresql://vesk@db1/vesk");
    EXPECT_EQ(HomeDatabaseFile(home.Path.substr(0, home.Path.size() - 1)),
              home.Path + "data/VeskDB.db");
}

// A file made before providers had a protocol version gains the column on open; nothing else
// changes, and a file that is up to date opens as it is.
TEST(DatabaseSchema, OldFileGainsTheProtocolColumnWithItsRowsIntact) {
    test::TTempHome home;
    // Lists the column names in table order, which the comparison of before and after depends on.
    auto columns = [](TIMDatabase& db) {
        std::vector<std::string> names;
        auto q = db.NewQuery();
        db.PrepareSQL(*q, "PRAGMA table_info(Providers)");
        for (q->Open(); !q->Eof(); q->Next()) names.push_back(q->FieldAsString("name"));
        return names;
    };
    // user_version is a number SQLite keeps in the database file for the application's use; here
    // it holds the schema version.
    auto version = [](TIMDatabase& db) {
        auto q = db.NewQuery();
        db.PrepareSQL(*q, "PRAGMA user_version");
        q->Open();
        return q->FieldAsInteger("user_version");
    };
    auto rows = [](TIMDatabase& db) {
        std::vector<std::string> out;
        auto q = db.NewQuery();
        db.PrepareSQL(*q, SQLActiveAccounts);
        for (q->Open(); !q->Eof(); q->Next())
            out.push_back(q->FieldAsString("RobotID") + "@" + q->FieldAsString("Host") + ":" +
                          q->FieldAsString("Port") + "/" + q->FieldAsString("ProtocolVersion"));
        return out;
    };
    std::vector<std::string> before;
    {
        TIMDatabase db(home.DatabaseFile());
        EXPECT_EQ(version(db), LatestSchemaVersion());
        EXPECT_THAT(columns(db), ::testing::Contains("ProtocolVersion"));
        // Back to the old schema, with rows in it.
        db.ExecSQL("ALTER TABLE Providers DROP COLUMN ProtocolVersion");
        // 0 is also what SQLite reports for a file whose version was never set.
        db.ExecSQL("PRAGMA user_version = 0");
        db.ExecSQL("insert into Providers (Name, Host, Port) values ('lab', 'h', '5050')");
        db.ExecSQL(
            "insert into Accounts (Active, RobotID, Owner, ProviderID) values ('True', 'r1', "
            "'o', 1)");
        db.ExecSQL("insert into Configurations (Name, Value) values ('RunMode', '2')");
        // Taken after the column was dropped, so it is the old layout. The connection closes at
        // the end of this block, and the upgrade happens at the next open.
        before = columns(db);
    }
    // The first open upgrades the file and the second finds it up to date. Adding the column a
    // second time would be an error in SQLite.
    for (int open = 0; open < 2; ++open) {
        TIMDatabase db(home.DatabaseFile());
        EXPECT_EQ(version(db), LatestSchemaVersion());
        auto after = columns(db);
        // Fatal on purpose: the comparison below reads as many names from after as before has.
        ASSERT_EQ(after.size(), before.size() + 1);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
        EXPECT_EQ(after.back(), "ProtocolVersion");
        // Nothing follows the slash because the new column is NULL in rows that were there before,
        // and NULL reads as an empty text.
        EXPECT_EQ(rows(db), std::vector<std::string>{"r1@h:5050/"});
        auto q = db.NewQuery();
        db.PrepareSQL(*q, "select Value from Configurations where Name = 'RunMode'");
        q->Open();
        EXPECT_EQ(q->FieldAsString("Value"), "2");
    }
}
