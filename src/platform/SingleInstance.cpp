/*
 * Lets one process run per data directory and passes a later launch's share and links to it over a
 * local socket. A launch goes through settle(), which offers its request as one JSON line and
 * tries the lock file when nobody takes it, repeating until there is a result or the time runs
 * out. The running process answers in onConnection() and hands an accepted request on through
 * deliver(). The lock decides who owns the directory; the socket only carries requests.
 */
#include "platform/SingleInstance.h"

#include "platform/AppLinks.h"
#include "platform/AppPaths.h"
#include "platform/StorageAlerts.h"
#include "utils/Log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <unistd.h>

SingleInstance::SingleInstance() = default;
SingleInstance::~SingleInstance() = default;

SingleInstance &SingleInstance::instance()
{
    return SharedInstance<SingleInstance>::get();
}

void SingleInstance::resetInstance()
{
    SharedInstance<SingleInstance>::reset();
}

// Built from the user id and the first 16 hex digits of the directory's SHA-256, so each user and
// data directory gets a short name of its own. The canonical path makes a directory reached
// through a symbolic link give the same name.
QString SingleInstance::serverName()
{
    const QByteArray directory = QDir(AppPaths::dataDir()).canonicalPath().toUtf8();
    const QByteArray digest = QCryptographicHash::hash(directory, QCryptographicHash::Sha256).toHex().left(16);
    return QStringLiteral("velmora-%1-%2").arg(::getuid()).arg(QString::fromLatin1(digest));
}

QByteArray SingleInstance::encode(const DesktopShareHost::LaunchRequest &request)
{
    QJsonArray links;
    for (const QUrl &link : request.links)
        links.append(link.toString(QUrl::FullyEncoded));
    const QJsonObject message{{QStringLiteral("share"), QJsonObject::fromVariantMap(request.share)},
                              {QStringLiteral("links"), links}};
    // Compact JSON escapes line breaks inside texts, so the one raw line break is the end mark
    // that onConnection() looks for.
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

bool SingleInstance::decode(const QByteArray &line, DesktopShareHost::LaunchRequest *request)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.trimmed(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject message = document.object();
    // encode() writes both members even when they are empty, so a message lacking either did not
    // come from it.
    if (!message.value(QStringLiteral("share")).isObject() || !message.value(QStringLiteral("links")).isArray())
        return false;
    DesktopShareHost::LaunchRequest decoded;
    decoded.share = message.value(QStringLiteral("share")).toObject().toVariantMap();
    for (const QJsonValue &value : message.value(QStringLiteral("links")).toArray()) {
        if (!value.isString())
            return false;
        const QUrl link(value.toString(), QUrl::StrictMode);
        // One bad link refuses the whole message. The caller's request is assigned only after the
        // loop, so it stays untouched on failure.
        if (!link.isValid() || !AppLinks::isAppLink(value.toString()))
            return false;
        decoded.links.append(link);
    }
    *request = decoded;
    return true;
}

// Tells how far the request got: none means this launch may try again or run itself, while
// unanswered means the whole line was sent and may still be acted on. limitMs bounds the
// connecting and each wait for writing; the answer gets the longer of the two limits.
SingleInstance::HandOver SingleInstance::offerToRunning(const DesktopShareHost::LaunchRequest &request, int limitMs,
                                                        int answerLimitMs)
{
    QLocalSocket socket;
    socket.connectToServer(serverName());
    if (!socket.waitForConnected(limitMs))
        return HandOver::none;
    socket.write(encode(request));
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(limitMs)) {
            // Cut short, the line has no end: the instance drops it unread.
            socket.abort();
            return HandOver::none;
        }
    }
    // From here the request is the instance's, answered or not.
    QElapsedTimer waited;
    waited.start();
    const int answerLimit = qMax(limitMs, answerLimitMs);
    bool announced = false;
    QByteArray answer;
    while (!answer.contains('\n')) {
        const qint64 elapsed = waited.elapsed();
        const qint64 left = answerLimit - elapsed;
        if (left <= 0)
            return HandOver::unanswered;
        if (!announced && elapsed >= limitMs) {
            Log::print(QStringLiteral("⏳ 正在运行的实例还没有回应，等待它响应..."));
            announced = true;
        }
        // The first waits stop at limitMs so that the notice can be printed; after it, one wait
        // covers the rest. With limits of 500 and 3000 and 200 ms gone, the step is 300; once 500
        // ms have passed it is 2500.
        const int step = announced ? int(left) : int(qMin<qint64>(left, limitMs - elapsed));
        if (!socket.waitForReadyRead(qMax(1, step))) {
            // Closed without an answer: the instance ended before it took the request.
            if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0)
                return HandOver::none;
            continue;
        }
        answer += socket.readAll();
    }
    if (answer.startsWith("ok"))
        return HandOver::taken;
    if (answer.startsWith("busy"))
        return HandOver::busy;
    // A "refused" answer ends here too, so settle() goes on to the lock just as if nobody had
    // answered.
    return HandOver::none;
}

SingleInstance::Launch SingleInstance::settle(const DesktopShareHost::LaunchRequest &request, int limitMs,
                                              int unreachableLimitMs)
{
    // Two clocks: waited runs from the start and bounds the waiting for a busy instance, while
    // unanswered starts again at every busy answer and bounds the silence.
    QElapsedTimer waited;
    waited.start();
    QElapsedTimer unanswered;
    unanswered.start();
    bool announcedBusy = false;
    bool announcedSilent = false;
    for (;;) {
        // What is left of the silence limit: with a limit of 10000 and 4000 ms gone, the answer
        // may take 6000. At zero, offerToRunning() still waits its limitMs.
        const int answerLimitMs = int(qMax<qint64>(0, unreachableLimitMs - unanswered.elapsed()));
        const HandOver result = offerToRunning(request, limitMs, answerLimitMs);
        if (result == HandOver::taken)
            return Launch::handedOver;
        if (result == HandOver::unanswered) {
            Log::print(QStringLiteral("⚠️ 正在运行的实例没有回应：转交内容已在它那里，它恢复后会处理（未确认）"));
            // Stops here instead of trying again: the other instance already has the full line,
            // and a second offer could deliver the same share twice.
            return Launch::leftWaiting;
        }
        if (result == HandOver::busy) {
            // A busy answer proves that the instance is alive, so the time spent on it does not
            // count as silence.
            unanswered.restart();
            if (!announcedBusy) {
                Log::print(QStringLiteral("⏳ 正在运行的实例正在处理它自己的分享，等待它结束..."));
                announcedBusy = true;
            }
            if (waited.elapsed() > busyWaitLimitMs) {
                Log::print(QStringLiteral("⚠️ 等待正在运行的实例超时"));
                return Launch::unreachable;
            }
        } else if (const Lock locked = instance().lock(); locked == Lock::taken) {
            return Launch::runs;
        } else if (locked == Lock::unavailable) {
            // Not another instance: this one runs on what the directory holds, and the
            // user hears why nothing will be kept.
            StorageAlerts::instance().saveFailed(QStringLiteral("实例锁"), instance().lockProblem());
            return Launch::runs;
        } else {
            if (!announcedSilent) {
                Log::print(QStringLiteral("⏳ 另一个实例正在使用这个数据目录，等待它响应..."));
                announcedSilent = true;
            }
            if (unanswered.elapsed() > unreachableLimitMs) {
                Log::print(
                    QStringLiteral("⚠️ 无法连接正在运行的实例，本次启动不发送任何内容"));
                return Launch::unreachable;
            }
        }
        // Blocks this thread between rounds. Each round offers the request anew before trying the
        // lock, so an instance that starts listening meanwhile still gets it.
        QThread::msleep(busyRetryMs);
    }
}

QString SingleInstance::lockFilePath()
{
    return QDir(AppPaths::dataDir()).filePath(QStringLiteral(".instance.lock"));
}

namespace {

// Why nothing can be written into the data directory, in words the user acts on: a
// small probe file is made and written there.
QString writeProblem(const QString &directory)
{
    // The process id keeps the probes of two launches apart, and NewOnly makes the open fail
    // rather than touch a file that already exists.
    QFile probe(QDir(directory).filePath(QStringLiteral(".instance.lock.probe-%1").arg(::getpid())));
    const bool opened = probe.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    // Writes and flushes real bytes because a full disk can still allow an empty file to be
    // created, and QFile's buffer would hide the failure until the flush.
    const bool written = opened && probe.write(QByteArray(64, '\0')) == 64 && probe.flush();
    // Taken before remove(), which closes the file and can reset its error.
    const QFileDevice::FileError error = probe.error();
    const QString reason = probe.errorString();
    if (opened)
        probe.remove();
    if (written)
        return QStringLiteral("原因不明");
    // Qt reports a full disk (ENOSPC) as a resource error.
    if (error == QFileDevice::ResourceError)
        return QStringLiteral("设备存储空间不足，请清理空间后重试");
    return reason;
}

} // namespace

SingleInstance::Lock SingleInstance::lock()
{
    // A second QLockFile on the same path would be turned away by this process's own lock, so
    // repeated calls answer from the one held.
    if (holdsLock())
        return Lock::taken;
    m_lockProblem.clear();
    QDir().mkpath(AppPaths::dataDir());
    const QString path = lockFilePath();
    auto lock = std::make_unique<QLockFile>(path);
    // Held for as long as the instance runs: only a holder that is gone (its process
    // no longer there) makes the lock stale, however old it is.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        // Stored only on success, so m_lock is not replaced by a failed attempt.
        m_lock = std::move(lock);
        return Lock::taken;
    }
    // QLockFile says "held" for whatever stands at the path; only a file is a holder's.
    const QFileInfo existing(path);
    if (lock->error() == QLockFile::LockFailedError && existing.isFile())
        return Lock::held;
    // A directory, for example, at the lock's path would look like a holder that does not go away;
    // it is reported as a problem, and settle() then runs without a lock.
    if (existing.exists() && !existing.isFile())
        m_lockProblem = QStringLiteral("实例锁的位置不是普通文件: ") + path;
    else
        m_lockProblem = writeProblem(AppPaths::dataDir());
    return Lock::unavailable;
}

bool SingleInstance::holdsLock() const
{
    return m_lock && m_lock->isLocked();
}

bool SingleInstance::listen()
{
    if (isListening())
        return true;
    if (!m_server) {
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
    }
    const QString name = serverName();
    if (m_server->listen(name))
        return true;
    if (m_server->serverError() == QAbstractSocket::AddressInUseError) {
        // Left behind by an instance that ended without closing it: nobody answers there.
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(500)) {
            Log::print(QStringLiteral("⚠️ 另一个实例正在运行，无法接收转交"));
            return false;
        }
        // Removed only after the probe found nobody: removing the socket of a living instance
        // would cut it off from later launches.
        QLocalServer::removeServer(name);
        if (m_server->listen(name))
            return true;
    }
    Log::print(QStringLiteral("⚠️ 无法监听单实例套接字: ") + m_server->errorString());
    return false;
}

bool SingleInstance::isListening() const
{
    return m_server && m_server->isListening();
}

void SingleInstance::close()
{
    // The server closes before the lock is released. The other way round, a new launch could take
    // the lock and then find this instance still answering in listen(). The server object stays,
    // so listen() can be called again.
    if (m_server)
        m_server->close();
    m_lock.reset();
}

void SingleInstance::onConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The line may arrive in pieces: the part read so far is kept in the socket's own property
        // until the line break comes, so connections do not mix their data.
        connect(socket, &QLocalSocket::readyRead, this, [this, socket]() {
            QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
            // Checked before the search for the line end, so a sender that never ends its line
            // cannot make the buffer grow without bound. It gets no answer, only a closed
            // connection.
            if (buffer.size() > maximumMessageBytes) {
                Log::print(QStringLiteral("⚠️ 转交内容过大，已拒绝"));
                socket->disconnectFromServer();
                return;
            }
            const qsizetype end = buffer.indexOf('\n');
            if (end < 0) {
                socket->setProperty("buffer", buffer);
                return;
            }
            DesktopShareHost::LaunchRequest request;
            if (!decode(buffer.left(end), &request)) {
                Log::print(QStringLiteral("⚠️ 无法读取转交内容，已忽略"));
                socket->write("refused\n");
                socket->disconnectFromServer();
                return;
            }
            if (!m_acceptsHandOvers) {
                // This instance quits once its own share is sent; the later launch
                // waits for that and then runs by itself.
                socket->write("busy\n");
                // Nothing of the request is kept, so settle() on the other side can offer it again
                // in full.
                socket->flush();
                socket->disconnectFromServer();
                return;
            }
            // Answers before delivering, so the waiting launch can finish without depending on how
            // long the links and the share take here.
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            deliver(request);
        });
    }
}

// Links go first, then the share, then the signals, so listeners run after both were passed on. A
// request with neither still raises activationRequested(), which is how a plain second launch
// makes itself known.
void SingleInstance::deliver(const DesktopShareHost::LaunchRequest &request)
{
    Log::print(QStringLiteral("📥 收到另一次启动的转交: 链接 ") + QString::number(request.links.size())
               + (request.share.isEmpty() ? QStringLiteral(", 无分享") : QStringLiteral(", 有分享")));
    for (const QUrl &link : request.links)
        AppLinks::instance().deliver(link);
    if (!request.share.isEmpty())
        DesktopShareHost::instance().offerShare(request.share);
    Q_EMIT activationRequested();
    Q_EMIT handedOver(request);
}
