#include <gtest/gtest.h>

#include "storage/Metrics.hpp"

using namespace vesk;

// Reconnect reasons become few, stable labels whatever their details.
TEST(Metrics, ReconnectReasonsBecomeShortLabels) {
    const std::pair<const char*, const char*> cases[] = {
        {"connect failed: Connection refused", "connect_failed"},
        {"connection closed: End of file", "connection_closed"},
        {"verify timed out after 30 s", "verify_timed_out"},
        {"SOCKS handshake timed out after 1 s", "socks_handshake_timed_out"},
        {"Server sent no challenge at protocol 15: set the protocol",
         "server_sent_no_challenge_at_protocol"},
        {"logged in elsewhere", "logged_in_elsewhere"},
        {"", "other"},
        {"\"}\n", "other"},
    };
    for (const auto& [reason, label] : cases)
        EXPECT_EQ(TMetrics::ReasonLabel(reason), label) << reason;
}

// Each reply lands in the first bucket whose bound holds it; past the last one only the count.
TEST(Metrics, AimlLatenciesFallIntoTheirBuckets) {
    TMetrics m;
    using std::chrono::microseconds;
    // Replies of a few microseconds, the usual case, fall into buckets of their own.
    m.AimlReply(microseconds(2));           // <= 2.5 us
    m.AimlReply(microseconds(5));           // <= 5 us (bounds are inclusive)
    m.AimlReply(microseconds(7));           // <= 10 us
    m.AimlReply(microseconds(500));         // <= 1 ms
    m.AimlReply(std::chrono::seconds(20));  // +Inf only
    const auto bucket = [&](double bound) {
        for (std::size_t i = 0; i < TMetrics::kLatencyBounds.size(); ++i)
            if (TMetrics::kLatencyBounds[i] == bound) return m.AimlBuckets[i].load();
        ADD_FAILURE() << bound;
        return std::uint64_t{0};
    };
    EXPECT_EQ(bucket(0.0000025), 1u);
    EXPECT_EQ(bucket(0.000005), 1u);
    EXPECT_EQ(bucket(0.00001), 1u);
    EXPECT_EQ(bucket(0.001), 1u);
    std::uint64_t inBuckets = 0;
    for (const auto& b : m.AimlBuckets) inBuckets += b.load();
    EXPECT_EQ(inBuckets, 4u);
    EXPECT_EQ(m.AimlReplies.load(), 5u);
}
