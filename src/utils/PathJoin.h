#pragma once

#include <QString>

#include <optional>

// Names that come from outside (a server's or a sender's "fileName", a share, a stored
// record, the mapping file) name files in this client's own directories. Every join of
// such a name onto a directory goes through here, so that the name can only ever name an
// entry directly inside that directory.
namespace PathJoin {

// The name's last path segment ("/" and "\" both separate).
QString lastSegment(const QString &name);

// The last segment without control characters (newlines, escapes, the NUL that would end
// a C path early) and Unicode format controls (which turn a name around on screen); none
// when that leaves "", "." or "..".
std::optional<QString> safeSegment(const QString &name);

// directory + "/" + safeSegment(name); none when the name is refused.
std::optional<QString> join(const QString &directory, const QString &name);

} // namespace PathJoin
