#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

class TIMRobots;

// What the metrics read of the running robots, copied on the robots' network thread so that the
// metrics thread never touches the robots themselves.
struct TRobotsView {
    struct TRobot {
        std::string Id;
        std::uint8_t State = 0;
    };
    struct TQueue {
        std::string Name;
        std::uint64_t Length = 0;
        std::array<std::uint64_t, 3> Dropped{};  // by TIMBuffer::TDropKind
    };
    std::vector<TRobot> Robots;
    std::vector<TQueue> Queues;
};

// Copies the view; call it on the robots' thread.
TRobotsView ViewOf(const TIMRobots& robots);

// The metrics in Prometheus text format (version 0.0.4): the view's robots and queues, and the
// process-wide counters, every _total counted from the process start.
std::string MetricsText(const TRobotsView& view);

}  // namespace vesk
