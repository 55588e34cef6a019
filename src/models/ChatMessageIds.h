#pragma once

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

// The message ids one open conversation has seen, behind the questions the roads that
// bring records ask: the live events, the history sync, the sync replies of the socket,
// the forced refresh, the storage refresh and the saves of other writers. Each road asks
// its own question here instead of testing the sets itself, so the rules that every road
// shares (a held id is not taken twice, a removed one not again) live in one place and a
// road cannot leave one out.
//
// Three sets: the processed ids (received live, confirmed after a send, merged from the
// history, with the time of each), the known ids (what the syncs and other writers' saves
// brought in; the held records are known through the conversation's own index, which the
// held check asks) and the removed ids (removed on this screen, and those kept with the
// conversation by ConversationRemovals, so that a later opening does not take them back).
class ChatMessageIds
{
public:
    // Whether the conversation holds a record with the id now.
    using HeldCheck = std::function<bool(const QString &id)>;

    explicit ChatMessageIds(HeldCheck held) : m_held(std::move(held)) { }

    // Questions.

    // A live event with this id was handled before.
    bool isProcessed(const QString &id) const { return m_processed.contains(id); }
    bool isRemoved(const QString &id) const { return m_removed.contains(id); }
    // A record with this id may join the list: none holds it and it was not removed here.
    // Every road asks this first, whatever else it asks.
    bool mayJoin(const QString &id) const;
    // The history sync takes the record: it may join, and no sync and no live event had it.
    bool historySyncTakes(const QString &id) const;
    // A sync reply of the socket takes the record: it may join and no sync brought it.
    bool syncReplyTakes(const QString &id) const;
    // The first sync of the conversation: nothing held (the caller says) and nothing known.
    bool isFirstSync(bool listEmpty) const { return listEmpty && m_known.isEmpty(); }

    // What happened to an id.

    // Handled now (a live event, a confirmed send).
    void noteProcessed(const QString &id, const QDateTime &at);
    // Brought in by a sync or another writer's save.
    void noteKnown(const QString &id) { m_known.insert(id); }
    // Taken from the history: processed and known.
    void noteTakenFromHistory(const QString &id, const QDateTime &at);
    // Removed by the user (it stays known: the server still has it).
    void noteRemoved(const QString &id);
    // A send's record took the server's id: the server's id is handled, the local one gone.
    void noteServerIdAdopted(const QString &localId, const QString &serverId, const QDateTime &at);
    // A load from storage: the held records are known through the list's own index.
    void forgetKnown() { m_known.clear(); }
    // The duplicate records are cleared: every live event counts as new again.
    void forgetProcessed();

    // Read-only views for tests, the saves and the diagnostics dialog.
    const QSet<QString> &processed() const { return m_processed; }
    const QHash<QString, QDateTime> &processedAt() const { return m_processedAt; }
    const QSet<QString> &known() const { return m_known; }
    const QSet<QString> &removed() const { return m_removed; }

    // The removals kept with the conversation (ConversationRemovals) taken in: a screen
    // opened later does not take them back either.
    void restoreRemovals(const QStringList &ids);

private:
    HeldCheck m_held;
    QSet<QString> m_processed;
    QHash<QString, QDateTime> m_processedAt;
    QSet<QString> m_known;
    QSet<QString> m_removed;
};
