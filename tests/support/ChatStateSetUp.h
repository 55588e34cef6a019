#pragma once

#include "models/ChatScreenState.h"
#include "support/SocketManagerHarness.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

// What the chat state tests (the screen state, its attachment options and its message
// actions) start from: the conversation of group 7, and a fresh start for each test.
namespace ChatStateSetUp {

inline const QString conversationId = QStringLiteral("group_7");

// The conversation's record; its group carries `groupName` when one is given.
ConversationRecord conversation(const QString &groupName = {});

// For init(): fresh app data, the socket managers on a harness of their own, and this
// device's server record stored (`device`, whose id is "dev-me").
std::unique_ptr<SocketManagerHarness> freshStart(const QJsonObject &device = {{"id", "dev-me"}});

// A ServerMessage of the conversation's group, from `source`, created at `createdAt`.
QJsonObject serverMessage(const QString &id, const QString &content, const QString &source = QStringLiteral("dev-b"),
                          const QString &createdAt = QStringLiteral("2024-05-01T08:00:00.000Z"));

// The id texts of the records, in order.
QStringList idsOf(const ChatMessageList &messages);

// Stores the records as the conversation; false when they were not written.
bool storeConversation(const ChatMessageList &records);
// Connects the socket managers as this device; false when the socket is not connected.
bool connectSocket();
// The chat stream's event of a new group message.
QJsonObject groupMessageEvent(const QJsonObject &message);

} // namespace ChatStateSetUp
