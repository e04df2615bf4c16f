#include "storage/f_IMDatabase.hpp"

#include <ini.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <set>

#include "storage/ProgramFiles.hpp"
#include "storage/Schema.hpp"
#include "storage/TextCase.hpp"
#include "storage/f_IMConsts.hpp"

namespace vesk {

namespace {

constexpr const char* kHomeHint = "; create a home with \"vesk --init-home DIR\"";
constexpr int kBusyTimeoutMs = 10000;  // the editors and a second process share the file

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    return text;
}

bool ParseInteger(std::string_view text, std::int64_t& out) {
    text = Trimmed(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool ParseFloat(std::string_view text, double& out) {
    text = Trimmed(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

// What one compiled statement of an engine does for TIMQuery. Calls arrive with the
// connection's lock held.
class TIMStatement {
  public:
    enum TCell { CellNull, CellInteger, CellFloat, CellText };
    virtual ~TIMStatement() = default;
    virtual int ColumnCount() = 0;
    virtual std::string ColumnName(int i) = 0;
    // 1-based index of ":name" (name in lower case); 0 when the statement lacks it.
    virtual int ParamIndex(const std::string& key) = 0;
    virtual void Bind(int index, const TSQLValue& value) = 0;
    virtual void ClearBindings() = 0;
    // Runs (the first call after Reset) or moves on; true while there is a row. At the end the
    // run is reset and false comes back; a failure throws.
    virtual bool Step() = 0;
    virtual void Reset() = 0;
    virtual TCell Type(int i) = 0;
    virtual std::int64_t Int(int i) = 0;
    virtual double Float(int i) = 0;
    virtual std::string String(int i) = 0;
    virtual std::int64_t Changes() = 0;
};

// The open handle of an engine and its lock; queries share it, so it closes when the last user
// is gone.
struct TIMConnection {
    std::recursive_mutex Lock;
    virtual ~TIMConnection() = default;
    virtual std::unique_ptr<TIMStatement> Prepare(const std::string& text) = 0;
    virtual bool InTransaction() = 0;
    virtual void Rollback() = 0;
    // Opens a write transaction. SQLite takes its write lock at once ("IMMEDIATE"), so a
    // transaction that reads and then writes never meets another writer half-way, where it would
    // give up at once; PostgreSQL locks rows as they are written.
    virtual const char* BeginText() const = 0;
    // What the engine itself knows about a database, each a statement of its own dialect:
    // the names of the tables (column "name"), the columns of the table :table (column
    // "name"), and the schema version (column "user_version") and how it is set.
    virtual const char* TablesText() const = 0;
    virtual const char* ColumnsText() const = 0;
    virtual const char* VersionText() const = 0;
    virtual std::string SetVersionText(std::int64_t version) const = 0;
    // Said after "lacks the tables ...": how this engine's tables are made.
    virtual const char* MissingTablesHint() const = 0;
    // Run on a connection of its own that writes in batches (see TIMDatabase::OpenForBatches).
    virtual std::vector<const char*> BatchTuning() const = 0;
};

namespace {

// ---- SQLite

struct TSQLiteConnection : TIMConnection {
    sqlite3* Db = nullptr;
    ~TSQLiteConnection() override {
        if (Db) sqlite3_close_v2(Db);
    }
    std::unique_ptr<TIMStatement> Prepare(const std::string& text) override;
    bool InTransaction() override { return !sqlite3_get_autocommit(Db); }
    void Rollback() override { sqlite3_exec(Db, "ROLLBACK;", nullptr, nullptr, nullptr); }
    const char* BeginText() const override { return "BEGIN IMMEDIATE;"; }
    const char* TablesText() const override {
        return "select name from sqlite_master where type='table'";
    }
    const char* ColumnsText() const override {
        return "select name from pragma_table_info(:table)";
    }
    const char* VersionText() const override { return "PRAGMA user_version"; }
    std::string SetVersionText(std::int64_t version) const override {
        // A pragma takes no parameters; the version is a number of our own.
        return "PRAGMA user_version = " + std::to_string(version);
    }
    const char* MissingTablesHint() const override { return kHomeHint; }
    // Readers (a new session's lookup) never wait for a batch, and a crash in the middle of one
    // leaves the committed batches whole.
    std::vector<const char*> BatchTuning() const override {
        return {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"};
    }
};

class TSQLiteStatement : public TIMStatement {
  public:
    TSQLiteStatement(TSQLiteConnection& connection, const std::string& text)
        : Db(connection.Db), Text(text) {
        int rc = sqlite3_prepare_v2(Db, Text.data(), static_cast<int>(Text.size()), &St, nullptr);
        if (rc != SQLITE_OK) {
            St = nullptr;
            Fail("Cannot prepare \"" + Text + "\"", rc);
        }
    }
    ~TSQLiteStatement() override {
        if (St) sqlite3_finalize(St);
    }
    int ColumnCount() override { return sqlite3_column_count(St); }
    std::string ColumnName(int i) override {
        const char* name = sqlite3_column_name(St, i);
        return name ? name : "";
    }
    int ParamIndex(const std::string& key) override {
        return sqlite3_bind_parameter_index(St, key.c_str());
    }
    void Bind(int index, const TSQLValue& value) override {
        int rc;
        if (auto* i = std::get_if<std::int64_t>(&value)) {
            rc = sqlite3_bind_int64(St, index, *i);
        } else if (auto* d = std::get_if<double>(&value)) {
            rc = sqlite3_bind_double(St, index, *d);
        } else {
            std::string text = std::holds_alternative<std::string>(value)
                                   ? std::get<std::string>(value)
                                   : std::get<TVariant>(value).Text();
            rc = sqlite3_bind_text64(St, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) Fail("Cannot bind parameter " + std::to_string(index), rc);
    }
    void ClearBindings() override { sqlite3_clear_bindings(St); }
    bool Step() override {
        int rc = sqlite3_step(St);
        if (rc == SQLITE_ROW) return true;
        // Ending the run at once lets the statement's read lock go before the caller closes.
        int rc2 = sqlite3_reset(St);
        if (rc != SQLITE_DONE) Fail("Cannot run \"" + Text + "\"", rc2 != SQLITE_OK ? rc2 : rc);
        return false;
    }
    void Reset() override { sqlite3_reset(St); }
    TCell Type(int i) override {
        switch (sqlite3_column_type(St, i)) {
            case SQLITE_NULL:
                return CellNull;
            case SQLITE_INTEGER:
                return CellInteger;
            case SQLITE_FLOAT:
                return CellFloat;
            default:
                return CellText;
        }
    }
    std::int64_t Int(int i) override { return sqlite3_column_int64(St, i); }
    double Float(int i) override { return sqlite3_column_double(St, i); }
    std::string String(int i) override {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(St, i));
        int n = sqlite3_column_bytes(St, i);
        return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
    }
    std::int64_t Changes() override { return sqlite3_changes64(Db); }

  private:
    [[noreturn]] void Fail(const std::string& what, int rc) const {
        std::string message = what + ": " + sqlite3_errmsg(Db);
        if (message.find("no such table") != std::string::npos) message += kHomeHint;
        throw EDatabaseError(message, rc);
    }

    sqlite3* Db;
    sqlite3_stmt* St = nullptr;
    std::string Text;
};

std::unique_ptr<TIMStatement> TSQLiteConnection::Prepare(const std::string& text) {
    return std::make_unique<TSQLiteStatement>(*this, text);
}

// ---- PostgreSQL

constexpr const char* kSchemaHint = "; create the tables with \"vesk db init\"";

// One line of libpq's message: its line breaks and tabs folded into blanks.
std::string OneLine(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        const char c = (*p == '\n' || *p == '\r' || *p == '\t') ? ' ' : *p;
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

struct TPgConnection : TIMConnection {
    PGconn* Conn = nullptr;
    ~TPgConnection() override {
        if (Conn) PQfinish(Conn);
    }
    std::unique_ptr<TIMStatement> Prepare(const std::string& text) override;
    bool InTransaction() override { return PQtransactionStatus(Conn) != PQTRANS_IDLE; }
    void Rollback() override { PQclear(PQexec(Conn, "ROLLBACK")); }
    const char* BeginText() const override { return "BEGIN;"; }
    const char* TablesText() const override {
        return "select table_name as name from information_schema.tables where table_schema = "
               "current_schema()";
    }
    const char* ColumnsText() const override {
        return "select column_name as name from information_schema.columns where table_schema "
               "= current_schema() and table_name = lower(:table)";
    }
    const char* VersionText() const override {
        return "select coalesce(max(Version), 0) as user_version from VeskSchema";
    }
    std::string SetVersionText(std::int64_t version) const override {
        return "update VeskSchema set Version = " + std::to_string(version);
    }
    const char* MissingTablesHint() const override { return kSchemaHint; }
    // The server journals and syncs for every client alike.
    std::vector<const char*> BatchTuning() const override { return {}; }
};

// Reads what the server sent while the connection sat idle (a shutdown notice, say) until the
// socket has nothing more; the end of the stream means the server dropped it.
bool DroppedWhileIdle(PGconn* conn) {
    for (int round = 0; round < 4; ++round) {
        if (PQstatus(conn) == CONNECTION_BAD) return true;
        char byte = 0;
        const ssize_t got = ::recv(PQsocket(conn), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0) return true;
        if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        if (PQconsumeInput(conn) == 0) return true;
        PQisBusy(conn);  // parses it
    }
    return PQstatus(conn) == CONNECTION_BAD;
}

// A statement with ":name" parameters turned into "$n"; values go as text, typed by the server
// from where they stand. The result of a run is held whole and read row by row.
class TPgStatement : public TIMStatement {
  public:
    TPgStatement(TPgConnection& connection, const std::string& text)
        : Connection(connection), Original(text), ReadOnly(StartsWithSelect(text)) {
        Translate();
    }
    ~TPgStatement() override { Clear(); }
    int ColumnCount() override { return Result ? PQnfields(Result) : 0; }
    std::string ColumnName(int i) override { return Result ? PQfname(Result, i) : ""; }
    int ParamIndex(const std::string& key) override {
        auto it = std::find(Names.begin(), Names.end(), key.substr(1));
        return it == Names.end() ? 0 : static_cast<int>(it - Names.begin()) + 1;
    }
    void Bind(int index, const TSQLValue& value) override {
        auto& slot = Values[static_cast<std::size_t>(index - 1)];
        if (auto* i = std::get_if<std::int64_t>(&value))
            slot = std::to_string(*i);
        else if (auto* d = std::get_if<double>(&value))
            slot = FloatToText(*d);
        else if (auto* t = std::get_if<std::string>(&value))
            slot = *t;
        else
            slot = std::get<TVariant>(value).Text();
    }
    void ClearBindings() override {
        for (auto& v : Values) v.reset();
    }
    bool Step() override {
        if (!Running) {
            Run();
            Running = true;
            Row = 0;
        } else {
            ++Row;
        }
        if (Result && Row < PQntuples(Result)) return true;
        Running = false;
        return false;
    }
    void Reset() override { Running = false; }
    TCell Type(int i) override { return PQgetisnull(Result, Row, i) ? CellNull : CellText; }
    // Every cell comes as text (Type says so); these never run.
    std::int64_t Int(int) override { throw std::logic_error("PostgreSQL cells are texts"); }
    double Float(int) override { throw std::logic_error("PostgreSQL cells are texts"); }
    std::string String(int i) override {
        return std::string(PQgetvalue(Result, Row, i),
                           static_cast<std::size_t>(PQgetlength(Result, Row, i)));
    }
    std::int64_t Changes() override { return ChangedRows; }

  private:
    void Clear() {
        if (Result) PQclear(Result);
        Result = nullptr;
    }

    void Translate() {
        const std::string& in = Original;
        for (std::size_t i = 0; i < in.size(); ++i) {
            const char c = in[i];
            if (c == '\'' || c == '"') {
                const std::size_t end = in.find(c, i + 1);
                const std::size_t stop = end == std::string::npos ? in.size() : end + 1;
                Text.append(in, i, stop - i);
                i = stop - 1;
                continue;
            }
            if (c == ':' && i + 1 < in.size() && in[i + 1] == ':') {
                Text += "::";
                ++i;
                continue;
            }
            const auto word = [](char ch) {
                return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
            };
            if (c == ':' && i + 1 < in.size() && word(in[i + 1])) {
                std::size_t end = i + 1;
                while (end < in.size() && word(in[end])) ++end;
                const std::string name =
                    AsciiLower(std::string_view(in).substr(i + 1, end - i - 1));
                auto it = std::find(Names.begin(), Names.end(), name);
                if (it == Names.end()) {
                    Names.push_back(name);
                    it = Names.end() - 1;
                }
                Text += "$" + std::to_string(it - Names.begin() + 1);
                i = end - 1;
                continue;
            }
            Text += c;
        }
        Values.resize(Names.size());
    }

    void Run() {
        Clear();
        ChangedRows = 0;
        std::vector<const char*> params;
        for (const auto& v : Values) params.push_back(v ? v->c_str() : nullptr);
        // Outside a transaction, a connection the server dropped while it was idle (a restart
        // meanwhile) is seen before sending and opened again. Once sent, only a read runs again
        // on a new connection: a write may have committed just before the server went away, and
        // running an increment twice would count it twice. Inside a transaction it is lost and
        // the caller must know.
        const bool idle = PQtransactionStatus(Connection.Conn) == PQTRANS_IDLE;
        if (idle && DroppedWhileIdle(Connection.Conn)) PQreset(Connection.Conn);
        Result = PQexecParams(Connection.Conn, Text.c_str(), static_cast<int>(params.size()),
                              nullptr, params.data(), nullptr, nullptr, 0);
        if (idle && ReadOnly && PQstatus(Connection.Conn) == CONNECTION_BAD) {
            Clear();
            PQreset(Connection.Conn);
            if (PQstatus(Connection.Conn) == CONNECTION_OK)
                Result =
                    PQexecParams(Connection.Conn, Text.c_str(), static_cast<int>(params.size()),
                                 nullptr, params.data(), nullptr, nullptr, 0);
        }
        const ExecStatusType status = Result ? PQresultStatus(Result) : PGRES_FATAL_ERROR;
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            std::string message =
                "Cannot run \"" + Original + "\": " +
                OneLine(Result ? PQresultErrorMessage(Result) : PQerrorMessage(Connection.Conn));
            if (PQstatus(Connection.Conn) == CONNECTION_BAD) {
                // A dropped connection is tried again once for the next statement.
                PQreset(Connection.Conn);
            } else if (message.find("does not exist") != std::string::npos &&
                       message.find("relation") != std::string::npos) {
                message += kSchemaHint;
            }
            Clear();
            throw EDatabaseError(message);
        }
        const char* tuples = PQcmdTuples(Result);
        if (tuples && *tuples) ChangedRows = std::atoll(tuples);
    }

    static bool StartsWithSelect(std::string_view text) {
        const auto start = text.find_first_not_of(" \t\r\n");
        return start != std::string_view::npos && AsciiLower(text.substr(start, 7)) == "select ";
    }

    TPgConnection& Connection;
    std::string Original;
    bool ReadOnly;
    std::string Text;
    std::vector<std::string> Names;  // lower case, in $n order
    std::vector<std::optional<std::string>> Values;
    PGresult* Result = nullptr;
    int Row = 0;
    bool Running = false;
    std::int64_t ChangedRows = 0;
};

std::unique_ptr<TIMStatement> TPgConnection::Prepare(const std::string& text) {
    return std::make_unique<TPgStatement>(*this, text);
}

// "host" of a URL for messages: what libpq would connect to.
std::string UrlHost(PGconn* conn, const std::string& url) {
    const char* host = conn ? PQhost(conn) : nullptr;
    if (host && *host) return host;
    (void)url;
    return "localhost";
}

std::shared_ptr<TPgConnection> ConnectPg(const std::string& url) {
    auto connection = std::make_shared<TPgConnection>();
    // Later keywords win, so the URL's own settings override these defaults. A cut network
    // fails a statement within seconds instead of the system's hours of TCP retries, so a fleet's
    // round (and a save) gives up and tries again.
    // The server's notices stay out of the service's output, on every reconnect too (PQreset
    // sends the same options again).
    const char* keys[] = {"connect_timeout",
                          "application_name",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "options",
                          "dbname",
                          nullptr};
    const char* values[] = {
        "10",        "vesk", "5", "2", "3", "10000", "-c client_min_messages=warning",
        url.c_str(), nullptr};
    connection->Conn = PQconnectdbParams(keys, values, 1);
    if (!connection->Conn) throw EDatabaseUnreachable("Cannot reach the database: out of memory");
    if (PQstatus(connection->Conn) != CONNECTION_OK)
        throw EDatabaseUnreachable("Cannot reach the database on " +
                                   UrlHost(connection->Conn, url) + ": " +
                                   OneLine(PQerrorMessage(connection->Conn)));
    return connection;
}

}  // namespace

std::string FloatToText(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

bool IsDatabaseUrl(std::string_view text) {
    return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

std::string RedactedDatabaseUrl(const std::string& url) {
    std::string out = url;
    // scheme://user:password@host...
    const std::size_t scheme = out.find("://");
    if (scheme != std::string::npos) {
        const std::size_t start = scheme + 3;
        const std::size_t at = out.find('@', start);
        const std::size_t slash = out.find('/', start);
        if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
            const std::size_t colon = out.find(':', start);
            if (colon != std::string::npos && colon < at)
                out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // ...?password=secret&...
    for (std::size_t p = out.find("password="); p != std::string::npos;
         p = out.find("password=", p + 1)) {
        if (p > 0 && out[p - 1] != '?' && out[p - 1] != '&') continue;
        const std::size_t end = out.find('&', p);
        out.replace(p + 9, (end == std::string::npos ? out.size() : end) - p - 9, "***");
    }
    return out;
}

namespace {
int DatabaseSection(void* user, const char* section, const char* name, const char* value) {
    auto* url = static_cast<std::string*>(user);
    if (AsciiLower(section) == "database" && AsciiLower(name) == "url") *url = value;
    return 1;
}
}  // namespace

std::string DatabaseUrl(const std::string& home) {
    if (const char* env = std::getenv("VESK_DATABASE_URL"); env && *env) return env;
    std::string url;
    const std::string file = home + "vesk.conf";
    // A missing or malformed file is told by the settings, which read it too.
    ini_parse(file.c_str(), DatabaseSection, &url);
    return std::string(Trimmed(url));
}

std::string HomeDatabaseFile(const std::string& home) {
    return WithSlash(home) + kDataDir + kDatabaseFileName;
}

std::string HomeDatabase(const std::string& home) {
    std::string url = DatabaseUrl(home);
    return url.empty() ? HomeDatabaseFile(home) : url;
}

std::string TVariant::Text() const {
    if (auto* i = std::get_if<std::int64_t>(&Value)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&Value)) return FloatToText(*d);
    return std::get<std::string>(Value);
}

// ---- TIMQuery ----

TIMQuery::TIMQuery(std::shared_ptr<TIMConnection> connection) : Connection(std::move(connection)) {}

TIMQuery::~TIMQuery() {
    std::lock_guard guard(Connection->Lock);
    Finalize();
}

void TIMQuery::Finalize() {
    Statement.reset();
    Opened = false;
    AtEnd = true;
    Empty = true;
    ColumnKeys.clear();
}

void TIMQuery::ReadColumnNames() {
    ColumnKeys.clear();
    const int n = Statement->ColumnCount();
    ColumnKeys.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) ColumnKeys.push_back(AsciiLower(Statement->ColumnName(i)));
}

void TIMQuery::SetSQL(std::string_view sql) {
    std::lock_guard guard(Connection->Lock);
    if (Statement && sql == Text) {
        Close();
        Statement->ClearBindings();
        return;
    }
    Finalize();
    Text.assign(sql);
    Statement = Connection->Prepare(Text);
    ReadColumnNames();
}

void TIMQuery::Bind(std::string_view name, const TSQLValue& value) {
    std::lock_guard guard(Connection->Lock);
    if (!Statement) throw EDatabaseError("Cannot bind :" + std::string(name) + " without SQL");
    Close();
    std::string key = ":" + AsciiLower(name);
    int index = Statement->ParamIndex(key);
    if (index == 0) return;
    Statement->Bind(index, value);
}

void TIMQuery::ClearBindings() {
    std::lock_guard guard(Connection->Lock);
    Close();
    if (Statement) Statement->ClearBindings();
}

void TIMQuery::Step() {
    AtEnd = !Statement->Step();
}

void TIMQuery::Open() {
    std::lock_guard guard(Connection->Lock);
    if (!Statement) throw EDatabaseError("Cannot open a query without SQL");
    Close();
    Opened = true;
    try {
        Step();
    } catch (...) {
        Opened = false;
        throw;
    }
    // Some engines know the columns only once the statement ran; and SQLite compiles the
    // statement again when another connection changed the schema, so "*" may stand for other
    // columns than at SetSQL.
    if (ColumnKeys.empty() || Statement->ColumnCount() > 0) ReadColumnNames();
    Empty = AtEnd;
}

void TIMQuery::Execute() {
    std::lock_guard guard(Connection->Lock);
    if (!Statement) throw EDatabaseError("Cannot execute a query without SQL");
    Close();
    while (Statement->Step()) {
    }
    Changes = Statement->Changes();
}

void TIMQuery::Next() {
    std::lock_guard guard(Connection->Lock);
    if (!Opened || AtEnd) return;
    Step();
}

void TIMQuery::Close() {
    std::lock_guard guard(Connection->Lock);
    if (Statement && Opened && !AtEnd) Statement->Reset();
    Opened = false;
    AtEnd = true;
    Empty = true;
}

int TIMQuery::ColumnIndex(std::string_view name) const {
    std::string key = AsciiLower(name);
    auto it = std::find(ColumnKeys.begin(), ColumnKeys.end(), key);
    if (it == ColumnKeys.end()) {
        // "Accounts.RobotID" reads the column "RobotID".
        auto dot = key.rfind('.');
        if (dot != std::string::npos)
            it = std::find(ColumnKeys.begin(), ColumnKeys.end(),
                           std::string_view(key).substr(dot + 1));
    }
    if (it == ColumnKeys.end())
        throw EDatabaseError("Field '" + std::string(name) + "' not found in \"" + Text + "\"");
    if (!Opened || AtEnd)
        throw EDatabaseError("No current row to read field '" + std::string(name) + "'");
    return static_cast<int>(it - ColumnKeys.begin());
}

bool TIMQuery::HasField(std::string_view name) const {
    std::string key = AsciiLower(name);
    return std::find(ColumnKeys.begin(), ColumnKeys.end(), key) != ColumnKeys.end();
}

bool TIMQuery::FieldIsNull(std::string_view name) const {
    std::lock_guard guard(Connection->Lock);
    return Statement->Type(ColumnIndex(name)) == TIMStatement::CellNull;
}

std::string TIMQuery::FieldAsString(std::string_view name) const {
    std::lock_guard guard(Connection->Lock);
    int i = ColumnIndex(name);
    switch (Statement->Type(i)) {
        case TIMStatement::CellNull:
            return {};
        case TIMStatement::CellInteger:
            return std::to_string(Statement->Int(i));
        case TIMStatement::CellFloat:
            return FloatToText(Statement->Float(i));
        default:
            return Statement->String(i);
    }
}

std::int64_t TIMQuery::FieldAsInteger(std::string_view name) const {
    std::lock_guard guard(Connection->Lock);
    int i = ColumnIndex(name);
    switch (Statement->Type(i)) {
        case TIMStatement::CellNull:
            return 0;
        case TIMStatement::CellInteger:
            return Statement->Int(i);
        case TIMStatement::CellFloat: {
            double d = Statement->Float(i);
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
                throw EDatabaseError("Field '" + std::string(name) + "' is out of range");
            return static_cast<std::int64_t>(std::llround(d));
        }
        default: {
            std::string text = Statement->String(i);
            std::int64_t value = 0;
            if (Trimmed(text).empty()) return 0;
            if (ParseInteger(text, value)) return value;
            // A whole number written as a real ("12.0") reads as that number.
            double d = 0;
            if (ParseFloat(text, d) && std::isfinite(d) && std::fabs(d) < 9.2e18 &&
                d == std::floor(d))
                return static_cast<std::int64_t>(d);
            throw EDatabaseError("'" + text + "' is not a valid integer value for field '" +
                                 std::string(name) + "'");
        }
    }
}

double TIMQuery::FieldAsFloat(std::string_view name) const {
    std::lock_guard guard(Connection->Lock);
    int i = ColumnIndex(name);
    switch (Statement->Type(i)) {
        case TIMStatement::CellNull:
            return 0;
        case TIMStatement::CellInteger:
            return static_cast<double>(Statement->Int(i));
        case TIMStatement::CellFloat:
            return Statement->Float(i);
        default: {
            std::string text = Statement->String(i);
            double value = 0;
            if (Trimmed(text).empty()) return 0;
            if (ParseFloat(text, value)) return value;
            throw EDatabaseError("'" + text + "' is not a valid floating point value for field '" +
                                 std::string(name) + "'");
        }
    }
}

bool TIMQuery::FieldAsBoolean(std::string_view name) const {
    std::lock_guard guard(Connection->Lock);
    int i = ColumnIndex(name);
    switch (Statement->Type(i)) {
        case TIMStatement::CellNull:
            return false;
        case TIMStatement::CellInteger:
            return Statement->Int(i) != 0;
        case TIMStatement::CellFloat:
            return Statement->Float(i) != 0;
        default: {
            std::string text = AsciiLower(Trimmed(Statement->String(i)));
            return text == "true" || text == "1";
        }
    }
}

TVariant TIMQuery::FieldAsVariant(std::string_view name) const {
    std::lock_guard guard(Connection->Lock);
    int i = ColumnIndex(name);
    switch (Statement->Type(i)) {
        case TIMStatement::CellInteger:
            return {Statement->Int(i)};
        case TIMStatement::CellFloat:
            return {Statement->Float(i)};
        case TIMStatement::CellNull:
            return {std::string()};
        default:
            return {Statement->String(i)};
    }
}

int TIMQuery::FieldCount() const {
    return static_cast<int>(ColumnKeys.size());
}

std::string TIMQuery::FieldName(int index) const {
    std::lock_guard guard(Connection->Lock);
    if (!Statement || index < 0 || index >= FieldCount())
        throw EDatabaseError("Field index " + std::to_string(index) + " out of range");
    return Statement->ColumnName(index);
}

// ---- TIMDatabase ----

namespace {

// Each schema version adds a column, or a table only PostgreSQL has (a fleet's); an older
// database gains them when it is opened.
struct TSchemaStep {
    // A column every engine's tables gain...
    const char* Table = nullptr;
    const char* Column = nullptr;
    const char* Type = nullptr;
    // ...or a statement of one engine alone (a fleet's tables exist on PostgreSQL only).
    TDatabaseKind Engine = TDatabaseKind::SQLite;
    const char* EngineStatement = nullptr;
};
constexpr TSchemaStep kSchemaVersions[] = {
    // 1: the YMSG version per provider
    {.Table = "Providers", .Column = "ProtocolVersion", .Type = "INTEGER"},
    // 2: the fleet's status
    {.Engine = TDatabaseKind::PostgreSQL, .EngineStatement = SQLPostgresFleetStatusTable},
    // 3: the process behind an instance's name and its code's digest
    {.Engine = TDatabaseKind::PostgreSQL, .EngineStatement = SQLPostgresInstanceColumns},
};

}  // namespace

std::int64_t LatestSchemaVersion() {
    return static_cast<std::int64_t>(std::size(kSchemaVersions));
}

TIMDatabase::TIMDatabase(const std::string& url, TNoChecks) : Path(url) {
    Backend = TDatabaseKind::PostgreSQL;
    Connection = ConnectPg(url);
}

TIMDatabase::TIMDatabase(const std::string& fileName) : Path(fileName) {
    if (IsDatabaseUrl(fileName)) {
        Backend = TDatabaseKind::PostgreSQL;
        Connection = ConnectPg(fileName);
        CheckTables();
        Migrate();
        return;
    }
    auto connection = std::make_shared<TSQLiteConnection>();
    Connection = connection;
    // No CREATE flag: a missing file is a missing home, not a new empty database.
    int rc = sqlite3_open_v2(Path.c_str(), &connection->Db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message =
            "Cannot open database " + Path + ": " +
            (connection->Db ? sqlite3_errmsg(connection->Db) : sqlite3_errstr(rc)) + kHomeHint;
        throw EDatabaseError(message, rc);
    }
    sqlite3_extended_result_codes(connection->Db, 1);
    sqlite3_busy_timeout(connection->Db, kBusyTimeoutMs);
    CheckTables();
    Migrate();
}

std::string TIMDatabase::Description() const {
    return Backend == TDatabaseKind::PostgreSQL ? RedactedDatabaseUrl(Path) : Path;
}

void TIMDatabase::CheckTables() {
    std::set<std::string> missing = {"accounts", "configurations", "providers", "users"};
    {
        TIMQuery q(Connection);
        q.SetSQL(Connection->TablesText());
        for (q.Open(); !q.Eof(); q.Next()) missing.erase(AsciiLower(q.FieldAsString("name")));
    }
    if (!missing.empty()) {
        std::string names;
        for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
        throw EDatabaseError("Database " + Description() + " lacks the tables " + names +
                             Connection->MissingTablesHint());
    }
}

void TIMDatabase::Migrate() {
    constexpr std::int64_t latest = std::size(kSchemaVersions);
    std::lock_guard guard(Connection->Lock);
    std::int64_t version = 0;
    {
        TIMQuery q(Connection);
        q.SetSQL(Connection->VersionText());
        q.Open();
        version = q.Eof() ? 0 : q.FieldAsInteger("user_version");
    }
    if (version >= latest) return;
    TIMTransaction transaction(*this);
    for (; version < latest; ++version) {
        const TSchemaStep& step = kSchemaVersions[version];
        TIMQuery q(Connection);
        if (step.EngineStatement) {
            // The other engine has nothing of this version but its number.
            if (step.Engine != Backend) continue;
            q.SetSQL(step.EngineStatement);
            q.Execute();
            continue;
        }
        // A database that already has the column (added by hand) keeps it as it is.
        if (HasColumn(step.Table, step.Column)) continue;
        q.SetSQL(std::string("ALTER TABLE ") + step.Table + " ADD COLUMN " + step.Column + " " +
                 step.Type);
        q.Execute();
    }
    TIMQuery q(Connection);
    q.SetSQL(Connection->SetVersionText(latest));
    q.Execute();
    transaction.Commit();
}

bool TIMDatabase::HasColumn(const std::string& table, const std::string& column) {
    TIMQuery q(Connection);
    q.SetSQL(Connection->ColumnsText());
    q.Bind("table", table);
    for (q.Open(); !q.Eof(); q.Next())
        if (AsciiLower(q.FieldAsString("name")) == AsciiLower(column)) return true;
    return false;
}

std::unique_ptr<TIMDatabase> TIMDatabase::OpenForBatches() const {
    auto db = std::make_unique<TIMDatabase>(Path);
    for (const char* statement : Connection->BatchTuning()) db->ExecSQL(statement);
    return db;
}

std::int64_t InitDatabaseSchema(const std::string& url) {
    if (!IsDatabaseUrl(url))
        throw EDatabaseError(
            "\"vesk db init\" makes the tables of a PostgreSQL database; give "
            "a postgresql:// URL");
    TIMDatabase db(url, TIMDatabase::TNoChecks{});
    {
        TIMTransaction transaction(db);
        bool empty = true;
        {
            TIMQueryPtr q = db.NewQuery();
            db.PrepareSQL(*q,
                          "select count(*) as n from information_schema.tables where "
                          "table_schema = current_schema() and table_name in ('accounts', "
                          "'providers', 'configurations', 'users')");
            q->Open();
            empty = q->FieldAsInteger("n") == 0;
        }
        if (empty) {
            const TPostgresSchema& schema = PostgresSchema();
            db.ExecSQL(SQLPostgresCollation);
            for (const std::string& statement : schema.Statements) db.ExecSQL(statement);
            // Any upgrades below bring it to the latest version, as they do an older database.
            db.ExecSQL("insert into VeskSchema (Version) values (" +
                       std::to_string(schema.Version) + ")");
        }
        // The fleet's tables come with every version; older databases gain them here.
        for (const char* statement : SQLPostgresFleetSchema) db.ExecSQL(statement);
        db.ExecSQL(SQLPostgresFleetStatusTable);
        transaction.Commit();
    }
    db.CheckTables();
    db.Migrate();
    TIMQueryPtr q = db.NewQuery();
    db.PrepareSQL(*q, "select max(Version) as v from VeskSchema");
    q->Open();
    return q->FieldAsInteger("v");
}

TIMDatabase::~TIMDatabase() = default;

TIMQueryPtr TIMDatabase::NewQuery() {
    return TIMQueryPtr(new TIMQuery(Connection));
}

void TIMDatabase::FreeQuery(TIMQueryPtr& query) {
    if (query) query->Close();
    query.reset();
}

void TIMDatabase::PrepareSQL(TIMQuery& query, std::string_view sql,
                             const std::vector<std::string>& names,
                             const std::vector<TSQLValue>& values) {
    if (names.size() != values.size())
        throw EDatabaseError("PrepareSQL: " + std::to_string(names.size()) + " names but " +
                             std::to_string(values.size()) + " values");
    std::lock_guard guard(Connection->Lock);
    query.SetSQL(sql);
    for (std::size_t i = 0; i < names.size(); ++i) query.Bind(names[i], values[i]);
}

namespace {
template <typename Params>
void SetAndBind(std::recursive_mutex& lock, TIMQuery& query, std::string_view sql,
                const Params& params) {
    std::lock_guard guard(lock);
    query.SetSQL(sql);
    for (const auto& [name, value] : params) query.Bind(name, value);
}
}  // namespace

void TIMDatabase::PrepareSQL(TIMQuery& query, std::string_view sql, TSQLParams params) {
    SetAndBind(Connection->Lock, query, sql, params);
}

void TIMDatabase::PrepareSQL(TIMQuery& query, std::string_view sql, const TSQLParamList& params) {
    SetAndBind(Connection->Lock, query, sql, params);
}

void TIMDatabase::ExecSQL(std::string_view sql, TSQLParams params) {
    TIMQuery query(Connection);
    PrepareSQL(query, sql, params);
    query.Execute();
}

void TIMDatabase::ExecSQL(std::string_view sql, const TSQLParamList& params) {
    TIMQuery query(Connection);
    PrepareSQL(query, sql, params);
    query.Execute();
}

std::recursive_mutex& TIMDatabase::Lock() {
    return Connection->Lock;
}

std::string PgIntegerArray(const std::vector<std::int64_t>& values) {
    std::string text = "{";
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i ? "," : "") + std::to_string(values[i]);
    return text + "}";
}

std::string PgTextArray(const std::vector<std::string>& values) {
    std::string text = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += i ? ",\"" : "\"";
        for (const char c : values[i]) {
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "}";
}

// ---- TIMTransaction ----

TIMTransaction::TIMTransaction(TIMDatabase& database)
    : Connection(database.Connection), Guard(Connection->Lock) {
    TIMQuery q(Connection);
    q.SetSQL(Connection->BeginText());
    q.Execute();
}

void TIMTransaction::Commit() {
    if (Done) return;
    TIMQuery q(Connection);
    q.SetSQL("END;");
    q.Execute();
    Done = true;
}

TIMTransaction::~TIMTransaction() {
    if (Done || !Connection->InTransaction()) return;
    // A failed part leaves nothing of the whole behind.
    Connection->Rollback();
}

}  // namespace vesk
