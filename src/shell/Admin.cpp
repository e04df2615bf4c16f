#include "shell/Admin.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/YmsgWire.hpp"
#include "core/f_IMAccount.hpp"
#include "shell/f_MainSrv.hpp"
#include "storage/FileLock.hpp"
#include "storage/FileModes.hpp"
#include "storage/Logger.hpp"
#include "storage/ProgramDir.hpp"
#include "storage/TextCase.hpp"
#include "storage/f_IMCryptography.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMGeneralInfo.hpp"
#include "storage/f_SharedMemory.hpp"

namespace vesk {
namespace {

using TRow = std::vector<std::string>;

class EUsage : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

const char* Bool(bool b) {
    return b ? "True" : "False";
}

bool ParseBool(const std::string& text) {
    std::string t = Utf8Lower(text);
    if (t == "true" || t == "yes" || t == "1" || t == "on") return true;
    if (t == "false" || t == "no" || t == "0" || t == "off") return false;
    throw EUsage("expected true or false, got \"" + text + "\"");
}

long long ParseInteger(const std::string& text, long long low, long long high,
                       const std::string& what) {
    size_t used = 0;
    long long v = 0;
    try {
        v = std::stoll(text, &used);
    } catch (...) {
        used = 0;
    }
    if (used != text.size() || text.empty() || v < low || v > high)
        throw EUsage(what + " must be a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high));
    return v;
}

std::string ReadSecret(std::istream& in, std::ostream& err, const std::string& prompt) {
    std::string secret;
    const bool terminal = &in == &std::cin && ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        err << prompt << std::flush;
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::getline(in, secret);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        err << "\n";
    }
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return secret;
}

void PrintTable(std::ostream& out, const TRow& heads, const std::vector<TRow>& rows) {
    std::vector<size_t> width(heads.size());
    for (size_t c = 0; c < heads.size(); ++c) width[c] = heads[c].size();
    for (const auto& r : rows)
        for (size_t c = 0; c < r.size() && c < width.size(); ++c)
            width[c] = std::max(width[c], r[c].size());
    auto line = [&](const TRow& r) {
        for (size_t c = 0; c < heads.size(); ++c) {
            const std::string cell = c < r.size() ? r[c] : "";
            out << cell;
            if (c + 1 < heads.size()) out << std::string(width[c] - cell.size() + 2, ' ');
        }
        out << "\n";
    };
    line(heads);
    for (const auto& r : rows) line(r);
}

std::string Require(const TCommandLine& cmd, const std::string& name) {
    if (!cmd.Has(name) || cmd.Value(name).empty()) throw EUsage("--" + name + " is required");
    return cmd.Value(name);
}

// An id, or else a name looked up in column nameColumn of table.
std::int64_t FindRow(const std::string& key, const char* table, const char* idColumn,
                     const char* nameColumn) {
    auto q = IMDatabase->NewQuery();
    const std::string sql = std::string("select ") + idColumn + " as id from " + table + " where " +
                            idColumn + " = :key or " + nameColumn + " = :key";
    IMDatabase->PrepareSQL(*q, sql, {{"key", key}});
    q->Open();
    if (q->Eof()) throw EUsage(std::string("no ") + table + " row \"" + key + "\"");
    std::int64_t id = q->FieldAsInteger("id");
    q->Next();
    if (!q->Eof()) throw EUsage("\"" + key + "\" names several rows; use the id");
    return id;
}

// ---- providers

struct TProviderFields {
    std::string Name, Host, Port;
    std::int64_t Protocol = 0;  // 0: the default version
    bool Socks = false;
    std::string SocksHost, SocksPort, SocksUser;
    std::string SocksPassword;  // as stored (encrypted)
    int SocksVersion = 5;
};

// Applies the options given; asks for the SOCKS password when --socks-user names a user.
void ApplyProviderOptions(const TCommandLine& cmd, TProviderFields& p, std::istream& in,
                          std::ostream& err) {
    if (cmd.Has("name")) p.Name = Require(cmd, "name");
    if (cmd.Has("host")) p.Host = Require(cmd, "host");
    if (cmd.Has("port"))
        p.Port = std::to_string(ParseInteger(Require(cmd, "port"), 1, 65535, "--port"));
    if (cmd.Has("protocol"))
        p.Protocol = ParseInteger(Require(cmd, "protocol"), 0, 65535, "--protocol");
    if (cmd.Has("socks-host")) {
        p.Socks = true;
        p.SocksHost = Require(cmd, "socks-host");
    }
    if (cmd.Has("socks-port"))
        p.SocksPort =
            std::to_string(ParseInteger(Require(cmd, "socks-port"), 1, 65535, "--socks-port"));
    if (cmd.Has("socks-version"))
        p.SocksVersion =
            static_cast<int>(ParseInteger(cmd.Value("socks-version"), 4, 5, "--socks-version"));
    if (cmd.Has("socks-user")) p.SocksUser = cmd.Value("socks-user");
    if (!p.Socks && (cmd.Has("socks-port") || cmd.Has("socks-version") || cmd.Has("socks-user")))
        throw EUsage("the SOCKS options need a proxy: --socks-host");
    if (p.Socks && p.SocksPort.empty()) throw EUsage("--socks-port is required");
    if (!p.SocksUser.empty() && p.SocksVersion != 5)
        throw EUsage("SOCKS user names need --socks-version 5");
    if (p.SocksUser.empty())
        p.SocksPassword.clear();
    else if (cmd.Has("socks-user")) {
        const std::string clear = ReadSecret(in, err, "SOCKS password: ");
        p.SocksPassword = clear.empty() ? std::string() : EncryptPassword(clear);
    }
}

void PostProvider(const TProviderFields& p, std::int64_t providerId) {
    TSQLParams params = {{"name", p.Name},
                         {"host", p.Host},
                         {"port", p.Port},
                         {"protocol", p.Protocol},
                         {"socks", std::string(Bool(p.Socks))},
                         {"sockshost", p.SocksHost},
                         {"socksport", p.SocksPort},
                         {"socksver", std::int64_t{p.SocksVersion == 5 ? 1 : 0}},
                         {"auth", std::string(Bool(!p.SocksUser.empty()))},
                         {"user", p.SocksUser},
                         {"password", p.SocksPassword},
                         {"id", providerId}};
    if (providerId == 0)
        IMDatabase->ExecSQL(
            "insert into Providers (Name, ProviderType, Host, Port, HttpProxy, SocksProxy, "
            "SocksProxyHost, SocksProxyPort, SocksProxyVer, SocksProxyAuth, SocksProxyUsername, "
            "SocksProxyPassword, ProtocolVersion) values (:name, 1, :host, :port, 'False', "
            ":socks, :sockshost, :socksport, :socksver, :auth, :user, :password, :protocol)",
            params);
    else
        IMDatabase->ExecSQL(
            "update Providers set Name=:name, Host=:host, Port=:port, SocksProxy=:socks, "
            "SocksProxyHost=:sockshost, SocksProxyPort=:socksport, SocksProxyVer=:socksver, "
            "SocksProxyAuth=:auth, SocksProxyUsername=:user, SocksProxyPassword=:password, "
            "ProtocolVersion=:protocol where ProviderID=:id",
            params);
}

int ProviderAdd(const TCommandLine& cmd, std::istream& in, std::ostream& out, std::ostream& err) {
    Require(cmd, "name");
    Require(cmd, "host");
    Require(cmd, "port");
    TProviderFields p;
    ApplyProviderOptions(cmd, p, in, err);
    PostProvider(p, 0);
    out << "Provider " << FindRow(p.Name, "Providers", "ProviderID", "Name") << " added.\n";
    return 0;
}

int ProviderSet(const TCommandLine& cmd, const std::string& key, std::istream& in,
                std::ostream& out, std::ostream& err) {
    const std::int64_t id = FindRow(key, "Providers", "ProviderID", "Name");
    TProviderFields p;
    {
        auto q = IMDatabase->NewQuery();
        IMDatabase->PrepareSQL(*q, "select * from Providers where ProviderID = :id", {{"id", id}});
        q->Open();
        p.Name = q->FieldAsString("Name");
        p.Host = q->FieldAsString("Host");
        p.Port = q->FieldAsString("Port");
        p.Protocol = q->FieldAsInteger("ProtocolVersion");
        p.Socks = q->FieldAsBoolean("SocksProxy");
        p.SocksHost = q->FieldAsString("SocksProxyHost");
        p.SocksPort = q->FieldAsString("SocksProxyPort");
        p.SocksVersion = q->FieldAsInteger("SocksProxyVer") == 1 ? 5 : 4;
        if (q->FieldAsBoolean("SocksProxyAuth")) {
            p.SocksUser = q->FieldAsString("SocksProxyUsername");
            p.SocksPassword = q->FieldAsString("SocksProxyPassword");
        }
    }
    ApplyProviderOptions(cmd, p, in, err);
    PostProvider(p, id);
    out << "Provider " << id << " saved.\n";
    return 0;
}

int ProviderList(std::ostream& out) {
    auto q = IMDatabase->NewQuery();
    IMDatabase->PrepareSQL(*q, "select * from Providers order by ProviderID");
    std::vector<TRow> rows;
    for (q->Open(); !q->Eof(); q->Next()) {
        std::string socks = "-";
        if (q->FieldAsBoolean("SocksProxy")) {
            socks = std::string(q->FieldAsInteger("SocksProxyVer") == 1 ? "SOCKS 5 " : "SOCKS 4 ") +
                    q->FieldAsString("SocksProxyHost") + ":" + q->FieldAsString("SocksProxyPort");
            if (q->FieldAsBoolean("SocksProxyAuth"))
                socks += " user " + q->FieldAsString("SocksProxyUsername");
        }
        rows.push_back(
            {q->FieldAsString("ProviderID"), q->FieldAsString("Name"),
             q->FieldAsInteger("ProviderType") == 1 ? "Yahoo" : q->FieldAsString("ProviderType"),
             q->FieldAsString("Host") + ":" + q->FieldAsString("Port"),
             std::to_string(q->FieldAsInteger("ProtocolVersion") > 0
                                ? q->FieldAsInteger("ProtocolVersion")
                                : std::int64_t{YMSGVersion}),
             socks});
    }
    PrintTable(out, {"ID", "Name", "Type", "Server", "Protocol", "Proxy"}, rows);
    return 0;
}

// ---- accounts

struct TAccountFields {
    std::int64_t ProviderID = 0;
    std::string RobotID, Owner, Status, Password;
    bool Active = true, Invisible = false;
};

// The editors' rule before every post: default status, totals reset, password encrypted.
void PostAccount(const TAccountFields& a, std::int64_t accountId) {
    const std::string status = a.Status.empty() ? "This is a Vesk !" : a.Status;
    const std::string stored = a.Password.empty() ? std::string() : EncryptPassword(a.Password);
    TSQLParams params = {{"provider", a.ProviderID},
                         {"robot", a.RobotID},
                         {"owner", a.Owner},
                         {"status", status},
                         {"password", stored},
                         {"active", std::string(Bool(a.Active))},
                         {"invisible", std::string(Bool(a.Invisible))},
                         {"id", accountId}};
    if (accountId == 0)
        IMDatabase->ExecSQL(
            "insert into Accounts (Active, RobotID, Password, Owner, Status, TotalBlockMessageNo, "
            "TotalMessageNo, TotalDuration, Invisiable, ProviderID) values (:active, :robot, "
            ":password, :owner, :status, 0, 0, 0, :invisible, :provider)",
            params);
    else
        IMDatabase->ExecSQL(
            "update Accounts set Active=:active, RobotID=:robot, Password=:password, "
            "Owner=:owner, Status=:status, TotalBlockMessageNo=0, TotalMessageNo=0, "
            "TotalDuration=0, Invisiable=:invisible, ProviderID=:provider where AccountID=:id",
            params);
}

void ApplyAccountOptions(const TCommandLine& cmd, TAccountFields& a) {
    if (cmd.Has("provider"))
        a.ProviderID = FindRow(cmd.Value("provider"), "Providers", "ProviderID", "Name");
    if (cmd.Has("robot")) a.RobotID = cmd.Value("robot");
    if (cmd.Has("owner")) a.Owner = cmd.Value("owner");
    if (cmd.Has("status")) a.Status = cmd.Value("status");
    if (cmd.Has("active")) a.Active = ParseBool(cmd.Value("active"));
    if (cmd.Has("invisible"))
        a.Invisible = cmd.Value("invisible").empty() || ParseBool(cmd.Value("invisible"));
}

int AccountAdd(const TCommandLine& cmd, std::istream& in, std::ostream& out, std::ostream& err) {
    TAccountFields a;
    Require(cmd, "provider");
    Require(cmd, "robot");
    Require(cmd, "owner");
    ApplyAccountOptions(cmd, a);
    a.Password = ReadSecret(in, err, "Password for " + a.RobotID + ": ");
    PostAccount(a, 0);
    out << "Account " << FindRow(a.RobotID, "Accounts", "AccountID", "RobotID") << " added.\n";
    return 0;
}

int AccountSet(const TCommandLine& cmd, const std::string& key, std::istream& in, std::ostream& out,
               std::ostream& err) {
    const std::int64_t id = FindRow(key, "Accounts", "AccountID", "RobotID");
    TAccountFields a;
    {
        auto q = IMDatabase->NewQuery();
        IMDatabase->PrepareSQL(*q, "select * from Accounts where AccountID = :id", {{"id", id}});
        q->Open();
        a.ProviderID = q->FieldAsInteger("ProviderID");
        a.RobotID = q->FieldAsString("RobotID");
        a.Owner = q->FieldAsString("Owner");
        a.Status = q->FieldAsString("Status");
        a.Active = q->FieldAsBoolean("Active");
        a.Invisible = q->FieldAsBoolean("Invisiable");
        a.Password = ReadStoredPassword(*q, "Password");
    }
    ApplyAccountOptions(cmd, a);
    if (cmd.Has("password")) a.Password = ReadSecret(in, err, "Password for " + a.RobotID + ": ");
    PostAccount(a, id);
    out << "Account " << id << " saved; its totals start again from 0.\n";
    return 0;
}

int AccountList(std::ostream& out) {
    auto q = IMDatabase->NewQuery();
    IMDatabase->PrepareSQL(*q,
                           "select Accounts.*, Providers.Name as ProviderName from Accounts left "
                           "join Providers on Accounts.ProviderID = Providers.ProviderID order "
                           "by AccountID");
    std::vector<TRow> rows;
    for (q->Open(); !q->Eof(); q->Next())
        rows.push_back({q->FieldAsString("AccountID"), Bool(q->FieldAsBoolean("Active")),
                        q->FieldAsString("RobotID"), q->FieldAsString("Owner"),
                        q->FieldAsString("ProviderName"), q->FieldAsString("Status"),
                        q->FieldAsString("TotalMessageNo"), q->FieldAsString("TotalBlockMessageNo"),
                        DurationText(q->FieldAsInteger("TotalDuration"))});
    PrintTable(out,
               {"ID", "Active", "Robot", "Owner", "Provider", "Status", "Total Message",
                "Total Block Message", "Total Duration"},
               rows);
    return 0;
}

int Remove(const char* table, const char* idColumn, const char* nameColumn, const std::string& key,
           std::ostream& out) {
    const std::int64_t id = FindRow(key, table, idColumn, nameColumn);
    IMDatabase->ExecSQL(std::string("delete from ") + table + " where " + idColumn + " = :id",
                        {{"id", id}});
    out << table << " row " << id << " removed.\n";
    return 0;
}

// ---- settings

struct TSettingKey {
    const char* Name;
    std::function<std::string()> Get;
    std::function<void(const std::string&)> Set;  // empty: shown only
};

template <typename T>
TSettingKey IntegerKey(const char* name, std::atomic<T>& field) {
    return {name, [&field] { return std::to_string(field.load()); },
            [&field, name](const std::string& v) {
                field = static_cast<T>(ParseInteger(v, 0, std::numeric_limits<T>::max(), name));
            }};
}

std::vector<TSettingKey> SettingKeys() {
    TIMGeneralInfo& s = *IMGeneralInfo;
    auto real = [](const char* name, std::atomic<double>& field) {
        return TSettingKey{name, [&field] { return FloatToText(field.load()); },
                           [&field, name](const std::string& v) {
                               size_t used = 0;
                               double d = 0;
                               try {
                                   d = std::stod(v, &used);
                               } catch (...) {
                                   used = 0;
                               }
                               if (used != v.size() || v.empty() || d < 0)
                                   throw EUsage(std::string(name) + " must be a number of seconds");
                               field = d;
                           }};
    };
    auto shown = [](const char* name, auto& field) {
        return TSettingKey{name, [&field] { return std::to_string(field.load()); }, nullptr};
    };
    TSettingKey runMode = IntegerKey("RunMode", s.RunMode);
    runMode.Set = [&s](const std::string& v) {
        s.RunMode =
            static_cast<std::uint8_t>(ParseInteger(v, 1, 2, "RunMode (1 Application, 2 Service)"));
    };
    TSettingKey groupRead = IntegerKey("GroupRead", s.GroupRead);
    groupRead.Set = [&s](const std::string& v) {
        s.GroupRead = static_cast<std::uint8_t>(ParseInteger(v, 0, 1, "GroupRead (0 or 1)"));
    };
    return {runMode,
            groupRead,
            IntegerKey("UserTimerInterval", s.UserTimerInterval),
            IntegerKey("TimeoutIdle", s.TimeoutIdle),
            IntegerKey("TimeoutConnection", s.TimeoutConnection),
            IntegerKey("TimeoutFlush", s.TimeoutFlush),
            IntegerKey("DelayMsg", s.DelayMsg),
            IntegerKey("DelayCpu", s.DelayCpu),
            IntegerKey("LimitCPU", s.LimitCPU),
            IntegerKey("LimitMsg", s.LimitMsg),
            IntegerKey("RestrictionMsg", s.RestrictionMsg),
            IntegerKey("NetworkTimeout", s.NetworkTimeout),
            real("AIntervalRecMsg", s.AIntervalRecMsg),
            real("MIntervalRecMsg", s.MIntervalRecMsg),
            IntegerKey("ScriptTimeout", s.ScriptTimeout),
            IntegerKey("QueueLimit", s.QueueLimit),
            IntegerKey("SaveInterval", s.SaveInterval),
            shown("totalblockmessageno", s.TotalBlockMessageNo),
            shown("totalmessageno", s.TotalMessageNo),
            shown("totalduration", s.TotalDuration)};
}

int Settings(const TCommandLine& cmd, std::ostream& out) {
    auto keys = SettingKeys();
    const auto& words = cmd.Positional;
    if (words.size() == 1) {
        for (const auto& k : keys) out << k.Name << " = " << k.Get() << "\n";
        return 0;
    }
    if (words.size() != 3) throw EUsage("usage: vesk settings [KEY VALUE]");
    for (const auto& k : keys) {
        if (!Utf8SameText(k.Name, words[1])) continue;
        if (!k.Set) throw EUsage(std::string(k.Name) + " is a total kept by the robots");
        k.Set(words[2]);
        // Written now, so success is told only once it is stored.
        IMGeneralInfo->SaveSettings();
        out << k.Name << " = " << k.Get() << "\n";
        return 0;
    }
    throw EUsage("no setting \"" + words[1] + "\"");
}

// ---- status

// True while robots of the home publish their status (they hold its lock).
bool Publishing(const std::string& home) {
    try {
        TFileLock lock(StatusLockFile(home));
        if (!lock.TryLock()) return true;
        lock.Unlock();
    } catch (const std::exception&) {
        // No lock file can be made: nothing can be publishing either.
    }
    return false;
}

int Status(const TCommandLine& cmd, std::ostream& out) {
    const std::string& home = ProgramDir();
    const bool watch = cmd.Has("watch");
    std::unique_ptr<TSharedMemStringList> block;
    do {
        if (!Publishing(home)) {
            block.reset();
            if (watch) out << "\x1b[H\x1b[2J";
            out << "The service of " << home << " is not running: no robots of this home are "
                << "online.\n"
                << std::flush;
            if (!watch) return 3;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            continue;
        }
        // Opening the block clears it; the robots write it again within 200 ms.
        if (!block)
            block = std::make_unique<TSharedMemStringList>(StatusBlockName(home), kStatusBlockSize);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        block->ReadLines(kStatusBlockOffset);
        if (watch) out << "\x1b[H\x1b[2J";
        out << StatusTable(block->Lines) << std::flush;
    } while (watch);
    return 0;
}

// ---- pass phrase

// Re-encrypts every stored password (accounts and SOCKS) under a new pass phrase in one
// transaction and writes the phrase into vesk.conf before the commit; a failure anywhere leaves
// the database and vesk.conf as they were.
int PassPhraseChange(const TCommandLine& cmd, std::istream& in, std::ostream& out,
                     std::ostream& err) {
    if (const char* env = std::getenv("VESK_CIPHER_PASSPHRASE"); env && *env)
        throw EUsage(
            "the pass phrase comes from VESK_CIPHER_PASSPHRASE, which this command "
            "cannot change; unset it and put the phrase into vesk.conf first");
    const std::string phrase =
        cmd.Has("ask") ? ReadSecret(in, err, "New pass phrase: ") : RandomPassPhrase();
    if (phrase.empty() || phrase != TrimControl(phrase) ||
        phrase.find_first_of(";#\r\n") != std::string::npos)
        throw EUsage("a pass phrase must not be empty, start or end with blanks, or hold ; or #");
    if (phrase == IMGeneralInfo->CipherPassPhrase)
        throw EUsage("the new pass phrase is the one in use");

    TCryptoGraphy oldCipher(IMGeneralInfo->CipherPassPhrase);
    TCryptoGraphy newCipher(phrase);
    const std::string conf = ConfFile(ProgramDir());
    const bool hadConf = std::filesystem::exists(conf);
    const std::string oldConf = ReadConfFile(ProgramDir());
    int count = 0;
    TIMTransaction transaction(*IMDatabase);
    struct TColumn {
        const char *Table, *Key, *Column;
    };
    for (const TColumn c : {TColumn{"Accounts", "AccountID", "Password"},
                            TColumn{"Providers", "ProviderID", "SocksProxyPassword"}}) {
        std::vector<std::pair<std::int64_t, std::string>> rows;
        {
            auto q = IMDatabase->NewQuery();
            IMDatabase->PrepareSQL(*q, std::string("select ") + c.Key + " as id, " + c.Column +
                                           " as stored from " + c.Table);
            for (q->Open(); !q->Eof(); q->Next())
                if (!q->FieldAsString("stored").empty())
                    rows.emplace_back(q->FieldAsInteger("id"), q->FieldAsString("stored"));
        }
        for (const auto& [id, stored] : rows) {
            IMDatabase->ExecSQL(
                std::string("update ") + c.Table + " set " + c.Column + " = :stored where " +
                    c.Key + " = :id",
                {{"stored", newCipher.Encrypt(oldCipher.Decrypt(stored))}, {"id", id}});
            ++count;
        }
    }
    WritePrivateFile(conf, WithOutsideSetting(oldConf, "CipherPassPhrase", phrase));
    try {
        transaction.Commit();
    } catch (...) {
        if (hadConf)
            WritePrivateFile(conf, oldConf);
        else
            std::filesystem::remove(conf);
        throw;
    }
    IMGeneralInfo->CipherPassPhrase = phrase;
    out << "Pass phrase changed in " << conf << "; " << count
        << " stored passwords re-encrypted. Restart a running service so that it uses the new "
           "phrase.\n";
    return 0;
}

// Every command names the options it takes; anything else is a mistake worth saying.
void RefuseUnknownOptions(const TCommandLine& cmd, const std::string& command,
                          const std::string& verb) {
    static const std::vector<std::string> provider = {"name",          "host",       "port",
                                                      "protocol",      "socks-host", "socks-port",
                                                      "socks-version", "socks-user"};
    static const std::vector<std::string> account = {"provider", "robot",     "owner",   "status",
                                                     "active",   "invisible", "password"};
    std::vector<std::string> allowed;
    if (command == "provider" && (verb == "add" || verb == "set")) allowed = provider;
    if (command == "account" && (verb == "add" || verb == "set")) allowed = account;
    if (command == "account" && verb == "add") std::erase(allowed, "password");  // always asked
    if (command == "status") allowed = {"watch"};
    if (command == "passphrase") allowed = {"ask"};
    for (const auto& name : cmd.Switches) {
        if (name == "home" || name == "log-stderr" ||
            std::find(allowed.begin(), allowed.end(), name) != allowed.end())
            continue;
        std::string what = "vesk " + command;
        if (!verb.empty() && command != "settings" && command != "status") what += " " + verb;
        throw EUsage("unknown option --" + name + " for " + what);
    }
}

}  // namespace

std::string DurationText(long long s) {
    std::string text = std::to_string(s % 86400 / 3600) + ":" + std::to_string(s % 3600 / 60) +
                       ":" + std::to_string(s % 60);
    if (s / 86400 >= 1) text = std::to_string(s / 86400) + " day - " + text;
    return text;
}

std::string StatusCellText(std::size_t column, const std::string& text) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return text;
    const long long v = std::stoll(text);
    if (column == 2 && v == 1) return "Yahoo";
    if (column == 3) return StateText(static_cast<std::uint8_t>(v & 0x7F));
    if (column == 6) return DurationText(v);
    return text;
}

namespace {

// "at hh:mm:ss (in 40 s)" for a time in seconds since 1970; the text as it is when not a number.
std::string AttemptTime(const std::string& text) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return text;
    const std::time_t at = static_cast<std::time_t>(std::stoll(text));
    std::tm local{};
    ::localtime_r(&at, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    const auto wait = std::chrono::seconds(std::max<std::time_t>(0, at - std::time(nullptr)));
    return std::string("at ") + clock + " (in " + WaitText(wait) + ")";
}

}  // namespace

std::string StatusTable(const std::vector<std::string>& lines) {
    std::vector<TRow> rows;
    for (const auto& line : lines) {
        TRow cells;
        std::stringstream fields(line);
        for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
        // The window shows a closed robot's state as a bare 7; here it gets its name and, from
        // the eighth field, when the robot tries again.
        std::string next = cells.size() > 7 ? cells[7] : "";
        cells.resize(std::min<std::size_t>(cells.size(), 7));
        for (size_t c = 0; c < cells.size(); ++c) cells[c] = StatusCellText(c, cells[c]);
        if (cells.size() > 3 && cells[3] == "7") cells[3] = "Closed";
        if (cells.size() > 3 && !next.empty()) cells[3] += ", next attempt " + AttemptTime(next);
        rows.push_back(cells);
    }
    std::ostringstream out;
    PrintTable(out,
               {"Robot", "Owner", "Provider", "Status", "Total Message", "Total Block Message",
                "Total Duration"},
               rows);
    return out.str();
}

bool IsAdminCommand(const TCommandLine& cmd) {
    if (cmd.Positional.empty()) return false;
    const std::string& w = cmd.Positional[0];
    return w == "provider" || w == "account" || w == "settings" || w == "status" ||
           w == "passphrase";
}

namespace {

// True for the commands that store something (not list, status or showing the settings).
bool ChangesSomething(const TCommandLine& cmd) {
    const auto& w = cmd.Positional;
    if (w[0] == "settings") return w.size() == 3;
    if (w[0] == "passphrase") return true;
    if (w[0] == "provider" || w[0] == "account")
        return w.size() > 1 && (w[1] == "add" || w[1] == "set" || w[1] == "remove");
    return false;
}

// The command as the log shows it: its words and the names of its options, never their values
// (passwords are never on the command line, but a SOCKS user may be nobody's business).
std::string CommandWords(const TCommandLine& cmd) {
    std::string text = "vesk";
    for (const auto& word : cmd.Positional) text += " " + word;
    for (const auto& name : cmd.Switches)
        if (name != "home" && name != "log-stderr") text += " --" + name;
    return text;
}

int RunAdminCommand(const TCommandLine& cmd, std::istream& in, std::ostream& out,
                    std::ostream& err) {
    const auto& w = cmd.Positional;
    const std::string verb = w.size() > 1 ? w[1] : "";
    try {
        RefuseUnknownOptions(cmd, w[0], verb);
        if (w[0] == "settings") return Settings(cmd, out);
        if (w[0] == "status") return Status(cmd, out);
        if (w[0] == "passphrase") {
            if (verb == "change" && w.size() == 2) return PassPhraseChange(cmd, in, out, err);
            throw EUsage("usage: vesk passphrase change [--ask]");
        }
        if (w[0] == "provider") {
            if (verb == "add") return ProviderAdd(cmd, in, out, err);
            if (verb == "list") return ProviderList(out);
            if (verb == "set" && w.size() == 3) return ProviderSet(cmd, w[2], in, out, err);
            if (verb == "remove" && w.size() == 3)
                return Remove("Providers", "ProviderID", "Name", w[2], out);
            throw EUsage("usage: vesk provider add|list|set|remove ...");
        }
        if (verb == "add") return AccountAdd(cmd, in, out, err);
        if (verb == "list") return AccountList(out);
        if (verb == "set" && w.size() == 3) return AccountSet(cmd, w[2], in, out, err);
        if (verb == "remove" && w.size() == 3)
            return Remove("Accounts", "AccountID", "RobotID", w[2], out);
        throw EUsage("usage: vesk account add|list|set|remove ...");
    } catch (const EUsage& e) {
        err << "vesk: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        err << "vesk: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

int RunAdmin(const TCommandLine& cmd, std::istream& in, std::ostream& out, std::ostream& err) {
    const int code = RunAdminCommand(cmd, in, out, err);
    if (code != 0 || !ChangesSomething(cmd)) return code;
    IMLog("Administration: " + CommandWords(cmd), 0);
    // A running service read its accounts, providers and settings when it started.
    if (cmd.Positional[0] != "passphrase" && Publishing(ProgramDir()))
        out << "The running service uses this after a restart (sudo systemctl restart "
            << kServiceName << "); a reload does not read accounts, providers or settings.\n";
    return code;
}

}  // namespace vesk
