#include "robots/f_IMFleet.hpp"

#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

#include "robots/CodeDigest.hpp"
#include "robots/RobotsConfig.hpp"
#include "robots/f_IMRobots.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMFleetStatus.hpp"
#include "storage/f_IMLeases.hpp"
#include "storage/f_IMStore.hpp"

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
      Home(config.Home),
      Lease(config.Lease()),
      Renewal(config.Renewal()),
      LoginGap(config.LoginGap),
      PassPhrases(config.PassPhrases),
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
    Refill = true;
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
    // The name's leases and heartbeat are the other process's.
    if (!Leases || NameTaken) return;
    try {
        Leases->Retire();
    } catch (const std::exception& e) {
        Log.Log(
            std::string("The leases are not given back; they expire by themselves: ") + e.what(),
            TLogSeverity::Error);
    }
}

void TIMFleet::Run(std::stop_token stop) {
    // Every instance must run the same code; the heartbeat tells which this one runs.
    Digest = OperatorCodeDigest(Home);
    Log.Log("Operator code of instance " + Name + ": " + Digest, TLogSeverity::Event);
    std::mutex lock;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        const auto began = TClock::now();
        bool failed = false;
        try {
            Round(stop);
            if (std::exchange(Failing, false))
                Log.Log("The lease round works again", TLogSeverity::Event);
        } catch (const std::exception& e) {
            failed = true;
            Warm = false;
            // Told once, not every round of an outage.
            if (!std::exchange(Failing, true))
                Log.Log(std::string("The lease round failed: ") + e.what() +
                            "; it is tried again every second",
                        TLogSeverity::Error);
        }
        // A failed round is tried again soon: the leases stay valid for a while yet, and an
        // outage shorter than the fence costs no robot its session.
        const auto next =
            failed ? TClock::now() + std::min<TClock::duration>(kRetry, Renewal) : began + Renewal;
        std::unique_lock guard(lock);
        wake.wait_until(guard, stop, next, [] { return false; });
    }
}

namespace {
// The token of the home's last instance process, kept across its restarts.
std::string TokenFile(const std::string& home) {
    return home + kDataDir + "fleet-instance.id";
}
}  // namespace

std::string TIMFleet::PreviousToken() const {
    std::ifstream in(TokenFile(Home));
    std::string token;
    std::getline(in, token);
    return token;
}

void TIMFleet::KeepToken() const {
    // Written aside and renamed, so a crash leaves the old token or the new one.
    const std::string path = TokenFile(Home);
    {
        std::ofstream out(path + ".new", std::ios::trunc);
        out << Token << "\n";
        if (!out.flush()) return;
    }
    std::error_code ec;
    std::filesystem::rename(path + ".new", path, ec);
}

void TIMFleet::Refuse() {
    const double age = Leases->HeartbeatAge();
    const std::string line = "Instance " + Name +
                             " already runs in another process (its heartbeat is " +
                             std::to_string(static_cast<long>(age < 0 ? 0 : age)) +
                             " s old): no robot starts; give this one another name with --instance";
    Log.Log(line, TLogSeverity::Error);
    NameTaken = true;
    Thread.request_stop();
    asio::post(Io, [this, line, alive = AliveToken] {
        if (alive.expired()) return;
        if (Refused) Refused(line);
    });
}

void TIMFleet::Round(std::stop_token stop) {
    const auto began = TClock::now();
    if (!Leases) {
        Db = std::make_unique<TIMDatabase>(DatabaseUrl);
        Leases = std::make_unique<TIMLeases>(*Db, Name, static_cast<double>(Lease.count()) / 1000,
                                             Token, PreviousToken());
        Status = std::make_unique<TIMFleetStatus>(*Db);
    }
    if (!Leases->Heartbeat(Running.load(), Digest)) return Refuse();
    if (!std::exchange(TokenKept, true)) KeepToken();
    std::set<std::int64_t> held;
    for (std::int64_t id : Leases->Renew()) held.insert(id);
    // The database set the new expiry after this round began, so the robots whose leases it
    // named may act until two thirds of a lease after it; no other robot gains anything.
    const TClock::rep until = (began + Lease * 2 / 3).time_since_epoch().count();
    FenceAt = until;

    // What the robots are made from, and how many accounts are active, in one reading.
    std::int64_t active = 0;
    std::string digest = Leases->AccountsDigest(&active);
    // Claims start in the second round: instances started together see each other first.
    std::vector<std::int64_t> excess;
    if (std::exchange(Warm, true)) {
        const TIMLeases::TShare share = Leases->FairShare(active);
        const auto fair = static_cast<std::size_t>(share.Share);
        // The excess goes a part at a time, as much as the others can log in before their next
        // round: robots handed over wait offline for one round and their turn, not for the
        // logins of every robot handed over at once.
        std::size_t batch = held.size();
        if (LoginGap.count() > 0 && share.Live > 1)
            batch = std::max<std::size_t>(1, static_cast<std::size_t>(Renewal / LoginGap) /
                                                 static_cast<std::size_t>(share.Live - 1));
        while (held.size() > fair && excess.size() < batch) {
            excess.push_back(*held.rbegin());
            held.erase(std::prev(held.end()));
        }
        // Nothing free: nothing to look for.
        if (held.size() < fair && share.Free > 0)
            for (std::int64_t id : Leases->Claim(static_cast<int>(fair - held.size())))
                held.insert(id);
    }
    // Unchanged leases and accounts: the robots are what they were, only their states are read.
    const bool takeIn = held != LastHeld || digest != LastDigest || Refill.exchange(false);
    LastDigest.clear();  // until the accounts are taken in
    std::optional<std::vector<TActiveAccount>> rows;
    TakeInFailed = false;
    if (takeIn) {
        try {
            rows = TIMStore(*Db, PassPhrases).LoadActiveAccounts();
        } catch (const std::exception& e) {
            // The robots whose leases are gone stop all the same; the rest stay as they are.
            TakeInFailed = true;
            Log.Log(std::string("Accounts not taken in: ") + e.what(), TLogSeverity::Error);
        }
    }
    std::vector<TFleetRobotState> running;
    if (!Apply(held, until, std::move(rows), stop, running)) return;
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

bool TIMFleet::Apply(const std::set<std::int64_t>& ids, TClock::rep until,
                     std::optional<std::vector<TActiveAccount>> rows, std::stop_token stop,
                     std::vector<TFleetRobotState>& running) {
    struct TResult {
        bool Done = false;
        TIMRobots::TAccountChanges Changes;
        std::string Error;
        std::vector<TFleetRobotState> Running;
    };
    auto promise = std::make_shared<std::promise<TResult>>();
    std::future<TResult> future = promise->get_future();
    asio::post(Io,
               [this, ids, until, rows = std::move(rows), promise, alive = AliveToken]() mutable {
                   TResult result;
                   // A renewal too late to log anyone in: the fence has them out, or is about to.
                   if (alive.expired() || TClock::now().time_since_epoch().count() >= until) {
                       promise->set_value(std::move(result));
                       return;
                   }
                   // After a fence the robots are out, whatever the leases and accounts say: they
                   // are taken in again from the accounts as read now.
                   if (Fenced) {
                       if (!rows) {
                           Refill = true;
                           promise->set_value(std::move(result));
                           return;
                       }
                       Fenced = false;
                       AwaitFence();
                   }
                   try {
                       if (rows)
                           result.Changes = Robots.RunAccounts(ids, std::move(*rows));
                       else
                           result.Changes.Stopped = Robots.KeepOnly(ids);
                   } catch (const std::exception& e) {
                       // The robots whose leases are gone stop all the same.
                       result.Error = e.what();
                       result.Changes.Stopped = Robots.KeepOnly(ids);
                   }
                   // Every robot left is one whose lease this round's renewal (or claim) named.
                   Robots.RenewLeases(until);
                   result.Running = Robots.States();
                   Running = static_cast<int>(result.Running.size());
                   result.Done = true;
                   promise->set_value(std::move(result));
               });
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (stop.stop_requested()) return false;
    TResult result = future.get();
    running = std::move(result.Running);
    if (!result.Error.empty()) {
        TakeInFailed = true;
        Log.Log("Accounts not taken in: " + result.Error, TLogSeverity::Error);
    }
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
            Refill = true;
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
