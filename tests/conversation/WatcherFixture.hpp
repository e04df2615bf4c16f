#pragma once

#include <gtest/gtest.h>

#include "conversation/f_IMWatcher.hpp"
#include "storage/TempHome.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace vesk::test {

// A temporary home with its database and settings: what the watcher and broadcasts work on.
struct TStoredHome {
    TTempHome Home;
    TIMDatabase Database{Home.DatabaseFile()};
    TIMGeneralInfo Settings{Database, Home.Path};
    TIMWatcherLimits Limits;
    // The process totals the watcher counts into: those of the settings, as in the service.
    TIMWatcherTotals Totals() {
        return {Settings.TotalMessageNo, Settings.TotalBlockMessageNo, Settings.AIntervalRecMsg};
    }

    void AddUser(const std::string& name, int provider, const std::string& aliceInfo = "") {
        // Values are bound by name; the literals 1.5 and 7 are the same for each user added here.
        Database.ExecSQL(
            "insert into Users (username, Provider, FirstEnter, TotalMessageNo, AliceInfo) "
            "values (:username, :provider, 1.5, 7, :aliceinfo)",
            {{"username", name}, {"provider", std::int64_t{provider}}, {"aliceinfo", aliceInfo}});
    }
    std::int64_t CountUsers() {
        auto q = Database.NewQuery();
        Database.PrepareSQL(*q, "select count(*) as n from Users");
        q->Open();
        return q->FieldAsInteger("n");
    }
};

}  // namespace vesk::test
