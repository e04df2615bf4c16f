// How records move between threads: a consumer takes every waiting record at once and is woken
// only when it sleeps, a full queue still drops only user messages (logged once), and under
// load each user's answers come back in the order asked.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "CaptureLog.hpp"
#include "CoreHarness.hpp"
#include "LabServerProcess.hpp"
#include "storage/Logger.hpp"

namespace vesk::test {
namespace {

TIMTransmitPacketPtr Record(const TIMBufferPtr& reply, const std::string& user, TContactKind kind,
                            std::uint8_t flags = 0) {
    auto info = std::make_unique<TIMContactInfo>();
    info->UserID = user;
    info->Kind = kind;
    info->Flags = flags;
    return NewTransmitPacket(reply, std::move(info));
}

TEST(QueueFlowTest, ConsumerTakesAllWaitingAndAFullQueueDropsOnlyUserMessagesOnce) {
    TCaptureLog log;
    auto queue = NewBuffer(4, "the flow queue", log);
    std::vector<TIMTransmitPacketPtr> first, rest;
    std::promise<void> gate;
    auto opened = gate.get_future();
    std::jthread consumer([&](std::stop_token stop) {
        queue->WaitTakeAll(stop, first);  // asleep on an empty queue: the first push wakes it
        opened.wait();
        queue->WaitTakeAll(stop, rest);  // everything that waits by now, in one take
    });
    ASSERT_TRUE(queue->Push(Record(queue, "early", mkMessage)));
    // While the consumer is busy the queue fills: user messages beyond its bound are dropped,
    // the owner's and protocol records always go in.
    while (queue->Count() != 0) std::this_thread::yield();
    const std::vector<std::tuple<std::string, TContactKind, std::uint8_t, bool>> pushes = {
        {"u1", mkMessage, 0, true},        {"u2", mkMessage, 0, true},
        {"u3", mkMessage, 0, true},        {"u4", mkMessage, 0, true},
        {"u5", mkMessage, 0, false},       {"owner", mkMessage, cfOwner, true},
        {"step", mkProtocol, 0, true},     {"u6", mkMessage, 0, false},
        {"u7", mkMessage, cfTimer, false},
    };
    for (const auto& [user, kind, flags, kept] : pushes)
        EXPECT_EQ(queue->Push(Record(queue, user, kind, flags)), kept) << user;
    gate.set_value();
    consumer.join();
    ASSERT_EQ(first.size(), 1u);
    std::vector<std::string> order;
    for (const auto& p : rest) order.push_back(p->ContactInfo->UserID);
    EXPECT_EQ(order, (std::vector<std::string>{"u1", "u2", "u3", "u4", "owner", "step"}));
    EXPECT_EQ(queue->Dropped(), 3u);
    EXPECT_EQ(queue->Count(), 0u);
    EXPECT_EQ(log.Count("Queue full: the flow queue holds 4 records; user messages are dropped"),
              1);
    // The line and the counts name the kind of record dropped: a burst that a timer record
    // starts is no user's loss.
    for (const char* user : {"v1", "v2", "v3", "v4"})
        ASSERT_TRUE(queue->Push(Record(queue, user, mkMessage)));
    EXPECT_FALSE(queue->Push(Record(queue, "tick", mkMessage, cfTimer)));
    EXPECT_EQ(log.Count("Queue full: the flow queue holds 4 records; timer records are dropped"),
              1);
    EXPECT_EQ(queue->Dropped(TIMBuffer::TDropKind::UserMessage), 2u);
    EXPECT_EQ(queue->Dropped(TIMBuffer::TDropKind::TimerRecord), 2u);
    queue->Close();  // the records name the queue as theirs
}

TEST(QueueFlowTest, EachUsersAnswersKeepTheirOrderWithSeveralUsersAndRobots) {
    constexpr int kRobots = 3, kUsers = 3, kMessages = 40;
    std::vector<std::string> accounts;
    for (int r = 1; r <= kRobots; ++r)
        accounts.push_back("flowbot" + std::to_string(r) + ":secret");
    // One id per chat: the lab server lets an id log in once at a time.
    auto user = [](int u, int r) {
        return "flowuser" + std::to_string(u) + "x" + std::to_string(r);
    };
    for (int u = 1; u <= kUsers; ++u)
        for (int r = 1; r <= kRobots; ++r) accounts.push_back(user(u, r) + ":pw");
    TLabServerProcess server(accounts);

    TLoop loop;
    TLoopbackDispatcher dispatcher;
    TStateLog states;
    auto options = FastOptions(states);
    options.Pacer = std::make_shared<TLoginPacer>(std::chrono::milliseconds(10));
    std::vector<std::unique_ptr<TIMCore>> robots;
    for (int r = 1; r <= kRobots; ++r) {
        auto account = MakeAccount(server.Port);
        account->RobotID = "flowbot" + std::to_string(r);
        robots.push_back(std::make_unique<TIMCore>(loop.Io, std::move(account), dispatcher.Input,
                                                   nullptr, options));
    }
    ASSERT_TRUE(states.WaitCount(asLogin, kRobots));

    // Users talk to every robot at once, all their messages in flight together.
    std::vector<std::future<std::pair<int, std::string>>> chats;
    for (int u = 1; u <= kUsers; ++u)
        for (int r = 1; r <= kRobots; ++r)
            chats.push_back(std::async(std::launch::async, [=, port = server.Port] {
                std::vector<std::string> args{"--to",      "flowbot" + std::to_string(r),
                                              "--expect",  std::to_string(kMessages),
                                              "--timeout", "60"};
                for (int i = 0; i < kMessages; ++i) {
                    args.push_back("--say");
                    args.push_back("m" + std::to_string(i));
                }
                std::string output;
                const int rc = RunLabChat(port, user(u, r), "pw", args, output);
                return std::make_pair(rc, output);
            }));
    for (std::size_t c = 0; c < chats.size(); ++c) {
        const auto [rc, output] = chats[c].get();
        ASSERT_EQ(rc, 0) << output;
        const std::string robot = "flowbot" + std::to_string(c % kRobots + 1);
        std::vector<std::string> answers;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(robot + ": ", 0) == 0) answers.push_back(line.substr(robot.size() + 2));
        std::vector<std::string> expected;
        for (int i = 0; i < kMessages; ++i) expected.push_back("re: m" + std::to_string(i));
        EXPECT_EQ(answers, expected) << "chat " << c;
    }
    for (auto& robot : robots) robot->Stop();
}

}  // namespace
}  // namespace vesk::test
