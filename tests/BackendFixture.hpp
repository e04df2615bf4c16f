#pragma once

// Runs a test against both database engines: the SQLite file of a temporary home, and a new
// database on a private PostgreSQL server with the tables made by InitDatabaseSchema. A server
// that cannot start fails the test.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PostgresServer.hpp"
#include "storage/TempHome.hpp"
#include "storage/f_IMDatabase.hpp"

namespace vesk::test {

enum class TBackend { SQLite, PostgreSQL };

inline std::string BackendName(const ::testing::TestParamInfo<TBackend>& info) {
    return info.param == TBackend::SQLite ? "SQLite" : "PostgreSQL";
}

// One server per test process, started by the first test that needs it.
inline TPostgresServer& SharedPostgres() {
    static std::unique_ptr<TPostgresServer> server = std::make_unique<TPostgresServer>();
    return *server;
}

class BackendTest : public ::testing::TestWithParam<TBackend> {
  protected:
    void SetUp() override {
        if (GetParam() == TBackend::PostgreSQL) {
            try {
                Url = SharedPostgres().Url(SharedPostgres().CreateDatabase());
                InitDatabaseSchema(Url);
            } catch (const std::exception& e) {
                GTEST_FAIL() << "the PostgreSQL server for this test cannot start: " << e.what();
            }
        } else {
            Url = Home.DatabaseFile();
        }
        Db = std::make_unique<TIMDatabase>(Url);
    }

    TTempHome Home;
    std::string Url;  // what opens the database: a URL or the home's file
    std::unique_ptr<TIMDatabase> Db;
};

#define VESK_BOTH_BACKENDS(Fixture)                                                            \
    INSTANTIATE_TEST_SUITE_P(                                                                  \
        Backends, Fixture,                                                                     \
        ::testing::Values(::vesk::test::TBackend::SQLite, ::vesk::test::TBackend::PostgreSQL), \
        ::vesk::test::BackendName)

}  // namespace vesk::test
