/*
 * Turns texts that carry credentials into forms fit for the log. secret() is the mask for a single
 * value; invitation() works on a parsed object and joinCodes() on raw text, and both hand it each
 * code they find. address() uses a fixed mask of its own, so not even a value's length shows.
 */
#include "utils/Redact.h"

#include "utils/IdText.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace Redact {

QString secret(const QString &text)
{
    const qsizetype length = text.size();
    if (length <= 3)
        return QString(length, QChar(0x2022));
    return text.left(1) + QString(length - 1, QChar(0x2022)) + QStringLiteral(" (%1)").arg(length);
}

QString invitation(const QString &text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.trimmed().toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return secret(text);
    QJsonObject object = document.object();
    const QString code = QStringLiteral("joinCode");
    if (object.contains(code))
        object.insert(code, secret(idText(object.value(code))));
    // Written anew from the parsed object, so spacing and key order can differ from the scanned
    // text.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString address(const QString &text)
{
    // The scheme is captured and put back. The class stops at "/", "?" and "#", so an "@" in a
    // path or query is not taken for the end of user info.
    static const QRegularExpression userInfo(QStringLiteral(R"(^([A-Za-z][A-Za-z0-9+.-]*://)[^/?#@]*@)"));
    QString result = text;
    result.replace(userInfo, QStringLiteral("\\1"));
    // The fragment goes first: a "?" behind the "#" belongs to it and would otherwise be taken for
    // the start of the query.
    const qsizetype fragment = result.indexOf(u'#');
    if (fragment >= 0)
        result.truncate(fragment);
    const qsizetype query = result.indexOf(u'?');
    if (query < 0)
        return result;
    const QString mask(3, QChar(0x2022));
    QStringList items = result.mid(query + 1).split(u'&');
    for (QString &item : items) {
        const qsizetype equals = item.indexOf(u'=');
        // "a=1&b&=c" becomes "a=•••&•••&•••"; the empty item in "a=1&&b=2" stays empty.
        if (equals > 0)
            item = item.left(equals + 1) + mask;
        else if (!item.isEmpty())
            item = mask;
    }
    return result.left(query + 1) + items.join(u'&');
}

QString joinCodes(const QString &jsonText)
{
    if (!jsonText.contains(QLatin1String("\"joinCode\"")))
        return jsonText;
    // The string branch steps over escaped characters, so an escaped quote does not end the value
    // early and leave its rest readable.
    static const QRegularExpression field(QStringLiteral(R"("joinCode"\s*:\s*("(?:[^"\\]|\\.)*"|-?\d+))"));
    QString result;
    qsizetype last = 0;
    QRegularExpressionMatchIterator matches = field.globalMatch(jsonText);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        QString value = match.captured(1);
        // The quotes come off so that the length counts only the code. A number such as 12345
        // comes out as the string "1•••• (5)".
        if (value.startsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        result += jsonText.mid(last, match.capturedStart(1) - last);
        result += QLatin1Char('"') + secret(value) + QLatin1Char('"');
        last = match.capturedEnd(1);
    }
    result += jsonText.mid(last);
    return result;
}

} // namespace Redact
