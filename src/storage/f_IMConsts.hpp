#pragma once

// The SQL texts the system runs, and the names of its database file. Values always reach these
// statements as bound parameters.

namespace vesk {

// Below the home.
inline constexpr const char* kDataDir = "data/";
inline constexpr const char* kDatabaseFileName = "VeskDB.db";

// The robot manager: the active accounts with their provider, in key order (PostgreSQL's joins
// keep no order of their own).
inline constexpr const char* SQLActiveAccounts =
    "Select Accounts.AccountID, Accounts.Active, Accounts.RobotID, Accounts.Password, "
    "Accounts.Owner, Accounts.Status, Accounts.TotalBlockMessageNo, Accounts.TotalMessageNo, "
    "Accounts.TotalDuration, Accounts.Invisiable, Providers.Name, Providers.ProviderType, "
    "Providers.Host, Providers.Port, Providers.HttpProxy, Providers.HttpProxyHost, "
    "Providers.HttpProxyPort, Providers.SocksProxy, Providers.SocksProxyHost, "
    "Providers.SocksProxyPort, Providers.SocksProxyVer, Providers.SocksProxyAuth, "
    "Providers.SocksProxyUsername, Providers.SocksProxyPassword, Providers.ProtocolVersion "
    "from Accounts INNER JOIN "
    "Providers ON Accounts.ProviderID = Providers.ProviderID where Active='true' "
    "order by Accounts.AccountID";

// The robot manager at stop: accountid, and what the robot counted since its totals were last
// written (totalblockmessageno, totalmessageno, totalduration). Added, so that instances sharing
// the database never overwrite each other's counts.
inline constexpr const char* SQLAddToAccountTotals =
    "update Accounts SET TotalBlockMessageNo=coalesce(TotalBlockMessageNo, 0) + "
    ":totalblockmessageno, TotalMessageNo=coalesce(TotalMessageNo, 0) + :totalmessageno, "
    "TotalDuration=coalesce(TotalDuration, 0) + :totalduration Where AccountID=:accountid";
// The same for many accounts in one statement (PostgreSQL): ids, blocked, messages, durations
// are array literals of one length.
inline constexpr const char* SQLPostgresAddToAccountsTotals =
    "update Accounts a set TotalBlockMessageNo = coalesce(a.TotalBlockMessageNo, 0) + g.blocked, "
    "TotalMessageNo = coalesce(a.TotalMessageNo, 0) + g.messages, "
    "TotalDuration = coalesce(a.TotalDuration, 0) + g.duration "
    "from unnest(:ids::bigint[], :blocked::bigint[], :messages::bigint[], :durations::bigint[]) "
    "as g(id, blocked, messages, duration) where a.AccountID = g.id";

// The settings store: name.
inline constexpr const char* SQLSelectConfiguration =
    "Select * from Configurations where name=:name";
// name, value.
inline constexpr const char* SQLInsertConfiguration =
    "insert into Configurations (Name,Value) Values(:name , :value )";
// value, name.
inline constexpr const char* SQLUpdateConfiguration =
    "Update Configurations Set Value=:value where name=:name";

// name, value: the first count of a total; another process that stored it first meanwhile gets
// the count added instead.
inline constexpr const char* SQLInsertTotal =
    "insert into Configurations (Name,Value) Values(:name , :value ) on conflict (Name) do "
    "update set Value=CAST(CAST(Configurations.Value AS INTEGER) + CAST(excluded.Value AS "
    "INTEGER) AS TEXT)";

inline constexpr const char* SQLAddToConfiguration =
    "Update Configurations Set Value=CAST(CAST(Value AS INTEGER) + :delta AS TEXT) where "
    "name=:name";

// The broadcast: every user.
inline constexpr const char* SQLSelectUsers = "select * from Users";

// The user watcher: username, provider.
inline constexpr const char* SQLSelectUser =
    "select * from Users where username=:username and provider = :provider";

// The user watcher; FirstEnter keeps what the insert wrote.
inline constexpr const char* SQLUpdateUser =
    "update Users SET Level=:level,FirstSession=:firstsession,LastSession=:lastsession,"
    "TotalDuration=:totalduration, LastDuration=:lastduration ,"
    "TotalBlockMessageNo=:totalblockmessageno ,TotalMessageNo=:totalmessageno , "
    "LastMessageNo=:lastmessageno ,AliceInfo=:aliceinfo,VeskInfo=:veskinfo,Rank=:rank Where "
    "username=:username AND  provider=:provider";

inline constexpr const char* SQLInsertUser =
    "insert into Users (username,Level,Provider,FirstEnter,FirstSession,LastSession,"
    "TotalDuration,LastDuration,TotalBlockMessageNo,TotalMessageNo , LastMessageNo,AliceInfo,"
    "VeskInfo,Rank) VALUES (:username, :level, :provider, :firstenter, :firstsession, "
    ":lastsession, :totalduration, :lastduration,:totalblockmessageno, :totalmessageno , "
    ":lastmessageno,  :aliceinfo , :veskinfo, :rank)";

// The user watcher's saver: the totals (totalduration, totalblockmessageno, totalmessageno) are
// what this process counted since its last write and are added; the other columns are the
// session's and are set. A new row takes the totals as they are, and FirstEnter is written only
// then. One statement whether the row exists or not, so two instances meeting a new user at once
// both count.
inline constexpr const char* SQLAddToUser =
    "insert into Users (username, Level, Provider, FirstEnter, FirstSession, LastSession, "
    "TotalDuration, LastDuration, TotalBlockMessageNo, TotalMessageNo, LastMessageNo, AliceInfo, "
    "VeskInfo, Rank) VALUES (:username, :level, :provider, :firstenter, :firstsession, "
    ":lastsession, :totalduration, :lastduration, :totalblockmessageno, :totalmessageno, "
    ":lastmessageno, :aliceinfo, :veskinfo, :rank) on conflict (username, Provider) do update set "
    "Level=excluded.Level, FirstSession=excluded.FirstSession, "
    "LastSession=excluded.LastSession, "
    "TotalDuration=coalesce(Users.TotalDuration, 0) + excluded.TotalDuration, "
    "LastDuration=excluded.LastDuration, "
    "TotalBlockMessageNo=coalesce(Users.TotalBlockMessageNo, 0) + excluded.TotalBlockMessageNo, "
    "TotalMessageNo=coalesce(Users.TotalMessageNo, 0) + excluded.TotalMessageNo, "
    "LastMessageNo=excluded.LastMessageNo, AliceInfo=excluded.AliceInfo, "
    "VeskInfo=excluded.VeskInfo, Rank=excluded.Rank";

}  // namespace vesk

// ---- The typed store (TIMStore): every other statement on the four tables.

// Every column of both tables, so that a row struct reads whole from one select.
inline constexpr const char* SQLSelectProviders = "select * from Providers order by ProviderID";
// id.
inline constexpr const char* SQLSelectProvider = "select * from Providers where ProviderID=:id";
// key: an id in its text form, or a name.
inline constexpr const char* SQLFindProvider =
    "select ProviderID as id from Providers where CAST(ProviderID AS TEXT)=:key or Name=:key "
    "order by ProviderID";
inline constexpr const char* SQLInsertProvider =
    "insert into Providers (Name, ProviderType, Host, Port, HttpProxy, HttpProxyHost, "
    "HttpProxyPort, SocksProxy, SocksProxyHost, SocksProxyPort, SocksProxyVer, SocksProxyAuth, "
    "SocksProxyUsername, SocksProxyPassword, ProtocolVersion) values (:name, :providertype, "
    ":host, :port, :httpproxy, :httpproxyhost, :httpproxyport, :socksproxy, :socksproxyhost, "
    ":socksproxyport, :socksproxyver, :socksproxyauth, :socksproxyusername, "
    ":socksproxypassword, :protocolversion) returning ProviderID as id";
inline constexpr const char* SQLUpdateProvider =
    "update Providers set Name=:name, ProviderType=:providertype, Host=:host, Port=:port, "
    "HttpProxy=:httpproxy, HttpProxyHost=:httpproxyhost, HttpProxyPort=:httpproxyport, "
    "SocksProxy=:socksproxy, SocksProxyHost=:socksproxyhost, SocksProxyPort=:socksproxyport, "
    "SocksProxyVer=:socksproxyver, SocksProxyAuth=:socksproxyauth, "
    "SocksProxyUsername=:socksproxyusername, SocksProxyPassword=:socksproxypassword, "
    "ProtocolVersion=:protocolversion where ProviderID=:providerid";
inline constexpr const char* SQLDeleteProvider = "delete from Providers where ProviderID=:id";
// id: the accounts that log in through the provider.
inline constexpr const char* SQLProviderAccounts =
    "select AccountID, RobotID from Accounts where ProviderID=:id";

inline constexpr const char* SQLSelectAccounts =
    "select Accounts.*, Providers.Name as ProviderName from Accounts left join Providers on "
    "Accounts.ProviderID = Providers.ProviderID order by AccountID";
inline constexpr const char* SQLSelectAccount =
    "select Accounts.*, Providers.Name as ProviderName from Accounts left join Providers on "
    "Accounts.ProviderID = Providers.ProviderID where AccountID=:id";
inline constexpr const char* SQLFindAccount =
    "select AccountID as id from Accounts where CAST(AccountID AS TEXT)=:key or RobotID=:key "
    "order by AccountID";
inline constexpr const char* SQLInsertAccount =
    "insert into Accounts (Active, RobotID, Password, Owner, Status, TotalBlockMessageNo, "
    "TotalMessageNo, TotalDuration, Invisiable, ProviderID) values (:active, :robotid, "
    ":password, :owner, :status, :totalblockmessageno, :totalmessageno, :totalduration, "
    ":invisiable, :providerid) returning AccountID as id";
inline constexpr const char* SQLUpdateAccount =
    "update Accounts set Active=:active, RobotID=:robotid, Password=:password, Owner=:owner, "
    "Status=:status, TotalBlockMessageNo=:totalblockmessageno, TotalMessageNo=:totalmessageno, "
    "TotalDuration=:totalduration, Invisiable=:invisiable, ProviderID=:providerid where "
    "AccountID=:accountid";
inline constexpr const char* SQLDeleteAccount = "delete from Accounts where AccountID=:id";

inline constexpr const char* SQLSelectConfigurations =
    "select Name, Value from Configurations order by Name";
inline constexpr const char* SQLDeleteConfiguration = "delete from Configurations where name=:name";

inline constexpr const char* SQLDeleteUser =
    "delete from Users where username=:username and provider=:provider";

// ---- The PostgreSQL schema ("vesk db init") is made from home/data/schema.sql (Schema.hpp).
// Booleans stay the texts 'True' and 'False'; this case-insensitive collation, the form of
// SQLite's NOCASE there, lets `Active='true'` select what the editors store and makes user
// names compare as on SQLite.
inline constexpr const char* SQLPostgresCollation =
    "CREATE COLLATION IF NOT EXISTS vesk_nocase (provider = icu, locale = 'und-u-ks-level2', "
    "deterministic = false)";

// ---- Moving a home ("vesk db copy"): the columns copied of each table, in key order.
struct TTableColumns {
    const char* Table;
    const char* Key;  // the column rows are ordered by
    const char* Columns;
};
inline constexpr TTableColumns kCopiedTables[] = {
    {"Providers", "ProviderID",
     "ProviderID, Name, ProviderType, Host, Port, HttpProxy, HttpProxyHost, HttpProxyPort, "
     "SocksProxy, SocksProxyHost, SocksProxyPort, SocksProxyVer, SocksProxyAuth, "
     "SocksProxyUsername, SocksProxyPassword, ProtocolVersion"},
    {"Accounts", "AccountID",
     "AccountID, Active, RobotID, Password, Owner, Status, TotalBlockMessageNo, TotalMessageNo, "
     "TotalDuration, Invisiable, ProviderID"},
    {"Configurations", "Name", "Name, Value"},
    {"Users", "username, Provider",
     "username, Level, Provider, FirstEnter, FirstSession, LastSession, TotalDuration, "
     "LastDuration, TotalBlockMessageNo, TotalMessageNo, LastMessageNo, AliceInfo, VeskInfo, "
     "Rank"},
};
inline constexpr const char* SQLCountAccounts = "select count(*) as n from Accounts";
// After rows came with their keys, new rows continue above them.
inline constexpr const char* SQLPostgresResetProviderKeys =
    "select setval(pg_get_serial_sequence('providers', 'providerid'), "
    "coalesce(max(ProviderID), 0) + 1, false) from Providers";
inline constexpr const char* SQLPostgresResetAccountKeys =
    "select setval(pg_get_serial_sequence('accounts', 'accountid'), "
    "coalesce(max(AccountID), 0) + 1, false) from Accounts";
// Every stored password: the accounts' and the SOCKS proxies'.
inline constexpr const char* SQLStoredPasswords =
    "select Password as stored from Accounts union all select SocksProxyPassword from Providers";

// ---- A fleet (PostgreSQL only): instances with heartbeats, and one lease per account, with
// times in the database's own clock. Made by "vesk db init"; :lease is seconds.
// The process behind an instance's name (a random token) and the digest of its operator code;
// schema version 3.
inline constexpr const char* SQLPostgresInstanceColumns =
    "ALTER TABLE Instances ADD COLUMN IF NOT EXISTS Token TEXT, "
    "ADD COLUMN IF NOT EXISTS Digest TEXT";
inline constexpr const char* SQLPostgresFleetSchema[] = {
    "CREATE TABLE IF NOT EXISTS Instances (Name TEXT PRIMARY KEY, "
    "Heartbeat TIMESTAMPTZ NOT NULL, Robots INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS Leases (AccountID BIGINT PRIMARY KEY, Instance TEXT NOT NULL, "
    "Expires TIMESTAMPTZ NOT NULL)",
    // Every lease is rewritten every round: room on each page keeps the new version beside the
    // old one, so the key's index is left alone and little is left for the vacuum.
    "ALTER TABLE Leases SET (fillfactor = 50)",
    SQLPostgresInstanceColumns,
};
// name, robots, token, previous, digest, lease: the heartbeat of the process whose token the row
// holds (or its predecessor in the same home, or any once the row's heartbeat is older than a
// lease). No row back: another live process runs under this name.
inline constexpr const char* SQLHeartbeat =
    "insert into Instances (Name, Heartbeat, Robots, Token, Digest) "
    "values (:name, now(), :robots, :token, :digest) "
    "on conflict (Name) do update set Heartbeat = now(), Robots = excluded.Robots, "
    "Token = excluded.Token, Digest = excluded.Digest "
    "where Instances.Token is null or Instances.Token in (:token::text, :previous::text) "
    "or Instances.Heartbeat <= now() - make_interval(secs => :lease) returning Name";
// name: seconds since the heartbeat of the instance's row (none: no row).
inline constexpr const char* SQLInstanceAge =
    "select extract(epoch from now() - Heartbeat)::double precision as age from Instances "
    "where Name = :name";
// lease: instances whose heartbeat is younger than the lease time are alive; leased: the leases
// still valid, so the accounts without one are about accounts - leased (a claim finds nothing
// when that is 0).
// active: the active accounts when the caller knows them (from the digest), else NULL: counted.
inline constexpr const char* SQLFairShare =
    "select coalesce(:active::bigint, (select count(*) from Accounts where Active = 'true')) "
    "as accounts, "
    "(select count(*) from Instances where Heartbeat > now() - make_interval(secs => :lease)) "
    "as instances, (select count(*) from Leases where Expires > now()) as leased";
// Whatever the planner believes of the tables' sizes (fresh tables have no statistics), the
// claim below joins them in one pass each instead of scanning the leases once per account.
inline constexpr const char* SQLClaimPlan = "set local enable_nestloop = off";
// name, lease: every unexpired lease of the instance in one statement; the ids still held.
inline constexpr const char* SQLRenewLeases =
    "update Leases set Expires = now() + make_interval(secs => :lease) where Instance = :name "
    "and Expires > now() returning AccountID";
// name, lease, count: free or expired leases of active accounts. Row locks skip what another
// instance is claiming at the same moment, and the conflict clause never takes a lease that
// is still valid.
inline constexpr const char* SQLClaimLeases =
    "with free as (select a.AccountID from Accounts a where a.Active = 'true' and not exists "
    "(select 1 from Leases l where l.AccountID = a.AccountID and l.Expires > now()) "
    "order by a.AccountID limit :count for update of a skip locked) "
    "insert into Leases (AccountID, Instance, Expires) "
    "select AccountID, :name, now() + make_interval(secs => :lease) from free "
    "on conflict (AccountID) do update set Instance = excluded.Instance, "
    "Expires = excluded.Expires where Leases.Expires <= now() returning AccountID";
// name, ids (an array literal).
inline constexpr const char* SQLReleaseLease =
    "delete from Leases where Instance = :name and AccountID = any(:ids::bigint[])";
inline constexpr const char* SQLReleaseLeases = "delete from Leases where Instance = :name";
// What the robots are made from: every account with its provider, totals left out. A round
// whose leases and this digest did not change has nothing to take in.
// The providers are taken whole once, not once per account: a fleet's every instance runs this
// every round.
inline constexpr const char* SQLAccountsDigest =
    "select md5(coalesce(string_agg(concat_ws('|', a.AccountID, a.Active, a.RobotID, a.Password, "
    "a.Owner, a.Status, a.Invisiable, a.ProviderID), ',' order by a.AccountID), '') || "
    "(select coalesce(string_agg(p::text, ',' order by p.ProviderID), '') from Providers p)) "
    "as digest, count(*) filter (where a.Active = 'true') as active from Accounts a";
// name: an instance that stops cleanly gives back its leases and leaves the live count at once.
inline constexpr const char* SQLRetireInstance =
    "with released as (delete from Leases where Instance = :name), "
    "forgotten as (delete from FleetStatus where Instance = :name) "
    "delete from Instances where Name = :name";

// ---- The fleet's status (PostgreSQL only): the robots each instance runs and their state, kept
// by each instance. Two rows of one account (one instance logging it out, another in) may stand
// side by side. Made by "vesk db init", and by the schema upgrade to version 2 in older
// databases.
inline constexpr const char* SQLPostgresFleetStatusTable =
    "CREATE TABLE IF NOT EXISTS FleetStatus (Instance TEXT NOT NULL, AccountID BIGINT NOT NULL, "
    "Robot TEXT NOT NULL, State INTEGER NOT NULL, PRIMARY KEY (Instance, AccountID))";
// instance, ids (an array literal): the rows of robots the instance no longer runs.
inline constexpr const char* SQLFleetStatusForget =
    "delete from FleetStatus where Instance = :instance::text and "
    "AccountID not in (select unnest(:ids::bigint[]))";
// instance, ids, robots, states (array literals of one length): the rows that are new or changed;
// an unchanged row is not written again, so a quiet fleet writes nothing.
inline constexpr const char* SQLFleetStatusPublish =
    "insert into FleetStatus (Instance, AccountID, Robot, State) "
    "select :instance::text, n.id, n.robot, n.state "
    "from unnest(:ids::bigint[], :robots::text[], :states::integer[]) as n(id, robot, state) "
    "left join FleetStatus f on f.Instance = :instance::text and f.AccountID = n.id "
    "where f.AccountID is null or f.Robot <> n.robot or f.State <> n.state "
    "on conflict (Instance, AccountID) do update set Robot = excluded.Robot, "
    "State = excluded.State";
// Every published row with its instance's heartbeat age in seconds (null: no heartbeat row),
// then the active accounts that no instance publishes.
inline constexpr const char* SQLFleetStatusRobots =
    "select s.AccountID, s.Robot, s.Instance, s.State, "
    "extract(epoch from now() - i.Heartbeat)::double precision as age from FleetStatus s "
    "left join Instances i on i.Name = s.Instance "
    "union all select a.AccountID, a.RobotID, null, null, null from Accounts a "
    "where a.Active = 'true' and not exists (select 1 from FleetStatus s "
    "where s.AccountID = a.AccountID) order by 2, 3";
inline constexpr const char* SQLFleetInstances =
    "select Name, Robots, extract(epoch from now() - Heartbeat)::double precision as age, "
    "coalesce(Digest, '') as digest from Instances order by Name";
// Instances silent for a day are gone for good: their rows, leases and status go.
inline constexpr const char* SQLFleetForgetSilent =
    "with gone as (delete from Instances where Heartbeat < now() - interval '1 day' "
    "returning Name), "
    "leases as (delete from Leases where Instance in (select Name from gone)), "
    "status as (delete from FleetStatus where Instance in (select Name from gone)) "
    "select count(*) as n from gone";
