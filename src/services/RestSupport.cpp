#include "services/RestSupport.h"

#include "config/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "utils/AppError.h"
#include "utils/IdText.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrl>

namespace RestSupport {

std::optional<QString> storedToken()
{
    return Preferences::instance().getString(PreferenceKeys::authToken);
}

std::optional<QString> storedServerDeviceId(QString *error)
{
    const auto stored = Preferences::instance().getString(PreferenceKeys::serverDeviceData);
    if (!stored)
        return std::nullopt;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("FormatException: ") + parseError.errorString();
        return std::nullopt;
    }
    if (!document.isObject()) {
        if (error)
            *error = QStringLiteral("FormatException: 设备记录不是JSON对象");
        return std::nullopt;
    }
    const QJsonValue id = document.object().value(QStringLiteral("id"));
    if (id.isNull() || id.isUndefined())
        return std::nullopt;
    const QString text = idText(id);
    if (text.isEmpty() && !id.isString()) {
        if (error)
            *error = QStringLiteral("TypeError: 设备ID不是文本或整数");
        return std::nullopt;
    }
    return text;
}

void throwOnTransportFailure(const HttpResponse &response)
{
    if (!response.hasStatus())
        throw AppError(response.failureText());
}

QJsonObject decodeObject(const HttpResponse &response)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw AppError(QStringLiteral("FormatException: ") + parseError.errorString());
    if (!document.isObject())
        throw AppError(QStringLiteral("FormatException: 响应不是JSON对象"));
    return document.object();
}

QString bodyText(const HttpResponse &response)
{
    return QString::fromUtf8(response.body);
}

QString pathSegment(const QString &id)
{
    // "." and ".." would be folded away by the URL parser and address another route.
    if (id == QLatin1String(".") || id == QLatin1String(".."))
        return QString(id).replace(QLatin1Char('.'), QStringLiteral("%2E"));
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

QString encodeQueryValue(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

} // namespace RestSupport
