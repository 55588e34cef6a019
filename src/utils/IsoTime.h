#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// ISO-8601 texts as this system writes them: local times without a zone
// ("2024-05-01T09:30:00.123") and UTC times with "Z" ("2024-05-01T01:30:00.123Z").
// Fractions keep microseconds: a time is carried as microseconds since the epoch.
namespace IsoTime {

enum class ZonelessAs { Local, Utc };

QString toLocalIso(qint64 epochMicros);
QString toUtcIso(qint64 epochMicros);
QString toLocalIso(const QDateTime &time);
QString toUtcIso(const QDateTime &time);

// "now" on the clock in force.
QString nowLocalIso();
QString nowUtcIso();

// Parses the ISO-8601 forms: extended and compact dates and times, "T" or a blank
// between them, "." or "," before the fraction (any number of digits; microseconds
// kept), "Z"/"z" or a numeric offset, optionally after a blank. A text without a zone
// is read as local time or UTC as the caller says.
std::optional<qint64> parseMicros(const QString &text, ZonelessAs zoneless = ZonelessAs::Local);
std::optional<QDateTime> parse(const QString &text, ZonelessAs zoneless = ZonelessAs::Local);

} // namespace IsoTime
