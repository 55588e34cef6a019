/*
 * Turns command-line arguments into a share map and a list of links, then hands shares out through
 * the channel's method calls. Parsing first collects files and text and builds the map only once
 * every argument has been read, since its shape depends on how many files there are. Installing
 * stores that share and registers the handler, which passes each method name to answer(). The
 * launch share is held apart from the queue of shares offered later, and is given out only after
 * "isShareIntent" has reported it.
 */
#include "platform/DesktopShareHost.h"

#include "platform/AppLinks.h"
#include "platform/ShareMethodChannel.h"
#include "utils/AppError.h"
#include "utils/SharedFileName.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QVariantList>

namespace {

// One file as the options describe it; an empty name or type means none was given, and fileEntry()
// then derives it from the path.
struct FileArgument
{
    QString path;
    QString name;
    QString type;
};

QVariantMap fileEntry(const FileArgument &file)
{
    const QFileInfo info(file.path);
    const QString name = file.name.isEmpty() ? info.fileName() : file.name;
    // For a folder this yields an "inode/" type, which isSingleFileType() turns down.
    const QString type = file.type.isEmpty() ? QMimeDatabase().mimeTypeForFile(info).name() : file.type;
    return {{QStringLiteral("path"), info.absoluteFilePath()},
            {QStringLiteral("name"), SharedFileName::safeName(name)},
            {QStringLiteral("type"), type}};
}

// Tests only the prefix: "image/png" passes, "text/plain" does not and goes into a list.
bool isSingleFileType(const QString &type)
{
    return type.startsWith(QLatin1String("image/")) || type.startsWith(QLatin1String("video/"))
           || type.startsWith(QLatin1String("audio/")) || type.startsWith(QLatin1String("application/"));
}

// "--name VALUE" or "--name=VALUE"; advances index past a separate value.
bool takeOption(const QStringList &arguments, qsizetype &index, const QString &name, QString *value)
{
    const QString &argument = arguments.at(index);
    if (argument == name) {
        // An option that comes last without a value counts as not taken; parseArguments() then
        // skips it as an unknown dash argument.
        if (index + 1 >= arguments.size())
            return false;
        *value = arguments.at(++index);
        return true;
    }
    // Cuts at the first equals sign only, so "--share-text=a=b" gives "a=b".
    if (argument.startsWith(name + QLatin1Char('='))) {
        *value = argument.mid(name.size() + 1);
        return true;
    }
    return false;
}

} // namespace

DesktopShareHost &DesktopShareHost::instance()
{
    return SharedInstance<DesktopShareHost>::get();
}

void DesktopShareHost::resetInstance()
{
    SharedInstance<DesktopShareHost>::reset();
}

DesktopShareHost::LaunchRequest DesktopShareHost::parseArguments(const QStringList &arguments,
                                                                 const QString &workingDirectory)
{
    const QDir base(workingDirectory.isEmpty() ? QDir::currentPath() : workingDirectory);
    LaunchRequest request;
    QString text;
    // Kept apart from the text itself, so that an empty text given on purpose still makes a share.
    bool hasText = false;
    QList<FileArgument> files;
    // Options of the program that take a value, so their values are not read as files.
    static const QStringList valueOptions{QStringLiteral("--server-url"), QStringLiteral("--website-url")};
    // Starts at 1 because the first argument is the program's own name.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        QString value;
        if (takeOption(arguments, i, QStringLiteral("--share-text"), &value)) {
            text = value;
            hasText = true;
        } else if (takeOption(arguments, i, QStringLiteral("--share-file"), &value)) {
            files.append({base.absoluteFilePath(value), {}, {}});
        } else if (takeOption(arguments, i, QStringLiteral("--share-name"), &value)) {
            // Name and type apply to the file before them: in "--share-file a --share-file b
            // --share-name X" only b is named X. With no file before them they are dropped.
            if (!files.isEmpty())
                files.last().name = value;
        } else if (takeOption(arguments, i, QStringLiteral("--share-type"), &value)) {
            if (!files.isEmpty())
                files.last().type = value;
        } else if (valueOptions.contains(argument)) {
            // Steps over the separate value. The form with an equals sign is a single argument and
            // is skipped by the dash branch below.
            ++i;
        } else if (argument.startsWith(QLatin1Char('-'))) {
            continue;
        } else if (AppLinks::isAppLink(argument)) {
            const QUrl link(argument, QUrl::StrictMode);
            if (link.isValid())
                request.links.append(link);
        } else if (argument.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
            const QUrl url(argument);
            if (url.isLocalFile())
                files.append({url.toLocalFile(), {}, {}});
        } else if (!argument.isEmpty()) {
            files.append({base.absoluteFilePath(argument), {}, {}});
        }
    }
    // Files win over text: a text given along with files does not enter the share. Links are
    // returned beside either.
    if (files.size() == 1) {
        const QVariantMap entry = fileEntry(files.first());
        // A single file of a kind the single-file road does not take (a text file, a
        // folder's "inode/..." type) travels as a list of one, which takes any type.
        if (isSingleFileType(entry.value(QStringLiteral("type")).toString()))
            request.share = entry;
        else
            request.share = {{QStringLiteral("type"), QStringLiteral("multiple")},
                             {QStringLiteral("files"), QVariantList{entry}}};
    } else if (files.size() > 1) {
        QVariantList entries;
        for (const FileArgument &file : std::as_const(files))
            entries.append(fileEntry(file));
        request.share = {{QStringLiteral("type"), QStringLiteral("multiple")}, {QStringLiteral("files"), entries}};
    } else if (hasText) {
        request.share = {{QStringLiteral("type"), QStringLiteral("text/plain")}, {QStringLiteral("text"), text}};
    }
    return request;
}

QVariantMap DesktopShareHost::sharedDataFromArguments(const QStringList &arguments)
{
    return parseArguments(arguments).share;
}

void DesktopShareHost::install(const QStringList &arguments, std::function<void()> onFinish)
{
    // The handler captures this instance, so a fresh one made after resetInstance() answers
    // nothing until install() runs again.
    DesktopShareHost *host = &instance();
    host->m_launchShare = sharedDataFromArguments(arguments);
    host->m_launchAnnounced = false;
    host->m_waiting.clear();
    host->m_onFinish = std::move(onFinish);
    ShareMethodChannel::instance().setHandler(
        [host](QString method, QVariant) -> QCoro::Task<QVariant> { co_return host->answer(method); });
}

void DesktopShareHost::offerShare(const QVariantMap &share)
{
    // An empty share is dropped, so shareWaiting is emitted only when there is something to fetch.
    if (share.isEmpty())
        return;
    m_waiting.append(share);
    Q_EMIT shareWaiting();
}

QVariant DesktopShareHost::answer(const QString &method)
{
    if (method == QLatin1String("isShareIntent")) {
        const bool holds = !m_launchShare.isEmpty();
        // Once set, the flag stays set until the next install(), even after the share has been
        // taken and this method answers false.
        m_launchAnnounced = m_launchAnnounced || holds;
        return QVariant(holds);
    }
    if (method == QLatin1String("getSharedData")) {
        // Each share goes out once: whoever asks next does not get it again, so a share
        // is never sent twice (by the launch road and again on the next resume).
        if (!m_launchShare.isEmpty() && m_launchAnnounced) {
            const QVariantMap share = m_launchShare;
            m_launchShare.clear();
            return share;
        }
        // A launch share not yet announced is passed over, not lost: with launch share L and A
        // waiting, a first "getSharedData" returns A, and L follows once "isShareIntent" has been
        // asked.
        if (!m_waiting.isEmpty())
            return m_waiting.takeFirst();
        return {};
    }
    if (method == QLatin1String("finishShare")) {
        // Shares still waiting in the queue are kept; only the launch share is forgotten.
        m_launchShare.clear();
        if (m_onFinish)
            m_onFinish();
        return {};
    }
    throw AppError(QStringLiteral("MissingPluginException(No implementation found for method ") + method
                   + QStringLiteral(" on channel ") + ShareMethodChannel::channelName() + QLatin1Char(')'));
}
