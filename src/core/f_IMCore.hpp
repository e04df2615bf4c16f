#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

#include "core/ConnectionPolicy.hpp"
#include "core/PeriodicSchedule.hpp"
#include "core/ReadThrottle.hpp"
#include "core/f_IMAccount.hpp"
#include "core/f_IMBuffer.hpp"
#include "core/f_IMContactInfo.hpp"
#include "core/f_IMDispatchGate.hpp"
#include "core/f_IMUserGate.hpp"
#include "storage/Logger.hpp"

namespace vesk {

// How one robot connection is paced and timed.
struct TIMCoreOptions {
    // Wait before the first connect.
    std::chrono::milliseconds StartDelay{0};
    // Shared by the robots of one host: first connects and reconnects go out at least its gap
    // apart. Null: each robot on its own.
    TLoginPacerPtr Pacer;
    // The UserTimerInterval setting in ms; 0 makes no timer records.
    std::uint16_t UserTimerInterval = 1000;
    // The dispatcher of DispatchBuffer: asked whether timer records are wanted, and to answer
    // a sender's built-in command at once when nothing of that sender is on its way. Null: every
    // tick makes a record and every message goes through the queue. Must outlive Stop.
    TIMDispatchGate* Dispatcher = nullptr;
    // Keep-alive period; each robot's pings keep their own place in it, so many robots do not
    // ping at once.
    std::chrono::milliseconds PingInterval{960000};
    // The one schedule that runs every robot's user timer and keep-alive; null: the connection
    // makes its own.
    TScheduleTimerPtr Timers;
    // Shared by the robots of one loop: holds the reads of those whose records wait on a
    // watcher that is behind. Null: the connection makes its own.
    TReadThrottlePtr Throttle;
    // Reconnect back-off: the first wait after a failed or dropped connection, doubled per
    // failure up to RetryMax, back to RetryFirst after a completed login.
    std::chrono::milliseconds RetryFirst{1000};
    std::chrono::milliseconds RetryMax{60000};
    // Each wait on the network (connect, SOCKS handshake, each login answer) ends after this;
    // the attempt then counts as failed.
    std::chrono::milliseconds StepTimeout{30000};
    // After the server says the id logged in elsewhere: the first wait, doubled per repeat up
    // to ElsewhereMax, so two programs never take the id from each other in a loop.
    std::chrono::milliseconds ElsewhereFirst{std::chrono::minutes(10)};
    std::chrono::milliseconds ElsewhereMax{std::chrono::hours(1)};
    // After the server refused the login (a wrong password, a locked account): the first wait,
    // doubled per repeat up to RefusedMax. An edit of the account starts a new connection.
    std::chrono::milliseconds RefusedFirst{std::chrono::hours(1)};
    std::chrono::milliseconds RefusedMax{std::chrono::hours(12)};
    // Answers kept while the robot is not logged in; beyond it the oldest are dropped.
    std::size_t MaxHeld = 1000;
    // The login component (the home's YMSG12ENCRYPT.so); empty: none, no login completes.
    std::string EncryptLibrary;
    // Where the connection's events and failures are told.
    std::reference_wrapper<TLogSink> Log = NullLog();
    // Called on the loop thread after every change of the account's State (and from Stop's
    // thread for the last one); do not call back into the connection from here.
    std::function<void(TIMAccount&, std::uint8_t)> OnStateChange;
};

// One robot's connection: an asynchronous state machine on the host's io_context that connects
// (directly or through SOCKS 4/5), logs in through the dispatcher, turns each received packet
// into a record for DispatchBuffer, sends what comes back on SendBuffer, pings, injects timer
// records and reconnects with back-off. It owns no thread; construction starts it.
class TIMCore {
  public:
    // watcher may be null (every record passes); it and dispatchBuffer's consumer must outlive
    // Stop. Any provider type other than Yahoo (1) is refused: logged, never connected.
    TIMCore(asio::io_context& io, std::unique_ptr<TIMAccount> account, TIMBufferPtr dispatchBuffer,
            TIMUserGate* watcher, TIMCoreOptions options = {});
    // Stops (see Stop).
    ~TIMCore();
    TIMCore(const TIMCore&) = delete;
    TIMCore& operator=(const TIMCore&) = delete;

    // Closes the socket, stops the timers and closes SendBuffer (packets on it or still on their
    // way to it are dropped). Safe from any thread; once it returns nothing of this connection
    // touches the watcher or DispatchBuffer again.
    void Stop();
    // True from construction until Stop.
    bool Running() const;
    // On the loop: the robot may act until then (steady clock ticks; see TIMAccount::LeaseUntil).
    // Past it, before any login, send or answer, it is logged out without sending anything; a
    // later confirmed lease logs it in again.
    void RenewLease(std::chrono::steady_clock::rep until);

    TIMAccount& Account() const;
    // This robot's outbound queue: the ReplyBuffer of every packet it sends to the dispatcher.
    TIMBufferPtr SendBuffer() const;

    // A fresh record for this robot: Yahoo record for provider type 1, else a plain one;
    // ReceivedData := data, Provider/Owner/RobotID from the account, everything else empty.
    std::unique_ptr<TIMContactInfo> NewContactInfo(std::string data) const;

    class TImpl;

  private:
    std::shared_ptr<TImpl> Impl;
};

}  // namespace vesk
