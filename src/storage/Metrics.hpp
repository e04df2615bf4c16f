#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace vesk {

// Process-wide counters for the metrics endpoint. Each hook is one cheap call at the place the
// event happens; what can be read from live objects (robot states, queue lengths, per-robot
// totals) is read when the endpoint is asked.
class TMetrics {
  public:
    // Upper bounds (seconds) of the AIML reply latency histogram; a last bucket is +Inf.
    static constexpr std::array<double, 7> kLatencyBounds{0.00001, 0.0001, 0.001, 0.01,
                                                          0.1,     1.0,    10.0};

    void Login() { ++Logins; }
    // A connection attempt failed or dropped; reason is the log's text, classified by its head.
    void Reconnect(const std::string& reason);
    void Answered(const std::string& robot);
    void ScriptRun(bool timedOut) {
        ++ScriptRuns;
        if (timedOut) ++ScriptTimeouts;
    }
    void AimlReply(std::chrono::steady_clock::duration took);
    void UsersSaved(std::uint64_t users, std::chrono::steady_clock::duration took);

    std::map<std::string, std::uint64_t> ReconnectsByReason() const;
    std::map<std::string, std::uint64_t> AnsweredByRobot() const;
    // The short label of a reason: "connect failed: Connection refused" -> "connect_failed".
    static std::string ReasonLabel(const std::string& reason);

    std::atomic<std::uint64_t> Logins{0};
    std::atomic<std::uint64_t> ScriptRuns{0};
    std::atomic<std::uint64_t> ScriptTimeouts{0};
    std::atomic<std::uint64_t> AimlReplies{0};
    std::atomic<std::uint64_t> AimlNanos{0};
    std::array<std::atomic<std::uint64_t>, kLatencyBounds.size()> AimlBuckets{};  // not cumulative
    std::atomic<std::uint64_t> Saves{0};
    std::atomic<std::uint64_t> SavedUsers{0};
    std::atomic<std::uint64_t> SaveNanos{0};

  private:
    std::map<std::string, std::uint64_t> Reconnects;
    std::map<std::string, std::uint64_t> AnsweredCounts;
};

TMetrics& Metrics();

}  // namespace vesk
