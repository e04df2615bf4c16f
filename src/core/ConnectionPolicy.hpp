#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/f_IMTransmitPacket.hpp"

namespace vesk {

using TPolicyClock = std::chrono::steady_clock;
using TPolicyTime = TPolicyClock::time_point;

// Hands out login moments at least Gap apart to every connection that shares it, so a thousand
// robots starting (or reconnecting after the same network fault) do not storm the server at
// once. It only spaces logins: a robot asks for a moment once its own wait is over, and gives
// back a moment it will not use. Safe from any thread.
class TLoginPacer {
  public:
    explicit TLoginPacer(std::chrono::milliseconds gap) : Gap(gap) {}
    // The first moment at or after earliest that lies at least the gap away from every moment
    // taken; it is taken.
    TPolicyTime Reserve(TPolicyTime earliest);
    // Gives a moment back (a robot stopped before its login); another may take it.
    void Release(TPolicyTime moment);
    std::chrono::milliseconds GapBetween() const { return Gap; }

  private:
    std::mutex Lock;
    std::chrono::milliseconds Gap;
    std::set<TPolicyTime> Taken;
    // A moment given back (or asked for out of order) may have left room between taken ones;
    // until then the next free moment is simply one gap after the last.
    bool MayHaveRoom = false;
    TPolicyTime LastEarliest{};
};
using TLoginPacerPtr = std::shared_ptr<TLoginPacer>;

// Where one connection stands.
enum class TLinkState : std::uint8_t {
    Loaded,          // the first connect is due at its paced moment
    Connecting,      // connect and SOCKS handshake
    Connected,       // the socket is up, the verify step is under way
    Verified,        // waiting for the challenge
    Authenticating,  // waiting for the login answer
    LoggedIn,
    Closed,      // the attempt failed or the connection dropped; the next one is due later
    Elsewhere,   // the id logged in elsewhere; the next attempt is due much later
    Refused,     // the server refused the login; the next attempt is due hours later
    NotStarted,  // the attempt could not start (bad address or port); shown as still connecting
    Lapsed,      // logged out for want of a confirmed lease; no attempt until one is confirmed
    Stopped,
};

// The account state the status window shows for a link state.
std::uint8_t AccountStateOf(TLinkState state);

struct TConnectionPolicyOptions {
    std::chrono::milliseconds StartDelay{0};
    std::chrono::milliseconds RetryFirst{1000};
    std::chrono::milliseconds RetryMax{60000};
    std::chrono::milliseconds StepTimeout{30000};
    std::chrono::milliseconds ElsewhereFirst{std::chrono::minutes(10)};
    std::chrono::milliseconds ElsewhereMax{std::chrono::hours(1)};
    std::chrono::milliseconds RefusedFirst{std::chrono::hours(1)};
    std::chrono::milliseconds RefusedMax{std::chrono::hours(12)};
    std::size_t MaxHeld = 1000;
    // Shared by the connections of one host; null: no pacing beyond StartDelay. A robot's own
    // waits (back-off, "logged in elsewhere") run first; only then does it take its turn.
    TLoginPacerPtr Pacer;
};

// What a connection's one deadline timer found due.
enum class TPolicyDue { Nothing, Connect, StepTimedOut };

// The rules of one robot connection without its I/O: the states, the reconnect back-off, the
// login pacing, the time limit of each network step, the long wait after "logged in elsewhere"
// and the answers held while the robot is not logged in. Times come from the caller, so the rules
// run against any clock. Not thread-safe: the connection calls it from its loop only.
class TConnectionPolicy {
  public:
    explicit TConnectionPolicy(TConnectionPolicyOptions options);

    TLinkState State() const { return Link; }
    bool LoggedIn() const { return Link == TLinkState::LoggedIn; }
    // A socket exists (connecting, or open).
    bool SocketUp() const;
    // An attempt failed since the last completed login (the back-off has grown).
    bool FailedBefore() const { return RetryDelay > Options.RetryFirst; }
    // The socket is connected: packets may be written.
    bool Open() const { return Link >= TLinkState::Connected && Link <= TLinkState::LoggedIn; }
    // Increases whenever an attempt begins or ends; a completion of an older attempt is stale.
    std::uint64_t Attempt() const { return AttemptNo; }
    // The network step under way (for the time-out log line).
    const char* Step() const { return StepName; }
    std::chrono::milliseconds StepTimeout() const { return Options.StepTimeout; }

    // The first connect is due after StartDelay, at the pacer's next free moment.
    void Start(TPolicyTime now);
    // The attempt begins: Connecting, with the connect step's time limit.
    void BeginAttempt(TPolicyTime now);
    // The attempt could not even start: the next one after the back-off.
    std::chrono::milliseconds StartFailed(TPolicyTime now);
    // A new network step starts; its time limit replaces the previous one's.
    void BeginStep(const char* step, TPolicyTime now);
    void Connected(TPolicyTime now);
    void Verified(TPolicyTime now);
    void Authenticating(TPolicyTime now);
    // The login completed: no step limit, the back-off starts over, held answers may go.
    void LoggedInNow();
    // The attempt failed or the connection dropped: Closed, the next attempt after the back-off
    // (doubling up to RetryMax) and the pacing. Returns the wait.
    std::chrono::milliseconds Failed(TPolicyTime now);
    // The id logged in elsewhere: waiting ElsewhereFirst, doubling up to ElsewhereMax.
    std::chrono::milliseconds SteppedAside(TPolicyTime now);
    // The server refused the login (a wrong password, say): trying again soon would only lock
    // the account, so the wait starts at RefusedFirst and doubles up to RefusedMax.
    std::chrono::milliseconds Refused(TPolicyTime now);
    // When the next paced or backed-off connect is due, if one waits.
    std::optional<TPolicyTime> NextConnect() const { return RetryAt; }
    // The robot may no longer act (its lease is not confirmed): no attempt is due, held answers
    // are dropped, until Start again.
    void Lapse();
    void Stop();

    // The moment the connection's timer must wake it next, if any.
    std::optional<TPolicyTime> NextDeadline() const;
    // What is due at now; a due connect is taken once (the caller begins the attempt).
    TPolicyDue Due(TPolicyTime now);

    // Keeps an answer for the next login. Timer records are not kept (their moment has passed);
    // past MaxHeld the oldest go. True when answers were dropped for the first time since the
    // last login (the caller logs it once).
    bool Hold(TIMTransmitPacketPtr packet);
    // The oldest held answer, once logged in; else null.
    TIMTransmitPacketPtr TakeHeld();
    std::size_t HeldCount() const { return Held.size(); }
    std::size_t MaxHeld() const { return Options.MaxHeld; }

  private:
    void EndAttempt();
    // The robot's own wait: the next attempt not before earliest (then its turn in the pacer).
    void WaitUntil(TPolicyTime earliest);
    // Ends the attempt in state, waiting delay (the robot's own wait), which doubles up to max
    // for the next time.
    std::chrono::milliseconds LongWait(TLinkState state, std::chrono::milliseconds& delay,
                                       std::chrono::milliseconds max, TPolicyTime now);
    void GiveTurnBack();
    // No attempt under way or due, nothing held, in state.
    void Idle(TLinkState state);

    TConnectionPolicyOptions Options;
    TLinkState Link = TLinkState::Loaded;
    std::uint64_t AttemptNo = 1;
    std::chrono::milliseconds RetryDelay;
    std::chrono::milliseconds ElsewhereDelay;
    std::chrono::milliseconds RefusedDelay;
    std::optional<TPolicyTime> RetryAt;
    // RetryAt is a moment taken from the pacer (else the end of the robot's own wait).
    bool HasTurn = false;
    std::optional<TPolicyTime> StepDeadline;
    const char* StepName = "";
    bool HeldOverflow = false;
    std::deque<TIMTransmitPacketPtr> Held;
};

}  // namespace vesk
