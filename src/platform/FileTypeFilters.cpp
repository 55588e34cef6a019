/*
 * Keeps one extension list per kind and derives from it both the dialog's patterns and the check
 * of a chosen name, so the two agree. An empty list means no filter throughout.
 */
#include "platform/FileTypeFilters.h"

namespace FileTypeFilters {

QStringList extensionsFor(FilePickKind kind)
{
    switch (kind) {
    case FilePickKind::image:
        return {QStringLiteral("bmp"), QStringLiteral("gif"), QStringLiteral("jpeg"), QStringLiteral("jpg"),
                QStringLiteral("png")};
    case FilePickKind::video:
        return {QStringLiteral("avi"), QStringLiteral("flv"),  QStringLiteral("mkv"),  QStringLiteral("mov"),
                QStringLiteral("mp4"), QStringLiteral("mpeg"), QStringLiteral("webm"), QStringLiteral("wmv")};
    case FilePickKind::audio:
        return {QStringLiteral("aac"), QStringLiteral("midi"), QStringLiteral("mp3"),
                QStringLiteral("ogg"), QStringLiteral("wav"),  QStringLiteral("m4a")};
    case FilePickKind::any:
        return {};
    }
    // Reached only by a value outside the enum, which is then treated like any.
    return {};
}

QString caseInsensitivePattern(const QString &extension)
{
    QString pattern = QStringLiteral("*.");
    for (const QChar c : extension) {
        const QChar lower = c.toLower();
        const QChar upper = c.toUpper();
        // Digits have no case and need no brackets: "mp3" becomes "*.[mM][pP]3".
        if (lower == upper) {
            pattern += c;
        } else {
            pattern += QLatin1Char('[');
            pattern += lower;
            pattern += upper;
            pattern += QLatin1Char(']');
        }
    }
    return pattern;
}

QStringList nameFiltersFor(FilePickKind kind, const QString &label)
{
    const QStringList extensions = extensionsFor(kind);
    if (extensions.isEmpty())
        return {};
    QStringList patterns;
    for (const QString &extension : extensions)
        patterns.append(caseInsensitivePattern(extension));
    const QString details = QLatin1Char('(') + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    // Without a label the filter is the bracketed pattern list alone, with no leading space.
    return {label.isEmpty() ? details : label + QLatin1Char(' ') + details};
}

bool accepts(FilePickKind kind, const QString &fileName)
{
    const QStringList extensions = extensionsFor(kind);
    if (extensions.isEmpty())
        return true;
    // Only the part after the last dot counts: "a.b.PNG" is checked as "png". A name without a
    // dot, or ending in one, fails.
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    return extensions.contains(fileName.mid(dot + 1).toLower());
}

} // namespace FileTypeFilters
