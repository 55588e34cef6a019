#include "platform/AppPaths.h"

#include "utils/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

QString ensured(const QString &path)
{
    QDir().mkpath(path);
    return path;
}

} // namespace

namespace AppPaths {

QString dataDir()
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // It holds the bearer token and the conversations: this user's only. A directory
    // made here starts so; one made by an earlier version is put right once per run.
    static QString checked;
    const bool created = !QFileInfo(path).isDir() && QDir().mkpath(path);
    if (created || checked != path) {
        constexpr QFileDevice::Permissions openToOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                                          | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                          | QFileDevice::WriteOther | QFileDevice::ExeOther;
        if (QFile::permissions(path) & openToOthers)
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        checked = path;
    }
    return path;
}

QString documentsDir()
{
    return ensured(dataDir() + QStringLiteral("/documents"));
}

QString tempDir()
{
    return QDir::tempPath();
}

int removeStaleSaveFiles(const QString &directory, const QString &target)
{
    const QDir dir(directory);
    if (!dir.exists())
        return 0;
    // QSaveFile names its temporary file after the target and a dot and six characters.
    static const QRegularExpression temporary(QStringLiteral("^(.+)\\.[A-Za-z0-9]{6}$"));
    int removed = 0;
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = temporary.match(name);
        if (!match.hasMatch())
            continue;
        const QString base = match.captured(1);
        // Only temporaries of files that live here: the target, or any of the kind the
        // directory holds (".json", ".txt").
        const bool ours = target.isEmpty()
                              ? (base.endsWith(QLatin1String(".json")) || base.endsWith(QLatin1String(".txt")))
                              : base == target;
        if (ours && QFile::remove(dir.filePath(name))) {
            ++removed;
            Log::print(QStringLiteral("🧹 删除中断保存留下的临时文件: ") + name);
        }
    }
    return removed;
}

bool dropSymbolicLink(const QString &path)
{
    if (!QFileInfo(path).isSymLink())
        return true;
    return QFile::remove(path);
}

bool resolvesDirectlyInside(const QString &path, const QString &directory)
{
    if (path.isEmpty() || directory.isEmpty())
        return false;
    const QString resolved = QFileInfo(path).canonicalFilePath();
    const QString inside = QFileInfo(directory).canonicalFilePath();
    return !resolved.isEmpty() && !inside.isEmpty() && QFileInfo(resolved).absolutePath() == inside;
}

} // namespace AppPaths
