#include "storage/PassPhrase.hpp"

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "storage/FileLock.hpp"
#include "storage/FileModes.hpp"
#include "storage/OutsideSettings.hpp"
#include "storage/ProgramFiles.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMCryptography.hpp"
#include "storage/f_IMDatabase.hpp"

namespace vesk {
namespace {

struct TStoredPassword {
    const char* Table;
    const char* Key;
    const char* Column;
    std::int64_t Id = 0;
    std::string Stored;
};

std::vector<TStoredPassword> StoredPasswords(TIMDatabase& database) {
    struct TColumn {
        const char *Table, *Key, *Column;
    };
    std::vector<TStoredPassword> rows;
    for (const TColumn c : {TColumn{"Accounts", "AccountID", "Password"},
                            TColumn{"Providers", "ProviderID", "SocksProxyPassword"}}) {
        auto q = database.NewQuery();
        database.PrepareSQL(*q, std::string("select ") + c.Key + " as id, " + c.Column +
                                    " as stored from " + c.Table);
        // Rows with no password are passed over. The rest are collected before the caller acts on
        // them, so this query is not open while the updates run.
        for (q->Open(); !q->Eof(); q->Next())
            if (!q->FieldAsString("stored").empty())
                rows.push_back({c.Table, c.Key, c.Column, q->FieldAsInteger("id"),
                                q->FieldAsString("stored")});
    }
    return rows;
}

// The clear text of row, read with the phrase in force or the pending one; a classic text
// must also look like a typed password, since that format cannot tell a wrong phrase.
std::string Open(TCryptoGraphy& cipher, const TStoredPassword& row) {
    std::optional<std::string> plain = cipher.OpenPassword(row.Stored);
    if (!plain)
        throw EPassPhraseRefused(std::string("the pass phrase in vesk.conf cannot decrypt the ") +
                                 row.Column + " of " + row.Table + " row " +
                                 std::to_string(row.Id) + "; nothing was changed");
    return std::move(*plain);
}

// Lets the tests stop the process between two steps, as a crash or kill -9 would.
void FaultPoint(const char* step) {
    if (const char* at = std::getenv("VESK_PASSPHRASE_FAULT"); at && std::strcmp(at, step) == 0)
        std::raise(SIGKILL);
}

// The vesk.conf of home, when it names the pass phrase in force; throws EPassPhraseRefused
// saying what is wrong with it otherwise (what follows is said by the caller).
TOutsideSettings ConfWithPhrase(const std::string& home, const std::string& followedBy) {
    const std::string conf = ConfFile(home);
    struct stat st {};
    const char* problem = nullptr;
    if (::stat(conf.c_str(), &st) != 0)
        problem = "is missing";
    else if (!S_ISREG(st.st_mode))
        problem = "is not a file";
    TOutsideSettings settings;
    if (!problem) {
        settings = ReadOutsideSettings(home);
        if (!settings.CipherPassPhraseInFile) problem = "names no CipherPassPhrase";
    }
    if (problem)
        throw EPassPhraseRefused(conf + " " + problem +
                                 ": the stored passwords would be read with the built-in pass "
                                 "phrase. " +
                                 followedBy);
    return settings;
}

TOutsideSettings CheckedConf(const std::string& home) {
    if (PassPhraseFromEnvironment())
        throw EPassPhraseRefused(
            "the pass phrase comes from VESK_CIPHER_PASSPHRASE, which this command cannot "
            "change; unset it and put the phrase into vesk.conf first");
    return ConfWithPhrase(home, "Restore the home's vesk.conf and run the command again");
}

// Two changes at once would each re-encrypt with its own phrase and write vesk.conf over the
// other's: one at a time, the next waiting as long as a database write would.
class TChangeLock {
  public:
    explicit TChangeLock(const std::string& home)
        : Lock(WithSlash(home) + kDataDir + "passphrase.lock") {
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (!Lock.TryLock()) {
            if (std::chrono::steady_clock::now() >= until)
                throw EPassPhraseRefused(
                    "another pass phrase change runs on this home and did not end within " +
                    std::to_string(kWait.count()) + " s; nothing was changed");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~TChangeLock() { Lock.Unlock(); }
    TChangeLock(const TChangeLock&) = delete;
    TChangeLock& operator=(const TChangeLock&) = delete;

  private:
    static constexpr std::chrono::seconds kWait{10};  // the database's busy time-out
    TFileLock Lock;
};

}  // namespace

bool PassPhraseFromEnvironment() {
    const char* env = std::getenv("VESK_CIPHER_PASSPHRASE");
    return env && *env;
}

void RequireConfiguredPassPhrase(const std::string& home) {
    if (PassPhraseFromEnvironment()) return;
    ConfWithPhrase(home,
                   "Restore the home's vesk.conf (or make a home with vesk --init-home) and run "
                   "the command again");
}

TPassPhraseChange ChangePassPhrase(TIMDatabase& database, const std::string& home,
                                   const std::function<std::string()>& newPhrase) {
    TPassPhraseChange result;
    result.ConfFile = ConfFile(home);
    const TChangeLock serialised(home);
    const TOutsideSettings settings = CheckedConf(home);
    TCryptoGraphy reader(settings.CipherPassPhrase, settings.PendingCipherPassPhrase);
    for (const auto& row : StoredPasswords(database)) Open(reader, row);

    std::string target = settings.PendingCipherPassPhrase;
    result.Resumed = !target.empty();
    if (!result.Resumed) {
        target = newPhrase();
        if (target == settings.CipherPassPhrase)
            throw EPassPhraseRefused("the new pass phrase is the one in use");
        WritePrivateFile(result.ConfFile,
                         WithOutsideSetting(ReadConfFile(home), "PendingCipherPassPhrase", target));
    }
    FaultPoint("pending");

    TCryptoGraphy writer(target);
    try {
        // Waits for the database's write lock; readers keep both phrases meanwhile.
        TIMTransaction transaction(database);
        for (const auto& row : StoredPasswords(database)) {
            database.ExecSQL(std::string("update ") + row.Table + " set " + row.Column +
                                 " = :stored where " + row.Key + " = :id",
                             {{"stored", writer.Encrypt(Open(reader, row))}, {"id", row.Id}});
            ++result.Count;
        }
        FaultPoint("updated");
        transaction.Commit();
    } catch (...) {
        // Nothing was committed: the change of this run is withdrawn. (A pending phrase found
        // at the start stays: passwords may already be stored under it.)
        if (!result.Resumed) {
            try {
                WritePrivateFile(
                    result.ConfFile,
                    WithOutsideSetting(ReadConfFile(home), "PendingCipherPassPhrase", ""));
            } catch (...) {
                // Both phrases stay in the file, which every reader copes with.
            }
        }
        throw;
    }
    FaultPoint("committed");

    try {
        std::string text = WithOutsideSetting(ReadConfFile(home), "CipherPassPhrase", target);
        WritePrivateFile(result.ConfFile, WithOutsideSetting(text, "PendingCipherPassPhrase", ""));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(e.what()) +
                                 "; the passwords are stored under the new pass phrase and "
                                 "vesk.conf keeps both: run the command again to finish");
    }
    result.PassPhrase = std::move(target);
    return result;
}

}  // namespace vesk
