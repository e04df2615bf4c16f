#pragma once

// Pieces shared by the connection tests: the loop thread, a loop-back dispatcher, a recorder of
// state changes and a ready-made account.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "core/f_IMAccount.hpp"
#include "core/f_IMBuffer.hpp"
#include "core/f_IMCore.hpp"
#include "core/f_IMYahooContactInfo.hpp"

namespace vesk::test {

using namespace std::chrono_literals;

// The host's loop, run on its own thread for the test's life.
class TLoop {
  public:
    TLoop() : Thread([this] { Io.run(); }) {}
    ~TLoop() {
        Guard.reset();
        Io.stop();
        Thread.join();
    }
    asio::io_context Io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> Guard{Io.get_executor()};
    std::thread Thread;
};

// Waits for pred under lock with a generous time-out.
template <class Pred>
bool WaitUntil(std::mutex& lock, std::condition_variable& cv, Pred pred,
               std::chrono::seconds timeout = 20s) {
    std::unique_lock guard(lock);
    return cv.wait_for(guard, timeout, pred);
}

// What the dispatcher saw of one record.
struct TSeenRecord {
    TContactKind Kind = mkProtocol;
    std::uint8_t Flags = 0;
    std::string UserID;
    std::string RobotID;
    std::string MessageText;
    std::uint16_t NextService = 0;
};

// Stands in for the message dispatcher: notes every record and sends it back to its robot,
// answering user messages with Answer (default: one line "re: " + text).
class TLoopbackDispatcher {
  public:
    explicit TLoopbackDispatcher(std::function<void(TIMContactInfo&)> answer =
                                     [](TIMContactInfo& r) {
                                         r.Answers = {"re: " + r.MessageText};
                                     })
        : Answer(std::move(answer)), Worker([this](std::stop_token stop) { Run(stop); }) {}
    ~TLoopbackDispatcher() {
        Worker.request_stop();
        Input->Close();
    }

    TIMBufferPtr Input = NewBuffer();

    std::vector<TSeenRecord> Seen() const {
        std::lock_guard guard(Lock);
        return Records;
    }
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::seconds timeout = 20s) {
        return WaitUntil(
            Lock, Changed, [&] { return pred(Records); }, timeout);
    }

  private:
    void Run(std::stop_token stop) {
        while (auto packet = Input->WaitPop(stop)) {
            auto& r = *packet->ContactInfo;
            TSeenRecord seen{r.Kind, r.Flags, r.UserID, r.RobotID, r.MessageText, 0};
            if (auto* y = dynamic_cast<TIMYahooContactInfo*>(&r)) seen.NextService = y->NextService;
            if (r.Kind == mkMessage && !r.UserID.empty()) Answer(r);
            {
                std::lock_guard guard(Lock);
                Records.push_back(seen);
            }
            Changed.notify_all();
            auto reply = packet->ReplyBuffer;
            reply->Push(std::move(packet));
        }
    }

    std::function<void(TIMContactInfo&)> Answer;
    mutable std::mutex Lock;
    std::condition_variable Changed;
    std::vector<TSeenRecord> Records;
    std::jthread Worker;
};

// Records the account's state changes in order.
class TStateLog {
  public:
    std::function<void(TIMAccount&, std::uint8_t)> Callback() {
        return [this](TIMAccount&, std::uint8_t s) {
            {
                std::lock_guard guard(Lock);
                States.push_back(s);
            }
            Changed.notify_all();
        };
    }
    std::vector<int> Get() const {
        std::lock_guard guard(Lock);
        return {States.begin(), States.end()};
    }
    // Waits until state has been entered at least count times.
    bool WaitCount(std::uint8_t state, int count, std::chrono::seconds timeout = 20s) {
        return WaitUntil(
            Lock, Changed, [&] { return std::count(States.begin(), States.end(), state) >= count; },
            timeout);
    }

  private:
    mutable std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::uint8_t> States;
};

inline std::unique_ptr<TIMAccount> MakeAccount(std::uint16_t port) {
    auto a = std::make_unique<TIMAccount>();
    a->AccountID = 1;
    a->Host = "127.0.0.1";
    a->Port = std::to_string(port);
    a->RobotID = "robot1";
    a->Password = "secret";
    a->Owner = "owner1";
    a->ProviderType = ptYahoo;
    return a;
}

inline TIMCoreOptions FastOptions(TStateLog& states) {
    TIMCoreOptions o;
    o.UserTimerInterval = 0;
    o.RetryFirst = 50ms;
    o.RetryMax = 400ms;
    o.EncryptLibrary = std::string(VESK_BINARY_DIR) + "/lib/YMSG12ENCRYPT.so";
    o.OnStateChange = states.Callback();
    return o;
}

}  // namespace vesk::test
