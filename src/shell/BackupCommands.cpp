/*
 * Packs a home's SQLite database and its configuration into one file, and unpacks such a file into
 * an unused home. RunBackupCommand checks the words and turns exceptions into exit codes, so the
 * helpers simply throw. Both directions move the pages with CopyAll, while a VeskBackup table in
 * the file carries the format, the time, the home and the text of vesk.conf. Restore reads that
 * table before it touches the home and drops it from the copy afterwards. Connections live in
 * inner blocks so that they are closed before the next step uses the file.
 */
#include "shell/BackupCommands.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "robots/HomeLock.hpp"
#include "shell/CommandTable.hpp"
#include "shell/ProgramDir.hpp"
#include "storage/FileModes.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Backup stores this text and Restore compares it exactly, so a change to the rows of VeskBackup
// that an old reader could not follow needs a new value.
constexpr const char* kBackupFormat = "1";

// The online backup API is SQLite's own, so this file talks to SQLite directly rather than
// through the database classes, which hide the handle.
struct TSqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using TSqlite = std::unique_ptr<sqlite3, TSqliteCloser>;

TSqlite Open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // SQLite can hand back a handle even when opening fails. Taking ownership before the check
    // closes it on the throw, yet leaves it open while the message is read. The handle is null
    // only when SQLite had no memory for it, hence the fallback to sqlite3_errstr.
    TSqlite owned(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("cannot open " + path + ": " +
                                 (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    // Waits up to 10 seconds for another process's lock instead of failing at once.
    sqlite3_busy_timeout(db, 10000);
    return owned;
}

void Exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is copied before it is freed, since SQLite allocated it and the exception
        // outlives it.
        const std::string text = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw std::runtime_error(text);
    }
}

struct TStatementCloser {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// The first column of the first row as text; nullopt when there is no row.
std::optional<std::string> QueryText(sqlite3* db, const std::string& sql,
                                     const std::string& parameter = {}) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    // Owned from here on, so the throws below still finalize the statement; an unfinalized one
    // would keep the connection from closing.
    std::unique_ptr<sqlite3_stmt, TStatementCloser> statement(raw);
    // An empty parameter stays unbound, which SQLite reads as NULL, so this cannot look up an
    // empty string.
    if (!parameter.empty()) sqlite3_bind_text(raw, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
    // A NULL value becomes an empty string, distinct from the nullopt of a missing row. The text
    // belongs to the statement and must be copied before the return finalizes it.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    return std::string(text ? text : "");
}

// Values are bound, not joined into the SQL, so quotes and line breaks in vesk.conf go in
// unchanged. A second row of the same name fails on the primary key.
void Insert(sqlite3* db, const std::string& name, const std::string& value) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO VeskBackup (Name, Value) VALUES (?1, ?2)", -1, &raw,
                           nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    std::unique_ptr<sqlite3_stmt, TStatementCloser> statement(raw);
    sqlite3_bind_text(raw, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// Copies all of from into to in one step, that is in one read transaction of from: the copy is
// the database as it was at one moment, whatever another process writes meanwhile.
void CopyAll(sqlite3* from, sqlite3* to) {
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (!backup) throw std::runtime_error(sqlite3_errmsg(to));
    int rc = SQLITE_OK;
    // A step of -1 asks for all pages and ends with SQLITE_DONE. Busy or locked is tried again
    // after 100 ms, so 100 tries add about 10 seconds of sleep to the connections' own busy
    // timeout; other results end the loop.
    for (int tries = 0; tries < 100; ++tries) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        sqlite3_sleep(100);
    }
    // Finishing frees the backup object and must come before the throws. The step's result is
    // tested first because finish does not report a busy or locked step.
    const int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errstr(rc));
    if (finished != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(to));
}

// The counts stay text because they are just compared with "0" and printed.
struct TCounts {
    std::string Providers, Accounts, Users;
    bool Empty() const { return Providers == "0" && Accounts == "0" && Users == "0"; }
    std::string Text() const {
        return Providers + " providers, " + Accounts + " accounts and " + Users + " users";
    }
};

TCounts Count(sqlite3* db) {
    // A table name cannot be a bound parameter, so it is joined in; the callers pass fixed names.
    // A missing table makes the query throw.
    auto rows = [&](const char* table) {
        return QueryText(db, std::string("SELECT COUNT(*) FROM ") + table).value_or("0");
    };
    return {rows("Providers"), rows("Accounts"), rows("Users")};
}

// Removes a half-written file unless told it is complete.
class TPartialFile {
  public:
    explicit TPartialFile(std::string path) : Path(std::move(path)) {}
    ~TPartialFile() {
        if (Path.empty()) return;
        // The error_code overloads keep the destructor from throwing while another exception
        // unwinds. SQLite's rollback journal, named after the file, can be left by a failed write
        // and goes too.
        std::error_code ec;
        fs::remove(Path, ec);
        fs::remove(Path + "-journal", ec);
    }
    TPartialFile(const TPartialFile&) = delete;
    TPartialFile& operator=(const TPartialFile&) = delete;
    void Keep() { Path.clear(); }

  private:
    std::string Path;
};

int Backup(const std::string& file, std::ostream& out) {
    const std::string home = ProgramDir();
    if (const std::string url = DatabaseUrl(home); !url.empty())
        throw std::runtime_error(
            "the database of " + home + " is PostgreSQL (" + RedactedDatabaseUrl(url) +
            "), which this command does not copy: take a consistent copy while the fleet runs "
            "with pg_dump --format=custom --file=vesk.dump 'URL' (restore it with pg_restore), "
            "and keep " +
            ConfFile(home) + " (its CipherPassPhrase reads the passwords) with it, mode 0600");
    const std::string database = HomeDatabaseFile(home);
    if (!fs::exists(database)) throw std::runtime_error("the home " + home + " has no database");
    // What reads the copy's passwords: vesk.conf with the phrase in force written in (it may
    // come from the environment instead of the file).
    const TOutsideSettings settings = ReadOutsideSettings(home);
    std::string conf =
        WithOutsideSetting(ReadConfFile(home), "CipherPassPhrase", settings.CipherPassPhrase);
    // Without a pending phrase the text is left as it is, rather than given an empty key.
    if (!settings.PendingCipherPassPhrase.empty())
        conf =
            WithOutsideSetting(conf, "PendingCipherPassPhrase", settings.PendingCipherPassPhrase);

    // Written beside the target and renamed over it: a reader never sees half a backup.
    const std::string partial = file + ".partial";
    // A leftover of an interrupted run goes first; a missing file is no error here.
    fs::remove(partial);
    TPartialFile guard(partial);
    TCounts counts;
    {
        const TSqlite from = Open(database, SQLITE_OPEN_READONLY);
        const TSqlite to = Open(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // Done while the file is still empty, so the passwords and the pass phrase are written
        // under the narrow mode and not under whatever the umask gave.
        if (::chmod(partial.c_str(), 0600) != 0)
            throw std::runtime_error("cannot make " + partial + " private");
        CopyAll(from.get(), to.get());
        // One file, whatever journal the home's database keeps.
        Exec(to.get(), "PRAGMA journal_mode=DELETE");
        // Must follow CopyAll, which replaces the whole content of the target, tables included.
        Exec(to.get(), "CREATE TABLE VeskBackup (Name TEXT PRIMARY KEY, Value TEXT NOT NULL)");
        const std::time_t now = std::time(nullptr);
        char made[32];
        std::strftime(made, sizeof made, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
        Insert(to.get(), "Format", kBackupFormat);
        Insert(to.get(), "Made", made);
        Insert(to.get(), "Home", home);
        Insert(to.get(), "VeskConf", conf);
        // Counted in the copy, so the report matches the file even if the service has written
        // since.
        counts = Count(to.get());
    }
    fs::rename(partial, file);
    // After the rename, so a failed rename still removes the partial file.
    guard.Keep();
    out << "Backup of " << home << " written to " << file << " (" << counts.Text()
        << "). It holds the pass phrase that reads the stored passwords: keep it as safe as the "
           "home (mode 0600).\n";
    return 0;
}

int Restore(const std::string& file, std::ostream& out,
            const std::function<void(const std::string&)>& makeHome) {
    const std::string home = ProgramDir();
    if (!fs::is_regular_file(file)) throw std::runtime_error("no backup file " + file);
    const TSqlite backup = Open(file, SQLITE_OPEN_READONLY);
    std::optional<std::string> format, conf;
    // SQLite reads the file at the first query, not at opening, so a file of another kind shows
    // itself here.
    try {
        format = QueryText(backup.get(), "SELECT Value FROM VeskBackup WHERE Name = ?1", "Format");
        conf = QueryText(backup.get(), "SELECT Value FROM VeskBackup WHERE Name = ?1", "VeskConf");
    } catch (const std::exception&) {
        // Not a database, or one without the backup's table.
    }
    if (!format || !conf) throw std::runtime_error(file + " is not a backup made by vesk backup");
    if (*format != kBackupFormat)
        throw std::runtime_error(file + " is a backup of format " + *format +
                                 ", which this Vesk cannot read");

    const std::string database = HomeDatabaseFile(home);
    if (!fs::exists(database)) makeHome(home);
    // No service or window may run the home's robots while it changes under it.
    THomeLock homeLock(home);
    // Taken before the emptiness check and held until the function returns, so that no holder of
    // the lock can start between the check and the copy.
    if (!homeLock.TryTake("vesk restore")) {
        const std::string holder = homeLock.Holder();
        throw std::runtime_error((holder.empty() ? std::string(kServiceHolder) : holder) +
                                 " runs on " + home + "; stop it first");
    }
    {
        const TSqlite target = Open(database, SQLITE_OPEN_READWRITE);
        // One count other than "0" is enough to refuse, because CopyAll would overwrite what is
        // there.
        if (const TCounts used = Count(target.get()); !used.Empty())
            throw std::runtime_error("the home " + home + " already holds " + used.Text() +
                                     "; restore into a new home (vesk --home NEWDIR restore " +
                                     file + ")");
    }
    // The phrase first: until the database is copied, the home holds no password it could not
    // read.
    WritePrivateFile(ConfFile(home), *conf);
    TCounts counts;
    {
        const TSqlite target = Open(database, SQLITE_OPEN_READWRITE);
        CopyAll(backup.get(), target.get());
        // The row VeskConf holds the pass phrase, which should not stay in the database beside the
        // passwords. A table left here would also make a later backup's CREATE TABLE fail.
        Exec(target.get(), "DROP TABLE VeskBackup");
        counts = Count(target.get());
    }
    out << "Restored " << file << " into " << home << " (" << counts.Text()
        << "), with the pass phrase of the backup in " << ConfFile(home)
        << ". Copy the script, the AIML bot and the plug-in of the old home too, if it had "
           "its own.\n";
    return 0;
}

}  // namespace

bool IsBackupCommand(const TCommandLine& cmd) {
    return !cmd.Positional.empty() &&
           (cmd.Positional[0] == "backup" || cmd.Positional[0] == "restore");
}

int RunBackupCommand(const TCommandLine& cmd, std::ostream& out, std::ostream& err,
                     const std::function<void(const std::string&)>& makeHome) {
    // The caller must have asked IsBackupCommand first: w[0] is read even for the usage text, and
    // a first word other than "backup" runs Restore.
    const auto& w = cmd.Positional;
    try {
        RefuseUnknownOptions(cmd);
        if (w.size() != 2 || w[1].empty()) throw EUsage("usage: vesk " + w[0] + " FILE");
        return w[0] == "backup" ? Backup(w[1], out) : Restore(w[1], out, makeHome);
    } catch (const EUsage& e) {
        err << "vesk: " << e.what() << "\n";
        // Wrong usage exits with 2 and a failed copy with 1, so scripts can tell them apart.
        return 2;
    } catch (const std::exception& e) {
        err << "vesk: " << w[0] << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace vesk
