#pragma once

#include <QDateTime>
#include <QString>
#include <QStringView>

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

// The accepted texts, and nothing else (no surrounding blanks):
//   date  = [+|-] year(4-6 digits) [-] month(2) [-] day(2)
//   time  = ("T" | " ") hours(2) [[:] minutes(2) [[:] seconds(2) [("." | ",") digits+]]]
//   zone  = [" "] ("Z" | "z" | ("+" | "-") hours(2) [[:] minutes(2)])
//   text  = date [time [zone]]
// A zone is only allowed after a time of day. Fraction digits beyond the sixth are
// dropped (microseconds kept). A text without a zone is read as local time or as UTC,
// as the caller says.
std::optional<qint64> parseMicros(QStringView text, ZonelessAs zoneless = ZonelessAs::Local);
std::optional<QDateTime> parse(QStringView text, ZonelessAs zoneless = ZonelessAs::Local);

// The parse with what the text held: a time of day, a zone of its own.
struct Parsed
{
    qint64 epochMicros = 0;
    bool hasTime = false;
    bool hasZone = false;
};
std::optional<Parsed> inspect(QStringView text, ZonelessAs zoneless = ZonelessAs::Local);

} // namespace IsoTime
