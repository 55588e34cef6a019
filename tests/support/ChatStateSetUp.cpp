/*
 * Builds the records, events and stored state that a chat test begins with, all for one fixed
 * conversation. freshStart() belongs before storeConversation() and connectSocket(), since it
 * wipes the app data and creates the harness, which the caller then owns. Storing and connecting
 * are coroutines that are waited for here, so their results can be checked at once.
 */
#include "support/ChatStateSetUp.h"

#include "platform/Preferences.h"
#include "services/LocalStorageService.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "support/TestEnvironment.h"
#include "utils/IdText.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <qcoro/qcorotask.h>

namespace ChatStateSetUp {

ConversationRecord conversation(const QString &groupName)
{
    // The id is a number here, while serverMessage() carries the same group as the text "7". An
    // empty name is left out altogether, not stored as an empty string.
    QJsonObject group{{"id", 7}};
    if (!groupName.isEmpty())
        group.insert("name", groupName);
    return ConversationRecord{{"id", conversationId}, {"type", "group"}, {"groupData", group}};
}

std::unique_ptr<SocketManagerHarness> freshStart(const QJsonObject &device)
{
    // The wipe comes before the device record is stored, so that the record is part of the fresh
    // state.
    TestEnvironment::wipeAppData();
    auto harness = std::make_unique<SocketManagerHarness>();
    Preferences::instance().setString("server_device_data",
                                      QString::fromUtf8(QJsonDocument(device).toJson(QJsonDocument::Compact)));
    return harness;
}

QJsonObject serverMessage(const QString &id, const QString &content, const QString &source, const QString &createdAt)
{
    return QJsonObject{{"id", id},        {"content", content},       {"groupId", "7"},
                       {"type", "group"}, {"sourceDeviceId", source}, {"createdAt", createdAt}};
}

QStringList idsOf(const ChatMessageList &messages)
{
    QStringList ids;
    for (const ChatMessageRecord &record : messages)
        ids << idText(record.value("id"));
    return ids;
}

bool storeConversation(const ChatMessageList &records)
{
    return QCoro::waitFor(LocalStorageService::instance().saveChatMessages(conversationId, records, "test"));
}

bool connectSocket()
{
    const bool connected = QCoro::waitFor(WebSocketManager::instance().initialize("dev-me", "token"))
                           && WebSocketService::instance().isConnected();
    // Events queued while connecting are handled now, so they do not turn up in the middle of the
    // test's first step.
    QCoreApplication::processEvents();
    return connected;
}

QJsonObject groupMessageEvent(const QJsonObject &message)
{
    // The message stands both at the top level and under "data", so a reader of either place finds
    // it.
    return QJsonObject{
        {"type", "new_group_message"}, {"message", message}, {"data", QJsonObject{{"message", message}}}};
}

} // namespace ChatStateSetUp
