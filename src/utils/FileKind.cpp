/*
 * Sorts a file name into a kind by looking up its lower-cased ending in fixed sets, without
 * opening the file.
 */
#include "utils/FileKind.h"

#include <QSet>

QString fileKindOfName(const QString &fileName)
{
    if (fileName.isEmpty())
        return QStringLiteral("other");
    // Without a "." lastIndexOf gives -1 and the whole name is taken, so "png" is an image;
    // "a.tar.gz" looks up "gz" and "a." an empty text, both "other".
    const QString extension = fileName.mid(fileName.lastIndexOf(u'.') + 1).toLower();
    static const QSet<QString> images = {"jpg", "jpeg", "png", "gif", "bmp", "webp"};
    static const QSet<QString> videos = {"mp4", "avi", "mov", "wmv", "flv", "webm"};
    static const QSet<QString> documents = {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt"};
    static const QSet<QString> audio = {"mp3", "wav", "flac", "aac", "m4a"};
    if (images.contains(extension))
        return QStringLiteral("image");
    if (videos.contains(extension))
        return QStringLiteral("video");
    if (documents.contains(extension))
        return QStringLiteral("document");
    if (audio.contains(extension))
        return QStringLiteral("audio");
    return QStringLiteral("other");
}
