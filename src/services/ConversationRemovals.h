#pragma once

#include "services/ChatMessageRecord.h"

#include <QSet>
#include <QString>
#include <QStringList>

// The messages the user removed from a conversation, kept with it across openings and
// restarts, and the one rule every path that brings records into the conversation
// follows: a removed message is neither shown nor stored again. The chat screen's load,
// its syncs and its saves, the fold-in of another writer's save and the synchronisation
// manager's merge all ask here, so none of them can bring a removal back.
//
// The removals live in the preferences ("removed_message_ids_<conversation id>", a list
// of id texts, oldest first), so that a closed screen, an open one and the sync manager
// read the same list.
namespace ConversationRemovals {

// Only the syncs can bring an old message back, and they read the newest ones: past
// this many, the oldest removals are let go.
inline constexpr int maxKept = 2000;

// The conversation's removals, oldest first.
QStringList kept(const QString &conversationId);
QSet<QString> keptSet(const QString &conversationId);
// Keeps one removal more; an id removed again moves to the newest end.
void add(const QString &conversationId, const QString &messageId);
// A kept list with one removal more, as add() keeps it.
QStringList withRemoval(QStringList kept, const QString &messageId);
// The records whose id is not among the removed ones.
ChatMessageList without(ChatMessageList records, const QSet<QString> &removed);

} // namespace ConversationRemovals
