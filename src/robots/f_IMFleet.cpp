#include "robots/f_IMFleet.hpp"

#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <future>
#include <iterator>
#include <mutex>

#include "robots/RobotsConfig.hpp"
#include "robots/f_IMRobots.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMFleetStatus.hpp"
#include "storage/f_IMLeases.hpp"

namespace vesk {
namespace {

std::string Seconds(std::chrono::milliseconds time) {
    const auto ms = time.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000)
                          : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
}

}  // namespace

TIMFleet::TIMFleet(asio::io_context& io, TIMRobots& robots, const TRobotsConfig& config,
                   std::string databaseUrl, TLogSink& log, std::string instance)
    : Io(io),
      Robots(robots),
      DatabaseUrl(std::move(databaseUrl)),
      Log(log),
      Name(std::move(instance)),
      Lease(config.Lease()),
      Renewal(config.Renewal()),
      FenceTimer(io) {
    if (Renewal * 3 > Lease * 2)
        Log.Log("LeaseRenewal (" + Seconds(Renewal) + " s) is not below two thirds of LeaseTime (" +
                    Seconds(Lease) + " s): the robots will be logged out between the rounds",
                TLogSeverity::Error);
}

TIMFleet::~TIMFleet() {
    Stop();
    if (Thread.joinable()) Thread.join();
}

std::string TIMFleet::HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "localhost";
    return name;
}

void TIMFleet::Start() {
    // Nothing runs before the first renewal.
    Fenced = true;
    AwaitFence();
    Log.Log("Instance " + Name + " of a fleet: leases of " + Seconds(Lease) + " s renewed every " +
                Seconds(Renewal) + " s",
            TLogSeverity::Event);
    Thread = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void TIMFleet::Stop() {
    Thread.request_stop();
    FenceTimer.cancel();
    // A round's work still queued for this thread finds it gone and does nothing.
    Alive.reset();
}

void TIMFleet::Retire() {
    if (Thread.joinable()) Thread.join();
    if (!Leases) return;
    try {
        Leases->Retire();
    } catch (const std::exception& e) {
        Log.Log(
            std::string("The leases are not given back; they expire by themselves: ") + e.what(),
            TLogSeverity::Error);
    }
}

void TIMFleet::Run(std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        const auto began = TClock::now();
        try {
            Round(stop);
            if (std::exchange(Failing, false))
                Log.Log("The lease round works again", TLogSeverity::Event);
        } catch (const std::exception& e) {
            Warm = false;
            // Told once, not every round of an outage.
            if (!std::exchange(Failing, true))
                Log.Log(std::string("The lease round failed: ") + e.what(), TLogSeverity::Error);
        }
        std::unique_lock guard(lock);
        wake.wait_until(guard, stop, began + Renewal, [] { return false; });
    }
}

void TIMFleet::Round(std::stop_token stop) {
    const auto began = TClock::now();
    if (!Leases) {
        Db = std::make_unique<TIMDatabase>(DatabaseUrl);
        Leases = std::make_unique<TIMLeases>(*Db, Name, static_cast<double>(Lease.count()) / 1000);
        Status = std::make_unique<TIMFleetStatus>(*Db);
    }
    Leases->Heartbeat(Running.load());
    std::set<std::int64_t> held;
    for (std::int64_t id : Leases->Renew()) held.insert(id);
    // The database set the new expiry after this round began, so the robots may stay until
    // two thirds of a lease after it.
    FenceAt = (began + Lease * 2 / 3).time_since_epoch().count();

    // Claims start in the second round: instances started together see each other first.
    std::vector<std::int64_t> excess;
    if (std::exchange(Warm, true)) {
        const std::size_t share = static_cast<std::size_t>(Leases->FairShare());
        while (held.size() > share) {
            excess.push_back(*held.rbegin());
            held.erase(std::prev(held.end()));
        }
        if (held.size() < share)
            for (std::int64_t id : Leases->Claim(static_cast<int>(share - held.size())))
                held.insert(id);
    }
    // Unchanged leases and accounts: the robots are what they were, only their states are read.
    std::string digest = Leases->AccountsDigest();
    const bool takeIn = held != LastHeld || digest != LastDigest;
    LastDigest.clear();  // until the accounts are taken in
    std::vector<TFleetRobotState> running;
    if (!Apply(held, takeIn, stop, running)) return;
    LastHeld = held;
    if (!TakeInFailed) LastDigest = std::move(digest);
    Status->Publish(Name, running);
    // Only once their robots are logged out, so no account is ever online twice. A lease whose
    // account was not run (deactivated or removed) goes too, so it does not count against the
    // share.
    std::set<std::int64_t> run;
    for (const TFleetRobotState& robot : running) run.insert(robot.AccountId);
    for (std::int64_t id : held)
        if (!run.count(id)) excess.push_back(id);
    Leases->Release(excess);
}

bool TIMFleet::Apply(const std::set<std::int64_t>& ids, bool takeIn, std::stop_token stop,
                     std::vector<TFleetRobotState>& running) {
    struct TResult {
        bool Done = false;
        TIMRobots::TAccountChanges Changes;
        std::string Error;
        std::vector<TFleetRobotState> Running;
    };
    auto promise = std::make_shared<std::promise<TResult>>();
    std::future<TResult> future = promise->get_future();
    asio::post(Io, [this, ids, takeIn, promise, alive = AliveToken]() mutable {
        TResult result;
        // A renewal too late to log anyone in: the fence has them out, or is about to.
        if (alive.expired() || TClock::now().time_since_epoch().count() >= FenceAt.load()) {
            promise->set_value(std::move(result));
            return;
        }
        // After a fence the robots are out, whatever the leases and accounts say.
        if (std::exchange(Fenced, false)) {
            AwaitFence();
            takeIn = true;
        }
        try {
            if (takeIn) result.Changes = Robots.RunAccounts(ids);
        } catch (const std::exception& e) {
            // The robots whose leases are gone stop all the same.
            result.Error = e.what();
            result.Changes.Stopped = Robots.KeepOnly(ids);
        }
        result.Running = Robots.States();
        Running = static_cast<int>(result.Running.size());
        result.Done = true;
        promise->set_value(std::move(result));
    });
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (stop.stop_requested()) return false;
    TResult result = future.get();
    running = std::move(result.Running);
    TakeInFailed = !result.Error.empty();
    if (TakeInFailed) Log.Log("Accounts not taken in: " + result.Error, TLogSeverity::Error);
    const auto& c = result.Changes;
    if (c.Started || c.Stopped || c.Reconnected)
        Log.Log("Fleet round: " + std::to_string(ids.size()) + " leases held; " +
                    std::to_string(c.Started) + " robots started, " + std::to_string(c.Stopped) +
                    " logged out, " + std::to_string(c.Reconnected) + " reconnected",
                TLogSeverity::Event);
    return result.Done;
}

void TIMFleet::AwaitFence() {
    const TClock::time_point at{TClock::duration(FenceAt.load())};
    const TClock::time_point now = TClock::now();
    if (now < at) {
        FenceTimer.expires_at(at);
    } else {
        if (!Fenced) {
            Fenced = true;
            const int robots = Robots.KeepOnly({});
            const auto since =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - at) + Lease * 2 / 3;
            Log.Log("No lease renewed for " + Seconds(since) + " s: " + std::to_string(robots) +
                        " robots logged out before their leases expire; they are claimed again "
                        "once the database answers",
                    TLogSeverity::Error);
            Running = 0;
        }
        // Looked at again each round while fenced; a renewal re-arms it at once.
        FenceTimer.expires_after(Renewal);
    }
    FenceTimer.async_wait([this](const std::error_code& ec) {
        if (!ec) AwaitFence();
    });
}

}  // namespace vesk
