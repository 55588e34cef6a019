#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Names in the server's device and group records are read at a bounded length. A name is
// shown in labels, lists and titles and written back into stored records; one of
// megabytes would hold the window on every list rebuild and every save. Real names are
// far shorter (a group name the server sets has at most 100 characters), so a name past
// the bound is cut there, and a log line says so. Plain functions, safe on any thread.
namespace ReplyNames {

constexpr qsizetype maxNameLength = 1000;

// Cuts the "name" of the reply's "device" and of every group in its "groups" (and of
// every device in those groups' "devices"); answers one log line per name cut.
QStringList boundNames(QJsonObject &reply);

} // namespace ReplyNames
