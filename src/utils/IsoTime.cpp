/*
 * Converts between ISO-8601 texts and microseconds since the epoch. Reading goes in two stages:
 * parseFields() splits the text and checks the ranges, then inspect() turns the fields into one
 * count, by its own day arithmetic for UTC or a given zone and by QDateTime for local time.
 * parseMicros() and parse() are narrower views of inspect(). Writing runs through format(), which
 * splits the count again. Counts before 1970 are rounded down, so that fractions and times of day
 * stay positive.
 */
#include "utils/IsoTime.h"

#include "utils/Clock.h"

namespace {

constexpr qint64 microsPerSecond = 1000000;
constexpr qint64 secondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm);
// exact for every year the grammar allows, without QDate's range or zone work.
qint64 daysFromCivil(qint64 year, int month, int day)
{
    // The year is counted from March, so that a leap day is the last day of its year; January and
    // February belong to the year before.
    year -= month <= 2 ? 1 : 0;
    const qint64 era = (year >= 0 ? year : year - 399) / 400;
    const qint64 yearOfEra = year - era * 400;
    // Days since 1 March: 1 March gives 0, and 1 January, as month 10, gives (1530 + 2) / 5 = 306.
    const qint64 dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const qint64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 146097 days make a 400-year era, and 719468 is the count from 0000-03-01 to 1970-01-01,
    // which therefore gives 0.
    return era * 146097 + dayOfEra - 719468;
}

void civilFromDays(qint64 days, qint64 &year, int &month, int &day)
{
    days += 719468;
    const qint64 era = (days >= 0 ? days : days - 146096) / 146097;
    const qint64 dayOfEra = days - era * 146097;
    // Taking out the leap days before dividing by 365 keeps the last day of a leap year from
    // counting as the next year.
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Month 0 is March, so day 306 gives 1532 / 153 = 10, which is January of the following
    // calendar year.
    const qint64 monthPart = (5 * dayOfYear + 2) / 153;
    day = int(dayOfYear - (153 * monthPart + 2) / 5 + 1);
    month = int(monthPart < 10 ? monthPart + 3 : monthPart - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

bool isLeap(qint64 year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table; parseFields() checks it first.
int daysInMonth(qint64 year, int month)
{
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : lengths[month - 1];
}

struct Fields
{
    qint64 year = 0;
    int month = 0;
    int day = 0;
    bool hasTime = false;
    int hour = 0;
    int minute = 0;
    int second = 0;
    qint64 fractionMicros = 0;
    bool hasZone = false;
    int offsetSeconds = 0;
};

// Walks a text it does not own. Copying a Reader saves the position, which is how the parser tries
// a choice and steps back.
class Reader
{
public:
    explicit Reader(QStringView text, qsizetype position = 0) : m_text(text), m_pos(position) { }

    bool atEnd() const { return m_pos >= m_text.size(); }
    // At the end this is the null character, which equals none of the separators the grammar
    // accepts.
    QChar peek() const { return atEnd() ? QChar() : m_text[m_pos]; }
    bool accept(QChar c)
    {
        if (peek() != c)
            return false;
        ++m_pos;
        return true;
    }
    bool isDigitAt(qsizetype offset) const
    {
        const qsizetype at = m_pos + offset;
        // Only ASCII digits count; the digits of other scripts are refused.
        return at < m_text.size() && m_text[at] >= u'0' && m_text[at] <= u'9';
    }
    // Exactly count digits; false (nothing consumed) when fewer are there.
    bool digits(int count, qint64 &value)
    {
        for (int i = 0; i < count; ++i) {
            if (!isDigitAt(i))
                return false;
        }
        value = 0;
        for (int i = 0; i < count; ++i)
            value = value * 10 + (m_text[m_pos + i].unicode() - u'0');
        m_pos += count;
        return true;
    }
    bool twoDigits(int &value)
    {
        qint64 wide = 0;
        if (!digits(2, wide))
            return false;
        value = int(wide);
        return true;
    }
    qsizetype position() const { return m_pos; }

private:
    QStringView m_text;
    qsizetype m_pos;
};

// Everything after the year: the rest of the date, the time and the zone. The
// grammar is deterministic from here on; only the year's length needs trying.
bool parseAfterYear(Reader &reader, Fields &fields)
{
    reader.accept(u'-');
    if (!reader.twoDigits(fields.month))
        return false;
    reader.accept(u'-');
    if (!reader.twoDigits(fields.day))
        return false;
    if (reader.atEnd())
        return true;

    if (!reader.accept(u'T') && !reader.accept(u' '))
        return false;
    fields.hasTime = true;
    if (!reader.twoDigits(fields.hour))
        return false;
    const auto optionalField = [&reader](int &value) {
        // Works on a copy, so a ":" without two digits after it is not consumed; "09:" after the
        // date then fails at the zone.
        Reader attempt = reader;
        attempt.accept(u':');
        if (!attempt.twoDigits(value))
            return false;
        reader = attempt;
        return true;
    };
    if (optionalField(fields.minute) && optionalField(fields.second)
        && (reader.peek() == u'.' || reader.peek() == u',')) {
        reader.accept(reader.peek());
        if (!reader.isDigitAt(0))
            return false;
        // The first digit is worth 100000 µs, so ".25" gives 200000 + 50000; from the seventh
        // digit on the scale is 0.
        qint64 scale = 100000;
        while (reader.isDigitAt(0)) {
            qint64 digit = 0;
            reader.digits(1, digit);
            fields.fractionMicros += digit * scale;
            scale /= 10;
        }
    }
    if (reader.atEnd())
        return true;

    reader.accept(u' ');
    const QChar sign = reader.peek();
    if (sign == u'Z' || sign == u'z') {
        reader.accept(sign);
        fields.hasZone = true;
    } else if (sign == u'+' || sign == u'-') {
        reader.accept(sign);
        int hours = 0;
        int minutes = 0;
        if (!reader.twoDigits(hours))
            return false;
        optionalField(minutes);
        if (hours > 23 || minutes > 59)
            return false;
        fields.hasZone = true;
        // "+08:00" gives 28800, which inspect() subtracts to reach UTC.
        fields.offsetSeconds = (hours * 3600 + minutes * 60) * (sign == u'-' ? -1 : 1);
    } else {
        return false;
    }
    return reader.atEnd();
}

std::optional<Fields> parseFields(QStringView text)
{
    Reader start(text);
    bool negative = false;
    if (start.peek() == u'+' || start.peek() == u'-') {
        negative = start.peek() == u'-';
        start.accept(start.peek());
    }
    // Longest first: "20240501" fails as year 202405 and as 20240 for want of day digits, then
    // reads as 2024-05-01. The first length that fits the grammar is final, even when its ranges
    // are refused.
    for (int yearLength = 6; yearLength >= 4; --yearLength) {
        Reader reader = start;
        Fields fields;
        if (!reader.digits(yearLength, fields.year))
            continue;
        if (negative)
            fields.year = -fields.year;
        if (!parseAfterYear(reader, fields))
            continue;
        if (fields.month < 1 || fields.month > 12 || fields.day < 1
            || fields.day > daysInMonth(fields.year, fields.month))
            return std::nullopt;
        // 24:00:00 is accepted as the end of the day, the same moment as 00:00:00 on the next.
        const bool midnightEnd =
            fields.hour == 24 && fields.minute == 0 && fields.second == 0 && fields.fractionMicros == 0;
        if ((fields.hour > 23 && !midnightEnd) || fields.minute > 59 || fields.second > 59)
            return std::nullopt;
        return fields;
    }
    return std::nullopt;
}

QString twoDigit(int value)
{
    return QString::number(value).rightJustified(2, u'0');
}

QString format(qint64 epochMicros, bool utc)
{
    qint64 seconds = epochMicros / microsPerSecond;
    qint64 micros = epochMicros % microsPerSecond;
    // -1 µs divides into 0 s and -1 µs; this makes it second -1 with 999999 µs.
    if (micros < 0) {
        micros += microsPerSecond;
        seconds -= 1;
    }
    qint64 year = 0;
    int month = 0;
    int day = 0;
    int secondOfDay = 0;
    if (utc) {
        qint64 days = seconds / secondsPerDay;
        qint64 rest = seconds % secondsPerDay;
        if (rest < 0) {
            rest += secondsPerDay;
            days -= 1;
        }
        civilFromDays(days, year, month, day);
        secondOfDay = int(rest);
    } else {
        const QDateTime local = QDateTime::fromSecsSinceEpoch(seconds);
        year = local.date().year();
        month = local.date().month();
        day = local.date().day();
        secondOfDay = local.time().msecsSinceStartOfDay() / 1000;
    }
    QString text;
    text.reserve(32);
    text += year < 0 ? QStringLiteral("-") + QString::number(-year).rightJustified(4, u'0')
                     : QString::number(year).rightJustified(4, u'0');
    text += u'-' + twoDigit(month) + u'-' + twoDigit(day) + u'T' + twoDigit(secondOfDay / 3600) + u':'
            + twoDigit(secondOfDay / 60 % 60) + u':' + twoDigit(secondOfDay % 60) + u'.';
    text += QString::number(micros / 1000).rightJustified(3, u'0');
    // 123000 µs is written as ".123" and 123456 µs as ".123456".
    if (micros % 1000 != 0)
        text += QString::number(micros % 1000).rightJustified(3, u'0');
    if (utc)
        text += u'Z';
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

std::optional<Parsed> inspect(QStringView text, ZonelessAs zoneless)
{
    const std::optional<Fields> fields = parseFields(text);
    if (!fields)
        return std::nullopt;
    // Hour 24 gives 86400 s, which runs into the next day by itself in the UTC sum.
    const qint64 secondOfDay = qint64(fields->hour) * 3600 + fields->minute * 60 + fields->second;
    qint64 seconds = 0;
    if (fields->hasZone || zoneless == ZonelessAs::Utc) {
        // 09:30 at +08:00 gives 34200 - 28800 = 5400 s, which is 01:30 UTC.
        seconds = daysFromCivil(fields->year, fields->month, fields->day) * secondsPerDay + secondOfDay
                  - fields->offsetSeconds;
    } else {
        // The wall-clock time in the local zone (daylight saving included).
        const QDate date(int(fields->year), fields->month, fields->day);
        // QTime has no hour 24, so it becomes 0 and a day is added below. QDate has no year 0, so
        // such a text fails here though it parses as UTC.
        const QDateTime wall(date, QTime(fields->hour % 24, fields->minute, fields->second), Qt::LocalTime);
        if (!wall.isValid())
            return std::nullopt;
        seconds = wall.addDays(fields->hour == 24 ? 1 : 0).toSecsSinceEpoch();
    }
    return Parsed{seconds * microsPerSecond + fields->fractionMicros, fields->hasTime, fields->hasZone};
}

std::optional<qint64> parseMicros(QStringView text, ZonelessAs zoneless)
{
    const std::optional<Parsed> parsed = inspect(text, zoneless);
    if (!parsed)
        return std::nullopt;
    return parsed->epochMicros;
}

std::optional<QDateTime> parse(QStringView text, ZonelessAs zoneless)
{
    const auto micros = parseMicros(text, zoneless);
    if (!micros)
        return std::nullopt;
    // Division truncates towards zero, so a negative remainder steps back: -1 µs lies in
    // millisecond -1, not 0.
    qint64 millis = *micros / 1000;
    if (*micros < 0 && *micros % 1000 != 0)
        millis -= 1;
    return QDateTime::fromMSecsSinceEpoch(millis);
}

} // namespace IsoTime
