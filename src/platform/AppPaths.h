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

// A save replaces the file at path; a symbolic link there is replaced too, never written
// through (QSaveFile writes to a link's target): removes the link itself, never what it
// points at. False when a link is there and could not be removed.
bool dropSymbolicLink(const QString &path);

// Whether path names an existing entry directly inside directory once every link is
// resolved: a path read from a file of ours (the mapping, a record) is used only then.
bool resolvesDirectlyInside(const QString &path, const QString &directory);

} // namespace AppPaths
