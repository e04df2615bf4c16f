#pragma once

#include <memory>
#include <string>

#include <QObject>

#include "storage/FileLock.hpp"

class QLocalServer;

namespace vesk {

// "<$XDG_RUNTIME_DIR>/2B4BDE72-5D66-4886-86E5-EE36E4F56AAC.lock", or the same name with "-<uid>"
// in /tmp when the runtime folder is not set.
std::string SingleInstanceLockPath();

// The lock of the one interactive program of a login session; null when another instance holds
// it. Held until the returned object is destroyed.
std::unique_ptr<TFileLock> TakeSingleInstanceLock();

// Where the instance that holds the lock listens for a second start: beside the lock, ".sock".
std::string SingleInstanceSocketPath();

// The instance that holds the lock listens, so that a second start can ask it to show its
// window instead of ending silently.
class TInstanceServer : public QObject {
    Q_OBJECT
  public:
    // Listens on SingleInstanceSocketPath (for this user only); call while holding the lock.
    explicit TInstanceServer(QObject* parent = nullptr);
    ~TInstanceServer() override;
    bool Listening() const;

  signals:
    // A second start asked for the window.
    void ShowRequested();

  private:
    std::unique_ptr<QLocalServer> Server;
};

// From a second start: asks the running instance to show its window; false when none answered
// within a few seconds.
bool AskRunningInstanceToShow();

}  // namespace vesk
