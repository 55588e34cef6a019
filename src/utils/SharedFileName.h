#pragma once

#include "utils/PathJoin.h"

#include <QString>

// Names that come with a share (from another program, a second launch or a link) name
// files in our own directories; these helpers keep them from naming anything else.
namespace SharedFileName {

// The name's last path segment ("/" and "\" both separate) without control
// characters; "shared_file" when that leaves "", "." or "..".
QString safeName(const QString &name);

// The name of a copy: the safe name's stem, "_", the epoch milliseconds and its
// extension. The extension runs from the last dot on; a name whose only dot is its first
// character has none (".profile" gives ".profile_<ms>").
QString copyName(const QString &name, qint64 epochMillis);

// The last segment of a shared path, for a share that names no file.
QString lastSegment(const QString &path);

} // namespace SharedFileName
