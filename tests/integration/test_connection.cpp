// Robot connections against the lab YMSG server (real login challenge), directly and through
// danted and microsocks, with a chat client talking to the robot.

#include <gtest/gtest.h>

#include "LabServerProcess.hpp"
#include "ProxyFixtures.hpp"
#include "core/CoreHarness.hpp"
#include "core/YmsgWire.hpp"

namespace vesk::test {
namespace {

// Entries are id:password. AnnSays logs in with ann's password from here, so the two must stay in
// step.
const std::vector<std::string> Accounts{"robot1:secret", "ann:annpass", "owner1:ownerpass"};

class ConnectionTest : public ::testing::Test {
  protected:
    // ann says text to the robot and waits for one answer; returns the chat's output.
    std::string AnnSays(std::uint16_t port, const std::string& text) {
        // The lab chat fills this with its transcript, where an answer appears as "robot1: " and
        // the text. A non-zero exit is recorded without aborting, because gtest's ASSERT macros
        // cannot be used in a function that returns a value.
        std::string output;
        const int rc = RunLabChat(
            port, "ann", "annpass",
            {"--to", "robot1", "--say", text, "--expect", "1", "--timeout", "20"}, output);
        EXPECT_EQ(rc, 0) << output;
        return output;
    }
    // Each test's TIMCore is a local built on these three, so it is destroyed before them.
    TLoop Loop;
    TLoopbackDispatcher Dispatcher;
    TStateLog States;
};

TEST_F(ConnectionTest, DirectLoginAnswersAChatUser) {
    TLabServerProcess lab(Accounts);
    TIMCore core(Loop.Io, MakeAccount(lab.Port), Dispatcher.Input, nullptr, FastOptions(States));
    ASSERT_TRUE(States.WaitCount(asLogin, 1));
    // The exact list also rules out a hidden retry: a second attempt would add states. The last
    // value, 5, is asLogin; a refused login runs through the same first four and ends in 9.
    EXPECT_EQ(States.Get(), (std::vector<int>{2, 1, 3, 4, 5}));
    EXPECT_TRUE(lab.WaitLine("robot1 -> owner1: Vesk Started"));

    EXPECT_NE(AnnSays(lab.Port, "hello").find("robot1: re: hello"), std::string::npos);
    const auto seen = Dispatcher.Seen();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto& r) {
        return r.Kind == mkMessage && r.UserID == "ann" && r.MessageText == "hello";
    }));
}

TEST_F(ConnectionTest, WrongRobotPasswordNeverLogsIn) {
    TLabServerProcess lab(Accounts);
    auto account = MakeAccount(lab.Port);
    account->Password = "not the password";
    auto options = FastOptions(States);
    options.RefusedFirst = std::chrono::milliseconds(300);
    TIMCore core(Loop.Io, std::move(account), Dispatcher.Input, nullptr, options);
    // The refusal is its own state, and the next try waits for the refusal's back-off, not
    // the short one of a dropped connection.
    ASSERT_TRUE(States.WaitCount(asBadPassword, 2));
    const std::vector<int> states = States.Get();
    // Two refusals make two rounds of five states, hence ten entries. Only that prefix is
    // compared, since a third attempt may already have added more.
    EXPECT_EQ(std::vector<int>(states.begin(), states.begin() + 10),
              (std::vector<int>{2, 1, 3, 4, 9, 2, 1, 3, 4, 9}));
    for (int s : states) EXPECT_NE(s, asLogin);
}

// Version goes unchanged into SocksProxyVer, where 0 selects SOCKS4 and 1 SOCKS5. Microsocks picks
// the proxy program and also turns on user and password authentication.
struct TProxyCase {
    const char* Name;
    bool Microsocks;
    std::uint8_t Version;
};

class ProxyConnectionTest : public ConnectionTest,
                            public ::testing::WithParamInterface<TProxyCase> {};

TEST_P(ProxyConnectionTest, LogsInAndAnswersThroughTheProxy) {
    const auto& c = GetParam();
    TLabServerProcess lab(Accounts);
    // Only the proxy the case needs is started. Both pointers are declared before core, so the
    // proxy is still running when core is destroyed.
    std::unique_ptr<TDanteProxy> dante;
    std::unique_ptr<TMicroSocksProxy> micro;
    auto account = MakeAccount(lab.Port);
    account->SocksProxy = true;
    account->SocksProxyHost = "127.0.0.1";
    account->SocksProxyVer = c.Version;
    if (c.Microsocks) {
        micro = std::make_unique<TMicroSocksProxy>("proxyuser", "proxypass");
        account->SocksProxyPort = std::to_string(micro->Port);
        account->SocksProxyAuth = true;
        account->SocksProxyUsername = "proxyuser";
        account->SocksProxyPassword = "proxypass";
    } else {
        dante = std::make_unique<TDanteProxy>();
        account->SocksProxyPort = std::to_string(dante->Port);
    }
    TIMCore core(Loop.Io, std::move(account), Dispatcher.Input, nullptr, FastOptions(States));
    ASSERT_TRUE(States.WaitCount(asLogin, 1));
    // These are the same five states as in a direct login: the proxy handshake reports none of its
    // own.
    EXPECT_EQ(States.Get(), (std::vector<int>{2, 1, 3, 4, 5}));
    EXPECT_NE(AnnSays(lab.Port, "via proxy").find("robot1: re: via proxy"), std::string::npos);
}

// The lambda makes Name the test's suffix, so names must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Connection, ProxyConnectionTest,
                         ::testing::Values(TProxyCase{"DantedSocks4", false, 0},
                                           TProxyCase{"DantedSocks5", false, 1},
                                           TProxyCase{"MicrosocksUserPassword", true, 1}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ConnectionTest, ServerRestartIsSurvivedWithQueuedAnswersDelivered) {
    auto lab = std::make_unique<TLabServerProcess>(Accounts);
    // Kept apart from lab, which is destroyed below: the replacement server must listen where the
    // robot keeps trying.
    const std::uint16_t port = lab->Port;
    TIMCore core(Loop.Io, MakeAccount(port), Dispatcher.Input, nullptr, FastOptions(States));
    ASSERT_TRUE(States.WaitCount(asLogin, 1));
    // Otherwise this greeting may still be queued when the server goes and arrive first later.
    ASSERT_TRUE(lab->WaitLine("robot1 -> owner1: Vesk Started"));

    lab.reset();
    ASSERT_TRUE(States.WaitCount(asClosed, 3));  // dropped, then refused attempts
    auto record = core.NewContactInfo({});
    // The cast to a reference throws if the record is of another type. The fields are filled
    // through it before record is moved into the packet.
    auto& answer = dynamic_cast<TIMYahooContactInfo&>(*record);
    answer.NextService = ysMessage;
    answer.Kind = mkMessage;
    answer.UserID = "owner1";
    answer.Answers = {"queued while down"};
    core.SendBuffer()->Push(NewTransmitPacket(core.SendBuffer(), std::move(record)));

    // A new process starts with empty output, so the checks below see only what happened after the
    // restart.
    lab = std::make_unique<TLabServerProcess>(Accounts, port);
    // The count runs over the whole test, so 2 means one login after the restart.
    ASSERT_TRUE(States.WaitCount(asLogin, 2));
    ASSERT_TRUE(lab->WaitLine("queued while down"));
    // The owner was greeted at the first login only.
    for (const auto& l : lab->Output()) EXPECT_EQ(l.find("Vesk Started"), std::string::npos) << l;
    EXPECT_NE(AnnSays(port, "still there?").find("robot1: re: still there?"), std::string::npos);
}

}  // namespace
}  // namespace vesk::test
