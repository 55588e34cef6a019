/*
 * Decides whether a message record passes a kind and a search word, both of which must match when
 * set, and converts the filter to and from its JSON map. Record fields are turned into text first,
 * so numbers and booleans can be compared too.
 */
#include "models/MessageFilter.h"

#include "services/MessageKeys.h"

#include <QJsonValue>

namespace {

// The text form of a value as the record may hold it (text, number or nothing).
QString textOf(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17);
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return {};
}

} // namespace

bool MessageFilter::hasActiveFilters() const
{
    return m_type != MessageFilterType::all || !m_searchKeyword.isEmpty();
}

MessageFilterType MessageFilter::getMessageType(const ChatMessageRecord &record)
{
    const QJsonValue fileType = record.value(MessageKeys::fileType);
    // Only a missing or null value is text; an empty string falls through to document.
    if (fileType.isUndefined() || fileType.isNull())
        return MessageFilterType::text;
    const QString word = textOf(fileType);
    if (word == QLatin1String("image"))
        return MessageFilterType::image;
    if (word == QLatin1String("video"))
        return MessageFilterType::video;
    return MessageFilterType::document;
}

bool MessageFilter::matchesMessage(const ChatMessageRecord &record) const
{
    if (m_type != MessageFilterType::all && getMessageType(record) != m_type)
        return false;
    if (!m_searchKeyword.isEmpty()) {
        // The space keeps the two fields apart: text "ab" with file name "cd" does not match the
        // word "bc".
        const QString haystack =
            (textOf(record.value(MessageKeys::text)) + QLatin1Char(' ') + textOf(record.value(MessageKeys::fileName)))
                .toLower();
        return haystack.contains(m_searchKeyword.toLower());
    }
    return true;
}

MessageFilter MessageFilter::fromParams(const MessageFilterParams &params)
{
    const QJsonValue type = params.value(QStringLiteral("type"));
    // toInt falls back to -1 for a fraction, so 2.5 ends as all, and so does 7, which is out of
    // range; 3 gives video, and a type that is not a number gives all.
    int index = type.isDouble() ? type.toInt(-1) : 0;
    if (index < 0 || index >= typeCount)
        index = 0;
    return {MessageFilterType(index), params.value(QStringLiteral("searchKeyword")).toString()};
}

MessageFilterParams MessageFilter::toParams() const
{
    return {{QStringLiteral("type"), int(m_type)}, {QStringLiteral("searchKeyword"), m_searchKeyword}};
}
