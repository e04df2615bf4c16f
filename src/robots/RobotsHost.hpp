#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

#include "robots/RobotsConfig.hpp"
#include "robots/f_IMFleet.hpp"
#include "robots/f_IMRobots.hpp"
#include "storage/Logger.hpp"

namespace vesk {

class TIMDatabase;

// The one place that builds the robots: made from the configuration, the database and the log,
// it owns the robot manager (which makes every worker with its part of the configuration) and,
// on a PostgreSQL home whose run mode is this host's, the fleet round that has it run the robots
// whose leases it holds. The service and the window both run their robots through one.
// Everything runs on the io_context's thread, as the robot manager's calls do.
class TRobotsHost {
  public:
    // hostMode: rmService or rmApplication. instance: the fleet's name of this host (used only
    // on a PostgreSQL home). The watcher counts the process totals into totals.
    TRobotsHost(asio::io_context& io, std::uint8_t hostMode, TRobotsConfig config,
                TIMDatabase& database, TLogSink& log, TIMWatcherTotals totals, std::string instance,
                TScriptFactory scriptFactory = {});
    // Stops what still runs.
    ~TRobotsHost();
    TRobotsHost(const TRobotsHost&) = delete;
    TRobotsHost& operator=(const TRobotsHost&) = delete;

    // Starts the robots; a fleet's instance starts its rounds too, which bring the robots of its
    // leases. True when robots run or the rounds started. False with another host's run mode or
    // no active account (see TIMRobots::Start); a database or decryption failure throws.
    bool Start();
    // Ends the rounds, stops the robots (totals and users written), then gives the leases back.
    // False when the run mode is another host's. Throws what the robots' stop threw, once the
    // leases are given back.
    bool Stop();
    // Reads the script, the bot (built with aiml: vesk.conf read again) and the plug-in again
    // and takes in the accounts; see TIMRobots::Reload.
    void Reload(const TAIEngineSettings& aiml);

    // Called once, on the io_context's thread, when a fleet's instance finds its name run by
    // another live process (the line says so; no robot ran): the owner ends the host.
    void OnInstanceRefused(std::function<void(const std::string& line)> refused) {
        if (Fleet) Fleet->OnRefused(std::move(refused));
    }

    // Whether the configuration's run mode is this host's.
    bool RunsRobots() const { return Config.RunMode == HostMode; }
    bool IsFleetInstance() const { return Fleet != nullptr; }
    const TRobotsConfig& Configuration() const { return Config; }
    TIMRobots& Robots() { return Manager; }
    const TIMRobots& Robots() const { return Manager; }

  private:
    const TRobotsConfig Config;
    std::uint8_t HostMode;
    TLogSink& Log;
    TIMRobots Manager;
    std::unique_ptr<TIMFleet> Fleet;
    bool Running = false;
};

}  // namespace vesk
