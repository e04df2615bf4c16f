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
    m.AimlReply(microseconds(5));           // <= 10 us
    m.AimlReply(microseconds(10));          // <= 10 us (bounds are inclusive)
    m.AimlReply(microseconds(500));         // <= 1 ms
    m.AimlReply(std::chrono::seconds(20));  // +Inf only
    EXPECT_EQ(m.AimlBuckets[0].load(), 2u);
    EXPECT_EQ(m.AimlBuckets[2].load(), 1u);
    std::uint64_t inBuckets = 0;
    for (const auto& b : m.AimlBuckets) inBuckets += b.load();
    EXPECT_EQ(inBuckets, 3u);
    EXPECT_EQ(m.AimlReplies.load(), 4u);
}
