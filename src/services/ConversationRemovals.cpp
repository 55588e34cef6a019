/*
 * Stores each conversation's removed message ids as one preference list, which add() reads,
 * extends and writes back whole, while without() drops the records whose id is in a set such as
 * keptSet() builds.
 */
#include "services/ConversationRemovals.h"

#include "config/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "utils/Log.h"

namespace ConversationRemovals {

QStringList kept(const QString &conversationId)
{
    QStringList ids = Preferences::instance().getStringList(PreferenceKeys::removedMessageIds(conversationId))
                          .value_or(QStringList());
    // Empty ids are dropped, so that without() can't match a record whose idText() is empty.
    ids.removeAll(QString());
    return ids;
}

QSet<QString> keptSet(const QString &conversationId)
{
    const QStringList ids = kept(conversationId);
    return QSet<QString>(ids.cbegin(), ids.cend());
}

QStringList withRemoval(QStringList kept, const QString &messageId)
{
    kept.removeAll(messageId);
    kept.append(messageId);
    // The new id is appended first, so trimming from the front can't drop it: 2001 entries lose
    // their first.
    if (kept.size() > maxKept)
        kept.remove(0, kept.size() - maxKept);
    return kept;
}

void add(const QString &conversationId, const QString &messageId)
{
    if (conversationId.isEmpty() || messageId.isEmpty())
        return;
    if (!Preferences::instance().setStringList(PreferenceKeys::removedMessageIds(conversationId),
                                               withRemoval(kept(conversationId), messageId)))
        Log::print(QStringLiteral("⚠️ 删除记录未能保存: ") + conversationId);
}

ChatMessageList without(ChatMessageList records, const QSet<QString> &removed)
{
    if (!removed.isEmpty()) {
        records.removeIf([&removed](const ChatMessageRecord &record) { return removed.contains(record.idText()); });
    }
    return records;
}

} // namespace ConversationRemovals
