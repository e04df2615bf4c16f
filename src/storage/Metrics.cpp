/*
 * Keeps the process's running counts and turns them into copies that a reader can take away. Plain
 * totals are atomics that callers raise without a lock, while the two maps, reconnects by label
 * and counters by robot, share one mutex. The reading methods build fresh maps, so a caller works
 * on a snapshot while counting goes on.
 */
#include "storage/Metrics.hpp"

#include <cctype>
#include <mutex>

namespace vesk {
namespace {

std::mutex MapLock;

// Taken while the program's statics are made, before main.
const double kStartTime =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

}  // namespace

double TMetrics::StartTime() {
    return kStartTime;
}

void TMetrics::Login(std::string_view result) {
    for (std::size_t i = 0; i < kLoginResults.size(); ++i)
        if (result == kLoginResults[i]) {
            // A text outside the list is counted under the last result, "refused", so the sum over
            // the results still equals the number of calls.
            ++Logins[i];
            return;
        }
    ++Logins.back();
}

std::map<std::string, std::uint64_t> TMetrics::LoginsByResult() const {
    std::map<std::string, std::uint64_t> counts;
    for (std::size_t i = 0; i < kLoginResults.size(); ++i)
        counts[kLoginResults[i]] = Logins[i].load();
    return counts;
}

TMetrics& Metrics() {
    // Made on the first call; the language makes this initialisation safe when several threads
    // arrive together.
    static TMetrics metrics;
    return metrics;
}

std::string TMetrics::ReasonLabel(const std::string& reason) {
    // The head before ":" or ";" without numbers ("verify timed out after 1 s" -> "verify timed
    // out"), so labels stay few whatever the details.
    std::string head = reason.substr(0, reason.find_first_of(":;"));
    if (const auto after = head.find(" after "); after != std::string::npos) head.resize(after);
    std::string label;
    for (char c : head) {
        // std::isalpha and std::tolower are undefined for negative values, which a plain char may
        // hold for bytes above 127.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u))
            label += static_cast<char>(std::tolower(u));
        else if (!label.empty() && label.back() != '_')
            label += '_';
    }
    while (!label.empty() && label.back() == '_') label.pop_back();
    if (label.size() > 40) label.resize(40);
    return label.empty() ? "other" : label;
}

void TMetrics::Reconnect(const std::string& reason) {
    // The label is worked out before the lock is taken, so MapLock covers only the map update.
    const std::string label = ReasonLabel(reason);
    std::lock_guard guard(MapLock);
    ++Reconnects[label];
}

TMetrics::TRobotCells& TMetrics::Robot(const std::string& robot) {
    std::lock_guard guard(MapLock);
    // The reference is used after the lock is released. That holds because std::map nodes stay in
    // place on insertion and no method here erases one.
    return Robots[robot];
}

void TMetrics::AimlReply(std::chrono::steady_clock::duration took) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    ++AimlReplies;
    AimlNanos += static_cast<std::uint64_t>(ns);
    const double seconds = static_cast<double>(ns) / 1e9;
    // Only the first bound that fits is raised: 3 microseconds passes 0.0000025 and lands at index
    // 2, 0.000005. A reply over 10 s raises no bucket and shows only in AimlReplies.
    for (std::size_t i = 0; i < kLatencyBounds.size(); ++i)
        if (seconds <= kLatencyBounds[i]) {
            ++AimlBuckets[i];
            return;
        }
}

void TMetrics::UsersSaved(std::uint64_t users, std::chrono::steady_clock::duration took) {
    ++Saves;
    SavedUsers += users;
    SaveNanos += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
}

std::map<std::string, std::uint64_t> TMetrics::ReconnectsByReason() const {
    std::lock_guard guard(MapLock);
    return Reconnects;
}

std::map<std::string, TMetrics::TRobotCounts> TMetrics::ByRobot() const {
    std::map<std::string, TRobotCounts> counts;
    // The lock keeps Robot from inserting during the walk. The cells may still be raised
    // meanwhile, so one robot's three numbers need not be from the same instant.
    std::lock_guard guard(MapLock);
    for (const auto& [robot, cells] : Robots)
        counts[robot] = {cells.Received.load(std::memory_order_relaxed),
                         cells.Blocked.load(std::memory_order_relaxed),
                         cells.Answered.load(std::memory_order_relaxed)};
    return counts;
}

}  // namespace vesk
