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
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/YmsgWire.hpp"
#include "core/f_IMAccount.hpp"
#include "shell/CommandTable.hpp"
#include "shell/ProgramDir.hpp"
#include "shell/ServiceUnit.hpp"
#include "shell/StartUp.hpp"
#include "shell/f_MainSrv.hpp"
#include "storage/FileLock.hpp"
#include "storage/FileModes.hpp"
#include "storage/Logger.hpp"
#include "storage/PassPhrase.hpp"
#include "storage/StatusLine.hpp"
#include "storage/TextCase.hpp"
#include "storage/f_IMCryptography.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMFleetStatus.hpp"
#include "storage/f_IMGeneralInfo.hpp"
#include "storage/f_IMStore.hpp"
#include "storage/f_SharedMemory.hpp"

namespace vesk {
namespace {

using TRow = std::vector<std::string>;

const char* Bool(bool b) {
    return b ? "True" : "False";
}

// Upper and lower case count the same. Empty text is refused, which is why a bare --invisible is
// handled by its caller.
bool ParseBool(const std::string& text) {
    std::string t = Utf8Lower(text);
    if (t == "true" || t == "yes" || t == "1" || t == "on") return true;
    if (t == "false" || t == "no" || t == "0" || t == "off") return false;
    throw EUsage("expected true or false, got \"" + text + "\"");
}

// Both bounds are allowed values. The count of characters read catches trailing text: for "80x"
// stoll returns 80 but used is 2 and the size is 3. A text that is no number, or too large for
// long long, throws in stoll and ends with used at 0.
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

// Reads one line; the prompt goes to err so that out holds only the command's result. At the end
// of input the secret is empty.
std::string ReadSecret(std::istream& in, std::ostream& err, const std::string& prompt) {
    std::string secret;
    // Prompt and echo matter only when the secret is typed. A pipe, a file or another stream
    // passed as in is read without touching the terminal.
    const bool terminal = &in == &std::cin && ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        err << prompt << std::flush;
        ::tcgetattr(STDIN_FILENO, &saved);
        // Only ECHO is cleared in a copy, so the saved settings can be put back as they were once
        // the line is read.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::getline(in, secret);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The Enter key was not echoed either, so the line is ended here.
        err << "\n";
    }
    // A line that ends in CR LF keeps its CR after getline; it is not part of the secret.
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return secret;
}

// Each column is as wide as its longest cell or heading. Cells beyond the headings are ignored,
// and a row that is too short prints blanks.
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
            // Two blanks separate the columns: in a column of width 2, the cell "7" is followed by
            // 2 - 1 + 2 = 3 blanks. The subtraction cannot go below zero, since the widths were
            // measured on these same rows. The last column gets no padding.
            if (c + 1 < heads.size()) out << std::string(width[c] - cell.size() + 2, ' ');
        }
        out << "\n";
    };
    line(heads);
    for (const auto& r : rows) line(r);
}

// An option given with an empty value counts as missing.
std::string Require(const TCommandLine& cmd, const std::string& name) {
    if (!cmd.Has(name) || cmd.Value(name).empty()) throw EUsage("--" + name + " is required");
    return cmd.Value(name);
}

// A password stored while vesk.conf names no pass phrase would be encrypted with the built-in
// one, which anyone can look up.
void RequirePassPhrase() {
    RequireConfiguredPassPhrase(ProgramDir());
}

// ---- providers

// Applies the options given; asks for the SOCKS password when --socks-user names a user.
void ApplyProviderOptions(const TCommandLine& cmd, TProviderRow& p, std::istream& in,
                          std::ostream& err) {
    if (cmd.Has("name")) p.Name = Require(cmd, "name");
    if (cmd.Has("host")) p.Host = Require(cmd, "host");
    if (cmd.Has("port"))
        p.Port = std::to_string(ParseInteger(Require(cmd, "port"), 1, 65535, "--port"));
    if (cmd.Has("protocol"))
        p.ProtocolVersion = ParseInteger(Require(cmd, "protocol"), 0, 65535, "--protocol");
    if (cmd.Has("socks-host")) {
        p.SocksProxy = true;
        p.SocksProxyHost = Require(cmd, "socks-host");
    }
    if (cmd.Has("socks-port"))
        p.SocksProxyPort =
            std::to_string(ParseInteger(Require(cmd, "socks-port"), 1, 65535, "--socks-port"));
    if (cmd.Has("socks-version"))
        p.SocksProxyVer = ParseInteger(cmd.Value("socks-version"), 4, 5, "--socks-version") == 5;
    if (cmd.Has("socks-user")) p.SocksProxyUsername = cmd.Value("socks-user");
    if (!p.SocksProxy &&
        (cmd.Has("socks-port") || cmd.Has("socks-version") || cmd.Has("socks-user")))
        throw EUsage("the SOCKS options need a proxy: --socks-host");
    if (p.SocksProxy && p.SocksProxyPort.empty()) throw EUsage("--socks-port is required");
    if (!p.SocksProxyUsername.empty() && p.SocksProxyVer != 1)
        throw EUsage("SOCKS user names need --socks-version 5");
    p.SocksProxyAuth = !p.SocksProxyUsername.empty();
    if (!p.SocksProxyAuth)
        p.SocksProxyPassword.clear();
    else if (cmd.Has("socks-user")) {
        RequirePassPhrase();
        p.SocksProxyPassword = ReadSecret(in, err, "SOCKS password: ");
    }
}

int ProviderAdd(TIMStore& store, const TCommandLine& cmd, std::istream& in, std::ostream& out,
                std::ostream& err) {
    Require(cmd, "name");
    Require(cmd, "host");
    Require(cmd, "port");
    TProviderRow p;
    ApplyProviderOptions(cmd, p, in, err);
    const std::int64_t id = store.AddProvider(p);
    out << "Provider " << id << " added.\n";
    return 0;
}

int ProviderSet(TIMStore& store, const TCommandLine& cmd, const std::string& key, std::istream& in,
                std::ostream& out, std::ostream& err) {
    TProviderRow p = store.LoadProvider(store.FindProvider(key));
    // A SOCKS user left from an earlier edit without authentication is no user.
    if (!p.SocksProxyAuth) p.SocksProxyUsername.clear();
    ApplyProviderOptions(cmd, p, in, err);
    store.UpdateProvider(p);
    out << "Provider " << p.ProviderID << " saved.\n";
    return 0;
}

int ProviderList(TIMStore& store, std::ostream& out) {
    std::vector<TRow> rows;
    for (const TProviderRow& p : store.LoadProviders()) {
        std::string socks = "-";
        if (p.SocksProxy) {
            socks = std::string(p.SocksProxyVer == 1 ? "SOCKS 5 " : "SOCKS 4 ") + p.SocksProxyHost +
                    ":" + p.SocksProxyPort;
            if (p.SocksProxyAuth) socks += " user " + p.SocksProxyUsername;
        }
        // A protocol version of 0 or less stands for the built-in YMSGVersion, so the table shows
        // the number of that version.
        rows.push_back(
            {std::to_string(p.ProviderID), p.Name,
             p.ProviderType == 1 ? "Yahoo" : std::to_string(p.ProviderType), p.Host + ":" + p.Port,
             std::to_string(p.ProtocolVersion > 0 ? p.ProtocolVersion : std::int64_t{YMSGVersion}),
             socks});
    }
    PrintTable(out, {"ID", "Name", "Type", "Server", "Protocol", "Proxy"}, rows);
    return 0;
}

// ---- accounts

void ApplyAccountOptions(TIMStore& store, const TCommandLine& cmd, TAccountRow& a) {
    // The key is resolved to the provider's ID, and that ID is what the account row holds.
    if (cmd.Has("provider")) a.ProviderID = store.FindProvider(cmd.Value("provider"));
    if (cmd.Has("robot")) a.RobotID = cmd.Value("robot");
    if (cmd.Has("owner")) a.Owner = cmd.Value("owner");
    if (cmd.Has("status")) a.Status = cmd.Value("status");
    if (cmd.Has("active")) a.Active = ParseBool(cmd.Value("active"));
    // A bare --invisible means true, whereas --active must have a value because ParseBool refuses
    // empty text.
    if (cmd.Has("invisible"))
        a.Invisiable = cmd.Value("invisible").empty() || ParseBool(cmd.Value("invisible"));
}

int AccountAdd(TIMStore& store, const TCommandLine& cmd, std::istream& in, std::ostream& out,
               std::ostream& err) {
    TAccountRow a;
    Require(cmd, "provider");
    Require(cmd, "robot");
    Require(cmd, "owner");
    ApplyAccountOptions(store, cmd, a);
    RequirePassPhrase();
    a.Password = ReadSecret(in, err, "Password for " + a.RobotID + ": ");
    const std::int64_t id = store.AddAccount(a);
    out << "Account " << id << " added.\n";
    return 0;
}

int AccountSet(TIMStore& store, const TCommandLine& cmd, const std::string& key, std::istream& in,
               std::ostream& out, std::ostream& err) {
    if (cmd.Has("password")) RequirePassPhrase();
    TAccountRow a = store.LoadAccount(store.FindAccount(key));
    ApplyAccountOptions(store, cmd, a);
    if (cmd.Has("password")) a.Password = ReadSecret(in, err, "Password for " + a.RobotID + ": ");
    store.UpdateAccount(a);
    out << "Account " << a.AccountID << " saved; its totals start again from 0.\n";
    return 0;
}

int AccountList(TIMStore& store, std::ostream& out) {
    std::vector<TRow> rows;
    for (const TAccountRow& a : store.LoadAccounts())
        rows.push_back({std::to_string(a.AccountID), Bool(a.Active), a.RobotID, a.Owner,
                        a.ProviderName, a.Status, std::to_string(a.TotalMessageNo),
                        std::to_string(a.TotalBlockMessageNo), DurationText(a.TotalDuration)});
    PrintTable(out,
               {"ID", "Active", "Robot", "Owner", "Provider", "Status", "Total Message",
                "Total Block Message", "Total Duration"},
               rows);
    return 0;
}

// ---- settings

int Settings(const TCommandLine& cmd, std::ostream& out) {
    const auto& words = cmd.Positional;
    if (words.size() == 1) {
        for (const TSettingKey& key : SettingKeys())
            out << key.Name << " = " << SettingValueText(*IMGeneralInfo, key) << "\n";
        return 0;
    }
    if (words.size() != 3) throw EUsage("usage: vesk settings [KEY VALUE]");
    const TSettingKey* key = FindSettingKey(words[1]);
    if (!key) throw EUsage("no setting \"" + words[1] + "\"; vesk --help lists them");
    try {
        SetSettingFromText(*IMGeneralInfo, *key, words[2]);
    } catch (const ESettingValue& e) {
        throw EUsage(e.what());
    }
    // Written now, so success is told only once it is stored.
    IMGeneralInfo->SaveSettings();
    out << key->Name << " = " << SettingValueText(*IMGeneralInfo, *key) << "\n";
    return 0;
}

// ---- status

// "12 s ago", "2 min 5 s ago": whole seconds, as a person reads a heartbeat.
std::string AgeText(double seconds) {
    // The fraction is cut off and a negative age counts as 0: 59.9 gives "59 s ago", -2 gives "0 s
    // ago".
    const auto whole = static_cast<long long>(std::max(0.0, seconds));
    if (whole < 60) return std::to_string(whole) + " s ago";
    return WaitText(std::chrono::seconds(whole)) + " ago";
}

// Repeats show once, or every second with a cleared screen under --watch; show's code is the
// command's.
int Repeat(const TCommandLine& cmd, std::ostream& out, const std::function<int()>& show) {
    const bool watch = cmd.Has("watch");
    for (;;) {
        // The sequences move the cursor to the top left and clear the screen, so each round
        // replaces the one before.
        if (watch) out << "\x1b[H\x1b[2J";
        const int code = show();
        out << std::flush;
        // Under --watch the loop has no exit of its own: it goes on until the process ends or show
        // throws.
        if (!watch) return code;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// Every robot of a fleet with the instance that runs it, from the database.
int FleetRobots(const TCommandLine& cmd, std::ostream& out) {
    TIMFleetStatus fleet(*IMDatabase);
    return Repeat(cmd, out, [&] {
        // Built anew in each round, so that --watch shows the present rows.
        std::vector<TRow> rows;
        bool anyLive = false;
        for (const TFleetRobotRow& r : fleet.Robots()) {
            anyLive = anyLive || r.Live;
            rows.push_back({r.Robot, r.Instance.empty() ? "-" : r.Instance, FleetStateText(r)});
        }
        PrintTable(out, {"Robot", "Instance", "Status"}, rows);
        // Exit code 0 means at least one robot is on a live instance; 3 means none is, the same
        // code Status gives when the local service is not running.
        if (anyLive) return 0;
        out << "No instance of the fleet runs robots now.\n";
        return 3;
    });
}

int Fleet(const TCommandLine& cmd, std::ostream& out) {
    if (IMDatabase->Kind() != TDatabaseKind::PostgreSQL)
        throw EUsage("vesk fleet needs a home whose database is PostgreSQL (see vesk db init)");
    TIMFleetStatus fleet(*IMDatabase);
    const auto& w = cmd.Positional;
    if (w.size() > 1) {
        if (w[1] != "forget" || w.size() != 3) throw EUsage("usage: vesk fleet [forget NAME]");
        for (const TFleetInstanceRow& i : fleet.Instances()) {
            if (i.Name != w[2]) continue;
            if (i.Live)
                throw EUsage("Instance " + i.Name + " is running (heartbeat " +
                             AgeText(i.HeartbeatAge) + "); stop it first");
            fleet.Forget(i.Name);
            out << "Instance " << i.Name << " forgotten.\n";
            return 0;
        }
        throw EUsage("No instance " + w[2] + " in the fleet");
    }
    // An instance silent for a day is a machine gone for good.
    fleet.ForgetSilent();
    return Repeat(cmd, out, [&] {
        std::vector<TRow> rows;
        std::set<std::string> digests;
        for (const TFleetInstanceRow& i : fleet.Instances()) {
            rows.push_back({i.Name, AgeText(i.HeartbeatAge), std::to_string(i.Robots),
                            i.Live ? "Running" : "Silent", i.Digest.empty() ? "-" : i.Digest});
            if (i.Live && !i.Digest.empty()) digests.insert(i.Digest);
        }
        PrintTable(out, {"Instance", "Heartbeat", "Robots", "State", "Code"}, rows);
        if (digests.size() > 1)
            out << "The running instances differ in their script, bot or plug-in: give every "
                   "machine the same ones.\n";
        return 0;
    });
}

int Status(const TCommandLine& cmd, std::ostream& out) {
    // A fleet's robots run on several machines: the database knows them all; --local shows
    // this machine's status block.
    if (!cmd.Has("local") && IMDatabase && IMDatabase->Kind() == TDatabaseKind::PostgreSQL)
        return FleetRobots(cmd, out);
    const std::string& home = ProgramDir();
    const bool watch = cmd.Has("watch");
    std::unique_ptr<TSharedMemStringList> block;
    do {
        if (!RobotsPublishing(home)) {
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

// On a fleet's database every running instance opens the passwords with the phrase of its own
// vesk.conf: after a change none of them could. The change waits until they are stopped.
void RefuseWhileInstancesRun() {
    if (IMDatabase->Kind() != TDatabaseKind::PostgreSQL) return;
    std::string running;
    for (const TFleetInstanceRow& i : TIMFleetStatus(*IMDatabase).Instances())
        if (i.Live) running += (running.empty() ? "" : ", ") + i.Name;
    if (!running.empty())
        throw std::runtime_error(
            "instances of the fleet are running (" + running +
            "): stop them first, then change the pass phrase and copy CipherPassPhrase from "
            "this vesk.conf to every machine's before starting them again");
}

int PassPhraseChange(const TCommandLine& cmd, std::istream& in, std::ostream& out,
                     std::ostream& err) {
    RefuseWhileInstancesRun();
    const TPassPhraseChange done = ChangePassPhrase(*IMDatabase, ProgramDir(), [&] {
        const std::string phrase =
            cmd.Has("ask") ? ReadSecret(in, err, "New pass phrase: ") : RandomPassPhrase();
        if (phrase.empty() || phrase != TrimControl(phrase) ||
            phrase.find_first_of(";#\r\n") != std::string::npos)
            throw EUsage(
                "a pass phrase must not be empty, start or end with blanks, or hold ; or #");
        return phrase;
    });
    IMGeneralInfo->CipherPassPhrase = done.PassPhrase;
    IMGeneralInfo->PendingCipherPassPhrase.clear();
    if (done.Resumed)
        out << "An interrupted pass phrase change was finished in " << done.ConfFile << "; "
            << done.Count
            << " stored passwords re-encrypted. Run the command again to change the phrase once "
               "more.\n";
    else
        out << "Pass phrase changed in " << done.ConfFile << "; " << done.Count
            << " stored passwords re-encrypted. Restart a running service so that it uses the "
               "new phrase.\n";
    return 0;
}

}  // namespace

std::string FleetStateText(const TFleetRobotRow& r) {
    if (r.Instance.empty()) return "Not running";
    std::string text = StateWords(static_cast<std::uint8_t>(r.State & 0x7F));
    if (r.Live) return text;
    // The instance stopped beating: what it said last, and since when.
    return "Instance silent" +
           (r.HeartbeatAge >= 0
                ? " for " + WaitText(std::chrono::seconds(static_cast<long long>(r.HeartbeatAge)))
                : std::string()) +
           " (last: " + (text.empty() ? "Loaded" : text) + ")";
}

bool RobotsPublishing(const std::string& home) {
    try {
        TFileLock lock(StatusLockFile(home));
        if (!lock.TryLock()) return true;
        lock.Unlock();
    } catch (const std::exception&) {
        // No lock file can be made: nothing can be publishing either.
    }
    return false;
}

std::string SettingsHelp() {
    std::size_t width = 0;
    for (const TSettingKey& key : SettingKeys()) width = std::max(width, key.Name.size());
    std::string text;
    for (const TSettingKey& key : SettingKeys()) {
        text += "  " + std::string(key.Name) + std::string(width - key.Name.size() + 2, ' ') +
                std::string(key.Meaning) + "\n";
        text += std::string(width + 4, ' ') + SettingRangeText(key);
        if (key.Kind != TSettingKind::Total) text += "; default " + SettingDefaultText(key);
        text += "\n";
    }
    return text;
}

// Hours, minutes and seconds are written without leading zeros, and days appear only from one full
// day: 93784 is 86400 + 7200 + 180 + 4 and gives "1 day - 2:3:4".
std::string DurationText(long long s) {
    std::string text = std::to_string(s % 86400 / 3600) + ":" + std::to_string(s % 3600 / 60) +
                       ":" + std::to_string(s % 60);
    if (s / 86400 >= 1) text = std::to_string(s / 86400) + " day - " + text;
    return text;
}

std::string StatusCellText(std::size_t column, const std::string& text) {
    // Eighteen digits always fit in a long long, so stoll cannot overflow. Text with a sign, a
    // letter or more digits comes back as it is.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return text;
    const long long v = std::stoll(text);
    // Columns count from 0: 2 is the provider, 3 the state and 6 the duration. Numbers in the
    // other columns stay as they are.
    if (column == 2 && v == 1) return "Yahoo";
    // Only the low seven bits hold the state: 131 is read as 3.
    if (column == 3) return StateText(static_cast<std::uint8_t>(v & 0x7F));
    if (column == 6) return DurationText(v);
    return text;
}

namespace {

// "at hh:mm:ss (in 40 s)" for a time in seconds since 1970; the text as it is when not a number.
std::string AttemptTime(const std::string& text) {
    // The same test as in StatusCellText: digits only, and few enough for stoll.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return text;
    const std::time_t at = static_cast<std::time_t>(std::stoll(text));
    std::tm local{};
    ::localtime_r(&at, &local);
    // The text is eight characters and a closing null, so it fits. The hour is in this machine's
    // local time zone.
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    // A time already past gives a wait of 0, not a negative one.
    const auto wait = std::chrono::seconds(std::max<std::time_t>(0, at - std::time(nullptr)));
    return std::string("at ") + clock + " (in " + WaitText(wait) + ")";
}

}  // namespace

std::string StatusTable(const std::vector<std::string>& lines) {
    std::vector<TRow> rows;
    for (const auto& text : lines) {
        // A line torn by a write under way is shown at the next read.
        const std::optional<TStatusLine> line = ParseStatusLine(text);
        if (!line) continue;
        TRow cells = StatusLineCells(*line);
        for (size_t c = 0; c < cells.size(); ++c) cells[c] = StatusCellText(c, cells[c]);
        if (!line->ProviderName.empty()) cells[2] = line->ProviderName;
        // The window shows a closed or refused robot's state as its code; here it gets its
        // words and, from the eighth field, when the robot logs in.
        const auto state = static_cast<std::uint8_t>(line->State & 0x7F);
        cells[3] = StateWords(state);
        if (line->NextAttempt > 0) {
            const std::string at = "login " + AttemptTime(std::to_string(line->NextAttempt));
            if (cells[3].empty())
                cells[3] = "Waiting, " + at;
            else if (IsRefusal(state))
                cells[3] += ", waiting for an edit of its account or " + at;
            else
                cells[3] += ", waiting, " + at;
        }
        rows.push_back(cells);
    }
    std::ostringstream out;
    PrintTable(out,
               {"Robot", "Owner", "Provider", "Status", "Total Message", "Total Block Message",
                "Total Duration"},
               rows);
    return out.str();
}

// Must be true before RunAdmin is called: the code behind it reads the first word without checking
// that there is one, and treats a word it does not know as account.
bool IsAdminCommand(const TCommandLine& cmd) {
    if (cmd.Positional.empty()) return false;
    const std::string& w = cmd.Positional[0];
    return w == "provider" || w == "account" || w == "settings" || w == "status" || w == "fleet" ||
           w == "passphrase";
}

namespace {

// True for the commands that store something (not list, status or showing the settings).
bool ChangesSomething(const TCommandLine& cmd) {
    // Looks at the words only, so it also holds for a malformed command; RunAdmin tests the exit
    // code first.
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
    // Positional words are logged whole, including the new value of a setting, so a secret must
    // not become a positional word.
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
        RefuseUnknownOptions(cmd);
        if (w[0] == "settings") return Settings(cmd, out);
        if (w[0] == "status") return Status(cmd, out);
        if (w[0] == "fleet") return Fleet(cmd, out);
        if (w[0] == "passphrase") {
            if (verb == "change" && w.size() == 2) return PassPhraseChange(cmd, in, out, err);
            throw EUsage("usage: vesk passphrase change [--ask]");
        }
        TIMStore store(*IMDatabase, IMGeneralInfo->PassPhrases());
        if (w[0] == "provider") {
            if (verb == "add") return ProviderAdd(store, cmd, in, out, err);
            if (verb == "list") return ProviderList(store, out);
            if (verb == "set" && w.size() == 3) return ProviderSet(store, cmd, w[2], in, out, err);
            if (verb == "remove" && w.size() == 3) {
                const std::int64_t id = store.FindProvider(w[2]);
                store.RemoveProvider(id);
                out << "Providers row " << id << " removed.\n";
                return 0;
            }
            throw EUsage("usage: vesk provider add|list|set|remove ...");
        }
        if (verb == "add") return AccountAdd(store, cmd, in, out, err);
        if (verb == "list") return AccountList(store, out);
        if (verb == "set" && w.size() == 3) return AccountSet(store, cmd, w[2], in, out, err);
        if (verb == "remove" && w.size() == 3) {
            const std::int64_t id = store.FindAccount(w[2]);
            store.RemoveAccount(id);
            out << "Accounts row " << id << " removed.\n";
            return 0;
        }
        throw EUsage("usage: vesk account add|list|set|remove ...");
    } catch (const EUsage& e) {
        err << "vesk: " << e.what() << "\n";
        return 2;
    } catch (const EStoreKey& e) {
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
    IMLog("Administration: " + CommandWords(cmd));
    // A running service reads accounts and providers again at a reload, settings at its start.
    const std::string& what = cmd.Positional[0];
    if (what == "passphrase" || !RobotsPublishing(ProgramDir())) return code;
    if (what == "settings")
        out << "The running service uses this after a restart (sudo systemctl restart "
            << ServiceUnitFor(ProgramDir()) << ").\n";
    else
        out << "The running service takes this in at its next reload (sudo systemctl reload "
            << ServiceUnitFor(ProgramDir()) << "); its other robots stay online.\n";
    return code;
}

}  // namespace vesk
