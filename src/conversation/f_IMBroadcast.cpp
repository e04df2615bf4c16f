/*
 * Feeds one text to a robot's send queue from a background thread, and keeps the list that owns
 * such threads. Start adds an entry, whose thread loads the user names, drops the robots and
 * pushes the records one by one. A finished entry stays listed until the next Start or StopAll
 * destroys it. Lock guards the list and the robot set, but the sending threads never take it.
 */
#include "conversation/f_IMBroadcast.hpp"

#include <chrono>
#include <condition_variable>

#include "core/f_IMYahooContactInfo.hpp"
#include "storage/TextCase.hpp"
#include "storage/f_IMStore.hpp"

namespace vesk {

IMBroadcast::IMBroadcast(TIMDatabase& database, TLogSink& log, TIMBufferPtr sendBuffer,
                         std::uint8_t provider, std::string robotId, std::string owner,
                         std::string text, TRobotIds robots)
    : Database(database),
      Log(log),
      SendBuffer(std::move(sendBuffer)),
      Provider(provider),
      RobotID(std::move(robotId)),
      Owner(std::move(owner)),
      Text(std::move(text)),
      Robots(std::move(robots)),
      Worker([this](std::stop_token stop) { Execute(stop); }) {}

void IMBroadcast::Execute(std::stop_token stop) {
    try {
        // Read the names first so no statement stays open on the shared connection while the
        // messages trickle out.
        std::vector<std::string> users = TIMStore(Database, kWithoutPasswords).LoadUserNames();
        // Null until SetRobots has run, and then nobody is left out. Both sides are folded, so a
        // stored "Bot1" matches the id "bot1".
        if (Robots)
            std::erase_if(
                users, [&](const std::string& user) { return Robots->count(Utf8Fold(user)) != 0; });
        // Local to this thread: it only serves the wait, which the stop token can interrupt.
        std::mutex pace;
        std::condition_variable_any tick;
        for (const auto& user : users) {
            std::unique_lock guard(pace);
            // The only pacing: about one message per millisecond, cut short by a stop.
            tick.wait_for(guard, stop, std::chrono::milliseconds(1), [] { return false; });
            if (stop.stop_requested()) break;
            std::unique_ptr<TIMContactInfo> record = MakeContactInfo(Provider, true);
            record->UserID = user;
            record->RobotID = RobotID;
            record->Owner = Owner;
            record->Provider = Provider;
            record->Kind = mkProtocol;
            record->Answers.push_back("FA: " + Text);
            SendBuffer->Push(NewTransmitPacket(SendBuffer, std::move(record)));
        }
    } catch (const std::exception& e) {
        Log.Log(std::string("Error in broadcast: ") + e.what(), TLogSeverity::Error);
    }
    // Also reached after a stop or a logged error, so Start can drop the entry.
    Done = true;
}

void TIMBroadcasts::Start(TIMBufferPtr sendBuffer, const std::string& text,
                          const std::string& owner, const std::string& robotId,
                          std::uint8_t provider) {
    std::lock_guard guard(Lock);
    // Destroying an entry joins its thread, which is brief because Done is set last.
    Items.remove_if([](const IMBroadcast& b) { return b.Finished(); });
    Items.emplace_back(Database, Log, std::move(sendBuffer), provider, robotId, owner, text,
                       Robots);
}

void TIMBroadcasts::SetRobots(const std::vector<std::string>& robotIds) {
    // A fresh set replaces the old one, which running broadcasts may still be reading without the
    // lock.
    auto robots = std::make_shared<std::set<std::string>>();
    for (const auto& id : robotIds) robots->insert(Utf8Fold(id));
    std::lock_guard guard(Lock);
    Robots = std::move(robots);
}

void TIMBroadcasts::StopAll() {
    std::list<IMBroadcast> stopping;
    {
        std::lock_guard guard(Lock);
        // Swapping moves no entry in memory, so each thread's this stays valid, and the joins
        // happen outside Lock.
        stopping.swap(Items);
    }
    // All are asked first, so they wind down together rather than one after another.
    for (auto& b : stopping) b.Stop();
    stopping.clear();  // joins each thread
}

std::size_t TIMBroadcasts::Running() const {
    std::lock_guard guard(Lock);
    std::size_t n = 0;
    for (const auto& b : Items) n += !b.Finished();
    return n;
}

}  // namespace vesk
