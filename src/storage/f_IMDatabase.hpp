#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk {

// A database failure; the text carries the engine's own message.
class EDatabaseError : public std::runtime_error {
  public:
    EDatabaseError(const std::string& message, int code = 0)
        : std::runtime_error(message), Code(code) {}
    int Code;  // SQLite's extended result code, 0 when not from SQLite
};

// A PostgreSQL server that cannot be reached (or refuses the login); the text names the host
// and the reason, never a password.
class EDatabaseUnreachable : public EDatabaseError {
    using EDatabaseError::EDatabaseError;
};

// A value bound in its text form (the settings store writes every value this way): an integer
// as its decimal digits, a double as the shortest text that reads back to the same double.
struct TVariant {
    std::variant<std::int64_t, double, std::string> Value;
    std::string Text() const;
};

// What PrepareSQL binds: an integer, a double (date-times included), a UTF-8 text or a variant.
using TSQLValue = std::variant<std::int64_t, double, std::string, TVariant>;

// The shortest decimal text of a double that reads back to the same value.
std::string FloatToText(double value);

class TIMDatabase;
struct TIMConnection;
class TIMStatement;

// One statement and, while open, its current row.
//
// Thread safety: every call takes the connection's lock for its own duration, so queries of
// several threads interleave safely on the shared connection (each statement keeps its own
// cursor). A query object itself is used by one thread at a time. Statements that must not be
// interleaved with other threads' statements run inside a TIMTransaction.
class TIMQuery {
  public:
    ~TIMQuery();
    TIMQuery(const TIMQuery&) = delete;
    TIMQuery& operator=(const TIMQuery&) = delete;

    // Closes the query and compiles the text (the compiled statement is reused when the text
    // does not change). Throws with SQLite's message for bad SQL or a missing table.
    void SetSQL(std::string_view sql);
    const std::string& SQL() const { return Text; }

    // Binds ":" + name (ASCII lower case); a name the statement lacks is ignored. Closes the
    // query first. Unbound parameters are NULL.
    void Bind(std::string_view name, const TSQLValue& value);
    void ClearBindings();

    // Runs a statement that returns rows and stands on the first row (if any).
    void Open();
    // Runs a statement to its end (insert, update, "BEGIN;" ...).
    void Execute();
    // Advances to the next row; Eof() afterwards when there is none.
    void Next();
    // Ends the run; bindings are kept.
    void Close();

    bool Active() const { return Opened; }
    bool IsEmpty() const { return Opened && Empty; }
    bool Eof() const { return !Opened || AtEnd; }

    // Columns of the current row by name, without regard to case. A missing column or reading
    // without a current row throws. NULL reads as "", 0, 0.0 and false.
    bool HasField(std::string_view name) const;
    bool FieldIsNull(std::string_view name) const;
    std::string FieldAsString(std::string_view name) const;
    // Integers also from their text form; text that is no number throws.
    std::int64_t FieldAsInteger(std::string_view name) const;
    double FieldAsFloat(std::string_view name) const;
    double FieldAsDateTime(std::string_view name) const { return FieldAsFloat(name); }
    // "True" in any case, or a non-zero number, is true; anything else (empty, NULL) false.
    bool FieldAsBoolean(std::string_view name) const;
    TVariant FieldAsVariant(std::string_view name) const;

    int FieldCount() const;
    std::string FieldName(int index) const;

    // After Execute: rows changed. (A new row's key comes back from "returning", on every
    // engine.)
    std::int64_t RowsAffected() const { return Changes; }

  private:
    friend class TIMDatabase;
    friend class TIMTransaction;
    explicit TIMQuery(std::shared_ptr<TIMConnection> connection);
    int ColumnIndex(std::string_view name) const;
    void Step();
    void Finalize();
    void ReadColumnNames();

    std::shared_ptr<TIMConnection> Connection;
    std::unique_ptr<TIMStatement> Statement;
    std::string Text;
    std::vector<std::string> ColumnKeys;  // ASCII lower-case column names
    bool Opened = false;
    bool Empty = true;
    bool AtEnd = true;
    std::int64_t Changes = 0;
};

using TIMQueryPtr = std::unique_ptr<TIMQuery>;

// Named parameters for the one-call form of PrepareSQL.
using TSQLParams = std::initializer_list<std::pair<std::string_view, TSQLValue>>;
// The same, built up in code (rows whose statements share most of their parameters).
using TSQLParamList = std::vector<std::pair<std::string_view, TSQLValue>>;

// PostgreSQL array literals, to send many values as one text parameter ("{1,2}",
// "{\"a\",\"b\"}").
std::string PgIntegerArray(const std::vector<std::int64_t>& values);
std::string PgTextArray(const std::vector<std::string>& values);

// Which engine a database runs on.
enum class TDatabaseKind { SQLite, PostgreSQL };

// True for a "postgresql://" or "postgres://" URL.
bool IsDatabaseUrl(std::string_view text);
// The URL with any password replaced by "***", fit for logs and messages.
std::string RedactedDatabaseUrl(const std::string& url);
// The database URL of a home: $VESK_DATABASE_URL, else Url= in section [Database] of
// <home>vesk.conf, else empty (the home's SQLite file).
std::string DatabaseUrl(const std::string& home);
// The SQLite file of a home: <home>data/VeskDB.db.
std::string HomeDatabaseFile(const std::string& home);
// What opens a home's database: its URL when it has one, else its SQLite file.
std::string HomeDatabase(const std::string& home);

// Creates the tables in an empty PostgreSQL database, or brings an older schema up to date;
// returns the schema version it left.
std::int64_t InitDatabaseSchema(const std::string& url);
// The schema version the code writes.
std::int64_t LatestSchemaVersion();

// The connection to the home's database, shared by every caller of the process: the SQLite
// file <home>data/VeskDB.db, or the PostgreSQL database the home's URL names.
class TIMDatabase {
  public:
    // A PostgreSQL URL, or a SQLite file. The database must hold the four tables, else the
    // error says how to create them. An unreachable server throws EDatabaseUnreachable.
    explicit TIMDatabase(const std::string& fileName);
    ~TIMDatabase();
    TIMDatabase(const TIMDatabase&) = delete;
    TIMDatabase& operator=(const TIMDatabase&) = delete;

    // The file, or the URL (with its password: never log it; see Description).
    const std::string& FileName() const { return Path; }
    // The file, or the URL without its password.
    std::string Description() const;
    TDatabaseKind Kind() const { return Backend; }

    // A new, closed query on this connection; it may outlive the database object.
    TIMQueryPtr NewQuery();
    // Closes and frees the query (null afterwards).
    void FreeQuery(TIMQueryPtr& query);

    // Sets the text of the query, then binds values[i] to ":" + lower(names[i]).
    void PrepareSQL(TIMQuery& query, std::string_view sql, const std::vector<std::string>& names,
                    const std::vector<TSQLValue>& values);
    void PrepareSQL(TIMQuery& query, std::string_view sql, TSQLParams params = {});
    void PrepareSQL(TIMQuery& query, std::string_view sql, const TSQLParamList& params);

    // Runs a statement that returns no rows in a query of its own.
    void ExecSQL(std::string_view sql, TSQLParams params = {});
    void ExecSQL(std::string_view sql, const TSQLParamList& params);

    // The connection's lock; a TIMTransaction holds it for its whole life.
    std::recursive_mutex& Lock();

    // Another connection to the same database, for a thread that writes in batches: on SQLite
    // in WAL journal mode with synchronous NORMAL, so readers never wait for a batch.
    std::unique_ptr<TIMDatabase> OpenForBatches() const;

  private:
    friend class TIMTransaction;
    friend std::int64_t InitDatabaseSchema(const std::string& url);
    struct TNoChecks {};
    TIMDatabase(const std::string& url, TNoChecks);
    // Brings a database made by an older schema up to date (SQLite: PRAGMA user_version;
    // PostgreSQL: table VeskSchema).
    void Migrate();
    bool HasColumn(const std::string& table, const std::string& column);
    void CheckTables();

    std::shared_ptr<TIMConnection> Connection;
    std::string Path;
    TDatabaseKind Backend = TDatabaseKind::SQLite;
};

// A write transaction on the shared connection; on SQLite its write lock is taken (waiting up to
// the busy time-out) before the first statement, so a transaction that reads and then writes never
// meets another writer half-way, where SQLite would give up at once. Holds the connection's lock
// from begin to end, so no other thread's statement lands inside the transaction. Rolls back when
// destroyed without Commit (for instance when an exception leaves the scope).
class TIMTransaction {
  public:
    explicit TIMTransaction(TIMDatabase& database);
    ~TIMTransaction();
    TIMTransaction(const TIMTransaction&) = delete;
    TIMTransaction& operator=(const TIMTransaction&) = delete;
    void Commit();

  private:
    std::shared_ptr<TIMConnection> Connection;
    std::unique_lock<std::recursive_mutex> Guard;
    bool Done = false;
};

}  // namespace vesk
