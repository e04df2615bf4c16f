#include "robots/AccountTotals.hpp"

#include <vector>

#include "storage/f_IMConsts.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMStore.hpp"

namespace vesk {

void TAccountTotals::Add(std::int64_t accountId, std::uint32_t blocked, std::uint32_t messages,
                         std::uint32_t duration) {
    if (blocked == 0 && messages == 0 && duration == 0) return;
    std::lock_guard guard(Lock);
    TGain& gain = Pending[accountId];
    gain.Blocked += blocked;
    gain.Messages += messages;
    gain.Duration += duration;
}

void TAccountTotals::Forget(std::int64_t accountId) {
    std::lock_guard guard(Lock);
    Pending.erase(accountId);
}

std::size_t TAccountTotals::Waiting() const {
    std::lock_guard guard(Lock);
    return Pending.size();
}

std::size_t TAccountTotals::Write(TIMDatabase& database) {
    std::lock_guard writing(WriteLock);
    std::map<std::int64_t, TGain> batch;
    {
        std::lock_guard guard(Lock);
        batch.swap(Pending);
    }
    if (batch.empty()) return 0;
    try {
        if (database.Kind() == TDatabaseKind::PostgreSQL) {
            // One statement for a fleet instance's thousands of robots.
            std::vector<std::int64_t> ids, blocked, messages, durations;
            for (const auto& [id, gain] : batch) {
                ids.push_back(id);
                blocked.push_back(gain.Blocked);
                messages.push_back(gain.Messages);
                durations.push_back(gain.Duration);
            }
            database.ExecSQL(SQLPostgresAddToAccountsTotals,
                             {{"ids", PgIntegerArray(ids)},
                              {"blocked", PgIntegerArray(blocked)},
                              {"messages", PgIntegerArray(messages)},
                              {"durations", PgIntegerArray(durations)}});
        } else {
            TIMTransaction transaction(database);
            TIMStore store(database, kWithoutPasswords);
            for (const auto& [id, gain] : batch)
                store.AddToAccountTotals(id, gain.Blocked, gain.Messages, gain.Duration);
            transaction.Commit();
        }
    } catch (...) {
        // Back in front of what was counted meanwhile.
        std::lock_guard guard(Lock);
        for (const auto& [id, gain] : batch) {
            TGain& kept = Pending[id];
            kept.Blocked += gain.Blocked;
            kept.Messages += gain.Messages;
            kept.Duration += gain.Duration;
        }
        throw;
    }
    return batch.size();
}

}  // namespace vesk
