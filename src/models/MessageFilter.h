#pragma once

#include "services/ChatMessageRecord.h"

#include <QJsonObject>
#include <QString>

// The kinds a conversation can be narrowed to; the order is the index that
// MessageFilterParams stores.
enum class MessageFilterType { all = 0, text = 1, image = 2, video = 3, document = 4 };

// The filter as the home screen keeps it for the chat screen: "type" (the index of the
// MessageFilterType) and "searchKeyword".
using MessageFilterParams = QJsonObject;

// The chat screen's filter: a kind of message and a search word. An immutable value.
class MessageFilter
{
public:
    MessageFilter() = default;
    MessageFilter(MessageFilterType type, QString searchKeyword)
        : m_type(type), m_searchKeyword(std::move(searchKeyword))
    {
    }

    MessageFilterType type() const { return m_type; }
    const QString &searchKeyword() const { return m_searchKeyword; }

    // A kind other than all, or a search word.
    bool hasActiveFilters() const;
    bool matchesMessage(const ChatMessageRecord &record) const;
    // The kind of a record by its "fileType": none is text; image and video are
    // themselves; every other word (document, audio, other, file) counts as a document.
    static MessageFilterType getMessageType(const ChatMessageRecord &record);

    // A missing "type" is all, a missing "searchKeyword" empty; an index outside the
    // kinds is all too (a stored or handed-over map is not trusted).
    static MessageFilter fromParams(const MessageFilterParams &params);
    MessageFilterParams toParams() const;
    MessageFilter copyWithSearchKeyword(const QString &searchKeyword) const { return {m_type, searchKeyword}; }
    MessageFilter copyWithType(MessageFilterType type) const { return {type, m_searchKeyword}; }

    bool operator==(const MessageFilter &other) const = default;

    static constexpr int typeCount = 5;

private:
    MessageFilterType m_type = MessageFilterType::all;
    QString m_searchKeyword;
};
