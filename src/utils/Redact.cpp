#include "utils/Redact.h"

#include "utils/IdText.h"

#include <QJsonDocument>
#include <QJsonObject>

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
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace Redact
