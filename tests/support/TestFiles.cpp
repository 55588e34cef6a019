#include "support/TestFiles.h"

#include <QFile>

namespace TestFiles {

QString makeFile(const QDir &dir, const QString &name, qint64 size)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        return {};
    return path;
}

} // namespace TestFiles
