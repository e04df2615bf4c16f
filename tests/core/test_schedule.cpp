// The one schedule behind every robot's periodic work, moved by hand.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/PeriodicSchedule.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using TTime = TPeriodicSchedule::TTime;

TEST(PeriodicScheduleTest, EveryRobotsWorkFiresOnceWithinEachOfItsIntervals) {
    TPeriodicSchedule schedule;
    const TTime t0{std::chrono::hours(5)};
    struct TRobot {
        std::chrono::milliseconds Interval;
        std::vector<TTime> Fired;
    };
    // User timers of several lengths and keep-alives at different places in their period.
    std::vector<TRobot> robots;
    for (int i = 0; i < 200; ++i) robots.push_back({i % 2 ? 1000ms : 250ms + 10ms * (i % 7), {}});
    TTime now = t0;
    for (std::size_t i = 0; i < robots.size(); ++i) {
        const auto phase = std::chrono::milliseconds(37 * i);
        schedule.Add(NextOnGrid(t0, robots[i].Interval, phase), robots[i].Interval,
                     [&robots, &now, i] { robots[i].Fired.push_back(now); });
    }
    // The clock moves in uneven steps, as a busy loop would.
    const auto end = t0 + 20s;
    for (int step = 0; now < end; ++step) {
        now += std::chrono::milliseconds(1 + (step * 7) % 40);
        schedule.RunDue(now);
    }
    for (std::size_t i = 0; i < robots.size(); ++i) {
        const auto& r = robots[i];
        ASSERT_FALSE(r.Fired.empty()) << i;
        // The first run is within one interval of the start, each next within one interval plus
        // the clock's step.
        EXPECT_LE(r.Fired.front() - t0, r.Interval + 40ms) << i;
        for (std::size_t k = 1; k < r.Fired.size(); ++k) {
            EXPECT_LE(r.Fired[k] - r.Fired[k - 1], r.Interval + 40ms) << i << " run " << k;
            EXPECT_GT(r.Fired[k], r.Fired[k - 1]) << i;  // never twice in one pass
        }
        EXPECT_GE(r.Fired.size(), static_cast<std::size_t>(20s / r.Interval) - 1) << i;
    }
}

TEST(PeriodicScheduleTest, ALatePassRunsAJobOnceAndKeepsItsGrid) {
    TPeriodicSchedule schedule;
    const TTime t0{std::chrono::hours(1)};
    std::vector<TTime> fired;
    TTime now = t0;
    schedule.Add(t0 + 100ms, 100ms, [&] { fired.push_back(now); });
    now = t0 + 550ms;  // five moments missed
    EXPECT_EQ(schedule.RunDue(now), t0 + 600ms);
    EXPECT_EQ(fired.size(), 1u);
    now = t0 + 600ms;
    schedule.RunDue(now);
    EXPECT_EQ(fired.size(), 2u);
}

TEST(PeriodicScheduleTest, RemovedJobsStopAndJobsMayChangeTheSchedule) {
    TPeriodicSchedule schedule;
    const TTime t0{std::chrono::hours(1)};
    int a = 0, b = 0, c = 0;
    TPeriodicSchedule::TId idB = 0;
    schedule.Add(t0 + 10ms, 10ms, [&] {
        // Removing another job and adding a new one from inside a job.
        if (++a == 2) {
            schedule.Remove(idB);
            schedule.Add(t0 + 25ms, 10ms, [&] { ++c; });
        }
    });
    idB = schedule.Add(t0 + 10ms, 10ms, [&] { ++b; });
    for (auto now = t0; now <= t0 + 50ms; now += 5ms) schedule.RunDue(now);
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 2);  // ran in the pass that removed it, then no more
    EXPECT_EQ(c, 3);  // 25, 35, 45
    EXPECT_EQ(schedule.Size(), 2u);
}

TEST(PeriodicScheduleTest, PhasesSpreadKeepAlivesOverTheInterval) {
    const TTime start{std::chrono::hours(3) + 123ms};
    const std::chrono::milliseconds interval = 960s;
    std::set<TTime> moments;
    for (int i = 0; i < 100; ++i) {
        const auto phase = std::chrono::milliseconds(
            std::hash<std::string>{}("robot" + std::to_string(i)) % interval.count());
        const TTime at = NextOnGrid(start, interval, phase);
        EXPECT_GE(at, start);
        EXPECT_LT(at, start + interval);
        moments.insert(at);
    }
    // A hundred robots started together ping at (nearly) a hundred different moments, and
    // they cover the period rather than one corner of it.
    EXPECT_GE(moments.size(), 95u);
    EXPECT_GT(*moments.rbegin() - *moments.begin(), interval / 2);
}

}  // namespace
}  // namespace vesk
