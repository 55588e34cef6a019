#pragma once

#include <QDateTime>
#include <QJsonValue>
#include <QString>

#include <optional>

// Short local-time texts of the timestamps the server sends and the records carry.
// A time text without a zone is read as UTC.
class TimeUtils
{
public:
    TimeUtils() = delete;

    // The instant in the machine's local zone, or none for an empty or unparsable text
    // (a date without a time of day is unparsable here).
    static std::optional<QDateTime> parseToLocal(const QString &text);

    // "MM-dd HH:mm:ss" of the local time; the empty text for none or an unreadable value.
    static QString formatChatDateTime(const QJsonValue &value);
    static QString formatChatDateTime(const QString &text) { return formatChatDateTime(QJsonValue(text)); }

    // "yyyy-MM-dd HH:mm" of the local time; unknownText (the caller's catalogue word) for
    // none or an unreadable value.
    static QString formatDateTime(const QJsonValue &value, const QString &unknownText);
};
