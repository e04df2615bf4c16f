#pragma once

// The SQL texts the system runs, and the names of its database file. Values always reach these
// statements as bound parameters.

namespace vesk {

// Below the home.
inline constexpr const char* kDataDir = "data/";
inline constexpr const char* kDatabaseFileName = "VeskDB.db";

// The robot manager: the active accounts with their provider.
inline constexpr const char* SQLActiveAccounts =
    "Select Accounts.AccountID, Accounts.Active, Accounts.RobotID, Accounts.Password, "
    "Accounts.Owner, Accounts.Status, Accounts.TotalBlockMessageNo, Accounts.TotalMessageNo, "
    "Accounts.TotalDuration, Accounts.Invisiable, Providers.Name, Providers.ProviderType, "
    "Providers.Host, Providers.Port, Providers.HttpProxy, Providers.HttpProxyHost, "
    "Providers.HttpProxyPort, Providers.SocksProxy, Providers.SocksProxyHost, "
    "Providers.SocksProxyPort, Providers.SocksProxyVer, Providers.SocksProxyAuth, "
    "Providers.SocksProxyUsername, Providers.SocksProxyPassword, Providers.ProtocolVersion "
    "from Accounts INNER JOIN "
    "Providers ON Accounts.ProviderID = Providers.ProviderID where Active='true'";

// The robot manager at stop: accountid, totalblockmessageno, totalmessageno, totalduration.
inline constexpr const char* SQLUpdateAccountTotals =
    "update Accounts SET TotalBlockMessageNo=:totalblockmessageno,TotalMessageNo=:totalmessageno,"
    "TotalDuration=:totalduration Where AccountID=:accountid";

// The settings store: name.
inline constexpr const char* SQLSelectConfiguration =
    "Select * from Configurations where name=:name";
// name, value.
inline constexpr const char* SQLInsertConfiguration =
    "insert into Configurations (Name,Value) Values(:name , :value )";
// value, name.
inline constexpr const char* SQLUpdateConfiguration =
    "Update Configurations Set Value=:value where name=:name";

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

}  // namespace vesk
