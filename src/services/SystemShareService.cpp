#include "services/SystemShareService.h"

#include "config/DebugConfig.h"
#include "platform/AppLinks.h"
#include "platform/AppPaths.h"
#include "platform/DesktopShareHost.h"
#include "platform/ShareMethodChannel.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/Log.h"
#include "utils/OffThread.h"
#include "utils/SharedFileName.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <QStorageInfo>
#include <QUrlQuery>
#include <QVariantList>

namespace {

bool beginsWithFileKind(const QString &type)
{
    return type.startsWith(QLatin1String("image/")) || type.startsWith(QLatin1String("video/"))
           || type.startsWith(QLatin1String("audio/")) || type.startsWith(QLatin1String("application/"));
}

// The share's "name", or the last segment of its path when it names none.
QString sharedName(const QVariantMap &entry, const QString &path)
{
    return entry.contains(QStringLiteral("name")) ? entry.value(QStringLiteral("name")).toString()
                                                  : SharedFileName::lastSegment(path);
}

QString sizeInMiB(qint64 bytes)
{
    return QString::number(double(bytes) / 1048576.0, 'f', 1);
}

QString describe(const QVariantMap &data)
{
    return QString::fromUtf8(QJsonDocument::fromVariant(data).toJson(QJsonDocument::Compact));
}

} // namespace

SystemShareService &SystemShareService::instance()
{
    return SharedInstance<SystemShareService>::get();
}

void SystemShareService::resetInstance()
{
    SharedInstance<SystemShareService>::reset();
}

SystemShareService::SystemShareService() : m_startedAt(QDateTime::currentDateTime()) { }

void SystemShareService::setOnSharedContent(Receiver receiver, const void *owner)
{
    m_onSharedContent = std::move(receiver);
    m_owner = owner;
    if (m_onSharedContent && !m_pending.isEmpty())
        QMetaObject::invokeMethod(this, &SystemShareService::deliverPending, Qt::QueuedConnection);
}

void SystemShareService::deliverPending()
{
    // In the order they came; a receiver that goes meanwhile leaves the rest waiting.
    while (!m_pending.isEmpty() && m_onSharedContent) {
        const SharedContent content = m_pending.takeFirst();
        Log::print(QStringLiteral("🔗 等待的分享内容交给分享接收者"));
        notifySharedContent(content);
    }
}

void SystemShareService::clearOnSharedContent(const void *owner)
{
    if (m_owner != owner)
        return;
    m_onSharedContent = {};
    m_owner = nullptr;
}

QString SystemShareService::sharedFilesDirectory()
{
    return AppPaths::documentsDir() + QStringLiteral("/shared_files");
}

void SystemShareService::initialize(std::function<void()> then)
{
    try {
        if (!m_initialized) {
            m_initialized = true;
            connect(&AppLinks::instance(), &AppLinks::linkReceived, this, [this](const QUrl &link) {
                Log::print(QStringLiteral("📥 收到app链接: ") + link.toString());
                handleAppLink(link);
            });
            // A share that a later launch handed to the host waits for us there.
            connect(
                &DesktopShareHost::instance(), &DesktopShareHost::shareWaiting, this,
                [this]() { handleAndroidIntent(); }, Qt::QueuedConnection);
            removeLeftoverCopies();
        }
        Log::print(QStringLiteral("🔗 系统分享服务已开始监听app链接"));
    } catch (...) {
        Log::print(QStringLiteral("❌ 系统分享服务初始化失败: ") + currentErrorText(std::current_exception()));
        if (then)
            then();
        return;
    }
    // The pause is a timer of the service rather than a sleep its caller awaits: a
    // program ended within it would leave the start-up that waits for it suspended for
    // good, its frames never freed.
    Clock::singleShot(initialLinkDelayMs, this, [this, then = std::move(then)]() {
        try {
            // Handled once, even when the service is initialised again; without the home
            // screen yet (the login still loading) each waits for it.
            const QList<QUrl> initial = AppLinks::instance().initialLinks();
            AppLinks::instance().setInitialLinks({});
            for (const QUrl &link : initial) {
                Log::print(QStringLiteral("🔗 初始app链接: ") + link.toString());
                handleAppLink(link);
            }
            Log::print(QStringLiteral("✅ 系统分享服务初始化完成"));
        } catch (...) {
            Log::print(QStringLiteral("❌ 系统分享服务初始化失败: ") + currentErrorText(std::current_exception()));
        }
        if (then)
            then();
    });
}

std::optional<SharedContent> SystemShareService::contentFromLink(const QUrl &link)
{
    if (link.scheme().compare(QLatin1String("velmora"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const QUrlQuery query(link);
    for (const QString &key : {QStringLiteral("text"), QStringLiteral("url")}) {
        if (query.hasQueryItem(key)) {
            SharedContent content;
            content.type = SharedContentType::text;
            content.text = query.queryItemValue(key, QUrl::FullyDecoded);
            return content;
        }
    }
    return std::nullopt;
}

void SystemShareService::handleAppLink(const QUrl &link)
{
    try {
        if (const std::optional<SharedContent> content = contentFromLink(link))
            notifySharedContent(*content);
    } catch (...) {
        Log::print(QStringLiteral("❌ 处理app链接失败: ") + currentErrorText(std::current_exception()));
    }
}

QCoro::Task<> SystemShareService::handleAndroidIntent()
{
    try {
        QCoro::Task<std::optional<QVariant>> asking =
            ShareMethodChannel::instance().invokeMethodWithin(QStringLiteral("getSharedData"), sharedDataLimitMs);
        const std::optional<QVariant> answer = co_await asking;
        if (!answer) {
            Log::print(QStringLiteral("❌ 获取分享数据超时"));
            co_return;
        }
        if (answer->typeId() != QMetaType::QVariantMap)
            co_return;
        const QVariantMap data = answer->toMap();
        Log::print(QStringLiteral("📥 收到Android分享数据: ") + describe(data));
        QCoro::Task<> processing = processSharedData(data);
        co_await processing;
    } catch (...) {
        Log::print(QStringLiteral("❌ 处理Android Intent失败: ") + currentErrorText(std::current_exception()));
    }
}

SharedContentType SystemShareService::contentTypeFromMime(const QString &mimeType)
{
    if (mimeType.startsWith(QLatin1String("text/")))
        return SharedContentType::text;
    if (mimeType.startsWith(QLatin1String("image/")))
        return SharedContentType::image;
    if (mimeType.startsWith(QLatin1String("video/")))
        return SharedContentType::video;
    if (mimeType.startsWith(QLatin1String("audio/")))
        return SharedContentType::audio;
    return SharedContentType::file;
}

QCoro::Task<> SystemShareService::processSharedData(QVariantMap data)
{
    if (!data.contains(QStringLiteral("type")))
        co_return;
    const QString type = data.value(QStringLiteral("type")).toString();
    // Copies made so far; a share that ends without a notification leaves none behind.
    QStringList copies;
    try {
        if (type.startsWith(QLatin1String("text/"))) {
            const QString text = data.value(QStringLiteral("text")).toString();
            if (!text.isEmpty()) {
                SharedContent content;
                content.type = SharedContentType::text;
                content.text = text;
                notifySharedContent(content);
            }
            co_return;
        }
        if (beginsWithFileKind(type)) {
            QCoro::Task<std::optional<SharedFile>> copying = copySharedEntry(data, copies);
            const std::optional<SharedFile> shared = co_await copying;
            if (!shared)
                co_return;
            SharedContent content;
            content.type = contentTypeFromMime(type);
            content.filePath = shared->path;
            content.fileName = shared->name;
            content.mimeType = type;
            copies.clear();
            notifySharedContent(content);
            co_return;
        }
        const QVariant entries = data.value(QStringLiteral("files"));
        if (entries.typeId() != QMetaType::QVariantList)
            co_return;
        QList<SharedFile> files;
        for (const QVariant &entry : entries.toList()) {
            if (entry.typeId() != QMetaType::QVariantMap)
                continue;
            QCoro::Task<std::optional<SharedFile>> copying = copySharedEntry(entry.toMap(), copies);
            const std::optional<SharedFile> shared = co_await copying;
            if (shared)
                files.append(*shared);
        }
        if (files.isEmpty())
            co_return;
        SharedContent content;
        content.type = SharedContentType::files;
        content.files = files;
        copies.clear();
        notifySharedContent(content);
    } catch (...) {
        const QString error = currentErrorText(std::current_exception());
        DebugConfig::errorPrint(QStringLiteral("复制分享文件失败: ") + error);
        Log::print(QStringLiteral("❌ 处理分享数据失败: ") + error);
        // Nothing is sent: the user must hear of it, not only the log.
        Q_EMIT shareFailed(error);
        SharedContent dropped;
        dropped.files = QList<SharedFile>();
        for (const QString &copy : std::as_const(copies))
            dropped.files->append({copy, {}, {}});
        removeCopies(dropped);
    }
}

QCoro::Task<std::optional<SharedFile>> SystemShareService::copySharedEntry(QVariantMap entry, QStringList &copies)
{
    const QString path = entry.value(QStringLiteral("path")).toString();
    if (path.isEmpty() || !QFileInfo(path).isFile())
        co_return std::nullopt;
    const QString name = sharedName(entry, path);
    QCoro::Task<QString> copying = copySharedFile(path, name);
    const QString copy = co_await copying;
    copies.append(copy);
    SharedFile shared;
    shared.path = copy;
    shared.name = SharedFileName::safeName(name);
    if (entry.contains(QStringLiteral("type")))
        shared.mimeType = entry.value(QStringLiteral("type")).toString();
    co_return shared;
}

QCoro::Task<QString> SystemShareService::copySharedFile(QString path, QString name)
{
    const QString directory = sharedFilesDirectory();
    if (!QDir().mkpath(directory))
        throw AppError(QStringLiteral("无法创建目录: ") + directory);
    const QString target = freeCopyTarget(directory, name);
    m_copyTargets.insert(target);
    const QPointer<SystemShareService> self(this);
    const QString shown = SharedFileName::safeName(name);
    // QFile::copy streams the file, so a large share never sits in memory whole. How
    // large a file may be sent is the server's to say; only a copy the disk cannot take
    // is refused here, before it fills the disk.
    const QCoro::Task<QString> copying = offThread([path, target, shown, directory]() {
        const qint64 size = QFileInfo(path).size();
        const qint64 available = QStorageInfo(directory).bytesAvailable();
        if (available >= 0 && available - size < freeSpaceReserveBytes)
            return shown + QStringLiteral(": 磁盘空间不足，无法复制分享的文件 (") + sizeInMiB(size)
                   + QStringLiteral("MB，可用 ") + sizeInMiB(available) + QStringLiteral("MB)");
        QFile source(path);
        if (!source.copy(target))
            return shown + QStringLiteral(": 无法复制文件到 ") + target + QStringLiteral(": ") + source.errorString();
        // Dated now, whatever the original's date: a copy older than the program's
        // start is a leftover of an earlier run (see removeLeftoverCopies).
        QFile copy(target);
        if (copy.open(QIODevice::ReadWrite))
            copy.setFileTime(QDateTime::currentDateTime(), QFileDevice::FileModificationTime);
        return QString();
    });
    const QString error = co_await copying;
    if (self)
        m_copyTargets.remove(target);
    if (!error.isEmpty())
        throw AppError(error);
    co_return QString(target);
}

QString SystemShareService::freeCopyTarget(const QString &directory, const QString &name) const
{
    // The next millisecond's name when this one's is taken: the name still tells when
    // the copy was made, to the millisecond or so.
    qint64 stamp = Clock::currentMs();
    QString target = directory + u'/' + SharedFileName::copyName(name, stamp);
    while (m_copyTargets.contains(target) || QFileInfo::exists(target))
        target = directory + u'/' + SharedFileName::copyName(name, ++stamp);
    return target;
}

void SystemShareService::notifySharedContent(const SharedContent &content)
{
    Log::print(QStringLiteral("📢 通知分享内容: ") + toString(content.type));
    if (m_onSharedContent) {
        // A copy: the receiver may replace itself while it runs.
        const Receiver receiver = m_onSharedContent;
        receiver(content);
        return;
    }
    // The home screen is not up yet (a first launch still logging in): what the launch
    // brought waits for it, up to a bound.
    if (m_pending.size() < maxPendingShares) {
        Log::print(QStringLiteral("⏳ 分享内容等待分享接收者"));
        m_pending.append(content);
        return;
    }
    Log::print(QStringLiteral("⚠️ 没有分享接收者，分享内容被丢弃"));
    removeCopies(content);
}

void SystemShareService::removeLeftoverCopies()
{
    // Copies live only as long as the share that made them, in one run: one dated before
    // this run began was left by a stop in the middle of a hand-over or a send (no other
    // instance runs on this data directory), and nothing would ever send or remove it.
    QDir directory(sharedFilesDirectory());
    if (!directory.exists())
        return;
    int removed = 0;
    for (const QFileInfo &info : directory.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks)) {
        if (info.lastModified() < m_startedAt && QFile::remove(info.absoluteFilePath()))
            ++removed;
    }
    if (removed > 0)
        Log::print(QStringLiteral("🧹 已清理上次运行留下的分享副本: ") + QString::number(removed));
}

void SystemShareService::removeCopies(const SharedContent &content)
{
    const QString directory = QDir(sharedFilesDirectory()).canonicalPath();
    if (directory.isEmpty())
        return;
    for (const QString &path : content.copyPaths()) {
        const QFileInfo info(path);
        // Only our own copies: a path outside shared_files/ is never removed here.
        if (!info.exists() || QDir(info.absolutePath()).canonicalPath() != directory)
            continue;
        if (!QFile::remove(info.absoluteFilePath()))
            Log::print(QStringLiteral("⚠️ 删除分享副本失败: ") + path);
    }
}
