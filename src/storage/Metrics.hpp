#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vesk {

// Process-wide counters for the metrics endpoint. Each hook is one cheap call at the place the
// event happens; every count starts at 0 with the process, so a restart shows as a counter
// reset and never as a fall. What can be read from live objects (robot states, queue lengths)
// is read when the endpoint is asked.
class TMetrics {
  public:
    // Upper bounds (seconds) of the AIML reply latency histogram; a last bucket is +Inf. A
    // reply usually takes a few microseconds, so the low end is fine-grained.
    static constexpr std::array<double, 14> kLatencyBounds{
        0.000001, 0.0000025, 0.000005, 0.00001, 0.000025, 0.00005, 0.0001,
        0.00025,  0.001,     0.0025,   0.01,    0.1,      1.0,     10.0};
    // The results a login ends with, as the label of vesk_logins_total.
    static constexpr std::array<const char*, 5> kLoginResults{"ok", "bad_password", "locked",
                                                              "unknown_id", "refused"};

    // Per robot: messages received, blocked by the flood limit, answered.
    struct TRobotCounts {
        std::uint64_t Received = 0, Blocked = 0, Answered = 0;
    };

    // A login ended: result is one of kLoginResults.
    void Login(std::string_view result);
    // A connection attempt failed or dropped; reason is the log's text, classified by its head.
    void Reconnect(const std::string& reason);
    // One robot's live counters, made at its first count and kept for the process's life.
    struct TRobotCells {
        std::atomic<std::uint64_t> Received{0}, Blocked{0}, Answered{0};
    };
    TRobotCells& Robot(const std::string& robot);
    void ScriptRun(bool timedOut, bool failed) {
        ++ScriptRuns;
        if (timedOut) ++ScriptTimeouts;
        if (failed) ++ScriptErrors;
    }
    void AimlReply(std::chrono::steady_clock::duration took);
    void UsersSaved(std::uint64_t users, std::chrono::steady_clock::duration took);

    std::map<std::string, std::uint64_t> LoginsByResult() const;
    std::map<std::string, std::uint64_t> ReconnectsByReason() const;
    std::map<std::string, TRobotCounts> ByRobot() const;
    // The short label of a reason: "connect failed: Connection refused" -> "connect_failed".
    static std::string ReasonLabel(const std::string& reason);
    // When the process started, in seconds since 1970.
    static double StartTime();

    std::atomic<std::uint64_t> ScriptRuns{0};
    std::atomic<std::uint64_t> ScriptTimeouts{0};
    std::atomic<std::uint64_t> ScriptErrors{0};
    std::atomic<std::uint64_t> AimlReplies{0};
    std::atomic<std::uint64_t> AimlNanos{0};
    std::array<std::atomic<std::uint64_t>, kLatencyBounds.size()> AimlBuckets{};  // not cumulative
    std::atomic<std::uint64_t> Saves{0};
    std::atomic<std::uint64_t> SavedUsers{0};
    std::atomic<std::uint64_t> SaveNanos{0};

  private:
    std::array<std::atomic<std::uint64_t>, kLoginResults.size()> Logins{};
    std::map<std::string, std::uint64_t> Reconnects;
    std::map<std::string, TRobotCells> Robots;  // nodes never move: cells are kept by address
};

TMetrics& Metrics();

// A robot's counters found by name once and then kept, so a message counts without a lock or a
// lookup. Used from one thread at a time.
class TRobotMeter {
  public:
    void Received(const std::string& robot, bool blocked) {
        auto& cells = For(robot);
        cells.Received.fetch_add(1, std::memory_order_relaxed);
        if (blocked) cells.Blocked.fetch_add(1, std::memory_order_relaxed);
    }
    void Answered(const std::string& robot) {
        For(robot).Answered.fetch_add(1, std::memory_order_relaxed);
    }

  private:
    TMetrics::TRobotCells& For(const std::string& robot) {
        if (!Cells || robot != Name) {
            Cells = &Metrics().Robot(robot);
            Name = robot;
        }
        return *Cells;
    }
    std::string Name;
    TMetrics::TRobotCells* Cells = nullptr;
};

}  // namespace vesk
