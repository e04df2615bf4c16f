#pragma once

#include "core/f_IMAccount.hpp"
#include "core/f_IMContactInfo.hpp"

namespace vesk {

// How a robot connection reaches the user watcher. One watcher serves every connection; its
// calls may come from several threads.
class TIMUserGate {
  public:
    virtual ~TIMUserGate() = default;
    // Admits (true) or blocks (false) a decoded inbound record before it goes to the dispatcher;
    // may attach the sender's data to the record and count on the account. A blocked record is
    // dropped without an answer.
    virtual bool CheckUser(TIMContactInfo& record, TIMAccount& account) = 0;
    // Housekeeping; a connection calls it whenever its send queue has run empty.
    virtual void OnIdle() = 0;
    // The connection has encoded the record's answers for sending: the robot answered its user.
    virtual void Answered(const TIMContactInfo& /*record*/, TIMAccount& /*account*/) {}
};

}  // namespace vesk
