/*
 * Runs broadcasts against a temporary user store and inspects what lands in a shared buffer. Start
 * returns while its thread may still be pushing packets, so the first test collects them through
 * Drain, and the second waits for Running to reach zero or calls StopAll before it reads the
 * count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "WatcherFixture.hpp"
#include "conversation/f_IMBroadcast.hpp"
#include "core/f_IMYahooContactInfo.hpp"

using namespace vesk;

namespace {

// Polls until expected packets have arrived or 20 seconds have passed. On a timeout the result is
// simply shorter, so callers must check its size; packets beyond expected stay in the buffer.
std::vector<TIMTransmitPacketPtr> Drain(TIMBuffer& buffer, size_t expected) {
    std::vector<TIMTransmitPacketPtr> packets;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (packets.size() < expected && std::chrono::steady_clock::now() < deadline) {
        if (auto p = buffer.Pop())
            packets.push_back(std::move(p));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return packets;
}

}  // namespace

TEST(Broadcast, SendsFaTextToEveryStoredUserAsOutboundMessages) {
    test::TStoredHome stored;
    stored.AddUser("ann", 1);
    stored.AddUser("bob", 1);
    stored.AddUser("boss", 1);
    auto queue = NewBuffer();
    TIMBroadcasts broadcasts(stored.Database, NullLog());
    broadcasts.Start(queue, "hello all", "boss", "robot", 1);
    auto packets = Drain(*queue, 3);
    ASSERT_EQ(packets.size(), 3u);
    std::vector<std::string> users;
    for (auto& p : packets) {
        // The reference cast throws std::bad_cast if the record has another type, which fails the
        // test.
        auto& record = dynamic_cast<TIMYahooContactInfo&>(*p->ContactInfo);
        users.push_back(record.UserID);
        EXPECT_EQ(p->ReplyBuffer, queue);
        EXPECT_EQ(record.Kind, mkProtocol);
        EXPECT_EQ(record.NextService, 6);
        EXPECT_EQ(record.Flags, 0);
        EXPECT_EQ(record.RobotID, "robot");
        EXPECT_EQ(record.Owner, "boss");
        EXPECT_EQ(record.Answers, (TStringList{"FA: hello all"}));
    }
    // Comparing vectors checks the order as well as the names.
    EXPECT_EQ(users, (std::vector<std::string>{"ann", "bob", "boss"}));
}

TEST(Broadcast, EmptyUserTableSendsNothingAndStopEndsALongOne) {
    test::TStoredHome stored;
    auto queue = NewBuffer();
    TIMBroadcasts broadcasts(stored.Database, NullLog());
    broadcasts.Start(queue, "nobody", "boss", "robot", 1);
    while (broadcasts.Running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // With no broadcast running, this count can no longer grow.
    EXPECT_EQ(queue->Count(), 0u);

    {
        TIMTransaction batch(stored.Database);
        for (int i = 0; i < 5000; ++i) stored.AddUser("user" + std::to_string(i), 1);
        batch.Commit();
    }
    broadcasts.Start(queue, "many", "boss", "robot", 1);
    broadcasts.Start(queue, "twice", "boss", "robot", 1);
    broadcasts.StopAll();  // returns once both threads have ended
    EXPECT_EQ(broadcasts.Running(), 0u);
    size_t sent = queue->Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(queue->Count(), sent) << "nothing is pushed after the stop";
    // Two broadcasts to 5000 users would make 10000 packets if both finished, so a smaller count
    // shows that the stop cut at least one short.
    EXPECT_LT(sent, 10000u);
}
