#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstdio>

#include "platform/unique_fd.h"
#include "platform/user_dirs.h"
#include "resources/string_table.h"
#include "shell/create_hierarchy.h"
#include "shell/desktop.h"
#include "shell/installation.h"
#include "shell/tracer.h"

namespace {

constexpr const char kRaiseRequest[] = "raise\n";
constexpr int kRequestTimeoutMs = 2000;

// Short, because a socket path may not exceed 107 bytes.
QString SocketPath() {
    return QString::fromStdString(SingleInstanceDirectory() + "/veilstrand.socket");
}

// Whether the peer of a connected local socket runs as our user. The socket's own mode already
// keeps other users out; this holds also where a file system does not honour that mode.
bool IsOurUser(QLocalSocket* client) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(client->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                     &size) != 0 ||
        peer.uid != ::geteuid()) {
        Trace(TRACE_WARNING, "CheckSingleInstance: refused a request from user %d",
              static_cast<int>(peer.uid));
        return false;
    }
    return true;
}

// Answers raise requests for the rest of the process's life.
void ListenForRaiseRequests() {
    // Lives as long as the application object, like the lock.
    auto* server = new QLocalServer(QCoreApplication::instance());
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file left behind can only be stale.
    QLocalServer::removeServer(SocketPath());
    if (!server->listen(SocketPath())) {
        Trace(TRACE_WARNING, "CheckSingleInstance: cannot listen for other instances - %s",
              server->errorString().toUtf8().constData());
        delete server;
        return;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket* client = server->nextPendingConnection()) {
            if (!IsOurUser(client)) {
                client->abort();
                client->deleteLater();
                continue;
            }
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            QObject::connect(client, &QLocalSocket::readyRead, client, [client] {
                if (!client->readAll().contains("raise"))
                    return;
                Trace(TRACE_INFO,
                      "CheckSingleInstance: another instance asked for the main window");
                Desktop().RaiseWindow(kProductName);
            });
        }
    });
}

// Whether the request reached the running instance. It may be busy for a while (a modal
// box, the version check), so its answer is not awaited: it reads the request when free.
bool AskRunningInstanceToRaise() {
    QLocalSocket socket;
    socket.connectToServer(SocketPath());
    if (!socket.waitForConnected(kRequestTimeoutMs))
        return false;
    socket.write(kRaiseRequest);
    const bool sent = socket.waitForBytesWritten(kRequestTimeoutMs) || socket.bytesToWrite() == 0;
    socket.disconnectFromServer();
    return sent;
}

}  // namespace

std::string SingleInstanceDirectory() {
    std::string dir = platform::RuntimeDir();
    return dir.empty() ? platform::ConfigHome() + "/" + kCompanyKey : dir;
}

int CheckSingleInstance() {
    const std::string dir = SingleInstanceDirectory();
    CreateHierarchy((dir + "/").c_str(), nullptr);
    platform::UniqueFd lock(::open((dir + "/" + kSingleInstanceName + ".lock").c_str(),
                                   O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) {
        Trace(TRACE_ERROR, "CheckSingleInstance: CreateEvent failed - %d", errno);
        return 1;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            Trace(TRACE_ERROR, "CheckSingleInstance: CreateEvent failed - %d", errno);
            return 1;
        }
        // Its window comes forward, which says all; a box is left for when it cannot be asked.
        if (AskRunningInstanceToRaise())
            std::fputs("veilstrand: already running; its window was asked to come forward\n",
                       stderr);
        else
            ShowMessage(nullptr, GetResourceString(IDS_ALREADY_RUNNING), MessageIcon::Warning);
        return 0;
    }
    lock.release();  // held until the process ends: it marks the running instance
    ListenForRaiseRequests();
    return 1;
}
