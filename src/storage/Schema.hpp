#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The tables of a home are written once, in home/data/schema.sql, in SQLite's dialect:
// scripts/setup, `vesk --init-home` and the package's home template run that file as it is.
// The build embeds its text here, and PostgreSQL's form is made from it.

// The text of home/data/schema.sql as it was at build time.
std::string_view SQLiteSchema();

// The same tables in PostgreSQL's dialect, one statement each, and the schema version the
// file sets (its PRAGMA user_version).
struct TPostgresSchema {
    std::vector<std::string> Statements;
    std::int64_t Version = 0;
};

// Translates a schema in the file's dialect: INTEGER becomes BIGINT (SQLite's integers have 64
// bits), an INTEGER PRIMARY KEY an identity column, REAL DOUBLE PRECISION, COLLATE NOCASE the
// collation vesk_nocase (SQLPostgresCollation); comments go. Throws std::runtime_error, naming
// the statement, for anything else it has no form for, so the file never gains a construct that
// PostgreSQL would silently lack.
TPostgresSchema PostgresSchemaOf(std::string_view sqliteSchema);

// PostgresSchemaOf(SQLiteSchema()).
const TPostgresSchema& PostgresSchema();

}  // namespace vesk
