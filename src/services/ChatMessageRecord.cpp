#include "services/ChatMessageRecord.h"

#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"

#include <QSet>

#include <algorithm>
#include <limits>
#include <numeric>

ChatMessageList chatMessagesFromJson(const QJsonArray &array)
{
    ChatMessageList messages;
    messages.reserve(array.size());
    for (const QJsonValue &value : array)
        messages.append(value.toObject());
    return messages;
}

QJsonArray chatMessagesToJson(const ChatMessageList &messages)
{
    QJsonArray array;
    for (const ChatMessageRecord &message : messages)
        array.append(message);
    return array;
}

qint64 chatMessageTimeKey(const ChatMessageRecord &record, qint64 nowMicros)
{
    const QJsonValue timestamp = record.value(QLatin1String("timestamp"));
    if (timestamp.isUndefined() || timestamp.isNull())
        return nowMicros;
    return IsoTime::parseMicros(timestamp.toString(), IsoTime::ZonelessAs::Utc)
        .value_or(std::numeric_limits<qint64>::max());
}

void sortChatMessagesByTimestamp(ChatMessageList &messages, std::optional<qint64> nowMicros)
{
    const qsizetype count = messages.size();
    if (count < 2)
        return;
    // Keys once per record: parsing inside the comparator would cost n log n parses.
    const qint64 now = nowMicros.value_or(Clock::currentMs() * 1000);
    QList<qint64> keys(count);
    for (qsizetype i = 0; i < count; ++i)
        keys[i] = chatMessageTimeKey(messages.at(i), now);

    // The stored part of a conversation is already in order; new records come at the
    // end. Sorting only the unordered tail and merging it in is the stable sort of the
    // whole list, in linear time for the common case.
    qsizetype sortedPrefix = 1;
    while (sortedPrefix < count && keys[sortedPrefix - 1] <= keys[sortedPrefix])
        ++sortedPrefix;
    if (sortedPrefix == count)
        return;

    QList<qsizetype> order(count);
    std::iota(order.begin(), order.end(), qsizetype(0));
    const auto byKey = [&keys](qsizetype left, qsizetype right) { return keys[left] < keys[right]; };
    std::stable_sort(order.begin() + sortedPrefix, order.end(), byKey);
    std::inplace_merge(order.begin(), order.begin() + sortedPrefix, order.end(), byKey);

    ChatMessageList sorted;
    sorted.reserve(count);
    for (qsizetype index : std::as_const(order))
        sorted.append(std::move(messages[index]));
    messages = std::move(sorted);
}

QString normalizedTimestamp(const QJsonValue &createdAt, std::optional<qint64> nowMicros)
{
    if (createdAt.isString()) {
        if (const auto micros = IsoTime::parseMicros(createdAt.toString(), IsoTime::ZonelessAs::Utc))
            return IsoTime::toUtcIso(*micros);
    }
    return nowMicros ? IsoTime::toUtcIso(*nowMicros) : IsoTime::nowUtcIso();
}

ChatMessageRecord chatMessageFromServer(const QJsonObject &message, const std::optional<QString> &ownDeviceId,
                                        std::optional<qint64> nowMicros)
{
    const auto valueOrNull = [&message](const char *key) {
        const QJsonValue value = message.value(QLatin1String(key));
        return value.isUndefined() ? QJsonValue(QJsonValue::Null) : value;
    };
    const QJsonValue fileName = valueOrNull("fileName");
    const bool hasFile = !valueOrNull("fileUrl").isNull() || !fileName.isNull();
    const QString source = idText(message.value(QLatin1String("sourceDeviceId")));
    const QJsonValue status = message.value(QLatin1String("status"));
    return ChatMessageRecord{
        {QStringLiteral("id"), valueOrNull("id")},
        {QStringLiteral("text"), valueOrNull("content")},
        {QStringLiteral("fileType"), hasFile ? QJsonValue(fileKindOfName(fileName.toString())) : QJsonValue()},
        {QStringLiteral("fileName"), fileName},
        {QStringLiteral("fileUrl"), valueOrNull("fileUrl")},
        {QStringLiteral("fileSize"), valueOrNull("fileSize")},
        {QStringLiteral("timestamp"), normalizedTimestamp(message.value(QLatin1String("createdAt")), nowMicros)},
        {QStringLiteral("isMe"), ownDeviceId.has_value() && !source.isEmpty() && source == *ownDeviceId},
        {QStringLiteral("status"), status.isUndefined() || status.isNull() ? QJsonValue(QStringLiteral("sent")) : status},
        {QStringLiteral("sourceDeviceId"), valueOrNull("sourceDeviceId")},
    };
}

ChatMessageList mergeMessagesByIdOnly(const ChatMessageList &existing, const ChatMessageList &incoming,
                                      std::optional<qint64> nowMicros)
{
    // The few incoming ids are looked up while the long stored list is read once, so no
    // set of every stored id is built.
    QSet<QString> incomingIds;
    incomingIds.reserve(incoming.size());
    for (const ChatMessageRecord &record : incoming) {
        const QString id = idText(record.value(QLatin1String("id")));
        if (!id.isEmpty())
            incomingIds.insert(id);
    }
    QSet<QString> storedIds;
    for (const ChatMessageRecord &record : existing) {
        if (storedIds.size() == incomingIds.size())
            break;
        const QString id = idText(record.value(QLatin1String("id")));
        if (incomingIds.contains(id))
            storedIds.insert(id);
    }
    ChatMessageList merged = existing;
    for (const ChatMessageRecord &record : incoming) {
        const QString id = idText(record.value(QLatin1String("id")));
        if (id.isEmpty() || storedIds.contains(id))
            continue;
        // Batches that went out together may carry one id twice.
        storedIds.insert(id);
        merged.append(record);
    }
    sortChatMessagesByTimestamp(merged, nowMicros);
    return merged;
}

namespace ConversationIds {

QString group(const QString &groupId)
{
    return QStringLiteral("group_") + groupId;
}

QString privateBetween(const QString &first, const QString &second)
{
    const bool inOrder = first <= second;
    return QStringLiteral("private_") + (inOrder ? first : second) + u'_' + (inOrder ? second : first);
}

} // namespace ConversationIds

namespace LocalMessageIds {

qint64 uniqueMillis()
{
    // Two ids made in one millisecond would name two records (or two pending files) with
    // one id; the next one takes the following millisecond instead. Only the user-interface
    // thread makes local ids.
    static qint64 last = 0;
    last = std::max(Clock::currentMs(), last + 1);
    return last;
}

QString uniqueMillisText()
{
    return QString::number(uniqueMillis());
}

QString text()
{
    return QStringLiteral("local_") + uniqueMillisText();
}

QString fileSend()
{
    return QStringLiteral("temp_file_") + uniqueMillisText();
}

QString sharedFile()
{
    return QStringLiteral("shared_") + uniqueMillisText();
}

QString sharedText()
{
    return QStringLiteral("shared_text_") + uniqueMillisText();
}

} // namespace LocalMessageIds

QString fileKindOfName(const QString &fileName)
{
    if (fileName.isEmpty())
        return QStringLiteral("other");
    const QString extension = fileName.mid(fileName.lastIndexOf(u'.') + 1).toLower();
    static const QSet<QString> images = {"jpg", "jpeg", "png", "gif", "bmp", "webp"};
    static const QSet<QString> videos = {"mp4", "avi", "mov", "wmv", "flv", "webm"};
    static const QSet<QString> documents = {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt"};
    static const QSet<QString> audio = {"mp3", "wav", "flac", "aac", "m4a"};
    if (images.contains(extension))
        return QStringLiteral("image");
    if (videos.contains(extension))
        return QStringLiteral("video");
    if (documents.contains(extension))
        return QStringLiteral("document");
    if (audio.contains(extension))
        return QStringLiteral("audio");
    return QStringLiteral("other");
}
