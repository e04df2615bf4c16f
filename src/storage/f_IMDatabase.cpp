#include "storage/f_IMDatabase.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>

#include "storage/ProgramDir.hpp"
#include "storage/f_IMConsts.hpp"

namespace vesk {

std::unique_ptr<TIMDatabase> IMDatabase;

// The open handle and its lock; queries share it, so it closes when the last user is gone.
struct TIMConnection {
    sqlite3* Db = nullptr;
    std::recursive_mutex Lock;
    ~TIMConnection() {
        if (Db) sqlite3_close_v2(Db);
    }
};

namespace {

constexpr const char* kHomeHint = "; create a home with \"vesk --init-home DIR\"";
constexpr int kBusyTimeoutMs = 10000;  // the editors and a second process share the file

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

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

std::string ColumnText(sqlite3_stmt* st, int i) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
    int n = sqlite3_column_bytes(st, i);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string FloatToText(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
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
    if (Statement) sqlite3_finalize(Statement);
    Statement = nullptr;
    Opened = false;
    AtEnd = true;
    Empty = true;
    ColumnKeys.clear();
}

void TIMQuery::Fail(const std::string& what, int rc) const {
    std::string message = what + ": " + sqlite3_errmsg(Connection->Db);
    if (message.find("no such table") != std::string::npos) message += kHomeHint;
    throw EDatabaseError(message, rc);
}

void TIMQuery::SetSQL(std::string_view sql) {
    std::lock_guard guard(Connection->Lock);
    if (Statement && sql == Text) {
        Close();
        sqlite3_clear_bindings(Statement);
        return;
    }
    Finalize();
    Text.assign(sql);
    int rc = sqlite3_prepare_v2(Connection->Db, Text.data(), static_cast<int>(Text.size()),
                                &Statement, nullptr);
    if (rc != SQLITE_OK) {
        Statement = nullptr;
        Fail("Cannot prepare \"" + Text + "\"", rc);
    }
    int n = sqlite3_column_count(Statement);
    ColumnKeys.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(Statement, i);
        ColumnKeys.push_back(AsciiLower(name ? name : ""));
    }
}

void TIMQuery::Bind(std::string_view name, const TSQLValue& value) {
    std::lock_guard guard(Connection->Lock);
    if (!Statement) throw EDatabaseError("Cannot bind :" + std::string(name) + " without SQL");
    Close();
    std::string key = ":" + AsciiLower(name);
    int index = sqlite3_bind_parameter_index(Statement, key.c_str());
    if (index == 0) return;
    int rc;
    if (auto* i = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(Statement, index, *i);
    } else if (auto* d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(Statement, index, *d);
    } else {
        std::string text = std::holds_alternative<std::string>(value)
                               ? std::get<std::string>(value)
                               : std::get<TVariant>(value).Text();
        rc = sqlite3_bind_text64(Statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) Fail("Cannot bind " + key, rc);
}

void TIMQuery::ClearBindings() {
    std::lock_guard guard(Connection->Lock);
    Close();
    if (Statement) sqlite3_clear_bindings(Statement);
}

void TIMQuery::Step() {
    int rc = sqlite3_step(Statement);
    if (rc == SQLITE_ROW) {
        AtEnd = false;
        return;
    }
    AtEnd = true;
    // Ending the run at once lets the statement's read lock go before the caller closes.
    int rc2 = sqlite3_reset(Statement);
    if (rc != SQLITE_DONE) Fail("Cannot run \"" + Text + "\"", rc2 != SQLITE_OK ? rc2 : rc);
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
    Empty = AtEnd;
}

void TIMQuery::Execute() {
    std::lock_guard guard(Connection->Lock);
    if (!Statement) throw EDatabaseError("Cannot execute a query without SQL");
    Close();
    int rc;
    while ((rc = sqlite3_step(Statement)) == SQLITE_ROW) {
    }
    int rc2 = sqlite3_reset(Statement);
    if (rc != SQLITE_DONE) Fail("Cannot run \"" + Text + "\"", rc2 != SQLITE_OK ? rc2 : rc);
    Changes = sqlite3_changes64(Connection->Db);
    InsertId = sqlite3_last_insert_rowid(Connection->Db);
}

void TIMQuery::Next() {
    std::lock_guard guard(Connection->Lock);
    if (!Opened || AtEnd) return;
    Step();
}

void TIMQuery::Close() {
    std::lock_guard guard(Connection->Lock);
    if (Statement && Opened && !AtEnd) sqlite3_reset(Statement);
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
    return sqlite3_column_type(Statement, ColumnIndex(name)) == SQLITE_NULL;
}

std::string TIMQuery::FieldAsString(std::string_view name) const {
    std::lock_guard guard(Connection->Lock);
    int i = ColumnIndex(name);
    switch (sqlite3_column_type(Statement, i)) {
        case SQLITE_NULL:
            return {};
        case SQLITE_INTEGER:
            return std::to_string(sqlite3_column_int64(Statement, i));
        case SQLITE_FLOAT:
            return FloatToText(sqlite3_column_double(Statement, i));
        default:
            return ColumnText(Statement, i);
    }
}

std::int64_t TIMQuery::FieldAsInteger(std::string_view name) const {
    std::lock_guard guard(Connection->Lock);
    int i = ColumnIndex(name);
    switch (sqlite3_column_type(Statement, i)) {
        case SQLITE_NULL:
            return 0;
        case SQLITE_INTEGER:
            return sqlite3_column_int64(Statement, i);
        case SQLITE_FLOAT: {
            double d = sqlite3_column_double(Statement, i);
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
                throw EDatabaseError("Field '" + std::string(name) + "' is out of range");
            return static_cast<std::int64_t>(std::llround(d));
        }
        default: {
            std::string text = ColumnText(Statement, i);
            std::int64_t value = 0;
            if (Trimmed(text).empty()) return 0;
            if (ParseInteger(text, value)) return value;
            throw EDatabaseError("'" + text + "' is not a valid integer value for field '" +
                                 std::string(name) + "'");
        }
    }
}

double TIMQuery::FieldAsFloat(std::string_view name) const {
    std::lock_guard guard(Connection->Lock);
    int i = ColumnIndex(name);
    switch (sqlite3_column_type(Statement, i)) {
        case SQLITE_NULL:
            return 0;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            return sqlite3_column_double(Statement, i);
        default: {
            std::string text = ColumnText(Statement, i);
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
    switch (sqlite3_column_type(Statement, i)) {
        case SQLITE_NULL:
            return false;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            return sqlite3_column_double(Statement, i) != 0;
        default: {
            std::string text = AsciiLower(Trimmed(ColumnText(Statement, i)));
            return text == "true" || text == "1";
        }
    }
}

TVariant TIMQuery::FieldAsVariant(std::string_view name) const {
    std::lock_guard guard(Connection->Lock);
    int i = ColumnIndex(name);
    switch (sqlite3_column_type(Statement, i)) {
        case SQLITE_INTEGER:
            return {sqlite3_column_int64(Statement, i)};
        case SQLITE_FLOAT:
            return {sqlite3_column_double(Statement, i)};
        case SQLITE_NULL:
            return {std::string()};
        default:
            return {ColumnText(Statement, i)};
    }
}

int TIMQuery::FieldCount() const {
    return static_cast<int>(ColumnKeys.size());
}

std::string TIMQuery::FieldName(int index) const {
    std::lock_guard guard(Connection->Lock);
    if (!Statement || index < 0 || index >= FieldCount())
        throw EDatabaseError("Field index " + std::to_string(index) + " out of range");
    return sqlite3_column_name(Statement, index);
}

// ---- TIMDatabase ----

TIMDatabase::TIMDatabase() : TIMDatabase(ProgramDir() + kDataDir + kDatabaseFileName) {}

TIMDatabase::TIMDatabase(const std::string& fileName)
    : Connection(std::make_shared<TIMConnection>()), Path(fileName) {
    // No CREATE flag: a missing file is a missing home, not a new empty database.
    int rc = sqlite3_open_v2(Path.c_str(), &Connection->Db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message =
            "Cannot open database " + Path + ": " +
            (Connection->Db ? sqlite3_errmsg(Connection->Db) : sqlite3_errstr(rc)) + kHomeHint;
        throw EDatabaseError(message, rc);
    }
    sqlite3_extended_result_codes(Connection->Db, 1);
    sqlite3_busy_timeout(Connection->Db, kBusyTimeoutMs);

    std::set<std::string> missing = {"accounts", "configurations", "providers", "users"};
    {
        TIMQuery q(Connection);
        q.SetSQL("select name from sqlite_master where type='table'");
        for (q.Open(); !q.Eof(); q.Next()) missing.erase(AsciiLower(q.FieldAsString("name")));
    }
    if (!missing.empty()) {
        std::string names;
        for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
        throw EDatabaseError("Database " + Path + " lacks the tables " + names + kHomeHint);
    }
    Migrate();
}

// Each schema version adds columns; an older file gains them here, its rows untouched.
void TIMDatabase::Migrate() {
    struct TNewColumn {
        const char* Table;
        const char* Column;
        const char* Type;
    };
    static constexpr TNewColumn Versions[] = {
        {"Providers", "ProtocolVersion", "INTEGER"},  // 1: the YMSG version per provider
    };
    constexpr std::int64_t latest = std::size(Versions);
    std::lock_guard guard(Connection->Lock);
    std::int64_t version = 0;
    {
        TIMQuery q(Connection);
        q.SetSQL("PRAGMA user_version");
        q.Open();
        version = q.Eof() ? 0 : q.FieldAsInteger("user_version");
    }
    if (version >= latest) return;
    TIMTransaction transaction(*this);
    for (; version < latest; ++version) {
        const TNewColumn& c = Versions[version];
        // A file that already has the column (added by hand) keeps it as it is.
        if (HasColumn(c.Table, c.Column)) continue;
        TIMQuery q(Connection);
        q.SetSQL(std::string("ALTER TABLE ") + c.Table + " ADD COLUMN " + c.Column + " " + c.Type);
        q.Execute();
    }
    TIMQuery q(Connection);
    q.SetSQL("PRAGMA user_version = " + std::to_string(latest));
    q.Execute();
    transaction.Commit();
}

bool TIMDatabase::HasColumn(const std::string& table, const std::string& column) {
    TIMQuery q(Connection);
    q.SetSQL("PRAGMA table_info(" + table + ")");
    for (q.Open(); !q.Eof(); q.Next())
        if (AsciiLower(q.FieldAsString("name")) == AsciiLower(column)) return true;
    return false;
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

void TIMDatabase::PrepareSQL(TIMQuery& query, std::string_view sql, TSQLParams params) {
    std::lock_guard guard(Connection->Lock);
    query.SetSQL(sql);
    for (const auto& [name, value] : params) query.Bind(name, value);
}

void TIMDatabase::ExecSQL(std::string_view sql, TSQLParams params) {
    TIMQuery query(Connection);
    PrepareSQL(query, sql, params);
    query.Execute();
}

std::recursive_mutex& TIMDatabase::Lock() {
    return Connection->Lock;
}

// ---- TIMTransaction ----

TIMTransaction::TIMTransaction(TIMDatabase& database)
    : Connection(database.Connection), Guard(Connection->Lock) {
    TIMQuery q(Connection);
    q.SetSQL("BEGIN IMMEDIATE;");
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
    if (Done || sqlite3_get_autocommit(Connection->Db)) return;
    // A failed part leaves nothing of the whole behind.
    sqlite3_exec(Connection->Db, "ROLLBACK;", nullptr, nullptr, nullptr);
}

}  // namespace vesk
