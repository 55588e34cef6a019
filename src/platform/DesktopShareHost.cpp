#include "platform/DesktopShareHost.h"

#include "platform/ShareMethodChannel.h"
#include "utils/AppError.h"

#include <QFileInfo>
#include <QMimeDatabase>
#include <QVariantList>

#include <memory>

namespace {

QVariantMap fileEntry(const QString &path)
{
    const QFileInfo info(path);
    return {{QStringLiteral("path"), info.absoluteFilePath()},
            {QStringLiteral("name"), info.fileName()},
            {QStringLiteral("type"), QMimeDatabase().mimeTypeForFile(info).name()}};
}

} // namespace

QVariantMap DesktopShareHost::sharedDataFromArguments(const QStringList &arguments)
{
    QString text;
    bool hasText = false;
    QStringList files;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == QLatin1String("--share-text") && i + 1 < arguments.size()) {
            text = arguments.at(++i);
            hasText = true;
        } else if (argument.startsWith(QLatin1String("--share-text="))) {
            text = argument.mid(int(sizeof("--share-text=")) - 1);
            hasText = true;
        } else if (argument == QLatin1String("--share-file") && i + 1 < arguments.size()) {
            files.append(arguments.at(++i));
        } else if (argument.startsWith(QLatin1String("--share-file="))) {
            files.append(argument.mid(int(sizeof("--share-file=")) - 1));
        }
    }
    if (files.size() == 1) {
        QVariantMap data = fileEntry(files.first());
        return data;
    }
    if (files.size() > 1) {
        QVariantList entries;
        for (const QString &file : files)
            entries.append(fileEntry(file));
        return {{QStringLiteral("type"), QStringLiteral("multiple")}, {QStringLiteral("files"), entries}};
    }
    if (hasText)
        return {{QStringLiteral("type"), QStringLiteral("text/plain")}, {QStringLiteral("text"), text}};
    return {};
}

void DesktopShareHost::install(const QStringList &arguments, std::function<void()> onFinish)
{
    auto share = std::make_shared<QVariantMap>(sharedDataFromArguments(arguments));
    ShareMethodChannel::instance().setHandler(
        [share, onFinish = std::move(onFinish)](QString method, QVariant) -> QCoro::Task<QVariant> {
            if (method == QLatin1String("isShareIntent"))
                co_return QVariant(!share->isEmpty());
            if (method == QLatin1String("getSharedData"))
                co_return share->isEmpty() ? QVariant() : QVariant(*share);
            if (method == QLatin1String("finishShare")) {
                share->clear();
                if (onFinish)
                    onFinish();
                co_return QVariant();
            }
            throw AppError(QStringLiteral("MissingPluginException(No implementation found for method ") + method
                           + QStringLiteral(" on channel ") + ShareMethodChannel::channelName()
                           + QLatin1Char(')'));
        });
}
