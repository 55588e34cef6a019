#include "utils/TimeUtils.h"

#include "utils/IsoTime.h"

namespace {

// The text form of any value: texts as they are, numbers and booleans as JSON writes
// them; none for null and undefined. Only texts can be times, but the others must
// not break a screen.
std::optional<QString> textForm(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        return QString::number(value.toDouble(), 'g', 17);
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
    case QJsonValue::Object:
        return QStringLiteral("[object]");
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return std::nullopt;
}

QString twoDigits(int value)
{
    return QString::number(value).rightJustified(2, u'0');
}

} // namespace

std::optional<QDateTime> TimeUtils::parseToLocal(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    // Whether the text carries a zone is decided by the grammar itself, so a lower-case
    // "z" is not taken for a missing zone and a signed year is not taken for an offset.
    const std::optional<IsoTime::Parsed> parsed = IsoTime::inspect(text, IsoTime::ZonelessAs::Utc);
    // A date alone cannot carry a zone, so it cannot be read as a UTC instant.
    if (!parsed || !parsed->hasTime)
        return std::nullopt;
    const qint64 micros = parsed->epochMicros;
    qint64 millis = micros / 1000;
    if (micros < 0 && micros % 1000 != 0)
        millis -= 1;
    return QDateTime::fromMSecsSinceEpoch(millis, Qt::LocalTime);
}

QString TimeUtils::formatChatDateTime(const QJsonValue &value)
{
    const std::optional<QString> text = textForm(value);
    if (!text)
        return {};
    const std::optional<QDateTime> local = parseToLocal(*text);
    if (!local)
        return {};
    return twoDigits(local->date().month()) + u'-' + twoDigits(local->date().day()) + u' '
           + twoDigits(local->time().hour()) + u':' + twoDigits(local->time().minute()) + u':'
           + twoDigits(local->time().second());
}

QString TimeUtils::formatDateTime(const QJsonValue &value, const QString &unknownText)
{
    const std::optional<QString> text = textForm(value);
    if (!text)
        return unknownText;
    const std::optional<QDateTime> local = parseToLocal(*text);
    if (!local)
        return unknownText;
    return QString::number(local->date().year()) + u'-' + twoDigits(local->date().month()) + u'-'
           + twoDigits(local->date().day()) + u' ' + twoDigits(local->time().hour()) + u':'
           + twoDigits(local->time().minute());
}
