#pragma once

// The responder's per-thread state while it answers (f_IMAlice and f_IMAliceWaits only).

#include <mutex>
#include <stop_token>

#include "aiml/f_IMAlice.hpp"

namespace vesk {

class TAIEngine;

// A worker thread of the responder.
struct TIMAlice::TWorker {
    std::stop_token Stop;
    bool HasQueue = false;           // it consumes the queue now
    bool WentOutside = false;        // the packet in hand waited on a service
    const TUserInfo* Key = nullptr;  // whose packet it answers (null: a record without a user)
    static thread_local TWorker* Current;
};

// The reply in progress on this thread: the locks it holds, which a service question lets go.
struct TIMAlice::TReply {
    std::unique_lock<std::mutex>& EngineLock;
    std::unique_lock<std::mutex>& UserLock;
    TAIEngine& Engine;
    static thread_local TReply* Current;

    // Makes a reply the thread's current one for its lifetime.
    class TCurrent {
      public:
        explicit TCurrent(TReply& reply) : Previous(TReply::Current) { TReply::Current = &reply; }
        ~TCurrent() { TReply::Current = Previous; }
        TCurrent(const TCurrent&) = delete;
        TCurrent& operator=(const TCurrent&) = delete;

      private:
        TReply* Previous;
    };
};

}  // namespace vesk
