#include "support/ChatStateSetUp.h"

#include "platform/Preferences.h"
#include "support/TestEnvironment.h"

#include <QJsonDocument>

namespace ChatStateSetUp {

ConversationRecord conversation(const QString &groupName)
{
    QJsonObject group{{"id", 7}};
    if (!groupName.isEmpty())
        group.insert("name", groupName);
    return ConversationRecord{{"id", conversationId}, {"type", "group"}, {"groupData", group}};
}

std::unique_ptr<SocketManagerHarness> freshStart(const QJsonObject &device)
{
    TestEnvironment::wipeAppData();
    auto harness = std::make_unique<SocketManagerHarness>();
    Preferences::instance().setString("server_device_data",
                                      QString::fromUtf8(QJsonDocument(device).toJson(QJsonDocument::Compact)));
    return harness;
}

} // namespace ChatStateSetUp
