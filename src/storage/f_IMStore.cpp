/*
 * Moves providers, accounts, settings and users between the database and plain row structs,
 * encrypting passwords on the way in and decrypting them on the way out. Writes that depend on an
 * earlier look hold the database's lock or a transaction across both steps. A row that breaks a
 * rule ends in EStoreRule, and a key that finds no row, or several, in EStoreKey. Totals shared
 * between processes are passed as amounts to add, while the plain saves replace what is stored.
 * The two functions at the end work on a whole database: one copies a home, the other tries the
 * pass phrases on each stored password.
 */
#include "storage/f_IMStore.hpp"

#include <algorithm>
#include <utility>

#include "storage/f_IMConsts.hpp"
#include "storage/f_IMCryptography.hpp"

namespace vesk {
namespace {

// Booleans are bound as these two words for providers and accounts alike, so another spelling
// would make new rows differ from those already stored.
std::string BoolText(bool value) {
    return value ? "True" : "False";
}

// Fixes the type of a literal: a bare 0 is an int and also a null pointer constant, while the
// totals have to be bound as 64-bit integers.
TSQLValue Int(std::int64_t value) {
    return value;
}

// Stores a port as plain digits; throws naming field when it is no port (or is missing and
// required).
void CheckPort(std::string& port, const char* field, bool required) {
    // Only a blank port is excused here. Text left in the port of a proxy that is switched off
    // still has to be a valid port, or the whole row is refused.
    if (!required && port.find_first_not_of(" \t") == std::string::npos) {
        port.clear();
        return;
    }
    const std::optional<int> number = PortNumber(port);
    if (!number) throw EStoreRule(std::string(field) + " must be a number from 1 to 65535.");
    // Writing the number back drops blanks and leading zeros: " 0080 " becomes "80".
    port = std::to_string(*number);
}

// The provider with its ports checked and stored as plain digits.
TProviderRow CheckedProvider(TProviderRow p) {
    // The provider's own port is required in every case, a proxy's port only while that proxy is
    // on. The row is taken by value, so the caller's copy keeps the ports as they were typed.
    CheckPort(p.Port, "The port", true);
    CheckPort(p.HttpProxyPort, "The HTTP proxy port", p.HttpProxy);
    CheckPort(p.SocksProxyPort, "The SOCKS proxy port", p.SocksProxy);
    return p;
}

}  // namespace

std::optional<int> PortNumber(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    // Five characters at most keep the sum below at 99999 or less, so it cannot overflow an int.
    // Leading zeros count towards the length: "00080" gives 80, but "000080" is refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (const char c : text) {
        // Digits only, so a sign, a decimal point or a blank inside the text makes it no port.
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

// The cipher is borrowed, so it has to outlive the store.
TIMStore::TIMStore(TIMDatabase& database, TCryptoGraphy& cipher) : Db(database), Cipher(&cipher) {}

// Cipher is set from OwnCipher, and members are initialised in the order the class declares them,
// so OwnCipher has to stay declared before Cipher.
TIMStore::TIMStore(TIMDatabase& database, const TPassPhrases& phrases)
    : Db(database), OwnCipher(std::make_unique<TCryptoGraphy>(phrases)), Cipher(OwnCipher.get()) {}

// For work that meets no password: the first non-empty one to be read or written makes Need throw
// std::logic_error.
TIMStore::TIMStore(TIMDatabase& database, TWithoutPasswords) : Db(database) {}

TIMStore::~TIMStore() = default;

namespace {
TCryptoGraphy& Need(TCryptoGraphy* cipher) {
    if (!cipher)
        throw std::logic_error("a store made without the pass phrases met a stored password");
    return *cipher;
}
}  // namespace

std::string TIMStore::Encrypt(const std::string& clear) {
    // No password stays an empty text in the table instead of becoming an encrypted empty one.
    // Decrypt mirrors this, so rows without a password can be read and written by a store that has
    // no cipher.
    if (clear.empty()) return {};
    return Need(Cipher).Encrypt(clear);
}

std::string TIMStore::Decrypt(const std::string& stored) {
    if (stored.empty()) return {};
    return Need(Cipher).Decrypt(stored);
}

std::int64_t TIMStore::FindRow(const char* sql, const char* what, const std::string& key) {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, sql, {{"key", key}});
    q->Open();
    if (q->Eof()) throw EStoreKey(std::string("no ") + what + " row \"" + key + "\"");
    // The id is taken before Next moves off the first row. The second step is only there to find
    // out whether the key is ambiguous: a name that fits two rows is refused rather than settled
    // by whichever came first.
    const std::int64_t id = q->FieldAsInteger("id");
    q->Next();
    if (!q->Eof()) throw EStoreKey("\"" + key + "\" names several rows; use the id");
    return id;
}

// ---- providers

TProviderRow TIMStore::ReadProvider(const TIMQuery& q, bool joined) {
    TProviderRow p;
    // A provider read from a joined row keeps the default ProviderID, so it must not be handed to
    // UpdateProvider as it is.
    if (!joined) p.ProviderID = q.FieldAsInteger("ProviderID");
    p.Name = q.FieldAsString("Name");
    p.ProviderType = q.FieldAsInteger("ProviderType");
    p.Host = q.FieldAsString("Host");
    p.Port = q.FieldAsString("Port");
    p.HttpProxy = q.FieldAsBoolean("HttpProxy");
    p.HttpProxyHost = q.FieldAsString("HttpProxyHost");
    p.HttpProxyPort = q.FieldAsString("HttpProxyPort");
    p.SocksProxy = q.FieldAsBoolean("SocksProxy");
    p.SocksProxyHost = q.FieldAsString("SocksProxyHost");
    p.SocksProxyPort = q.FieldAsString("SocksProxyPort");
    p.SocksProxyVer = q.FieldAsInteger("SocksProxyVer");
    p.SocksProxyAuth = q.FieldAsBoolean("SocksProxyAuth");
    p.SocksProxyUsername = q.FieldAsString("SocksProxyUsername");
    // The one column here that needs the cipher; a store without pass phrases can read a provider
    // as long as this is empty.
    p.SocksProxyPassword = Decrypt(q.FieldAsString("SocksProxyPassword"));
    p.ProtocolVersion = q.FieldAsInteger("ProtocolVersion");
    return p;
}

std::vector<TProviderRow> TIMStore::LoadProviders() {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLSelectProviders);
    std::vector<TProviderRow> rows;
    for (q->Open(); !q->Eof(); q->Next()) rows.push_back(ReadProvider(*q, false));
    return rows;
}

TProviderRow TIMStore::LoadProvider(std::int64_t id) {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLSelectProvider, {{"id", id}});
    q->Open();
    if (q->Eof()) throw EStoreKey("no Providers row " + std::to_string(id));
    return ReadProvider(*q, false);
}

std::int64_t TIMStore::FindProvider(const std::string& key) {
    return FindRow(SQLFindProvider, "Providers", key);
}

namespace {
// The parameters the insert and the update of a provider share.
TSQLParamList ProviderParams(const TProviderRow& p, std::string storedPassword) {
    // The password comes in separately, already encrypted, because this function has no cipher.
    // The clear SocksProxyPassword of p must not be bound here.
    return {{"name", p.Name},
            {"providertype", p.ProviderType},
            {"host", p.Host},
            {"port", p.Port},
            {"httpproxy", BoolText(p.HttpProxy)},
            {"httpproxyhost", p.HttpProxyHost},
            {"httpproxyport", p.HttpProxyPort},
            {"socksproxy", BoolText(p.SocksProxy)},
            {"socksproxyhost", p.SocksProxyHost},
            {"socksproxyport", p.SocksProxyPort},
            {"socksproxyver", p.SocksProxyVer},
            {"socksproxyauth", BoolText(p.SocksProxyAuth)},
            {"socksproxyusername", p.SocksProxyUsername},
            {"socksproxypassword", std::move(storedPassword)},
            {"protocolversion", p.ProtocolVersion}};
}
}  // namespace

std::int64_t TIMStore::AddProvider(const TProviderRow& row) {
    // No other thread's write between the look for a row of the same name and this one.
    std::lock_guard guard(Db.Lock());
    // An empty text means no objection; otherwise the text becomes the message of the exception.
    // The question is put before CheckedProvider runs, so it sees the ports as typed.
    if (const std::string refusal = ProviderRefusal(row); !refusal.empty())
        throw EStoreRule(refusal);
    const TProviderRow p = CheckedProvider(row);
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLInsertProvider, ProviderParams(p, Encrypt(p.SocksProxyPassword)));
    // The insert returns the new key as a row, hence Open and a field read where UpdateProvider
    // just executes.
    q->Open();
    return q->FieldAsInteger("id");
}

void TIMStore::UpdateProvider(const TProviderRow& row) {
    // Held from the check to the update, for the same reason as in AddProvider.
    std::lock_guard guard(Db.Lock());
    if (const std::string refusal = ProviderRefusal(row); !refusal.empty())
        throw EStoreRule(refusal);
    const TProviderRow p = CheckedProvider(row);
    TSQLParamList params = ProviderParams(p, Encrypt(p.SocksProxyPassword));
    // The key is added here because the insert, which shares the other parameters, has no id yet.
    params.emplace_back("providerid", p.ProviderID);
    Db.ExecSQL(SQLUpdateProvider, params);
}

std::string TIMStore::ProviderRemovalRefusal(std::int64_t id) {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLProviderAccounts, {{"id", id}});
    std::vector<std::string> robots;
    for (q->Open(); !q->Eof(); q->Next()) robots.push_back(q->FieldAsString("RobotID"));
    // No account uses the provider, and an empty text tells the caller that it may go.
    if (robots.empty()) return {};
    // Byte order, as SQLite sorts, whatever the PostgreSQL server's collation.
    std::sort(robots.begin(), robots.end());
    Db.PrepareSQL(*q, SQLSelectProvider, {{"id", id}});
    q->Open();
    const std::string name = q->Eof() ? std::string() : q->FieldAsString("Name");
    // One flag picks the wording in four places. Robots b and a give: the accounts "a", "b" use
    // it. Give them another provider or delete them first.
    const bool one = robots.size() == 1;
    std::string names;
    for (const std::string& robot : robots) names += (names.empty() ? "\"" : ", \"") + robot + "\"";
    return "The provider \"" + name + "\" cannot be deleted: the " +
           (one ? "account " : "accounts ") + names + (one ? " uses" : " use") + " it. Give " +
           (one ? "it" : "them") + " another provider or delete " + (one ? "it" : "them") +
           " first.";
}

void TIMStore::RemoveProvider(std::int64_t id) {
    // One transaction: on SQLite its write lock keeps a new account from taking the provider
    // between the look and the delete.
    TIMTransaction transaction(Db);
    // Asked again inside the transaction, so an answer the caller got earlier from
    // ProviderRemovalRefusal is not relied on.
    if (const std::string refusal = ProviderRemovalRefusal(id); !refusal.empty())
        throw EStoreRule(refusal);
    Db.ExecSQL(SQLDeleteProvider, {{"id", id}});
    transaction.Commit();
}

// ---- accounts

TAccountRow TIMStore::ReadAccount(const TIMQuery& q) {
    TAccountRow a;
    a.AccountID = q.FieldAsInteger("AccountID");
    a.Active = q.FieldAsBoolean("Active");
    a.RobotID = q.FieldAsString("RobotID");
    // Each account load decrypts, so a single stored password is enough to make LoadAccounts need
    // the pass phrases.
    a.Password = Decrypt(q.FieldAsString("Password"));
    a.Owner = q.FieldAsString("Owner");
    a.Status = q.FieldAsString("Status");
    a.TotalBlockMessageNo = q.FieldAsInteger("TotalBlockMessageNo");
    a.TotalMessageNo = q.FieldAsInteger("TotalMessageNo");
    a.TotalDuration = q.FieldAsInteger("TotalDuration");
    a.Invisiable = q.FieldAsBoolean("Invisiable");
    // The queries that end here do not all select the provider's columns. An absent one leaves the
    // default instead of being asked for.
    if (q.HasField("ProviderID")) a.ProviderID = q.FieldAsInteger("ProviderID");
    if (q.HasField("ProviderName")) a.ProviderName = q.FieldAsString("ProviderName");
    return a;
}

std::vector<TAccountRow> TIMStore::LoadAccounts() {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLSelectAccounts);
    std::vector<TAccountRow> rows;
    for (q->Open(); !q->Eof(); q->Next()) rows.push_back(ReadAccount(*q));
    return rows;
}

TAccountRow TIMStore::LoadAccount(std::int64_t id) {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLSelectAccount, {{"id", id}});
    q->Open();
    if (q->Eof()) throw EStoreKey("no Accounts row " + std::to_string(id));
    return ReadAccount(*q);
}

std::vector<TActiveAccount> TIMStore::LoadActiveAccounts() {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLActiveAccounts);
    std::vector<TActiveAccount> rows;
    for (q->Open(); !q->Eof(); q->Next()) {
        // Both readers take their part from the same joined row. The provider's name is then
        // copied into the account, which therefore has it even when the query returns no
        // ProviderName column.
        TActiveAccount row{ReadAccount(*q), ReadProvider(*q, true)};
        row.Account.ProviderName = row.Provider.Name;
        rows.push_back(std::move(row));
    }
    return rows;
}

bool TIMStore::HasActiveAccount() {
    // Runs the query of LoadActiveAccounts but reads no field, so no password is decrypted and a
    // store without pass phrases can ask this too.
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLActiveAccounts);
    q->Open();
    return !q->IsEmpty();
}

std::int64_t TIMStore::FindAccount(const std::string& key) {
    return FindRow(SQLFindAccount, "Accounts", key);
}

// The parameters the insert and the update of an account share; both start the totals at 0.
TSQLParamList TIMStore::AccountParams(const TAccountRow& a) {
    // Takes the account with its clear password and encrypts it here, so AddAccount and
    // UpdateAccount must not do so themselves. An empty Status is stored as kDefaultAccountStatus.
    return {{"active", BoolText(a.Active)},
            {"robotid", a.RobotID},
            {"password", Encrypt(a.Password)},
            {"owner", a.Owner},
            {"status", a.Status.empty() ? std::string(kDefaultAccountStatus) : a.Status},
            {"totalblockmessageno", Int(0)},
            {"totalmessageno", Int(0)},
            {"totalduration", Int(0)},
            {"invisiable", BoolText(a.Invisiable)},
            {"providerid", a.ProviderID}};
}

std::int64_t TIMStore::AddAccount(const TAccountRow& a) {
    // Spans AccountRefusal and the insert, so no other thread that takes this lock can write
    // between them.
    std::lock_guard guard(Db.Lock());
    if (const std::string refusal = AccountRefusal(a); !refusal.empty()) throw EStoreRule(refusal);
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLInsertAccount, AccountParams(a));
    q->Open();
    return q->FieldAsInteger("id");
}

void TIMStore::UpdateAccount(const TAccountRow& a) {
    std::lock_guard guard(Db.Lock());
    if (const std::string refusal = AccountRefusal(a); !refusal.empty()) throw EStoreRule(refusal);
    TSQLParamList params = AccountParams(a);
    params.emplace_back("accountid", a.AccountID);
    Db.ExecSQL(SQLUpdateAccount, params);
}

void TIMStore::RemoveAccount(std::int64_t id) {
    Db.ExecSQL(SQLDeleteAccount, {{"id", id}});
}

void TIMStore::AddToAccountTotals(std::int64_t id, std::int64_t blocked, std::int64_t messages,
                                  std::int64_t duration) {
    // Made on first use and kept for later calls, which share it and so must not overlap on one
    // store. The three numbers are what was counted since the last call; passing running totals
    // would count the earlier part again.
    if (!TotalsAdder) TotalsAdder = Db.NewQuery();
    Db.PrepareSQL(*TotalsAdder, SQLAddToAccountTotals,
                  {{"accountid", id},
                   {"totalblockmessageno", blocked},
                   {"totalmessageno", messages},
                   {"totalduration", duration}});
    TotalsAdder->Execute();
}

// ---- settings

std::vector<TSettingRow> TIMStore::LoadSettings() {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLSelectConfigurations);
    std::vector<TSettingRow> rows;
    for (q->Open(); !q->Eof(); q->Next())
        rows.push_back({q->FieldAsString("Name"), q->FieldAsString("Value")});
    return rows;
}

namespace {
// The Value of the setting's row read by read; nothing without a row.
template <typename Read>
auto StoredSetting(TIMDatabase& db, const std::string& name, Read read)
    -> std::optional<decltype(read(std::declval<TIMQuery&>()))> {
    // The type that read returns decides the type of the optional, so the three loaders below
    // differ only in the field conversion they pass in.
    TIMQueryPtr q = db.NewQuery();
    db.PrepareSQL(*q, SQLSelectConfiguration, {{"name", name}});
    q->Open();
    // Nothing is returned only when the row is missing, which a caller can tell from a row that
    // holds 0 or an empty text.
    if (q->Eof()) return std::nullopt;
    return read(*q);
}
}  // namespace

std::optional<std::string> TIMStore::LoadSetting(const std::string& name) {
    return StoredSetting(Db, name, [](TIMQuery& q) { return q.FieldAsString("Value"); });
}

std::optional<std::int64_t> TIMStore::LoadIntegerSetting(const std::string& name) {
    return StoredSetting(Db, name, [](TIMQuery& q) { return q.FieldAsInteger("Value"); });
}

std::optional<double> TIMStore::LoadRealSetting(const std::string& name) {
    return StoredSetting(Db, name, [](TIMQuery& q) { return q.FieldAsFloat("Value"); });
}

void TIMStore::AddToSetting(const std::string& name, std::int64_t delta) {
    std::lock_guard guard(Db.Lock());
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLAddToConfiguration, {{"delta", delta}, {"name", name}});
    q->Execute();
    // The row was there and now holds the sum: 5 stored and a delta of 3 make 8. Without a row the
    // delta itself becomes the first value, 3.
    if (q->RowsAffected() != 0) return;
    // Another process that stores its first count meanwhile gets this one added.
    Db.ExecSQL(SQLInsertTotal, {{"name", name}, {"value", TVariant{delta}}});
}

void TIMStore::SaveSetting(const std::string& name, const std::string& value) {
    std::lock_guard guard(Db.Lock());
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLUpdateConfiguration, {{"value", value}, {"name", name}});
    q->Execute();
    // SQLite and PostgreSQL count a matched row even when its value stays the same, so saving an
    // unchanged setting does not go on to the insert.
    if (q->RowsAffected() > 0) return;
    Db.ExecSQL(SQLInsertConfiguration, {{"name", name}, {"value", value}});
}

// ---- users

namespace {
TUserRecord ReadUser(const TIMQuery& q) {
    // User rows hold nothing encrypted, so this needs no cipher and the user loads work in any
    // store.
    TUserRecord u;
    u.UserName = q.FieldAsString("username");
    u.Level = q.FieldAsInteger("Level");
    u.Provider = q.FieldAsInteger("Provider");
    u.FirstEnter = q.FieldAsFloat("FirstEnter");
    u.FirstSession = q.FieldAsFloat("FirstSession");
    u.LastSession = q.FieldAsFloat("LastSession");
    u.TotalDuration = q.FieldAsInteger("TotalDuration");
    u.LastDuration = q.FieldAsInteger("LastDuration");
    u.TotalBlockMessageNo = q.FieldAsInteger("TotalBlockMessageNo");
    u.TotalMessageNo = q.FieldAsInteger("TotalMessageNo");
    u.LastMessageNo = q.FieldAsInteger("LastMessageNo");
    u.AliceInfo = q.FieldAsString("AliceInfo");
    u.VeskInfo = q.FieldAsString("VeskInfo");
    u.Rank = q.FieldAsFloat("Rank");
    return u;
}
}  // namespace

std::vector<TUserRecord> TIMStore::LoadUsers() {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLSelectUsers);
    std::vector<TUserRecord> rows;
    for (q->Open(); !q->Eof(); q->Next()) rows.push_back(ReadUser(*q));
    return rows;
}

std::vector<std::string> TIMStore::LoadUserNames() {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLSelectUsers);
    std::vector<std::string> names;
    // One entry for each row: a name stored under two providers comes twice, as a user is told
    // apart by name and provider together.
    for (q->Open(); !q->Eof(); q->Next()) names.push_back(q->FieldAsString("username"));
    return names;
}

std::optional<TUserRecord> TIMStore::LoadUser(const std::string& userName, std::int64_t provider) {
    // LoadUser, AddToUser and AddToAccountTotals each keep a query of their own, so binding or
    // closing one leaves the others alone.
    if (!UserLookup) UserLookup = Db.NewQuery();
    TIMQuery& q = *UserLookup;
    Db.PrepareSQL(q, SQLSelectUser, {{"username", userName}, {"provider", provider}});
    q.Open();
    std::optional<TUserRecord> row;
    // Copied out while the row is still open; after Close the fields can no longer be relied on.
    if (!q.Eof()) row = ReadUser(q);
    // An open statement would hold the file's read lock until the next lookup.
    q.Close();
    return row;
}

void TIMStore::SaveUser(const TUserRecord& u) {
    std::lock_guard guard(Db.Lock());
    // The totals are bound whole and replace the stored ones, unlike in AddToUser. If the row went
    // from 10 to 15 messages elsewhere while this record went from 10 to 12, this call stores 12.
    const TSQLParams params = {{"username", u.UserName},
                               {"level", u.Level},
                               {"provider", u.Provider},
                               {"firstenter", u.FirstEnter},
                               {"firstsession", u.FirstSession},
                               {"lastsession", u.LastSession},
                               {"totalduration", u.TotalDuration},
                               {"lastduration", u.LastDuration},
                               {"totalblockmessageno", u.TotalBlockMessageNo},
                               {"totalmessageno", u.TotalMessageNo},
                               {"lastmessageno", u.LastMessageNo},
                               {"aliceinfo", u.AliceInfo},
                               {"veskinfo", u.VeskInfo},
                               {"rank", u.Rank}};
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLUpdateUser, params);
    q->Execute();
    if (q->RowsAffected() > 0) return;
    // Reached when the update found no row. The same parameters serve the insert, and the lock is
    // still held, so no other thread that takes it can add the user in between.
    Db.PrepareSQL(*q, SQLInsertUser, params);
    q->Execute();
}

void TIMStore::AddToUser(const TUserRecord& u, const TUserGains& gains) {
    if (!UserSaver) UserSaver = Db.NewQuery();
    // Only the duration and the two message totals come from gains; the other values are the
    // record's own and are passed as they stand. In the case described at SaveUser the gain is 2,
    // so the stored 15 becomes 17 and neither count is lost.
    Db.PrepareSQL(*UserSaver, SQLAddToUser,
                  {{"username", u.UserName},
                   {"level", u.Level},
                   {"provider", u.Provider},
                   {"firstenter", u.FirstEnter},
                   {"firstsession", u.FirstSession},
                   {"lastsession", u.LastSession},
                   {"totalduration", gains.Duration},
                   {"lastduration", u.LastDuration},
                   {"totalblockmessageno", gains.BlockMessageNo},
                   {"totalmessageno", gains.MessageNo},
                   {"lastmessageno", u.LastMessageNo},
                   {"aliceinfo", u.AliceInfo},
                   {"veskinfo", u.VeskInfo},
                   {"rank", u.Rank}});
    UserSaver->Execute();
}

void TIMStore::RemoveUser(const std::string& userName, std::int64_t provider) {
    Db.ExecSQL(SQLDeleteUser, {{"username", userName}, {"provider", provider}});
}

// ---- moving a home

TCopyCounts CopyDatabase(TIMDatabase& from, TIMDatabase& to) {
    if (to.Kind() != TDatabaseKind::PostgreSQL)
        throw EDatabaseError("A home is copied into a PostgreSQL database only");
    TCopyCounts counts;
    // Covers the target alone and stays open over all tables, so a copy that fails midway is never
    // committed in part.
    TIMTransaction transaction(to);
    {
        TIMQueryPtr q = to.NewQuery();
        to.PrepareSQL(*q, SQLCountAccounts);
        q->Open();
        if (q->FieldAsInteger("n") > 0)
            throw EDatabaseError("The target " + to.Description() + " already holds " +
                                 q->FieldAsString("n") +
                                 " accounts; copy into a database without any");
    }
    for (const TTableColumns& t : kCopiedTables) {
        std::vector<std::string> columns;
        std::string names = t.Columns;
        for (std::size_t start = 0; start < names.size();) {
            // The end of the text counts as a last comma. For "a, b" the first round takes "a" and
            // sets start to 2; the second finds no comma, takes " b", loses the blank, and start
            // becomes 5, which ends the loop.
            std::size_t comma = names.find(',', start);
            if (comma == std::string::npos) comma = names.size();
            std::string column = names.substr(start, comma - start);
            while (!column.empty() && column.front() == ' ') column.erase(0, 1);
            columns.push_back(column);
            start = comma + 1;
        }
        std::string insert =
            std::string("insert into ") + t.Table + " (" + t.Columns + ") values (";
        // Each parameter is named after its column, so a and b give "values (:a, :b)" and the loop
        // below can bind by column name.
        for (std::size_t i = 0; i < columns.size(); ++i) insert += (i ? ", :" : ":") + columns[i];
        insert += ")";
        TIMQueryPtr read = from.NewQuery();
        from.PrepareSQL(
            *read, std::string("select ") + t.Columns + " from " + t.Table + " order by " + t.Key);
        TIMQueryPtr write = to.NewQuery();
        std::int64_t rows = 0;
        for (read->Open(); !read->Eof(); read->Next()) {
            // Prepared again for each row, because the rule for NULL below counts on starting
            // without the values bound for the row before.
            to.PrepareSQL(*write, insert);
            // NULL stays NULL: an unbound parameter is NULL.
            for (const std::string& column : columns) {
                if (read->FieldIsNull(column)) continue;
                // Taken as stored, without Decrypt: passwords arrive in the target still
                // encrypted, and the pass phrases that open them stay the same.
                const TVariant value = read->FieldAsVariant(column);
                // Bound by the type the source returned. What is neither an integer nor a double
                // has to be a string, as std::get throws for anything else; a further type would
                // need its own branch.
                if (auto* i = std::get_if<std::int64_t>(&value.Value))
                    write->Bind(column, *i);
                else if (auto* d = std::get_if<double>(&value.Value))
                    write->Bind(column, *d);
                else
                    write->Bind(column, std::get<std::string>(value.Value));
            }
            write->Execute();
            ++rows;
        }
        const std::string table = t.Table;
        // Counts are matched by table name, so a table added to kCopiedTables is copied but not
        // counted until it gets a line here.
        if (table == "Providers") counts.Providers = rows;
        if (table == "Accounts") counts.Accounts = rows;
        if (table == "Configurations") counts.Settings = rows;
        if (table == "Users") counts.Users = rows;
    }
    // The rows brought their own ids, and inserting those does not advance a PostgreSQL key
    // sequence. Without the resets the next provider or account added could be given an id that is
    // already taken.
    for (const char* reset : {SQLPostgresResetProviderKeys, SQLPostgresResetAccountKeys}) {
        TIMQueryPtr q = to.NewQuery();
        to.PrepareSQL(*q, reset);
        q->Open();
    }
    transaction.Commit();
    return counts;
}

TPassPhraseCheck CheckStoredPasswords(TIMDatabase& database, TCryptoGraphy& cipher) {
    TPassPhraseCheck check;
    TIMQueryPtr q = database.NewQuery();
    database.PrepareSQL(*q, SQLStoredPasswords);
    for (q->Open(); !q->Eof(); q->Next()) {
        const std::string stored = q->FieldAsString("stored");
        // An empty value means that no password was set, so it is not counted at all.
        if (stored.empty()) continue;
        ++check.Stored;
        if (cipher.OpenPassword(stored)) continue;
        // The conditional yields the counter itself, so ++ changes the chosen one. Given an empty
        // value, one that opens, a versioned one that does not and an unversioned one that does
        // not, the result is Stored 3, Refused 1 and Garbled 1.
        ++(TCryptoGraphy::IsVersioned(stored) ? check.Refused : check.Garbled);
    }
    return check;
}

}  // namespace vesk
