// The robot connection against a small in-test YMSG server: login order and states, one record
// per received packet, answers, keep-alive, timer records, suspension, reconnects and back-off.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "CoreHarness.hpp"
#include "FakeYmsgServer.hpp"
#include "core/f_IMCore.hpp"
#include "storage/Logger.hpp"

namespace vesk::test {
namespace {

std::vector<std::uint16_t> Services(const std::vector<TFakePacket>& packets, int connection) {
    std::vector<std::uint16_t> out;
    for (const auto& p : packets)
        if (p.Connection == connection) out.push_back(p.Service);
    return out;
}

std::vector<TFakePacket> Messages(const std::vector<TFakePacket>& packets) {
    std::vector<TFakePacket> out;
    for (const auto& p : packets)
        if (p.Service == ysMessage) out.push_back(p);
    return out;
}

bool LoggedIn(const std::vector<TFakePacket>& packets, int count = 1) {
    int n = 0;
    for (const auto& p : packets)
        if (p.Service == ysMessage && p.Pairs.count("14") && p.Pairs.at("14") == "Vesk Started")
            ++n;
    return n >= count;
}

// A record for SendBuffer, as the dispatcher would send it back.
TIMTransmitPacketPtr Answer(TIMCore& core, const std::string& user, TStringList lines) {
    auto record = core.NewContactInfo({});
    auto& y = dynamic_cast<TIMYahooContactInfo&>(*record);
    y.NextService = ysMessage;
    y.Kind = mkMessage;
    y.UserID = user;
    y.Answers = std::move(lines);
    return NewTransmitPacket(core.SendBuffer(), std::move(record));
}

class CoreTest : public ::testing::Test {
  protected:
    TLoop Loop;
    TFakeYmsgServer Server;
    TStateLog States;
    TLoopbackDispatcher Dispatcher;
};

TEST_F(CoreTest, LoginSendsTheStepsInOrderAndWalksTheStates) {
    auto account = MakeAccount(Server.Port());
    account->Status = "testing";
    TIMCore core(Loop.Io, std::move(account), Dispatcher.Input, nullptr, FastOptions(States));
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return Services(p, 1).size() >= 5; }))
        << ::testing::PrintToString(States.Get())
        << ::testing::PrintToString(Services(Server.Packets(), 1));
    ASSERT_TRUE(States.WaitCount(asLogin, 1));

    EXPECT_EQ(States.Get(), (std::vector<int>{2, 1, 3, 4, 5}));
    const auto packets = Server.Packets();
    EXPECT_EQ(Services(packets, 1), (std::vector<std::uint16_t>{76, 87, 84, 6, 3}));
    EXPECT_EQ(packets[1].Pairs.at("1"), "robot1");
    EXPECT_FALSE(packets[2].Pairs.at("6").empty());  // the login component answered
    EXPECT_EQ(packets[3].Pairs.at("5"), "owner1");
    EXPECT_EQ(packets[3].Pairs.at("14"), "Vesk Started");
    EXPECT_EQ(packets[4].Pairs.at("19"), "testing");
    EXPECT_EQ(core.Account().State, asLogin);
}

TEST_F(CoreTest, EachReceivedPacketBecomesOneRecordAndIsAnswered) {
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input, nullptr,
                 FastOptions(States));
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));

    // Two messages in one write, then one message cut into three writes.
    Server.SendRaw(
        {TFakeYmsgServer::Message("ann", "one") + TFakeYmsgServer::Message("bob", "two")});
    const std::string third = TFakeYmsgServer::Message("cid", "three");
    Server.SendRaw({third.substr(0, 7), third.substr(7, 20), third.substr(27)});

    ASSERT_TRUE(Server.WaitFor([](auto& p) { return Messages(p).size() >= 4; }));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : Messages(Server.Packets()))
        got.emplace_back(m.Pairs.at("5"), m.Pairs.at("14"));
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"owner1", "Vesk Started"},
                                                                     {"ann", "re: one"},
                                                                     {"bob", "re: two"},
                                                                     {"cid", "re: three"}}));

    std::vector<std::string> users;
    for (const auto& r : Dispatcher.Seen())
        if (r.Kind == mkMessage) users.push_back(r.UserID);
    EXPECT_EQ(users, (std::vector<std::string>{"ann", "bob", "cid"}));
}

TEST_F(CoreTest, EveryAnswerLineAndEveryPieceOfALongLineIsSent) {
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input, nullptr,
                 FastOptions(States));
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));

    const std::string longLine(150000, 'x');
    core.SendBuffer()->Push(Answer(core, "ann", {"first", "second", "third"}));
    core.SendBuffer()->Push(Answer(core, "bob", {longLine}));
    core.SendBuffer()->Push(Answer(core, "cid", {}));  // nothing to send
    core.SendBuffer()->Push(Answer(core, "dan", {"last"}));

    ASSERT_TRUE(Server.WaitFor([](auto& p) {
        auto m = Messages(p);
        return !m.empty() && m.back().Pairs.at("5") == "dan";
    }));
    std::string ann, bob;
    for (const auto& m : Messages(Server.Packets())) {
        if (m.Pairs.at("5") == "ann") ann += m.Pairs.at("14") + "|";
        if (m.Pairs.at("5") == "bob") bob += m.Pairs.at("14");
        EXPECT_NE(m.Pairs.at("5"), "cid");
    }
    EXPECT_EQ(ann, "first|second|third|");
    EXPECT_EQ(bob, longLine);
}

TEST_F(CoreTest, KeepAliveCarriesTheRobotId) {
    auto options = FastOptions(States);
    options.PingInterval = 50ms;
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input, nullptr, options);
    ASSERT_TRUE(Server.WaitFor([](auto& p) {
        return std::any_of(p.begin(), p.end(), [](auto& x) { return x.Service == ysPing; });
    }));
    for (const auto& p : Server.Packets()) {
        if (p.Service == ysPing) {
            EXPECT_EQ(p.Pairs.at("109"), "robot1");
        }
    }
}

TEST_F(CoreTest, SuspendedRobotDropsMessagesAndMakesNoTimerRecords) {
    auto options = FastOptions(States);
    options.UserTimerInterval = 10;
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input, nullptr, options);
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));
    auto timers = [](const std::vector<TSeenRecord>& seen) {
        return std::count_if(seen.begin(), seen.end(), [](auto& r) {
            return (r.Flags & cfTimer) && r.Kind == mkMessage && r.RobotID == "robot1" &&
                   r.UserID.empty();
        });
    };
    ASSERT_TRUE(Dispatcher.WaitFor([&](auto& s) { return timers(s) >= 3; }));

    core.Account().SetSuspended(true);
    ASSERT_EQ(core.Account().State, asSuspend);
    std::this_thread::sleep_for(50ms);  // let a timer tick in flight arrive
    Server.SendRaw({TFakeYmsgServer::Message("ann", "while suspended")});
    const auto before = timers(Dispatcher.Seen());
    std::this_thread::sleep_for(300ms);  // thirty timer periods
    EXPECT_EQ(timers(Dispatcher.Seen()), before);

    core.Account().SetSuspended(false);
    Server.SendRaw({TFakeYmsgServer::Message("bob", "after")});
    ASSERT_TRUE(Dispatcher.WaitFor([](auto& s) {
        return std::any_of(s.begin(), s.end(), [](auto& r) { return r.UserID == "bob"; });
    }));
    for (const auto& r : Dispatcher.Seen()) EXPECT_NE(r.UserID, "ann");
}

TEST_F(CoreTest, TimerRecordsWaitOnSendBufferWhileDisconnected) {
    Server.Stop();
    auto options = FastOptions(States);
    options.UserTimerInterval = 10;
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input, nullptr, options);
    ASSERT_TRUE(Dispatcher.WaitFor([](auto& s) { return s.size() >= 5; }));
    ASSERT_TRUE(States.WaitCount(asClosed, 2));
    for (const auto& r : Dispatcher.Seen()) EXPECT_TRUE(r.Flags & cfTimer);
    EXPECT_GE(core.SendBuffer()->Count(), 1u);  // answered, waiting for a connection
    for (int s : States.Get()) EXPECT_TRUE(s == asConnecting || s == asClosed) << s;
}

TEST_F(CoreTest, WrongProviderTypeNeverConnects) {
    auto account = MakeAccount(Server.Port());
    account->ProviderType = 2;
    TIMCore core(Loop.Io, std::move(account), Dispatcher.Input, nullptr, FastOptions(States));
    auto record = core.NewContactInfo("abc");
    EXPECT_EQ(dynamic_cast<TIMYahooContactInfo*>(record.get()), nullptr);
    EXPECT_EQ(record->Provider, 2);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Server.ConnectionCount(), 0);
    EXPECT_TRUE(States.Get().empty());
}

TEST_F(CoreTest, NewContactInfoCarriesTheAccount) {
    Server.Stop();
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input, nullptr,
                 FastOptions(States));
    auto record = core.NewContactInfo("bytes");
    ASSERT_NE(dynamic_cast<TIMYahooContactInfo*>(record.get()), nullptr);
    EXPECT_EQ(record->ReceivedData, "bytes");
    EXPECT_EQ(record->Owner, "owner1");
    EXPECT_EQ(record->RobotID, "robot1");
    EXPECT_EQ(record->Provider, ptYahoo);
    EXPECT_TRUE(record->UserID.empty());
    EXPECT_EQ(record->Flags, 0);
    EXPECT_FALSE(record->IsAlice || record->DoNotSend);
}

TEST_F(CoreTest, StopClosesSendBufferSoLateAnswersAreDropped) {
    auto core = std::make_unique<TIMCore>(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input,
                                          nullptr, FastOptions(States));
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));
    auto late = Answer(*core, "ann", {"too late"});
    auto sendBuffer = core->SendBuffer();
    core->Stop();
    EXPECT_FALSE(core->Running());
    EXPECT_TRUE(sendBuffer->Closed());
    core.reset();
    sendBuffer->Push(std::move(late));
    EXPECT_EQ(sendBuffer->Count(), 0u);
    std::this_thread::sleep_for(100ms);
    for (const auto& m : Messages(Server.Packets())) EXPECT_NE(m.Pairs.at("5"), "ann");
}

TEST_F(CoreTest, BadServerPortIsLoggedAndStaysConnecting) {
    auto account = MakeAccount(Server.Port());
    account->Port = "http";
    TIMCore core(Loop.Io, std::move(account), Dispatcher.Input, nullptr, FastOptions(States));
    ASSERT_TRUE(States.WaitCount(asConnecting, 3));
    for (int s : States.Get()) EXPECT_EQ(s, asConnecting);
    EXPECT_EQ(Server.ConnectionCount(), 0);
}

// Reconnects: logs are read to see the back-off the robot announces.
class CoreReconnectTest : public CoreTest {
  protected:
    void SetUp() override {
        Home = std::filesystem::temp_directory_path() /
               ("vesk-core-" + std::to_string(::getpid()) + "/");
        std::filesystem::create_directories(Home / "Logs");
        IMLogger = std::make_unique<TIMLogger>(Home.string());
    }
    void TearDown() override {
        IMLogger.reset();
        std::error_code ec;
        std::filesystem::remove_all(Home, ec);
    }
    // The waits announced after failures, in order.
    std::vector<int> Backoffs() const {
        std::vector<int> out;
        const std::regex re("next attempt in ([0-9]+) ms");
        for (const auto& f : std::filesystem::recursive_directory_iterator(Home)) {
            if (!f.is_regular_file()) continue;
            std::ifstream in(f.path());
            std::string line;
            while (std::getline(in, line)) {
                std::smatch m;
                if (std::regex_search(line, m, re)) out.push_back(std::stoi(m[1]));
            }
        }
        return out;
    }
    template <class Pred>
    bool WaitLog(Pred pred) {
        for (int i = 0; i < 2000; ++i) {
            if (pred(Backoffs())) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::filesystem::path Home;
};

TEST_F(CoreReconnectTest, ServerRestartIsSurvivedAndQueuedAnswersGoFirst) {
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input, nullptr,
                 FastOptions(States));
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));

    Server.Stop();
    // Dropped, then failed attempts with doubling waits up to the cap.
    ASSERT_TRUE(WaitLog([](auto b) { return b.size() >= 5; }))
        << ::testing::PrintToString(States.Get()) << ::testing::PrintToString(Backoffs());
    core.SendBuffer()->Push(Answer(core, "ann", {"queued while down"}));
    Server.Restart();
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p, 2); }));

    const auto b = Backoffs();
    EXPECT_EQ(std::vector<int>(b.begin(), b.begin() + 5),
              (std::vector<int>{50, 100, 200, 400, 400}));

    // On the new connection the queued answer waits for the login, then goes out first.
    const int second = Server.ConnectionCount();
    std::vector<std::string> onSecond;
    for (const auto& p : Server.Packets())
        if (p.Connection == second)
            onSecond.push_back(std::to_string(p.Service) +
                               (p.Pairs.count("14") ? ":" + p.Pairs.at("14") : ""));
    ASSERT_GE(onSecond.size(), 5u);
    EXPECT_EQ(
        std::vector<std::string>(onSecond.begin(), onSecond.begin() + 5),
        (std::vector<std::string>{"76", "87", "84", "6:queued while down", "6:Vesk Started"}));

    // States: login, then 7 and 2 alternating, then a full login again.
    auto s = States.Get();
    ASSERT_GE(s.size(), 12u);
    EXPECT_EQ(std::vector<int>(s.begin(), s.begin() + 6), (std::vector<int>{2, 1, 3, 4, 5, 7}));
    EXPECT_EQ(std::vector<int>(s.end() - 5, s.end()), (std::vector<int>{2, 1, 3, 4, 5}));
    for (std::size_t i = 5; i + 5 < s.size(); ++i) EXPECT_EQ(s[i], i % 2 ? 7 : 2) << i;

    // A completed login resets the back-off.
    const auto before = Backoffs().size();
    Server.Stop();
    ASSERT_TRUE(WaitLog([&](auto b) { return b.size() > before; }));
    EXPECT_EQ(Backoffs()[before], 50);
}

TEST_F(CoreReconnectTest, EncodeErrorClosesAndReconnects) {
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input, nullptr,
                 FastOptions(States));
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));

    // A recipient id too long for any packet: the codec refuses to encode it.
    auto bad = Answer(core, std::string(70000, 'u'), {"never sent"});
    core.SendBuffer()->Push(std::move(bad));
    core.SendBuffer()->Push(Answer(core, "bob", {"still delivered"}));

    ASSERT_TRUE(Server.WaitFor([](auto& p) {
        auto m = Messages(p);
        return LoggedIn(p, 2) && std::any_of(m.begin(), m.end(), [](auto& x) {
                   return x.Pairs.at("14") == "still delivered";
               });
    }));
    EXPECT_TRUE(States.WaitCount(asLogin, 2));
    EXPECT_EQ(Server.ConnectionCount(), 2);
}

}  // namespace
}  // namespace vesk::test
