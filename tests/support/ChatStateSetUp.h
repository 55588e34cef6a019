#pragma once

#include "models/ChatScreenState.h"
#include "support/SocketManagerHarness.h"

#include <QJsonObject>
#include <QString>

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

} // namespace ChatStateSetUp
