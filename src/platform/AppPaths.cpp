#include "platform/AppPaths.h"

#include <QDir>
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
    return ensured(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

QString documentsDir()
{
    return ensured(dataDir() + QStringLiteral("/documents"));
}

QString tempDir()
{
    return QDir::tempPath();
}

} // namespace AppPaths
