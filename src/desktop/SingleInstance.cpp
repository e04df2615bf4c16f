#include "desktop/SingleInstance.hpp"

#include <unistd.h>

#include <cstdlib>

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace vesk {
namespace {
constexpr const char* kInstanceName = "2B4BDE72-5D66-4886-86E5-EE36E4F56AAC";
constexpr const char* kShowRequest = "show\n";
constexpr int kAskMs = 3000;
}  // namespace

std::string SingleInstanceLockPath() {
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir)
        return std::string(dir) + "/" + kInstanceName + ".lock";
    // Also used when the variable is set but empty. /tmp is shared between users, so the uid keeps
    // their locks apart.
    return std::string("/tmp/") + kInstanceName + "-" + std::to_string(::getuid()) + ".lock";
}

std::unique_ptr<TFileLock> TakeSingleInstanceLock() {
    auto lock = std::make_unique<TFileLock>(SingleInstanceLockPath());
    if (!lock->TryLock()) return nullptr;
    return lock;
}

std::string SingleInstanceSocketPath() {
    std::string path = SingleInstanceLockPath();
    return path.substr(0, path.size() - 5) + ".sock";
}

TInstanceServer::TInstanceServer(QObject* parent)
    : QObject(parent), Server(std::make_unique<QLocalServer>()) {
    const QString path = QString::fromStdString(SingleInstanceSocketPath());
    // A socket left by an instance that died; the lock says none runs now.
    QLocalServer::removeServer(path);
    Server->setSocketOptions(QLocalServer::UserAccessOption);
    Server->listen(path);
    connect(Server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = Server->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                if (client->readAll().startsWith("show")) emit ShowRequested();
                client->disconnectFromServer();
            });
        }
    });
}

TInstanceServer::~TInstanceServer() = default;

bool TInstanceServer::Listening() const {
    return Server->isListening();
}

bool AskRunningInstanceToShow() {
    const QString path = QString::fromStdString(SingleInstanceSocketPath());
    // The first instance may still be starting: it takes the lock before it listens.
    const QDeadlineTimer deadline(kAskMs);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (socket.waitForConnected(500)) {
            socket.write(kShowRequest);
            return socket.waitForBytesWritten(1000);
        }
        QThread::msleep(100);
    }
    return false;
}

}  // namespace vesk
