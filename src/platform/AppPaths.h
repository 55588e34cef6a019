#pragma once

#include <QString>

// The application's directories. Everything lives under the data location
// ($XDG_DATA_HOME/velmora), so two instances with different XDG_DATA_HOME are two
// devices. The directories are created on first use.
namespace AppPaths {

QString dataDir();      // the support directory: preferences, mappings
QString documentsDir(); // the documents directory: conversations, cached files
QString tempDir();      // the system's temporary directory

// Removes the temporary files that saves killed midway left in directory: those of
// target, or with an empty target, those of any ".json" or ".txt" file. Answers how
// many. Run at start, before anything saves there.
int removeStaleSaveFiles(const QString &directory, const QString &target);

} // namespace AppPaths
