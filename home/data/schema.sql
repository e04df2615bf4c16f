-- The tables of a Vesk home, written here once. `vesk --init-home DIR` and scripts/setup build
-- data/VeskDB.db from this file; the build embeds it, and "vesk db init" makes the same tables
-- on PostgreSQL from it (src/storage/Schema.cpp translates the few SQLite words used here). The
-- server itself never creates a table.
--
-- Booleans are the texts 'True' and 'False'; NOCASE lets `Active='true'` select what the
-- editors store. Date-times are REAL days since 1899-12-30 (the fraction is the time of day).

CREATE TABLE Providers (
    ProviderID          INTEGER PRIMARY KEY,   -- assigned by SQLite
    Name                TEXT,
    ProviderType        INTEGER DEFAULT 1,     -- 1 Yahoo
    Host                TEXT,
    Port                TEXT,
    HttpProxy           TEXT COLLATE NOCASE DEFAULT 'False',
    HttpProxyHost       TEXT,
    HttpProxyPort       TEXT,
    SocksProxy          TEXT COLLATE NOCASE DEFAULT 'False',
    SocksProxyHost      TEXT,
    SocksProxyPort      TEXT,
    SocksProxyVer       INTEGER DEFAULT 1,     -- 1 SOCKS 5, 0 SOCKS 4
    SocksProxyAuth      TEXT COLLATE NOCASE DEFAULT 'False',
    SocksProxyUsername  TEXT,
    SocksProxyPassword  TEXT,                  -- encrypted like Accounts.Password
    ProtocolVersion     INTEGER                -- YMSG header version; NULL or 0 = 15
);

CREATE TABLE Accounts (
    AccountID           INTEGER PRIMARY KEY,   -- assigned by SQLite
    Active              TEXT COLLATE NOCASE DEFAULT 'False',
    RobotID             TEXT,
    Password            TEXT,                  -- encrypted, Base64
    Owner               TEXT,
    Status              TEXT,
    TotalBlockMessageNo INTEGER DEFAULT 0,
    TotalMessageNo      INTEGER DEFAULT 0,
    TotalDuration       INTEGER DEFAULT 0,     -- seconds
    Invisiable          TEXT COLLATE NOCASE DEFAULT 'False',
    ProviderID          INTEGER
);

CREATE TABLE Configurations (
    Name                TEXT NOT NULL PRIMARY KEY,
    Value               TEXT
);

CREATE TABLE Users (
    username            TEXT NOT NULL COLLATE NOCASE,
    Level               INTEGER DEFAULT 0,
    Provider            INTEGER NOT NULL,
    FirstEnter          REAL,
    FirstSession        REAL,
    LastSession         REAL,
    TotalDuration       INTEGER DEFAULT 0,     -- seconds
    LastDuration        INTEGER DEFAULT 0,     -- seconds
    TotalBlockMessageNo INTEGER DEFAULT 0,
    TotalMessageNo      INTEGER DEFAULT 0,
    LastMessageNo       INTEGER DEFAULT 0,
    AliceInfo           TEXT,
    VeskInfo            TEXT,
    Rank                REAL DEFAULT 0,
    UNIQUE (username, Provider)
);

-- The schema version; a file of an older version is brought up to date when it is opened.
PRAGMA user_version = 3;
