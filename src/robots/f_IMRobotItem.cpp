/*
 * Hands a robot's account over to its connection on the first start and finds it there afterwards.
 */
#include "robots/f_IMRobotItem.hpp"

namespace vesk {

TIMRobotItem::TIMRobotItem(std::unique_ptr<TIMAccount> account, TIMUserGate* watcher,
                           TIMBufferPtr dispatchBuffer)
    : PendingAccount(std::move(account)),
      Watcher(watcher),
      DispatchBuffer(std::move(dispatchBuffer)) {}

TIMRobotItem::~TIMRobotItem() {
    Stop();
}

void TIMRobotItem::Start(asio::io_context& io, const TIMCoreOptions& options) {
    // PendingAccount is null after the first start.
    if (Core) return;
    Core =
        std::make_unique<TIMCore>(io, std::move(PendingAccount), DispatchBuffer, Watcher, options);
}

void TIMRobotItem::Stop() {
    // Core is kept, so a stopped item never starts again; TakeInRows replaces it to reconnect.
    if (Core) Core->Stop();
}

TIMAccount& TIMRobotItem::Account() const {
    return Core ? Core->Account() : *PendingAccount;
}

}  // namespace vesk
