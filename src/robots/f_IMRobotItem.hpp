#pragma once

#include <memory>

#include "core/f_IMAccount.hpp"
#include "core/f_IMCore.hpp"

namespace vesk {

// One loaded robot: its account until started, then the connection that owns the account.
class TIMRobotItem {
  public:
    TIMRobotItem(std::unique_ptr<TIMAccount> account, TIMUserGate* watcher,
                 TIMBufferPtr dispatchBuffer);
    ~TIMRobotItem();
    TIMRobotItem(const TIMRobotItem&) = delete;
    TIMRobotItem& operator=(const TIMRobotItem&) = delete;

    // Creates the connection if there is none.
    void Start(asio::io_context& io, const TIMCoreOptions& options);
    // Closes the connection; the account stays readable for the totals.
    void Stop();

    TIMAccount& Account() const;
    TIMCore* Connection() const { return Core.get(); }

  private:
    std::unique_ptr<TIMAccount> PendingAccount;  // until the connection takes it
    TIMUserGate* Watcher;
    TIMBufferPtr DispatchBuffer;
    std::unique_ptr<TIMCore> Core;
};

}  // namespace vesk
