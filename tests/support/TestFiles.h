#pragma once

#include <QDir>
#include <QString>

namespace TestFiles {

// A file of the given size in dir (sparse, so large ones cost nothing); its path, or
// empty when it cannot be made.
QString makeFile(const QDir &dir, const QString &name, qint64 size);

} // namespace TestFiles
