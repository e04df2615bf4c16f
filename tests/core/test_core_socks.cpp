// The robot connection through SOCKS proxies: which handshake each account setting picks (seen
// by a listener that records the first bytes), and real logins through danted and microsocks.

#include <gtest/gtest.h>

#include "CoreHarness.hpp"
#include "FakeYmsgServer.hpp"
#include "ProxyFixtures.hpp"

namespace vesk::test {
namespace {

// Accepts connections and keeps the first bytes each one sends, then hangs up.
class TRecordingListener {
  public:
    // The port is left at zero, so the kernel picks a free one. Listening starts before the
    // constructor returns, so a core may connect straight away.
    TRecordingListener() {
        Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(Fd, 8);
        socklen_t len = sizeof addr;
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // getsockname gives the port in network byte order, while the tests print it as a decimal
        // account setting.
        Port = ntohs(addr.sin_port);
        Thread = std::thread([this] {
            for (;;) {
                const int c = ::accept(Fd, nullptr, nullptr);
                // accept fails once the destructor has shut the socket down, and this is the
                // thread's only way out.
                if (c < 0) return;
                char buf[64];
                // One recv is taken as the whole opening message. The longest one expected here is
                // 9 bytes, well inside the buffer.
                const auto n = ::recv(c, buf, sizeof buf, 0);
                {
                    std::lock_guard guard(Lock);
                    // A connection that closes without sending adds nothing, so First holds no
                    // empty strings and its front is real proxy traffic.
                    if (n > 0) First.emplace_back(buf, static_cast<std::size_t>(n));
                }
                Changed.notify_all();
                ::close(c);
            }
        });
    }
    // The shutdown makes the blocked accept return with an error. Without it the join would wait
    // for ever.
    ~TRecordingListener() {
        ::shutdown(Fd, SHUT_RDWR);
        ::close(Fd);
        Thread.join();
    }
    // Gives the oldest recorded message, so reconnects after the hang-up do not change the result.
    // The predicate is checked before sleeping, so bytes that came in earlier are not missed.
    // Returns false and leaves bytes alone after 20 seconds of silence.
    bool WaitFirst(std::string& bytes) {
        std::unique_lock guard(Lock);
        if (!Changed.wait_for(guard, 20s, [&] { return !First.empty(); })) return false;
        bytes = First.front();
        return true;
    }
    std::uint16_t Port = 0;

  private:
    int Fd = -1;
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::string> First;
    std::thread Thread;
};

struct THandshakeCase {
    const char* Name;
    std::uint8_t Version;
    bool Auth;
    // A string with its own length, not a C string, because the handshakes contain zero bytes.
    std::string Expected;  // first bytes the proxy receives
};

class SocksChoiceTest : public ::testing::TestWithParam<THandshakeCase> {};

TEST_P(SocksChoiceTest, AccountSettingsPickTheHandshake) {
    const auto& c = GetParam();
    TLoop loop;
    TLoopbackDispatcher dispatcher;
    TStateLog states;
    TRecordingListener proxy;
    // Nothing has to listen on this port. It only shows up inside the SOCKS 4 request, where 5050
    // is the byte pair 13 BA.
    auto account = MakeAccount(5050);
    account->SocksProxy = true;
    account->SocksProxyHost = "127.0.0.1";
    account->SocksProxyPort = std::to_string(proxy.Port);
    account->SocksProxyVer = c.Version;
    account->SocksProxyAuth = c.Auth;
    account->SocksProxyUsername = "user";
    account->SocksProxyPassword = "pass";
    // Declared last, so the core is destroyed before the listener, the state log and the loop it
    // works with.
    TIMCore core(loop.Io, std::move(account), dispatcher.Input, nullptr, FastOptions(states));
    std::string first;
    ASSERT_TRUE(proxy.WaitFirst(first));
    EXPECT_EQ(first, c.Expected);
}

// The explicit lengths are needed because a plain literal would be cut at its first zero byte. The
// SOCKS 5 greeting is the version, the number of methods offered and the methods: 05 01 00 offers
// only "no authentication", and 05 02 00 02 adds user name and password.
INSTANTIATE_TEST_SUITE_P(
    Core, SocksChoiceTest,
    ::testing::Values(
        // SOCKS 4 CONNECT to 127.0.0.1:5050 with an empty user id, even with authentication set.
        THandshakeCase{"Socks4", 0, false, std::string("\x04\x01\x13\xBA\x7F\x00\x00\x01\x00", 9)},
        THandshakeCase{"Socks4IgnoresAuth", 0, true,
                       std::string("\x04\x01\x13\xBA\x7F\x00\x00\x01\x00", 9)},
        THandshakeCase{"OtherVersionIsSocks4", 2, true,
                       std::string("\x04\x01\x13\xBA\x7F\x00\x00\x01\x00", 9)},
        THandshakeCase{"Socks5", 1, false, std::string("\x05\x01\x00", 3)},
        THandshakeCase{"Socks5WithAuth", 1, true, std::string("\x05\x02\x00\x02", 4)}),
    [](const auto& info) { return std::string(info.param.Name); });

class SocksLoginTest : public ::testing::Test {
  protected:
    // Leaves the proxy's user name and password to the tests that need them.
    std::unique_ptr<TIMAccount> ProxiedAccount(std::uint16_t proxyPort, std::uint8_t version) {
        auto a = MakeAccount(Server.Port());
        a->SocksProxy = true;
        a->SocksProxyHost = "127.0.0.1";
        a->SocksProxyPort = std::to_string(proxyPort);
        a->SocksProxyVer = version;
        return a;
    }
    // Login is judged from the server's side, by the start message that arrives there. The count
    // check comes first because at would throw on a packet without field 14.
    static bool LoggedIn(const std::vector<TFakePacket>& p) {
        return std::any_of(p.begin(), p.end(), [](auto& x) {
            return x.Service == ysMessage && x.Pairs.count("14") &&
                   x.Pairs.at("14") == "Vesk Started";
        });
    }
    // The cores are locals of the tests, so they are gone before these members are destroyed.
    TLoop Loop;
    TFakeYmsgServer Server;
    TStateLog States;
    TLoopbackDispatcher Dispatcher;
};

TEST_F(SocksLoginTest, LogsInThroughDantedWithSocks4AndSocks5) {
    TDanteProxy dante;
    for (std::uint8_t version : {0, 1}) {
        // Each version gets a fresh log. With a shared one, the first round's login would satisfy
        // the second round's wait.
        TStateLog states;
        auto options = FastOptions(states);
        TIMCore core(Loop.Io, ProxiedAccount(dante.Port, version), Dispatcher.Input, nullptr,
                     options);
        ASSERT_TRUE(states.WaitCount(asLogin, 1)) << int(version);
        // The whole sequence is compared, so a failed attempt followed by a successful retry does
        // not pass.
        EXPECT_EQ(states.Get(), (std::vector<int>{2, 1, 3, 4, 5})) << int(version);
    }
    // One connection for each version, which also rules out hidden retries.
    EXPECT_EQ(Server.ConnectionCount(), 2);
}

TEST_F(SocksLoginTest, LogsInThroughMicrosocksWithUserAndPassword) {
    TMicroSocksProxy proxy("robotuser", "robotpass");
    auto account = ProxiedAccount(proxy.Port, 1);
    account->SocksProxyAuth = true;
    account->SocksProxyUsername = "robotuser";
    account->SocksProxyPassword = "robotpass";
    TIMCore core(Loop.Io, std::move(account), Dispatcher.Input, nullptr, FastOptions(States));
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));
    EXPECT_EQ(States.Get(), (std::vector<int>{2, 1, 3, 4, 5}));
}

TEST_F(SocksLoginTest, WrongProxyPasswordNeverConnects) {
    TMicroSocksProxy proxy("robotuser", "robotpass");
    auto account = ProxiedAccount(proxy.Port, 1);
    account->SocksProxyAuth = true;
    account->SocksProxyUsername = "robotuser";
    account->SocksProxyPassword = "wrong";
    TIMCore core(Loop.Io, std::move(account), Dispatcher.Input, nullptr, FastOptions(States));
    // Three closes cover the first attempt and two retries, so the refusal is seen to hold across
    // reconnects.
    ASSERT_TRUE(States.WaitCount(asClosed, 3));
    for (int s : States.Get()) EXPECT_TRUE(s == asConnecting || s == asClosed) << s;
    // The proxy turns the login down before it opens anything towards the server.
    EXPECT_EQ(Server.ConnectionCount(), 0);
}

TEST_F(SocksLoginTest, ProxyFieldsAreIgnoredWithoutSocksProxy) {
    auto account = ProxiedAccount(1, 1);  // nothing listens on port 1
    // The other proxy fields stay filled in and point at a dead port, so a login can only have
    // gone directly to the server.
    account->SocksProxy = false;
    TIMCore core(Loop.Io, std::move(account), Dispatcher.Input, nullptr, FastOptions(States));
    ASSERT_TRUE(Server.WaitFor([](auto& p) { return LoggedIn(p); }));
}

}  // namespace
}  // namespace vesk::test
