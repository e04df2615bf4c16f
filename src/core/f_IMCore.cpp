#include "core/f_IMCore.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ConnectionPolicy.hpp"
#include "core/SocksClient.hpp"
#include "core/YmsgWire.hpp"
#include "core/f_IMYahooContactInfo.hpp"
#include "core/f_IMYahooProtocol.hpp"
#include "storage/Metrics.hpp"
#include "storage/TextCase.hpp"

namespace vesk {

using tcp = asio::ip::tcp;
using TEndpoints = std::vector<tcp::endpoint>;

namespace {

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
          DeadlineTimer(io),
          Account(std::move(account)),
          DispatchBuffer(std::move(dispatchBuffer)),
          SendBuffer(NewBuffer()),
          Watcher(watcher),
          Options(std::move(options)),
          Log(Options.Log.get()),
          Policy(PolicyOptions(Options)) {}

    // Wraps a completion handler: keeps the connection alive while it is pending, and skips it
    // after Stop, or (with an attempt number) after the attempt it belongs to has ended. Nothing
    // thrown inside leaves the loop.
    template <class F>
    auto Guarded(F f, std::uint64_t attempt = 0) {
        return [self = shared_from_this(), f = std::move(f), attempt](auto&&... args) mutable {
            if (!self->Enter()) return;
            TInHandler leave{*self};
            if (attempt != 0 && attempt != self->Policy.Attempt()) return;
            try {
                f(std::forward<decltype(args)>(args)...);
            } catch (const std::exception& e) {
                self->Fail(std::string("internal error: ") + e.what(), TLogSeverity::Error);
            }
        };
    }

    void Start() {
        Protocol = std::make_unique<TIMYahooProtocol>(Account->Password, Account->ProtocolVersion,
                                                      Options.Log.get());
        CurrentStatus = Account->Status;
        Protocol->SetEncryptLibrary(Options.EncryptLibrary);
        if (Account->ProviderType != ptYahoo) {
            Log.Log("Robot " + Account->RobotID + ": provider type " +
                        std::to_string(Account->ProviderType) + " is not supported",
                    TLogSeverity::Error);
            return;
        }
        Protocol->OnVerified = [this](TIMProtocol&, TIMContactInfo&) {
            Policy.Verified(Now());
            SetState();
            ArmDeadline();
        };
        Protocol->OnAuthenticate = [this](TIMProtocol&, TIMContactInfo&) {
            Policy.Authenticating(Now());
            SetState();
            ArmDeadline();
        };
        Protocol->OnLogin = [this](TIMProtocol&, TIMContactInfo& record) {
            Policy.LoggedInNow();
            SetState();
            ArmDeadline();
            // A status set while running (/status) outlives reconnects.
            record.Status = CurrentStatus;
        };
        Protocol->OnNoChallenge = [this](TIMProtocol&, TIMContactInfo&) { NoChallenge = true; };
        Protocol->OnElsewhere = [this](TIMProtocol&, TIMContactInfo&) { Elsewhere = true; };
        Protocol->OnRefused = [this](TIMProtocol&, TIMContactInfo&) { Refused = true; };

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

        if (!Options.Timers) {
            OwnTimers = TScheduleTimer::Make(Io);
            Options.Timers = OwnTimers;
        }
        if (!Options.Throttle) {
            OwnThrottle = TReadThrottle::Make(Options.Timers);
            Options.Throttle = OwnThrottle;
        }
        auto& schedule = Options.Timers->Schedule();
        const auto now = Now();
        if (Options.UserTimerInterval > 0) {
            // Every robot's user timer ticks on the same grid, so the ticks of a thousand
            // robots reach the dispatcher as one burst instead of a thousand wake-ups.
            const std::chrono::milliseconds interval(Options.UserTimerInterval);
            UserJob = schedule.Add(NextOnGrid(now + std::chrono::milliseconds(1), interval, {}),
                                   interval, Periodic(&TImpl::UserTick));
        }
        // Keep-alives keep a place in their period picked by the robot's id, so many robots
        // spread their pings over it instead of sending them together.
        const auto period = std::max(Options.PingInterval, std::chrono::milliseconds(1));
        const auto phase = std::chrono::milliseconds(std::hash<std::string>{}(Account->RobotID) %
                                                     static_cast<std::size_t>(period.count()));
        PingJob = schedule.Add(NextOnGrid(now, period, phase), period, Periodic(&TImpl::PingTick));
        // The deadline timer is the loop's from the start.
        asio::post(Io, Guarded([this] {
                       Policy.Start(Now());
                       ArmDeadline();
                       ShowNextAttempt();
                   }));
    }

    // Safe from any thread: marks the connection stopped, waits for a handler of it that runs
    // right now on the loop, then releases what it holds; no handler of it runs after that.
    void Stop() {
        if (Stopped.exchange(true)) return;
        if (!Io.get_executor().running_in_this_thread())
            while (InHandler.load()) std::this_thread::yield();
        SendBuffer->Close();
        if (Options.Timers) {
            Options.Timers->Schedule().Remove(UserJob);
            Options.Timers->Schedule().Remove(PingJob);
        }
        if (OwnTimers) OwnTimers->Stop();
        if (OwnThrottle) OwnThrottle->Stop();  // the watcher need not outlive Stop
        DeadlineTimer.cancel();
        Resolver.cancel();
        const bool wasUp = Policy.SocketUp();
        Policy.Stop();
        CloseSocket();
        if (wasUp) SetState(asClosed);
    }

    bool Running() const { return !Stopped; }

    // On the loop: the lease of the robot's account is confirmed until then; a robot logged out
    // for want of one logs in again at its turn.
    void RenewLease(std::chrono::steady_clock::rep until) {
        Account->LeaseUntil = until;
        if (Stopped || Policy.State() != TLinkState::Lapsed || !MayAct()) return;
        Policy.Start(Now());
        ArmDeadline();
    }

    std::unique_ptr<TIMContactInfo> NewContactInfo(std::string data) const {
        std::unique_ptr<TIMContactInfo> record = MakeContactInfo(Account->ProviderType);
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

    // A packet for SendBuffer with a fresh record (as NewContactInfo makes it), taken from the
    // spent ones when there are.
    TIMTransmitPacketPtr NewPacket(std::string_view data = {}) {
        auto packet = Pool.Take();
        if (!packet) return NewTransmitPacket(SendBuffer, NewContactInfo(std::string(data)));
        TIMContactInfo& record = *packet->ContactInfo;
        record.ReceivedData.assign(data);
        record.Provider = Account->ProviderType;
        record.Owner.assign(Account->Owner);
        record.RobotID.assign(Account->RobotID);
        packet->ReplyBuffer = SendBuffer;
        return packet;
    }

    // Keeps a packet whose record is done with for NewPacket.
    void Spent(TIMTransmitPacketPtr packet) { Pool.Give<TIMYahooContactInfo>(std::move(packet)); }

    asio::io_context& Io;
    tcp::socket Socket;
    tcp::resolver Resolver;
    asio::steady_timer
        DeadlineTimer;  // the policy's next deadline: a paced connect or a step's limit
    std::unique_ptr<TIMAccount> Account;
    TIMBufferPtr DispatchBuffer;
    TIMBufferPtr SendBuffer;

  private:
    // Marks a handler of this connection as running, for Stop on another thread.
    struct TInHandler {
        TImpl& Self;
        ~TInHandler() { Self.InHandler.store(false); }
    };
    bool Enter() {
        InHandler.store(true);
        if (!Stopped.load()) return true;
        InHandler.store(false);
        return false;
    }

    static TConnectionPolicyOptions PolicyOptions(const TIMCoreOptions& o) {
        TConnectionPolicyOptions p;
        p.StartDelay = o.StartDelay;
        p.RetryFirst = o.RetryFirst;
        p.RetryMax = o.RetryMax;
        p.StepTimeout = o.StepTimeout;
        p.ElsewhereFirst = o.ElsewhereFirst;
        p.ElsewhereMax = o.ElsewhereMax;
        p.RefusedFirst = o.RefusedFirst;
        p.RefusedMax = o.RefusedMax;
        p.MaxHeld = o.MaxHeld;
        p.Pacer = o.Pacer;
        return p;
    }

    static TPolicyTime Now() { return TPolicyClock::now(); }

    // A fleet's robot logs in, sends and answers only while the lease the database confirmed for
    // its account is valid; whatever ran late (a stalled process waking up) finds it past.
    bool MayAct() const {
        const auto until = Account->LeaseUntil.load(std::memory_order_relaxed);
        // A robot without a lease always may: no clock read per message for it.
        return until == std::numeric_limits<std::chrono::steady_clock::rep>::max() ||
               Now().time_since_epoch().count() < until;
    }

    // Logged out without a word: nothing goes out as a robot whose account another instance may
    // hold by now, and nothing waits to go out later. Only a confirmed lease opens it again.
    void Lapse() {
        if (Policy.State() != TLinkState::Lapsed) {
            const bool wasUp = Policy.SocketUp();
            Policy.Lapse();
            EndAttempt(wasUp);
            Account->NextAttempt = 0;
            SetState();
            Log.Log("Robot " + Account->RobotID + ": its lease is not confirmed; logged out",
                    TLogSeverity::Debug);
        }
        while (SendBuffer->Pop()) {
        }
    }

    // Shows the policy's state on the account.
    void SetState() { SetState(AccountStateOf(Policy.State())); }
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

    // One timer waits for whatever the policy wants done next.
    void ArmDeadline() {
        const auto next = Policy.NextDeadline();
        if (!next) {
            if (ArmedAt) DeadlineTimer.cancel();
            ArmedAt.reset();
            return;
        }
        if (ArmedAt == next) return;
        ArmedAt = next;
        DeadlineTimer.expires_at(*next);
        DeadlineTimer.async_wait(Guarded([this](std::error_code ec) {
            if (ec) return;
            ArmedAt.reset();
            switch (Policy.Due(Now())) {
                case TPolicyDue::Connect:
                    BeginConnect();
                    break;
                case TPolicyDue::StepTimedOut:
                    Fail(std::string(Policy.Step()) + " timed out after " +
                             WaitText(Policy.StepTimeout()),
                         TLogSeverity::Error);
                    break;
                case TPolicyDue::Nothing:
                    break;
            }
            ArmDeadline();
        }));
    }

    // --- connecting -------------------------------------------------------------------------

    void BeginConnect() {
        if (!MayAct()) return Lapse();
        Account->NextAttempt = 0;
        Policy.BeginAttempt(Now());
        ArmDeadline();
        Framer.Reset();
        Out.clear();
        PendingOut.clear();
        Writing = false;
        FailAfterWrite = false;
        SetState();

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
                Policy.Attempt()));
    }

    // The attempt could not even start (bad address or port): the state stays "Connecting".
    void StartFailed(const std::string& message) {
        Log.Log("Robot " + Account->RobotID + ": " + message, TLogSeverity::Error);
        CloseSocket();
        Policy.StartFailed(Now());
        ArmDeadline();
    }

    void Connect(TEndpoints endpoints) {
        asio::async_connect(
            Socket, endpoints,
            Guarded(
                [this](std::error_code ec, const tcp::endpoint&) {
                    if (ec) return Fail("connect failed: " + ec.message(), TLogSeverity::Error);
                    if (Socks.Level == 0) return Established();
                    Policy.BeginStep("SOCKS handshake", Now());
                    ArmDeadline();
                    AsyncSocksHandshake(Socket, Socks,
                                        Guarded(
                                            [this](std::error_code ec) {
                                                if (ec)
                                                    return Fail(ec.message(), TLogSeverity::Error);
                                                Established();
                                            },
                                            Policy.Attempt()));
                },
                Policy.Attempt()));
    }

    void Established() {
        Socks = {};
        Socks.Level = 0;
        std::error_code ec;
        Socket.set_option(tcp::no_delay(true), ec);
        Socket.non_blocking(true, ec);  // a read after the wait never blocks the loop
        Policy.Connected(Now());
        ArmDeadline();
        SetState();
        Read();
        // The verify step travels through the dispatcher like every login step; packets
        // queued while the socket was closed go out first.
        auto packet = NewPacket();
        Protocol->Connect(*packet->ContactInfo);
        ToDispatcher(std::move(packet));
        Pump();
    }

    // The attempt failed or the connection dropped: close, show 7, try again after the back-off.
    void Fail(const std::string& reason, TLogSeverity severity) {
        // A drop is an event; the same again before a login completes is worth a warning.
        if (severity == TLogSeverity::Event && Policy.FailedBefore())
            severity = TLogSeverity::Warning;
        const bool wasUp = Policy.SocketUp();
        const auto wait = Policy.Failed(Now());
        EndAttempt(wasUp);
        Metrics().Reconnect(reason);
        ShowNextAttempt(wait);
        Log.Log("Robot " + Account->RobotID + ": " + reason + "; next attempt in " + WaitText(wait),
                severity);
    }

    // The same id logged in somewhere else: step aside for a long while instead of taking the
    // id back at once (which would throw the other session out, and so on for ever).
    void SteppedAside() {
        const bool wasUp = Policy.SocketUp();
        const auto wait = Policy.SteppedAside(Now());
        EndAttempt(wasUp);
        Metrics().Reconnect("logged in elsewhere");
        ShowNextAttempt(wait);
        Log.Log("Robot " + Account->RobotID + ": Logged in elsewhere; next attempt in " +
                    WaitText(wait),
                TLogSeverity::Error);
    }

    // The server refused the login: trying again soon would only lock the account, so the
    // robot waits for an edit of it (which makes a new connection) or hours.
    void RefusedLogin() {
        const std::string code = Protocol->RefusalCode();
        const std::uint8_t state = RefusalState(code);
        const auto wait = Policy.Refused(Now());
        EndAttempt(false);
        SetState(state);
        Metrics().Login(StateLabel(state));
        ShowNextAttempt(wait);
        Log.Log("Robot " + Account->RobotID + ": " + StateWords(state) +
                    " (the server refused the login" +
                    (code.empty() ? std::string() : ", code " + code) +
                    "); it waits for an edit of its account (vesk account set " + Account->RobotID +
                    ", then a reload) or tries again in " + WaitText(wait),
                TLogSeverity::Error);
    }

    // vesk status shows when a robot that waits to reconnect tries again (0: not waiting).
    void ShowNextAttempt(std::chrono::milliseconds wait) {
        Account->NextAttempt = std::chrono::duration_cast<std::chrono::seconds>(
                                   (std::chrono::system_clock::now() + wait).time_since_epoch())
                                   .count();
    }
    // The same for the paced first connect.
    void ShowNextAttempt() {
        if (const auto at = Policy.NextConnect())
            ShowNextAttempt(std::chrono::duration_cast<std::chrono::milliseconds>(*at - Now()));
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

    // Forgets the I/O of the attempt that ended; shows the new state when the socket was up.
    void EndAttempt(bool wasUp) {
        Out.clear();
        PendingOut.clear();
        Writing = false;
        FailAfterWrite = false;
        Resolver.cancel();
        CloseSocket();
        ArmDeadline();
        if (wasUp) SetState();
    }

    // --- receiving --------------------------------------------------------------------------

    // An idle robot keeps no read buffer of its own: it waits until its socket is readable,
    // then reads into the loop thread's one buffer, which Received copies from at once.
    void Read() {
        Socket.async_wait(
            tcp::socket::wait_read,
            Guarded(
                [this](std::error_code ec) {
                    if (ec) return Fail("connection closed: " + ec.message(), TLogSeverity::Event);
                    thread_local std::array<char, 16384> buffer;
                    std::error_code failure;
                    const std::size_t n = Socket.read_some(asio::buffer(buffer), failure);
                    if (failure == asio::error::would_block) return Read();
                    if (failure)
                        return Fail("connection closed: " + failure.message(), TLogSeverity::Event);
                    const auto attempt = Policy.Attempt();
                    Deferred = false;
                    Received(std::string_view(buffer.data(), n));
                    if (attempt == Policy.Attempt()) ReadOn();
                },
                Policy.Attempt()));
    }

    // Reads on, unless records of this connection wait on a watcher that is behind: then once it
    // has caught up. Only a connection with a good share of the records waiting is held, so a
    // crowd of new senders on one robot does not stop the reads of robots with a few.
    void ReadOn() {
        if (!Deferred || !Watcher) return Read();
        if (QueuedCount >= kHeldShare) TakeLost();
        if (QueuedCount < kHeldShare || !Watcher->Behind()) return Read();
        // Held by a weak reference: a connection that ends meanwhile is not kept for it.
        Options.Throttle->Hold(*Watcher, [weak = weak_from_this(), attempt = Policy.Attempt()] {
            if (auto self = weak.lock()) self->Guarded([self] { self->ReadOn(); }, attempt)();
        });
    }

    // Every whole packet, and every message of a packet that carries several, becomes its own
    // record; bytes of an unfinished one wait for the next read. While suspended, packets are
    // framed (to keep the stream in step) and dropped.
    void Received(std::string_view bytes) {
        if (!MayAct()) return Lapse();
        Framer.Feed(bytes);
        const auto attempt = Policy.Attempt();
        while (Framer.Next(Incoming)) {
            if (Account->Suspended) continue;
            if (CountMessages(Incoming) < 2)
                ReceivedPacket(Incoming);
            else
                for (const std::string& message : SplitMessages(Incoming))
                    if (attempt == Policy.Attempt()) ReceivedPacket(message);
            if (attempt != Policy.Attempt()) return;  // this connection has ended
        }
        // A long packet's buffer is not kept for a robot that may stay idle after it.
        if (Incoming.capacity() > kPoolRecordBytes) std::string().swap(Incoming);
        if (!AnsweredHere.empty() || (Policy.LoggedIn() && Policy.HeldCount() > 0)) Pump();
    }

    void ReceivedPacket(std::string_view bytes) {
        NoChallenge = Elsewhere = Refused = false;
        auto packet = NewPacket(bytes);
        TIMContactInfo& record = *packet->ContactInfo;
        std::uint64_t key = 0;  // the sender's, for a user's message
        try {
            Protocol->Decode(record);
            if (record.Kind == mkMessage && !record.UserID.empty()) key = SenderKey(record);
            // Only users' messages meet the watcher: the login record is no message of the owner.
            if (Watcher && record.Kind == mkMessage) {
                // Should the watcher keep it a while, a later command of its sender must wait
                // behind it like behind any record on its way.
                record.InFlightKey = key == 0 ? 0 : key | kQueuedRoad;
                switch (Watcher->Admit(packet, *Account, DispatchBuffer)) {
                    case TIMUserGate::TAdmit::Block:
                        record.InFlightKey = 0;
                        return Spent(std::move(packet));
                    case TIMUserGate::TAdmit::Later:
                        Deferred = true;
                        if (key != 0) {
                            ++InFlight[key];
                            ++Queued[key];
                            ++QueuedCount;
                        }
                        return;  // the watcher hands it on
                    case TIMUserGate::TAdmit::Pass:
                        record.InFlightKey = 0;
                        break;
                }
            }
        } catch (const std::exception& e) {
            Log.Log("Robot " + Account->RobotID + ": received packet dropped: " + e.what(),
                    TLogSeverity::Error);
            // Never counted on its way: dropping it must not release another record's count.
            if (packet) packet->ContactInfo->InFlightKey = 0;
            return Spent(std::move(packet));
        }
        if (NoChallenge) return Fail(NoChallengeText(), TLogSeverity::Error);
        if (Elsewhere) return SteppedAside();
        if (Refused) return RefusedLogin();
        if (!NeedsDispatch(record)) return Spent(std::move(packet));
        Dispatch(std::move(packet), key);
    }

    // A user's built-in command is answered right here when nothing of that user is on its way,
    // which spares it two trips between threads; anything else goes to the dispatcher's queue,
    // counted per sender, so that a later command of the same sender waits behind it.
    void Dispatch(TIMTransmitPacketPtr packet, std::uint64_t key) {
        TIMContactInfo& record = *packet->ContactInfo;
        if (key != 0) {
            if (Options.Dispatcher && MayBeCommand(record) && !OnItsWay(key) &&
                Options.Dispatcher->AnswerAtOnce(packet)) {
                if (packet) AnsweredHere.push_back(std::move(packet));  // sent by this pump
                return;
            }
            ++InFlight[key];
            record.InFlightKey = key;
            // Behind a record of this sender that the watcher put on the dispatcher's queue,
            // this one takes the queue too: two roads to the dispatcher would not keep the
            // sender's order.
            if (!Queued.empty()) TakeLost();
            if (Queued.count(key) != 0) {
                ++Queued[key];
                ++QueuedCount;
                record.InFlightKey = key | kQueuedRoad;
                DispatchBuffer->Push(std::move(packet));
                return;
            }
        }
        ToDispatcher(std::move(packet));
    }

    // The dispatcher's intake work is done here, on the loop, when there is a dispatcher to ask:
    // one wake-up of another thread less per message.
    void ToDispatcher(TIMTransmitPacketPtr packet) {
        if (Options.Dispatcher)
            Options.Dispatcher->Take(std::move(packet));
        else
            DispatchBuffer->Push(std::move(packet));
    }

    // A record's InFlightKey is its sender's key, with this bit when it took the queue.
    static constexpr std::uint64_t kQueuedRoad = std::uint64_t{1} << 63;

    // A sender is known by its folded id, as the watcher and the dispatcher's lanes know it;
    // the fold is kept on the record for them.
    static std::uint64_t SenderKey(TIMContactInfo& record) {
        if (record.UserKey.empty()) record.UserKey = Utf8Fold(record.UserID);
        const std::uint64_t key = std::hash<std::string>{}(record.UserKey) & ~kQueuedRoad;
        return key != 0 ? key : 1;  // 0 means not counted
    }

    static bool MayBeCommand(const TIMContactInfo& record) {
        return !record.ListParam.empty() && record.ListParam[0].starts_with('/');
    }

    bool OnItsWay(std::uint64_t key) {
        if (InFlight.find(key) == InFlight.end()) return false;
        TakeLost();  // what was dropped on its way holds the sender no longer
        return InFlight.find(key) != InFlight.end();
    }

    // A record counted on its way is back, or was dropped on it.
    void Uncount(std::uint64_t inFlightKey) {
        const std::uint64_t key = inFlightKey & ~kQueuedRoad;
        if (inFlightKey & kQueuedRoad) {
            // Once every record of the sender that took the queue is back, the direct road
            // keeps its order again: what is still on its way is in its lane already.
            auto queued = Queued.find(key);
            if (queued != Queued.end()) {
                --QueuedCount;
                if (--queued->second == 0) Queued.erase(queued);
            }
        }
        auto it = InFlight.find(key);
        if (it != InFlight.end() && --it->second == 0) InFlight.erase(it);
    }

    // The record is back from its way through the dispatcher.
    void Returned(TIMContactInfo& record) {
        if (record.InFlightKey == 0) return;
        Uncount(std::exchange(record.InFlightKey, 0));
    }

    void TakeLost() {
        LostKeys.clear();
        SendBuffer->TakeLost(LostKeys);
        for (const std::uint64_t key : LostKeys) Uncount(key);
    }

    // --- sending ----------------------------------------------------------------------------

    void OnWake() {
        if (!Enter()) return;
        TInHandler leave{*this};
        WakePending->store(false);
        try {
            Pump();
        } catch (const std::exception& e) {
            Fail(std::string("internal error: ") + e.what(), TLogSeverity::Error);
        }
    }

    // Encodes what waits on SendBuffer (one packet per answer line) and writes it; while the
    // socket is not up, answers are held for the next login.
    void Pump() {
        if (!MayAct()) return Lapse();
        if (!Policy.Open()) return HoldWhileDown();
        if (Writing) return;
        // The conversation lines of what goes out now reach the log in one write.
        TLogBatch logBatch(Log);
        // Out keeps its capacity from write to write.
        Out.clear();
        Out += PendingOut;
        PendingOut.clear();
        bool failed = false;
        auto encode = [&](TIMContactInfo& record) {
            try {
                EncodeRecord(record);
                if (Watcher) Watcher->Answered(record, *Account);
            } catch (const std::exception& e) {
                Log.Log("Robot " + Account->RobotID + ": encode failed: " + e.what(),
                        TLogSeverity::Error);
                failed = true;
            }
        };
        while (!failed)
            if (auto packet = Policy.TakeHeld()) {
                encode(*packet->ContactInfo);
                Spent(std::move(packet));
            } else {
                break;
            }
        // Everything waiting goes in one write, taken under one lock.
        Taken.clear();
        TakeAnsweredHere();
        if (!failed) SendBuffer->TakeAll(Taken);
        TakeLost();
        for (auto& packet : Taken) {
            if (!packet->ContactInfo) continue;
            Returned(*packet->ContactInfo);
            // The server ignores anything but login steps before the login completes; after a
            // failed encode the rest waits for the next login like any answer while down.
            if (failed || (!Policy.LoggedIn() && !IsLoginStep(*packet->ContactInfo))) {
                if (!IsLoginStep(*packet->ContactInfo)) Hold(std::move(packet));
                continue;
            }
            encode(*packet->ContactInfo);
            Spent(std::move(packet));
        }
        Taken.clear();
        if (Out.empty()) {
            if (failed) return Fail("encode failed", TLogSeverity::Error);
            if (Watcher && SendBuffer->Count() == 0) Watcher->OnIdle();
            return;
        }
        Writing = true;
        FailAfterWrite = failed;
        asio::async_write(Socket, asio::buffer(Out),
                          Guarded(
                              [this](std::error_code ec, std::size_t) {
                                  Writing = false;
                                  if (ec)
                                      return Fail("send failed: " + ec.message(),
                                                  TLogSeverity::Error);
                                  Out.clear();
                                  if (FailAfterWrite)
                                      return Fail("encode failed", TLogSeverity::Error);
                                  Pump();
                              },
                              Policy.Attempt()));
    }

    // While the socket is down: login steps belong to the attempt that ended and are dropped,
    // answers wait for the next login.
    void HoldWhileDown() {
        Taken.clear();
        TakeAnsweredHere();
        for (auto& packet : Taken) Hold(std::move(packet));
        Taken.clear();
        while (auto packet = SendBuffer->Pop()) {
            if (!packet->ContactInfo) continue;
            Returned(*packet->ContactInfo);
            if (!IsLoginStep(*packet->ContactInfo)) Hold(std::move(packet));
        }
        TakeLost();
    }

    void TakeAnsweredHere() {
        for (auto& packet : AnsweredHere) Taken.push_back(std::move(packet));
        AnsweredHere.clear();
    }

    void Hold(TIMTransmitPacketPtr packet) {
        if (Policy.Hold(std::move(packet)))
            Log.Log("Robot " + Account->RobotID + ": more than " +
                        std::to_string(Policy.MaxHeld()) +
                        " answers wait for the login; the oldest are dropped",
                    TLogSeverity::Error);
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

    // A job for the shared schedule that runs member f like a handler of this connection.
    TPeriodicSchedule::TJob Periodic(void (TImpl::*f)()) {
        return [weak = weak_from_this(), f] {
            auto self = weak.lock();
            if (!self || !self->Enter()) return;
            TInHandler leave{*self};
            try {
                ((*self).*f)();
            } catch (const std::exception& e) {
                self->Fail(std::string("internal error: ") + e.what(), TLogSeverity::Error);
            }
        };
    }

    void PingTick() {
        if (!Policy.Open()) return;
        PendingOut += Protocol->Ping(Account->RobotID);
        Pump();
    }

    void UserTick() {
        if (Account->Suspended || Policy.State() == TLinkState::Lapsed) return;
        // A tick that neither the script nor the plug-in would see is not made at all.
        if (Options.Dispatcher && !Options.Dispatcher->WantsTimerRecords()) return;
        auto packet = NewPacket();
        TIMContactInfo& record = *packet->ContactInfo;
        record.Kind = mkMessage;
        record.Flags |= cfTimer;
        ToDispatcher(std::move(packet));
    }

    std::atomic<bool> Stopped{false};
    std::atomic<bool> InHandler{false};
    TIMUserGate* Watcher;
    TIMCoreOptions Options;
    TLogSink& Log;
    TConnectionPolicy Policy;
    TScheduleTimerPtr OwnTimers;   // when no shared schedule was given
    TReadThrottlePtr OwnThrottle;  // when no shared throttle was given
    TPeriodicSchedule::TId UserJob = 0;
    TPeriodicSchedule::TId PingJob = 0;
    std::unique_ptr<TIMYahooProtocol> Protocol;
    std::shared_ptr<std::atomic<bool>> WakePending = std::make_shared<std::atomic<bool>>(false);

    std::optional<TPolicyTime> ArmedAt;  // what DeadlineTimer waits for
    std::string CurrentStatus;           // the presence status sent at each login
    bool NoChallenge = false;            // set by the protocol while a packet is decoded
    bool Elsewhere = false;              // likewise
    bool Refused = false;                // likewise
    bool Deferred = false;               // a record of the last read waits on the watcher
    TSocksRequest Socks;
    TYMSGFramer Framer;
    std::string Incoming;  // the packet being turned into records
    // Spent packets for the next records; about a window of messages in flight.
    TPacketPool Pool{32};
    std::string Out;                                 // being written
    std::vector<TIMTransmitPacketPtr> Taken;         // taken from SendBuffer, being encoded
    std::vector<TIMTransmitPacketPtr> AnsweredHere;  // answered at once, for the next pump
    // Each sender's records on their way through the dispatcher, by SenderKey.
    std::unordered_map<std::uint64_t, std::uint32_t> InFlight;
    // Per sender, its records on their way that took the dispatcher's queue (the first put there
    // by the watcher): while any is, the sender's next records take the queue too.
    std::unordered_map<std::uint64_t, std::uint32_t> Queued;
    std::size_t QueuedCount = 0;  // the sum of Queued
    // Records on the queued road (most wait on the watcher's lookups) past which a connection
    // holds its reads while the watcher is behind.
    static constexpr std::size_t kHeldShare = 64;
    std::vector<std::uint64_t> LostKeys;
    std::string PendingOut;  // keep-alive bytes for the next write
    bool Writing = false;
    bool FailAfterWrite = false;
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

void TIMCore::RenewLease(std::chrono::steady_clock::rep until) {
    Impl->RenewLease(until);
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
