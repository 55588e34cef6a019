#pragma once

#include <QString>

// The application's directories. Everything lives under the data location
// ($XDG_DATA_HOME/velmora), so two instances with different XDG_DATA_HOME are two
// devices. The directories are created on first use.
namespace AppPaths {

QString dataDir();      // the support directory: preferences, mappings
QString documentsDir(); // the documents directory: conversations, cached files
QString tempDir();      // the system's temporary directory

} // namespace AppPaths
