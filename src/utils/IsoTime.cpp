#include "utils/IsoTime.h"

#include "utils/Clock.h"

#include <QRegularExpression>

namespace {

QString format(qint64 epochMicros, bool utc)
{
    qint64 millis = epochMicros / 1000;
    qint64 micros = epochMicros % 1000;
    if (micros < 0) {
        micros += 1000;
        millis -= 1;
    }
    const QDateTime time = utc ? QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC)
                               : QDateTime::fromMSecsSinceEpoch(millis);
    QString text = time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (micros != 0)
        text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
    if (utc)
        text += QLatin1Char('Z');
    return text;
}

} // namespace

namespace IsoTime {

QString toLocalIso(qint64 epochMicros)
{
    return format(epochMicros, false);
}

QString toUtcIso(qint64 epochMicros)
{
    return format(epochMicros, true);
}

QString toLocalIso(const QDateTime &time)
{
    return format(time.toMSecsSinceEpoch() * 1000, false);
}

QString toUtcIso(const QDateTime &time)
{
    return format(time.toMSecsSinceEpoch() * 1000, true);
}

QString nowLocalIso()
{
    return toLocalIso(Clock::currentDateTime());
}

QString nowUtcIso()
{
    return toUtcIso(Clock::currentDateTime());
}

std::optional<qint64> parseMicros(const QString &text, ZonelessAs zoneless)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d{2})-?(\d{2})(?:[T ](\d{2})(?::?(\d{2})(?::?(\d{2})(?:[.,](\d+))?)?)?)?\s?([zZ]|[+-]\d{2}(?::?\d{2})?)?$)"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;

    const int year = match.captured(1).toInt();
    const int month = match.captured(2).toInt();
    const int day = match.captured(3).toInt();
    const int hour = match.captured(4).isEmpty() ? 0 : match.captured(4).toInt();
    const int minute = match.captured(5).isEmpty() ? 0 : match.captured(5).toInt();
    const int second = match.captured(6).isEmpty() ? 0 : match.captured(6).toInt();
    QString fraction = match.captured(7);
    const QString zone = match.captured(8);

    const QDate date(year, month, day);
    if (!date.isValid() || hour > 24 || minute > 59 || second > 59)
        return std::nullopt;
    fraction = (fraction + QStringLiteral("000000")).left(6);
    const qint64 fractionMicros = fraction.toLongLong();

    qint64 epochMillis = 0;
    if (zone.isEmpty()) {
        const QDateTime time(date, QTime(0, 0), zoneless == ZonelessAs::Utc ? Qt::UTC : Qt::LocalTime);
        epochMillis = time.addSecs(hour * 3600 + minute * 60 + second).toMSecsSinceEpoch();
        if (zoneless == ZonelessAs::Local) {
            // Read the wall-clock time in the local zone (DST-aware), not midnight plus seconds.
            const QDateTime wall(date, QTime(hour % 24, minute, second), Qt::LocalTime);
            epochMillis = wall.addDays(hour == 24 ? 1 : 0).toMSecsSinceEpoch();
        }
    } else {
        int offsetSeconds = 0;
        if (zone != QLatin1String("Z") && zone != QLatin1String("z")) {
            QString digits = zone.mid(1);
            digits.remove(QLatin1Char(':'));
            offsetSeconds = digits.left(2).toInt() * 3600 + digits.mid(2, 2).toInt() * 60;
            if (zone.startsWith(QLatin1Char('-')))
                offsetSeconds = -offsetSeconds;
        }
        const QDateTime time(date, QTime(0, 0), Qt::UTC);
        epochMillis = time.addSecs(hour * 3600 + minute * 60 + second - offsetSeconds).toMSecsSinceEpoch();
    }
    return epochMillis * 1000 + fractionMicros;
}

std::optional<QDateTime> parse(const QString &text, ZonelessAs zoneless)
{
    const auto micros = parseMicros(text, zoneless);
    if (!micros)
        return std::nullopt;
    qint64 millis = *micros / 1000;
    if (*micros < 0 && *micros % 1000 != 0)
        millis -= 1;
    return QDateTime::fromMSecsSinceEpoch(millis);
}

} // namespace IsoTime
