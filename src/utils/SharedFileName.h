#pragma once

#include "utils/PathJoin.h"

#include <QString>

// Names that come with a share (from another program, a second launch or a link) name
// files in our own directories; these helpers keep them from naming anything else.
namespace SharedFileName {

// The name's last path segment ("/" and "\" both separate) without control
// characters; "shared_file" when that leaves "", "." or "..".
QString safeName(const QString &name);

// The longest file name the usual Linux file systems take, in bytes.
inline constexpr qsizetype maxFileNameBytes = 255;
// Past this many characters an "extension" is part of the name.
inline constexpr qsizetype maxExtensionLength = 32;

// stem + suffix within maxFileNameBytes: when too long, the stem is cut on a character
// boundary and ends with `mark` and a short hash of `whole`, so that names which share a
// long beginning stay apart. Every name made for a copy of a shared or received file
// keeps to this one rule.
QString fit(const QString &stem, const QString &suffix, const QString &mark, const QString &whole);

// The name of a copy: the safe name's stem, "_", the epoch milliseconds and its
// extension, fitted into a file name. The extension runs from the last dot on; a name
// whose only dot is its first character has none (".profile" gives ".profile_<ms>"),
// nor has one whose last dot is more than maxExtensionLength characters from its end.
QString copyName(const QString &name, qint64 epochMillis);

// The last segment of a shared path, for a share that names no file.
QString lastSegment(const QString &path);

} // namespace SharedFileName
