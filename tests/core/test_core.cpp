// The robot connection against a small in-test YMSG server: login order and states, one record
// per received packet, answers, keep-alive, timer records, suspension, reconnects and back-off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "CoreHarness.hpp"
#include "FakeYmsgServer.hpp"
#include "core/f_IMCore.hpp"
#include "storage/Logger.hpp"

namespace vesk::test {
namespace {

// Packets of all connections are in one list; the number, counted from 1, tells which login a
// packet belongs to.
std::vector<std::uint16_t> Services(const std::vector<TFakePacket>& packets, int connection) {
    std::vector<std::uint16_t> out;
    for (const auto& p : packets)
        if (p.Connection == connection) out.push_back(p.Service);
    return out;
}

// Takes the messages of all connections in the order of the list, so a test that reconnects sees
// the old ones too.
std::vector<TFakePacket> Messages(const std::vector<TFakePacket>& packets) {
    std::vector<TFakePacket> out;
    for (const auto& p : packets)
        if (p.Service == ysMessage) out.push_back(p);
    return out;
}

// The robot has sent something after its login (greeting, status or answer) on count
// connections.
bool LoggedIn(const std::vector<TFakePacket>& packets, int count = 1) {
    // A set, so a connection that sent several such packets counts once. The owner is greeted only
    // at the first login, so a later connection is counted only if it has a status or a queued
    // answer to send. Tests that wait for a second login arrange for one or the other.
    std::set<int> connections;
    for (const auto& p : packets)
        if (p.Service == ysMessage || p.Service == ysStatus) connections.insert(p.Connection);
    return static_cast<int>(connections.size()) >= count;
}

// A record for SendBuffer, as the dispatcher would send it back.
TIMTransmitPacketPtr Answer(TIMCore& core, const std::string& user, TStringList lines) {
    // Built by the core, so the record has the type that the account's provider needs. The cast to
    // a reference throws for another provider. NextService has to be set by hand, as a record with
    // 0 sends nothing.
    auto record = core.NewContactInfo({});
    auto& y = dynamic_cast<TIMYahooContactInfo&>(*record);
    y.NextService = ysMessage;
    y.Kind = mkMessage;
    y.UserID = user;
    y.Answers = std::move(lines);
    return NewTransmitPacket(core.SendBuffer(), std::move(record));
}

// Each test creates its core as a local, so the core is destroyed before these members. That order
// is needed: the core uses the loop and the dispatcher's queue, and its state callback points into
// States.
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
    // Five packets are the whole login: verify, challenge request, answer, greeting and status. On
    // a time-out the message prints the states and services reached, which shows the step where it
    // stuck.
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return Services(p, 1).size() >= 5; }))
        << ::testing::PrintToString(States.Get())
        << ::testing::PrintToString(Services(Server.Packets(), 1));
    // Waited for separately, since packets and states are recorded independently and seeing the
    // last packet does not prove that the state was noted.
    ASSERT_TRUE(States.WaitCount(asLogin, 1));

    EXPECT_EQ(States.Get(), (std::vector<int>{2, 1, 3, 4, 5}));
    const auto packets = Server.Packets();
    EXPECT_EQ(Services(packets, 1), (std::vector<std::uint16_t>{76, 87, 84, 6, 3}));
    // Pairs.at throws if the key is missing, so an absent pair fails the test instead of being
    // compared as empty text.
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
    // The cuts fall after byte 7, inside the 20-byte header, and after byte 27, seven bytes into
    // the payload. Neither the first nor the second piece completes a packet, so only the third
    // may produce a record.
    const std::string third = TFakeYmsgServer::Message("cid", "three");
    Server.SendRaw({third.substr(0, 7), third.substr(7, 20), third.substr(27)});

    // Four messages are the greeting and three answers.
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return Messages(p).size() >= 4; }));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : Messages(Server.Packets()))
        got.emplace_back(m.Pairs.at("5"), m.Pairs.at("14"));
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"owner1", "Vesk Started"},
                                                                     {"ann", "re: one"},
                                                                     {"bob", "re: two"},
                                                                     {"cid", "re: three"}}));

    // The login steps pass through the dispatcher as well, but as mkProtocol records, so filtering
    // by kind leaves one record for each message received.
    std::vector<std::string> users;
    for (const auto& r : Dispatcher.Seen())
        if (r.Kind == mkMessage) users.push_back(r.UserID);
    EXPECT_EQ(users, (std::vector<std::string>{"ann", "bob", "cid"}));
}

TEST_F(CoreTest, EveryAnswerLineAndEveryPieceOfALongLineIsSent) {
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input, nullptr,
                 FastOptions(States));
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));

    // Longer than the 65535 bytes that a packet's payload can have, so it must reach bob as
    // several messages.
    const std::string longLine(150000, 'x');
    core.SendBuffer()->Push(Answer(core, "ann", {"first", "second", "third"}));
    core.SendBuffer()->Push(Answer(core, "bob", {longLine}));
    core.SendBuffer()->Push(Answer(core, "cid", {}));  // nothing to send
    // The queue is sent in order, so the arrival of dan's line shows that everything before it has
    // been dealt with, and that cid's empty answer did not hold up the queue.
    core.SendBuffer()->Push(Answer(core, "dan", {"last"}));

    ASSERT_TRUE(Server.WaitFor([](auto& p) {
        auto m = Messages(p);
        return !m.empty() && m.back().Pairs.at("5") == "dan";
    }));
    std::string ann, bob;
    for (const auto& m : Messages(Server.Packets())) {
        // The bar marks where each of ann's lines ended. For bob the number of pieces is left open
        // and only the joined text counts.
        if (m.Pairs.at("5") == "ann") ann += m.Pairs.at("14") + "|";
        if (m.Pairs.at("5") == "bob") bob += m.Pairs.at("14");
        EXPECT_NE(m.Pairs.at("5"), "cid");
    }
    EXPECT_EQ(ann, "first|second|third|");
    EXPECT_EQ(bob, longLine);
}

TEST_F(CoreTest, KeepAliveCarriesTheRobotId) {
    auto options = FastOptions(States);
    // Short enough for a ping to appear soon after the login.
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
    // A timer record is a message with cfTimer set, the robot's id and no user. The login records
    // have another kind and are not counted.
    auto timers = [](const std::vector<TSeenRecord>& seen) {
        return std::count_if(seen.begin(), seen.end(), [](auto& r) {
            return (r.Flags & cfTimer) && r.Kind == mkMessage && r.RobotID == "robot1" &&
                   r.UserID.empty();
        });
    };
    // Shows first that the timer does run, since otherwise the unchanged count during the
    // suspension would prove nothing.
    ASSERT_TRUE(Dispatcher.WaitFor([&](auto& s) { return timers(s) >= 3; }));

    core.Account().SetSuspended(true);
    ASSERT_EQ(core.Account().State, asSuspend);
    std::this_thread::sleep_for(50ms);  // let a timer tick in flight arrive
    Server.SendRaw({TFakeYmsgServer::Message("ann", "while suspended")});
    const auto before = timers(Dispatcher.Seen());
    std::this_thread::sleep_for(300ms);  // thirty timer periods
    EXPECT_EQ(timers(Dispatcher.Seen()), before);

    core.Account().SetSuspended(false);
    // Sent after ann's message on the same stream. Once bob's record is seen, ann's would have
    // been seen too if it had been passed on, so its absence needs no further wait.
    Server.SendRaw({TFakeYmsgServer::Message("bob", "after")});
    ASSERT_TRUE(Dispatcher.WaitFor([](auto& s) {
        return std::any_of(s.begin(), s.end(), [](auto& r) { return r.UserID == "bob"; });
    }));
    for (const auto& r : Dispatcher.Seen()) EXPECT_NE(r.UserID, "ann");
}

TEST_F(CoreTest, WrongProviderTypeNeverConnects) {
    auto account = MakeAccount(Server.Port());
    // A provider other than ptYahoo gets a plain record without the Yahoo fields, and the core
    // makes no attempt to connect for it.
    account->ProviderType = 2;
    TIMCore core(Loop.Io, std::move(account), Dispatcher.Input, nullptr, FastOptions(States));
    auto record = core.NewContactInfo("abc");
    EXPECT_EQ(dynamic_cast<TIMYahooContactInfo*>(record.get()), nullptr);
    EXPECT_EQ(record->Provider, 2);
    // Absence can only be shown by waiting. The time is four times the first retry wait of 50 ms,
    // so a delayed attempt would show as well.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Server.ConnectionCount(), 0);
    EXPECT_TRUE(States.Get().empty());
}

TEST_F(CoreTest, NewContactInfoCarriesTheAccount) {
    // Stopped first, so no login can take place and only the making of the record is tested.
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
    // Held by pointer so that the core can be destroyed in the middle of the test, as if an answer
    // came back after its connection was gone.
    auto core = std::make_unique<TIMCore>(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input,
                                          nullptr, FastOptions(States));
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));
    // Made while the core still exists, because it takes the record and the send buffer from it.
    auto late = Answer(*core, "ann", {"too late"});
    auto sendBuffer = core->SendBuffer();
    core->Stop();
    EXPECT_FALSE(core->Running());
    EXPECT_TRUE(sendBuffer->Closed());
    core.reset();
    // The local pointer keeps the queue alive without the core. A closed queue drops what is
    // pushed, so the count stays 0 and the packet does not linger in it.
    sendBuffer->Push(std::move(late));
    EXPECT_EQ(sendBuffer->Count(), 0u);
    std::this_thread::sleep_for(100ms);
    for (const auto& m : Messages(Server.Packets())) EXPECT_NE(m.Pairs.at("5"), "ann");
}

TEST_F(CoreTest, BadServerPortIsLoggedAndStaysConnecting) {
    auto account = MakeAccount(Server.Port());
    // The port is text and has to be a number; a resolver might accept "http" as a service name.
    // Each attempt enters asConnecting and gets no further, so three entries mean that the robot
    // keeps trying.
    account->Port = "http";
    TIMCore core(Loop.Io, std::move(account), Dispatcher.Input, nullptr, FastOptions(States));
    ASSERT_TRUE(States.WaitCount(asConnecting, 3));
    for (int s : States.Get()) EXPECT_EQ(s, asConnecting);
    EXPECT_EQ(Server.ConnectionCount(), 0);
}

// Reconnects: logs are read to see the back-off the robot announces.
class CoreReconnectTest : public CoreTest {
  protected:
    // The process id keeps test programs that run side by side apart. Tests within one process
    // share the path, so TearDown has to empty it, or Backoffs would read the waits of an earlier
    // test.
    void SetUp() override {
        Home = std::filesystem::temp_directory_path() /
               ("vesk-core-" + std::to_string(::getpid()) + "/");
        std::filesystem::create_directories(Home / "Logs");
        Logger = std::make_unique<TIMLogger>(Home.string());
    }
    void TearDown() override {
        // The logger is released before its directory is removed. The error code overload keeps a
        // failed removal from throwing out of TearDown.
        Logger.reset();
        std::error_code ec;
        std::filesystem::remove_all(Home, ec);
    }
    // The waits announced after failures, in order.
    std::vector<int> Backoffs() const {
        // Reads the files anew at each call, so it sees what has been written so far. The pattern
        // includes " ms", so a line caught while the number is still being written does not match.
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
    // How many log lines hold text.
    int LogLines(const std::string& text) const {
        // Counts lines, not occurrences. Since the log counts a repeated line instead of writing
        // it again, two equal failures can show up here as one.
        int n = 0;
        for (const auto& f : std::filesystem::recursive_directory_iterator(Home)) {
            if (!f.is_regular_file()) continue;
            std::ifstream in(f.path());
            for (std::string line; std::getline(in, line);)
                if (line.find(text) != std::string::npos) ++n;
        }
        return n;
    }
    template <class Pred>
    bool WaitLog(Pred pred) {
        // A file cannot signal a change, so it is polled: 2000 rounds of 10 ms, about the 20
        // seconds that the other waits allow.
        for (int i = 0; i < 2000; ++i) {
            if (pred(Backoffs())) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // The connection writes into this test's log.
    TIMCoreOptions FastOptions(TStateLog& states) const {
        // The member hides the free function of the same name, so the qualifier is needed; without
        // it the call would recurse without end. The log outlives the core, which is gone before
        // TearDown releases the logger.
        TIMCoreOptions options = test::FastOptions(states);
        options.Log = *Logger;
        return options;
    }
    std::filesystem::path Home;
    std::unique_ptr<TIMLogger> Logger;
};

TEST_F(CoreReconnectTest, ServerRestartIsSurvivedAndQueuedAnswersGoFirst) {
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input, nullptr,
                 FastOptions(States));
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));

    Server.Stop();
    // Dropped, then failed attempts with doubling waits up to the cap: six failures (state 7).
    auto failures = [&] {
        // Counts how often the connection was lost or an attempt failed. With a first wait of 50
        // ms and a cap of 400, six failures give 50, 100, 200, 400, 400 and 400, so the cap is
        // reached and repeated.
        const auto s = States.Get();
        return std::count(s.begin(), s.end(), 7);
    };
    for (int i = 0; i < 2000 && failures() < 6; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(failures(), 6) << ::testing::PrintToString(States.Get())
                             << ::testing::PrintToString(Backoffs());
    // Pushed with no connection there, so the core has to keep it. It is also what makes LoggedIn
    // count the second connection, because no greeting or status follows that login.
    core.SendBuffer()->Push(Answer(core, "ann", {"queued while down"}));
    Server.Restart();
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p, 2); }));

    // The equal failures at the cap are counted by the log, not written again.
    EXPECT_EQ(Backoffs(), (std::vector<int>{50, 100, 200, 400}));

    // On the new connection the queued answer waits for the login, then goes out first.
    const int second = Server.ConnectionCount();
    // Writes each packet as its service, followed by the text if it has key 14. One comparison
    // then covers the login steps and the first answer behind them.
    std::vector<std::string> onSecond;
    for (const auto& p : Server.Packets())
        if (p.Connection == second)
            onSecond.push_back(std::to_string(p.Service) +
                               (p.Pairs.count("14") ? ":" + p.Pairs.at("14") : ""));
    ASSERT_GE(onSecond.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(onSecond.begin(), onSecond.begin() + 4),
              (std::vector<std::string>{"76", "87", "84", "6:queued while down"}));
    // The owner is greeted once per start, not on every login.
    EXPECT_EQ(std::count(onSecond.begin(), onSecond.end(), "6:Vesk Started"), 0);

    // States: login, then 7 and 2 alternating, then a full login again.
    auto s = States.Get();
    // Keeps the ranges below inside the vector: six states from the front and five from the end.
    ASSERT_GE(s.size(), 12u);
    EXPECT_EQ(std::vector<int>(s.begin(), s.begin() + 6), (std::vector<int>{2, 1, 3, 4, 5, 7}));
    EXPECT_EQ(std::vector<int>(s.end() - 5, s.end()), (std::vector<int>{2, 1, 3, 4, 5}));
    // The first login fills indexes 0 to 4, so the loss is at 5, and from there odd places hold 7
    // and even ones 2. The last five belong to the new login and are left out. Writing i + 5
    // avoids an unsigned subtraction.
    for (std::size_t i = 5; i + 5 < s.size(); ++i) EXPECT_EQ(s[i], i % 2 ? 7 : 2) << i;

    // A completed login resets the back-off.
    const auto before = Backoffs().size();
    Server.Stop();
    // Waits for a newly written wait. Without the reset the next one would stay at the cap of 400.
    ASSERT_TRUE(WaitLog([&](auto b) { return b.size() > before && b.back() != 400; }));
    EXPECT_EQ(Backoffs().back(), 50);
}

TEST_F(CoreReconnectTest, EncodeErrorClosesAndReconnects) {
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input, nullptr,
                 FastOptions(States));
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));

    // A recipient id too long for any packet: the codec refuses to encode it.
    auto bad = Answer(core, std::string(70000, 'u'), {"never sent"});
    // Long text can be split over packets but a recipient id cannot, so encoding this record
    // throws and the connection is closed.
    core.SendBuffer()->Push(std::move(bad));
    core.SendBuffer()->Push(Answer(core, "bob", {"still delivered"}));

    // The second login has nothing of its own to send, so bob's answer is both what is tested and
    // what makes the login visible.
    ASSERT_TRUE(Server.WaitFor([](auto& p) {
        auto m = Messages(p);
        return LoggedIn(p, 2) && std::any_of(m.begin(), m.end(), [](auto& x) {
                   return x.Pairs.at("14") == "still delivered";
               });
    }));
    EXPECT_TRUE(States.WaitCount(asLogin, 2));
    // Exactly two, so the record that cannot be encoded is dropped. Were it kept for the next
    // login, it would close each new connection again.
    EXPECT_EQ(Server.ConnectionCount(), 2);
}

TEST_F(CoreTest, LoginIsNoMessageForTheWatcher) {
    struct TCountingGate : TIMUserGate {
        bool CheckUser(TIMContactInfo& record, TIMAccount&) override {
            // CheckUser runs while the core works on its own thread, so the list is guarded there
            // and again when the test reads it.
            std::lock_guard guard(Lock);
            Users.push_back(record.UserID);
            return true;
        }
        void OnIdle() override {}
        std::mutex Lock;
        std::vector<std::string> Users;
    } gate;
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input, &gate, FastOptions(States));
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));
    Server.SendRaw({TFakeYmsgServer::Message("ann", "hi")});
    // The greeting and ann's answer. By then the greeting has long passed, so the owner's id would
    // be in the list if a login record were shown to the gate.
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return Messages(p).size() >= 2; }));
    std::lock_guard guard(gate.Lock);
    EXPECT_EQ(gate.Users, (std::vector<std::string>{"ann"}));
}

TEST_F(CoreTest, ClassicProfileKeepsToWhatTheServerKnows) {
    auto account = MakeAccount(Server.Port());
    account->ProtocolVersion = 10;
    TIMCore core(Loop.Io, std::move(account), Dispatcher.Input, nullptr, FastOptions(States));
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));

    // A buddy request naming the adder in key 3, then three offline messages in one packet.
    std::string request, batch, out;
    AppendPair(request, "1", "robot1");
    AppendPair(request, "3", "ann");
    AppendPacket(out, ysBuddyAdded, {}, request, 3, 0);
    // The two messages from bob have one from cid between them, so the comparison below also shows
    // that the batch is not grouped by sender.
    for (const auto& [from, text] : {std::pair{"bob", "one"}, {"cid", "two"}, {"bob", "three"}}) {
        AppendPair(batch, "31", "6");
        AppendPair(batch, "32", "6");
        AppendPair(batch, "4", from);
        AppendPair(batch, "5", "robot1");
        AppendPair(batch, "14", text);
        AppendPair(batch, "15", "1700000000");
        AppendPair(batch, "97", "1");
    }
    AppendPacket(out, ysMessage, {}, batch, 5, 0);
    Server.SendRaw({out});

    // The greeting and four answers; each answer may leave in a write of its own.
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return Messages(p).size() >= 5; }));
    // The request has no key 14, so its text is empty and the dispatcher's default answer is just
    // "re: ".
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : Messages(Server.Packets()))
        got.emplace_back(m.Pairs.at("5"), m.Pairs.at("14"));
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"owner1", "Vesk Started"},
                       {"ann", "re: "},  // the buddy request, answered as a message
                       {"bob", "re: one"},
                       {"cid", "re: two"},
                       {"bob", "re: three"}}));
    const auto seen = Dispatcher.Seen();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [](auto& r) { return r.UserID == "ann" && (r.Flags & cfNewContact); }));
    // The new-contact flag was set above, yet at version 10 no authorization may go out. The
    // version is checked on each packet, the login steps included.
    for (const auto& p : Server.Packets()) {
        EXPECT_EQ(p.Version, 10) << p.Service;
        EXPECT_NE(p.Service, ysBuddyAuthorize);
    }
    EXPECT_EQ(Server.ConnectionCount(), 1);
}

TEST_F(CoreReconnectTest, WhileOfflineTimerRecordsAreDroppedAndHeldAnswersCapped) {
    // Stopped before the core starts, so the robot has never logged in when the answers come.
    Server.Stop();
    auto options = FastOptions(States);
    options.UserTimerInterval = 10;
    options.MaxHeld = 3;
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input, nullptr, options);
    // Being offline does not stop the timer as a suspension does. The dispatcher returns each
    // timer record to the send buffer, so five seen records are about to come back there.
    ASSERT_TRUE(Dispatcher.WaitFor([](auto& s) { return s.size() >= 5; }));
    for (int i = 0; i < 6; ++i)
        core.SendBuffer()->Push(Answer(core, "ann", {"held " + std::to_string(i)}));
    // Nothing stays on the queue: timer records are dropped, answers held (at most three).
    bool drained = false;
    // An empty queue means that the core goes on taking packets while offline; otherwise the timer
    // would fill the queue until the next login.
    for (int i = 0; i < 2000 && !drained; ++i) {
        drained = core.SendBuffer()->Count() == 0;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(drained);

    Server.Restart();
    ASSERT_TRUE(Server.WaitFor([](auto& p) {
        auto m = Messages(p);
        return std::any_of(m.begin(), m.end(),
                           [](auto& x) { return x.Pairs.at("14") == "held 5"; });
    }));
    std::vector<std::string> held;
    for (const auto& m : Messages(Server.Packets()))
        if (m.Pairs.at("14").starts_with("held")) held.push_back(m.Pairs.at("14"));
    // Six answers against a limit of three: each one beyond the limit pushes out the oldest, so 0,
    // 1 and 2 are lost and the newest remain in order.
    EXPECT_EQ(held, (std::vector<std::string>{"held 3", "held 4", "held 5"}));
    // The notice comes once for the whole wait, not once for each held answer.
    EXPECT_EQ(LogLines("answers wait for the login"), 1);
}

// AnsweredSteps is how many of the three login requests get a reply. With 0 the robot waits at
// verify, with 1 at the challenge, with 2 at the login answer, and 3 completes the login. Step is
// the name the log gives to the wait that ends.
struct TSilentCase {
    const char* Name;
    int AnsweredSteps;  // of the server
    bool ThroughProxy;  // a proxy that accepts and never answers
    const char* Step;
};

class CoreSilentPeerTest : public CoreReconnectTest,
                           public ::testing::WithParamInterface<TSilentCase> {};

TEST_P(CoreSilentPeerTest, EachWaitEndsAndTheRobotTriesAgain) {
    const auto& c = GetParam();
    // A server that accepts connections and stays silent serves as the proxy. It exists in each
    // case, but only the proxied one points the account at it.
    TFakeYmsgServer silentProxy;
    silentProxy.AnsweredSteps = 0;
    Server.AnsweredSteps = c.AnsweredSteps;
    auto account = MakeAccount(Server.Port());
    if (c.ThroughProxy) {
        account->SocksProxy = true;
        account->SocksProxyHost = "127.0.0.1";
        account->SocksProxyPort = std::to_string(silentProxy.Port());
        account->SocksProxyVer = 1;
    }
    auto options = FastOptions(States);
    options.StepTimeout = 200ms;
    TIMCore core(Loop.Io, std::move(account), Dispatcher.Input, nullptr, options);
    const std::string line = std::string(c.Step) + " timed out after 200 ms";
    // Two waits and two time-out lines show that the robot did not hang, and that the second
    // attempt reached the same step and ended there too.
    ASSERT_TRUE(WaitLog([&](auto b) { return b.size() >= 2 && LogLines(line) >= 2; }))
        << ::testing::PrintToString(States.Get());
    // In the proxied case the connections arrive at the proxy, so that is where they are counted.
    EXPECT_GE((c.ThroughProxy ? silentProxy : Server).ConnectionCount(), 2);
    EXPECT_TRUE(States.WaitCount(asClosed, 2));
}

// The names become part of the test names, where GoogleTest allows no spaces, so Name is kept
// apart from the wording of Step.
INSTANTIATE_TEST_SUITE_P(Core, CoreSilentPeerTest,
                         ::testing::Values(TSilentCase{"SocksProxy", 3, true, "SOCKS handshake"},
                                           TSilentCase{"Verify", 0, false, "verify"},
                                           TSilentCase{"Challenge", 1, false, "challenge"},
                                           TSilentCase{"LoginAnswer", 2, false, "login answer"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(CoreReconnectTest, EmptyChallengeNamesTheVersionToTryAndRetries) {
    Server.EmptyChallenge = true;
    auto account = MakeAccount(Server.Port());
    account->ProviderName = "revival";
    TIMCore core(Loop.Io, std::move(account), Dispatcher.Input, nullptr, FastOptions(States));
    // The waits grow from 50 to 100 ms, so the two log lines differ and both are written; equal
    // ones would be counted as one.
    ASSERT_TRUE(WaitLog([](auto b) { return b.size() >= 2; }));
    EXPECT_GE(LogLines("Server sent no challenge at protocol 15: set the protocol of provider "
                       "\"revival\" to 10; next attempt in"),
              2);
    // An empty challenge must end the attempt before any answer is computed, so neither the packet
    // nor the encryption's complaint may appear.
    for (const auto& p : Server.Packets()) EXPECT_NE(p.Service, ysAuthResponse);
    EXPECT_EQ(LogLines("Login encryption cannot answer"), 0);
}

TEST_F(CoreReconnectTest, LoggedInElsewhereWaitsLongAndLonger) {
    auto options = FastOptions(States);
    // Separate from the ordinary retry times, whose cap in these options is 400 ms. The waits go
    // 300, 600, 600.
    options.ElsewhereFirst = 300ms;
    options.ElsewhereMax = 600ms;
    auto account = MakeAccount(Server.Port());
    account->Status = "here";  // sent at every login, so each one can be seen
    TIMCore core(Loop.Io, std::move(account), Dispatcher.Input, nullptr, options);
    std::string elsewhere;
    AppendPacket(elsewhere, ysLogoff, {}, {}, YMSGStatusElsewhere);
    // Each round needs a complete login before the log-off is sent. The wait still grows from 300
    // to 600, so unlike after an ordinary loss, a completed login does not reset this back-off.
    for (int login = 1; login <= 3; ++login) {
        ASSERT_TRUE(Server.WaitFor([&](auto& p) { return LoggedIn(p, login); })) << login;
        Server.SendRaw({elsewhere});
        ASSERT_TRUE(States.WaitCount(asElsewhere, login));
    }
    // The third wait is the second one again: the log counts it instead of writing it twice.
    EXPECT_EQ(Backoffs(), (std::vector<int>{300, 600}));
    EXPECT_EQ(LogLines("Logged in elsewhere"), 2);
}

TEST_F(CoreReconnectTest, StatusSetWhileRunningOutlivesAReconnect) {
    auto account = MakeAccount(Server.Port());
    account->Status = "first";
    TIMCore core(Loop.Io, std::move(account), Dispatcher.Input, nullptr, FastOptions(States));
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));
    auto answer = Answer(core, "owner1", {"OK , Status changed."});
    // A status may travel on an answer. The core sends it and also keeps it as the account's
    // status for later logins.
    answer->ContactInfo->Status = "Back in five";
    core.SendBuffer()->Push(std::move(answer));
    ASSERT_TRUE(Server.WaitFor([](auto& p) {
        return std::any_of(p.begin(), p.end(), [](auto& x) {
            // Key 19 is there only for a status with text, so it is looked for before at is
            // called.
            return x.Service == ysStatus && x.Pairs.count("19") &&
                   x.Pairs.at("19") == "Back in five";
        });
    }));
    Server.Stop();
    Server.Restart();
    // The status is the only thing sent after the second login, so it is what this wait sees.
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p, 2); }));
    std::vector<std::string> statuses;
    for (const auto& p : Server.Packets())
        if (p.Service == ysStatus) statuses.push_back(p.Pairs.at("19"));
    // Once from the account, once when it was changed and once after the reconnect. The status the
    // account started with must not return.
    EXPECT_EQ(statuses, (std::vector<std::string>{"first", "Back in five", "Back in five"}));
}

namespace {

// A dispatcher's gate: timer records wanted or not, and "/now" answered at once.
class TGate : public TIMDispatchGate {
  public:
    // The test sets or reads these while the core is running and using the gate, hence the
    // atomics.
    std::atomic<bool> Ticks{false};
    std::atomic<int> AnsweredAtOnce{0};
    bool WantsTimerRecords() const override { return Ticks; }
    // True means that the answer is in the record and the connection sends it; the packet is left
    // where it is. False sends the packet on its way to the dispatcher. ListParam may be empty, so
    // that is tested before the first word is read.
    bool AnswerAtOnce(TIMTransmitPacketPtr& packet) override {
        TIMContactInfo& r = *packet->ContactInfo;
        if (r.ListParam.empty() || r.ListParam[0] != "/now") return false;
        r.Answers = {"at once"};
        ++AnsweredAtOnce;
        return true;
    }
    void Take(TIMTransmitPacketPtr packet) override { Queue->Push(std::move(packet)); }
    // Has to be set before a core uses the gate, since Take pushes to it without a check.
    TIMBufferPtr Queue;  // the stand-in dispatcher's
};

// A dispatcher that answers "re: TEXT" and takes 300 ms over "slow", behind a gate that answers
// "/now" at once.
struct TSlowFirst {
    TLoopbackDispatcher Dispatcher{[](TIMContactInfo& r) {
        // The dispatcher has one worker, so while it sleeps everything queued behind this message
        // waits as well.
        if (r.MessageText == "slow") std::this_thread::sleep_for(300ms);
        r.Answers = {"re: " + r.MessageText};
    }};
    TGate Gate;
    TSlowFirst() { Gate.Queue = Dispatcher.Input; }
};

// The id is compared exactly, case included, so answers to "ann" and "Ann" come out as separate
// lists. The test about letter case depends on that.
std::vector<std::string> TextsTo(const std::vector<TFakePacket>& packets, const std::string& user) {
    std::vector<std::string> texts;
    for (const auto& p : packets)
        if (p.Service == ysMessage && p.Pairs.count("5") && p.Pairs.at("5") == user)
            texts.push_back(p.Pairs.at("14"));
    return texts;
}

}  // namespace

// No timer record is made while the dispatcher wants none.
TEST_F(CoreTest, NoTimerRecordsWhileNothingWantsThem) {
    TGate gate;
    gate.Queue = Dispatcher.Input;
    auto options = FastOptions(States);
    options.UserTimerInterval = 10;
    // The options hold only a pointer, so the gate is declared before the core and outlives it.
    options.Dispatcher = &gate;
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), Dispatcher.Input, nullptr, options);
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));
    auto timers = [](const std::vector<TSeenRecord>& seen) {
        return std::count_if(seen.begin(), seen.end(), [](auto& r) { return r.Flags & cfTimer; });
    };
    std::this_thread::sleep_for(300ms);  // thirty timer periods
    EXPECT_EQ(timers(Dispatcher.Seen()), 0);
    // Changed while the core is running: it has to ask the gate again at later ticks and may not
    // settle the matter at the start.
    gate.Ticks = true;
    EXPECT_TRUE(Dispatcher.WaitFor([&](auto& s) { return timers(s) >= 3; }));
}

// A command of a sender with nothing on its way is answered by the connection itself; one that
// follows a message still in the dispatcher waits behind it.
TEST_F(CoreTest, ACommandIsAnsweredAtOnceOnlyWhenItsSenderHasNothingOnItsWay) {
    TSlowFirst slow;
    TGate& gate = slow.Gate;
    auto options = FastOptions(States);
    options.Dispatcher = &gate;
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), slow.Dispatcher.Input, nullptr, options);
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));
    // While "slow" holds the dispatcher for 300 ms, ann's command must queue behind it and comes
    // back as "re: /now". Nothing of bob's is on its way, so his is answered by the gate. If ann's
    // were too, her second answer would overtake the first.
    Server.SendRaw({TFakeYmsgServer::Message("ann", "slow"),
                    TFakeYmsgServer::Message("ann", "/now"),
                    TFakeYmsgServer::Message("bob", "/now")});
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return TextsTo(p, "ann").size() >= 2; }));
    EXPECT_THAT(TextsTo(Server.Packets(), "ann"), ::testing::ElementsAre("re: slow", "re: /now"));
    EXPECT_THAT(TextsTo(Server.Packets(), "bob"), ::testing::ElementsAre("at once"));
    EXPECT_EQ(gate.AnsweredAtOnce, 1);
    // Back from the dispatcher, ann's next command is answered at once too.
    Server.SendRaw({TFakeYmsgServer::Message("ann", "/now")});
    // With both of her earlier answers delivered, nothing of ann's is left in the dispatcher.
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return TextsTo(p, "ann").size() >= 3; }));
    EXPECT_EQ(TextsTo(Server.Packets(), "ann").back(), "at once");
}

// A sender is one whatever the case of its id: "Ann"'s command waits behind "ann"'s message.
TEST_F(CoreTest, ASendersIdInAnotherCaseIsTheSameSenderOnItsWay) {
    TSlowFirst slow;
    TGate& gate = slow.Gate;
    auto options = FastOptions(States);
    options.Dispatcher = &gate;
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), slow.Dispatcher.Input, nullptr, options);
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));
    Server.SendRaw(
        {TFakeYmsgServer::Message("ann", "slow"), TFakeYmsgServer::Message("Ann", "/now")});
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return TextsTo(p, "Ann").size() >= 1; }));
    // Each answer goes to the id as it was written in its message, although both ids count as one
    // sender when the order is decided.
    EXPECT_THAT(TextsTo(Server.Packets(), "ann"), ::testing::ElementsAre("re: slow"));
    EXPECT_THAT(TextsTo(Server.Packets(), "Ann"), ::testing::ElementsAre("re: /now"));
    // Ids compared by exact case would let "Ann" pass as a new sender, and this count would be 1.
    EXPECT_EQ(gate.AnsweredAtOnce, 0);
}

// A record the user gate keeps (a new sender being looked up) reaches the dispatcher's queue
// from the gate; that sender's next record follows it through the queue instead of passing it
// by the connection's own road to the dispatcher.
TEST_F(CoreTest, ARecordTheUserGateHandsOnIsNotPassedByItsSendersNextOne) {
    // The pause keeps "first" in the dispatcher long enough for "second" to arrive. The words
    // "queued" and "direct" tell which way an answer took.
    TLoopbackDispatcher queued([](TIMContactInfo& r) {
        if (r.MessageText == "first") std::this_thread::sleep_for(200ms);
        r.Answers = {"queued " + r.MessageText};
    });
    // The connection's own road answers a user's message at once.
    struct TDirectGate : TGate {
        void Take(TIMTransmitPacketPtr packet) override {
            TIMContactInfo& r = *packet->ContactInfo;
            // Login records have to go through the queue like any others; only a user's message is
            // answered here.
            if (r.Kind != mkMessage || r.UserID.empty()) {
                Queue->Push(std::move(packet));
                return;
            }
            r.Answers = {"direct " + r.MessageText};
            // Copied out first, because after the move the packet can no longer be asked for its
            // reply queue.
            const TIMBufferPtr reply = packet->ReplyBuffer;
            reply->Push(std::move(packet));
        }
    } direct;
    direct.Queue = queued.Input;
    // Keeps ann's first message as a lookup would, and hands it on to the queue.
    struct TLookupGate : TIMUserGate {
        bool CheckUser(TIMContactInfo&, TIMAccount&) override { return true; }
        // Later tells the core that the gate has taken the packet over and will hand it on through
        // next, so the core must not touch it again. Pass leaves it with the core.
        TAdmit Admit(TIMTransmitPacketPtr& packet, TIMAccount&, const TIMBufferPtr& next) override {
            if (packet->ContactInfo->MessageText != "first") return TAdmit::Pass;
            next->Push(std::move(packet));
            return TAdmit::Later;
        }
        void OnIdle() override {}
    } lookup;
    auto options = FastOptions(States);
    options.Dispatcher = &direct;
    TIMCore core(Loop.Io, MakeAccount(Server.Port()), queued.Input, &lookup, options);
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));
    // "first" goes through the gate to the queue and waits there for 200 ms. The gate lets
    // "second" pass, but ann still has a record on its way, so it must take the queue too. By the
    // direct road it would arrive before "first".
    Server.SendRaw(
        {TFakeYmsgServer::Message("ann", "first"), TFakeYmsgServer::Message("ann", "second")});
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return TextsTo(p, "ann").size() >= 2; }));
    EXPECT_THAT(TextsTo(Server.Packets(), "ann"),
                ::testing::ElementsAre("queued first", "queued second"));
    // Once nothing of ann's is on its way, the direct road again.
    Server.SendRaw({TFakeYmsgServer::Message("ann", "third")});
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return TextsTo(p, "ann").size() >= 3; }));
    // The record that the gate handed on must also be ticked off when it comes back, or ann would
    // be kept to the queue for good.
    EXPECT_EQ(TextsTo(Server.Packets(), "ann").back(), "direct third");
}

}  // namespace
}  // namespace vesk::test
