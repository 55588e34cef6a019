#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

// The application's icons: single-colour SVGs in the resource folder ":/icons",
// drawn in whatever colour the caller asks for and sharp at every size.
// Names: add, arrow_back, attach_file, chat_bubble_outline, check_circle,
// chevron_right, close, computer, description, devices, download, error,
// error_outline, group, group_add, group_off, help, image, info, info_outline, logout,
// message, music_note, network_check, open_in_new, person, qr_code_scanner, refresh,
// send, settings, speed, sync, system_update, tag, videocam, warning.
namespace Icons {

QIcon icon(const QString &name, const QColor &color);
QPixmap pixmap(const QString &name, const QColor &color, int size, qreal devicePixelRatio = 1.0);
// Whether an icon of that name exists.
bool exists(const QString &name);
// The icon of a file-type word: image, video camera, document, music note, and a paper
// clip for every other word.
QString forFileType(const QString &fileType);

} // namespace Icons
