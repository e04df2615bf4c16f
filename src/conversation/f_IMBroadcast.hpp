#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/f_IMBuffer.hpp"
#include "storage/Logger.hpp"
#include "storage/f_IMDatabase.hpp"

namespace vesk {

// Case-folded ids of the robots of one service.
using TRobotIds = std::shared_ptr<const std::set<std::string>>;

// Sends "FA: " + text from one robot to every stored user but the robots of the service (which
// would answer each other), one message record per user, pushed straight onto the robot's send
// queue from a thread of its own.
class IMBroadcast {
  public:
    IMBroadcast(TIMDatabase& database, TLogSink& log, TIMBufferPtr sendBuffer,
                std::uint8_t provider, std::string robotId, std::string owner, std::string text,
                TRobotIds robots = {});
    // Asks the thread to stop and waits for it.
    ~IMBroadcast() = default;

    bool Finished() const { return Done; }
    void Stop() { Worker.request_stop(); }

  private:
    void Execute(std::stop_token stop);

    TIMDatabase& Database;
    TLogSink& Log;
    TIMBufferPtr SendBuffer;
    std::uint8_t Provider;
    std::string RobotID;
    std::string Owner;
    std::string Text;
    TRobotIds Robots;
    std::atomic<bool> Done{false};
    std::jthread Worker;  // last: starts once every member above is set
};

// The running broadcasts of one set of robots, so a stop can end them before the queues they
// feed are released.
class TIMBroadcasts {
  public:
    TIMBroadcasts(TIMDatabase& database, TLogSink& log) : Database(database), Log(log) {}
    ~TIMBroadcasts() { StopAll(); }

    void Start(TIMBufferPtr sendBuffer, const std::string& text, const std::string& owner,
               const std::string& robotId, std::uint8_t provider);
    // The robots of the service, whom no broadcast reaches.
    void SetRobots(const std::vector<std::string>& robotIds);
    void StopAll();
    std::size_t Running() const;

  private:
    TIMDatabase& Database;
    TLogSink& Log;
    mutable std::mutex Lock;
    std::list<IMBroadcast> Items;
    TRobotIds Robots;
};

}  // namespace vesk
