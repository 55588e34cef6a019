/*
 * Renders shared content as text and lists the file copies a share refers to. Optional fields that
 * are not set appear as "null", and a multi-file share shows only its number of files.
 */
#include "services/SharedContent.h"

#include <QStringList>

namespace {

QString orNull(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("null");
}

} // namespace

QString toString(SharedContentType type)
{
    switch (type) {
    case SharedContentType::text:
        return QStringLiteral("SharedContentType.text");
    case SharedContentType::image:
        return QStringLiteral("SharedContentType.image");
    case SharedContentType::video:
        return QStringLiteral("SharedContentType.video");
    case SharedContentType::audio:
        return QStringLiteral("SharedContentType.audio");
    case SharedContentType::file:
        return QStringLiteral("SharedContentType.file");
    case SharedContentType::files:
        return QStringLiteral("SharedContentType.files");
    }
    // Reached only by a value outside the enum, such as a cast integer; it then reads as text.
    return QStringLiteral("SharedContentType.text");
}

QString SharedFile::toString() const
{
    return QStringLiteral("SharedFile{path: ") + path + QStringLiteral(", name: ") + name
           + QStringLiteral(", mimeType: ") + orNull(mimeType) + QLatin1Char('}');
}

QString SharedContent::toString() const
{
    // The "::" is needed: inside the struct the member toString() hides the free function for the
    // type.
    return QStringLiteral("SharedContent{type: ") + ::toString(type) + QStringLiteral(", text: ") + orNull(text)
           + QStringLiteral(", filePath: ") + orNull(filePath) + QStringLiteral(", fileName: ") + orNull(fileName)
           + QStringLiteral(", mimeType: ") + orNull(mimeType) + QStringLiteral(", files: ")
           + (files ? QString::number(files->size()) : QStringLiteral("null")) + QLatin1Char('}');
}

// Checks both fields without looking at the type, the single copy first. A text share with neither
// set gives an empty list.
QStringList SharedContent::copyPaths() const
{
    QStringList paths;
    if (filePath)
        paths.append(*filePath);
    if (files) {
        for (const SharedFile &file : *files)
            paths.append(file.path);
    }
    return paths;
}
