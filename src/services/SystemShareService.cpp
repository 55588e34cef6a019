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

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMetaObject>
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

void SystemShareService::setOnSharedContent(Receiver receiver, const void *owner)
{
    m_onSharedContent = std::move(receiver);
    m_owner = owner;
    if (m_onSharedContent && m_pendingInitial)
        QMetaObject::invokeMethod(this, &SystemShareService::deliverPendingInitial, Qt::QueuedConnection);
}

void SystemShareService::deliverPendingInitial()
{
    if (!m_pendingInitial || !m_onSharedContent)
        return;
    const SharedContent content = *m_pendingInitial;
    m_pendingInitial.reset();
    Log::print(QStringLiteral("🔗 初始app链接交给分享接收者"));
    notifySharedContent(content);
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

QCoro::Task<> SystemShareService::initialize()
{
    try {
        if (!m_initialized) {
            m_initialized = true;
            connect(&AppLinks::instance(), &AppLinks::linkReceived, this, [this](const QUrl &link) {
                Log::print(QStringLiteral("📥 收到app链接: ") + link.toString());
                handleAppLink(link);
            });
            // A share that a later launch handed to the host waits for us there.
            connect(&DesktopShareHost::instance(), &DesktopShareHost::shareWaiting, this,
                    [this]() { handleAndroidIntent(); }, Qt::QueuedConnection);
        }
        Log::print(QStringLiteral("🔗 系统分享服务已开始监听app链接"));
        QCoro::Task<> pausing = Clock::sleep(initialLinkDelayMs);
        co_await pausing;
        const std::optional<QUrl> initial = AppLinks::instance().initialLink();
        if (initial) {
            // Handled once, even when the service is initialised again.
            AppLinks::instance().setInitialLink(std::nullopt);
            Log::print(QStringLiteral("🔗 初始app链接: ") + initial->toString());
            const std::optional<SharedContent> content = contentFromLink(*initial);
            if (content && !m_onSharedContent) {
                // The home screen is not up yet (the login still loading): the link
                // that started the program must not be lost to that.
                Log::print(QStringLiteral("⏳ 初始app链接等待分享接收者"));
                m_pendingInitial = content;
            } else {
                handleAppLink(*initial);
            }
        }
        Log::print(QStringLiteral("✅ 系统分享服务初始化完成"));
    } catch (...) {
        Log::print(QStringLiteral("❌ 系统分享服务初始化失败: ") + currentErrorText(std::current_exception()));
    }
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
            const QString path = data.value(QStringLiteral("path")).toString();
            if (path.isEmpty() || !QFileInfo(path).isFile())
                co_return;
            const QString name = sharedName(data, path);
            QCoro::Task<QString> copying = copySharedFile(path, name);
            const QString copy = co_await copying;
            copies.append(copy);
            SharedContent content;
            content.type = contentTypeFromMime(type);
            content.filePath = copy;
            content.fileName = SharedFileName::safeName(name);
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
            const QVariantMap file = entry.toMap();
            const QString path = file.value(QStringLiteral("path")).toString();
            if (path.isEmpty() || !QFileInfo(path).isFile())
                continue;
            const QString name = sharedName(file, path);
            QCoro::Task<QString> copying = copySharedFile(path, name);
            const QString copy = co_await copying;
            copies.append(copy);
            SharedFile shared;
            shared.path = copy;
            shared.name = SharedFileName::safeName(name);
            if (file.contains(QStringLiteral("type")))
                shared.mimeType = file.value(QStringLiteral("type")).toString();
            files.append(shared);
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
        SharedContent dropped;
        dropped.files = QList<SharedFile>();
        for (const QString &copy : std::as_const(copies))
            dropped.files->append({copy, {}, {}});
        removeCopies(dropped);
    }
}

QCoro::Task<QString> SystemShareService::copySharedFile(QString path, QString name)
{
    const QString directory = sharedFilesDirectory();
    if (!QDir().mkpath(directory))
        throw AppError(QStringLiteral("无法创建目录: ") + directory);
    const QString target = directory + u'/' + SharedFileName::copyName(name, Clock::currentMs());
    // QFile::copy streams the file, so a large share never sits in memory whole.
    const OffThread<QString> copying = offThread([path, target]() {
        QFile source(path);
        if (!source.copy(target))
            return QStringLiteral("无法复制文件到 ") + target + QStringLiteral(": ") + source.errorString();
        return QString();
    });
    const QString error = co_await copying;
    if (!error.isEmpty())
        throw AppError(error);
    co_return target;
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
    Log::print(QStringLiteral("⚠️ 没有分享接收者，分享内容被丢弃"));
    removeCopies(content);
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
