/*
 * Decides whether an arriving record may enter the conversation and remembers what became of its
 * id. Both sync questions end in mayJoin, so a held or removed id is refused whichever of them
 * asks, and nothing here takes an id out of m_removed again.
 */
#include "models/ChatMessageIds.h"

bool ChatMessageIds::mayJoin(const QString &id) const
{
    return !m_held(id) && !m_removed.contains(id);
}

bool ChatMessageIds::historySyncTakes(const QString &id) const
{
    return !m_known.contains(id) && !m_processed.contains(id) && mayJoin(id);
}

bool ChatMessageIds::syncReplyTakes(const QString &id) const
{
    return !m_known.contains(id) && mayJoin(id);
}

void ChatMessageIds::noteProcessed(const QString &id, const QDateTime &at)
{
    m_processed.insert(id);
    m_processedAt.insert(id, at);
}

void ChatMessageIds::noteTakenFromHistory(const QString &id, const QDateTime &at)
{
    noteProcessed(id, at);
    m_known.insert(id);
}

void ChatMessageIds::noteRemoved(const QString &id)
{
    m_removed.insert(id);
}

void ChatMessageIds::restoreRemovals(const QStringList &ids)
{
    for (const QString &id : ids) {
        if (!id.isEmpty())
            noteRemoved(id);
    }
}

void ChatMessageIds::noteServerIdAdopted(const QString &localId, const QString &serverId, const QDateTime &at)
{
    noteProcessed(serverId, at);
    m_known.insert(serverId);
    // The local id is gone for good: a stored copy under it must not come back.
    m_removed.insert(localId);
}

void ChatMessageIds::forgetProcessed()
{
    // The set and the time table get their ids together in noteProcessed, so they are emptied
    // together.
    m_processed.clear();
    m_processedAt.clear();
}
