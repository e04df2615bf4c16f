// Robots sharing one login pacer against the real lab server: first logins and the reconnects
// after the server restarts go out a gap apart, not all at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "CoreHarness.hpp"
#include "LabServerProcess.hpp"

namespace vesk::test {
namespace {

using TClock = std::chrono::steady_clock;

// When each robot entered each state, in order.
class TStateTimes {
  public:
    std::function<void(TIMAccount&, std::uint8_t)> Callback() {
        return [this](TIMAccount& account, std::uint8_t state) {
            {
                std::lock_guard guard(Lock);
                Seen[account.RobotID].push_back({state, TClock::now()});
            }
            Changed.notify_all();
        };
    }
    // Waits until every robot entered state at least count times.
    bool WaitAll(const std::vector<std::string>& robots, std::uint8_t state, int count) {
        return WaitUntil(Lock, Changed, [&] {
            return std::all_of(robots.begin(), robots.end(),
                               [&](const std::string& r) { return Count(r, state) >= count; });
        });
    }
    // When robot entered state for the first time at or after since.
    std::optional<TClock::time_point> FirstAfter(const std::string& robot, std::uint8_t state,
                                                 TClock::time_point since) {
        std::lock_guard guard(Lock);
        for (const auto& [s, at] : Seen[robot])
            if (s == state && at >= since) return at;
        return std::nullopt;
    }

  private:
    int Count(const std::string& robot, std::uint8_t state) {
        const auto& v = Seen[robot];
        return static_cast<int>(
            std::count_if(v.begin(), v.end(), [&](const auto& e) { return e.first == state; }));
    }
    std::mutex Lock;
    std::condition_variable Changed;
    std::map<std::string, std::vector<std::pair<std::uint8_t, TClock::time_point>>> Seen;
};

TEST(LoginPacingTest, FirstLoginsAndReconnectsAfterARestartAreSpreadByTheGap) {
    constexpr int kRobots = 4;
    constexpr auto kGap = 400ms;
    std::vector<std::string> ids, accounts;
    for (int i = 1; i <= kRobots; ++i) {
        ids.push_back("pace" + std::to_string(i));
        accounts.push_back(ids.back() + ":secret");
    }
    auto server = std::make_unique<TLabServerProcess>(accounts);
    const auto port = server->Port;

    TLoop loop;
    TLoopbackDispatcher dispatcher;
    TStateLog unused;
    TStateTimes times;
    auto options = FastOptions(unused);
    options.OnStateChange = times.Callback();
    options.RetryFirst = 200ms;
    options.Pacer = std::make_shared<TLoginPacer>(kGap);

    const auto started = TClock::now();
    std::vector<std::unique_ptr<TIMCore>> robots;
    for (const auto& id : ids) {
        auto account = MakeAccount(port);
        account->RobotID = id;
        robots.push_back(std::make_unique<TIMCore>(loop.Io, std::move(account), dispatcher.Input,
                                                   nullptr, options));
    }
    ASSERT_TRUE(times.WaitAll(ids, asLogin, 1));
    // The last robot cannot have begun before its turn, however busy the machine is.
    auto latest = [&](TClock::time_point since) {
        TClock::time_point last{};
        for (const auto& id : ids) {
            const auto at = times.FirstAfter(id, asConnecting, since);
            EXPECT_TRUE(at) << id;
            if (at) last = std::max(last, *at);
        }
        return last;
    };
    EXPECT_GE(latest(started) - started, kGap * (kRobots - 1));

    // The server restarts on the same port: every robot drops at about the same moment.
    const auto dropped = TClock::now();
    server.reset();
    ASSERT_TRUE(times.WaitAll(ids, asClosed, 1));
    server = std::make_unique<TLabServerProcess>(accounts, port);
    ASSERT_TRUE(times.WaitAll(ids, asLogin, 2));
    // Without the pacer all would be back one back-off after the drop; with it, the last one
    // waits for the turns of the others.
    EXPECT_GE(latest(dropped) - dropped, options.RetryFirst + kGap * (kRobots - 1));
    for (auto& robot : robots) robot->Stop();
}

}  // namespace
}  // namespace vesk::test
