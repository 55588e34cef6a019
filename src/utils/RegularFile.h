#pragma once

#include <QFile>
#include <QString>

// Stored files (settings, conversations, the file mapping) are read only when what
// stands at their path is a regular file. Opening a named pipe for reading waits for a
// writer, for ever when none comes; a device or a directory is no stored file either.
namespace RegularFile {

// Opens file (its name set) read-only when it names a regular file, without ever
// waiting: the type is checked on the opened descriptor, so nothing can be swapped in
// between. false leaves file closed and *problem saying why.
bool openForReading(QFile &file, QString *problem);

} // namespace RegularFile
