#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/f_IMDatabase.hpp"

namespace vesk {

class TCryptoGraphy;
struct TPassPhrases;

// A store for users, settings and totals only: it has no pass phrase.
struct TWithoutPasswords {};
inline constexpr TWithoutPasswords kWithoutPasswords{};

// One row of Providers. SocksProxyPassword is in the clear here; the store keeps it encrypted.
struct TProviderRow {
    std::int64_t ProviderID = 0;  // 0 until added
    std::string Name;
    std::int64_t ProviderType = 1;  // 1 Yahoo
    std::string Host;
    std::string Port;
    bool HttpProxy = false;
    std::string HttpProxyHost;
    std::string HttpProxyPort;
    bool SocksProxy = false;
    std::string SocksProxyHost;
    std::string SocksProxyPort;
    std::int64_t SocksProxyVer = 1;  // 1 SOCKS 5, 0 SOCKS 4
    bool SocksProxyAuth = false;
    std::string SocksProxyUsername;
    std::string SocksProxyPassword;
    std::int64_t ProtocolVersion = 0;  // 0: the default YMSG version
};

// One row of Accounts. Password is in the clear here; the store keeps it encrypted.
struct TAccountRow {
    std::int64_t AccountID = 0;  // 0 until added
    bool Active = true;
    std::string RobotID;
    std::string Password;
    std::string Owner;
    std::string Status;
    std::int64_t TotalBlockMessageNo = 0;
    std::int64_t TotalMessageNo = 0;
    std::int64_t TotalDuration = 0;
    bool Invisiable = false;
    std::int64_t ProviderID = 0;
    std::string ProviderName;  // read only: the provider's name, empty when it has none
};

// An active account with the provider it connects through.
struct TActiveAccount {
    TAccountRow Account;
    TProviderRow Provider;
};

struct TSettingRow {
    std::string Name;
    std::string Value;
};

// One row of Users as stored.
struct TUserRecord {
    std::string UserName;
    std::int64_t Level = 0;
    std::int64_t Provider = 1;
    double FirstEnter = 0, FirstSession = 0, LastSession = 0;
    std::int64_t TotalDuration = 0, LastDuration = 0;
    std::int64_t TotalBlockMessageNo = 0, TotalMessageNo = 0, LastMessageNo = 0;
    std::string AliceInfo, VeskInfo;
    double Rank = 0;
};

// What a user's three totals gained since the user's row was last written.
struct TUserGains {
    std::int64_t Duration = 0, BlockMessageNo = 0, MessageNo = 0;
};

// The port a text names: digits only (blanks around them allowed), 1 to 65535; nothing otherwise.
std::optional<int> PortNumber(std::string_view text);

// The status text an account gets when it is stored without one.
inline constexpr const char* kDefaultAccountStatus = "This is a Vesk !";

// The longest robot id the store takes: a YMSG id has at most 32 characters (ASCII letters,
// digits, "_" and "."), so a longer one can never log in.
inline constexpr std::size_t kRobotIdLimit = 32;

// Typed access to accounts, providers, settings and users, with the editors' rules applied
// here once: an empty status becomes kDefaultAccountStatus, editing an account starts its totals
// again from 0, passwords (robot and SOCKS) are stored encrypted and read back in the clear,
// ports are numbers from 1 to 65535 stored as plain digits, and a provider that accounts use is
// not removed. Rows that can never work are refused (EStoreRule, naming the field): an account
// without its username, password or owner, a username longer than kRobotIdLimit, a second
// account of one username on one provider (the two would log each other out), a provider
// without its name or host, and a second provider of one name.
// Every statement text lives in f_IMConsts.hpp; the backend is whatever the database is.
// A store object is used by one thread at a time (it keeps compiled statements).
class TIMStore {
  public:
    // Passwords go through the given cipher, which outlives the store.
    TIMStore(TIMDatabase& database, TCryptoGraphy& cipher);
    // Passwords go through a cipher of these pass phrases.
    TIMStore(TIMDatabase& database, const TPassPhrases& phrases);
    // Reading or writing a stored password (an account's, a SOCKS proxy's) throws
    // std::logic_error; everything else works.
    TIMStore(TIMDatabase& database, TWithoutPasswords);
    ~TIMStore();
    TIMStore(TIMStore&&) = default;

    std::vector<TProviderRow> LoadProviders();
    TProviderRow LoadProvider(std::int64_t id);
    // An id or a name; throws EStoreKey when nothing or several rows match.
    std::int64_t FindProvider(const std::string& key);
    // Both throw EStoreRule, naming the field, for a port that is no port: the provider's own
    // always, a proxy's when that proxy is on or a port is given.
    std::int64_t AddProvider(const TProviderRow& row);
    void UpdateProvider(const TProviderRow& row);
    // Why the provider cannot be removed: the accounts that use it would silently not start.
    // Empty when nothing uses it.
    std::string ProviderRemovalRefusal(std::int64_t id);
    // Throws EStoreRule with that reason when accounts use the provider.
    void RemoveProvider(std::int64_t id);

    std::vector<TAccountRow> LoadAccounts();
    TAccountRow LoadAccount(std::int64_t id);
    // Every active account with its provider, in key order; an account whose provider is
    // missing is left out.
    std::vector<TActiveAccount> LoadActiveAccounts();
    bool HasActiveAccount();
    std::int64_t FindAccount(const std::string& key);
    std::int64_t AddAccount(const TAccountRow& row);
    // Also starts the account's totals again from 0.
    void UpdateAccount(const TAccountRow& row);
    void RemoveAccount(std::int64_t id);
    // The robot manager's totals: what the robot counted since they were last written, added to
    // the stored ones.
    void AddToAccountTotals(std::int64_t id, std::int64_t blocked, std::int64_t messages,
                            std::int64_t duration);

    std::vector<TSettingRow> LoadSettings();
    std::optional<std::string> LoadSetting(const std::string& name);
    // The stored value as an integer (a real's whole text too) or as a real; nothing when the
    // key has no row. A text that is no number throws EDatabaseError.
    std::optional<std::int64_t> LoadIntegerSetting(const std::string& name);
    std::optional<double> LoadRealSetting(const std::string& name);
    void SaveSetting(const std::string& name, const std::string& value);
    // Adds delta to the stored integer of a total (no row counts as 0), so processes sharing
    // the database never overwrite each other's counts.
    void AddToSetting(const std::string& name, std::int64_t delta);

    std::vector<TUserRecord> LoadUsers();
    // The names of every row of Users, in the order the database gives them.
    std::vector<std::string> LoadUserNames();
    // The user's row, by name without regard to case. Asked once per session of every user, so
    // the statement is compiled once per store.
    std::optional<TUserRecord> LoadUser(const std::string& userName, std::int64_t provider);
    // Inserts, or updates the row of the same user and provider (FirstEnter stays).
    void SaveUser(const TUserRecord& row);
    // The user watcher's save: the session's columns of row are set, and the stored totals
    // grow by gains (row's own totals are not written). A new row takes gains as its totals,
    // and row's FirstEnter. One statement whether the row exists or not, so two instances
    // meeting a new user at once both count.
    void AddToUser(const TUserRecord& row, const TUserGains& gains);
    void RemoveUser(const std::string& userName, std::int64_t provider);

    TIMDatabase& Database() { return Db; }

    // Why the row cannot be stored (added, or updated when its key is set), naming the field;
    // empty when it can. Names and usernames compare without regard to case or blanks around.
    std::string AccountRefusal(const TAccountRow& row);
    std::string ProviderRefusal(const TProviderRow& row);

  private:
    std::string Encrypt(const std::string& clear);
    std::string Decrypt(const std::string& stored);
    TSQLParamList AccountParams(const TAccountRow& a);
    std::int64_t FindRow(const char* sql, const char* what, const std::string& key);
    TProviderRow ReadProvider(const TIMQuery& q, bool joined);
    TAccountRow ReadAccount(const TIMQuery& q);

    TIMDatabase& Db;
    std::unique_ptr<TCryptoGraphy> OwnCipher;
    TCryptoGraphy* Cipher = nullptr;
    TIMQueryPtr UserLookup;   // compiled once, for LoadUser
    TIMQueryPtr UserSaver;    // for AddToUser
    TIMQueryPtr TotalsAdder;  // for AddToAccountTotals: thousands of robots in one write
};

// Rows of each table copied by CopyDatabase.
struct TCopyCounts {
    std::int64_t Providers = 0, Accounts = 0, Settings = 0, Users = 0;
};
// Copies every row of the four tables from one database into a PostgreSQL one, keys and
// stored (encrypted) passwords as they are, in one transaction of the target. Refuses a target
// that already holds accounts; its tables must exist (InitDatabaseSchema).
TCopyCounts CopyDatabase(TIMDatabase& from, TIMDatabase& to);

// The stored passwords (accounts and SOCKS), and how many of them the cipher cannot open. A
// versioned text carries a check, so a wrong pass phrase is refused outright; the classic format
// has none, and under a wrong phrase comes out as noise (see PlausiblePassword), which a short
// password can pass for by chance.
struct TPassPhraseCheck {
    int Stored = 0;
    int Refused = 0;  // versioned texts the phrase does not open
    int Garbled = 0;  // classic texts that came out as noise
    // Wrong when a versioned text is refused, or most classic ones come out as noise.
    bool Wrong() const { return Refused > 0 || (Stored > 0 && Garbled * 2 > Stored); }
    int Failed() const { return Refused + Garbled; }
};
TPassPhraseCheck CheckStoredPasswords(TIMDatabase& database, TCryptoGraphy& cipher);

// A key that names no row, or several.
class EStoreKey : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A row the editors' rules refuse; the text tells the operator why.
class EStoreRule : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace vesk
