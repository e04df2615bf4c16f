#include "core/f_IMCore.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "core/SocksClient.hpp"
#include "core/YmsgWire.hpp"
#include "core/f_IMYahooContactInfo.hpp"
#include "core/f_IMYahooProtocol.hpp"
#include "storage/Logger.hpp"
#include "storage/Metrics.hpp"

namespace vesk {

using tcp = asio::ip::tcp;
using TEndpoints = std::vector<tcp::endpoint>;

namespace {

// Bytes gathered into one socket write at most (several answer records go out together).
constexpr std::size_t WriteBatch = 64 * 1024;

bool ParsePort(const std::string& text, std::uint16_t& port) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || p != end || value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

class TIMCore::TImpl : public std::enable_shared_from_this<TIMCore::TImpl> {
  public:
    TImpl(asio::io_context& io, std::unique_ptr<TIMAccount> account, TIMBufferPtr dispatchBuffer,
          TIMUserGate* watcher, TIMCoreOptions options)
        : Io(io),
          Socket(io),
          Resolver(io),
          PingTimer(io),
          UserTimer(io),
          RetryTimer(io),
          StepTimer(io),
          Account(std::move(account)),
          DispatchBuffer(std::move(dispatchBuffer)),
          SendBuffer(NewBuffer()),
          Watcher(watcher),
          Options(std::move(options)),
          RetryDelay(Options.RetryFirst),
          ElsewhereDelay(Options.ElsewhereFirst) {}

    // Wraps a completion handler: keeps the connection alive while it is pending, takes the
    // lock, and skips it after Stop, or (with a generation) after the attempt it belongs to
    // has ended. Nothing thrown inside leaves the loop.
    template <class F>
    auto Guarded(F f, std::uint64_t generation = 0) {
        return [self = shared_from_this(), f = std::move(f), generation](auto&&... args) mutable {
            std::lock_guard guard(self->Lock);
            if (self->Stopped) return;
            if (generation != 0 && generation != self->Generation) return;
            try {
                f(std::forward<decltype(args)>(args)...);
            } catch (const std::exception& e) {
                self->Fail(std::string("internal error: ") + e.what(), 1);
            }
        };
    }

    void Start() {
        std::lock_guard guard(Lock);
        Protocol = std::make_unique<TIMYahooProtocol>(Account->Password, Account->ProtocolVersion);
        CurrentStatus = Account->Status;
        if (!Options.EncryptLibrary.empty()) Protocol->SetEncryptLibrary(Options.EncryptLibrary);
        if (Account->ProviderType != ptYahoo) {
            IMLog("Robot " + Account->RobotID + ": provider type " +
                      std::to_string(Account->ProviderType) + " is not supported",
                  1);
            return;
        }
        Protocol->OnVerified = [this](TIMProtocol&, TIMContactInfo&) {
            SetState(asVerified);
            ArmStep("challenge");
        };
        Protocol->OnAuthenticate = [this](TIMProtocol&, TIMContactInfo&) {
            SetState(asAuthenticating);
            ArmStep("login answer");
        };
        Protocol->OnLogin = [this](TIMProtocol&, TIMContactInfo& record) {
            StepTimer.cancel();
            SetState(asLogin);
            // A status set while running (/status) outlives reconnects.
            record.Status = CurrentStatus;
            RetryDelay = Options.RetryFirst;
            LoggedIn = true;
            HeldOverflow = false;
        };
        Protocol->OnNoChallenge = [this](TIMProtocol&, TIMContactInfo&) { NoChallenge = true; };
        Protocol->OnElsewhere = [this](TIMProtocol&, TIMContactInfo&) { Elsewhere = true; };

        // A push from any thread posts one wake-up to the loop; further pushes before it runs
        // ride on the same one.
        std::weak_ptr<TImpl> weak = shared_from_this();
        auto pending = WakePending;
        asio::io_context* io = &Io;
        SendBuffer->SetOnPush([weak, pending, io] {
            if (pending->exchange(true)) return;
            asio::post(*io, [weak] {
                if (auto self = weak.lock()) self->OnWake();
            });
        });

        if (Options.UserTimerInterval > 0) {
            // Every robot's user timer ticks on the same grid, so the ticks of a thousand
            // robots reach the dispatcher as one burst instead of a thousand separate wake-ups.
            const std::chrono::milliseconds interval(Options.UserTimerInterval);
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            ArmUserTimer(std::chrono::steady_clock::time_point(now - now % interval));
        }
        ArmPingTimer(std::chrono::steady_clock::now());
        RetryTimer.expires_after(Options.StartDelay);
        RetryTimer.async_wait(Guarded([this](std::error_code ec) {
            if (!ec) BeginConnect();
        }));
    }

    void Stop() {
        std::lock_guard guard(Lock);
        if (Stopped) return;
        Stopped = true;
        SendBuffer->Close();
        Held.clear();
        PingTimer.cancel();
        UserTimer.cancel();
        RetryTimer.cancel();
        StepTimer.cancel();
        Resolver.cancel();
        const bool wasUp = Link != TLink::Closed;
        CloseSocket();
        if (wasUp) SetState(asClosed);
    }

    bool Running() const { return !Stopped; }

    std::unique_ptr<TIMContactInfo> NewContactInfo(std::string data) const {
        std::unique_ptr<TIMContactInfo> record;
        if (Account->ProviderType == ptYahoo)
            record = std::make_unique<TIMYahooContactInfo>();
        else
            record = std::make_unique<TIMContactInfo>();
        record->ReceivedData = std::move(data);
        record->IsAlice = false;
        record->DoNotSend = false;
        record->Flags = 0;
        record->Provider = Account->ProviderType;
        record->Owner = Account->Owner;
        record->RobotID = Account->RobotID;
        record->UserID.clear();
        return record;
    }

    asio::io_context& Io;
    tcp::socket Socket;
    tcp::resolver Resolver;
    asio::steady_timer PingTimer;
    asio::steady_timer UserTimer;
    asio::steady_timer RetryTimer;  // first connect (pacing) and reconnect back-off
    asio::steady_timer StepTimer;   // the time limit of the network step under way
    std::unique_ptr<TIMAccount> Account;
    TIMBufferPtr DispatchBuffer;
    TIMBufferPtr SendBuffer;

  private:
    enum class TLink { Closed, Connecting, Open };

    void SetState(std::uint8_t state) {
        Account->State = state;
        if (Options.OnStateChange) Options.OnStateChange(*Account, state);
    }

    void CloseSocket() {
        std::error_code ec;
        if (Socket.is_open()) {
            Socket.shutdown(tcp::socket::shutdown_both, ec);
            Socket.close(ec);
        }
    }

    // --- connecting -------------------------------------------------------------------------

    void BeginConnect() {
        ++Generation;
        LoggedIn = false;
        Link = TLink::Connecting;
        Framer.Reset();
        Out.clear();
        PendingOut.clear();
        Writing = false;
        FailAfterWrite = false;
        SetState(asConnecting);
        ArmStep("connect");

        Socks = {};
        Socks.Level = 0;  // direct unless the account names a proxy
        std::uint16_t targetPort = 0;
        if (!ParsePort(Account->Port, targetPort))
            return StartFailed("invalid server port \"" + Account->Port + "\"");
        if (!Account->SocksProxy) return Resolve(Account->Host, Account->Port, &TImpl::Connect);

        Socks.Level = Account->SocksProxyVer == 1 ? 5 : 4;
        Socks.Host = Account->Host;
        Socks.Port = targetPort;
        if (Socks.Level == 5 && Account->SocksProxyAuth) {
            Socks.Auth = true;
            Socks.Username = Account->SocksProxyUsername;
            Socks.Password = Account->SocksProxyPassword;
        }
        std::uint16_t proxyPort = 0;
        if (!ParsePort(Account->SocksProxyPort, proxyPort))
            return StartFailed("invalid SOCKS port \"" + Account->SocksProxyPort + "\"");
        if (Socks.Level == 5)
            return Resolve(Account->SocksProxyHost, Account->SocksProxyPort, &TImpl::Connect);
        // SOCKS 4 carries only an IPv4 address: look the server up here first.
        Resolve(Account->Host, Account->Port, &TImpl::ResolvedSocks4Target);
    }

    void ResolvedSocks4Target(TEndpoints endpoints) {
        auto v4 = std::find_if(endpoints.begin(), endpoints.end(),
                               [](const tcp::endpoint& e) { return e.address().is_v4(); });
        if (v4 == endpoints.end())
            return StartFailed("no IPv4 address for " + Account->Host + " (SOCKS 4)");
        Socks.Address = v4->address().to_v4();
        Resolve(Account->SocksProxyHost, Account->SocksProxyPort, &TImpl::Connect);
    }

    // Looks host up (addresses directly, names through the resolver) and continues with next.
    void Resolve(const std::string& host, const std::string& port,
                 void (TImpl::*next)(TEndpoints)) {
        std::error_code ec;
        const auto address = asio::ip::make_address(host, ec);
        std::uint16_t number = 0;
        if (!ec && ParsePort(port, number)) return (this->*next)({tcp::endpoint(address, number)});
        Resolver.async_resolve(
            host, port,
            Guarded(
                [this, host, next](std::error_code ec, tcp::resolver::results_type results) {
                    if (ec) return StartFailed(host + ": " + ec.message());
                    TEndpoints endpoints(results.begin(), results.end());
                    (this->*next)(std::move(endpoints));
                },
                Generation));
    }

    // The attempt could not even start (bad address or port): the state stays "Connecting".
    void StartFailed(const std::string& message) {
        IMLog("Robot " + Account->RobotID + ": " + message, 1);
        ++Generation;
        StepTimer.cancel();
        Link = TLink::Closed;
        ScheduleRetry(NextBackoff());
    }

    // Gives the step now under way Options.StepTimeout to finish; a later step replaces it.
    void ArmStep(const char* step) {
        Step = step;
        StepTimer.expires_after(Options.StepTimeout);
        StepTimer.async_wait(Guarded(
            [this](std::error_code ec) {
                if (ec) return;
                Fail(std::string(Step) + " timed out after " + WaitText(Options.StepTimeout), 1);
            },
            Generation));
    }

    void Connect(TEndpoints endpoints) {
        asio::async_connect(Socket, endpoints,
                            Guarded(
                                [this](std::error_code ec, const tcp::endpoint&) {
                                    if (ec) return Fail("connect failed: " + ec.message(), 1);
                                    if (Socks.Level == 0) return Established();
                                    ArmStep("SOCKS handshake");
                                    AsyncSocksHandshake(Socket, Socks,
                                                        Guarded(
                                                            [this](std::error_code ec) {
                                                                if (ec)
                                                                    return Fail(ec.message(), 1);
                                                                Established();
                                                            },
                                                            Generation));
                                },
                                Generation));
    }

    void Established() {
        Socks = {};
        Socks.Level = 0;
        Link = TLink::Open;
        std::error_code ec;
        Socket.set_option(tcp::no_delay(true), ec);
        SetState(asConnected);
        ArmStep("verify");
        Read();
        // The verify step travels through the dispatcher like every login step; packets
        // queued while the socket was closed go out first.
        auto record = NewContactInfo({});
        Protocol->Connect(*record);
        DispatchBuffer->Push(NewTransmitPacket(SendBuffer, std::move(record)));
        Pump();
    }

    // The attempt failed or the connection dropped: close, show 7, try again after the back-off.
    void Fail(const std::string& reason, int severity) {
        EndAttempt(asClosed);
        Metrics().Reconnect(reason);
        const auto wait = NextBackoff();
        IMLog("Robot " + Account->RobotID + ": " + reason + "; next attempt in " + WaitText(wait),
              severity);
        ScheduleRetry(wait);
    }

    // The same id logged in somewhere else: step aside for a long while instead of taking the
    // id back at once (which would throw the other session out, and so on for ever).
    void SteppedAside() {
        EndAttempt(asElsewhere);
        Metrics().Reconnect("logged in elsewhere");
        const auto wait = ElsewhereDelay;
        ElsewhereDelay = std::min(ElsewhereDelay * 2, Options.ElsewhereMax);
        IMLog("Robot " + Account->RobotID + ": Logged in elsewhere; next attempt in " +
                  WaitText(wait),
              1);
        ScheduleRetry(wait);
    }

    // The server wants another protocol version than the provider's (Fail names the robot).
    std::string NoChallengeText() const {
        std::string text =
            "Server sent no challenge at protocol " + std::to_string(Protocol->Version());
        if (!Protocol->Classic())
            text += ": set the protocol of provider \"" + Account->ProviderName + "\" to " +
                    std::to_string(YMSGClassicVersion);
        return text;
    }

    // Forgets the attempt under way; shows state when the socket was up.
    void EndAttempt(std::uint8_t state) {
        ++Generation;
        LoggedIn = false;
        Out.clear();
        PendingOut.clear();
        Writing = false;
        FailAfterWrite = false;
        StepTimer.cancel();
        Resolver.cancel();
        if (Link != TLink::Closed) {
            Link = TLink::Closed;
            CloseSocket();
            SetState(state);
        }
    }

    std::chrono::milliseconds NextBackoff() {
        const auto wait = RetryDelay;
        RetryDelay = std::min(RetryDelay * 2, Options.RetryMax);
        return wait;
    }

    void ScheduleRetry(std::chrono::milliseconds wait) {
        RetryTimer.expires_after(wait);
        Account->NextAttempt = std::chrono::duration_cast<std::chrono::seconds>(
                                   (std::chrono::system_clock::now() + wait).time_since_epoch())
                                   .count();
        RetryTimer.async_wait(Guarded([this](std::error_code ec) {
            Account->NextAttempt = 0;
            if (!ec) BeginConnect();
        }));
    }

    // --- receiving --------------------------------------------------------------------------

    void Read() {
        Socket.async_read_some(asio::buffer(ReadBuffer),
                               Guarded(
                                   [this](std::error_code ec, std::size_t n) {
                                       if (ec) return Fail("connection closed: " + ec.message(), 0);
                                       const auto generation = Generation;
                                       Received(std::string_view(ReadBuffer.data(), n));
                                       if (generation == Generation) Read();
                                   },
                                   Generation));
    }

    // Every whole packet, and every message of a packet that carries several, becomes its own
    // record; bytes of an unfinished one wait for the next read. While suspended, packets are
    // framed (to keep the stream in step) and dropped.
    void Received(std::string_view bytes) {
        Framer.Feed(bytes);
        const auto generation = Generation;
        std::string packet;
        while (Framer.Next(packet)) {
            if (Account->Suspended) continue;
            ForEachMessage(std::move(packet), [&](std::string message) {
                if (generation == Generation) ReceivedPacket(std::move(message));
            });
            if (generation != Generation) return;  // this connection has ended
            packet = {};
        }
        if (LoggedIn && !Held.empty()) Pump();
    }

    void ReceivedPacket(std::string packet) {
        NoChallenge = Elsewhere = false;
        auto record = NewContactInfo(std::move(packet));
        try {
            Protocol->Decode(*record);
            // Only users' messages meet the watcher: the login record is no message of the owner.
            if (Watcher && record->Kind == mkMessage && !Watcher->CheckUser(*record, *Account))
                return;
        } catch (const std::exception& e) {
            IMLog("Robot " + Account->RobotID + ": received packet dropped: " + e.what(), 1);
            return;
        }
        if (NoChallenge) return Fail(NoChallengeText(), 1);
        if (Elsewhere) return SteppedAside();
        DispatchBuffer->Push(NewTransmitPacket(SendBuffer, std::move(record)));
    }

    // --- sending ----------------------------------------------------------------------------

    void OnWake() {
        std::lock_guard guard(Lock);
        if (Stopped) return;
        WakePending->store(false);
        try {
            Pump();
        } catch (const std::exception& e) {
            Fail(std::string("internal error: ") + e.what(), 1);
        }
    }

    // Encodes what waits on SendBuffer (one packet per answer line) and writes it; while the
    // socket is not up, answers are held for the next login.
    void Pump() {
        if (Link != TLink::Open) return HoldWhileDown();
        if (Writing) return;
        Out = std::move(PendingOut);
        PendingOut.clear();
        bool failed = false;
        while (Out.size() < WriteBatch) {
            TIMTransmitPacketPtr packet;
            if (LoggedIn && !Held.empty()) {
                packet = std::move(Held.front());
                Held.pop_front();
            } else {
                packet = SendBuffer->Pop();
                if (!packet) break;
                if (!packet->ContactInfo) continue;
                // The server ignores anything but login steps before the login completes.
                if (!LoggedIn && !IsLoginStep(*packet->ContactInfo)) {
                    Hold(std::move(packet));
                    continue;
                }
            }
            try {
                EncodeRecord(*packet->ContactInfo);
            } catch (const std::exception& e) {
                IMLog("Robot " + Account->RobotID + ": encode failed: " + e.what(), 1);
                failed = true;
                break;
            }
        }
        if (Out.empty()) {
            if (failed) return Fail("encode failed", 1);
            if (Watcher && SendBuffer->Count() == 0) Watcher->OnIdle();
            return;
        }
        Writing = true;
        FailAfterWrite = failed;
        asio::async_write(Socket, asio::buffer(Out),
                          Guarded(
                              [this](std::error_code ec, std::size_t) {
                                  Writing = false;
                                  if (ec) return Fail("send failed: " + ec.message(), 1);
                                  Out.clear();
                                  if (FailAfterWrite) return Fail("encode failed", 1);
                                  Pump();
                              },
                              Generation));
    }

    // While the socket is down: login steps belong to the attempt that ended and are dropped,
    // answers wait for the next login.
    void HoldWhileDown() {
        while (auto packet = SendBuffer->Pop())
            if (packet->ContactInfo && !IsLoginStep(*packet->ContactInfo)) Hold(std::move(packet));
    }

    // Keeps an answer for the next login. Timer records are not kept (their moment has passed),
    // and past MaxHeld the oldest answers go, so a robot that cannot log in does not grow.
    void Hold(TIMTransmitPacketPtr packet) {
        if (packet->ContactInfo->Flags & cfTimer) return;
        if (Held.size() >= Options.MaxHeld) {
            if (Held.empty()) return;
            Held.pop_front();
            if (!std::exchange(HeldOverflow, true))
                IMLog("Robot " + Account->RobotID + ": more than " +
                          std::to_string(Options.MaxHeld) +
                          " answers wait for the login; the oldest are dropped",
                      1);
        }
        Held.push_back(std::move(packet));
    }

    static bool IsLoginStep(const TIMContactInfo& record) {
        const auto* y = dynamic_cast<const TIMYahooContactInfo*>(&record);
        return y && (y->NextService == ysVerify || y->NextService == ysAuth ||
                     y->NextService == ysAuthResponse);
    }

    // Once per answer line, and once when there is none.
    void EncodeRecord(TIMContactInfo& record) {
        record.AnswerIndex = 0;
        if (!record.Status.empty()) CurrentStatus = record.Status;
        do {
            record.WireData.clear();
            Protocol->Encode(record);
            Out += record.WireData;
            ++record.AnswerIndex;
        } while (record.AnswerIndex < static_cast<std::int32_t>(record.Answers.size()));
    }

    // --- timers -----------------------------------------------------------------------------

    void ArmPingTimer(std::chrono::steady_clock::time_point from) {
        PingTimer.expires_at(from + Options.PingInterval);
        PingTimer.async_wait(Guarded([this](std::error_code ec) {
            if (ec) return;
            if (Link == TLink::Open) {
                PendingOut += Protocol->Ping(Account->RobotID);
                Pump();
            }
            ArmPingTimer(PingTimer.expiry());
        }));
    }

    void ArmUserTimer(std::chrono::steady_clock::time_point from) {
        UserTimer.expires_at(from + std::chrono::milliseconds(Options.UserTimerInterval));
        UserTimer.async_wait(Guarded([this](std::error_code ec) {
            if (ec) return;
            if (!Account->Suspended) {
                auto record = NewContactInfo({});
                record->Kind = mkMessage;
                record->RobotID = Account->RobotID;
                record->Flags |= cfTimer;
                DispatchBuffer->Push(NewTransmitPacket(SendBuffer, std::move(record)));
            }
            ArmUserTimer(UserTimer.expiry());
        }));
    }

    mutable std::mutex Lock;
    std::atomic<bool> Stopped{false};
    TIMUserGate* Watcher;
    TIMCoreOptions Options;
    std::unique_ptr<TIMYahooProtocol> Protocol;
    std::shared_ptr<std::atomic<bool>> WakePending = std::make_shared<std::atomic<bool>>(false);

    TLink Link = TLink::Closed;
    std::uint64_t Generation = 1;  // of the current attempt; 0 in Guarded means "any"
    std::chrono::milliseconds RetryDelay;
    std::chrono::milliseconds ElsewhereDelay;
    const char* Step = "";      // the network step StepTimer limits
    std::string CurrentStatus;  // the presence status sent at each login
    bool NoChallenge = false;   // set by the protocol while a packet is decoded
    bool Elsewhere = false;     // likewise
    bool HeldOverflow = false;  // answers were dropped since the last login (logged once)
    TSocksRequest Socks;
    TYMSGFramer Framer;
    std::array<char, 4096> ReadBuffer{};
    std::string Out;         // being written
    std::string PendingOut;  // keep-alive bytes for the next write
    bool Writing = false;
    bool FailAfterWrite = false;
    bool LoggedIn = false;  // this connection's login completed
    // Packets taken from SendBuffer that wait for the login (answers queued while closed).
    std::deque<TIMTransmitPacketPtr> Held;
};

TIMCore::TIMCore(asio::io_context& io, std::unique_ptr<TIMAccount> account,
                 TIMBufferPtr dispatchBuffer, TIMUserGate* watcher, TIMCoreOptions options)
    : Impl(std::make_shared<TImpl>(io, std::move(account), std::move(dispatchBuffer), watcher,
                                   std::move(options))) {
    Impl->Start();
}

TIMCore::~TIMCore() {
    Stop();
}

void TIMCore::Stop() {
    Impl->Stop();
}

bool TIMCore::Running() const {
    return Impl->Running();
}

TIMAccount& TIMCore::Account() const {
    return *Impl->Account;
}

TIMBufferPtr TIMCore::SendBuffer() const {
    return Impl->SendBuffer;
}

std::unique_ptr<TIMContactInfo> TIMCore::NewContactInfo(std::string data) const {
    return Impl->NewContactInfo(std::move(data));
}

}  // namespace vesk
