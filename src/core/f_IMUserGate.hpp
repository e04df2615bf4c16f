#pragma once

#include "core/f_IMAccount.hpp"
#include "core/f_IMBuffer.hpp"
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
    enum class TAdmit { Pass, Block, Later };
    // CheckUser for the connections' thread, which never waits on the database: the record of a
    // user who must be looked up first stays with the gate (Later: packet is taken) and goes on
    // to next once the answer is in, behind any record of that user waiting already.
    virtual TAdmit Admit(TIMTransmitPacketPtr& packet, TIMAccount& account,
                         const TIMBufferPtr& next) {
        (void)next;
        return CheckUser(*packet->ContactInfo, account) ? TAdmit::Pass : TAdmit::Block;
    }
    // More users wait to be looked up than the gate keeps up with: a connection whose records
    // wait on it reads on only once it has caught up, so a crowd of new senders cannot fill the
    // memory.
    virtual bool Behind() const { return false; }
    // Housekeeping; a connection calls it whenever its send queue has run empty.
    virtual void OnIdle() = 0;
    // The connection has encoded the record's answers for sending: the robot answered its user.
    virtual void Answered(const TIMContactInfo& /*record*/, TIMAccount& /*account*/) {}
};

}  // namespace vesk
